#pragma once
// Server-side prices of cart lines and the checks of what the buyer chose for a line: slider
// add-ons of the product's configuration fields and the purchase fields of a provision plugin.
// Prices sent by clients are never used. The cart calls these when a line is added or its
// quantity changes; checkout calls them again for every line it buys. The buyer's values go
// through checkLineValues first; what it answers is what is priced, stored and provisioned.
//
//   Json sold = checkLineValues(s, product, requestValues);
//   cartPricing p = calculateCartPricing(s, product, " monthly ", 3, sold);
//   p.TotalCents == 3 * (yuanToCents(price) + p.AddonCents) + yuanToCents(setup fee)
//
// Slider unit prices are prices per 30 days: a line's add-on is that amount scaled to the time its
// cycle grants (resourcePriceForCycle), so an annual line pays 365/30 of it and an hourly one 1/720.
//
// Refusals are HTTPError 400 with the message shown to the buyer; database errors propagate.
// Nothing here writes; the reads join whatever transaction `s` is bound to.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/decimal.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The priced line.
struct cartPricing {
  std::string Cycle;       // the pricing row's own word (a known cycle, byte for byte)
  db::Decimal UnitPrice;   // `price` of the enabled pricing row, yuan
  double AddonPrice = 0;   // slider add-on of one unit for one cycle, yuan (AddonCents / 100)
  std::int64_t AddonCents = 0;  // the same in cents, as priced: the per-30-day add-on scaled to the cycle
  std::int64_t AddonCentsPer30Days = 0;  // the add-on of one unit per 30 days, before that scaling
  db::Decimal SetupFee;    // `setup_fee` of the pricing row, yuan, once per line
  std::int64_t TotalCents = 0;
};

// Prices one line from the first enabled pricing row of the product whose cycle is, byte for byte,
// the trimmed word, which must be a known cycle (BillingCycle, time_words.h). A quantity of 0 or
// below counts as 1. Refusals: "计费周期不正确" (blank), "计费周期不正确：<word>" (no known cycle:
// "HOURLY", "hourlý", a full-width or zero-width spelling), "产品「<name>」的 <cycle>
// 定价不存在或未启用", "产品价格配置不正确", and those of productSliderAddonPrice. A total that
// does not fit in 64 bits throws std::overflow_error.
cartPricing calculateCartPricing(const Service& s, const Product& product, std::string_view cycle,
                                 std::int64_t quantity, const Json& sliderValues);

// The buyer's values of a line checked against what the product offers and normalised
// (checkLineConfigValues of line_values.h); on plugin products also the purchase fields of the
// plugin's manifest (validatePluginCartFields), of which only the declared keys are kept, each a
// plain value. The one check of a line at cart add, quantity change and checkout.
Json checkLineValues(const Service& s, const Product& product, const Json& sliderValues);

// The add-on of one unit in yuan per 30 days: for every `slider` field of provision_config (in
// order), slider_unit_price (a price per unit and 30 days) x (chosen value - slider_min), the values checked as checkLineConfigValues
// does (its refusals, "<label> 超出允许范围", "<label> 不符合步长要求", "<label> 不是有效的数值",
// ...). Plugin products have none. `sliderValues` may be null.
double productSliderAddonPrice(const Product& product, const Json& sliderValues);

// yuanToCents of an add-on, refusing (std::overflow_error) amounts that do not fit in cents.
std::int64_t addonCents(double yuan);

// For api_type "plugin": the required purchase fields of the plugin's public manifest must be
// filled and select fields must hold one of their options, read from
// sliderValues["__plugin_fields"]. Refuses "插件商品未绑定开通插件" when the product has no
// plugin or no manifest can be had. Other products pass.
void validatePluginCartFields(const Service& s, const Product& product, const Json& sliderValues);
// The same check against a given public manifest: "插件购买字段缺失：a, b" wins over
// "插件购买字段无效：c".
void validatePluginPurchaseFields(const Json& manifest, const Json& sliderValues);

// The key of a `def` entry ("disk|数据盘" -> "disk"); "" when there is none.
std::string configFieldKeyCommerce(const Json& def);
// The label after the first bar of field["def"], trimmed; the fallback when there is none.
std::string configFieldLabelCommerce(const Json& field, std::string_view fallback);
// A finite number as it is; a text trimmed and parsed as a finite float; anything else (a
// failed parse, NaN, an infinity) the fallback.
double floatFromAny(const Json& v, double fallback);
// Whether a purchase field value counts as filled: not null, and not a blank text.
bool present(const Json& v);

}  // namespace orv::commerce
