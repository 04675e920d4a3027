#include "config/duration.h"

#include <cstdint>

namespace orv::config {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative Duration

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unit length in nanoseconds, 0 when unknown.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* µ micro sign */ || u == "\xCE\xBCs" /* μ Greek mu */) return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

// Writes v's last `prec` decimal digits as a fraction (".123", trailing zeros and a bare point
// dropped) in front of `out`; returns v without those digits.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the precision of 63 bits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;  // a number needs a unit
    uint64_t unit = unitNanos(s.substr(0, u));
    s.remove_prefix(u);
    if (unit == 0) return std::nullopt;

    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));  // 2^63 wraps to the minimum exactly
  if (total > kLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

std::optional<Duration> ReadDurationSetting(std::string_view s) {
  if (auto d = ParseDuration(s)) return d;
  if (s.empty() || s.size() > 12) return std::nullopt;  // 10^12 s is far beyond any wait
  int64_t seconds = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  // What a Duration (nanoseconds in 64 bits) holds: about 292 years.
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    // Below one second: the largest unit that keeps an integer part, like 1.2ms.
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      out = "ns";
      prec = 0;
    } else if (u < 1000000) {
      out = "\xC2\xB5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);  // minutes
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);  // hours; days vary in length, so no larger unit
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace orv::config
