// The paid change flow (upgrade, new disk, disk resize) and the unpaid disk actions.
#include "domain/commerce/instances/paid_changes.h"

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"

namespace orv::commerce {

namespace {

// How one kind of paid change differs from the others.
struct paidChangeKind {
  std::string_view itemType;
  std::string_view diskKind;  // empty: no disk row
  std::string_view recordFailure;
  std::string_view upstreamFailure;
};

constexpr paidChangeKind kUpgrade{kItemPackageUpgrade, "", "", "upstream upgrade failed: "};
constexpr paidChangeKind kNewDisk{kItemDiskAddon, kDiskKindCreate, "create disk billing record failed: ",
                                  "upstream disk creation failed: "};
constexpr paidChangeKind kDiskResize{kItemDiskResize, kDiskKindResize, "create disk resize billing record failed: ",
                                     "upstream disk resize failed: "};

std::string instanceLockName(std::int64_t instanceID) { return "vexa:instance:" + std::to_string(instanceID); }

// The quote of the instance as read in the paying transaction, at that moment.
using QuoteFn = std::function<Json(const Service& txs, const Instance& inst, db::Time now)>;
// What goes upstream, built from the quote the customer pays.
using BodyFn = std::function<Json(const Service& txs, const Json& quote)>;
// Writes the upstream step as a queued row in the paying transaction.
using QueueFn = std::function<UpstreamActionLog(const Service& txs, std::int64_t orderID, const Json& body)>;

// Disk options a customer may choose beside the size.
const std::initializer_list<std::string_view> kDiskOptions = {"store_id", "driver",   "cache",
                                                              "io",       "iops_min", "iops_max"};

// A disk order's body: the quoted size and the chosen options, nothing else of the request.
Json diskBody(const Json& quote, const Json& payload) {
  Json body = documentedFields(payload, kDiskOptions);
  body["size"] = quoteInt(quote, "size");
  return body;
}

// What the disk row records of the request: the body sent and the billing word. A disk id comes
// from the path or the upstream's reply, never from the request.
Json diskRecordPayload(const Json& body, const Json& payload) {
  Json recorded = body;
  if (Json cycle = documentedFields(payload, {"cycle"}); !cycle.empty()) recorded["cycle"] = cycle["cycle"];
  return recorded;
}

// The slider values an upgrade quote priced for the target: the add-ons the server keeps.
Json quotedSliderValues(const Json& quote) {
  const Json values = jsonMember(quote, "slider_values");
  return values.is_object() ? values : Json::object();
}

// What an upgrade sends: the target package's own configuration with the slider values the quote
// priced (the add-ons the server holds, never the target's minimum in their place), read as
// provisioning reads a product. A provision plugin also gets the target's id, since its bridge
// carries only the instance's current product.
Json upgradeBody(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& quote) {
  const std::optional<Product> target = db::FindByID<Product>(s.db, quoteInt(quote, "target_product_id"));
  if (!target) throw HTTPError(400, "target product is not available for this instance");
  Json body =
      productConfigParams(*target, jsonAnyValue(target->ProvisionConfig), quotedSliderValues(quote), std::nullopt);
  if (pluginRoadProduct(s.db, userInstance(s, userID, instanceID))) body["product_id"] = target->ID;
  return body;
}

// The parameters of the instance's current package with the add-ons it keeps, read as upgradeBody
// reads the target: an upgrade is shown by the values in which the two differ.
Json currentPackageParams(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& quote) {
  const std::optional<Product> current = productAndGroup(s, userInstance(s, userID, instanceID).ProductID).first;
  if (!current) return Json::object();
  return productConfigParams(*current, jsonAnyValue(current->ProvisionConfig), quotedSliderValues(quote),
                             std::nullopt);
}

// The object an upstream reply carries: its `data` object when it wraps one, else the reply
// itself; null when the action recorded no object.
Json reportedPayload(const Json& action) {
  if (!action.is_object()) return nullptr;
  const Json response = action.value("response_payload", Json());
  return response.is_object() ? extractPayload(response) : Json();
}

// The disk the upstream reports in a reply, when the row does not name one yet and the disk can be
// the one this order made.
void recordReportedDisk(const Service& s, std::int64_t instanceID, std::int64_t orderID,
                        const InstanceActionResponse& reply) {
  const Json response = reportedPayload(reply.Action);
  if (!response.is_object()) return;
  for (const char* key : {"diskid", "disk_id"}) {
    auto it = response.find(key);
    if (it == response.end() || it->is_null()) continue;
    if (auto id = remoteObjectID(*it); id && reportedDiskCanBeNew(s, instanceID, orderID, *id)) {
      s.db.Exec("UPDATE instance_disk_addons SET upstream_disk_id = ? WHERE order_id = ? AND upstream_disk_id IS NULL",
                {*id, orderID});
    }
    return;
  }
}

// The step as it stands after its send: the recorded row, or (another sender has it, or the send
// could not be recorded) the row as stored now, which the upstream_actions task settles.
UpstreamActionLog sendPaidStep(const Service& s, const UpstreamActionLog& queued) {
  try {
    if (std::optional<UpstreamActionLog> sent = sendQueuedUpstreamAction(s, queued.ID)) return *sent;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", queued.ID}, {"error", e.what()}});
  }
  std::optional<UpstreamActionLog> now = db::FindByID<UpstreamActionLog>(s.db, queued.ID);
  return now ? *now : queued;
}

// Pays for the change and writes its disk row and its upstream step in one transaction, then
// sends the step. The instance is read and quoted inside that transaction, after the owner's row
// lock: a refund, renewal or other change of the owner committed before is seen, one after it
// waits. A refusal has already refunded the order when it is thrown here; a step whose outcome is
// unknown leaves the order paid for the upstream_actions task to settle.
Json runPaidChange(const Service& s, std::int64_t userID, std::int64_t instanceID, const paidChangeKind& kind,
                   const Json& payload, std::optional<std::int64_t> diskID, const QuoteFn& quoteFn,
                   const BodyFn& bodyFn, const QueueFn& queueStep) {
  s.requireDB();
  requirePaidChangeTimeLeft(userInstance(s, userID, instanceID), std::chrono::system_clock::now());
  TaskExecutionLock lock = acquireNamedLock(s.db, instanceLockName(instanceID));
  if (!lock.held()) throw HTTPError(409, std::string(kPaidChangeBusy));
  // Answered before quoting; the paying transaction checks again under the owner's lock.
  requireNoUndecidedPaidStep(s.db, instanceID);

  Json quote, body;
  UpstreamActionLog queued;
  const AdvancedPaidOrder paid = createAdvancedPaidOrder(
      s, userID, instanceID, kind.itemType,
      [&](const Service& txs) {
        const db::Time now = std::chrono::system_clock::now();
        const Instance inst = userInstance(txs, userID, instanceID);
        requirePaidChangeTimeLeft(inst, now);
        quote = quoteFn(txs, inst, now);
        body = bodyFn(txs, quote);
        return PricedChange{quoteInt(quote, "current_charge"), Json{{"quote", quote}, {"payload", payload}}};
      },
      [&](const Service& txs, const Order& order) {
        if (!kind.diskKind.empty()) {
          createDiskAddonRecord(txs, userID, instanceID, order.ID, kind.diskKind, quote,
                                diskRecordPayload(body, payload), std::nullopt);
        }
        queued = queueStep(txs, order.ID, body);
      });
  const std::int64_t orderID = paid.order.ID;

  const UpstreamActionLog row = sendPaidStep(s, queued);
  if (row.Status == kActionStatusFailed) throwRecordedRefusal(row);
  const InstanceActionResponse reply = instanceActionResponseFromLog(row);
  if (!kind.diskKind.empty()) {
    // Noted after the commit: the change is paid and sent, and the step's row keeps the node's
    // answer, so a failure to note it is logged and never answered as a failed purchase.
    try {
      updateDiskAddonTask(s, orderID, reply.TaskID);
      recordReportedDisk(s, instanceID, orderID, reply);
      if (kind.diskKind == kDiskKindCreate) nameCreatedDisks(s, userInstance(s, userID, instanceID));
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("disk record not updated after its paid step", {{"order_id", orderID}, {"error", e.what()}});
    }
  }
  // A step that finished at once was finalised with its record.
  return paidActionResult(paid.order, paid.balanceAfter, quote, diskID, reply);
}

std::string diskSuffix(std::int64_t diskID, std::string_view rest = "") {
  return "disks/" + std::to_string(diskID) + std::string(rest);
}

}  // namespace

Json paidActionResult(const Order& order, std::int64_t balanceAfter, const Json& quote,
                      std::optional<std::int64_t> diskID, const InstanceActionResponse& reply) {
  auto present = [&](std::initializer_list<const char*> keys) -> std::int64_t {
    for (const char* k : keys) {
      auto it = quote.find(k);
      if (it != quote.end() && !it->is_null()) return int64FromAny(*it).value_or(0);
    }
    return 0;
  };
  const std::int64_t charged = quoteInt(quote, "current_charge");
  const std::int64_t recurring = quoteInt(quote, "recurring_amount");
  // Upgrade quotes carry the renewal amount after the change as new_renew_amount, disk quotes as
  // next_renew_amount.
  const std::int64_t renewAfter = present({"new_renew_amount", "next_renew_amount"});
  const Json& action = reply.Action;
  auto isDowngrade = quote.find("is_downgrade");

  Json r = Json::object();
  r["action"] = action;
  r["status"] = action.is_object() ? action.value("status", Json()) : Json();
  r["taskid"] = reply.TaskID ? Json(*reply.TaskID) : Json(nullptr);
  r["instance_id"] = quoteInt(quote, "instance_id");
  r["charged"] = charged;
  r["amount"] = charged;
  r["balance"] = balanceAfter;
  r["recurring_amount"] = recurring;
  r["new_unit_price"] = quoteInt(quote, "new_unit_price");
  r["next_renew_amount"] = renewAfter;
  r["new_renew_amount"] = renewAfter;
  r["is_downgrade"] = isDowngrade != quote.end() && isDowngrade->is_boolean() && isDowngrade->get<bool>();
  r["source_size"] = present({"source_size", "current_size"});
  r["target_size"] = present({"target_size", "size"});
  r["delta_size"] = quoteInt(quote, "delta_size");
  r["order_id"] = order.ID;
  r["order_no"] = order.OutOrderNo;
  if (diskID) {
    r["diskid"] = *diskID;
  } else if (const Json resp = reportedPayload(action); resp.is_object()) {
    Json disk = nullptr;
    for (const char* k : {"diskid", "disk_id"}) {
      if (resp.contains(k) && !resp[k].is_null()) {
        disk = resp[k];
        break;
      }
    }
    r["diskid"] = disk;
  }
  r["billing"] = Json{{"action_type", action.is_object() ? action.value("action_type", Json()) : Json()},
                      {"amount_cents", charged},
                      {"balance_cents", balanceAfter},
                      {"order_id", order.ID},
                      {"order_no", order.OutOrderNo},
                      {"recurring_cents", recurring}};
  return r;
}

InstanceActionResponse submitDiskActionForOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                                std::string_view action, std::optional<std::int64_t> orderID,
                                                std::string_view method, std::string_view suffix, const Json& payload,
                                                std::string_view remark) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  if (!inst.UpstreamID || *inst.UpstreamID <= 0) throw HTTPError(400, "instance has no upstream resource");
  const std::string path = "/clouds/" + std::to_string(*inst.UpstreamID) + "/" + std::string(suffix);
  return submitInstanceAdvancedActionForOrder(s, inst, action, method, path, payload, remark, orderID);
}

