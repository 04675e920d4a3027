#pragma once
// Image bytes of ticket uploads: the type read from the file's first bytes, and the thumbnail.
// Decoding never trusts the file: the header's dimensions are checked before any pixel buffer
// exists, and only the rows the thumbnail samples are kept.

#include <cstdint>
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
// Interlaced PNGs are decoded whole, so only up to this area.
inline constexpr std::uint64_t kMaxInterlacedSourceArea = 16'000'000;
inline constexpr int kThumbnailSide = 360;
inline constexpr int kThumbnailJPEGQuality = 82;

struct ImageSize {
  int width = 0;
  int height = 0;
};
// The longest side `side`, the other scaled by integer division, at least 1.
ImageSize scaledImageSize(int w, int h, int side);

// Writes a thumbnail of a JPEG or PNG image to `thumbPath` (created new, 0644) in the image's own
// format: none for other types, undecodable data, images not larger than 360 px on a side, or
// sources past the limits above. True when a thumbnail was written.
bool writeTicketImageThumbnail(const std::string& thumbPath, std::string_view bytes, std::string_view contentType);

}  // namespace orv::commerce
