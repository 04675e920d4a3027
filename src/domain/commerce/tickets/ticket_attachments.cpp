// Ticket image uploads and serving.

#include "domain/commerce/tickets/ticket_attachments.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/file_serving.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_claim.h"
#include "domain/commerce/tickets/ticket_images.h"
#include "domain/commerce/tickets/ticket_model.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

// Takes in ticket images and hands them back under access rules. An upload is read up to a limit,
// typed by its bytes, given a random token and a dated path, and saved with its thumbnail and row
// in one transaction. A later request finds that row by token or by normalised path; both lookups
// meet in fileFor, which decides on access before any file is sought. The chosen file then goes to
// serveTicketFile, which adds the headers. The row's storage path links all stages, since the
// thumbnail's name is derived from it.
std::string randomTicketToken() {
  unsigned char b[16];
  // RAND_bytes reports success only as 1. Throwing on anything else keeps a predictable buffer
  // from becoming a token.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first, then low: byte 0xAF gives "af", so 16 bytes make a token of 32 characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// At most `limit` bytes of the file.
std::string readPrefix(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open upload");
  std::string out(limit, '\0');
  // A file shorter than the limit sets the end and fail bits but not bad, so it is no error here.
  // The count then trims the buffer: a 7-byte file yields 7 bytes.
  in.read(out.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read upload");
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Adds a slash only where one is missing: "/data" and "a.png" give "/data/a.png". An empty root
// leaves rel relative to the working directory.
std::string joinRoot(std::string_view root, std::string_view rel) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

// Directories and other non-regular files count as absent, and so does a path that stat cannot
// reach for whatever reason.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TicketFileResponse ticketAttachmentFileResponse(const Service& s, const TicketAttachment& a, bool thumbnail,
                                                std::string_view root) {
  TicketFileResponse out;
  // The file stored under `name`, else one an older release wrote there to its own disk, stored
  // as it is served so that every process serves it from then on; false when neither is there.
  const auto find = [&](const std::string& name) {
    // The database store is asked first, and a hit there ends the search without touching the
    // disk.
    if ((out.Stored = FindStoredFile(s.db, name))) return true;
    out.Path = joinRoot(root, name);
    if (!fileExists(out.Path)) return false;
    KeepDiskFileForEveryProcess(s.db, name, a.ContentType, out.Path);
    return true;
  };
  // Without a thumbnail the image itself; a missing image leaves its path, which answers 404.
  if (!(thumbnail && find(ticketThumbnailPath(a.StoragePath)))) find(a.StoragePath);
  const std::string kept = a.OriginalName.value_or("");
  // This view points into `kept`, which therefore has to stay alive until the name is copied.
  std::string_view name = TrimSpace(kept);
  if (!name.empty()) {
    out.Name = std::string(name);
  } else {
    // Without an original name the last path segment is used: "ticket-images/2024/05/07/1_ab.png"
    // is offered as "1_ab.png".
    std::size_t slash = a.StoragePath.rfind('/');
    out.Name = slash == std::string::npos ? a.StoragePath : a.StoragePath.substr(slash + 1);
  }
  out.ContentType = a.ContentType;
  return out;
}

TicketFileResponse fileFor(const Service& s, std::int64_t userID, const std::optional<TicketAttachment>& row,
                           bool admin, bool thumbnail, std::string_view root) {
  // An unknown attachment and one the user may not read get the same 404, so the answer does not
  // reveal that the image exists. Administrators skip the ownership test but still need a row.
  if (!row || (!admin && !canUserReadTicketAttachment(s, userID, *row))) {
    throw HTTPError(404, "attachment not found");
  }
  return ticketAttachmentFileResponse(s, *row, thumbnail, root);
}

}  // namespace

// "a/b/c.png" becomes "a/b/thumb_c.png", and a bare "c.png" becomes "thumb_c.png". Upload and
// serving both rely on this rule; changing it would leave stored thumbnails unfound and serve the
// full image instead.
std::string ticketThumbnailPath(std::string_view imagePath) {
  std::size_t slash = imagePath.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(imagePath.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
  return dir + "thumb_" + std::string(file);
}

std::string cleanTicketImageName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative, fall below
    // 0x20 and be dropped, which would destroy non-ASCII names.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    kept += c;
  }
  std::string_view t = TrimSpace(kept);
  return std::string(text::utf8Prefix(t, 255));
}

