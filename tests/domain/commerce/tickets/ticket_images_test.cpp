// Image uploads, thumbnails and serving through both ticket trees.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "domain/commerce/tickets/ticket_attachments.h"
#include "domain/commerce/tickets/ticket_images.h"
#include "domain/commerce/tickets/ticket_model.h"
#include "support/cost.h"
#include "tickets_fixture.h"

namespace orv::commerce::testing {
namespace {

// Encodes with libpng's simplified API, which needs two calls: one to learn the size and one to
// write. Every byte of the RGBA pixels is 0x80, so the picture is uniform and small on disk
// whatever its dimensions; tests that care about dimensions need nothing more.
std::string PNGBytes(int w, int h, bool interlaced = false) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4, 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only stores in size the room the encoded image
  // needs, which the next line then allocates.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  // The second write sets size to the bytes it really produced, so the string is cut to that and
  // carries no stray zeros.
  out.resize(size);
  (void)interlaced;
  return out;
}

// Builds a baseline RGB JPEG in memory, feeding the same grey row for each scanline. Callers get a
// copy of the bytes; the library's buffer is released here.
std::string JPEGBytes(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 0x40);
  // libjpeg advances next_scanline itself as rows are written, so the loop has no counter of its
  // own; the row pointer can be reused because every line is identical.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  // Only after finishing are buf and size final: the library may swap in a larger buffer while it
  // writes, so the copy into out must come after this call.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  // The memory destination allocates its buffer with malloc and leaves it to the caller;
  // destroying the compressor does not release it.
  free(buf);
  return out;
}

// Width and height of a PNG (IHDR) or JPEG (its header).
std::pair<int, int> Dimensions(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) {
    // Reads a big-endian 32-bit number. The casts to unsigned char matter: a plain char of 0x80 or
    // more could be negative and its sign bits would spoil the other bytes.
    auto be = [&](std::size_t at) {
      return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
             (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // The signature takes 8 bytes, then come the chunk length (4) and the type IHDR (4), so the
    // width starts at byte 16 and the height at byte 20.
    return {be(16), be(20)};
  }
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Reading the header alone fills in width and height, so no pixel is decoded and decompression
  // is never started before the object is destroyed.
  jpeg_read_header(&d, TRUE);
  std::pair<int, int> out{static_cast<int>(d.image_width), static_cast<int>(d.image_height)};
  jpeg_destroy_decompress(&d);
  return out;
}

// Percent-encodes a value for a query string, byte by byte, so a UTF-8 character becomes several
// escapes. A slash (0x2F) is not in the kept set: its high half picks '2' and its low half 'F',
// giving %2F.
std::string Escape(const std::string& s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Iterating as unsigned char keeps bytes above 0x7F positive, which both isalnum and the kHex
  // index below rely on.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads to the end of the stream; a file that cannot be opened yields an empty string instead of
  // an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PNG whose header declares 50,000 x 50,000 pixels, followed by nothing useful.
std::string HugeDeclaredPNG() {
  // The header is built by hand because encoding a real picture of this size would need 50,000 x
  // 50,000 x 4 bytes, 10 GB of pixels. The result is under 100 bytes long, yet a decoder trusting
  // it would try to allocate all of that.
  std::string ihdr("IHDR", 4);
  for (std::uint32_t v : {50000u, 50000u}) {
    // Appends the number with its highest byte first, as PNG stores it: 50,000 is 0xC350 and
    // becomes 00 00 C3 50.
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
  }
  // The explicit length is needed since the literal holds zero bytes, at which a plain C string
  // would end. The values stand for 8 bits per channel, RGBA and no interlacing.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // A PNG checksum covers the chunk type and its data but not the length field, so it is taken
  // over ihdr before the length is put in front. A correct checksum lets the header pass as
  // genuine, leaving its declared size as the only oddity.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const unsigned char*>(ihdr.data()), ihdr.size()));
  std::string out("\x89PNG\r\n\x1A\n", 8);
  // 0x0D is 13, the size of the header data without its type: 4 for the width, 4 for the height
  // and 5 for the remaining settings.
  out += std::string("\x00\x00\x00\x0D", 4) + ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xFF);
  out += std::string(64, '\0');
  return out;
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Writes one PNG chunk as length, type, data and checksum. The length counts the data only, while
// the checksum runs over type and data together, hence the joined body.
void PutPNGChunk(std::string& out, const std::string& type, const std::string& data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  PutU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const unsigned char*>(body.data()), body.size())));
}

