// The owner's instance list and detail.
#include "domain/commerce/instances/instance_views.h"

#include <algorithm>
#include <chrono>

#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "db/record_json.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/catalog/plugin_views.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

// Added to `steady_clock::now()` just before the sync call in `GetInstance`, so the result is a
// fixed point in time and the row and product reads done earlier take nothing from it.
constexpr auto kDetailSyncDeadline = std::chrono::seconds(8);

// The test is on presence, not on the value: a stored 0 or an empty string is still sent. Keys
// that must appear as null when absent go through `optionalJSON` instead.
template <class T>
void putIfSet(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// An empty list or object counts as absent. The plugin and config fields of `InstanceResponse`
// start as `[]` or `{}`, so a field the builder never filled gives no key.
void putIfNotEmpty(Json& j, const char* key, const Json& v) {
  if (!v.is_null() && !v.empty()) j[key] = v;
}

// The quote shown with every instance: one cycle against a balance of 0; all zero when refused.
RenewPreviewResponse viewRenewal(const Service& s, const Instance& instance) {
  try {
    // Read once, so the expiry test and the quote judge the instance at the same moment.
    const db::Time now = std::chrono::system_clock::now();
    // Only an instance suspended past its expiry asks its records whether its server ran.
    const bool pastExpiry = instance.ExpiresAt && *instance.ExpiresAt <= now && instance.Status == "suspended";
    return renewPreview(instance, 0, 1, now, {}, pastExpiry ? heldSuspendedSinceExpiry(s.db, instance) : false);
  } catch (const HTTPError&) {
    // A refused quote must not cost the owner the record, or the whole list when `ListInstances`
    // is building it. Exceptions of other types go on to the caller.
    return RenewPreviewResponse{};
  }
}

// The stored root password in clear; none when blank, undecryptable or empty.
std::optional<std::string> storedRootPassword(const std::optional<std::string>& stored) {
  // Trimming serves the blank test alone; the stored text goes to decryption unchanged.
  if (!stored || TrimSpace(*stored).empty()) return std::nullopt;
  try {
    std::string plain = decryptStoredSecret(*stored);
    if (plain.empty()) return std::nullopt;
    return plain;
  } catch (const StoredSecretError&) {
    // A password that cannot be decrypted drops its key from the reply, and the rest of the detail
    // is still served.
    return std::nullopt;
  }
}

}  // namespace

