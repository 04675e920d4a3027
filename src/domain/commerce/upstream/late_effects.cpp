// Given-back paid steps read again for an effect the node shows late.
#include "domain/commerce/upstream/late_effects.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/clock.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/person_queue.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr auto kGivenBackRereadEvery = std::chrono::minutes(5);
constexpr std::string_view kLateEffectForPerson = "退款后上游显示该变更已生效，待管理员处理：";
constexpr std::string_view kLateDiskReleaseRemark = "退款后上游才创建的磁盘，释放";

Json storedExpected(const db::Handle& h, std::int64_t rowID) {
  auto r = h.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (!r || !r->GetOpt<std::string>(0)) return nullptr;
  return http::ParseJSONOrDiscarded<Json>(*r->GetOpt<std::string>(0));
}

// What the node shows of the step's change, in words for the person who decides.
std::string describedEffect(const UpstreamActionLog& row, const Json& expected, std::optional<std::int64_t> disk) {
  const Json want = jsonMember(expected, "disk");
  if (row.ActionType == "disk_create") {
    const std::string size = plainText(jsonMember(want, "size"));
    return disk ? "上游出现新磁盘 " + std::to_string(*disk) + "（" + size + "GB）"
                : "上游出现新的 " + size + "GB 磁盘，无法确定是否为其他已付费磁盘";
  }
  if (row.ActionType == "disk_resize") {
    return "上游磁盘 " + plainText(jsonMember(want, "id")) + " 已扩容至 " + plainText(jsonMember(want, "size")) + "GB";
  }
  if (row.ActionType == "upgrade") {
    const Json pkg = jsonMember(expected, "package");
    return "上游套餐已变更为 " + (pkg.is_object() ? pkg.dump() : std::string("目标配置"));
  }
  return "上游实例的到期时间已延后";
}

// What one reading of a given-back row came to.
enum class LateEffect { None, Released, ForPerson };

// One given-back row: read the node, and act once on a late effect.
LateEffect watchOne(const Service& s, const UpstreamActionLog& row, db::Time now) {
  const auto stamp = [&] {
    s.db.Exec("UPDATE `upstream_action_logs` SET `last_checked_at` = ? WHERE `id` = ?", {now, row.ID});
  };
  const Json expected = storedExpected(s.db, row.ID);
  const std::optional<Instance> instance = row.InstanceID ? db::FindByID<Instance>(s.db, *row.InstanceID) : std::nullopt;
  // A released server took whatever it held with it; a change of the same kind delivered since
  // (the owner bought it again) is what the node shows now.
  if (!instance || instance->Status == "terminated" || !instance->UpstreamID ||
      (row.ActionType != "disk_create" &&
       s.db.QueryRow("SELECT id FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? AND `id` > ? "
                     "AND `status` IN ('success', 'no_task', 'submitted', 'running', 'queued') LIMIT 1",
                     {instance->ID, row.ActionType, row.ID}))) {
    stamp();
    return LateEffect::None;
  }
  UpstreamInstanceReading read;
  try {
    read = readUpstreamInstance(s, row);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception&) {
    stamp();  // read again by a later run
    return LateEffect::None;
  }
  if (read.status == 404 || !read.detail.is_object()) {
    stamp();
    return LateEffect::None;
  }
  std::optional<std::int64_t> disk;
  if (row.ActionType == "disk_create") {
    // A disk the owner paid for since (named by its create) is no late effect of this one.
    nameCreatedDisks(s, *instance);
    const lateCreatedDisk late = lateDiskOfGivenBackCreate(s, instance->ID, read.detail, expected);
    if (!late.shown) {
      stamp();
      return LateEffect::None;
    }
    disk = late.id;
  } else if (readExpectedEffect(read.detail, expected).shown != EffectShown::Yes) {
    stamp();
    return LateEffect::None;
  }
  const std::string effect = describedEffect(row, expected, disk);
  std::optional<std::int64_t> release;
  bool acted = false;
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::vector<UpstreamActionLog> locked = db::Find<UpstreamActionLog>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {row.ID});
    if (locked.empty()) return;
    const Json current = storedExpected(tx, row.ID);
    if (current.is_object() && current.contains("late_effect")) return;  // another run acted on it
    acted = true;
    Json late{{"what", effect}, {"seen_at", db::FormatRFC3339(now)}};
    if (disk) {
      const UpstreamActionLog queued = queueInstancePathAction(
          txs, *instance, "disk_delete", kActionSourceSystem, std::nullopt, std::nullopt, "DELETE",
          "/clouds/" + std::to_string(*instance->UpstreamID) + "/disks/" + std::to_string(*disk), nullptr,
          std::string(kLateDiskReleaseRemark) + "（步骤 #" + std::to_string(row.ID) + "）");
      release = queued.ID;
      late["disk_id"] = *disk;
      late["release_id"] = queued.ID;
      tx.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ?, `error_message` = ?, `last_checked_at` = ?, "
              "`updated_at` = ? WHERE `id` = ?",
              {withLateEffect(current, late).dump(),
               locked.front().ErrorMessage.value_or("") + "；" + effect + "，已提交释放（步骤 #" +
                   std::to_string(queued.ID) + "）",
               now, now, row.ID});
      return;
    }
    const std::string note = std::string(kLateEffectForPerson) + effect;
    tx.Exec("UPDATE `upstream_action_logs` SET `status` = 'failed', `expected_state` = ?, `error_message` = ?, "
            "`last_checked_at` = ?, `completed_at` = ?, `updated_at` = ? WHERE `id` = ?",
            {withLateEffect(current, late).dump(), note, now, now, now, row.ID});
    db::UpdateColumns<Instance>(tx, instance->ID, {{"provision_log", db::Value(note)}});
  });
  if (!acted) return LateEffect::None;
  if (s.logger) s.logger->Warn("given back paid step shown applied late", {{"action_id", row.ID}, {"effect", effect}});
  if (release) {
    // A stop here leaves the release queued: the next run of the task sends it.
    afterMoneyCommit("late_disk_release");
    sendQueuedUpstreamActions(s, {*release});
    return LateEffect::Released;
  }
  if (const std::optional<UpstreamActionLog> handed = db::FindByID<UpstreamActionLog>(s.db, row.ID)) {
    noteIfAwaitingPerson(s, *handed);
  }
  return LateEffect::ForPerson;
}