// An interlaced RGBA PNG of w x h whose image data stops after `rawBytes` bytes of stored
// (uncompressed) zeros: the file ends inside the first passes, with no IEND.
std::string TruncatedInterlacedPNG(std::uint32_t w, std::uint32_t h, std::size_t rawBytes) {
  std::string ihdr;
  PutU32(ihdr, w);
  PutU32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x01", 5);  // 8-bit RGBA, Adam7
  const std::string raw(rawBytes, '\0');
  // compressBound gives the worst-case size for this input; compress2 takes it as the room
  // available and overwrites it with the length it really used.
  uLongf size = compressBound(raw.size());
  std::string idat(size, '\0');
  // Level 0 stores the zeros without compressing them, so the file size grows with rawBytes. At a
  // normal level the zeros would shrink to almost nothing, and halving the stream would say little
  // about how many rows survive.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 0),
            Z_OK);
  idat.resize(size / 2);  // the stream itself is cut as well
  std::string out("\x89PNG\r\n\x1A\n", 8);
  PutPNGChunk(out, "IHDR", ihdr);
  // The chunk is written after the cut, so its length and checksum match the shortened data. The
  // decoder accepts the chunk and runs out of input only while unpacking rows, when its buffers
  // already exist.
  PutPNGChunk(out, "IDAT", idat);
  return out;
}

// A progressive JPEG of w x h.
std::string ProgressiveJPEGBytes(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Replaces the single-scan script with the library's standard progressive one. It has to follow
  // jpeg_set_defaults, which chooses the colour space the script is built for, and come before
  // compression starts.
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
  while (c.next_scanline < c.image_height) {
    // A pattern that changes along the row and from row to row gives the scans real detail to
    // carry; a flat picture would leave the later ones almost empty.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i * 7 + c.next_scanline * 13) & 0xFF);
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// A small progressive JPEG whose frame header (SOF2) is rewritten to declare w x h.
std::string ProgressiveHeaderDeclaring(std::uint16_t w, std::uint16_t h) {
  // Encodes only 16 x 16 pixels and then patches the dimensions, so the file stays tiny while a
  // decoder that sizes its buffers from the header would prepare for the declared picture. The
  // scan data still describes the small one.
  std::string out = ProgressiveJPEGBytes(16, 16);
  const std::size_t sof = out.find("\xFF\xC2");
  EXPECT_NE(sof, std::string::npos);
  // FF C2, length (2), precision (1), height (2), width (2).
  out[sof + 5] = static_cast<char>(h >> 8);
  // JPEG stores these numbers high byte first: a height of 4000 is 0x0FA0, written as 0F then A0,
  // and a width of 10000 is 0x2710, written as 27 then 10.
  out[sof + 6] = static_cast<char>(h & 0xFF);
  out[sof + 7] = static_cast<char>(w >> 8);
  out[sof + 8] = static_cast<char>(w & 0xFF);
  return out;
}

// A progressive JPEG whose smallest scan is repeated until the file holds `scans` scans.
std::string ManyScanJPEG(int w, int h, int scans) {
  // Adds decoding work without adding pixels: a progressive decoder goes over the coefficients
  // again for every scan, so many small repeated scans cost far more than the file size suggests.
  const std::string jpeg = ProgressiveJPEGBytes(w, h);
  const std::size_t eoi = jpeg.rfind("\xFF\xD9");
  std::vector<std::size_t> starts;
  // Collects the offset of each start-of-scan marker. Within compressed data an FF byte is
  // followed by a stuffed zero or a restart marker, so FF DA cannot turn up there by chance.
  for (std::size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2)) {
    starts.push_back(at);
  }
  EXPECT_TRUE(!starts.empty() && eoi != std::string::npos);
  // The end marker joins the list as a sentinel, so that the last scan also has a next entry to
  // end at.
  starts.push_back(eoi);
  std::string scan;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    // A scan runs to the next marker other than a restart or stuffed byte; here, the next SOS,
    // a table (DHT) or EOI.
    std::size_t end = starts[i + 1];
    // A Huffman table placed before the following scan belongs to that scan, so the candidate is
    // cut at the table when one comes before the next start.
    const std::size_t dht = jpeg.find("\xFF\xC4", starts[i] + 2);
    if (dht != std::string::npos && dht < end) end = dht;
    std::string candidate = jpeg.substr(starts[i], end - starts[i]);
    if (scan.empty() || candidate.size() < scan.size()) scan = std::move(candidate);
  }
  std::string out = jpeg.substr(0, eoi);
  // Counting starts at the scans already present, which is one less than the list because of the
  // sentinel. With ten scans and a target of 300, 290 copies are appended before the end marker is
  // put back.
  for (std::size_t i = starts.size() - 1; i < static_cast<std::size_t>(scans); ++i) out += scan;
  return out + "\xFF\xD9";
}

