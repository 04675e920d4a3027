// Server-side pricing of cart lines, slider add-ons and plugin purchase fields.

#include "domain/commerce/orders/cart_pricing.h"

#include "domain/commerce/core/time_words.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "db/exact_match.h"
#include "db/record.h"
#include "domain/commerce/catalog/plugin_views.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/line_values.h"

namespace orv::commerce {

namespace {

HTTPError badRequest(std::string detail) { return HTTPError(400, std::move(detail)); }

// The member of an object, or null when absent or when `obj` is not an object.
const Json& memberOr(const Json& obj, const std::string& key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string trimmedText(const Json& v) { return std::string(TrimSpace(textForm(v))); }

// A trimmed text form that stands for nothing.
bool blankText(const std::string& t) { return t.empty() || t == "<nil>"; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error("cart line total overflows");
  return out;
}

std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error("cart line total overflows");
  return out;
}

}  // namespace

std::string configFieldKeyCommerce(const Json& def) {
  std::string text = trimmedText(def);
  if (blankText(text)) return "";
  auto bar = text.find('|');
  if (bar == std::string::npos) return text;
  return std::string(TrimSpace(std::string_view(text).substr(0, bar)));
}

std::string configFieldLabelCommerce(const Json& field, std::string_view fallback) {
  std::string text = trimmedText(memberOr(field, "def"));
  if (blankText(text)) return std::string(fallback);
  auto bar = text.find('|');
  if (bar == std::string::npos || bar + 1 >= text.size()) return std::string(fallback);
  std::string label(TrimSpace(std::string_view(text).substr(bar + 1)));
  return label.empty() ? std::string(fallback) : label;
}

double floatFromAny(const Json& v, double fallback) {
  if (v.is_number()) {
    const double out = v.get<double>();
    return std::isfinite(out) ? out : fallback;
  }
  if (!v.is_string()) return fallback;
  std::string_view t = TrimSpace(v.get_ref<const std::string&>());
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return fallback;
  }
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(out)) return fallback;
  return out;
}

bool present(const Json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_string()) return !TrimSpace(v.get_ref<const std::string&>()).empty();
  return true;
}

std::int64_t addonCents(double yuan) {
  const double scaled = yuan * 100;
  // Beyond this the rounding below is undefined; no sane add-on comes near it.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.0e18) throw std::overflow_error("cart add-on price overflows");
  return yuanToCents(yuan);
}

double productSliderAddonPrice(const Product& product, const Json& sliderValues) {
  if (product.APIType == "plugin") return 0;
  const Json fields = jsonList(product.ProvisionConfig);
  if (!fields.is_array()) return 0;
  // The values as checked: every slider a finite number in range and on its step.
  const Json sold = checkLineConfigValues(fields, false, sliderValues);
  double total = 0;
  for (const Json& field : fields) {
    if (!field.is_object()) continue;
    const Json& type = memberOr(field, "type");
    const std::string kind = type.is_null() ? "fixed" : trimmedText(type);
    if (kind != "slider") continue;
    const std::string key = configFieldKeyCommerce(memberOr(field, "def"));
    if (key.empty()) continue;
    const Json& chosen = memberOr(sold, key);
    if (!chosen.is_number()) continue;  // a key a fixed field keeps is never priced

    const double min = floatFromAny(memberOr(field, "slider_min"), 0);
    const double unitPrice = floatFromAny(memberOr(field, "slider_unit_price"), 0);
    const double value = chosen.get<double>();
    if (unitPrice > 0 && value > min) total += unitPrice * (value - min);
  }
  return total;
}

cartPricing calculateCartPricing(const Service& s, const Product& product, std::string_view cycle,
                                 std::int64_t quantity, const Json& sliderValues) {
  const std::string trimmed(TrimSpace(cycle));
  if (trimmed.empty()) throw badRequest("计费周期不正确");
  // Only a known cycle word, byte for byte: the column's collation would take "HOURLY", "hourlý"
  // or a full-width spelling for the hourly row.
  const std::optional<BillingCycle> sold = BillingCycle::Parse(trimmed);
  if (!sold) throw badRequest("计费周期不正确：" + trimmed);

  auto pricing = db::FindOne<ProductPricing>(
      s.db, "WHERE product_id = ? AND " + db::sameBytes("cycle") + " AND is_enabled = ? ORDER BY id",
      {product.ID, std::string(sold->Word()), std::string(sold->Word()), true});
  if (!pricing) throw badRequest("产品「" + product.Name + "」的 " + trimmed + " 定价不存在或未启用");
  if (pricing->Price < db::Decimal() || pricing->SetupFee < db::Decimal()) throw badRequest("产品价格配置不正确");

  // Slider unit prices are per 30 days: one cycle of the line costs its share of them.
  const std::int64_t addonPer30Days = addonCents(productSliderAddonPrice(product, sliderValues));
  const std::optional<std::int64_t> addon = resourcePriceForCycle(addonPer30Days, sold->Word());
  if (!addon) throw std::overflow_error("cart add-on price overflows");

  const std::int64_t units = quantity > 0 ? quantity : 1;
  const std::int64_t perUnit = checkedAdd(pricing->Price.Cents(), *addon);
  const std::int64_t total = checkedAdd(checkedMul(units, perUnit), pricing->SetupFee.Cents());

  // The catalogue row's own word is what the line, the order and the instance keep.
  return cartPricing{pricing->Cycle, pricing->Price, static_cast<double>(*addon) / 100.0, *addon, addonPer30Days,
                     pricing->SetupFee, total};
}

