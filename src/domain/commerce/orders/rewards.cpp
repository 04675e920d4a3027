/*
 * Credits a paid purchase to its buyer: point rewards for the instances, a spend event for the
 * order, and the membership total and level derived from such events. Two routes lead to the same
 * rows. createSelfPurchaseRewards and recordServerPurchaseSpendEvent look up and write step by
 * step; readCheckoutMembershipInputs collects what exists first, and recordCheckoutMembership then
 * writes from it under one membership lock. Both build their rows with the same helpers, so a
 * repeated run finds them by the same keys. The spend event has to be written before the sums are
 * taken, or the purchase is missing from the total and the level.
 */
#include "domain/commerce/orders/rewards.h"

#include <cstdio>
#include <optional>
#include <string>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/coupons.h"
#include "domain/commerce/orders/points_ledger.h"

namespace orv::commerce {

namespace {

// Basis points to a percentage with two decimals: 550 gives "5.50".
std::string percentText(std::int64_t rateBps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(rateBps) / 100);
  return buf;
}

// Sums the user's spend in cents over event types that are enabled now, so disabling a type takes
// its past events out of the next sum as well. `since` is inclusive; without it the whole history
// counts.
std::int64_t countedSpend(const db::Handle& h, std::int64_t userID, std::optional<db::Time> since) {
  std::string sql =
      "SELECT CAST(COALESCE(SUM(e.amount_cents), 0) AS SIGNED) FROM user_spend_events e "
      "JOIN spend_event_type_configs c ON c.code = e.event_type AND c.enabled = 1 WHERE e.user_id = ?";
  std::vector<db::Value> params{db::Value(userID)};
  if (since) {
    sql += " AND e.created_at >= ?";
    params.emplace_back(*since);
  }
  // An aggregate without GROUP BY returns one row even for a user with no events, so the result
  // can be dereferenced; a negative sum is reported as 0.
  return maxInt(h.QueryRow(sql, params)->Get<std::int64_t>(0), 0);
}

// Fills the row in memory only. Both reward routes use it, so remark and payload keep one format.
// `calc` must come from the same `amountCents`, since rate, points and amount are stored side by
// side.
PointReward selfPurchaseRewardRow(std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                                  std::optional<std::int64_t> instance, std::int64_t amountCents,
                                  const std::string& source, std::string_view status,
                                  const selfPurchaseRewardCalc& calc) {
  PointReward r;
  r.UserID = userID;
  r.OrderID = orderID;
  r.InstanceID = instance;
  r.SourceType = source;
  r.Status = status.empty() ? "pending" : std::string(status);
  r.AmountCents = amountCents;
  r.RewardRate = calc.rate;
  r.Points = calc.points;
  r.RefNo = std::string(orderNo);
  r.Remark = "self purchase points reward, rate " + percentText(calc.rate) + "%, claimable after provisioning";
  // A reward without an instance carries an explicit JSON null here, matching the NULL in its
  // column.
  const Json instanceJson = instance ? Json(*instance) : Json(nullptr);
  r.PayloadSnapshot = db::JSONRaw(Json{{"reward_cents", calc.rewardCents}, {"instance_id", instanceJson}}.dump());
  return r;
}

// The type starts enabled because the spend sums join on enabled types; otherwise the first events
// recorded under it would count for nothing.
SpendEventTypeConfig spendEventTypeConfigRow(std::string_view code) {
  SpendEventTypeConfig c;
  c.Code = std::string(code);
  c.Label = "Server purchase";
  c.Description = "Server purchase effective spend";
  c.Enabled = true;
  c.SortOrder = 10;
  return c;
}

// The key under which an order's purchase is looked up before it is recorded: order number "A1"
// gives "A1:server_purchase". Changing the format would make orders already recorded look new and
// count them twice.
std::string serverPurchaseEventKey(std::string_view orderNo) { return std::string(orderNo) + ":server_purchase"; }

// What counts as spend is the final amount; the total and the discount are kept in the payload for
// reference and enter no sum.
UserSpendEvent serverPurchaseEvent(std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                                   std::int64_t finalAmount, std::int64_t totalAmount, std::int64_t discountAmount) {
  UserSpendEvent e;
  e.UserID = userID;
  e.EventType = std::string(kServerPurchase);
  e.EventKey = serverPurchaseEventKey(orderNo);
  e.AmountCents = finalAmount;
  e.OrderID = orderID;
  e.RefNo = std::string(orderNo);
  e.Remark = "purchase service " + std::string(orderNo);
  e.PayloadSnapshot = db::JSONRaw(
      Json{{"total_amount", totalAmount}, {"discount_amount", discountAmount}, {"final_amount", finalAmount}}.dump());
  return e;
}

// FOR UPDATE holds the row until the surrounding transaction ends, so call this inside one. Should
// a user have several rows, the lowest id is taken, which keeps callers on the same row.
std::optional<UserMembership> lockedMembershipOf(const db::Handle& h, std::int64_t userID) {
  std::vector<UserMembership> rows =
      db::Find<UserMembership>(h, "WHERE user_id = ? ORDER BY id LIMIT 1 FOR UPDATE", {userID});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The buyer's membership row, locked; created at the entry level (the enabled level of rank 0)
// when missing, as getOrCreateMembership creates it.
UserMembership lockOrCreateMembership(const db::Handle& h, std::int64_t userID, const std::vector<MemberLevel>& levels) {
  if (auto found = lockedMembershipOf(h, userID)) return *found;
  UserMembership m;
  m.UserID = userID;
  for (const MemberLevel& l : levels) {
    // Among several enabled levels of rank 0 the lowest id wins. With none, the membership is
    // created without a level and earns at rate 0.
    if (l.Enabled && l.Level == 0 && (!m.MemberLevelID || l.ID < *m.MemberLevelID)) m.MemberLevelID = l.ID;
  }
  try {
    db::Insert(h, m);
  } catch (const db::Error& e) {
    // A concurrent first use inserted it; our insert waited for that transaction to end.
    if (!e.IsDuplicateKey()) throw;
    // A locking read returns the latest committed row even where a plain read would still use an
    // older snapshot. If there is still no row, the duplicate was not this user's membership and
    // the error goes on to the caller.
    if (auto found = lockedMembershipOf(h, userID)) return *found;
    throw;
  }
  return m;
}

}  // namespace

// Ten points for each reward cent: 10000 cents at 500 basis points give 500 reward cents and 5000
// points. A rate of zero or less gives nothing.
selfPurchaseRewardValue selfPurchaseReward(std::int64_t amountCents, std::int64_t rateBps) {
  if (rateBps <= 0) return {};
  const std::int64_t cents = applyBasisPoints(amountCents, rateBps);
  return {cents * 10, cents};
}

// Uses the level the buyer holds at the moment of the call. An amount of zero or less returns
// before the membership is touched, so it creates none; a missing level leaves the rate at 0.
selfPurchaseRewardCalc calculateSelfPurchaseReward(const Service& s, std::int64_t userID, std::int64_t amountCents) {
  if (amountCents <= 0) return {};
  const UserMembership m = getOrCreateMembership(s, userID);
  std::int64_t rate = 0;
  if (m.MemberLevelID) {
    if (auto level = db::FindByID<MemberLevel>(s.db, *m.MemberLevelID)) rate = level->PointsCashbackRate;
  }
  const selfPurchaseRewardValue v = selfPurchaseReward(amountCents, rate);
  return {v.points, rate, v.rewardCents};
}

// Writes at most one reward per order, instance and source type through the lookup below, so a
// repeated call leaves the first row and its rate alone. An instance id of 0 or less means a
// reward for the order as a whole, stored with NULL.
void createSelfPurchasePointReward(const Service& s, std::int64_t userID, std::int64_t orderID,
                                   std::string_view orderNo, std::int64_t instanceID, std::int64_t amountCents,
                                   std::string_view sourceType, std::string_view status) {
  s.requireDB();
  const std::string source(sourceType.empty() ? kServerPurchase : sourceType);
  const std::optional<std::int64_t> instance = instanceID > 0 ? std::optional(instanceID) : std::nullopt;
  const db::Value instanceParam = instance ? db::Value(*instance) : db::Value();
  // `<=>` treats two NULLs as equal. With a plain `=` an existing reward without an instance would
  // never match and the check would miss it.
  if (s.db.QueryRow("SELECT id FROM point_rewards WHERE order_id = ? AND instance_id <=> ? AND source_type = ? LIMIT 1",
                    {orderID, instanceParam, source})) {
    return;
  }
  const selfPurchaseRewardCalc calc = calculateSelfPurchaseReward(s, userID, amountCents);
  // No row is written for zero points, so a later call for the same instance calculates again.
  if (calc.points <= 0) return;

  PointReward r = selfPurchaseRewardRow(userID, orderID, orderNo, instance, amountCents, source, status, calc);
  insertOnce(s.db, r);
}

// Splits the amount paid over the instances by their base amounts and rewards each share
// separately. shares[i] belongs to instances[i], so the bases must be collected in that order.
void createSelfPurchaseRewards(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                               const std::vector<createdInstance>& instances, std::int64_t finalAmount,
                               std::int64_t afterCoupon) {
  if (instances.empty() || finalAmount <= 0 || afterCoupon <= 0) return;
  std::vector<std::int64_t> bases;
  bases.reserve(instances.size());
  for (const createdInstance& ci : instances) bases.push_back(ci.baseAmount);
  const std::vector<std::int64_t> shares = allocateFinalAmounts(bases, finalAmount, afterCoupon);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (shares[i] <= 0) continue;
    createSelfPurchasePointReward(s, userID, orderID, orderNo, instances[i].instance.ID, shares[i], kServerPurchase,
                                  "pending");
  }
}

