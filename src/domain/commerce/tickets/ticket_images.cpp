// Signature sniffing and the nearest-neighbour thumbnail over libjpeg and libpng.
//
// Both libraries report errors by longjmp: the decoding and encoding functions below declare every
// C++ object that must be destroyed before their setjmp, so a longjmp never crosses its
// construction, and free the library's state on both paths. A declared size is checked against
// the file's size and, for images decoded whole (progressive, interlaced), against a small area
// before any pixel buffer exists; libjpeg's memory and its number of scans are capped.

#include "domain/commerce/tickets/ticket_images.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <vector>

namespace orv::commerce {

std::string sniffTicketImageType(std::string_view b) {
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

std::string ticketImageExt(std::string_view contentType) {
  if (contentType == "image/gif") return ".gif";
  if (contentType == "image/png") return ".png";
  if (contentType == "image/webp") return ".webp";
  return ".jpg";
}

ImageSize scaledImageSize(int w, int h, int side) {
  ImageSize out;
  if (h > w) {
    out.height = side;
    out.width = static_cast<int>(static_cast<std::int64_t>(w) * side / h);
  } else {
    out.width = side;
    out.height = static_cast<int>(static_cast<std::int64_t>(h) * side / w);
  }
  if (out.width < 1) out.width = 1;
  if (out.height < 1) out.height = 1;
  return out;
}

namespace {

// The thumbnail being filled from source rows given in order: each target row takes the source
// row y * h / th, each target pixel the source column x * w / tw.
struct Sampler {
  int w = 0, h = 0;
  ImageSize target;
  std::vector<unsigned char> rgba;  // target.width * target.height * 4
  int nextRow = 0;

  Sampler(int srcW, int srcH, ImageSize t)
      : w(srcW), h(srcH), target(t), rgba(static_cast<std::size_t>(t.width) * t.height * 4) {}

  int wantedRow() const {
    return nextRow < target.height ? static_cast<int>(static_cast<std::int64_t>(nextRow) * h / target.height) : -1;
  }
  // `row` holds w pixels of `channels` bytes (3: RGB, 4: RGBA).
  void feed(int y, const unsigned char* row, int channels) {
    while (nextRow < target.height && wantedRow() == y) {
      unsigned char* out = rgba.data() + static_cast<std::size_t>(nextRow) * target.width * 4;
      for (int x = 0; x < target.width; ++x) {
        const unsigned char* px = row + static_cast<std::size_t>(static_cast<std::int64_t>(x) * w / target.width) * channels;
        out[x * 4] = px[0];
        out[x * 4 + 1] = px[1];
        out[x * 4 + 2] = px[2];
        out[x * 4 + 3] = channels == 4 ? px[3] : 0xFF;
      }
      ++nextRow;
    }
  }
  bool complete() const { return nextRow == target.height; }
};

// `fileBytes` bounds the area: a few kilobytes declaring millions of pixels would make the
// decoder invent them all.
bool thumbnailWanted(std::uint64_t w, std::uint64_t h, std::size_t fileBytes) {
  if (w == 0 || h == 0) return false;
  if (w <= kThumbnailSide && h <= kThumbnailSide) return false;
  return w <= kMaxThumbnailSourceSide && h <= kMaxThumbnailSourceSide && w * h <= kMaxThumbnailSourceArea &&
         w * h <= std::uint64_t{fileBytes} * kMaxSourcePixelsPerByte;
}

std::counting_semaphore<kMaxConcurrentThumbnails>& thumbnailSlots() {
  static std::counting_semaphore<kMaxConcurrentThumbnails> slots(kMaxConcurrentThumbnails);
  return slots;
}

// ---- JPEG ----

struct JPEGError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JPEGError*>(cinfo->err)->jump, 1);
}
void jpegQuiet(j_common_ptr) {}

// Called between the input passes: a file that keeps starting scans is given up.
void jpegScanLimit(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJPEGScans) {
    jpegErrorExit(cinfo);
  }
}

