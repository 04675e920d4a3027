// The customer's values of a line held against the product's configuration fields.

#include "domain/commerce/orders/line_values.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart_pricing.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kMaxInputBytes = 255;

enum class lineValuesMode { Refuse, Settle };

const Json& memberOfField(const Json& obj, const std::string& key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The kind of a configuration field: the trimmed text form of `type`, "fixed" when it is
// absent or null.
std::string fieldKind(const Json& field) {
  const Json& type = memberOfField(field, "type");
  return type.is_null() ? "fixed" : std::string(TrimSpace(textForm(type)));
}

bool choosableKind(const std::string& kind) { return kind == "slider" || kind == "user_select" || kind == "input"; }

// Nothing chosen: absent, null or a blank text.
bool leftBlank(const Json& v) {
  if (v.is_null() || v.is_discarded()) return true;
  return v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty();
}

// A finite number from a JSON number or a text that holds one and nothing else.
std::optional<double> finiteNumber(const Json& v) {
  double out = 0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    std::string_view t = TrimSpace(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') {
      t.remove_prefix(1);
      if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A number as stored: an integer when it is whole and fits, else the floating value.
Json numberJson(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

struct sliderBounds {
  double min = 0, max = 0, step = 1;
};

sliderBounds boundsOf(const Json& field) {
  sliderBounds b;
  b.min = configNumber(memberOfField(field, "slider_min"), 0);
  b.max = configNumber(memberOfField(field, "slider_max"), b.min);
  b.step = configNumber(memberOfField(field, "slider_step"), 1);
  return b;
}

bool offStep(const sliderBounds& b, double value) {
  if (b.step <= 0) return false;
  const double n = (value - b.min) / b.step;
  return std::fabs(n - std::round(n)) > 0.000001;
}

// The values a user_select offers: its `options` (object entries by their non-null `value`,
// plain entries as they are); without any, the field's own `value`.
std::vector<Json> selectOptions(const Json& field) {
  std::vector<Json> out;
  for (const Json& option : asSlice(memberOfField(field, "options"))) {
    if (option.is_object()) {
      const Json& v = memberOfField(option, "value");
      if (!v.is_null()) out.push_back(v);
    } else if (!option.is_null()) {
      out.push_back(option);
    }
  }
  if (out.empty() && !leftBlank(memberOfField(field, "value"))) out.push_back(memberOfField(field, "value"));
  return out;
}

std::string comparableText(const Json& v) { return std::string(TrimSpace(textForm(v))); }

bool controlFree(std::string_view t) {
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool hostNameText(std::string_view t) {
  if (t.empty() || t.size() > 253) return false;
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t end = std::min(t.find('.', start), t.size());
    const std::string_view label = t.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

namespace {

// A password a server is opened with: 6 to 64 printable ASCII characters, no blanks.
bool passwordText(std::string_view t) {
  if (t.size() < 6 || t.size() > 64) return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The trimmed text an input field stores, or nullopt when it is not usable.
std::optional<std::string> inputText(const std::string& key, const Json& v) {
  if (!v.is_string() && !v.is_number()) return std::nullopt;
  const std::string text = v.is_string() ? std::string(TrimSpace(v.get_ref<const std::string&>())) : textForm(v);
  if (text.size() > kMaxInputBytes || !controlFree(text)) return std::nullopt;
  const std::string lowered = ToLowerASCII(key);
  if (lowered == "hostname" && !hostNameText(text)) return std::nullopt;
  if ((lowered == "rootpass" || lowered == "password") && !passwordText(text)) return std::nullopt;
  return text;
}

HTTPError fieldRefusal(const Json& field, const std::string& key, std::string_view what) {
  return HTTPError(400, configFieldLabelCommerce(field, key) + " " + std::string(what));
}

soldLineValues lineValuesAgainst(const Json& provisionConfig, bool pluginProduct, const Json& values,
                                 lineValuesMode mode) {
  const bool refuse = mode == lineValuesMode::Refuse;
  const Json given = values.is_object() ? values : Json::object();

  // The fields by key, in list order. A key that any non-choosable field carries is sold as
  // configured and never read from the customer.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> choosable;
  std::set<std::string> fixedKeys;
  for (const Json& field : asSlice(provisionConfig)) {
    if (!field.is_object()) continue;
    const std::string key = configFieldKeyCommerce(memberOfField(field, "def"));
    if (key.empty()) continue;
    const std::string kind = fieldKind(field);
    // A plugin product prices no add-on, so a line bought from now on keeps none of its sliders
    // (a line sold earlier is provisioned with what it holds).
    if (!choosableKind(kind) || (refuse && pluginProduct && kind == "slider")) {
      fixedKeys.insert(key);
      continue;
    }
    if (!choosable.contains(key)) order.push_back(key);
    choosable[key].push_back(field);
  }

  soldLineValues out;
  Json kept = Json::object();
  std::set<std::string> touched;  // keys already named in the adjusted list
  auto adjust = [&](const std::string& key) {
    if (touched.insert(key).second) out.adjusted.push_back(key);
  };

  for (const std::string& key : order) {
    if (fixedKeys.contains(key) || key == kPluginFieldsKey) continue;
    const Json& chosen = memberOfField(given, key);
    std::optional<Json> result;
    bool changed = false;
    for (const Json& field : choosable[key]) {
      const std::string kind = fieldKind(field);
      if (kind == "slider") {
        const sliderBounds b = boundsOf(field);
        double value = b.min;
        if (!leftBlank(chosen)) {
          if (auto n = finiteNumber(chosen)) {
            value = *n;
          } else if (refuse) {
            throw fieldRefusal(field, key, "不是有效的数值");
          } else {
            changed = true;
          }
        }
        if (value < b.min || value > b.max) {
          if (refuse) throw fieldRefusal(field, key, "超出允许范围");
          value = value < b.min ? b.min : b.max;
          changed = true;
        }
        if (offStep(b, value)) {
          if (refuse) throw fieldRefusal(field, key, "不符合步长要求");
          value = b.min + std::floor((value - b.min) / b.step) * b.step;
          changed = true;
        } else if (b.step > 0) {
          // Within the tolerance of a step: the step itself is priced, stored and sent.
          value = b.min + std::round((value - b.min) / b.step) * b.step;
        }
        result = numberJson(value);
      } else if (kind == "user_select") {
        if (leftBlank(chosen)) continue;
        const std::string wanted = comparableText(chosen);
        std::optional<Json> match;
        for (const Json& option : selectOptions(field)) {
          if (comparableText(option) == wanted) {
            match = option;
            break;
          }
        }
        if (!match) {
          if (refuse) throw fieldRefusal(field, key, "不是可选的选项");
          changed = true;
          result.reset();
          break;
        }
        result = *match;
      } else {  // input
        if (leftBlank(chosen)) continue;
        std::optional<std::string> text = inputText(key, chosen);
        if (!text) {
          if (refuse) throw fieldRefusal(field, key, "格式不正确");
          changed = true;
          result.reset();
          break;
        }
        result = Json(*text);
      }
    }
    if (result) kept[key] = *result;
    if (changed) adjust(key);
  }

  if (pluginProduct) {
    const Json& fields = memberOfField(given, kPluginFieldsKey);
    if (fields.is_object()) {
      kept[kPluginFieldsKey] = fields;
    } else if (given.contains(kPluginFieldsKey)) {
      adjust(kPluginFieldsKey);
    }
  }
  // Keys dropped: those no choosable field offers, and blank or unusable ones of fields that are.
  for (const auto& [key, value] : given.items()) {
    if (kept.contains(key) || touched.contains(key)) continue;
    const bool offered = key != kPluginFieldsKey && choosable.contains(key) && !fixedKeys.contains(key);
    if (!(offered && leftBlank(value))) adjust(key);
  }
  out.values = kept.empty() ? Json() : std::move(kept);
  return out;
}

}  // namespace

double configNumber(const Json& v, double fallback) {
  if (auto n = finiteNumber(v)) return *n;
  return fallback;
}

Json checkLineConfigValues(const Json& provisionConfig, bool pluginProduct, const Json& values) {
  return lineValuesAgainst(provisionConfig, pluginProduct, values, lineValuesMode::Refuse).values;
}

soldLineValues settleSoldLineValues(const Json& provisionConfig, bool pluginProduct, const Json& values) {
  return lineValuesAgainst(provisionConfig, pluginProduct, values, lineValuesMode::Settle);
}

}  // namespace orv::commerce
