// The pure side of coupons: code normalisation, discount arithmetic, the spread and split of
// amounts, the reply records and the list columns.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/coupons.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

using Wide = __int128;

// a * b / c rounded toward zero, without overflowing on the way (c != 0).
std::int64_t mulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The narrowing cast relies on the quotient fitting 64 bits, which holds for a rate b between 0
  // and c: 999 * 1500 / 10000 is 149.85 and gives 149.
  return static_cast<std::int64_t>(static_cast<Wide>(a) * b / c);
}

// Trimming serves the blank test alone: a level that has text comes back unchanged, surrounding
// blanks included.
std::string levelOrOrder(const std::string& level) {
  return TrimSpace(level).empty() ? std::string("order") : level;
}

// A JSON array element as a member text: strings as they are, integers as digits, other numbers
// in plain (never exponent) decimals, booleans as words. Nothing for null; other values as JSON.
std::optional<std::string> elementText(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    char buf[400];
    // Fixed notation keeps large ids readable for scanInteger: 1e17 becomes a 1 and seventeen
    // zeros, where exponent text would stop the scan at the "e" and give 1. 400 characters hold
    // the longest fixed form of a finite double.
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    return v.dump();
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Members are compared in this trimmed, lower-case form, so "Pro, pro," ends up as the single
// member "pro" and the empty piece after the last comma is dropped.
void addMember(std::set<std::string>& out, std::string_view text) {
  std::string member = ToLowerASCII(TrimSpace(text));
  if (!member.empty()) out.insert(std::move(member));
}

// 99 is above every base in use, so the digit loop in scanInteger stops on such a character
// without a separate test.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The integer a member starts with, read like a number scanner: sign, base prefix, digits up to
// the first character that cannot continue the number. nullopt without digits or on overflow.
std::optional<std::int64_t> scanInteger(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  bool haveDigits = false;
  // A leading 0 selects the base: "0x1f" is 31, "0b101" is 5 and "010" is 8. In "08" the 8 is no
  // octal digit, so the scan stops there and the result is 0.
  if (i < s.size() && s[i] == '0') {
    ++i;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      base = 16, ++i;
    } else if (i < s.size() && (s[i] == 'o' || s[i] == 'O')) {
      base = 8, ++i;
    } else if (i < s.size() && (s[i] == 'b' || s[i] == 'B')) {
      base = 2, ++i;
    } else {
      base = 8, haveDigits = true;  // the 0 itself is a digit
    }
  }
  // The negative limit is one larger than the positive one, so the smallest 64-bit value can still
  // be read.
  const Wide limit = negative ? -static_cast<Wide>(std::numeric_limits<std::int64_t>::min())
                              : static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
  Wide value = 0;
  for (; i < s.size() && digitValue(s[i]) < base; ++i) {
    value = value * base + digitValue(s[i]);
    // Testing after each digit keeps the value within 64-bit range before the next multiplication,
    // so the 128-bit sum cannot overflow however long the text is.
    if (value > limit) return std::nullopt;
    haveDigits = true;
  }
  // Reached without digits by an empty text, a lone sign, a bare "0x" or text that starts with
  // another character.
  if (!haveDigits) return std::nullopt;
  return static_cast<std::int64_t>(negative ? -value : value);
}

}  // namespace

