#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace orv::http {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Longest line accepted outside a part's header block (preamble and boundary lines).
constexpr size_t kMaxLine = 64 * 1024;

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// ---- media types ----------------------------------------------------------------------------

bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; a backslash escapes only a special character, as browsers send
// Windows paths unescaped. False when a quoted string is not closed.
bool ConsumeValue(std::string_view& s, std::string& out) {
  out.clear();
  if (s.empty()) return true;
  if (s.front() != '"') {
    out = std::string(ConsumeToken(s));
    return true;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// RFC 2231 "charset'language'percent-encoded"; only UTF-8 and US-ASCII are understood.
std::optional<std::string> Decode2231(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(v.substr(b + 1));
}

// ---- byte sources ---------------------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  // Appends up to `n` bytes; returns 0 at the end.
  virtual size_t Read(std::string& out, size_t n) = 0;
};

class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  size_t Read(std::string& out, size_t n) override {
    n = std::min(n, s_.size());
    out.append(s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw MultipartError("open request body: " + ErrnoText(errno));
  }
  ~FileSource() override { ::close(fd_); }
  size_t Read(std::string& out, size_t n) override {
    size_t old = out.size();
    out.resize(old + n);
    for (;;) {
      ssize_t got = ::read(fd_, out.data() + old, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.resize(old);
        throw MultipartError("read request body: " + ErrnoText(errno));
      }
      out.resize(old + static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
};

// ---- part sinks -----------------------------------------------------------------------------

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view data) = 0;
};

class DiscardSink final : public Sink {
 public:
  void Write(std::string_view) override {}
};

class ValueSink final : public Sink {
 public:
  ValueSink(std::string& out, uint64_t& budget) : out_(out), budget_(budget) {}
  void Write(std::string_view data) override {
    if (data.size() > budget_) throw MultipartError("multipart: message too large");
    budget_ -= data.size();
    out_.append(data);
  }

 private:
  std::string& out_;
  uint64_t& budget_;
};

class FileSink final : public Sink {
 public:
  FileSink(int fd, uint64_t& size) : fd_(fd), size_(size) {}
  void Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw MultipartError("write upload: " + ErrnoText(errno));
      data.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<uint64_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t& size_;
};

// Last path element, as the client's directory names mean nothing here.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// ---- the reader -----------------------------------------------------------------------------

class Reader {
 public:
  Reader(Source& src, std::string boundary, const MultipartLimits& limits)
      : src_(src), dash_("--" + boundary), limits_(limits) {}

  void Parse(std::vector<std::pair<std::string, std::string>>& values, std::vector<FormFile>& files) {
    if (!FindFirstBoundary()) return;  // "--boundary--" only: an empty form
    uint64_t value_budget = limits_.max_value_bytes;
    size_t parts = 0;
    for (;;) {
      if (++parts > limits_.max_parts) throw MultipartError("multipart: too many parts");
      std::vector<std::pair<std::string, std::string>> headers = ReadHeaders();
      std::string disposition, content_type;
      for (const auto& [k, v] : headers) {
        if (disposition.empty() && Lower(k) == "content-disposition") disposition = v;
        if (content_type.empty() && Lower(k) == "content-type") content_type = v;
      }
      std::string name, filename;
      // A disposition that does not parse leaves the part nameless, so it is skipped.
      if (auto md = ParseMediaType(disposition); md && md->type == "form-data") {
        if (auto it = md->params.find("name"); it != md->params.end()) name = it->second;
        if (auto it = md->params.find("filename"); it != md->params.end() && !it->second.empty()) {
          filename = BaseName(it->second);
        }
      }

      if (name.empty()) {
        DiscardSink sink;
        ReadBody(sink);
      } else if (filename.empty()) {
        std::string value;
        ValueSink sink(value, value_budget);
        ReadBody(sink);
        values.emplace_back(std::move(name), std::move(value));
      } else {
        FormFile f;
        f.field = std::move(name);
        f.filename = std::move(filename);
        f.content_type = content_type;
        int fd = CreateTemp(f.path);
        files.push_back(f);  // listed at once, so that a failure below still removes the file
        FileSink sink(fd, files.back().size);
        try {
          ReadBody(sink);
        } catch (...) {
          ::close(fd);
          throw;
        }
        if (::close(fd) != 0) throw MultipartError("close upload: " + ErrnoText(errno));
      }
      if (!NextBoundary()) return;
    }
  }

 private:
  static int CreateTemp(std::string& path) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    std::string tmpl = (ec ? std::string("/tmp") : dir.string()) + "/orv-upload-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw MultipartError("create upload file: " + ErrnoText(errno));
    path = tmpl;
    return fd;
  }

  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }

  // Reads more input; false at the end of the body.
  bool Fill() {
    if (eof_) return false;
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (src_.Read(buf_, kChunk) == 0) eof_ = true;
    return !eof_;
  }

  // Ensures at least `n` unread bytes unless the body ends first.
  void Want(size_t n) {
    while (View().size() < n && Fill()) {
    }
  }

  // One line with its line ending; at the end of the body whatever is left (maybe empty).
  std::string ReadLine(size_t max) {
    size_t searched = 0;
    for (;;) {
      std::string_view v = View();
      size_t nl = v.find('\n', searched);
      if (nl != std::string_view::npos) {
        if (nl + 1 > max) throw MultipartError("multipart: line too long");
        std::string line(v.substr(0, nl + 1));
        Consume(nl + 1);
        return line;
      }
      if (v.size() > max) throw MultipartError("multipart: line too long");
      searched = v.size();
      if (!Fill()) {
        std::string line(View());
        Consume(line.size());
        return line;
      }
    }
  }

  static std::string_view SkipLWSP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }

  bool IsDelimiterLine(std::string_view line, bool first) {
    if (!line.starts_with(dash_)) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_.size()));
    // Some clients end lines with a bare line feed; the first boundary line decides.
    if (first && rest == "\n") nl_ = "\n";
    return rest == nl_;
  }

  bool IsFinalLine(std::string_view line) const {
    if (!line.starts_with(dash_ + "--")) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // Skips the preamble up to the first boundary line. False when that is the final boundary.
  bool FindFirstBoundary() {
    for (;;) {
      std::string line = ReadLine(kMaxLine);
      if (line.empty()) throw MultipartError("multipart: no boundary found");
      if (IsDelimiterLine(line, true)) return true;
      if (IsFinalLine(line)) return false;
      if (line.back() != '\n') throw MultipartError("multipart: no boundary found");
    }
  }

  std::vector<std::pair<std::string, std::string>> ReadHeaders() {
    std::vector<std::pair<std::string, std::string>> headers;
    size_t budget = limits_.max_header_bytes;
    for (;;) {
      std::string line = ReadLine(budget);
      if (line.empty() || line.back() != '\n') throw MultipartError("multipart: unexpected end of part headers");
      budget -= line.size();
      std::string_view l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (l.empty()) return headers;
      if (l.front() == ' ' || l.front() == '\t') {
        if (headers.empty()) throw MultipartError("multipart: malformed header line");
        headers.back().second.append(" ").append(Trim(l));
        continue;
      }
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) throw MultipartError("multipart: malformed header line");
      std::string_view key = l.substr(0, colon);
      for (char c : key) {
        if (!IsTokenChar(c)) throw MultipartError("multipart: malformed header line");
      }
      headers.emplace_back(std::string(key), std::string(Trim(l.substr(colon + 1))));
    }
  }

  // After a possible delimiter of `prefix_len` bytes at the start of `v`: +1 it is one (blank,
  // line end, "--" or the end of the body follows), -1 it is data, 0 more input is needed.
  int MatchAfter(std::string_view v, size_t prefix_len) const {
    if (v.size() == prefix_len) return eof_ ? +1 : 0;
    char c = v[prefix_len];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-') {
      if (v.size() == prefix_len + 1) return eof_ ? -1 : 0;
      if (v[prefix_len + 1] == '-') return +1;
    }
    return -1;
  }

  // Streams the part's content into `sink`, stopping in front of the delimiter that ends it.
  void ReadBody(Sink& sink) {
    const std::string delim = nl_ + dash_;
    // An empty part may put the boundary right after the header block, without a line break.
    Want(dash_.size() + 2);
    if (View().starts_with(dash_) && MatchAfter(View(), dash_.size()) == +1) return;
    for (;;) {
      std::string_view v = View();
      size_t i = v.find(delim);
      if (i != std::string_view::npos) {
        if (v.size() < i + delim.size() + 2 && !eof_) {
          sink.Write(v.substr(0, i));
          Consume(i);
          Fill();
          continue;
        }
        if (MatchAfter(v.substr(i), delim.size()) == +1) {
          sink.Write(v.substr(0, i));
          Consume(i);
          return;
        }
        sink.Write(v.substr(0, i + 1));
        Consume(i + 1);
        continue;
      }
      // A delimiter may straddle the end of the buffer: hold back its length less one.
      size_t keep = std::min(v.size(), delim.size() - 1);
      sink.Write(v.substr(0, v.size() - keep));
      Consume(v.size() - keep);
      if (!Fill()) throw MultipartError("multipart: unexpected end of body");
    }
  }

  // At the delimiter after a part: true when another part follows, false at the final boundary.
  bool NextBoundary() {
    if (View().starts_with(nl_)) Consume(nl_.size());
    std::string line = ReadLine(kMaxLine);
    if (IsFinalLine(line)) return false;
    if (IsDelimiterLine(line, false)) return true;
    throw MultipartError("multipart: malformed boundary line");
  }

  Source& src_;
  std::string dash_;
  std::string nl_ = "\r\n";
  const MultipartLimits& limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  std::string_view v = value;
  size_t semi = v.find(';');
  std::string_view head = Trim(semi == std::string_view::npos ? v : v.substr(0, semi));
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  {
    std::string_view t = head;
    std::string_view major = ConsumeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      std::string_view minor = ConsumeToken(t);
      if (minor.empty() || !t.empty()) return std::nullopt;
    }
    mt.type = Lower(head);
  }

  // name -> value; extended ("name*", "name*0", "name*1*") pieces by their base name.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  for (;;) {
    v = TrimLeft(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    std::string_view rest = TrimLeft(v.substr(1));
    if (rest.empty()) break;  // a trailing ';'
    std::string key = Lower(ConsumeToken(rest));
    if (key.empty()) return std::nullopt;
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimLeft(rest.substr(1));
    std::string val;
    std::string_view before = rest;
    if (!ConsumeValue(rest, val)) return std::nullopt;
    if (val.empty() && rest.size() == before.size()) return std::nullopt;
    v = rest;

    std::map<std::string, std::string>* target = &mt.params;
    if (size_t star = key.find('*'); star != std::string::npos) target = &pieces[key.substr(0, star)];
    if (auto it = target->find(key); it != target->end() && it->second != val) return std::nullopt;
    (*target)[key] = val;
  }

  for (auto& [base, parts] : pieces) {
    if (auto it = parts.find(base + "*"); it != parts.end()) {
      if (auto dec = Decode2231(it->second)) mt.params[base] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = base + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      valid = true;
      auto dec = n == 0 ? Decode2231(it->second) : PercentDecode(it->second);
      if (dec) joined += *dec;
    }
    if (valid) mt.params[base] = joined;
  }
  return mt;
}

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)) {
  other.files_.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    RemoveFiles();
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    other.files_.clear();
  }
  return *this;
}

MultipartForm::~MultipartForm() { RemoveFiles(); }

void MultipartForm::RemoveFiles() noexcept {
  for (const auto& f : files_) {
    if (!f.path.empty()) ::unlink(f.path.c_str());
  }
  files_.clear();
}

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

MultipartForm ParseMultipartForm(const Request& req, const MultipartLimits& limits) {
  std::string content_type = req.headers.Get("Content-Type");
  if (content_type.empty()) throw MultipartError("request Content-Type isn't multipart/form-data");
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") throw MultipartError("request Content-Type isn't multipart/form-data");
  auto boundary = mt->params.find("boundary");
  if (boundary == mt->params.end() || boundary->second.empty()) throw MultipartError("no multipart boundary param in Content-Type");

  MultipartForm form;
  std::unique_ptr<Source> src;
  if (!req.body_file.empty()) src = std::make_unique<FileSource>(req.body_file);
  else src = std::make_unique<StringSource>(req.body);
  Reader reader(*src, boundary->second, limits);
  reader.Parse(form.values_, form.files_);
  return form;
}

}  // namespace orv::http
