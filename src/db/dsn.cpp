#include "db/dsn.h"

#include <charconv>

#include "db/error.h"

namespace orv::db {

namespace {

[[noreturn]] void Malformed(const std::string& why) { throw Error("invalid DSN: " + why); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in query parameters '+' also stands for a blank.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) Malformed("bad percent escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsProtocolName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Length of a well-formed address part at the start of `s` ("/", "proto/" or "proto(addr)/"),
// up to and including the slash before the database name; 0 when `s` does not start with one.
std::size_t AddressPartLength(std::string_view s) {
  if (!s.empty() && s[0] == '/') return 1;
  std::size_t i = 0;
  while (i < s.size() && s[i] != '(' && s[i] != '/') ++i;
  if (i == s.size() || !IsProtocolName(s.substr(0, i))) return 0;
  if (s[i] == '/') return i + 1;
  std::size_t close = s.find(')', i);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '/') return 0;
  return close + 2;
}

std::uint16_t ParsePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
    Malformed("bad port");
  }
  return static_cast<std::uint16_t>(v);
}

void ParseTCPAddress(std::string_view addr, DSNParts& out) {
  if (addr.empty()) return;  // defaults
  if (addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close == 1) Malformed("bad IPv6 address");
    out.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return;
    if (rest.front() != ':') Malformed("bad address");
    out.port = ParsePort(rest.substr(1));
    return;
  }
  std::size_t colon = addr.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(addr);
    return;
  }
  if (addr.find(':', colon + 1) != std::string_view::npos) {
    out.host = std::string(addr);  // a bare IPv6 address without a port
    return;
  }
  if (colon == 0) Malformed("missing host");
  out.host = std::string(addr.substr(0, colon));
  out.port = ParsePort(addr.substr(colon + 1));
}

void ParseParams(std::string_view q, DSNParts& out) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) Malformed("parameter without a value");
    std::string key = Unescape(item.substr(0, eq), true);
    if (key.empty()) Malformed("parameter without a name");
    out.params[key] = Unescape(item.substr(eq + 1), true);
  }
}

}  // namespace

DSNParts ParseDSN(std::string_view dsn) {
  DSNParts out;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = dsn.size(); i-- > 0;) {
    if (dsn[i] == '@' && AddressPartLength(dsn.substr(i + 1)) > 0) {
      at = i;
      break;
    }
  }
  std::string_view rest = dsn;
  if (at != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, at);
    std::size_t colon = cred.find(':');
    out.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
    rest = dsn.substr(at + 1);
  }
  std::size_t addr_len = AddressPartLength(rest);
  if (addr_len == 0) Malformed("expected [user[:password]@][net[(addr)]]/dbname[?params]");

  std::string_view address = rest.substr(0, addr_len - 1);  // without the slash
  if (!address.empty()) {
    std::size_t open = address.find('(');
    std::string_view net = address.substr(0, open);
    std::string_view addr;
    if (open != std::string_view::npos) addr = address.substr(open + 1, address.size() - open - 2);
    if (net == "tcp" || net == "tcp4" || net == "tcp6") {
      ParseTCPAddress(addr, out);
    } else if (net == "unix") {
      if (addr.empty()) Malformed("unix socket path is empty");
      out.net = "unix";
      out.host.clear();
      out.socket = std::string(addr);
    } else {
      Malformed("unknown network type");
    }
  }

  std::string_view tail = rest.substr(addr_len);
  std::size_t q = tail.find('?');
  out.database = Unescape(tail.substr(0, q), false);
  if (q != std::string_view::npos) ParseParams(tail.substr(q + 1), out);
  return out;
}

}  // namespace orv::db
