// Uploaded ticket images: the signature check and the thumbnail decoders (libjpeg, libpng) over
// any bytes a customer sends.
#include <unistd.h>

#include "domain/commerce/tickets/ticket_images.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::Text(data, size);
  static const std::string out = "/tmp/ticket_image_fuzz_" + std::to_string(::getpid());
  for (const char* type : {"image/png", "image/jpeg"}) {
    ::unlink(out.c_str());
    commerce::writeTicketImageThumbnail(out, bytes, type);
  }
  ::unlink(out.c_str());
  const std::string type = commerce::sniffTicketImageType(bytes);
  if (!type.empty() && type.rfind("image/", 0) != 0) fuzz::Fail("sniffed a non-image type");
  return 0;
}