Json UpgradeInstance(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload) {
  Json quoted;  // the quote the body was built from
  return runPaidChange(
      s, userID, instanceID, kUpgrade, payload, std::nullopt,
      [&](const Service& txs, const Instance& inst, db::Time now) {
        // The target is locked (by primary key, to the commit) before it is judged, as its unit of
        // stock is taken: a delete or a change of its road committed first is seen by the quote,
        // and one that comes after waits for this payment and then finds its step.
        if (const std::int64_t target = upgradeTargetID(payload); target > 0) {
          txs.db.QueryRow("SELECT `id` FROM `products` WHERE `id` = ? FOR UPDATE", {target});
        }
        Json quote = upgradeQuoteOf(txs, inst, payload, now);
        // The target's unit of stock is taken with the payment, as checkout takes one.
        takePackageStockUnit(txs, quote);
        return quote;
      },
      [&](const Service& txs, const Json& quote) {
        quoted = quote;
        return upgradeBody(txs, userID, instanceID, quote);
      },
      [&](const Service& txs, std::int64_t orderID, const Json& body) {
        return queueInstancePathForOrder(
            txs, userID, instanceID, "upgrade", "POST", "upgrade", body, "user upgrade instance", orderID,
            expectedPackageChange(currentPackageParams(txs, userID, instanceID, quoted), body));
      });
}

