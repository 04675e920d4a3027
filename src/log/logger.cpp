#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace orv::log {
namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// "2006-01-02T15:04:05.000Z", appended.
void AppendNow(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

// Everything after the time.
void AppendEntry(std::string& line, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  line.append(" level=").append(LevelName(level));
  line.append(" msg=");
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96);
  line.append("time=").append(time);
  AppendEntry(line, level, msg, attrs);
  return line;
}

Logger::Logger(Level min_level) : min_level_(min_level) {}
Logger::Logger(std::ostream& out, Level min_level) : out_(&out), min_level_(min_level) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  // One buffer per thread, reused line after line.
  thread_local std::string line;
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // after a rare huge line
  line.clear();
  line.append("time=");
  AppendNow(line);
  AppendEntry(line, level, msg, attrs);
  line.push_back('\n');
  if (!out_) {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(1, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to log to
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return;
  }
  std::lock_guard lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

}  // namespace orv::log
