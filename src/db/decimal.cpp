#include "db/decimal.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orv::db {

namespace {

constexpr std::int64_t kPow10[] = {1, 10, 100, 1000, 10000};

void CheckScale(int scale) {
  if (scale < 0 || scale > Decimal::kMaxScale) throw std::invalid_argument("decimal: scale must be 0..4");
}

// v rounded half away from zero to a multiple of step.
std::int64_t RoundTo(std::int64_t v, std::int64_t step) {
  if (step == 1) return v;
  std::int64_t q = v / step;
  std::int64_t r = v % step;
  if (r * 2 >= step) ++q;
  if (r * 2 <= -step) --q;
  return q * step;
}

std::int64_t CheckedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error("decimal: overflow");
  return out;
}

}  // namespace

Decimal Decimal::FromUnits(std::int64_t units, int scale) {
  CheckScale(scale);
  std::int64_t v = 0;
  if (__builtin_mul_overflow(units, kPow10[kMaxScale - scale], &v)) throw std::overflow_error("decimal: overflow");
  return Decimal(v, scale);
}

Decimal Decimal::FromDouble(double value, int scale) {
  CheckScale(scale);
  if (!std::isfinite(value)) throw std::invalid_argument("decimal: not a finite number");
  double scaled = std::round(value * static_cast<double>(kPow10[scale]));
  if (std::fabs(scaled) >= 9.0e18 / static_cast<double>(kPow10[kMaxScale - scale])) {
    throw std::overflow_error("decimal: overflow");
  }
  return FromUnits(static_cast<std::int64_t>(scaled), scale);
}

std::optional<Decimal> Decimal::TryParse(std::string_view s) noexcept {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  // Fractional digits past the fourth must be zeros: nothing is rounded away silently.
  int scale = static_cast<int>(frac.size());
  for (std::size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
    if (i >= static_cast<std::size_t>(kMaxScale) && frac[i] != '0') return std::nullopt;
  }
  if (scale > kMaxScale) scale = kMaxScale;
  std::int64_t v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (__builtin_mul_overflow(v, kUnit, &v)) return std::nullopt;
  std::int64_t f = 0;
  for (int i = 0; i < kMaxScale; ++i) {
    f = f * 10 + (i < scale ? frac[static_cast<std::size_t>(i)] - '0' : 0);
  }
  if (__builtin_add_overflow(v, f, &v)) return std::nullopt;
  return Decimal(neg ? -v : v, scale);
}

Decimal Decimal::Parse(std::string_view text) {
  auto d = TryParse(text);
  if (!d) throw std::invalid_argument("decimal: cannot read '" + std::string(text.substr(0, 64)) + "'");
  return *d;
}

std::string Decimal::String() const {
  std::uint64_t mag = v_ < 0 ? static_cast<std::uint64_t>(-(v_ + 1)) + 1 : static_cast<std::uint64_t>(v_);
  std::uint64_t whole = mag / kUnit;
  std::uint64_t frac = mag % kUnit;
  std::string out = v_ < 0 ? "-" : "";
  out += std::to_string(whole);
  if (scale_ > 0) {
    std::string digits = std::to_string(frac + kUnit).substr(1);  // four digits with leading zeros
    out += '.';
    out += digits.substr(0, static_cast<std::size_t>(scale_));
  }
  return out;
}

std::int64_t Decimal::Cents() const noexcept { return RoundTo(v_, kPow10[kMaxScale - 2]) / kPow10[kMaxScale - 2]; }

Decimal Decimal::WithScale(int scale) const {
  CheckScale(scale);
  return Decimal(RoundTo(v_, kPow10[kMaxScale - scale]), scale);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  return Decimal(CheckedAdd(a.v_, b.v_), std::max(a.scale_, b.scale_));
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal Decimal::operator-() const {
  if (v_ == std::numeric_limits<std::int64_t>::min()) throw std::overflow_error("decimal: overflow");
  return Decimal(-v_, scale_);
}

}  // namespace orv::db