Json UploadTicketImage(const Service& s, std::string_view uploaderType, std::int64_t userID,
                       const http::FormFile* file) {
  s.requireDB();
  if (file == nullptr) throw HTTPError(400, "missing upload file");
  // One byte beyond the limit is requested: getting it proves the file too large without loading
  // the rest, while a file of exactly the limit passes.
  const std::string bytes = readPrefix(file->path, static_cast<std::size_t>(maxTicketImageBytes) + 1);
  if (bytes.empty()) throw HTTPError(400, "empty upload file");
  if (bytes.size() > static_cast<std::size_t>(maxTicketImageBytes)) throw HTTPError(400, "ticket image must be <= 5MB");
  // The stored type comes from the bytes alone: a declared type or a name proves nothing.
  const std::string contentType = sniffTicketImageType(bytes);
  if (contentType.empty()) throw HTTPError(400, "unsupported ticket image type");

  const std::string token = randomTicketToken();
  const auto now = std::chrono::system_clock::now();
  // The date is the UTC day, as system_clock counts from the Unix epoch. It shapes the folder, for
  // example "ticket-images/2024/05/07".
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char day[32];
  std::snprintf(day, sizeof day, "ticket-images/%04d/%02u/%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time in nanoseconds and 12 token characters keep names apart within a day. The path
  // carries only part of the 32-character token, so knowing a path does not give the token.
  const std::string rel =
      std::string(day) + "/" + std::to_string(nanos) + "_" + token.substr(0, 12) + ticketImageExt(contentType);
  // Made before the transaction: decoding holds no connection.
  const std::optional<std::string> thumb = ticketImageThumbnail(bytes, contentType);  // none is not an error

  TicketAttachment a;
  a.Token = token;
  a.StoragePath = rel;
  // A name with nothing left after cleaning stays unset, and serving falls back to the stored
  // file's name.
  if (std::string name = cleanTicketImageName(file->filename); !name.empty()) a.OriginalName = std::move(name);
  a.ContentType = contentType;
  a.Size = static_cast<std::int64_t>(bytes.size());
  a.UploadedByType = normalizeTicketActorType(uploaderType);
  a.UploadedByID = userID;
  // The image, its thumbnail and the row that names them are there together or not at all.
  s.db.Transaction([&](db::Handle tx) {
    // All three writes must use tx; one made through s.db would not be undone when a later one
    // fails.
    StoreFile(tx, rel, contentType, bytes);
    if (thumb) StoreFile(tx, ticketThumbnailPath(rel), contentType, *thumb);
    db::Insert(tx, a);
  });
  return ticketImageUploadResponse(a);
}

// A user may read an own upload until it is claimed. After that the ticket decides: it must belong
// to the user and the message must not be an internal note. Being the uploader no longer helps
// once the image is claimed.
bool canUserReadTicketAttachment(const Service& s, std::int64_t userID, const TicketAttachment& a) {
  if (a.UploadedByType == "user" && a.UploadedByID == userID && !a.IsClaimed) return true;
  if (!a.TicketID) return false;
  try {
    // An attachment without a message binds 0 as the message id, so that the internal-note test
    // finds no message and ownership of the ticket alone decides.
    auto row = s.db.QueryRow(
        "SELECT COUNT(*) FROM tickets t WHERE t.id = ? AND t.user_id = ? AND NOT EXISTS "
        "(SELECT 1 FROM ticket_messages m WHERE m.id = ? AND m.is_internal = 1)",
        {*a.TicketID, userID, a.MessageID ? db::Value(*a.MessageID) : db::Value(std::int64_t{0})});
    return row && row->Get<std::int64_t>(0) > 0;
  } catch (const std::exception&) {
    // A check that could not be carried out counts as a refusal, so a database error shows up as
    // the 404 and not as access.
    return false;
  }
}

// Turns the forms a path may arrive in into the one stored in storage_path:
// "\media\ticket-images\a\..\b.png" ends as "ticket-images/b.png". Every rejection is the same
// 400.
std::string normalizeTicketStoragePath(std::string_view raw) {
  const HTTPError invalid(400, "invalid ticket image path");
  if (raw.find('\0') != std::string_view::npos) throw invalid;
  std::string p(raw);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view v = TrimSpace(p);
  // At most one prefix is removed. "/media/media/x.png" keeps its second "media/" and fails the
  // final check.
  for (std::string_view prefix : {"/media/", "media/", "/data/ticket-attachments/", "data/ticket-attachments/"}) {
    if (v.starts_with(prefix)) {
      v.remove_prefix(prefix.size());
      break;
    }
  }
  while (v.starts_with('/')) v.remove_prefix(1);
  if (v.empty()) throw invalid;
  // A drive letter followed by a separator is an absolute path elsewhere.
  if (v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':') throw invalid;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The bound includes v.size() so that a trailing slash yields one last empty part, which is
  // skipped; `at` then passes the end and the loop stops.
  while (at <= v.size()) {
    std::size_t end = v.find('/', at);
    if (end == std::string_view::npos) end = v.size();
    std::string_view part = v.substr(at, end - at);
    // A ".." removes the part before it. With nothing to remove it is kept, so a path climbing
    // above its start still shows that in front and is refused below.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string cleaned;
  for (std::string_view part : parts) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += part;
  }
  // Tested on the resolved path, not the raw one: "ticket-images/../x.png" has become "x.png" by
  // now and is refused. The bare folder name fails too, as the slash is required.
  if (cleaned.empty() || cleaned == ".." || cleaned.starts_with("../") || !cleaned.starts_with("ticket-images/")) {
    throw invalid;
  }
  return cleaned;
}

TicketFileResponse TicketAttachmentFile(const Service& s, std::int64_t userID, std::string_view token, bool admin,
                                        bool thumbnail, std::string_view root) {
  s.requireDB();
  std::string_view t = TrimSpace(token);
  if (t.empty()) throw HTTPError(400, "missing attachment token");
  auto row = db::FindOne<TicketAttachment>(s.db, "WHERE token = ?", {std::string(t)});
  return fileFor(s, userID, row, admin, thumbnail, root);
}

// The normalised path serves only to find a row. The file opened is the one that row names, so a
// path without a row reaches no file.
TicketFileResponse TicketAttachmentFileByPath(const Service& s, std::int64_t userID, std::string_view rawPath,
                                              bool admin, bool thumbnail, std::string_view root) {
  s.requireDB();
  const std::string path = normalizeTicketStoragePath(rawPath);
  auto row = db::FindOne<TicketAttachment>(s.db, "WHERE storage_path = ?", {path});
  return fileFor(s, userID, row, admin, thumbnail, root);
}

// Builds a plain ASCII name and a percent-encoded UTF-8 one for clients that read filename*.
// "é.png" gives "_.png" and "%C3%A9.png": the lead byte 0xC3 adds the underscore, and the
// following 0xA9 adds nothing to the ASCII form.
std::string ticketContentDisposition(std::string_view name) {
  std::string ascii, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // A quote would end the quoted string and a backslash would escape the next character, so both
    // are left out here and appear only encoded. Control characters, line breaks included, go into
    // neither form and cannot split the header.
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') ascii += c;
    else if (u >= 0xC0) ascii += '_';  // one stand-in per non-ASCII character
    // These characters may stand unescaped in an extended header value. Percent, apostrophe and
    // asterisk are not among them and are encoded, as is the space, which becomes %20.
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (plain) {
      encoded += c;
    } else if (u >= 0x20 && u != 0x7F) {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  // Reached for an empty name or one made up of dropped characters, so the quoted form is not
  // blank.
  if (ascii.empty()) ascii = "image";
  return "inline; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// The response is cacheable for 3600 seconds, one hour, but only by the client itself: "private"
// keeps shared caches from giving one user's image to another.
void serveTicketFile(const http::Request& req, http::Response& res, const TicketFileResponse& file,
                     const db::Handle& db) {
  ServeBrandFile(req, res, BrandFile{file.Path, file.ContentType, file.Stored}, db);
  // Set once the file is being sent: a failure above leaves the reply to the caller's error.
  res.headers.Set("Cache-Control", "private, max-age=3600");
  res.headers.Set("Content-Disposition", ticketContentDisposition(file.Name));
  // The bytes were checked to be an image; they are still never run as a page of the API origin.
  res.headers.Set("Content-Security-Policy", "default-src 'none'; sandbox");
}

}  // namespace orv::commerce
