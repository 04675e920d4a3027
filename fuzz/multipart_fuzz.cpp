// multipart/form-data bodies. The first line of the input is the Content-Type header, the rest
// the body; file parts are spooled to (and removed from) a private temporary folder.
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "http/multipart.h"

using namespace orv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TMPDIR", fuzz::ScratchDir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  size_t nl = text.find('\n');
  std::string_view contentType = text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  (void)http::ParseMediaType(contentType);

  http::Request req = http::NewRequest("POST", "/upload", std::string(body));
  req.headers.Set("Content-Type", contentType);
  http::MultipartLimits limits;
  limits.max_value_bytes = 4096;
  limits.max_parts = 16;
  limits.max_header_bytes = 1024;
  try {
    http::MultipartForm form = http::ParseMultipartForm(req, limits);
    uint64_t values = 0;
    for (const auto& [name, value] : form.Values()) values += value.size();
    if (values > limits.max_value_bytes) fuzz::Fail("plain fields past their limit");
    if (form.Values().size() + form.Files().size() > limits.max_parts) fuzz::Fail("parts past their limit");
    for (const auto& f : form.Files()) {
      if (f.filename.find('/') != std::string::npos) fuzz::Fail("file name keeps a path");
      if (std::filesystem::file_size(f.path) != f.size) fuzz::Fail("file size differs from the spooled file");
    }
    (void)form.Value("name");
    (void)form.File("file");
  } catch (const http::MultipartError&) {
  }
  // Every temporary file is gone once the form is.
  if (!std::filesystem::is_empty(fuzz::ScratchDir())) fuzz::Fail("temporary file left behind");
  return 0;
}