constexpr std::string_view kOutcomeDelivered = "delivered";
constexpr std::string_view kOutcomeWaived = "waived";
constexpr std::string_view kOutcomeNotDelivered = "not_delivered";
constexpr std::string_view kLateEffectOutcomes =
    R"(outcome is required for a change the upstream applied after its money went back: "delivered" )"
    R"((bill it), "waived" (keep it free) or "not_delivered" (send the old package back))";

constexpr std::string_view kEndedNothingToBill =
    R"(the server has been released since: the change ended with it and there is nothing to bill or send )"
    R"(back; close it with "waived" or "not_delivered")";

// Whether the change's server has ended (released, or no longer at the node): nothing of the
// change is left to bill or to send back.
bool serverEnded(const std::optional<Instance>& inst) {
  return !inst || !isLiveInstanceStatus(inst->Status) || !inst->UpstreamID;
}

// The late effect a row holds: its expected state's "late_effect" object, and whether a person has
// to decide it (a change billed or sent back; a disk already released, or a node's due date, which
// the shop's term does not follow, needs no decision).
struct heldLateEffect {
  Json expected;
  Json effect;
  bool forPerson = false;
};
std::optional<heldLateEffect> lateEffectOf(const db::Handle& h, const UpstreamActionLog& row) {
  const Json expected = storedExpected(h, row.ID);
  const Json effect = jsonMember(expected, "late_effect");
  if (!effect.is_object()) return std::nullopt;
  const bool billable = row.ActionType == "upgrade" || row.ActionType == "disk_resize" ||
                        (row.ActionType == "disk_create" && !effect.contains("release_id"));
  return heldLateEffect{expected, effect, billable && row.OrderID.has_value()};
}

