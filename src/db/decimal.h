#pragma once
// Exact decimal numbers for DECIMAL columns that hold yuan prices and percents (scale 2 to 4).
//
//   db::Decimal price = db::Decimal::Parse("12.50");   // as MySQL returns DECIMAL(12,2)
//   price.String() == "12.50"; price.Cents() == 1250;
//
// The value is an int64 count of 1/10000 units, so no binary rounding ever touches a price. The
// scale (digits after the point) is kept only for the text form, so 12.5 == 12.50.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::db {

class Decimal {
 public:
  static constexpr int kMaxScale = 4;
  static constexpr std::int64_t kUnit = 10000;  // units per 1

  constexpr Decimal() = default;  // 0.00

  // `units` counted in 10^-scale (FromUnits(1250, 2) is 12.50); scale 0..4.
  static Decimal FromUnits(std::int64_t units, int scale);
  static Decimal FromCents(std::int64_t cents) { return FromUnits(cents, 2); }
  static Decimal FromInt(std::int64_t whole) { return FromUnits(whole, 0).WithScale(2); }
  // Rounded half away from zero to `scale` digits (for numbers that arrive as JSON).
  static Decimal FromDouble(double value, int scale = 2);

  // "[-+]digits[.digits]" or "[-+].digits" with at most four fractional digits that are not zero
  // (more zeros are accepted). Throws std::invalid_argument on anything else or on overflow.
  static Decimal Parse(std::string_view text);
  static std::optional<Decimal> TryParse(std::string_view text) noexcept;

  // The text form with scale() fractional digits ("12.50", "-0.05", "3").
  std::string String() const;
  int scale() const noexcept { return scale_; }
  // The value in 1/10000 units.
  std::int64_t raw() const noexcept { return v_; }
  // Whole cents, rounded half away from zero.
  std::int64_t Cents() const noexcept;
  double ToDouble() const noexcept { return static_cast<double>(v_) / kUnit; }
  bool IsInteger() const noexcept { return v_ % kUnit == 0; }
  bool IsZero() const noexcept { return v_ == 0; }
  // The same value shown with another scale; digits dropped are rounded half away from zero.
  Decimal WithScale(int scale) const;

  friend bool operator==(const Decimal& a, const Decimal& b) noexcept { return a.v_ == b.v_; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept { return a.v_ <=> b.v_; }
  // Sums keep the larger scale. Throws std::overflow_error when the result leaves int64.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  Decimal operator-() const;

 private:
  constexpr Decimal(std::int64_t v, int scale) : v_(v), scale_(static_cast<std::int8_t>(scale)) {}
  std::int64_t v_ = 0;
  std::int8_t scale_ = 2;
};

}  // namespace orv::db