// Decodes into `out` (created by this function once the header is known); false on any failure
// or when the image needs no thumbnail.
bool decodeJPEG(std::string_view bytes, std::vector<Sampler>& out) {
  // Everything the error path frees is declared before setjmp.
  jpeg_decompress_struct cinfo;
  JPEGError err;
  jpeg_progress_mgr progress{};
  std::vector<unsigned char> row;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out.clear();
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxJPEGDecoderMemory;
  progress.progress_monitor = jpegScanLimit;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // A progressive image is held whole (its coefficients) until the last scan.
  if (!thumbnailWanted(cinfo.image_width, cinfo.image_height, bytes.size()) ||
      (jpeg_has_multiple_scans(&cinfo) &&
       std::uint64_t{cinfo.image_width} * cinfo.image_height > kMaxInterlacedSourceArea)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
  out.emplace_back(w, h, scaledImageSize(w, h, kThumbnailSide));
  row.resize(static_cast<std::size_t>(w) * 3);
  while (cinfo.output_scanline < cinfo.output_height && !out.back().complete()) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(cinfo.output_scanline);
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    out.back().feed(y, row.data(), 3);
  }
  const bool ok = out.back().complete();
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) out.clear();
  return ok;
}

bool encodeJPEG(std::FILE* f, const Sampler& img) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(img.target.width) * 3);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(img.target.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.target.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kThumbnailJPEGQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < img.target.height; ++y) {
    const unsigned char* src = img.rgba.data() + static_cast<std::size_t>(y) * img.target.width * 4;
    for (int x = 0; x < img.target.width; ++x) std::memcpy(&rgb[static_cast<std::size_t>(x) * 3], src + x * 4, 3);
    JSAMPROW rows[1] = {rgb.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG ----

struct PNGSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PNGSource*>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->at) png_error(png, "truncated");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}
void pngQuietWarning(png_structp, png_const_charp) {}
void pngErrorJump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool decodePNG(std::string_view bytes, std::vector<Sampler>& out) {
  // Everything the error path frees is declared before setjmp: a longjmp out of the reading
  // calls skips the destructors of anything declared after it.
  PNGSource src{bytes, 0};
  std::vector<unsigned char> pixels;  // one row, or the whole image when interlaced
  std::vector<png_bytep> rows;        // row pointers into `pixels` when interlaced
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorJump, pngQuietWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    out.clear();
    return false;
  }
  png_set_user_limits(png, kMaxThumbnailSourceSide, kMaxThumbnailSourceSide);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_set_read_fn(png, &src, pngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (!thumbnailWanted(w, h, bytes.size()) || (interlaced && std::uint64_t{w} * h > kMaxInterlacedSourceArea)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Every colour type becomes 8-bit RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.emplace_back(static_cast<int>(w), static_cast<int>(h),
                   scaledImageSize(static_cast<int>(w), static_cast<int>(h), kThumbnailSide));
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  if (interlaced) {
    pixels.resize(stride * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + y * stride;
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < h && !out.back().complete(); ++y) out.back().feed(static_cast<int>(y), rows[y], 4);
  } else {
    (void)passes;
    pixels.resize(stride);
    for (png_uint_32 y = 0; y < h && !out.back().complete(); ++y) {
      png_read_row(png, pixels.data(), nullptr);
      out.back().feed(static_cast<int>(y), pixels.data(), 4);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return out.back().complete();
}

bool encodePNG(std::FILE* f, const Sampler& img) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorJump, pngQuietWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.target.width), static_cast<png_uint_32>(img.target.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.target.height; ++y) {
    png_write_row(png, img.rgba.data() + static_cast<std::size_t>(y) * img.target.width * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

ThumbnailSlot::ThumbnailSlot() : held_(thumbnailSlots().try_acquire()) {}

ThumbnailSlot::~ThumbnailSlot() {
  if (held_) thumbnailSlots().release();
}

std::optional<std::string> ticketImageThumbnail(std::string_view bytes, std::string_view contentType) {
  const bool jpeg = contentType == "image/jpeg";
  if (!jpeg && contentType != "image/png") return std::nullopt;
  // Decoding is the expensive part of an upload; only a few run at once, the rest go without.
  const ThumbnailSlot slot;
  if (!slot.held()) return std::nullopt;
  std::vector<Sampler> decoded;
  if (!(jpeg ? decodeJPEG(bytes, decoded) : decodePNG(bytes, decoded)) || decoded.empty()) return std::nullopt;
  // The encoders write to a stream; this one grows in memory (a thumbnail is small).
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&buffer, &size);
  if (!f) return std::nullopt;
  bool ok = jpeg ? encodeJPEG(f, decoded.front()) : encodePNG(f, decoded.front());
  if (std::fclose(f) != 0) ok = false;
  std::optional<std::string> out;
  if (ok && buffer) out.emplace(buffer, size);
  std::free(buffer);
  return out;
}

}  // namespace orv::commerce