// Under the row's lock: the row as stored, still holding an undecided late effect for a person.
// A decision already taken answers `decided` (the same outcome) or 409 (another one).
struct lockedLateEffect {
  UpstreamActionLog row;
  Json expected;
  bool decided = false;
};
lockedLateEffect lockUndecided(const db::Handle& tx, std::int64_t rowID, std::string_view outcome) {
  std::vector<UpstreamActionLog> rows = db::Find<UpstreamActionLog>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {rowID});
  if (rows.empty()) throw HTTPError(404, "record not found");
  lockedLateEffect out{rows.front(), storedExpected(tx, rowID)};
  const Json decision = jsonMember(jsonMember(out.expected, "late_effect"), "decision");
  if (decision.is_string()) {
    if (decision.get<std::string>() != outcome) {
      throw HTTPError(409, "该上游变更已按 " + decision.get<std::string>() + " 处理，不能改为其他结果");
    }
    out.decided = true;
  }
  return out;
}

// Closes the locked row with the decision: manual_handled, its remark saying what was done.
void recordDecision(const db::Handle& tx, const lockedLateEffect& locked, std::string_view outcome, Json detail,
                    const std::string& done, std::string_view remark) {
  const db::Time now = db::DatabaseNow(tx);
  Json effect = jsonMember(locked.expected, "late_effect");
  effect["decision"] = std::string(outcome);
  effect["decided_at"] = db::FormatRFC3339(now);
  for (auto& [key, value] : detail.items()) effect[key] = value;
  const std::string typed(TrimSpace(remark));
  tx.Exec("UPDATE `upstream_action_logs` SET `status` = 'manual_handled', `expected_state` = ?, `remark` = ?, "
          "`completed_at` = ?, `last_checked_at` = ?, `updated_at` = ? WHERE `id` = ?",
          {withLateEffect(locked.expected, effect).dump(), typed.empty() ? done : done + "；" + typed, now, now, now,
           locked.row.ID});
}

// The given-back order's item: its type and detail ({quote, payload}).
struct givenBackItem {
  std::string type;
  Json detail;
  std::int64_t instanceID = 0;
};
givenBackItem givenBackItemOf(const Order& order) {
  const AdvancedOrderItem item = advancedOrderSnapshot(order);
  const Json items = http::ParseJSONOrDiscarded<Json>(order.ItemsSnapshot.bytes());
  const Json detail = items.is_array() && !items.empty() ? jsonMember(items.front(), "detail") : Json();
  return {item.type, detail.is_object() ? detail : Json{{"quote", item.snapshot}},
          quoteInt(item.snapshot, "instance_id")};
}

// Raised under the row's lock when another call decided the row first: its payment rolls back.
struct alreadyDecided : std::runtime_error {
  alreadyDecided() : std::runtime_error("late effect already decided") {}
};

// "delivered" or "waived": the order paid again (or at 0) and finalised, with the decision.
void billLateEffect(const Service& s, const UpstreamActionLog& row, std::string_view outcome, std::string_view remark) {
  const std::optional<Order> givenBack = db::FindByID<Order>(s.db, *row.OrderID);
  if (!givenBack) throw HTTPError(409, "该上游变更的原订单不存在，无法补收");
  const givenBackItem item = givenBackItemOf(*givenBack);
  const bool waived = outcome == kOutcomeWaived;
  const std::int64_t amount = waived ? 0 : orderPaidAmount(*givenBack);
  lockedLateEffect locked;
  Json priced;  // the new order's detail
  try {
    createAdvancedPaidOrder(
        s, givenBack->UserID, item.instanceID, item.type,
        [&](const Service& txs) {
          // After the owner's lock, as every payment: the row, then the products.
          locked = lockUndecided(txs.db, row.ID, outcome);
          if (locked.decided) throw alreadyDecided();
          // Under the owner's lock, which every release of the server takes first.
          if (serverEnded(db::FindByID<Instance>(txs.db, item.instanceID))) {
            throw HTTPError(409, std::string(kEndedNothingToBill));
          }
          Json detail = item.detail;
          if (item.type == kItemPackageUpgrade) {
            Json quote = jsonMember(detail, "quote");
            quote.erase(std::string(kTargetStockTakenKey));
            // The server already runs the target: a sold-out target gives no unit, and refuses nothing.
            takePackageStockUnitIfAny(txs, quote);
            detail["quote"] = quote;
          }
          priced = detail;
          return PricedChange{amount, detail};
        },
        [&](const Service& txs, const Order& order) {
          if (item.type == kItemDiskAddon || item.type == kItemDiskResize) {
            createDiskAddonRecord(txs, order.UserID, item.instanceID, order.ID,
                                  item.type == kItemDiskAddon ? kDiskKindCreate : kDiskKindResize,
                                  jsonMember(priced, "quote"), jsonMember(priced, "payload"), std::nullopt);
          }
          finalizeAdvancedPaidOrderTx(txs, order.ID);
          const std::string done = waived ? "上游延迟生效的变更已免费保留，订单 " + order.OutOrderNo
                                          : "上游延迟生效的变更已补收，订单 " + order.OutOrderNo;
          recordDecision(txs.db, locked, outcome, Json{{"order_id", order.ID}, {"order_no", order.OutOrderNo}}, done,
                         remark);
        });
  } catch (const alreadyDecided&) {
    return;  // decided the same way by another call: answered as it stands
  }
  if (s.logger) {
    s.logger->Info("late upstream change billed",
                   {{"action_id", row.ID}, {"outcome", std::string(outcome)}, {"amount_cents", amount}});
  }
}

