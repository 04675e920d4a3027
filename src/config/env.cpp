#include "config/env.h"

#include "config/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace orv::config {
namespace {

// Decodes the UTF-8 sequence starting at s[i]; returns its code point and length, or {-1, 1}.
std::pair<int32_t, size_t> decodeAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {-1, 1};
  int32_t cp = c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

// The Unicode white-space set (ASCII blanks, NEL, NBSP and the separator spaces).
bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, len] = decodeAt(s, start);
    if (!isSpaceRune(r)) break;
    start += len;
  }
  s.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last sequence.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, len] = decodeAt(s, i);
    if (i + len != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

// The raw value of `key`, or nullopt when unset.
std::optional<std::string> lookup(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- .env ----

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return !(k[0] >= '0' && k[0] <= '9');
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Everything after a closing quote must be blanks or a comment.
bool onlyCommentLeft(std::string_view rest) {
  rest = trimSpace(rest);
  return rest.empty() || rest[0] == '#';
}

std::optional<std::string> parseValue(std::string_view raw) {
  std::string_view v = trimSpace(raw);
  if (v.empty()) return std::string();
  char q = v[0];
  if (q == '\'') {
    size_t end = v.find('\'', 1);
    if (end == std::string_view::npos || !onlyCommentLeft(v.substr(end + 1))) return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (q == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!onlyCommentLeft(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          default: out += '\\'; out += n; break;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // unterminated
  }
  // Unquoted: a '#' after white space starts a comment.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && isBlank(v[i - 1])) {
      v = trimSpace(v.substr(0, i));
      break;
    }
  }
  return std::string(v);
}

// All assignments of the file, or the number (from 1) of its first malformed line.
struct DotEnvParse {
  std::map<std::string, std::string> entries;
  size_t bad_line = 0;
};

DotEnvParse parseDotEnv(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  DotEnvParse out;
  for (size_t number = 1; !text.empty(); ++number) {
    // A line ends at LF, CR LF or a lone CR (a file saved with old Mac line ends): read as one line,
    // such a file would put the rest of itself, secrets included, into its first key's value.
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    size_t skip = end == std::string_view::npos ? text.size()
                  : text.substr(end, 2) == "\r\n"   ? end + 2
                                                    : end + 1;
    text.remove_prefix(skip);
    line = trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = trimSpace(line.substr(7));
    size_t eq = line.find('=');
    std::string_view key = trimSpace(line.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos && validKey(key)) value = parseValue(line.substr(eq + 1));
    if (!value || value->find('\0') != std::string::npos) {
      out.bad_line = number;
      return out;
    }
    out.entries[std::string(key)] = std::move(*value);  // a later line wins
  }
  return out;
}

// The file's bytes; nullopt when there is no file at `path`. A file that is there but cannot be
// read (a folder, no permission, a read error) throws ConfigError naming it.
std::optional<std::string> readFile(const std::string& path) {
  auto unreadable = [&path](const char* why) {
    return ConfigError(path + " cannot be read (" + why + "); fix or remove it");
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw unreadable(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw unreadable("not a regular file");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw unreadable(std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A line break or another control character: a value holding one may run on into the rest of the
// file it was read from.
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeAt(s, i);
    if ((r >= 0 && r < 0x20) || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string ValueForMessage(std::string_view value) {
  if (holdsControl(value)) return "(a value holding a line break or control character, not shown)";
  return std::string(value);
}

std::string SettingForMessage(std::string_view key, std::string_view value) {
  if (holdsControl(value)) return std::string(key) + " (its value holds a line break or control character, not shown)";
  return std::string(key) + "=" + std::string(value);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void LoadDotEnv(const std::string& path) {
  auto text = readFile(path);
  if (!text) return;
  DotEnvParse parsed = parseDotEnv(*text);
  if (parsed.bad_line != 0) {
    // The line itself is not repeated: it may hold a password.
    throw ConfigError(path + " line " + std::to_string(parsed.bad_line) +
                      " is not KEY=VALUE (a key of letters, digits, '_', '.' or '-', then '=' and a value; "
                      "quotes must close); nothing from the file was used");
  }
  for (const auto& [key, value] : parsed.entries) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

std::string envString(const char* key, const std::string& fallback) {
  auto v = lookup(key);
  if (!v) return fallback;
  std::string_view t = trimSpace(*v);
  if (t.empty()) return fallback;
  return std::string(t);
}

bool envBool(const char* key, bool fallback) {
  auto v = lookup(key);
  if (!v) return fallback;
  std::string_view t = trimSpace(*v);
  if (t.empty()) return fallback;
  if (auto b = parseBool(t)) return *b;
  throw ConfigError(SettingForMessage(key, t) + " is not a boolean (write true or false)");
}

int64_t envInt(const char* key, int64_t fallback) {
  auto v = lookup(key);
  if (!v) return fallback;
  std::string_view t = trimSpace(*v);
  if (t.empty()) return fallback;
  if (auto n = parseDecimal(t)) return *n;
  throw ConfigError(SettingForMessage(key, t) + " is not a whole number");
}

Duration envDuration(const char* key, Duration fallback) {
  auto v = lookup(key);
  if (!v) return fallback;
  std::string_view t = trimSpace(*v);
  if (t.empty()) return fallback;
  if (auto d = ReadDurationSetting(t)) return *d;
  throw ConfigError(SettingForMessage(key, t) +
                    " is not a duration (write whole seconds, or a number with a unit: 30s, 1m30s, 250ms)");
}

Duration envPositiveDuration(const char* key, Duration fallback) {
  Duration d = envDuration(key, fallback);
  if (d <= Duration::zero()) throw ConfigError(std::string(key) + " must be positive");
  return d;
}

std::vector<std::string> splitCSV(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view piece = trimSpace(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string mysqlDSNFromEnv() {
  std::string host = envString("DB_HOST", "127.0.0.1");
  std::string port = envString("DB_PORT", "3306");
  std::string user = envString("DB_USER", "root");
  std::string name = envString("DB_NAME", "vexa");
  std::string password = lookup("DB_PASSWORD").value_or("");
  return user + ":" + password + "@tcp(" + JoinHostPort(host, port) + ")/" + name +
         "?charset=utf8mb4&parseTime=True&loc=Local";
}

std::string redisAddrFromEnv(const std::string& fallback) {
  std::string host = lookup("REDIS_HOST").value_or("");
  std::string port = lookup("REDIS_PORT").value_or("");
  bool hostBlank = trimSpace(host).empty();
  bool portBlank = trimSpace(port).empty();
  if (hostBlank && portBlank) return fallback;
  return JoinHostPort(hostBlank ? "127.0.0.1" : host, portBlank ? "6379" : port);
}

}  // namespace orv::config
