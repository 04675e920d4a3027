// The pure rules of recharging: gateway money texts, customer amounts, the gateway signature,
// order numbers, payer words, and the reading of the plugin selection's values.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "domain/commerce/plugin_admin/selection.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/recharge.h"
#include "support/fakes/fake_epay.h"

namespace orv::commerce {
namespace {

// Folds both outcomes of parseDecimalCents into one string, the cent count or the exception text,
// so one table can hold accepted and refused inputs. Only std::invalid_argument is caught; another
// exception type escapes and fails the test.
std::string centsOrError(const std::string& text) {
  try {
    return std::to_string(parseDecimalCents(text));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(ParseDecimalCents, AcceptsUpToTwoDecimalsAndRefusesTheRest) {
  // The accepted maximum is the largest signed 64-bit value in cents: 92233720368547758.07 gives
  // 9223372036854775807, and the next whole amount, 92233720368547759, no longer fits. The rows
  // also fix which message is given: a leading plus counts as a sign error, not as a non-digit.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "100"},
      {"1.5", "150"},
      {"1.50", "150"},
      {"01.05", "105"},
      {"10.05", "1005"},
      {" 49.90 ", "4990"},
      {"92233720368547758.07", "9223372036854775807"},
      {"", "amount is empty"},
      {"+10", "amount must be positive"},
      {"-1", "amount must be positive"},
      {"0", "amount must be positive"},
      {"0.00", "amount must be positive"},
      {"1.", "amount precision is invalid"},
      {".5", "amount precision is invalid"},
      {"1.234", "amount precision is invalid"},
      {"10.005", "amount precision is invalid"},
      {"1.2.3", "amount precision is invalid"},
      {"1,00", "amount contains non-digits"},
      {"1e3", "amount contains non-digits"},
      {"\xEF\xBC\x91", "amount contains non-digits"},  // a full-width 1
      {"92233720368547759", "amount is too large"},
      {"99999999999999999999", "amount is too large"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(centsOrError(text), want) << "'" << text << "'";
}

// Reduces the three outcomes to text. beyondRange is tested first, so cents is not read for an
// amount out of range. The status is checked inside the catch, so a wrong status fails even when
// the message matches.
std::string amountOrError(const Json& v) {
  try {
    RechargeAmount a = parseRechargeAmount(v);
    return a.beyondRange ? "beyond" : std::to_string(a.cents);
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 400);
    return e.Error();
  }
}

TEST(ParseRechargeAmount, RoundsTheDoubleProductAndRefusesNonPositives) {
  const std::string refused = "recharge amount must be greater than 0";
  // Refusal depends on the amount before rounding: 0.004 becomes 0.4 cents and is returned as 0,
  // while a plain 0 is refused. "0.285" times 100 falls just under 28.5 in double precision, hence
  // 28. Infinity counts as beyond range, but NaN is refused.
  const std::pair<Json, std::string> cases[] = {
      {Json(50), "5000"},
      {Json("50"), "5000"},
      {Json(" 50 "), "5000"},
      {Json("49.9"), "4990"},
      {Json(49.9), "4990"},
      {Json(0.015), "2"},   // the product is exactly 1.5
      {Json(1.005), "100"}, // 100.4999... in double precision
      {Json("0.285"), "28"},
      {Json(0.004), "0"},   // positive, but below any minimum
      {Json(1e30), "beyond"},
      {Json("Inf"), "beyond"},
      {Json("abc"), refused},
      {Json(""), refused},
      {Json(nullptr), refused},
      {Json(true), refused},
      {Json(0), refused},
      {Json(-5), refused},
      {Json("NaN"), refused},
      {Json("1_000"), refused},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(amountOrError(value), want) << value.dump();
}

TEST(EpaySignature, SkipsEmptyValuesAndSignFieldsAndMatchesTheGateway) {
  EpayParams p = {{"pid", "1001"}, {"money", "49.90"}, {"out_trade_no", "RC1"}, {"empty", ""},
                  {"blank", " "},  {"sign", "x"},      {"sign_type", "MD5"}};
  const std::string sign = epaySign(p, "k");
  // An expected value from the fake gateway's own function ties the signed text to what the other
  // side computes, not just to itself.
  EXPECT_EQ(sign, testsupport::EpaySignature(p, "k"));
  EXPECT_EQ(sign.size(), 32u);
  // The empty value and the sign fields are outside the signed text; the blank value is inside.
  EpayParams without = p;
  without.erase("empty");
  without["sign"] = "other";
  EXPECT_EQ(epaySign(without, "k"), sign);
  without.erase("blank");
  EXPECT_NE(epaySign(without, "k"), sign);
}

TEST(EpaySignature, VerifiesAnyLetterCaseAndNeverWithoutAKey) {
  EpayParams p = {{"pid", "1001"}, {"money", "1.00"}};
  // It makes no difference whether the "sign" entry already exists while epaySign runs, because
  // that field stays outside the signed text.
  p["sign"] = epaySign(p, "k");
  EXPECT_TRUE(verifyEpaySign(p, "k"));
  std::string upper = p["sign"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p["sign"] = upper;
  EXPECT_TRUE(verifyEpaySign(p, "k"));
  EXPECT_FALSE(verifyEpaySign(p, "other"));
  // This signature is made with the empty key itself, so recomputing and comparing would succeed;
  // the refusal has to come from the key being empty.
  EpayParams keyless = {{"pid", "1001"}};
  keyless["sign"] = epaySign(keyless, "");
  EXPECT_FALSE(verifyEpaySign(keyless, ""));
  EXPECT_FALSE(verifyEpaySign(keyless, "  "));
  p.erase("sign");
  EXPECT_FALSE(verifyEpaySign(p, "k"));
}

TEST(RechargeNo, IsRCMillisecondsAndSixHexDigits) {
  const std::regex shape("^RC\\d{13}[0-9A-F]{6}$");
  // Two calls in a row can fall in the same millisecond, so the six hex digits have to keep the
  // numbers apart.
  const std::string a = generateRechargeNo(), b = generateRechargeNo();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(PaymentMethodFromPluginID, CutsTheFirstPayerPrefix) {
  // Only one prefix is cut, so "epay_pay_x" keeps its inner "pay_". "alipay" merely ends in "pay"
  // and stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"epay_wxpay", "wxpay"}, {" pay_card ", "card"}, {"payment_stripe", "stripe"},
      {"epay_pay_x", "pay_x"}, {"alipay", "alipay"},   {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(paymentMethodFromPluginID(id), want) << id;
}

TEST(PluginSelectionValues, ListsAndProvidersReadAsTheEditorMayStoreThem) {
  // The result keeps first-seen order, not alphabetical order. Empty items, repeats and an id with
  // an inner space are dropped without affecting their neighbours.
  EXPECT_EQ(splitPluginIDs(" beta , alpha,, alpha , x y "), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_TRUE(splitPluginIDs("").empty());
  EXPECT_EQ(splitPluginIDs(".., ok"), (std::vector<std::string>{"ok"}));
  // Each row is the stored text, the capability asked for and the expected id. An empty id means
  // no plugin: "mode.email.abc" gives none when asked for sms, since the capability in the text
  // must match.
  const std::tuple<const char*, const char*, const char*> providers[] = {
      {"plugin:abc", "sms", "abc"},   {"mode.sms.abc", "sms", "abc"}, {"mode.sms.abc.x", "sms", "abc"},
      {"mode.email.abc", "sms", ""},  {"plugin:a b", "sms", ""},      {"smtp", "email", ""},
  };
  for (const auto& [text, capability, want] : providers) EXPECT_EQ(configuredPluginID(text, capability), want) << text;
}

}  // namespace
}  // namespace orv::commerce