// "not_delivered" of an upgrade: the instance's own package sent back to the node, with the decision.
void sendOldPackageBack(const Service& s, const UpstreamActionLog& row, std::string_view remark) {
  if (row.ActionType != "upgrade") {
    throw HTTPError(409, R"(a disk cannot be shrunk or taken back here: choose "delivered" or "waived", )"
                         R"(or release it at the node)");
  }
  const std::optional<Instance> read = db::FindByID<Instance>(s.db, row.InstanceID.value_or(0));
  if (!read) throw HTTPError(409, std::string(kEndedNothingToBill));
  std::optional<std::int64_t> queued;
  s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    // The owner first, as every release of the server and every paid change locks it: the server
    // is read as it stands, and no other package step starts beside this one.
    tx.Query("SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE", {read->UserID});
    const lockedLateEffect locked = lockUndecided(tx, row.ID, kOutcomeNotDelivered);
    if (locked.decided) return;
    const std::optional<Instance> inst = db::FindByID<Instance>(tx, read->ID);
    if (serverEnded(inst)) throw HTTPError(409, std::string(kEndedNothingToBill));
    requireNoUndecidedPaidStep(tx, inst->ID);
    const std::optional<Order> givenBack = db::FindByID<Order>(tx, *row.OrderID);
    if (!givenBack) throw HTTPError(409, "该上游变更的原订单不存在");
    const Json quote = jsonMember(givenBackItemOf(*givenBack).detail, "quote");
    const Json held = jsonMember(quote, "slider_values");
    const Json sliders = held.is_object() ? held : Json::object();
    const std::optional<Product> current = db::FindByID<Product>(tx, inst->ProductID);
    const std::optional<Product> target = db::FindByID<Product>(tx, quoteInt(quote, "target_product_id"));
    if (!current) throw HTTPError(409, "实例的套餐已不存在，无法退回");
    const Json body = productConfigParams(*current, jsonAnyValue(current->ProvisionConfig), sliders, std::nullopt);
    const Json shown = target ? productConfigParams(*target, jsonAnyValue(target->ProvisionConfig), sliders, std::nullopt)
                              : Json::object();
    const UpstreamActionLog step = queueInstancePathAction(
        txs, *inst, "upgrade", kActionSourceAdmin, std::nullopt, std::nullopt, "POST",
        "/clouds/" + std::to_string(*inst->UpstreamID) + "/upgrade", body,
        "退款后上游才生效的套餐变更，退回原套餐（步骤 #" + std::to_string(row.ID) + "）", expectedPackageChange(shown, body));
    queued = step.ID;
    recordDecision(tx, locked, kOutcomeNotDelivered, Json{{"send_back_id", step.ID}},
                   "已提交退回原套餐（步骤 #" + std::to_string(step.ID) + "）", remark);
  });
  if (!queued) return;
  // A stop here leaves the step queued: the next run of the task sends it.
  afterMoneyCommit("late_change_send_back");
  sendQueuedUpstreamActions(s, {*queued});
}