// Looks for the code whether or not it is enabled: a type that was switched off stays off and its
// events stay uncounted.
void ensureSpendEventTypeConfig(const Service& s, std::string_view code) {
  s.requireDB();
  if (s.db.QueryRow("SELECT id FROM spend_event_type_configs WHERE code = ? LIMIT 1", {std::string(code)})) return;
  SpendEventTypeConfig c = spendEventTypeConfigRow(code);
  insertOnce(s.db, c);
}

// Runs type, event and recalculation in one transaction, so the event and the new total commit
// together. When the event already exists only the insert is skipped; the total is still
// recalculated, which makes a repeat harmless to the sum.
void recordServerPurchaseSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID,
                                    std::string_view orderNo, std::int64_t finalAmount, std::int64_t totalAmount,
                                    std::int64_t discountAmount) {
  if (finalAmount == 0) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    ensureSpendEventTypeConfig(txs, kServerPurchase);
    if (!txs.db.QueryRow("SELECT id FROM user_spend_events WHERE event_key = ? LIMIT 1",
                         {serverPurchaseEventKey(orderNo)})) {
      UserSpendEvent e = serverPurchaseEvent(userID, orderID, orderNo, finalAmount, totalAmount, discountAmount);
      insertOnce(txs.db, e);
    }
    recalculateMembershipSpent(txs, userID);
  });
}

