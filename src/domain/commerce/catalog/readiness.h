#pragma once
// Sales readiness: whether each product of a group can be sold and provisioned (name, SKU, an
// enabled price, a usable way of provisioning), as issues of level "error" (blocks the sale) or
// "warning". The storefront lists an active product only when its check has no error; the
// administration shows the report of a whole group.
//
// The check never fails: a failed look-up becomes an issue. For many products at once the
// facts it reads (enabled pricing counts, cloud servers, plugin manifests) are loaded up front
// in a bounded number of queries, so a group costs the same few statements whatever its size.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "plugins/manifest.h"

namespace orv::commerce {

struct ReadinessIssue {
  std::string level;    // "error" or "warning"
  std::string scope;    // "group", "product", "pricing", "provision" or "upstream"
  std::string message;
};
using ReadinessIssues = std::vector<ReadinessIssue>;

// {"level", "scope", "message"}
void to_json(Json& j, const ReadinessIssue& issue);

ReadinessIssue readinessIssue(std::string level, std::string scope, std::string message);
// "error" when any issue is an error, else "warning" when any is a warning, else "pass".
std::string readinessStatus(const ReadinessIssues& issues);
// Issues whose level equals `level`.
std::int64_t readinessCount(const ReadinessIssues& issues, std::string_view level);
// OS options of a group (the JSON text of os_options): elements of a list, keys of an object,
// 0 for an empty text and anything else.
std::int64_t readinessOSCount(std::string_view raw);

// What the product check reads besides the product row.
struct ReadinessFacts {
  // Enabled pricing rows per product id; nullopt when they could not be counted.
  std::optional<std::unordered_map<std::int64_t, std::int64_t>> enabledPricings;
  // Cloud servers by id; an id that is missing here reads as a server that does not exist.
  std::unordered_map<std::int64_t, CloudServer> cloudServers;
  // Manifests by trimmed plugin id, filled on first use; nullopt when the look-up failed.
  std::map<std::string, std::optional<plugins::Manifest>, std::less<>> manifests;
};

// Loads the cloud servers that the upstream-provisioned products among `products` are bound
// to (one query). A failed read leaves them out, which the check reports as missing servers.
void loadReadinessCloudServers(const Service& s, const std::vector<const Product*>& products, ReadinessFacts& facts);

// The issues of one product, in check order, from the given facts.
ReadinessIssues productReadinessIssues(const Service& s, const Product& product, ReadinessFacts& facts);
// The same, reading the facts of this one product (a pricing count, a cloud server).
ReadinessIssues productReadinessIssues(const Service& s, const Product& product);

// The readiness report of a group: {"group", "status", "summary", "products_total",
// "products_active", "issues", "group_issues", "products"}. HTTPError 503 without a database,
// 404 "product group not found" for a missing group; database errors propagate.
Json AdminGroupReadiness(const Service& s, std::int64_t groupID);

}  // namespace orv::commerce