class TicketImagesTest : public TicketsTest {
 protected:
  // Sends a multipart upload straight to the router, with no socket. A plain text field comes
  // before the file, so the handler must pick the right part and not simply the first. An empty
  // field name leaves the file part out, and an empty token means the fixture's own customer. This
  // overload hides the base fixture's Upload, which is why other helpers call that one with its
  // class name.
  Reply Upload(const std::string& bytes, const std::string& name = "a.png", const std::string& type = "image/png",
               const std::string& field = "file", std::string token = "", const std::string& tree = "/tickets") {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
    if (!field.empty()) {
      body += "--B\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
              "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
    }
    body += "--B--\r\n";
    http::Request req = http::NewRequest("POST", "/api/v1" + tree + "/attachments/images", body);
    req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
    req.headers.Set("Authorization", "Bearer " + (token.empty() ? std::to_string(user_) : token));
    http::Response res;
    tree_->Serve(req, res);
    // An empty reply body becomes a null Json value, as parsing an empty text would throw and hide
    // the status.
    return Reply{res.status, res.body.empty() ? Json() : Json::parse(res.body)};
  }

  // How many times uploading `bytes` costs uploading an ordinary 1000 x 500 PNG, which is decoded
  // and scaled: an image whose decoding would cost far more than its size is stored without it.
  double UploadCostRatio(const std::string& bytes, const std::string& type) {
    // The ratio is relative to work done on the same machine in the same run, so the limit tests
    // put on it does not depend on how fast the host is. Both sides also check that each upload
    // succeeds, as a quick refusal would make the ratio meaningless.
    const std::string ordinary = PNGBytes(1000, 500);
    return testsupport::CostRatio([&] { EXPECT_EQ(Upload(ordinary, "o.png").status, 200); },
                                  [&] { EXPECT_EQ(Upload(bytes, "x", type).status, 200); });
  }

  // Takes the full path with its /api/v1 prefix, so one helper reaches both the customer and the
  // admin tree. It returns the raw response since callers inspect headers and file bodies, not
  // only Json.
  http::Response Get(const std::string& path, const std::string& token, const std::string& method = "GET",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request req = http::NewRequest(method, path);
    req.headers.Set("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    http::Response res;
    tree_->Serve(req, res);
    return res;
  }

  // An image of the caller's and its thumbnail as an older release wrote them to the attachment
  // root, its row naming it.
  struct OlderImage {
    // The order of these members matters: the tests unpack them by position with structured
    // bindings, and all four have the same type, so a swap would still compile. The path is
    // relative to the attachment root; png and thumb hold file contents.
    std::string token, path, png, thumb;
  };
  OlderImage WriteOlderReleaseImage() {
    // The base fixture's Upload supplies the token for the row without going through the image
    // route, so the database holds no stored bytes and the files written below are the only copy.
    // The file name ends in the first twelve characters of the token.
    OlderImage img{TicketsTest::Upload(user_, "00112233445566778899aabbccddeeff"),
                   "ticket-images/2026/01/01/1_001122334455.png", PNGBytes(20, 10), PNGBytes(4, 2)};
    // Opening a file for writing does not create missing folders, so they are made first. Each
    // stream below is a temporary that closes at the end of its statement, so the bytes are on
    // disk before any request is served.
    std::filesystem::create_directories(root_ + "/ticket-images/2026/01/01");
    std::ofstream(root_ + "/" + img.path, std::ios::binary) << img.png;
    std::ofstream(root_ + "/" + ticketThumbnailPath(img.path), std::ios::binary) << img.thumb;
    return img;
  }

  // The ticket routes of another process over the same database, whose attachment root is
  // `otherRoot`.
  std::shared_ptr<http::Router> OtherProcess(const std::string& otherRoot) {
    // A fresh service and handler share nothing with the first one but the connection pool and
    // logger, so whatever this router can serve must have come through the database or its own
    // folder. Only the customer tree is mounted, so admin paths do not exist here.
    auto other = NewTicketHandler(std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_)),
                                  middleware::NewAuth(std::make_shared<TicketAuthenticator>(), logger_), logger_);
    other->attachmentRoot = otherRoot;
    auto v1 = http::Router::New();
    v1->Mount("/tickets", other->Routes());
    auto tree = http::Router::New();
    tree->Mount("/api/v1", v1);
    return tree;
  }

  // The bytes the database holds under a stored name; nullopt when it holds none.
  static std::optional<std::string> Stored(const std::string& name) {
    // Looks up the row first and then reads its bytes, so a name without a row stays distinct from
    // a stored file that is empty.
    const std::optional<StoredFile> f = FindStoredFile(db::Handle(pool()), name);
    if (!f) return std::nullopt;
    return ReadStoredFileBytes(db::Handle(pool()), *f);
  }
  static std::optional<std::string> Stored(const Json& reply) { return Stored(reply["path"].get<std::string>()); }
  // A thumbnail has no field of its own here: its stored name is derived from the image's path,
  // and that derived name is what gets looked up.
  static std::optional<std::string> StoredThumbnail(const Json& reply) {
    return Stored(ticketThumbnailPath(reply["path"].get<std::string>()));
  }
  // Nothing of an upload is written to the disk of the process that took it.
  void ExpectNothingOnDisk() const { EXPECT_TRUE(std::filesystem::is_empty(root_)) << root_; }
};

