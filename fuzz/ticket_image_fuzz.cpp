// Uploaded ticket images: the signature check and the thumbnail decoders (libjpeg, libpng) over
// any bytes a customer sends.
#include "domain/commerce/tickets/ticket_images.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::Text(data, size);
  for (const char* type : {"image/png", "image/jpeg"}) commerce::ticketImageThumbnail(bytes, type);
  const std::string type = commerce::sniffTicketImageType(bytes);
  if (!type.empty() && type.rfind("image/", 0) != 0) fuzz::Fail("sniffed a non-image type");
  return 0;
}