// Takes no locks; the answers describe the moment of reading. For an amount of zero or less
// `needed` keeps its default and recordCheckoutMembership is expected to do nothing.
checkoutMembershipInputs readCheckoutMembershipInputs(const Service& s, std::int64_t orderID,
                                                      std::string_view orderNo, std::int64_t finalAmount) {
  checkoutMembershipInputs in;
  if (finalAmount <= 0) return in;
  const db::Handle& h = s.db;
  in.needed = true;
  // Disabled levels are read too: a member may still hold one and earn at its rate, while the
  // choice of a new level filters them out.
  in.levels = db::Find<MemberLevel>(h, "ORDER BY id");
  in.spendTypeExists = h.QueryRow("SELECT id FROM spend_event_type_configs WHERE code = ? LIMIT 1",
                                  {std::string(kServerPurchase)})
                           .has_value();
  for (const db::Row& row : h.Query("SELECT instance_id FROM point_rewards WHERE order_id = ? AND source_type = ?",
                                    {orderID, std::string(kServerPurchase)})) {
    // A NULL instance id goes in as an empty optional, the same form recordCheckoutMembership
    // looks up for an instance id of 0 or less.
    in.rewardedInstances.insert(row.GetOpt<std::int64_t>(0));
  }
  in.spendEventExists =
      h.QueryRow("SELECT id FROM user_spend_events WHERE event_key = ? LIMIT 1", {serverPurchaseEventKey(orderNo)})
          .has_value();
  return in;
}