Json CreateInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload) {
  return runPaidChange(
      s, userID, instanceID, kNewDisk, payload, std::nullopt,
      [&](const Service& txs, const Instance& inst, db::Time now) { return diskQuoteOf(txs, inst, payload, now); },
      [&](const Service&, const Json& quote) { return diskBody(quote, payload); },
      [&](const Service& txs, std::int64_t orderID, const Json& body) {
        return queueInstancePathForOrder(txs, userID, instanceID, "disk_create", "POST", "disks", body,
                                         "user create disk", orderID, expectedNewDiskState(quoteInt(body, "size")));
      });
}

Json ResizeInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t diskID,
                        const Json& payload) {
  // A server that is not running or has run out of time, or another customer's disk, is refused
  // before anything is paid or asked of the node.
  const Instance inst = userInstance(s, userID, instanceID);
  requirePaidChangeTimeLeft(inst, std::chrono::system_clock::now());
  requirePluginOffersAction(s, inst, "disk_resize");
  // A plugin server's disks are its plugin's: priced by their paid record alone, named to the
  // plugin in the step's payload. A node's are checked and read there, before the paying
  // transaction, which holds no lock across an outside call.
  const bool viaPlugin = pluginRoadProduct(s.db, inst).has_value();
  std::optional<std::int64_t> listedSize;
  if (!viaPlugin) {
    listedSize = nodeListedDiskSize(s, instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID),
                                    diskID);
  }
  return runPaidChange(
      s, userID, instanceID, kDiskResize, payload, diskID,
      [&](const Service& txs, const Instance& inst, db::Time now) {
        return resizeQuoteOf(txs, inst, diskID, payload, now, listedSize);
      },
      [&](const Service&, const Json& quote) { return diskBody(quote, payload); },
      [&](const Service& txs, std::int64_t orderID, const Json& body) {
        Json sent = body;
        if (viaPlugin) sent["disk_id"] = diskID;
        return queueInstancePathForOrder(txs, userID, instanceID, "disk_resize", "PUT", diskSuffix(diskID, "/resize"),
                                         sent, "user resize disk", orderID,
                                         expectedDiskSizeState(diskID, quoteInt(body, "size")));
      });
}