// Changes a to z and leaves other bytes alone, so multi-byte characters survive: " save10 "
// becomes "SAVE10".
std::string normalizeCouponCode(std::string_view code) {
  std::string out(TrimSpace(code));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An absent code and a blank one both come out empty, so callers need a single test for "no
// coupon".
std::string normalizeCouponCode(const std::optional<std::string>& code) {
  return code ? normalizeCouponCode(std::string_view(*code)) : std::string();
}

// Percent to basis points, clamped before the multiplication: 15 gives 1500, 130 gives 10000 and
// -5 gives 0.
std::int64_t percentCouponOffRate(std::int64_t value) { return minInt(maxInt(value, 0), 100) * 100; }

std::int64_t percentCouponPayRate(std::int64_t value) { return 10000 - percentCouponOffRate(value); }

// True when the customer would pay a smaller share than the cost rate, both in basis points. With
// 30 percent off he pays 7000, so a cost rate of 7500 is a subsidy and one of 7000 is not.
bool isSubsidyPercentCoupon(std::string_view type, std::int64_t value, std::int64_t costRate) {
  return type == "percent" && percentCouponPayRate(value) < costRate;
}

// On an eligible amount of 10000, "fixed" 1500 and "percent" 15 both take 1500, while "override"
// 8000 sets the new price and takes 2000. A negative value counts as 0, and an unknown type gives
// 0, which calculateCartCoupon turns into a refusal.
std::int64_t discountAmount(std::int64_t eligible, const PromoCode& coupon) {
  const std::int64_t v = maxInt(coupon.Value, 0);
  std::int64_t d = 0;
  if (coupon.Type == "fixed") {
    d = minInt(eligible, v);
  } else if (coupon.Type == "percent") {
    d = mulDiv(eligible, percentCouponOffRate(v), 10000);
  } else if (coupon.Type == "override") {
    d = eligible > v ? eligible - v : 0;
  } else if (coupon.Type == "threshold_fixed") {
    // The threshold is compared with the eligible amount passed in, which is the chosen line's
    // total for a product-level coupon and the cart total for an order-level one.
    d = coupon.MinOrderAmount > 0 && eligible < coupon.MinOrderAmount ? 0 : minInt(eligible, v);
  } else {
    return 0;
  }
  // The cap comes last so that it binds every type; 0 or less means no cap.
  if (coupon.MaxDiscountAmount > 0) d = minInt(d, coupon.MaxDiscountAmount);
  return d;
}

// Splits the discount in proportion to the positive totals so that the shares add up to it
// exactly. Three lines of 100 with a discount of 100 get 33 each, and the cent left over makes the
// first 34. While the discount does not exceed the sum of the totals, no share exceeds its own
// line.
std::map<std::int64_t, std::int64_t> orderItemDiscounts(const std::map<std::int64_t, std::int64_t>& totals,
                                                        std::int64_t discount) {
  std::map<std::int64_t, std::int64_t> out;
  Wide sum = 0;
  for (const auto& [id, total] : totals) {
    if (total > 0) sum += total;
  }
  if (sum <= 0 || discount <= 0) return out;
  std::int64_t given = 0;
  for (const auto& [id, total] : totals) {
    if (total <= 0) continue;
    const auto share = static_cast<std::int64_t>(static_cast<Wide>(discount) * total / sum);
    out[id] = share;
    given += share;
  }
  // The map walks ids in ascending order: the leftover cents go to the lowest ids.
  for (auto& [id, share] : out) {
    // Rounding down loses less than one cent per line, so a single pass is enough to hand out the
    // rest.
    if (given >= discount) break;
    ++share;
    ++given;
  }
  // A line missing from the result has no discount, which is how applyCouponToTotals reads it.
  std::erase_if(out, [](const auto& entry) { return entry.second == 0; });
  return out;
}

// A null application means full price. Each discount is clamped between 0 and its line's total, so
// one line can't go below zero and reduce what the others cost.
std::int64_t applyCouponToTotals(const std::map<std::int64_t, std::int64_t>& totals, const couponApplication* app) {
  std::int64_t payable = 0;
  for (const auto& [id, total] : totals) {
    if (total <= 0) continue;
    std::int64_t d = 0;
    if (app) {
      auto it = app->itemDiscounts.find(id);
      if (it != app->itemDiscounts.end()) d = minInt(maxInt(it->second, 0), total);
    }
    payable += total - d;
  }
  return payable;
}

// Shares are rounded down and the missing cents go to the first entries in order. Amounts 333, 333
// and 334 of 1000 with a final amount of 500 give 166, 166 and 167, then the first becomes 167.
// The sum matches when the amounts are non-negative and add up to total; a total of 0 or less
// gives zeros.
std::vector<std::int64_t> allocateFinalAmounts(const std::vector<std::int64_t>& amounts, std::int64_t finalAmount,
                                               std::int64_t total) {
  std::vector<std::int64_t> out(amounts.size(), 0);
  if (total <= 0) return out;
  Wide given = 0;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    out[i] = mulDiv(finalAmount, amounts[i], total);
    given += out[i];
  }
  Wide rest = static_cast<Wide>(finalAmount) - given;
  for (std::size_t i = 0; i < out.size() && rest > 0; ++i, --rest) ++out[i];
  return out;
}