// Needs a transaction, since the membership lock must last until the final update. `locked` is the
// buyer's membership row if the caller already holds it; otherwise it is locked or created here.
void recordCheckoutMembership(const Service& s, const checkoutMembershipInputs& in, std::int64_t userID,
                              std::int64_t orderID, std::string_view orderNo,
                              const std::vector<createdInstance>& instances, std::int64_t finalAmount,
                              std::int64_t afterCoupon, std::int64_t totalAmount, std::int64_t discountAmount,
                              std::optional<UserMembership> locked) {
  if (!in.needed) return;
  const db::Handle& h = s.db;
  const UserMembership m = locked ? std::move(*locked) : lockOrCreateMembership(h, userID, in.levels);
  auto levelOf = [&](std::int64_t id) -> const MemberLevel* {
    for (const MemberLevel& l : in.levels) {
      if (l.ID == id) return &l;
    }
    return nullptr;
  };

  if (!instances.empty() && afterCoupon > 0) {
    // The rate comes from the level held before this purchase is counted. A purchase that lifts
    // the buyer to a higher level therefore still earns at the old rate.
    std::int64_t rate = 0;
    if (m.MemberLevelID) {
      if (const MemberLevel* level = levelOf(*m.MemberLevelID)) rate = level->PointsCashbackRate;
    }
    std::vector<std::int64_t> bases;
    bases.reserve(instances.size());
    for (const createdInstance& ci : instances) bases.push_back(ci.baseAmount);
    const std::vector<std::int64_t> shares = allocateFinalAmounts(bases, finalAmount, afterCoupon);
    const std::string source(kServerPurchase);
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (shares[i] <= 0) continue;
      const std::int64_t instanceID = instances[i].instance.ID;
      const std::optional<std::int64_t> instance = instanceID > 0 ? std::optional(instanceID) : std::nullopt;
      if (in.rewardedInstances.count(instance)) continue;
      const selfPurchaseRewardValue v = selfPurchaseReward(shares[i], rate);
      if (v.points <= 0) continue;
      PointReward r = selfPurchaseRewardRow(userID, orderID, orderNo, instance, shares[i], source, "pending",
                                            {v.points, rate, v.rewardCents});
      insertOnce(h, r);
    }
  }

  if (!in.spendTypeExists) {
    SpendEventTypeConfig c = spendEventTypeConfigRow(kServerPurchase);
    insertOnce(h, c);
  }
  if (!in.spendEventExists) {
    UserSpendEvent e = serverPurchaseEvent(userID, orderID, orderNo, finalAmount, totalAmount, discountAmount);
    insertOnce(h, e);
  }

  // Both sums in one statement; the membership row is held, so they include every committed
  // event of the buyer's, as recalculateMembershipSpent's do.
  const db::Time quarterStart = currentQuarterStart(std::chrono::system_clock::now());
  // One pass gives the lifetime and the quarter sum. With 30000 cents from last quarter and 20000
  // from this one they are 50000 and 20000; total_spent takes the first, the level is chosen by
  // the second.
  const auto sums = h.QueryRow(
      "SELECT CAST(COALESCE(SUM(e.amount_cents), 0) AS SIGNED), "
      "CAST(COALESCE(SUM(CASE WHEN e.created_at >= ? THEN e.amount_cents ELSE 0 END), 0) AS SIGNED) "
      "FROM user_spend_events e "
      "JOIN spend_event_type_configs c ON c.code = e.event_type AND c.enabled = 1 WHERE e.user_id = ?",
      {quarterStart, userID});
  db::Assignments set{{"total_spent", db::Value(maxInt(sums->Get<std::int64_t>(0), 0))}};
  // A locked level is left as it is, but total_spent is still refreshed.
  if (!m.MemberLevelLocked) {
    const std::int64_t quarter = maxInt(sums->Get<std::int64_t>(1), 0);
    const MemberLevel* best = nullptr;
    for (const MemberLevel& l : in.levels) {
      if (!l.Enabled || l.MinTotalSpent > quarter) continue;
      // The highest rank within reach wins, and the lowest id on a tie, the same order as the SQL
      // in recalculateMembershipSpent. Keep the two in step, or the routes would assign different
      // levels.
      if (!best || l.Level > best->Level || (l.Level == best->Level && l.ID < best->ID)) best = &l;
    }
    // The level follows the current quarter, so it can go down as well as up, and upgraded_at is
    // set on either change. If no level qualifies, or the hold returns false, the present level
    // stays.
    if (best && m.MemberLevelID != best->ID && holdMemberLevelToGive(h, best->ID)) {
      set.emplace_back("member_level_id", db::Value(best->ID));
      set.emplace_back("upgraded_at", db::Value(db::Now()));
    }
  }
  db::UpdateColumns<UserMembership>(h, m.ID, set);
}

