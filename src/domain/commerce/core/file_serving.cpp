#include "domain/commerce/core/file_serving.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "domain/commerce/core/values.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

using Seconds = date::sys_time<std::chrono::seconds>;

// A read-only descriptor, closed unless a reply body took it over.
struct OpenFile {
  int fd;
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  explicit OpenFile(int opened) : fd(opened) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string HTTPDate(Seconds t) { return date::format("%a, %d %b %Y %H:%M:%S GMT", t); }

std::optional<Seconds> ParseHTTPDate(const std::string& text) {
  std::istringstream in(text);
  Seconds t;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", t);
  if (in.fail()) return std::nullopt;
  return t;
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size`; nullopt when the header
// is malformed or names several ranges (the whole file is sent), {size, size} when unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a(TrimSpace(spec.substr(0, dash))), b(TrimSpace(spec.substr(dash + 1)));
  auto num = [](const std::string& t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return std::nullopt;
    return std::stoull(t);
  };
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::make_pair(size, size);
    return std::make_pair(size - std::min(*n, size), size - 1);
  }
  auto start = num(a);
  if (!start) return std::nullopt;
  if (*start >= size) return std::make_pair(size, size);
  std::uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = num(b);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return std::make_pair(*start, end);
}

// An unlinked temporary file holding [offset, offset + length) of a stored file; its descriptor
// becomes the reply body.
std::shared_ptr<const http::FileBody> storedSlice(const db::Handle& db, const StoredFile& file, std::uint64_t offset,
                                                  std::uint64_t length) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  std::string tmpl = (ec ? std::string("/tmp") : dir.string()) + "/orv-reply-XXXXXX";
  OpenFile out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.fd < 0) throw std::system_error(errno, std::generic_category(), "create reply file");
  ::unlink(tmpl.c_str());
  ReadStoredFile(db, file, offset, length, [&](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(out.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "write reply file");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  return std::make_shared<const http::FileBody>(out.release(), 0, length);
}

// The reply for a file of `size` bytes last changed at `modified`; `slice` makes the body of the
// bytes sent. The body is made before any header is set: when making it fails, the caller's error
// reply carries none of the file's headers.
void answerFile(const http::Request& req, http::Response& res, const std::string& contentType, std::uint64_t size,
                Seconds modified,
                const std::function<std::shared_ptr<const http::FileBody>(std::uint64_t, std::uint64_t)>& slice) {
  const auto setFileHeaders = [&] {
    if (!contentType.empty()) res.headers.Set("Content-Type", contentType);
    res.headers.Set("Last-Modified", HTTPDate(modified));
    res.headers.Set("Accept-Ranges", "bytes");
  };
  if (auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since")); ims && modified <= *ims) {
    setFileHeaders();
    res.headers.Del("Content-Type");
    res.WriteHeader(304);
    return;
  }
  const auto range = ParseRange(req.headers.Get("Range"), size);
  if (range && range->first >= size) {
    setFileHeaders();
    res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    res.WriteHeader(416);
    return;
  }
  const std::uint64_t offset = range ? range->first : 0;
  const std::uint64_t length = range ? range->second - range->first + 1 : size;
  // A HEAD reply sends the length alone: no byte of the file is read for it.
  auto body = req.method == "HEAD" ? std::make_shared<const http::FileBody>(-1, offset, length) : slice(offset, length);
  setFileHeaders();
  if (range) {
    res.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                         "/" + std::to_string(size));
  }
  res.WriteHeader(range ? 206 : 200);
  res.file = std::move(body);
}

}  // namespace

void setBrandFileSafetyHeaders(http::Response& res, std::string_view contentType) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  if (contentType == "image/svg+xml") res.headers.Set("Content-Security-Policy", kSVGContentSecurityPolicy);
}

void ServeBrandFile(const http::Request& req, http::Response& res, const BrandFile& file, const db::Handle& db) {
  setBrandFileSafetyHeaders(res, file.contentType);
  if (file.stored) {
    const StoredFile& f = *file.stored;
    answerFile(req, res, file.contentType, f.Size, std::chrono::floor<std::chrono::seconds>(f.CreatedAt),
               [&](std::uint64_t offset, std::uint64_t length) { return storedSlice(db, f, offset, length); });
    return;
  }
  // One open file answers the whole request: its size and time are those of the bytes sent.
  OpenFile opened(file.path);
  struct stat st {};
  if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    response::Detail(res, 404, "资源不存在");
    return;
  }
  // The reply body reads only the bytes it sends, while the server writes them.
  answerFile(req, res, file.contentType, static_cast<std::uint64_t>(st.st_size),
             Seconds{std::chrono::seconds(st.st_mtim.tv_sec)}, [&](std::uint64_t offset, std::uint64_t length) {
               return std::make_shared<const http::FileBody>(opened.release(), offset, length);
             });
}

}  // namespace orv::commerce
