#pragma once
// The owner's read model of instances: the list (stored rows only) and the detail (refreshed
// from the upstream first), both as InstanceResponse records. The batch look-up and the record
// builder are shared with the ticket instance list:
//
//   auto [products, groups] = productsAndGroupsForInstances(s, rows);
//   for (const Instance& row : rows) out.push_back(newInstanceResponse(s, row, product, group, {}, false));

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/point_reward.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/instances/renew_preview.h"

namespace orv::commerce {

// One instance as its owner sees it. Keys whose comment says "omitted" are left out of the JSON
// when absent (or empty); the other optional keys are sent as null.
struct InstanceResponse {
  std::int64_t ID = 0;
  std::string Status;
  std::optional<std::string> Hostname;
  std::optional<std::string> MainIP;
  std::optional<std::int64_t> SSHPort;
  std::optional<std::string> OSImage;
  std::optional<std::string> OSName;
  std::optional<db::Time> ExpiresAt;
  db::Time CreatedAt{};
  std::string ProductName;
  std::optional<std::string> ProductGroupName;
  std::optional<std::int64_t> ProductGroupArea;         // omitted
  std::optional<std::int64_t> ProductGroupNode;         // omitted
  std::optional<std::string> ProductGroupNetworkType;   // omitted
  std::optional<std::int64_t> CPU;
  std::optional<std::int64_t> Memory;                   // MB
  std::optional<std::int64_t> UpstreamID;
  std::optional<std::string> UpstreamPower;
  std::string Cycle;
  std::int64_t UnitPrice = 0;        // cents
  std::int64_t NextRenewAmount = 0;  // cents, the effective renewal amount
  std::int64_t AutoRenew = 0;
  std::optional<std::int64_t> SystemDiskSize;
  std::optional<std::int64_t> DataDiskSize;
  std::optional<std::int64_t> InBW;
  std::optional<std::int64_t> OutBW;
  std::int64_t Internet = 0;
  std::optional<std::int64_t> NatACLLimit;              // omitted
  std::int64_t IsLocked = 0;
  std::optional<std::string> SuspendType;
  std::optional<Json> SecurityGroupID;                  // omitted
  std::optional<std::string> SecurityGroupName;         // omitted
  std::string APIType;                                  // omitted when empty
  Json ProvisionConfig = Json::array();                 // omitted when empty
  Json ProvisionPlugin = Json::object();                // omitted when empty
  Json PluginManageActions = Json::array();             // omitted when empty
  Json PluginLinks = Json::array();                     // omitted when empty
  std::optional<Json> Upstream;                         // omitted
  std::optional<std::string> UpstreamError;             // omitted
  Json UpstreamPayload;                                 // omitted when null
  std::optional<std::string> RootPassword;              // omitted
  std::optional<std::string> ProvisionLog;              // omitted
  std::vector<PointRewardResponse> PointRewards;        // omitted when empty
  RenewPreviewResponse Renewal;
};

void to_json(Json& j, const InstanceResponse& r);

// Every visible instance of the user, newest first: three statements at most, no upstream call.
std::vector<InstanceResponse> ListInstances(const Service& s, std::int64_t userID);

// One visible instance, synced from its upstream first (at most 8 s; a failure is shown as
// upstream_error: customerErrorText, the reason itself is logged). upstream and upstream_payload
// are the customer's views (customerUpstreamView). `revealRootPassword` false (impersonation
// sessions) leaves root_password out.
InstanceResponse GetInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                             bool revealRootPassword = true);

using ProductsByID = std::map<std::int64_t, Product>;
using GroupsByID = std::map<std::int64_t, ProductGroup>;
// The products of the instances and their groups, one `id IN` read each; none for an empty list.
std::pair<ProductsByID, GroupsByID> productsAndGroupsForInstances(const Service& s, const std::vector<Instance>& rows);

// The record of one instance. `s` only serves the product's public plugin view. Detail on adds
// upstream_payload (customerUpstreamView of the stored object), provision_log, the decrypted root
// password and the rewards.
InstanceResponse newInstanceResponse(const Service& s, const Instance& instance, const std::optional<Product>& product,
                                     const std::optional<ProductGroup>& group, const std::vector<PointReward>& rewards,
                                     bool detail);

// The display name of an os_image: the trimmed text after the first "|" when that is not empty,
// else the whole trimmed text; none when blank.
std::optional<std::string> osLabel(const std::optional<std::string>& osImage);
// provision_plugin.links of the stored payload when that is a list; else [].
Json pluginLinks(const db::JSONRaw& upstreamPayload);

}  // namespace orv::commerce