TEST_F(TicketImagesTest, UploadChecksSizeAndTakesTheTypeFromTheBytes) {
  const std::string png = PNGBytes(20, 10);
  const std::string jpeg = JPEGBytes(20, 10);
  // Zeros after the end of the PNG bring it to exactly the limit, which is allowed; the next case
  // adds one byte and is refused. The picture itself is still valid, so size alone separates the
  // two.
  std::string exact = png + std::string(static_cast<std::size_t>(maxTicketImageBytes) - png.size(), '\0');
  struct Case {
    std::string bytes, name, type, field;
    int status;
    std::string detail;  // or the stored content type
    std::string ext;
  };
  const Case cases[] = {
      {exact, "big.png", "image/png", "file", 200, "image/png", ".png"},
      {exact + "x", "big.png", "image/png", "file", 400, "ticket image must be <= 5MB", ""},
      {"", "a.png", "image/png", "file", 400, "empty upload file", ""},
      {png, "a.png", "image/png", "image", 200, "image/png", ".png"},
      {png, "a.bin", "application/octet-stream", "file", 200, "image/png", ".png"},
      {png, "A.PNG", "image/x-icon", "file", 200, "image/png", ".png"},
      {"just some text", "notes.jpg", "image/jpeg", "file", 400, "unsupported ticket image type", ""},
      {jpeg, "a.png", "image/png", "file", 200, "image/jpeg", ".jpg"},
      {"BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", "a.bmp", "image/bmp", "file", 400,
       "unsupported ticket image type", ""},
      {"GIF89a\x01\x00\x01\x00", "a.gif", "image/gif", "file", 200, "image/gif", ".gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "a.webp", "image/webp", "file", 200, "image/webp", ".webp"},
      {png, "a.png", "image/png", "other", 400, "missing upload file", ""},
  };
  // The cases disagree on purpose between name, declared type and content: a JPEG sent as a.png is
  // stored as image/jpeg with a .jpg path, and plain text called notes.jpg is refused. Both
  // \"file\" and \"image\" work as field names; \"other\" counts as no file.
  for (const Case& c : cases) {
    Reply r = Upload(c.bytes, c.name, c.type, c.field);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.dump().substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail) << c.name;
      continue;
    }
    const Json& d = r.data();
    EXPECT_EQ(d["content_type"], c.detail) << c.name;
    EXPECT_TRUE(d["path"].get<std::string>().ends_with(c.ext)) << d["path"];
    EXPECT_EQ(d["size"], static_cast<std::int64_t>(c.bytes.size()));
    // The original name is kept as sent even where the stored extension differs, so for the JPEG
    // the name still ends in .png while the path ends in .jpg.
    EXPECT_EQ(d["name"], c.name);
    EXPECT_EQ(d["url"], d["legacy_url"]);
    EXPECT_EQ(d["url"], "/api/v1/tickets/attachments/images/file/" + d["token"].get<std::string>());
    // The stored bytes must equal the upload exactly, including the zero padding of the largest
    // case; nothing is re-encoded or trimmed.
    EXPECT_EQ(Stored(d), c.bytes);
  }
  ExpectNothingOnDisk();
  // A body that is not a multipart form.
  Reply json = Do("POST", "/attachments/images", {{"file", "x"}});
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.detail(), "请求参数不正确");
  // Refusals stored no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_attachments WHERE uploaded_by_id = ?", user_), 7);
}

// The longest side becomes 360 and the other follows in proportion: 1000 x 500 gives 500 * 360 /
// 1000 = 180. For 4000 x 5 the short side would be 0.45 and is held at 1, as an image cannot have
// a zero side. A picture of 360 x 360 already fits and gets no thumbnail.
TEST_F(TicketImagesTest, ThumbnailsKeepTheFormatAndScaleToTheLongestSide) {
  struct Case {
    std::string bytes;
    std::string type;
    std::pair<int, int> thumb;  // {0, 0}: none
  };
  const Case cases[] = {
      {PNGBytes(1000, 500), "image/png", {360, 180}},
      {JPEGBytes(500, 1000), "image/jpeg", {180, 360}},
      {PNGBytes(4000, 5), "image/png", {360, 1}},
      {PNGBytes(360, 360), "image/png", {0, 0}},
      {HugeDeclaredPNG(), "image/png", {0, 0}},
  };
  for (const Case& c : cases) {
    Reply r = Upload(c.bytes, "x", c.type);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // The same bound covers ordinary pictures and the one declaring 50,000 x 50,000. If the
    // declared size were decoded before being checked, that case would exceed it by far.
    EXPECT_LT(UploadCostRatio(c.bytes, c.type), 20.0);
    const std::optional<std::string> thumb = StoredThumbnail(r.data());
    if (c.thumb.first == 0) {
      EXPECT_FALSE(thumb) << c.thumb.first;
      continue;
    }
    ASSERT_TRUE(thumb);
    ASSERT_FALSE(thumb->empty());
    // The type is sniffed from the thumbnail's own bytes, so a JPEG scaled into a PNG would fail
    // here even if the reply named the right type.
    EXPECT_EQ(sniffTicketImageType(*thumb), c.type);
    EXPECT_EQ(Dimensions(*thumb), c.thumb);
  }
  ExpectNothingOnDisk();
  // Calls the size calculation directly to show that the minimum of 1 holds for either axis: first
  // the height is the short side, then the width.
  EXPECT_EQ(scaledImageSize(4000, 5, 360).height, 1);
  EXPECT_EQ(scaledImageSize(5, 4000, 360).width, 1);
}

