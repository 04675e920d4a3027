// The upstream parameters of a product's configuration.
#include "domain/commerce/provision/product_config.h"

#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/line_values.h"

namespace orv::commerce {

namespace {

const Json& memberOf(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

}  // namespace

bool upstreamValuePresent(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    return !TrimSpace(text).empty() && text != "<nil>";
  }
  return true;
}

std::optional<Json> normalizeUpstreamValue(const Json& v) {
  if (!upstreamValuePresent(v)) return std::nullopt;
  if (!v.is_string()) return v;
  std::string_view t = TrimSpace(v.get_ref<const std::string&>());
  t = TrimSpace(t.substr(0, t.find('|')));
  if (t.empty()) return std::nullopt;
  return Json(std::string(t));
}

Json productConfigParams(const Product& product, const Json& fields, const Json& chosen,
                         const std::optional<std::string>& hostname) {
  Json params = Json::object();
  const Json slider = chosen.is_object() ? chosen : Json::object();
  for (const Json& field : asSlice(fields)) {
    if (!field.is_object()) continue;
    const std::string key = configFieldKeyCommerce(memberOf(field, "def"));
    if (key.empty()) continue;
    const std::string type(TrimSpace(plainText(firstNonNil({memberOf(field, "type"), Json("fixed")}))));
    Json value = memberOf(field, "value");
    const bool picked = slider.contains(key);
    if (type == "input") {
      if (picked) {
        value = slider[key];
      } else if (key == "hostname" && hostname && !TrimSpace(*hostname).empty()) {
        value = *hostname;
      } else if (key == "rootpass") {
        value = nullptr;
      }
    } else if (type == "slider" || type == "user_select") {
      value = picked ? slider[key] : firstNonNil({memberOf(field, "value"), memberOf(field, "slider_min")});
    }
    if (auto v = normalizeUpstreamValue(value)) params[key] = *v;
  }
  if (product.APIIdentifier) {
    if (auto v = normalizeUpstreamValue(Json(*product.APIIdentifier))) {
      const std::string_view apiType = TrimSpace(product.APIType);
      if (apiType == "dcim_cloud_rid" && !params.contains("rid")) params["rid"] = *v;
      if (apiType == "dcim_cloud_image" && !params.contains("os")) params["os"] = *v;
    }
  }
  return params;
}

Json soldItemForProvisioning(const Json& item, std::vector<std::string>* adjusted) {
  if (!item.is_object()) return item;
  const Json& given = memberOf(item, "slider_values");
  // Purchase fields stay unless the item says it is not a plugin product.
  const Json& apiType = memberOf(item, "api_type");
  const bool plugin = apiType.is_null() || TrimSpace(plainText(apiType)) == "plugin";
  soldLineValues sold = settleSoldLineValues(memberOf(item, "provision_config"), plugin, given);
  if (adjusted) adjusted->insert(adjusted->end(), sold.adjusted.begin(), sold.adjusted.end());
  Json out = item;
  if (!given.is_null() || !sold.values.is_null()) out["slider_values"] = std::move(sold.values);
  return out;
}

}  // namespace orv::commerce
