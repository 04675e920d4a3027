#include "domain/commerce/core/instance_binding.h"

#include <algorithm>

#include "db/record.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

ProvisionRoad instanceRoad(const Product& product, std::optional<std::int64_t> node) {
  ProvisionRoad road;
  road.kind = std::string(TrimSpace(product.APIType));
  if (road.viaPlugin()) {
    road.plugin = std::string(TrimSpace(product.APIIdentifier.value_or("")));
    road.interfaceID = product.ProvisionInterfaceID;
  } else {
    road.node = node;
  }
  return road;
}

std::optional<Product> pluginRoadProduct(const db::Handle& h, const Instance& instance) {
  std::optional<Product> product = db::FindByID<Product>(h, instance.ProductID);
  if (!product || !instanceRoad(*product, std::nullopt).viaPlugin()) return std::nullopt;
  return product;
}

std::string pluginRoadProductCondition(const db::Handle& h, std::string_view idColumn) {
  std::string ids;
  // Every road word holding "plugin" in any letter case, narrowed here to the road's own reading.
  for (const db::Row& row : h.Query("SELECT `id`, `api_type` FROM `products` WHERE `api_type` LIKE '%plugin%'", {})) {
    Product p;
    p.APIType = row.Get<std::string>(1);
    if (!instanceRoad(p, std::nullopt).viaPlugin()) continue;
    ids += (ids.empty() ? "" : ", ") + std::to_string(row.Get<std::int64_t>(0));
  }
  if (ids.empty()) return "FALSE";
  return std::string(idColumn) + " IN (" + ids + ")";
}

void requireNodeRoad(const db::Handle& h, const Instance& instance) {
  if (pluginRoadProduct(h, instance)) throw HTTPError(400, std::string(kPluginServerHasNoNode));
}

std::string roadDifference(const ProvisionRoad& from, const ProvisionRoad& to) {
  if (from.kind != to.kind) return "target product is provisioned another way (" + to.kind + ", not " + from.kind + ")";
  if (from.plugin != to.plugin) return "target product is served by another provision plugin";
  if (from.interfaceID != to.interfaceID) return "target product is served through another provision interface";
  if (from.node != to.node) return "target product is sold from another node";
  return "";
}

bool isLiveInstanceStatus(std::string_view status) {
  return std::find(endedInstanceStatuses.begin(), endedInstanceStatuses.end(), status) == endedInstanceStatuses.end();
}

bool holdsNewUpstreamBinding(const InstanceBinding& before, const InstanceBinding& after) {
  if (!after.CloudServerID || !after.UpstreamID) return false;
  const bool samePair = before.CloudServerID == after.CloudServerID && before.UpstreamID == after.UpstreamID;
  const bool revived = !isLiveInstanceStatus(before.Status) && isLiveInstanceStatus(after.Status);
  return !samePair || revived;
}

std::string liveInstanceStatusCondition(std::string_view statusColumn, db::Params& params) {
  std::string marks;
  for (const std::string& word : endedInstanceStatuses) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(word);
  }
  return "BINARY " + std::string(statusColumn) + " NOT IN (" + marks + ")";
}

std::optional<std::int64_t> liveUpstreamHolder(const db::Handle& h, std::int64_t instanceID, std::int64_t cloudServerID,
                                               std::int64_t upstreamID) {
  db::Params params{cloudServerID, upstreamID, instanceID};
  // Found through the (cloud_server_id, upstream_id) index.
  auto holder = h.QueryRow("SELECT `id` FROM `instances` WHERE `cloud_server_id` = ? AND `upstream_id` = ? "
                           "AND `id` <> ? AND " + liveInstanceStatusCondition("`status`", params) +
                               " ORDER BY `id` LIMIT 1",
                           params);
  if (!holder) return std::nullopt;
  return holder->Get<std::int64_t>(0);
}

std::optional<std::int64_t> livePluginHolder(const db::Handle& h, std::int64_t instanceID, const ProvisionRoad& road,
                                             std::int64_t upstreamID) {
  db::Params params{upstreamID, instanceID};
  // Found through the upstream_id index; the road is compared here, as the action code reads it.
  const db::Rows rows = h.Query(
      "SELECT i.`id`, p.`api_type`, p.`api_identifier`, p.`provision_interface_id` FROM `instances` i "
      "JOIN `products` p ON p.`id` = i.`product_id` WHERE i.`upstream_id` = ? AND i.`id` <> ? AND " +
          liveInstanceStatusCondition("i.`status`", params) + " ORDER BY i.`id`",
      params);
  for (const db::Row& row : rows) {
    Product p;
    p.APIType = row.Get<std::string>(1);
    p.APIIdentifier = row.GetOpt<std::string>(2);
    p.ProvisionInterfaceID = row.GetOpt<std::int64_t>(3);
    if (instanceRoad(p, std::nullopt) == road) return row.Get<std::int64_t>(0);
  }
  return std::nullopt;
}

namespace {

[[noreturn]] void refuseHeld(std::int64_t holder) {
  throw HTTPError(409, "upstream server already bound to live instance " + std::to_string(holder));
}

// A plugin product's road and id, when `after` binds them anew.
void requireUnheldPluginBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                const InstanceBinding& after) {
  if (!after.ProductID || !after.UpstreamID) return;
  const bool revived = !isLiveInstanceStatus(before.Status) && isLiveInstanceStatus(after.Status);
  if (before.ProductID == after.ProductID && before.UpstreamID == after.UpstreamID && !revived) return;
  const std::optional<Product> product = db::FindByID<Product>(tx, *after.ProductID);
  if (!product) return;
  const ProvisionRoad road = instanceRoad(*product, std::nullopt);
  if (!road.viaPlugin()) return;
  if (const std::optional<std::int64_t> other = livePluginHolder(tx, instanceID, road, *after.UpstreamID)) {
    refuseHeld(*other);
  }
}

}  // namespace

void requireUnheldUpstreamBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                  const InstanceBinding& after) {
  requireUnheldPluginBinding(tx, instanceID, before, after);
  if (!holdsNewUpstreamBinding(before, after)) return;
  // The node's row is the turn of every binder of that node, held to the commit.
  tx.QueryRow("SELECT `id` FROM `cloud_servers` WHERE `id` = ? FOR UPDATE", {*after.CloudServerID});
  if (const std::optional<std::int64_t> other =
          liveUpstreamHolder(tx, instanceID, *after.CloudServerID, *after.UpstreamID)) {
    refuseHeld(*other);
  }
}

}  // namespace orv::commerce