// The JSON library finds this by overload when a record is converted. A field added to
// `InstanceResponse` reaches the client only if it also gets a line here, which also decides
// between null and omission.
void to_json(Json& j, const InstanceResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["status"] = r.Status;
  j["hostname"] = optionalJSON(r.Hostname);
  j["main_ip"] = optionalJSON(r.MainIP);
  j["ssh_port"] = optionalJSON(r.SSHPort);
  j["os_image"] = optionalJSON(r.OSImage);
  j["os_name"] = optionalJSON(r.OSName);
  j["expires_at"] = optionalTimeJSON(r.ExpiresAt);
  j["created_at"] = db::FormatRFC3339(r.CreatedAt);
  j["product_name"] = r.ProductName;
  j["product_group_name"] = optionalJSON(r.ProductGroupName);
  putIfSet(j, "product_group_area", r.ProductGroupArea);
  putIfSet(j, "product_group_node", r.ProductGroupNode);
  putIfSet(j, "product_group_network_type", r.ProductGroupNetworkType);
  j["cpu"] = optionalJSON(r.CPU);
  j["memory"] = optionalJSON(r.Memory);
  j["upstream_id"] = optionalJSON(r.UpstreamID);
  j["upstream_power"] = optionalJSON(r.UpstreamPower);
  j["cycle"] = r.Cycle;
  j["unit_price"] = r.UnitPrice;
  j["next_renew_amount"] = r.NextRenewAmount;
  j["auto_renew"] = r.AutoRenew;
  j["system_disk_size"] = optionalJSON(r.SystemDiskSize);
  j["data_disk_size"] = optionalJSON(r.DataDiskSize);
  j["in_bw"] = optionalJSON(r.InBW);
  j["out_bw"] = optionalJSON(r.OutBW);
  j["internet"] = r.Internet;
  putIfSet(j, "nat_acl_limit", r.NatACLLimit);
  j["is_locked"] = r.IsLocked;
  j["suspend_type"] = optionalJSON(r.SuspendType);
  // Absence has two forms here, no optional and an optional holding JSON null. Both are tested so
  // that the key is never sent as null.
  if (r.SecurityGroupID && !r.SecurityGroupID->is_null()) j["security_group_id"] = *r.SecurityGroupID;
  putIfSet(j, "security_group_name", r.SecurityGroupName);
  if (!r.APIType.empty()) j["api_type"] = r.APIType;
  putIfNotEmpty(j, "provision_config", r.ProvisionConfig);
  putIfNotEmpty(j, "provision_plugin", r.ProvisionPlugin);
  putIfNotEmpty(j, "plugin_manage_actions", r.PluginManageActions);
  putIfNotEmpty(j, "plugin_links", r.PluginLinks);
  putIfSet(j, "upstream", r.Upstream);
  putIfSet(j, "upstream_error", r.UpstreamError);
  // Null is the default and stays so in the list, where the builder skips this field. An empty
  // object is not null and is sent.
  if (!r.UpstreamPayload.is_null()) j["upstream_payload"] = r.UpstreamPayload;
  putIfSet(j, "root_password", r.RootPassword);
  putIfSet(j, "provision_log", r.ProvisionLog);
  if (!r.PointRewards.empty()) j["point_rewards"] = r.PointRewards;
  j["renewal"] = r.Renewal;
}

// Splits at the first bar: "7 | Debian 12" gives "Debian 12", and "a|b|c" gives "b|c". With
// nothing after the bar, as in "7|", the label is "7|" itself.
std::optional<std::string> osLabel(const std::optional<std::string>& osImage) {
  if (!osImage) return std::nullopt;
  const std::string_view text = TrimSpace(*osImage);
  if (text.empty()) return std::nullopt;
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::string(text);
  const std::string_view after = TrimSpace(text.substr(bar + 1));
  return std::string(after.empty() ? text : after);
}

// The stored object has several writers, so the kind of each level is checked before going deeper.
// The list is returned as a copy, because the parsed payload ends with this call.
Json pluginLinks(const db::JSONRaw& upstreamPayload) {
  const std::optional<Json> payload = jsonObject(upstreamPayload);
  if (!payload) return Json::array();
  auto plugin = payload->find("provision_plugin");
  if (plugin == payload->end() || !plugin->is_object()) return Json::array();
  auto links = plugin->find("links");
  if (links == plugin->end() || !links->is_array()) return Json::array();
  return *links;
}

