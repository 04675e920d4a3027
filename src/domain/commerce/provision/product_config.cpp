// The upstream parameters of a product's configuration.
#include "domain/commerce/provision/product_config.h"

#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/line_values.h"
#include "domain/commerce/orders/order_instances.h"

namespace orv::commerce {

namespace {

// Missing keys and non-objects both give a null, so lookups can be chained without checks. The
// result is a reference into `obj` or to the shared static null: `obj` has to outlive it, so don't
// keep the result of a call on a temporary.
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
  // Without a "|", find gives npos and substr keeps the whole text. "|CentOS" passes the presence
  // test above but is empty after the cut, hence the second check.
  t = TrimSpace(t.substr(0, t.find('|')));
  if (t.empty()) return std::nullopt;
  return Json(std::string(t));
}

Json productConfigParams(const Product& product, const Json& fields, const Json& chosen,
                         const std::optional<std::string>& hostname) {
  Json params = Json::object();
  // The lookups below need an object. The const [] of a Json must not be asked for a missing key,
  // which is why each slider[key] is guarded by `picked`.
  const Json slider = chosen.is_object() ? chosen : Json::object();
  for (const Json& field : asSlice(fields)) {
    if (!field.is_object()) continue;
    const std::string key = configFieldKeyCommerce(memberOf(field, "def"));
    if (key.empty()) continue;
    const std::string type(TrimSpace(plainText(firstNonNil({memberOf(field, "type"), Json("fixed")}))));
    Json value = memberOf(field, "value");
    // Being picked depends on the key alone: a chosen null still wins over the field's own value
    // and the host name, and the parameter is then left out.
    const bool picked = slider.contains(key);
    if (type == "input") {
      if (picked) {
        value = slider[key];
      } else if (key == "hostname" && hostname && !TrimSpace(*hostname).empty()) {
        value = *hostname;
      } else if (key == "rootpass") {
        // The configured value of a rootpass field is dropped here, so a password is sent only
        // when one was chosen.
        value = nullptr;
      }
    } else if (type == "slider" || type == "user_select") {
      value = picked ? slider[key] : firstNonNil({memberOf(field, "value"), memberOf(field, "slider_min")});
    }
    // An absent value writes nothing, so it does not erase what an earlier field of the same key
    // has set.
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
  // An item without an api_type counts as a plugin product.
  const bool plugin = apiType.is_null() || TrimSpace(plainText(apiType)) == "plugin";
  soldLineValues sold = settleSoldLineValues(memberOf(item, "provision_config"), plugin, given);
  if (adjusted) adjusted->insert(adjusted->end(), sold.adjusted.begin(), sold.adjusted.end());
  Json out = item;
  // An item that had no slider_values and got none from settling stays without the key instead of
  // gaining a null.
  if (!given.is_null() || !sold.values.is_null()) out["slider_values"] = std::move(sold.values);
  return out;
}

soldLine soldLineOfInstance(const Json& items, const Instance& instance) {
  const Json payload = jsonObject(instance.UpstreamPayload).value_or(Json::object());
  const Json marker = jsonMember(payload, "local_stock_checkout");
  const Json list = asSlice(items);
  // `lines` points into this local copy, so it must stay unchanged until the return, which copies
  // the matching line out.
  std::vector<const Json*> lines;
  for (const Json& item : list) {
    if (item.is_object() && orderItemType(item) == "server_purchase") lines.push_back(&item);
  }
  if (const std::optional<std::int64_t> lineID = int64FromAny(jsonMember(marker, "cart_item_id"))) {
    for (const Json* line : lines) {
      // Both sides are optionals: a line without a readable id is empty here and cannot equal the
      // marker's id.
      if (int64FromAny(jsonMember(*line, "cart_item_id")) == lineID) return {soldLineMatch::found, *line};
    }
    return {soldLineMatch::ambiguous, Json()};
  }
  const std::int64_t product = int64FromAny(jsonMember(marker, "product_id")).value_or(instance.ProductID);
  const Json* first = nullptr;
  for (const Json* line : lines) {
    if (int64FromAny(jsonMember(*line, "product_id")) != product) continue;
    // The first line of the product is the yardstick. Two lines of product 7 with equal
    // slider_values give the first one; a third with other values makes the match ambiguous.
    if (!first) {
      first = line;
    } else if (jsonMember(*line, "slider_values") != jsonMember(*first, "slider_values")) {
      return {soldLineMatch::ambiguous, Json()};
    }
  }
  if (!first) return {};
  return {soldLineMatch::found, *first};
}

}  // namespace orv::commerce