// Images whose decoding would cost far more than their size: the upload is stored at once,
// without a thumbnail. The truncated interlaced PNGs leave the decoder by its error path after
// its buffers exist (a leak there shows under the address sanitizer).
TEST_F(TicketImagesTest, HostileImagesAreStoredWithoutThumbnails) {
  struct Case {
    std::string name, bytes, type;
    bool thumb;
  };
  // The two 400 x 400 progressive files form a pair: the one with ten scans gets its thumbnail and
  // the one with 300 does not, so neither the progressive format nor the pixel count explains the
  // refusal. The 800 x 800 PNG plays a similar part, being modest in size and failing only because
  // its data ends early.
  const Case cases[] = {
      {"progressive header declaring 10000x4000", ProgressiveHeaderDeclaring(10000, 4000), "image/jpeg", false},
      {"300-scan progressive JPEG", ManyScanJPEG(400, 400, 300), "image/jpeg", false},
      {"truncated interlaced 4000x4000 PNG", TruncatedInterlacedPNG(4000, 4000, 256 << 10), "image/png", false},
      {"truncated interlaced 800x800 PNG", TruncatedInterlacedPNG(800, 800, 256 << 10), "image/png", false},
      {"progressive JPEG of ten scans", ProgressiveJPEGBytes(400, 400), "image/jpeg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Upload(c.bytes, "x", c.type);
    ASSERT_EQ(r.status, 200) << r.body.dump() << " size " << c.bytes.size();
    EXPECT_LT(UploadCostRatio(c.bytes, c.type), 20.0);
    // Giving up on a thumbnail must not touch the upload: even a file cut off in the middle is
    // kept byte for byte.
    EXPECT_EQ(Stored(r.data()), c.bytes);
    EXPECT_EQ(StoredThumbnail(r.data()).has_value(), c.thumb);
  }
}

// Only a few thumbnails are made at once; an upload that finds no free place is stored without.
TEST_F(TicketImagesTest, ThumbnailsWaitForNoOne) {
  const std::string png = PNGBytes(1000, 500);
  {
    // Holding the slots in a vector keeps all of them occupied until the block ends, when their
    // destructors give them back. The upload after the block depends on that release.
    std::vector<std::unique_ptr<ThumbnailSlot>> taken;
    for (std::ptrdiff_t i = 0; i < kMaxConcurrentThumbnails; ++i) {
      taken.push_back(std::make_unique<ThumbnailSlot>());
      ASSERT_TRUE(taken.back()->held());
    }
    // One slot beyond the limit is constructed and reports that it holds nothing; it does not
    // block. Were it to wait, this line would never return, since the same thread holds the
    // others.
    EXPECT_FALSE(ThumbnailSlot().held());
    Reply r = Upload(png, "busy.png");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_FALSE(StoredThumbnail(r.data()));
  }
  Reply r = Upload(png, "free.png");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The same picture now gets its thumbnail, so its absence above was due to the full slots and
  // not to the image.
  EXPECT_TRUE(StoredThumbnail(r.data()));
}

TEST_F(TicketImagesTest, ServingFollowsTheAccessRuleOnBothTrees) {
  const std::string me = std::to_string(user_), them = std::to_string(other_);
  // Admin callers are recognised by a token of the form admin- followed by the user id. The prefix
  // is six characters long, which is why substr(6) below recovers the id.
  const std::string admin = "admin-" + std::to_string(testsupport::SeedUser(pool(), {{"role", "admin"}}));
  Json mine = Upload(PNGBytes(800, 400), "mine.png").data();
  // A kept name with quotes, line breaks and Chinese characters.
  db::Handle(pool()).Exec("UPDATE ticket_attachments SET original_name = ? WHERE token = ?",
                          {std::string("a\"b\r\nc 图.png"), mine["token"].get<std::string>()});
  // This image belongs to another customer and is never attached to a ticket, so for the main
  // customer it is the plain case of someone else's upload.
  Json theirs = Upload(PNGBytes(10, 10), "t.png", "image/png", "file", them).data();
  Json staff = Upload(PNGBytes(10, 10), "s.png", "image/png", "file", admin, "/admin/tickets").data();
  Json note = Upload(PNGBytes(10, 10), "n.png", "image/png", "file", admin, "/admin/tickets").data();
  // A staff upload made through the admin tree still gets a customer-tree link, because the
  // customer will open it once it is part of a reply.
  EXPECT_EQ(staff["url"], "/api/v1/tickets/attachments/images/file/" + staff["token"].get<std::string>());

  // A staff reply and an internal note on the customer's ticket claim two staff images.
  Json t = Open();
  Ticket row = Load(t["id"].get<std::int64_t>());
  // Both messages are written through a service bound to the transaction, so they and the claims
  // on their images commit together. The last argument is what separates them: false makes a
  // visible reply, true an internal note.
  service_->db.Transaction([&](db::Handle tx) {
    Service txs = service_->withDB(tx);
    addTicketMessageWithOptions(txs, row, "admin", std::stoll(admin.substr(6)), "see", Json::array({{{"token", staff["token"]}}}),
                                "answered", false);
    addTicketMessageWithOptions(txs, row, "admin", std::stoll(admin.substr(6)), "note", Json::array({{{"token", note["token"]}}}),
                                "answered", true);
  });
  // The customer's image is claimed through a link in the message text instead of an attachments
  // list, and it must remain readable to its owner afterwards.
  ASSERT_EQ(Do("POST", Path(t, "/messages"), {{"content", "attachments/images/file/" + mine["token"].get<std::string>()}}).status,
            200);

  struct Case {
    Json image;
    std::string caller;
    int customer;
  };
  // The staff image is readable because a visible reply carries it, while the note's image is not,
  // although both came from the same admin and hang on the same ticket. Refusals are 404, the
  // status an unknown token also gets, so the reply does not reveal that the image exists.
  for (const Case& c : {Case{mine, me, 200}, Case{staff, me, 200}, Case{theirs, me, 404}, Case{note, me, 404},
                        Case{mine, them, 404}}) {
    // The file and thumbnail routes must apply the same rule. The 10 x 10 images have no
    // thumbnail, so for them a 200 from the thumbnail route also shows the fallback to the image.
    for (const char* kind : {"/file/", "/thumbnail/"}) {
      http::Response res = Get("/api/v1/tickets/attachments/images" + std::string(kind) + c.image["token"].get<std::string>(),
                               c.caller);
      EXPECT_EQ(res.status, c.customer) << c.image["name"] << kind << c.caller;
      if (c.customer == 404) {
      EXPECT_EQ(Json::parse(res.body)["detail"], "attachment not found");
    }
      // The admin tree is asked for every case as well, including those the customer may not see;
      // there each one is served.
      http::Response adm = Get("/api/v1/admin/tickets/attachments/images" + std::string(kind) +
                                   c.image["token"].get<std::string>(), admin);
      EXPECT_EQ(adm.status, 200) << c.image["name"] << kind;
    }
  }
  EXPECT_EQ(Get("/api/v1/tickets/attachments/images/file/nope", me).status, 404);

  // Headers: private caching, no sniffing, a sandbox, and a clean disposition.
  http::Response res = Get("/api/v1/tickets/attachments/images/file/" + mine["token"].get<std::string>(), me);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(res.headers.Get("Content-Type"), "image/png");
  const std::string disposition(res.headers.Get("Content-Disposition"));
  // A line break that reached the header would let a file name begin a new header, so the kept
  // name must lose both characters on its way out.
  EXPECT_EQ(disposition.find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(disposition.starts_with("inline; filename=\"")) << disposition;
  // The plain form drops the quote and line breaks and turns the Chinese character into one
  // underscore. The extended form keeps both as escapes: the quote is %22 and the three UTF-8
  // bytes of the character are %E5%9B%BE. Line breaks appear in neither.
  EXPECT_EQ(disposition, "inline; filename=\"abc _.png\"; filename*=UTF-8''a%22bc%20%E5%9B%BE.png");
  EXPECT_EQ(std::count(disposition.begin(), disposition.end(), '"'), 2);
  EXPECT_EQ(BodyText(res), Stored(mine));

  // The thumbnail route sends the thumbnail when there is one, else the image.
  http::Response thumb = Get("/api/v1/tickets/attachments/images/thumbnail/" + mine["token"].get<std::string>(), me);
  EXPECT_EQ(Dimensions(BodyText(thumb)), (std::pair<int, int>{360, 180}));

  // HEAD, conditional and range requests.
  http::Response head = Get("/api/v1/tickets/attachments/images/file/" + mine["token"].get<std::string>(), me, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Last-Modified"), res.headers.Get("Last-Modified"));
  // Sends back the date the server itself gave, so the file counts as unchanged and the answer is
  // 304 without the image.
  http::Response cached = Get("/api/v1/tickets/attachments/images/file/" + mine["token"].get<std::string>(), me, "GET",
                              {{"If-Modified-Since", std::string(res.headers.Get("Last-Modified"))}});
  EXPECT_EQ(cached.status, 304);
  http::Response part = Get("/api/v1/tickets/attachments/images/file/" + mine["token"].get<std::string>(), me, "GET",
                            {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  // A range includes both ends, so 0-7 means eight bytes, exactly the PNG signature.
  EXPECT_EQ(BodyText(part), std::string("\x89PNG\r\n\x1A\n", 8));
}

// A HEAD reply gives the headers and the length a GET gives, without reading a piece of the file:
// it is answered even with the pieces gone, where a GET fails.
TEST_F(TicketImagesTest, HeadOfAStoredImageReadsNoPiece) {
  const Json up = Upload(PNGBytes(40, 20), "a.png").data();
  const std::string url = "/api/v1/tickets/attachments/images/file/" + up["token"].get<std::string>();
  const std::string me = std::to_string(user_);
  const http::Response get = Get(url, me);
  ASSERT_EQ(get.status, 200);
  // Deletes only the pieces and leaves the file's own row, which is what a HEAD reply must be able
  // to live on. The GET above has to come first, as it supplies the headers to compare with.
  db::Handle(pool()).Exec("DELETE c FROM `stored_file_chunks` c JOIN `stored_files` f ON f.id = c.file_id "
                          "WHERE f.name = ?",
                          {up["path"].get<std::string>()});
  const http::Response head = Get(url, me, "HEAD");
  EXPECT_EQ(head.status, 200) << head.body;
  ASSERT_TRUE(head.file);
  // The length is compared through the response's file object, since a HEAD reply has no body to
  // measure.
  EXPECT_EQ(head.file->length(), BodyText(get).size());
  for (const char* h : {"Content-Type", "Last-Modified", "Accept-Ranges", "Content-Disposition"}) {
    EXPECT_EQ(head.headers.Get(h), get.headers.Get(h)) << h;
  }
  // Confirms that the pieces were really gone: without this check, the HEAD above could have
  // passed simply because nothing had been deleted.
  EXPECT_EQ(Get(url, me).status, 500);
}

// Behind a load balancer the image is asked for from another process, with a working folder of
// its own: it serves the image and its thumbnail that the first one stored.
TEST_F(TicketImagesTest, AnotherProcessServesWhatOneStored) {
  const std::string png = PNGBytes(800, 400);
  const Json up = Upload(png, "a.png").data();
  const std::string otherRoot = root_ + "-other-host";
  // The folder has to exist, as is_empty throws on a missing path. It lies beside the fixture's
  // root and not inside it, so it is removed by hand at the end.
  std::filesystem::create_directories(otherRoot);
  auto tree = OtherProcess(otherRoot);
  for (const char* kind : {"file", "thumbnail"}) {
    http::Request req = http::NewRequest("GET", "/api/v1/tickets/attachments/images/" + std::string(kind) + "/" +
                                                    up["token"].get<std::string>());
    req.headers.Set("Authorization", "Bearer " + std::to_string(user_));
    http::Response res;
    tree->Serve(req, res);
    ASSERT_EQ(res.status, 200) << kind << " " << res.body;
    if (std::string(kind) == "file") {
      EXPECT_EQ(BodyText(res), png);
    } else {
      EXPECT_EQ(Dimensions(BodyText(res)), (std::pair<int, int>{360, 180}));
    }
  }
  // The second process may not leave a local copy either: both replies came from the database and
  // its folder is still empty.
  EXPECT_TRUE(std::filesystem::is_empty(otherRoot));
  std::filesystem::remove_all(otherRoot);
}

// An image an older release wrote to its attachment root, its row naming it, is still served from
// there (with its thumbnail), with ranges and conditional requests; one whose file is gone is 404.
TEST_F(TicketImagesTest, ImagesAnOlderReleaseWroteToItsDiskAreStillServed) {
  const auto [token, path, png, thumb] = WriteOlderReleaseImage();
  const std::string me = std::to_string(user_);
  http::Response file = Get("/api/v1/tickets/attachments/images/file/" + token, me);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(BodyText(file), ReadFile(root_ + "/" + path));
  EXPECT_EQ(BodyText(Get("/api/v1/tickets/attachments/images/thumbnail/" + token, me)), thumb);
  // Bytes 1 to 3 are three bytes, the letters PNG after the first signature byte, so the expected
  // value is substr(1, 3).
  EXPECT_EQ(BodyText(Get("/api/v1/tickets/attachments/images/file/" + token, me, "GET", {{"Range", "bytes=1-3"}})),
            png.substr(1, 3));
  const http::Response again = Get("/api/v1/tickets/attachments/images/file/" + token, me);
  EXPECT_EQ(Get("/api/v1/tickets/attachments/images/file/" + token, me, "GET",
                {{"If-Modified-Since", std::string(again.headers.Get("Last-Modified"))}})
                .status,
            304);
  // This token has a row but no file was ever written for it, so the lookup succeeds and only
  // opening the image fails.
  const std::string lost = TicketsTest::Upload(user_, "ffeeddccbbaa99887766554433221100");
  http::Response gone = Get("/api/v1/tickets/attachments/images/file/" + lost, me);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Json::parse(gone.body)["detail"], "资源不存在");
}

// An image and its thumbnail an older release wrote to one process's attachment root are stored
// as that process serves them: from then on another process, whose root holds neither, serves
// them too.
TEST_F(TicketImagesTest, ImagesOnOneProcessDiskReachEveryProcessOnceServed) {
  const auto [token, path, png, thumb] = WriteOlderReleaseImage();
  const std::string otherRoot = root_ + "-other-host";
  std::filesystem::create_directories(otherRoot);
  auto other = OtherProcess(otherRoot);
  const std::string me = std::to_string(user_);
  // The order inside the loop is the point: the process that has the file serves it first, which
  // stores it, and only then is the other one asked. Image and thumbnail take separate turns, so
  // each must be stored by its own request.
  for (const auto& [kind, bytes] : {std::pair{"file", png}, std::pair{"thumbnail", thumb}}) {
    const std::string url = "/api/v1/tickets/attachments/images/" + std::string(kind) + "/" + token;
    const http::Response here = Get(url, me);
    ASSERT_EQ(here.status, 200) << kind << " " << here.body;
    EXPECT_EQ(BodyText(here), bytes) << kind;
    http::Request req = http::NewRequest("GET", url);
    req.headers.Set("Authorization", "Bearer " + me);
    http::Response there;
    other->Serve(req, there);
    ASSERT_EQ(there.status, 200) << kind << " " << there.body;
    EXPECT_EQ(BodyText(there), bytes) << kind;
    EXPECT_EQ(there.headers.Get("Content-Type"), "image/png");
  }
  // The copies are stored under the same relative paths the files had on disk, so the existing row
  // needs no change to find them.
  EXPECT_EQ(Stored(path), png);
  EXPECT_EQ(Stored(ticketThumbnailPath(path)), thumb);
  std::filesystem::remove_all(otherRoot);
}

TEST_F(TicketImagesTest, OlderLinksResolveByStoredPathInsideTheImageFolderOnly) {
  // A GIF gets no thumbnail, so the route answers with the image itself, and the content type
  // image/gif shows that every spelling of the path led to this upload.
  Json gif = Upload("GIF89a\x01\x00\x01\x00", "g.gif", "image/gif").data();
  const std::string path = gif["path"].get<std::string>();
  std::string back = path;
  std::replace(back.begin(), back.end(), '/', '\\');
  // All of these spell the same file: with older prefixes, with backslashes, with a leading space
  // and extra slashes, and with a detour through x/.. that stays inside the folder. The first 14
  // characters, ticket-images/, are cut off in the last one because it supplies them itself.
  for (const std::string& raw : {path, "/media/" + path, "media/" + path, "/data/ticket-attachments/" + path,
                                 "data/ticket-attachments/" + path, back, " //" + path, "ticket-images/x/../" + path.substr(14)}) {
    // The raw path must be escaped, since spaces and backslashes cannot stand in a URL as they
    // are.
    http::Response res = Get("/api/v1/tickets/attachments/images/thumbnail?path=" + Escape(raw),
                             std::to_string(user_));
    EXPECT_EQ(res.status, 200) << raw;
    EXPECT_EQ(res.headers.Get("Content-Type"), "image/gif");
  }
  // These must be refused and not repaired: paths that climb out of the image folder, drive
  // letters in either case, other folders and paths naming no file. The length of 17 keeps the
  // zero byte inside the string; without it the text would end at the a and look valid.
  for (const std::string& raw : {std::string("../etc/passwd"), std::string("ticket-images/../../x"), std::string("C:/x"),
                                 std::string("c:\\ticket-images\\a"), std::string("other/a.png"), std::string(""),
                                 std::string("ticket-images/a\0b", 17), std::string(".."), std::string("/")}) {
    EXPECT_THROW(normalizeTicketStoragePath(raw), HTTPError) << raw;
  }
  // Shows the normal form that lookups use: the media prefix goes, and the doubled slash and the
  // dot segment collapse.
  EXPECT_EQ(normalizeTicketStoragePath("media//ticket-images/./a.png"), "ticket-images/a.png");
  http::Response bad = Get("/api/v1/tickets/attachments/images/thumbnail?path=..%2Fx", std::to_string(user_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["detail"], "invalid ticket image path");
  // A well-formed path that no image has is 404, unlike the malformed one above, which is 400.
  EXPECT_EQ(Get("/api/v1/tickets/attachments/images/thumbnail?path=ticket-images/none.png", std::to_string(user_)).status,
            404);
}

}  // namespace
}  // namespace orv::commerce::testing