// Rebuilds total and level from the events instead of adding to stored values, so running it again
// gives the same result for the same events and quarter.
void recalculateMembershipSpent(const Service& s, std::int64_t userID) {
  auto recalculate = [&](const Service& txs) {
    const db::Handle& h = txs.db;
    const UserMembership found = getOrCreateMembership(txs, userID);
    // The row lock orders concurrent recalculations of one user: the later one waits and then (at
    // READ COMMITTED) sums the earlier one's committed event too, so no total is lost.
    std::vector<UserMembership> locked = db::Find<UserMembership>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {found.ID});
    // The row was found without this lock and may be gone by now; then there is nothing to update.
    if (locked.empty()) return;
    const UserMembership& m = locked.front();

    db::Assignments set{{"total_spent", db::Value(countedSpend(h, userID, std::nullopt))}};
    if (!m.MemberLevelLocked) {
      const std::int64_t quarter = countedSpend(h, userID, currentQuarterStart(std::chrono::system_clock::now()));
      // With a quarter sum of 20000 and enabled levels from 0, 15000 and 40000, the one from 15000
      // is chosen, given that ranks rise with the thresholds.
      auto level = h.QueryRow(
          "SELECT id FROM member_levels WHERE enabled = 1 AND min_total_spent <= ? ORDER BY level DESC, id ASC LIMIT 1",
          {quarter});
      if (level) {
        const std::int64_t levelID = level->Get<std::int64_t>(0);
        if (m.MemberLevelID != levelID && holdMemberLevelToGive(h, levelID)) {
          set.emplace_back("member_level_id", db::Value(levelID));
          set.emplace_back("upgraded_at", db::Value(db::Now()));
        }
      }
    }
    db::UpdateColumns<UserMembership>(h, m.ID, set);
  };
  s.requireDB();
  // Inside a caller's transaction the work joins it and commits or rolls back with the caller's
  // own changes; the isolation level is then the caller's.
  if (s.db.bound() && s.db.conn()->InTransaction()) {
    recalculate(s);
    return;
  }
  // Its own transaction reads at READ COMMITTED: the membership read before the lock must not fix
  // a snapshot that hides spend a checkout commits while this one waits for the lock.
  s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    // The customer's row first, as the checkouts and refunds that record spend lock it.
    findUserForUpdate(tx, userID);
    // The service is rebound to `tx` so that the membership lookup, the lock, the sums and the
    // update all run in this transaction.
    recalculate(s.withDB(tx));
  });
}

}  // namespace orv::commerce