InstanceActionResponse MountInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         std::int64_t diskID, const Json& payload) {
  const Instance inst = userInstance(s, userID, instanceID);
  requireActiveInstance(inst);
  Json named = payload.is_object() ? payload : Json::object();
  named["disk_id"] = diskID;
  if (auto plugin = runOnPluginRoad(s, inst, "disk_mount", named)) return *plugin;
  instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID);
  return submitDiskActionForOrder(s, userID, instanceID, "disk_mount", std::nullopt, "POST",
                                  diskSuffix(diskID, "/mount"), payload, "user mount disk");
}

InstanceActionResponse DetachInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t diskID) {
  const Instance inst = userInstance(s, userID, instanceID);
  requireActiveInstance(inst);
  if (auto plugin = runOnPluginRoad(s, inst, "disk_detach", Json{{"disk_id", diskID}})) return *plugin;
  instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID);
  return submitDiskActionForOrder(s, userID, instanceID, "disk_detach", std::nullopt, "DELETE",
                                  diskSuffix(diskID, "/detach"), nullptr, "user detach disk");
}

InstanceActionResponse DeleteInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t diskID) {
  requireActiveInstance(userInstance(s, userID, instanceID));
  // A paid create or resize still undecided would, once done, put its disk (deleted meanwhile) back
  // on the renewal price: the delete waits until it is decided.
  requireNoUndecidedPaidStep(s.db, instanceID);
  const Instance owned = userInstance(s, userID, instanceID);
  requirePluginOffersAction(s, owned, "disk_delete");
  // A plugin server's disk is its plugin's to find: named to it in the step's payload.
  const bool viaPlugin = pluginRoadProduct(s.db, owned).has_value();
  if (!viaPlugin) {
    // A paid disk whose create answer named no id is known by it before its delete is recorded.
    nameCreatedDisks(s, instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID));
  }
  // Written before the send and recorded done in one step with the end of the disk's paid rows
  // (endDeletedPaidDisk): a stop in between leaves the step queued for the upstream_actions task.
  const UpstreamActionLog queued = s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    // Checked again after the owner's lock, which a paying transaction holds while it writes its step.
    lockUserForUpdate(tx, userID);
    requireNoUndecidedPaidStep(tx, instanceID);
    // A paid disk still unnamed may be this one: its delete would leave it billed.
    requirePaidDiskIdentified(s.withDB(tx), instanceID, diskID);
    return queueInstancePathForOrder(s.withDB(tx), userID, instanceID, "disk_delete", "DELETE", diskSuffix(diskID),
                                     viaPlugin ? Json{{"disk_id", diskID}} : Json(nullptr), "user delete disk",
                                     std::nullopt);
  });
  afterMoneyCommit("disk_delete");
  const UpstreamActionLog row = sendPaidStep(s, queued);
  if (row.Status == kActionStatusFailed) throwRecordedRefusal(row);
  return instanceActionResponseFromLog(row);
}

}  // namespace orv::commerce