// Leaves the discount, target and final amount at their defaults, because the target selection
// reply uses it before a line is chosen; newCouponApplicationResponse fills in the rest.
CouponApplicationResponse couponSummary(std::int64_t orderAmount, std::int64_t eligibleAmount,
                                        const PromoCode& coupon) {
  CouponApplicationResponse r;
  r.Description = coupon.Description;
  r.IssuerType = coupon.IssuerType;
  r.IssuerUserID = coupon.IssuerUserID;
  r.Type = coupon.Type;
  r.Value = coupon.Value;
  r.DiscountLevel = levelOrOrder(coupon.DiscountLevel);
  r.OrderAmount = orderAmount;
  r.EligibleAmount = eligibleAmount;
  r.MaxDiscountAmount = coupon.MaxDiscountAmount;
  r.MinQuantity = coupon.MinQuantity;
  return r;
}

CouponApplicationResponse newCouponApplicationResponse(std::optional<std::int64_t> finalAmount,
                                                       const couponApplication& app) {
  CouponApplicationResponse r = couponSummary(app.orderAmount, app.eligibleAmount, app.coupon);
  r.TargetCartItemID = app.targetCartItemID;
  r.TargetProductID = app.targetProductID;
  r.DiscountAmount = app.discountAmount;
  r.ItemDiscounts = app.itemDiscounts;
  r.FinalAmount = finalAmount;
  return r;
}

void to_json(Json& j, const CouponApplicationResponse& r) {
  Json items = Json::object();
  for (const auto& [id, cents] : r.ItemDiscounts) items[std::to_string(id)] = cents;
  auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["description"] = orNull(r.Description);
  j["issuer_type"] = orNull(r.IssuerType);
  j["issuer_user_id"] = orNull(r.IssuerUserID);
  j["type"] = r.Type;
  j["value"] = r.Value;
  j["discount_level"] = r.DiscountLevel;
  j["target_cart_item_id"] = orNull(r.TargetCartItemID);
  j["target_product_id"] = orNull(r.TargetProductID);
  j["order_amount"] = r.OrderAmount;
  j["eligible_amount"] = r.EligibleAmount;
  j["discount_amount"] = r.DiscountAmount;
  j["item_discounts"] = std::move(items);
  j["max_discount_amount"] = r.MaxDiscountAmount;
  j["min_quantity"] = r.MinQuantity;
  // Unlike the other optional members, this key is left out when there is no value instead of
  // being sent as null.
  if (r.FinalAmount) j["final_amount"] = *r.FinalAmount;
}

void to_json(Json& j, const CouponTargetOption& r) {
  j = Json{{"cart_item_id", r.CartItemID},   {"product_id", r.ProductID},
           {"product_name", r.ProductName},  {"sku", r.SKU},
           {"cycle", r.Cycle},               {"quantity", r.Quantity},
           {"item_total", r.ItemTotal},      {"discount_amount", r.DiscountAmount},
           {"final_amount", r.FinalAmount}};
}

std::set<std::string> parseStringSet(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text || TrimSpace(*text).empty()) return out;
  Json parsed = http::ParseJSONOrDiscarded<Json>(*text);
  // An array is final even when it yields no members. Other valid JSON, such as the bare number
  // 12, goes on to the comma split as text.
  if (parsed.is_array()) {
    for (const Json& element : parsed) {
      if (auto t = elementText(element)) addMember(out, *t);
    }
    return out;
  }
  if (parsed.is_null() && !parsed.is_discarded()) return out;  // the JSON text null
  std::string_view rest = *text;
  while (true) {
    std::size_t comma = rest.find(',');
    addMember(out, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Each member gives the integer it starts with and the rest are dropped: "a, 12x, 7" becomes {7,
// 12}.
std::set<std::int64_t> parseIntSet(const std::optional<std::string>& text) {
  std::set<std::int64_t> out;
  for (const std::string& member : parseStringSet(text)) {
    if (auto n = scanInteger(member)) out.insert(*n);
  }
  return out;
}

}  // namespace orv::commerce