// Builds from the row, with the product filling gaps. It leaves `Upstream`, `UpstreamError`,
// `UpstreamPower` and the security group unset, since those come from a live sync and
// `GetInstance` adds them afterwards.
InstanceResponse newInstanceResponse(const Service& s, const Instance& instance, const std::optional<Product>& product,
                                     const std::optional<ProductGroup>& group, const std::vector<PointReward>& rewards,
                                     bool detail) {
  InstanceResponse r;
  r.ID = instance.ID;
  r.Status = instance.Status;
  r.Hostname = instance.Hostname;
  r.MainIP = instance.MainIP;
  r.SSHPort = instance.SSHPort;
  r.OSImage = instance.OSImage;
  r.OSName = osLabel(instance.OSImage);
  r.ExpiresAt = instance.ExpiresAt;
  r.CreatedAt = instance.CreatedAt;
  if (product) {
    r.ProductName = product->Name;
    r.APIType = product->APIType;
    if (Json config = jsonList(product->ProvisionConfig); config.is_array()) r.ProvisionConfig = std::move(config);
    if (std::optional<Json> view = publicPluginForProduct(s, *product); view && view->is_object()) {
      // Must come before the next line, which moves the view away; the actions would otherwise be
      // read from a moved-from value.
      r.PluginManageActions = userVisiblePluginManageActions(*view);
      r.ProvisionPlugin = std::move(*view);
    }
  } else {
    // The product row was not found: product id 42 is shown as "产品#42", and `api_type`, the
    // configuration and the plugin keys are omitted.
    r.ProductName = "产品#" + std::to_string(instance.ProductID);
  }
  if (group) {
    r.ProductGroupName = group->Name;
    r.ProductGroupArea = group->Area;
    r.ProductGroupNode = group->Node;
    r.ProductGroupNetworkType = group->NetworkType;
  }
  // The instance's own figure wins whenever it is set, even at 0, so a later edit of the product
  // does not change what is shown for it. The product stands in for a missing one.
  r.CPU = instance.CPU ? instance.CPU : (product ? product->VCPU : std::nullopt);
  r.Memory = instance.Memory ? instance.Memory : (product ? parseMemoryMB(product->Memory) : std::nullopt);
  r.UpstreamID = instance.UpstreamID;
  r.Cycle = instance.Cycle;
  r.UnitPrice = instance.UnitPrice;
  r.NextRenewAmount = effectiveRenewAmount(instance);
  r.AutoRenew = instance.AutoRenew;
  r.SystemDiskSize = instance.SystemDiskSize;
  r.DataDiskSize = instance.DataDiskSize;
  r.InBW = instance.InBW;
  r.OutBW = instance.OutBW;
  r.Internet = instance.Internet;
  r.NatACLLimit = instance.NatACLLimit;
  r.IsLocked = instance.IsLocked;
  r.SuspendType = instance.SuspendType;
  r.PluginLinks = pluginLinks(instance.UpstreamPayload);
  for (const PointReward& reward : rewards) r.PointRewards.push_back(newPointRewardResponse(reward));
  if (detail) {
    // The stored blocks hold the shop's purchase records and the upstream account's data: only the
    // allow-listed keys are shown.
    r.UpstreamPayload = customerUpstreamView(jsonAnyValue(instance.UpstreamPayload));
    r.ProvisionLog = customerProvisionLog(instance);
    // Inside the detail branch, so building the list decrypts no password.
    r.RootPassword = storedRootPassword(instance.RootPassword);
  }
  r.Renewal = viewRenewal(s, instance);
  return r;
}

std::pair<ProductsByID, GroupsByID> productsAndGroupsForInstances(const Service& s, const std::vector<Instance>& rows) {
  ProductsByID products;
  GroupsByID groups;
  std::vector<std::int64_t> productIDs;
  for (const Instance& row : rows) {
    // Keeps each id once, in order of first appearance: rows of products 5, 5 and 7 ask for 5 and
    // 7.
    if (std::find(productIDs.begin(), productIDs.end(), row.ProductID) == productIDs.end()) {
      productIDs.push_back(row.ProductID);
    }
  }
  // Without ids the condition would read `IN ()`, which many databases reject as a syntax error.
  // The group read below is guarded for the same reason.
  if (productIDs.empty()) return {};
  std::vector<std::int64_t> groupIDs;
  for (Product& p : db::Find<Product>(s.db, "WHERE id IN (" + inPlaceholders(productIDs.size()) + ")",
                                      idParams(productIDs))) {
    if (std::find(groupIDs.begin(), groupIDs.end(), p.GroupID) == groupIDs.end()) groupIDs.push_back(p.GroupID);
    // Copied out first, so the key does not depend on a record that is being moved into the map.
    const std::int64_t id = p.ID;
    products.emplace(id, std::move(p));
  }
  if (groupIDs.empty()) return {std::move(products), std::move(groups)};
  for (ProductGroup& g : db::Find<ProductGroup>(s.db, "WHERE id IN (" + inPlaceholders(groupIDs.size()) + ")",
                                                idParams(groupIDs))) {
    const std::int64_t id = g.ID;
    groups.emplace(id, std::move(g));
  }
  return {std::move(products), std::move(groups)};
}

