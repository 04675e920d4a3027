#pragma once
// What a customer chose for one cart line, held against the product's configuration fields.
//
// A product's `provision_config` is a list of fields, each keyed by the part of `def` before the
// first "|". The customer chooses only `slider`, `user_select` and `input` fields; every other
// field (`fixed`, or a kind this code does not know) is sold as configured, and a key that any such
// field carries is never taken from the customer. Plugin products also carry the purchase fields
// of their plugin under "__plugin_fields" (checked against the manifest by cart_pricing.h).
//
//   Json sold = checkLineConfigValues(config, false, {{"disk", "30"}, {"cpu", 64}});
//   sold == {{"disk", 30}}        // the fixed cpu stays as configured; the slider is a number
//
//   soldLineValues v = settleSoldLineValues(config, false, storedValues);   // provisioning
//   if (!v.adjusted.empty()) log the order: its stored values did not fit
//
// Nothing here reads or writes the database.

#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr char kPluginFieldsKey[] = "__plugin_fields";

// The checked and normalised values of a line, the form that is stored, priced and provisioned:
//   - slider: a finite number (a JSON number or a text holding one) within [slider_min,
//     slider_max] and on slider_step from slider_min; stored as that number (an integer when it is
//     whole; a value within a millionth of a step is stored as the step). Missing, null or a
//     blank text: slider_min. A plugin product prices no add-on: the check keeps none of its
//     sliders (they are sold as configured, like fixed fields).
//   - user_select: one of its `options` (plain values or objects with `value`; without options the
//     field's own `value` is the only one), compared by trimmed text form; stored as the option's
//     value as configured. Missing, null or blank: left out (the field's `value` applies).
//   - input: a text or number, stored as trimmed text (at most 255 bytes, no control characters);
//     a `hostname` key must be a host name, a `rootpass`/`password` key 6 to 64 printable ASCII
//     characters without blanks. Missing, null or blank: left out.
//   - "__plugin_fields": kept, as an object, on plugin products only.
// Every other key is dropped. Refusals are HTTPError 400 naming the field's label (the text after
// "|" in `def`, else the key): "<label> 超出允许范围", "<label> 不符合步长要求",
// "<label> 不是有效的数值", "<label> 不是可选的选项", "<label> 格式不正确". Answers null when no
// key is kept.
Json checkLineConfigValues(const Json& provisionConfig, bool pluginProduct, const Json& values);

// The values of a line sold before they were checked, made to fit what was priced: kept keys as
// above; a slider that is no finite number becomes slider_min, one out of range the nearest bound,
// one off the step the step below it; a user_select off its options and an unusable input are left
// out. `adjusted` names the keys that were dropped or changed, in order.
struct soldLineValues {
  Json values;  // object, or null when nothing is kept
  std::vector<std::string> adjusted;
};
soldLineValues settleSoldLineValues(const Json& provisionConfig, bool pluginProduct, const Json& values);

// A host name: dot-separated labels of ASCII letters, digits and inner hyphens, 1 to 63 bytes
// each, 253 bytes in all.
bool hostNameText(std::string_view t);

// A slider bound or price of the configuration as a number: a finite JSON number or a trimmed
// text holding one; anything else the fallback.
double configNumber(const Json& v, double fallback);

}  // namespace orv::commerce
