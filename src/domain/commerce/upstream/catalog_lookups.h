#pragma once
// Look-ups of upstream cloud servers used while binding a product: DCIM areas and images, the
// ZJMF finance product list and product configuration. Each one asks the upstream live (the
// clients log in on every call) and reshapes its answer into a small, stable JSON form; nothing
// is cached or stored.
//
// Text form used below: plainText of the value, trimmed (null and missing give "").
// "id or null": that text as a JSON string, or JSON null when it is blank.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// ---- operations ----

// 404 "cloud server not found"; 400 "cloud server is disabled"; a server that is not
// "dcim_cloud" or is an agent account gives [] without asking it; 400 "unknown cloud resource
// kind: <kind>"; a reply outside 2xx 400 "upstream HTTP <status>: <text>"; a call error (login,
// transport, decryption) propagates unchanged. Else [{id, label, extra, raw}, ...].
Json AdminCloudResources(const Service& s, std::int64_t cloudServerID, std::string_view kind);
// adminCloudServer, then 400 "cloud server is disabled", then 400 "please select a ZJMF finance
// cloud server" unless the type is exactly "zjmf_finance".
CloudServer adminZJMFFinanceServer(const Service& s, std::int64_t id);
// {products, groups, count, currency}. Call errors 502 with their text; a reply that is not a
// 2xx ZJMF success 502 "zjmf product list failed: <upstream message>".
Json AdminZJMFFinanceProducts(const Service& s, std::int64_t cloudServerID);
// normalizeZJMFProductConfig of the reply's data; failures as above with "zjmf product config
// failed: ".
Json AdminZJMFFinanceProductConfig(const Service& s, std::int64_t cloudServerID, std::string_view pid);

// ---- reshaping of upstream answers (pure) ----

// The row objects of a list reply; the first source holding at least one object wins:
// data.data, data.list, data.items, data.rows (data an object); data (a list); list.
Json upstreamListRows(const Json& body);
// The text form of the value at the key path; "" when a step is not an object or the value is
// missing.
std::string nestedMapString(const Json& obj, const std::vector<std::string>& path);
// {products (flat, grouped ones included), groups [{id, name, products}], count, currency}.
Json normalizeZJMFProductList(const Json& data);
// {id, name, type, description, group_id, group_name}; nullopt when the product has no id, pid
// or product_id. `group` is the group entry holding the product, if any.
std::optional<Json> normalizeZJMFProduct(const Json& product, const Json* group = nullptr);
// {product, currency, cycles, customfields, customfield_count, config_groups,
//  config_group_count, config_option_count, sub_option_count}.
Json normalizeZJMFProductConfig(const Json& data);
// One {id, fieldname, fieldtype, required, description, fieldoptions} per object of the list.
Json summarizeZJMFCustomFields(const Json& fields);
// {id, name, description, options}.
Json summarizeZJMFConfigGroup(const Json& group);
// {id, option_name, option_type, sub_count, subs (the first 20)}.
Json summarizeZJMFConfigOption(const Json& option);
// For each pricing row and each billing cycle (monthly ... one_time) with a usable price or
// setup fee: {cycle, label, price, setup_fee, currency}.
Json extractZJMFPriceCycles(const Json& pricingRows);
// The value read as a decimal amount; nullopt when blank, not a number, negative or not finite.
std::optional<double> moneyOrNil(const Json& value);

}  // namespace orv::commerce