std::vector<InstanceResponse> ListInstances(const Service& s, std::int64_t userID) {
  s.requireDB();
  const QueryScope scope = publicVisibleInstanceScope();
  // Placeholders are bound by position: the user id belongs to the first `?`, ahead of those in
  // the scope's SQL.
  db::Params params{userID};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  const std::vector<Instance> rows =
      db::Find<Instance>(s.db, "WHERE user_id = ? AND " + scope.sql + " ORDER BY id DESC", params);
  const auto [products, groups] = productsAndGroupsForInstances(s, rows);

  std::vector<InstanceResponse> out;
  out.reserve(rows.size());
  for (const Instance& row : rows) {
    std::optional<Product> product;
    std::optional<ProductGroup> group;
    if (auto p = products.find(row.ProductID); p != products.end()) {
      // Copied, not moved, because several instances may share one product. The group is reached
      // through the product, so a missing product also means no group.
      product = p->second;
      if (auto g = groups.find(p->second.GroupID); g != groups.end()) group = g->second;
    }
    out.push_back(newInstanceResponse(s, row, product, group, {}, false));
  }
  return out;
}

// Loads the stored row, tries to refresh it, builds the record from whichever row results, then
// lays the live values over it.
InstanceResponse GetInstance(const Service& s, std::int64_t userID, std::int64_t instanceID, bool revealRootPassword) {
  s.requireDB();
  Instance instance = userInstance(s, userID, instanceID);

  auto [product, group] = productAndGroup(s, instance.ProductID);
  std::optional<instanceUpstreamSyncResult> sync;
  std::optional<std::string> syncError;
  // A plugin server is read from no node, whatever node id it stores (its remote id is the
  // plugin's, and at a node it names another server).
  const bool viaPlugin = product && instanceRoad(*product, std::nullopt).viaPlugin();
  // Both ids are needed, since the upstream call refuses an instance lacking either; testing here
  // keeps that refusal from appearing as `upstream_error`. A terminated instance is shown from its
  // stored row.
  if (instance.UpstreamID && instance.CloudServerID && instance.Status != "terminated" && !viaPlugin) {
    try {
      sync = syncInstanceUpstream(s, instance, std::chrono::steady_clock::now() + kDetailSyncDeadline);
      // From here on the record is built from the row as the sync left it. If the sync throws,
      // this line is not reached and the stored row stays in use.
      instance = sync->instance;
    } catch (...) {
      // The reason as it is goes to the log; the owner reads a fixed text for an upstream's.
      syncError = customerErrorText(std::current_exception());
      // Every exception ends here, so a failed sync still gives the owner a detail page from
      // stored data. The logger may be null.
      if (s.logger) {
        s.logger->Warn("instance detail upstream sync failed",
                       {{"instance_id", instance.ID}, {"error", ErrorText(std::current_exception())}});
      }
    }
  }

  const std::vector<PointReward> rewards = db::Find<PointReward>(
      s.db, "WHERE user_id = ? AND instance_id = ? AND status IN (?, ?) ORDER BY id ASC",
      {userID, instance.ID, "pending", "claimable"});

  InstanceResponse r = newInstanceResponse(s, instance, product, group, rewards, true);
  r.UpstreamError = syncError;
  // After a failed or skipped sync `upstream_power` is null, and `upstream` and the security group
  // keys are omitted.
  if (sync) {
    r.Upstream = customerUpstreamView(sync->Payload);
    r.UpstreamPower = sync->Power;
    r.SecurityGroupID = sync->SecurityGroupID;
    r.SecurityGroupName = sync->SecurityGroupName;
    // The live password replaces the stored one. When the upstream sent none, the decrypted stored
    // password remains.
    if (sync->RootPassword) r.RootPassword = sync->RootPassword;
  }
  // Has to stay last: the builder and the sync block can each set the password, and clearing it
  // any earlier would let the live one back in.
  if (!revealRootPassword) r.RootPassword.reset();
  return r;
}

}  // namespace orv::commerce
