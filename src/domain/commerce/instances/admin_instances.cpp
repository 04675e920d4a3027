// The admin instance tree: views, the list, the column edit and the local status changes.
#include "domain/commerce/instances/admin_instances.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/account_reach.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/user_map.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instance_edit.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/staff_instance_writes.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/secrets.h"

namespace orv::commerce {

namespace {

// An empty optional becomes JSON null rather than an absent key, so the admin views keep the same
// keys for every instance.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json timeOrNull(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }

// A plain read without a lock. The returned row is a snapshot, good for views and for finding the
// owner, but a write that depends on its status or expiry has to check again under the row lock.
Instance loadInstance(const Service& s, std::int64_t instanceID) {
  s.requireDB();
  auto row = db::FindByID<Instance>(s.db, instanceID);
  if (!row) throw HTTPError(404, "instance not found");
  return std::move(*row);
}

// Back to `provisioning`, only from `provisioning` or `provision_failed`, checked under the row
// lock so that a refund or release landing at the same time is never undone. A failure whose
// money went back is never provisioned again (a server nobody pays for); a retry starts its
// attempts again.
void returnToProvisioning(const Service& s, std::int64_t instanceID, std::optional<std::int64_t> userID,
                          db::Assignments extra) {
  // Check and write share one transaction, and both refusals are thrown before the single update,
  // so a refused call has changed nothing.
  s.db.Transaction([&](db::Handle tx) {
    // FOR UPDATE keeps the row locked until the transaction ends. A concurrent status change
    // waits, so the status tested below is the one being overwritten.
    auto row = tx.QueryRow("SELECT status, upstream_payload FROM instances WHERE id = ? FOR UPDATE", {instanceID});
    if (!row) throw HTTPError(404, "instance not found");
    const std::string status = row->Get<std::string>(0);
    if (status != "provisioning" && status != "provision_failed") {
      throw HTTPError(400, "only provisioning or provision_failed instances can be provisioned");
    }
    // A NULL column, or text that yields no JSON object, counts as an empty object, so the lookup
    // below simply finds no refund.
    const Json payload =
        row->IsNull(1) ? Json::object() : jsonObject(db::JSONRaw(row->Get<std::string>(1))).value_or(Json::object());
    // The key set to null means the same as no key. Any other value refuses with 409, even for a
    // provision_failed row that passed the status check above.
    if (auto refund = payload.find("provision_failure_refund"); refund != payload.end() && !refund->is_null()) {
      throw HTTPError(409, "该实例已退款，请客户重新下单");
    }
    db::Assignments set{{"status", db::Value(std::string("provisioning"))},
                        {"provision_attempts", db::Value(std::int64_t{0})},
                        {"last_provision_at", db::Value()}};
    // The caller's columns travel in the same update as the status, so a new provision_log is
    // stored only when the return to provisioning is.
    set.insert(set.end(), extra.begin(), extra.end());
    updateInstanceColumns(tx, instanceID, userID, set);
  });
}

// "id IN (?, ?, ...)" over the distinct ids.
template <class T>
std::vector<T> findByIDs(const db::Handle& h, const std::set<std::int64_t>& ids) {
  // SQL does not accept an empty IN list, so no ids means no query at all.
  if (ids.empty()) return {};
  std::string marks;
  db::Params params;
  for (std::int64_t id : ids) {
    // The placeholder list and the parameters grow together, one mark per bound id. Ids 3 and 8
    // give "WHERE `id` IN (?, ?)" with 3 and 8 as parameters, and the set has already dropped
    // duplicates.
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  return db::Find<T>(h, "WHERE `id` IN (" + marks + ")", params);
}

// The node and the product an edit names are rows that exist (400 naming the missing one).
void requireReferencedRows(const db::Handle& h, const db::Assignments& set) {
  // Only columns present in the edit are checked, and a null names no row, so it is skipped. The
  // first reference without a row ends the edit before its write begins.
  for (const auto& [column, value] : set) {
    if (value.is_null()) continue;
    if (column == "cloud_server_id" && !h.QueryRow("SELECT 1 FROM `cloud_servers` WHERE `id` = ?", {value})) {
      throw HTTPError(400, "cloud server not found");
    }
    if (column == "product_id" && !h.QueryRow("SELECT 1 FROM `products` WHERE `id` = ?", {value})) {
      throw HTTPError(400, "product not found");
    }
  }
}

// With "create NAT ACL" and admin 7 this gives "admin 7 create NAT ACL". The string_view is copied
// into a std::string because it cannot be appended with + directly.
std::string operatorRemark(std::string_view what, std::int64_t adminID) {
  return "admin " + std::to_string(adminID) + " " + std::string(what);
}

}  // namespace

// The keys are listed by hand, so a column added to Instance stays out of the replies until it is
// added here. The list, the single views and the replies after edits all use this map, so a change
// of a key reaches all of them.
Json adminInstanceMap(const Instance& i) {
  Json payload = jsonAnyValue(i.UpstreamPayload);
  Json out = Json::object();
  out["id"] = i.ID;
  out["user_id"] = i.UserID;
  out["order_id"] = i.OrderID;
  out["product_id"] = i.ProductID;
  out["cloud_server_id"] = orNull(i.CloudServerID);
  out["status"] = i.Status;
  out["suspend_type"] = orNull(i.SuspendType);
  out["cycle"] = i.Cycle;
  out["unit_price"] = i.UnitPrice;
  out["next_renew_amount"] = i.NextRenewAmount;
  out["auto_renew"] = i.AutoRenew;
  out["alias"] = orNull(i.Alias);
  out["hostname"] = orNull(i.Hostname);
  out["main_ip"] = orNull(i.MainIP);
  out["ssh_port"] = orNull(i.SSHPort);
  out["upstream_id"] = orNull(i.UpstreamID);
  out["ip_num"] = orNull(i.IPNum);
  out["nat_acl_limit"] = orNull(i.NatACLLimit);
  out["expires_at"] = timeOrNull(i.ExpiresAt);
  out["terminated_at"] = timeOrNull(i.TerminatedAt);
  out["last_provision_at"] = timeOrNull(i.LastProvisionAt);
  out["created_at"] = db::FormatRFC3339(i.CreatedAt);
  out["provision_attempts"] = i.ProvisionAttempts;
  out["provision_log"] = orNull(i.ProvisionLog);
  // Secrets are stripped from the decoded value, not from the stored text; a null payload is
  // passed through as null.
  out["upstream_payload"] = payload.is_null() ? payload : stripSecrets(payload);
  // The key is kept for the shape of the reply, but its value is a constant null and is never read
  // from the instance.
  out["root_password"] = nullptr;
  return out;
}

// Ids are collected first, then names are read in bulk, then the items are built in the order of
// the rows. Fifty instances of two products still cost one product query.
Json adminInstanceItems(const db::Handle& h, const std::vector<Instance>& rows) {
  std::set<std::int64_t> productIDs, serverIDs, groupIDs;
  for (const Instance& i : rows) {
    productIDs.insert(i.ProductID);
    if (i.CloudServerID) serverIDs.insert(*i.CloudServerID);
  }
  std::map<std::int64_t, Product> products;
  // Products have to be read before groups, because the group ids are known only from the product
  // rows. GroupID is taken before the product is moved into the map.
  for (Product& p : findByIDs<Product>(h, productIDs)) {
    groupIDs.insert(p.GroupID);
    products.emplace(p.ID, std::move(p));
  }
  std::map<std::int64_t, std::string> groupNames, serverNames;
  for (const ProductGroup& g : findByIDs<ProductGroup>(h, groupIDs)) groupNames[g.ID] = g.Name;
  for (const CloudServer& c : findByIDs<CloudServer>(h, serverIDs)) serverNames[c.ID] = c.Name;

  Json items = Json::array();
  for (const Instance& i : rows) {
    Json item = adminInstanceMap(i);
    // When the product row is not found, both name keys are left out rather than set to null. The
    // group name hangs on the product, so it cannot appear without it.
    if (auto p = products.find(i.ProductID); p != products.end()) {
      item["product_name"] = p->second.Name;
      if (auto g = groupNames.find(p->second.GroupID); g != groupNames.end()) item["product_group_name"] = g->second;
    }
    if (i.CloudServerID) {
      if (auto c = serverNames.find(*i.CloudServerID); c != serverNames.end()) item["cloud_server_name"] = c->second;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Id and owner are matched in one query, so another user's instance gives the same 404 as an id
// that does not exist. Callers that ignore the result use the call as their ownership check.
Instance adminUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  auto row = db::FindOne<Instance>(s.db, "WHERE `id` = ? AND `user_id` = ?", {instanceID, userID});
  if (!row) throw HTTPError(404, "instance not found");
  return std::move(*row);
}

Json AdminListInstances(const Service& s, const AdminListQuery& q, std::optional<std::int64_t> userID) {
  s.requireDB();
  PreparedQuery pq;
  pq.from = "`instances`";
  pq.order = "`id` DESC";
  // Each filter adds its condition and its parameters together, in the same order, because
  // placeholders are matched by position. Status "active", user 5 and search "web" make five
  // parameters: active, 5 and three times %web%.
  if (!q.Status.empty()) {
    pq.where.push_back("`status` = ?");
    pq.params.emplace_back(q.Status);
  }
  if (userID) {
    pq.where.push_back("`user_id` = ?");
    pq.params.emplace_back(*userID);
  }
  if (!q.Search.empty()) {
    const std::string like = "%" + q.Search + "%";
    // The parentheses keep the three alternatives one condition, so an OR cannot bypass the status
    // or user filter beside it.
    pq.where.push_back("(`hostname` LIKE ? OR `main_ip` LIKE ? OR `alias` LIKE ?)");
    pq.params.insert(pq.params.end(), {db::Value(like), db::Value(like), db::Value(like)});
  }
  // The total counts every match of the filters, not just the rows of the page returned.
  const std::int64_t total = pq.Count(s.db);
  auto [tail, params] = pq.PageTail(q);
  const std::vector<Instance> rows = db::Find<Instance>(s.db, tail, params);
  return adminPageReply(adminInstanceItems(s.db, rows), total, q);
}

Json AdminGetInstance(const Service& s, std::int64_t instanceID) { return adminInstanceMap(loadInstance(s, instanceID)); }

Json AdminUpdateInstance(const Service& s, const AdminCaller& caller, std::int64_t instanceID, const Json& payload) {
  s.requireDB();
  Json clean = cleanRawPayload(payload);
  // A client may send back the whole object it was given. The id is dropped here because the
  // column check below refuses keys that are not editable.
  clean.erase("id");
  const Instance current = loadInstance(s, instanceID);
  // Two levels of optional keep two cases apart: no expiry to compare at all, and an editor who
  // saw an instance without an expiry.
  const std::optional<std::optional<db::Time>> seen = takeSeenExpiry(clean, current);
  // A binding column sent back unchanged is no change of binding, for any caller.
  clean = withoutUnchangedBinding(clean, current);
  // This has to follow the removal of unchanged bindings; otherwise an ordinary administrator who
  // returns the full form with the same node or product would be refused.
  requireBindingWriter(caller.Role, clean);
  StaffInstanceWrite w;
  w.set = editableInstanceColumns(clean, kAdminEditableInstanceColumns);
  requireSuspendTypesAsWritten(s.db, w.set);
  requireReferencedRows(s.db, w.set);
  // Nothing is left to write, for instance when only the id or an unchanged binding was sent, so
  // the current row is answered without starting a staff write.
  if (w.set.empty()) return AdminGetInstance(s, instanceID);
  // An edit of the expiry overwrites only the one its editor saw.
  w.seenExpiry = seen;
  // A status written by the edit does what the status routes do beside it: a lift of a staff hold
  // moves an expiry that passed during the hold (unless the edit sets the expiry itself), an end
  // of a server ends its paid disks, gives its unit of stock back and releases it at its node.
  w.expiryOnLift = clean.contains("expires_at") ? ExpiryOnLift::AsSent : ExpiryOnLift::MoveToLift;
  w.operatorID = caller.ID;
  writeStaffInstanceChange(s, instanceID, std::move(w));
  return AdminGetInstance(s, instanceID);
}

// Suppose the expiry was day 10 and the lift comes on day 15. A hold of type "admin" gives day 15,
// while type "due" or "user" gives nullopt. A suspended row with a null or empty type does not
// count as a staff hold.
std::optional<db::Time> expiryAfterStaffHold(const Instance& held, db::Time liftedAt) {
  const std::string type = held.SuspendType.value_or("");
  const bool staffHold = held.Status == "suspended" && !type.empty() && type != "due" && type != "user";
  // An expiry exactly at the moment of the lift counts as not yet passed and stays where it is.
  if (!staffHold || !held.ExpiresAt || *held.ExpiresAt >= liftedAt) return std::nullopt;
  return liftedAt;
}

Json AdminSetInstanceStatus(const Service& s, std::int64_t instanceID, std::string_view status, const Json& extra,
                            std::optional<std::int64_t> operatorID) {
  s.requireDB();
  StaffInstanceWrite w;
  w.set = {{"status", db::Value(std::string(status))}};
  // No list of editable columns is applied here, unlike in AdminUpdateInstance, so the keys are
  // column names picked by the calling code. The batch passes suspend_type or nothing; a null
  // value clears the column on unsuspend.
  for (const auto& [key, value] : extra.items()) w.set.emplace_back(key, bindRawValue(value));
  w.route = StaffWriteRoute::StatusRoute;
  w.operatorID = operatorID;
  writeStaffInstanceChange(s, instanceID, std::move(w));
  return AdminGetInstance(s, instanceID);
}

Json AdminBatchInstances(const Service& s, const AdminCaller& caller, std::string_view action,
                         const std::vector<std::int64_t>& ids) {
  const std::int64_t adminID = caller.ID;
  const bool local = action == "suspend" || action == "unsuspend" || action == "terminate" || action == "delete";
  Json items = Json::array();
  // Every id has its own try block and its own writes, so a failure does not undo the ids before
  // it or stop those after it. An id listed twice is run twice and gets two rows.
  for (std::int64_t id : ids) {
    // A failed power action answers its record as far as it was filled; a local change null.
    Json row{{"id", id}, {"ok", true}, {"data", local ? Json(nullptr) : Json(InstanceActionResponse{})}};
    try {
      // The check stands inside the try block and ahead of the action, so a refusal becomes this
      // id's error row and nothing is done to the instance.
      requireReachOfInstanceOwner(s.db, caller.Role, id);
      if (action == "suspend") {
        row["data"] = AdminSetInstanceStatus(s, id, "suspended", Json{{"suspend_type", "admin"}}, adminID);
      } else if (action == "unsuspend") {
        row["data"] = AdminSetInstanceStatus(s, id, "active", Json{{"suspend_type", nullptr}}, adminID);
      } else if (action == "terminate" || action == "delete") {
        // Both words do the same: the row is kept and its status becomes "terminated".
        row["data"] = AdminSetInstanceStatus(s, id, "terminated", Json::object(), adminID);
      } else {
        row["data"] = AdminInstancePower(s, adminID, id, action);
      }
    } catch (const UpstreamActionRefused& e) {
      row["ok"] = false;
      // Handlers are tried in order, so this specific one comes before the general ones. It can
      // also be reached by a local terminate whose release the node refused: the row then says ok
      // false and carries the refused action, although the instance stays terminated.
      row["data"] = InstanceActionResponse{newUpstreamActionLogResponse(e.Row), e.Row.UpstreamTaskID, std::nullopt};
      row["error"] = e.Error();
    } catch (const HTTPError& e) {
      row["ok"] = false;
      row["error"] = e.Error();
    } catch (const std::exception& e) {
      row["ok"] = false;
      row["error"] = e.what();
    }
    items.push_back(std::move(row));
  }
  // The total counts the rows answered, failures included: three ids with one refusal still give
  // 3.
  return Json{{"items", items}, {"total", items.size()}};
}

InstanceActionResponse AdminInstancePower(const Service& s, std::int64_t adminID, std::int64_t instanceID,
                                          std::string_view action) {
  // The caller gives only an instance id, so the row is read to learn the owner, in whose name the
  // action runs. An unknown id ends here with 404, before anything is sent upstream.
  const Instance instance = loadInstance(s, instanceID);
  return RunPowerAction(s, instance.UserID, instance.ID, action, kActionSourceAdmin,
                        operatorRemark("instance power " + std::string(action), adminID));
}

InstanceActionResponse AdminInstancePluginAction(const Service& s, std::int64_t adminID, std::int64_t instanceID,
                                                 std::string_view action, const Json& payload) {
  const Instance instance = loadInstance(s, instanceID);
  // The literal true admits plugin actions meant for administrators.
  return RunPluginManageAction(s, instance.UserID, instance.ID, action, payload, true, adminID);
}

// ---- one user's instances: reads, console actions, provisioning ----

Json AdminGetUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  // This read stands outside the try block on purpose: a wrong owner has to answer 404. Only a
  // failed read of the user is tolerated, logged when there is a logger, and the reply then goes
  // out without "user".
  Json out = adminInstanceMap(adminUserInstance(s, userID, instanceID));
  try {
    if (auto user = db::FindByID<UserAccount>(s.db, userID)) out["user"] = adminUserMap(*user);
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("admin instance owner read failed", {{"user_id", userID}, {"error", e.what()}});
  }
  return out;
}

InstanceActionResponse AdminCreateUserInstanceNatACL(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                     std::int64_t instanceID, const Json& payload) {
  // The result is not needed; the call throws 404 when the instance is not this user's, before the
  // console operation starts.
  adminUserInstance(s, userID, instanceID);
  return CreateInstanceNatACL(s, userID, instanceID, payload, kActionSourceAdmin,
                              operatorRemark("create NAT ACL", adminID));
}

InstanceActionResponse AdminDeleteUserInstanceNatACL(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                     std::int64_t instanceID, std::int64_t natACLID) {
  adminUserInstance(s, userID, instanceID);
  return DeleteInstanceNatACL(s, userID, instanceID, natACLID, kActionSourceAdmin,
                              operatorRemark("delete NAT ACL", adminID));
}

InstanceActionResponse AdminUserInstancePower(const Service& s, std::int64_t adminID, std::int64_t userID,
                                              std::int64_t instanceID, std::string_view action) {
  adminUserInstance(s, userID, instanceID);
  return RunPowerAction(s, userID, instanceID, action, kActionSourceAdmin,
                        operatorRemark("instance power " + std::string(action), adminID));
}

Json AdminProvisionUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID, std::int64_t instanceID) {
  adminUserInstance(s, userID, instanceID);
  const std::string log = operatorRemark("triggered reprovision", adminID);
  returnToProvisioning(s, instanceID, userID, {{"provision_log", db::Value(log)}});
  // The reply is built from the values just written rather than by a second read, so it holds only
  // these three keys.
  return Json{{"id", instanceID}, {"status", "provisioning"}, {"provision_log", log}};
}

Json AdminProvisionInstance(const Service& s, std::int64_t instanceID) {
  s.requireDB();
  // No owner is given and no extra columns, so the provision_log already stored is left as it was.
  returnToProvisioning(s, instanceID, std::nullopt, {});
  return AdminGetInstance(s, instanceID);
}

}  // namespace orv::commerce
