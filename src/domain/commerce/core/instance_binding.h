#pragma once
// Which remote server an instance acts on is its binding: the road its actions take (instanceRoad:
// the provisioning kind and, for a plugin product, the plugin and provision interface; for others
// the instance's node, `cloud_server_id`) and the server's id there (`upstream_id`). One remote
// server is bound to one live instance: a change that binds an instance to an id that another live
// instance on the same road holds is refused, whoever asks. A change binds a pair when it writes a
// pair other than the one the instance had, or when it brings an instance back from a released
// status (endedInstanceStatuses) to a live one.
// Statuses compare byte for byte, here and in the look-up: a word the list does not hold counts as
// live, never as released.
//
// Binders of one node take their turn on the node's row (cloud_servers, locked by primary key to
// the commit), after their own instance row; the other holders are then read without a lock at
// READ COMMITTED, so a binder that waited sees the one that went before. The caller runs in its
// own READ COMMITTED transaction with the instance row locked:
//
//   InstanceBinding before = ...;                 // read with SELECT ... FOR UPDATE
//   InstanceBinding after = before;
//   after.UpstreamID = 7001;
//   requireUnheldUpstreamBinding(tx, instanceID, before, after);  // 409 when another holds it
//   tx.Exec("UPDATE instances SET upstream_id = ? ...");
//
// A plugin road has no row of its own to take turns on: its binders (staff edits, which are rare)
// find other holders with the same plain read, and provisioning checks a plugin's answer likewise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

// How a server is reached, compared as one value. A product of kind "plugin" reaches its servers
// through its plugin (the trimmed api_identifier) and provision interface, whether or not a node id
// is stored with the product or the server; any other kind through the node the server is bound
// to. A package change keeps it (the remote id means something only on the road that created it);
// what live servers' roads go through is not deleted under them.
struct ProvisionRoad {
  std::string kind;                         // api_type, trimmed
  std::string plugin;                       // plugin kind only ("" when the product names none)
  std::optional<std::int64_t> interfaceID;  // plugin kind only
  std::optional<std::int64_t> node;         // other kinds only
  bool operator==(const ProvisionRoad&) const = default;
  bool viaPlugin() const { return kind == "plugin"; }
};
// The road of `product` for an instance on `node` (a node kind's node is the instance's own).
ProvisionRoad instanceRoad(const Product& product, std::optional<std::int64_t> node);

// The one place that decides where an instance's actions, readings and console go: its product's
// road. The product when that road goes through a provision plugin (a node id stored with the
// instance or the product notwithstanding: the remote id is the plugin's, and at the node it names
// another customer's server); nullopt on any other road (a missing product included).
std::optional<Product> pluginRoadProduct(const db::Handle& h, const Instance& instance);

// The products on the plugin road as a SQL condition on their id column `idColumn`
// ("<idColumn> IN (...)", "FALSE" without any), for counts of what goes through plugins. The road
// word is judged as instanceRoad reads it (trimmed of any blank, byte for byte), which SQL's TRIM
// cannot do, so the ids are read first.
std::string pluginRoadProductCondition(const db::Handle& h, std::string_view idColumn);

// The refusal of a node call (an action, a reading, the console) for an instance whose road goes
// through a provision plugin: such a server is reached only through its plugin.
inline constexpr std::string_view kPluginServerHasNoNode = "插件开通的实例不经过云节点，不支持该操作";
// HTTPError 400 kPluginServerHasNoNode when pluginRoadProduct names a product; otherwise nothing.
// Called before any node is asked anything for the instance.
void requireNodeRoad(const db::Handle& h, const Instance& instance);
// Why `to` is not `from`, as the refusal of a package change names it; "" when they are equal.
std::string roadDifference(const ProvisionRoad& from, const ProvisionRoad& to);

struct InstanceBinding {
  std::string Status;
  std::optional<std::int64_t> CloudServerID;
  std::optional<std::int64_t> UpstreamID;
  // The product, whose road carries a plugin product's actions; unset: only the node pair counts.
  std::optional<std::int64_t> ProductID;
};

// True unless the status is one of endedInstanceStatuses (byte for byte).
bool isLiveInstanceStatus(std::string_view status);

// The same test in SQL: "BINARY <statusColumn> NOT IN (?, ...)", the ended statuses appended to
// `params`. `statusColumn` is a column reference the caller writes, never input.
//   db::Params params{productID};
//   h.QueryRow("SELECT 1 FROM `instances` WHERE `product_id` = ? AND " +
//              liveInstanceStatusCondition("`status`", params) + " LIMIT 1", params);
std::string liveInstanceStatusCondition(std::string_view statusColumn, db::Params& params);

// Whether going from `before` to `after` binds a complete pair: the pair changes, or a released
// instance comes back live with its pair.
bool holdsNewUpstreamBinding(const InstanceBinding& before, const InstanceBinding& after);

// The live instance other than `instanceID` that holds the node's server `upstreamID`, read as it
// stands (no lock); nullopt when none does.
std::optional<std::int64_t> liveUpstreamHolder(const db::Handle& h, std::int64_t instanceID, std::int64_t cloudServerID,
                                               std::int64_t upstreamID);

// The live instance other than `instanceID` whose product reaches the plugin `road` and holds
// `upstreamID` there, read as it stands (no lock); nullopt when none does. A node road's holders
// are liveUpstreamHolder's.
std::optional<std::int64_t> livePluginHolder(const db::Handle& h, std::int64_t instanceID, const ProvisionRoad& road,
                                             std::int64_t upstreamID);

// When holdsNewUpstreamBinding: locks the node's row (a node without a row is only looked up) and
// throws HTTPError 409 "upstream server already bound to live instance <id>" when another live
// instance holds the pair. When `after` names a plugin product and an upstream id and the product,
// the id or a revival is new: the same 409 when another live instance on that plugin road holds
// the id. Otherwise does nothing.
void requireUnheldUpstreamBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                  const InstanceBinding& after);

}  // namespace orv::commerce