// "waived" or "not_delivered" of a change whose server has ended since: the row is closed with the
// decision, and nothing is billed or sent.
void closeEndedLateEffect(const Service& s, const UpstreamActionLog& row, std::string_view outcome,
                          std::string_view remark) {
  s.db.Transaction([&](db::Handle tx) {
    const lockedLateEffect locked = lockUndecided(tx, row.ID, outcome);
    if (locked.decided) return;
    recordDecision(tx, locked, outcome, Json{{"server_ended", true}}, "实例已释放，上游变更随之结束，无需补收或退回",
                   remark);
  });
}

}  // namespace

bool decideLateEffect(const Service& s, std::int64_t rowID, std::string_view status, std::string_view remark,
                      std::string_view outcome) {
  s.requireDB();
  const std::optional<UpstreamActionLog> row = db::FindByID<UpstreamActionLog>(s.db, rowID);
  if (!row) return false;
  const std::optional<heldLateEffect> held = lateEffectOf(s.db, *row);
  if (!held || !held->forPerson) return false;
  const Json decision = jsonMember(held->effect, "decision");
  if (decision.is_string()) {
    // Decided: the same outcome again is answered as it stands, another one refused (409).
    if (status != kActionStatusManualHandled || outcome.empty()) return false;
    lockUndecided(s.db, rowID, outcome);
    return true;
  }
  if (row->Status != kActionStatusFailed) return false;
  if (status == kActionStatusSubmitted) return false;  // a retry is refused as for any settled step
  if (status != kActionStatusManualHandled) {
    throw HTTPError(409, "上游在退款后才执行了该变更，请通过标记处理并选择 delivered、waived 或 not_delivered");
  }
  const bool known = outcome == kOutcomeDelivered || outcome == kOutcomeWaived || outcome == kOutcomeNotDelivered;
  // A released server is final: its change ended with it.
  if (known && serverEnded(db::FindByID<Instance>(s.db, row->InstanceID.value_or(0)))) {
    if (outcome == kOutcomeDelivered) throw HTTPError(409, std::string(kEndedNothingToBill));
    closeEndedLateEffect(s, *row, outcome, remark);
  } else if (outcome == kOutcomeDelivered || outcome == kOutcomeWaived) {
    billLateEffect(s, *row, outcome, remark);
  } else if (outcome == kOutcomeNotDelivered) {
    sendOldPackageBack(s, *row, remark);
  } else {
    throw HTTPError(400, std::string(kLateEffectOutcomes));
  }
  return true;
}

LateEffectsSeen watchGivenBackSteps(const Service& s, std::int64_t limit) {
  s.requireDB();
  // The database's clock: the watch window and the reading stamps are judged alike by every process.
  const db::Time now = db::DatabaseNow(s.db);
  const std::vector<UpstreamActionLog> rows = db::Find<UpstreamActionLog>(
      s.db,
      "WHERE status IN ('failed', 'manual_handled') AND effects_applied_at IS NOT NULL "
      "AND action_type IN " + std::string(kPaidStepTypesSQL) + " "
      "AND COALESCE(request_method, '') <> ? "
      "AND JSON_CONTAINS_PATH(expected_state, 'one', '$.given_back_at') "
      "AND NOT JSON_CONTAINS_PATH(expected_state, 'one', '$.late_effect') "
      "AND completed_at >= ? AND (last_checked_at IS NULL OR last_checked_at <= ?) "
      "ORDER BY last_checked_at ASC, id ASC LIMIT ?",
      {std::string(kActionMethodPlugin), now - kLateEffectWatch, now - kGivenBackRereadEvery, limit});
  LateEffectsSeen seen;
  for (const UpstreamActionLog& row : rows) {
    try {
      const LateEffect found = watchOne(s, row, now);
      if (found != LateEffect::None) ++seen.seen;
      if (found == LateEffect::ForPerson) ++seen.handedToPerson;
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("given back paid step not read", {{"action_id", row.ID}, {"error", e.what()}});
    }
  }
  return seen;
}

}  // namespace orv::commerce
