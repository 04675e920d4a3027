#pragma once
// Structured key-value text logger: one line per entry on a stream (standard output by default),
// `time=... level=INFO msg="..." key=value ...`. Safe for concurrent use.

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orv::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key-value attribute; the value is kept as text.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const std::exception& e) : key(k), value(e.what()) {}
};

class Logger {
 public:
  // Writes to standard output at the given minimum level, one write(2) per line, so lines of
  // concurrent threads never interleave and no lock is taken.
  explicit Logger(Level min_level = Level::Info);
  // Writes to `out`, which must outlive the logger (tests pass a stringstream).
  Logger(std::ostream& out, Level min_level);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  bool Enabled(Level level) const { return level >= min_level_; }

 private:
  std::ostream* out_ = nullptr;  // null: file descriptor 1
  Level min_level_;
  std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Formats one line without the trailing newline (exposed for tests).
std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

}  // namespace orv::log
