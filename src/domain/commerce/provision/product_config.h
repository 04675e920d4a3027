#pragma once
// The upstream parameters a product's configuration stands for. Provisioning builds the body of a
// new server from it (with the buyer's choices), and a package upgrade sends the target package's
// own configuration, so both read a product the same way.
//
//   Json params = productConfigParams(product, snapshot["provision_config"], snapshot["slider_values"],
//                                     instance.Hostname);
//   Json upgrade = productConfigParams(target, jsonAnyValue(target.ProvisionConfig), Json::object(), std::nullopt);

#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Not null, and for texts not blank and not "<nil>".
bool upstreamValuePresent(const Json& v);
// A present value; texts trimmed and cut before the first "|" ("12|CentOS" is "12"); nullopt for
// what is left blank.
std::optional<Json> normalizeUpstreamValue(const Json& v);

// Each provision-config field (an object with `def`, the key before any "|"; `type`, fixed when
// missing) gives params[key]:
//   fixed: its `value`;
//   input: the chosen value for the key, else for `hostname` the given host name, else nothing for
//          `rootpass`, else its `value`;
//   slider, user_select: the chosen value, else its `value`, else its `slider_min`;
//   any other type: its `value`.
// The value goes in normalized when present; a later field of the same key replaces an earlier one.
// Then the product's api_identifier becomes `rid` (api_type dcim_cloud_rid) or `os`
// (dcim_cloud_image) unless a field set that key.
Json productConfigParams(const Product& product, const Json& fields, const Json& chosen,
                         const std::optional<std::string>& hostname);

// An order item as provisioning reads it: its `slider_values` made to fit the item's own
// `provision_config` (settleSoldLineValues of orders/line_values.h; "__plugin_fields" kept unless
// the item's api_type names another kind), so that fixed fields go out as configured and every chosen value
// is one that was priced. Items checked at checkout pass unchanged. The keys that did not fit are
// appended to `adjusted` when given.
Json soldItemForProvisioning(const Json& item, std::vector<std::string>* adjusted = nullptr);

// Which line of its purchase order (`items`, the order's items snapshot) sold an instance: the
// line the checkout marker names (local_stock_checkout.cart_item_id); without that marker, the
// server purchase lines of the product it was bought as (the marker's product_id, else its current
// product), found when there is one or all of them sold the same slider_values. `ambiguous` when
// they differ or the marker names no line of the order; `none` when the order sold no line of
// that product (an instance staff entered by hand).
enum class soldLineMatch { none, found, ambiguous };
struct soldLine {
  soldLineMatch match = soldLineMatch::none;
  Json item;  // the line when found
};
soldLine soldLineOfInstance(const Json& items, const Instance& instance);

}  // namespace orv::commerce
