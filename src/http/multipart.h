#pragma once
// multipart/form-data bodies, read as a stream: plain fields are kept in memory, file parts are
// spooled to temporary files that the form removes when it is destroyed.
//
//   http::MultipartForm form = http::ParseMultipartForm(req);   // throws MultipartError
//   if (const http::FormFile* f = form.File("file")) Install(f->path, f->filename);
//
// The body comes from Request::body_file when the server stored it in a file, else Request::body.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace orv::http {

// The request is not a readable multipart/form-data body.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MultipartLimits {
  uint64_t max_value_bytes = 10 << 20;  // all plain fields together (held in memory)
  size_t max_parts = 1000;
  size_t max_header_bytes = 16 << 10;  // the header block of one part
};

// One uploaded file part.
struct FormFile {
  std::string field;         // form field name
  std::string filename;      // the name the client gave, reduced to its last path element
  std::string content_type;  // the part's Content-Type, empty when absent
  std::string path;          // temporary file (0600) holding the content
  uint64_t size = 0;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  // First value of a plain field; nullopt when the form has none.
  std::optional<std::string> Value(std::string_view name) const;
  // First file part of a field; nullptr when the form has none.
  const FormFile* File(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }
  const std::vector<FormFile>& Files() const { return files_; }

 private:
  friend MultipartForm ParseMultipartForm(const Request& req, const MultipartLimits& limits);
  void RemoveFiles() noexcept;

  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FormFile> files_;
};

// Parses the body of a multipart/form-data request. Parts without a form-data name are skipped;
// a part with a non-empty filename is a file, any other part a plain field. Throws
// MultipartError when the content type is not multipart/form-data with a boundary, the body is
// malformed or truncated, or a limit is passed; temporary files are removed on every failure.
MultipartForm ParseMultipartForm(const Request& req, const MultipartLimits& limits = {});

// "type/subtype; name=value; ..." -> the lower-cased type and the parameters (names lower-cased,
// quoted values unescaped, RFC 2231 extended values decoded). nullopt when malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

}  // namespace orv::http