void validatePluginPurchaseFields(const Json& manifest, const Json& sliderValues) {
  const Json& page = memberOr(manifest, "product_page");
  const Json& list = memberOr(page, "purchase_fields");
  if (!list.is_array() || list.empty()) return;

  const Json& values = memberOr(sliderValues, kPluginFieldsKey);
  std::vector<std::string> missing;
  std::vector<std::string> invalid;
  for (const Json& field : list) {
    if (!field.is_object()) continue;
    const std::string key = trimmedText(memberOr(field, "key"));
    if (blankText(key)) continue;
    std::string label = trimmedText(memberOr(field, "label"));
    if (blankText(label)) label = key;
    const Json& value = memberOr(values, key);

    if (truthy(memberOr(field, "required")) && !present(value)) {
      missing.push_back(label);
      continue;
    }
    if (!present(value) || textForm(memberOr(field, "type")) != "select") continue;
    std::vector<std::string> allowed;
    for (const Json& option : asSlice(memberOr(field, "options"))) {
      const Json& v = memberOr(option, "value");
      if (option.is_object() && !v.is_null()) allowed.push_back(textForm(v));
    }
    if (allowed.empty()) continue;
    const std::string chosen = textForm(value);
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == chosen;
    if (!ok) invalid.push_back(label);
  }
  if (!missing.empty()) throw badRequest("插件购买字段缺失：" + join(missing));
  if (!invalid.empty()) throw badRequest("插件购买字段无效：" + join(invalid));
}

namespace {

// The public manifest of a plugin product; refuses a product bound to no plugin.
Json pluginManifestForLine(const Service& s, const Product& product) {
  if (!product.APIIdentifier || TrimSpace(*product.APIIdentifier).empty()) {
    throw badRequest("插件商品未绑定开通插件");
  }
  std::optional<Json> manifest = publicPluginForProduct(s, product);
  if (!manifest) throw badRequest("插件商品未绑定开通插件");
  return *manifest;
}

// The purchase field values the manifest asks for; every other key is dropped.
Json declaredPluginFields(const Json& manifest, const Json& given) {
  Json out = Json::object();
  if (!given.is_object()) return out;
  for (const Json& field : asSlice(memberOr(memberOr(manifest, "product_page"), "purchase_fields"))) {
    if (!field.is_object()) continue;
    const std::string key = trimmedText(memberOr(field, "key"));
    if (blankText(key) || !given.contains(key)) continue;
    const Json& value = given[key];
    // A purchase field holds one plain value.
    if (value.is_object() || value.is_array()) {
      std::string label = trimmedText(memberOr(field, "label"));
      throw badRequest("插件购买字段无效：" + (blankText(label) ? key : label));
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

void validatePluginCartFields(const Service& s, const Product& product, const Json& sliderValues) {
  if (product.APIType != "plugin") return;
  validatePluginPurchaseFields(pluginManifestForLine(s, product), sliderValues);
}

Json checkLineValues(const Service& s, const Product& product, const Json& sliderValues) {
  const bool plugin = product.APIType == "plugin";
  if (!plugin) return checkLineConfigValues(jsonList(product.ProvisionConfig), false, sliderValues);
  const Json manifest = pluginManifestForLine(s, product);
  validatePluginPurchaseFields(manifest, sliderValues);
  Json sold = checkLineConfigValues(jsonList(product.ProvisionConfig), true, sliderValues);
  Json fields = declaredPluginFields(manifest, memberOr(sliderValues, kPluginFieldsKey));
  if (fields.empty()) {
    if (sold.is_object()) sold.erase(kPluginFieldsKey);
  } else {
    if (!sold.is_object()) sold = Json::object();
    sold[kPluginFieldsKey] = std::move(fields);
  }
  return sold.is_object() && sold.empty() ? Json() : sold;
}

}  // namespace orv::commerce
