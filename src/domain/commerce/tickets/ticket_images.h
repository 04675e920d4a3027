#pragma once
// Image bytes of ticket uploads: the type read from the file's first bytes, and the thumbnail.
// Decoding never trusts the file: the header's dimensions are checked before any pixel buffer
// exists, and only the rows the thumbnail samples are kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::commerce {

// "image/gif", "image/jpeg", "image/png" or "image/webp" by the file's signature; "" for any
// other content (whatever its name or declared type).
std::string sniffTicketImageType(std::string_view bytes);
// ".gif", ".jpg", ".png" or ".webp" for those types.
std::string ticketImageExt(std::string_view contentType);

// Largest side and area a thumbnail source may declare; larger images are kept without one.
inline constexpr std::uint32_t kMaxThumbnailSourceSide = 10000;
inline constexpr std::uint64_t kMaxThumbnailSourceArea = 40'000'000;
// Interlaced PNGs and progressive JPEGs are held whole while they decode, so only up to this area.
inline constexpr std::uint64_t kMaxInterlacedSourceArea = 2'000'000;
// A declared area past this many pixels per byte of the file is not an image a camera or a
// screenshot makes (deflate and JPEG stay far below it); it gets no thumbnail.
inline constexpr std::uint64_t kMaxSourcePixelsPerByte = 1024;
// A JPEG with more scans than this gets no thumbnail (each scan is another pass over the image).
inline constexpr int kMaxJPEGScans = 64;
// Memory libjpeg may take for one decode.
inline constexpr long kMaxJPEGDecoderMemory = 64L << 20;
// Thumbnails made at once; an upload that finds every place taken stores its image without one.
inline constexpr std::ptrdiff_t kMaxConcurrentThumbnails = 2;
inline constexpr int kThumbnailSide = 360;
inline constexpr int kThumbnailJPEGQuality = 82;

struct ImageSize {
  int width = 0;
  int height = 0;
};
// The longest side `side`, the other scaled by integer division, at least 1.
ImageSize scaledImageSize(int w, int h, int side);

// One of the kMaxConcurrentThumbnails places, taken without waiting and given back on
// destruction; `held()` says whether one was free.
class ThumbnailSlot {
 public:
  ThumbnailSlot();
  ~ThumbnailSlot();
  ThumbnailSlot(const ThumbnailSlot&) = delete;
  ThumbnailSlot& operator=(const ThumbnailSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// A thumbnail of a JPEG or PNG image in the image's own format: none for other types,
// undecodable data, images not larger than 360 px on a side, sources past the limits above, or
// when no ThumbnailSlot is free.
std::optional<std::string> ticketImageThumbnail(std::string_view bytes, std::string_view contentType);

}  // namespace orv::commerce
