// The periodic evaluation of agents against their tier: rolling 30-day metrics, the decision
// (risk lock, observation, restore, downgrade, return to member), its logs and the notice.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/json_raw.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/membership/agent_logs.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

using std::chrono::hours;

// Measures an agent over the last 30 days, compares the figures with the tier it holds, and
// decides whether it stays, is observed, restored, downgraded, suspended or risk locked.
// EvaluateAgents picks a batch of ids and hands each to evaluateOneAgent, which locks the agent
// row, computes the metrics, chooses one action and writes the agent and its logs in a single
// transaction. The notice goes out after that transaction, so a failed notice cannot undo the
// decision. The action word ties the steps together: it goes into the logs, selects the notice
// text and names the batch counter.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

struct Notice {
  const char* title;
  const char* content;
};

Notice noticeFor(std::string_view action) {
  // Built once, on the first call. The keys are views of string literals, so they stay valid for
  // the life of the program; an action without an entry gets the general text below.
  static const std::map<std::string_view, Notice> kNotices{
      {"observe", {"代理进入降级观察期", "您的代理考核暂未达标，已进入降级观察期。"}},
      {"downgrade", {"代理档位已自动降级", "观察期结束后仍未达标，代理档位已自动调整。"}},
      {"risk_locked", {"代理权益已风控冻结", "系统检测到代理账户存在风险，相关权益已冻结，请联系客服处理。"}},
      {"return_member", {"代理身份已退回会员", "观察期结束后仍未满足代理档位要求，已退回普通会员推广身份。"}},
      {"restore_active", {"代理观察期已解除", "您的代理考核指标已恢复达标，代理状态已恢复正常。"}},
  };
  auto it = kNotices.find(action);
  return it != kNotices.end() ? it->second : Notice{"代理状态已更新", "您的代理状态已由系统自动更新，请进入代理中心查看。"};
}

// Reaching a threshold exactly is enough: net sales of 100000 meet a requirement of 100000. The
// same test judges the current tier and the candidates for a downgrade, so both follow one rule.
bool meets(const AgentTier& tier, const AgentEvaluationMetrics& m) {
  return m.NetSales >= tier.MonthlySalesRequired && m.ActiveCustomers >= tier.MonthlyActiveCustomersRequired;
}

}  // namespace

void insertAgentStatusLog(const db::Handle& h, const UserAgent& before, const UserAgent& after,
                          const AgentStatusLog& log, db::Time at) {
  // Ids come from `after`, while status and tier are taken from both sides, so the caller has to
  // copy the agent before changing it. With a transaction's handle the row belongs to the same
  // transaction as the change it records.
  h.Exec(
      "INSERT INTO agent_status_logs (agent_id, user_id, source, operator_id, action, before_status, after_status, "
      "before_tier_id, after_tier_id, reason, snapshot, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {after.ID, after.UserID, log.Source, log.OperatorID, log.Action, before.Status, after.Status, before.AgentTierID,
       after.AgentTierID, log.Reason, log.Snapshot, at, at});
}

AgentTierRank agentTierRank(const AgentTier& t) {
  // The cost rate is negated so that a cheaper rate ranks higher: with all else equal, a rate of
  // 70 gives -70, which is above the -80 of a rate of 80.
  return {t.MonthlySalesRequired, t.MonthlyActiveCustomersRequired, t.MinTotalSpend, t.MinMemberLevel, -t.CostRate,
          t.SortOrder};
}

int compareAgentTierRank(const AgentTier& left, const AgentTier& right) {
  const auto l = agentTierRank(left), r = agentTierRank(right);
  // Only `<` is needed on the rank. The results are exactly -1, 0 and 1, and agentDowngradeTarget
  // tests for the literal -1.
  return l < r ? -1 : (r < l ? 1 : 0);
}

nlohmann::json agentMetricsSnapshot(const AgentEvaluationMetrics& m, const AgentTier& tier) {
  // The tier's limits are copied in beside the metrics, so a logged decision can still be
  // understood after the tier has been edited.
  return nlohmann::json{{"period_start", db::FormatRFC3339(m.PeriodStart)},
                        {"period_end", db::FormatRFC3339(m.PeriodEnd)},
                        {"gross_sales", m.GrossSales},
                        {"refund_amount", m.RefundAmount},
                        {"net_sales", m.NetSales},
                        {"refund_rate_bps", m.RefundRateBPS},
                        {"active_customers", m.ActiveCustomers},
                        {"subsidy_loss", m.SubsidyLoss},
                        {"tier",
                         {{"id", tier.ID},
                          {"code", tier.Code},
                          {"monthly_sales_required", tier.MonthlySalesRequired},
                          {"monthly_active_customers_required", tier.MonthlyActiveCustomersRequired},
                          {"max_refund_rate_bps", tier.MaxRefundRateBps},
                          {"max_monthly_subsidy_cents", tier.MaxMonthlySubsidyCents},
                          {"min_balance_for_subsidy_cents", tier.MinBalanceForSubsidyCents}}}};
}

AgentEvaluationMetrics calculateAgentEvaluationMetrics(const Service& s, std::int64_t agentUserID, db::Time now) {
  AgentEvaluationMetrics m;
  m.PeriodEnd = now;
  // 720 hours are 30 days of 24 hours: the window slides with `now` and does not follow calendar
  // months.
  m.PeriodStart = now - hours(720);

  // The agent's own id goes in first, so its own purchases count, and the IN list below has at
  // least one entry even without active customers.
  std::vector<db::Value> participants{agentUserID};
  for (const db::Row& r :
       s.db.Query("SELECT customer_user_id FROM agent_customers WHERE agent_user_id = ? AND status = 'active'",
                  {agentUserID})) {
    participants.emplace_back(r.Get<std::int64_t>(0));
  }
  // Values are bound by position: first the ids for the IN list, then the start of the period.
  db::Params params = participants;
  params.emplace_back(m.PeriodStart);
  // A discount above the total gives 0, not a negative amount: 500 less 800 counts as 0. Refunded
  // orders stay in the selection, since their amount belongs to gross sales and is taken off again
  // as a refund.
  const db::Rows orders = s.db.Query("SELECT id, user_id, GREATEST(total_amount - discount_amount, 0) FROM orders "
                                     "WHERE user_id IN (" +
                                         inPlaceholders(participants.size()) +
                                         ") AND created_at >= ? AND status IN ('paid', 'refunded')",
                                     params);

  // Successful refunds of all those orders in one grouped read.
  std::map<std::int64_t, std::int64_t> refunded;
  // Without orders the IN list would be empty, which is not valid SQL; the map then simply stays
  // empty. Refunds are found through the order, so a refund of an order from before the period is
  // not counted.
  if (!orders.empty()) {
    db::Params ids;
    for (const db::Row& o : orders) ids.emplace_back(o.Get<std::int64_t>(0));
    for (const db::Row& r : s.db.Query("SELECT order_id, CAST(COALESCE(SUM(refund_amount), 0) AS SIGNED) "
                                       "FROM order_refunds WHERE order_id IN (" +
                                           inPlaceholders(ids.size()) + ") AND status = 'success' GROUP BY order_id",
                                       ids)) {
      refunded[r.Get<std::int64_t>(0)] = r.Get<std::int64_t>(1);
    }
  }

  std::map<std::int64_t, std::int64_t> netByBuyer;
  for (const db::Row& o : orders) {
    const std::int64_t paid = o.Get<std::int64_t>(2);
    auto it = refunded.find(o.Get<std::int64_t>(0));
    // The refund is kept between 0 and what was paid. With 1000 paid and 1200 refunded it counts
    // as 1000, so one order cannot reduce the sales of the others.
    const std::int64_t refund = std::min(paid, it == refunded.end() ? 0 : std::max<std::int64_t>(it->second, 0));
    m.GrossSales += paid;
    m.RefundAmount += refund;
    // Summed by buyer, not by order, so a buyer with one order fully refunded and another one kept
    // still counts once as an active customer.
    netByBuyer[o.Get<std::int64_t>(1)] += paid - refund;
  }
  m.NetSales = std::max<std::int64_t>(m.GrossSales - m.RefundAmount, 0);
  // Basis points in integer arithmetic, rounded down: 1500 refunded of 20000 gives 750, and 1 of 3
  // gives 3333. Without gross sales the rate is 0, which also avoids dividing by zero.
  m.RefundRateBPS = m.GrossSales > 0 ? m.RefundAmount * 10000 / m.GrossSales : 0;
  m.ActiveCustomers = std::count_if(netByBuyer.begin(), netByBuyer.end(), [](const auto& e) { return e.second > 0; });

  // Only negative settlements are summed, and by their absolute value, so the loss comes out
  // positive: -300 and -200 give 500.
  auto loss = s.db.QueryRow(
      "SELECT CAST(COALESCE(SUM(ABS(delta_amount)), 0) AS SIGNED) FROM agent_settlements WHERE user_id = ? "
      "AND settlement_type = 'agent_subsidy' AND status IN ('pending', 'frozen', 'settled') AND created_at >= ? "
      "AND delta_amount < 0",
      {agentUserID, m.PeriodStart});
  m.SubsidyLoss = loss && !loss->IsNull(0) ? loss->Get<std::int64_t>(0) : 0;
  return m;
}

std::optional<AgentTier> agentDowngradeTarget(const Service& s, const AgentTier& current,
                                              const AgentEvaluationMetrics& m) {
  std::vector<AgentTier> fit;
  for (AgentTier& t : db::Find<AgentTier>(s.db, "WHERE enabled = ? AND id <> ?", {true, current.ID})) {
    // Only a strictly lower rank qualifies, so a tier of equal rank is no target. The agent's
    // current metrics must also meet the candidate's own requirements.
    if (compareAgentTierRank(t, current) == -1 && meets(t, m)) fit.push_back(std::move(t));
  }
  // Highest rank first, so the agent falls no further than its figures demand. Tiers of equal rank
  // keep the order in which the query returned them.
  std::stable_sort(fit.begin(), fit.end(),
                   [](const AgentTier& a, const AgentTier& b) { return compareAgentTierRank(a, b) > 0; });
  // The best one still there: it is share-locked until the agent row that is moved onto it
  // commits, so a delete of it waits and then finds it held.
  for (AgentTier& t : fit) {
    // A tier that can no longer be held is passed over for the next best. The lock is useful only
    // inside the caller's transaction, so this has to run on a service bound to one.
    if (holdRowShared(s.db, "agent_tiers", t.ID, "enabled")) return std::move(t);
  }
  return std::nullopt;
}

std::string evaluateOneAgent(const Service& s, std::int64_t agentID, std::optional<db::Time> at) {
  s.requireDB();
  std::string action = "none";
  s.db.Transaction([&](db::Handle tx) {
    // The same service bound to the transaction. The metrics, the search for a target and the
    // membership sync take this one, so that their reads, locks and writes belong to the
    // transaction.
    const Service txs = s.withDB(tx);
    // The row lock makes two evaluations of one agent run one after the other; the second then
    // sees the status the first one left.
    auto locked = db::Find<UserAgent>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {agentID});
    if (locked.empty()) throw RecordNotFoundError();
    UserAgent agent = locked.front();
    // Checked again under the lock, because the status may have changed since the batch query
    // picked the id. Past this point the tier id is known to be set and may be dereferenced.
    if ((agent.Status != "active" && agent.Status != "observing") || !agent.AgentTierID) {
      action = "skipped";
      return;
    }
    auto tier = db::FindOne<AgentTier>(tx, "WHERE id = ? AND enabled = ?", {*agent.AgentTierID, true});
    // One instant serves as the end of the period, the start and deadline of an observation and
    // the time on the logs.
    const db::Time now = at.value_or(db::Now());
    if (!tier) {
      // Nothing to measure against until an administrator gives it a tier again. Stamped as
      // evaluated, so that the oldest-first batch moves on instead of retrying it every run.
      if (s.logger) {
        s.logger->Warn("agent tier unavailable, evaluation skipped",
                       {{"agent_id", agent.ID}, {"agent_tier_id", *agent.AgentTierID}});
      }
      tx.Exec("UPDATE user_agents SET last_evaluated_at = ?, updated_at = ? WHERE id = ?", {now, db::Now(), agent.ID});
      action = "skipped";
      return;
    }

    const AgentEvaluationMetrics m = calculateAgentEvaluationMetrics(txs, agent.UserID, now);
    bool passed = meets(*tier, m);

    std::vector<std::string> risks;
    // A limit of 0 switches this check off. Reaching the limit is enough: with a limit of 2000bps,
    // 2000 refunded of 10000 locks the agent.
    if (tier->MaxRefundRateBps > 0 && m.RefundAmount > 0 && m.RefundRateBPS >= tier->MaxRefundRateBps) {
      risks.push_back("refund rate " + std::to_string(m.RefundRateBPS) + "bps >= " +
                      std::to_string(tier->MaxRefundRateBps) + "bps");
    }
    // The loss alone does not lock; the balance must also be below the tier's minimum. With both
    // limits reached at a loss of 5000 and a minimum of 1000, a balance of 999 locks and 1000 does
    // not.
    if (tier->MaxMonthlySubsidyCents > 0 && m.SubsidyLoss >= tier->MaxMonthlySubsidyCents &&
        agent.AgentBalance < tier->MinBalanceForSubsidyCents) {
      risks.push_back("subsidy loss " + std::to_string(m.SubsidyLoss) + " with balance " +
                      std::to_string(agent.AgentBalance));
    }

    // Copied before anything changes: the status log needs the old status and tier, and the
    // evaluation log takes the balance from here.
    const UserAgent before = agent;
    std::string reason;
    const std::string snapshot = agentMetricsSnapshot(m, *tier).dump();
    bool riskEvent = false;
    // Risk comes before performance. An agent that meets its sales targets is still locked, and is
    // logged as not passed.
    if (!risks.empty()) {
      reason = joined(risks);
      action = "risk_locked";
      agent.Status = "risk_locked";
      agent.RiskLockedAt = now;
      agent.RiskReason = reason;
      passed = false;
      riskEvent = true;
    } else if (!passed) {
      // These tests mirror the two in `meets`, so at least one text is added here. A requirement
      // added there needs its counterpart here, or the reason could end up empty.
      std::vector<std::string> shortfalls;
      if (m.NetSales < tier->MonthlySalesRequired) {
        shortfalls.push_back("net sales " + std::to_string(m.NetSales) + " < " +
                             std::to_string(tier->MonthlySalesRequired));
      }
      if (m.ActiveCustomers < tier->MonthlyActiveCustomersRequired) {
        shortfalls.push_back("active customers " + std::to_string(m.ActiveCustomers) + " < " +
                             std::to_string(tier->MonthlyActiveCustomersRequired));
      }
      reason = joined(shortfalls);
      if (!tier->AutoDowngradeEnabled) {
        action = "not_pass_manual_only";
      } else if (agent.Status == "active") {
        // The first miss only starts an observation; the tier is kept. A day count of 0 or less
        // means 7 days.
        action = "observe";
        agent.Status = "observing";
        agent.ObserveStartedAt = now;
        // A tier's day count is any number the tier editor took: counted within the times the
        // server holds, a longer one than it can count observing to the last of them.
        agent.ObserveUntil = addDaysWithinRange(now, tier->ObserveDays > 0 ? tier->ObserveDays : 7).value_or(kLatestTime);
      } else if (agent.ObserveUntil && *agent.ObserveUntil <= now) {
        // Reached only once the deadline has come. An agent that falls short while its observation
        // still runs keeps the action "none" and gets just an evaluation log.
        auto target = agentDowngradeTarget(txs, *tier, m);
        agent.ObserveStartedAt.reset();
        agent.ObserveUntil.reset();
        if (target) {
          action = "downgrade";
          agent.Status = "active";
          agent.AgentTierID = target->ID;
          agent.RiskReason.reset();
          syncMembershipAgentTier(txs, agent.UserID, target->Code);
        } else {
          action = "return_member";
          // The batch query selects only active and observing agents, so a suspended one is left
          // out of later runs.
          agent.Status = "suspended";
          agent.AgentTierID.reset();
          syncMembershipAgentTier(txs, agent.UserID, std::nullopt);
        }
      }
    } else if (agent.Status == "observing") {
      // Passing is tested before the deadline, so an observing agent that recovers is restored
      // even if its observation has already run out. An active agent that passes stays at "none".
      action = "restore_active";
      reason = "rolling 30-day metrics recovered";
      agent.Status = "active";
      agent.ObserveStartedAt.reset();
      agent.ObserveUntil.reset();
    }

    // Stamped for every measured agent, changed or not, which moves it towards the end of the
    // batch order.
    agent.LastEvaluatedAt = now;
    agent.LastEvaluationSnapshot = db::JSONRaw(snapshot);
    db::Update(tx, agent);

    if (riskEvent) {
      tx.Exec(
          "INSERT INTO agent_risk_events (agent_id, user_id, event_type, severity, status, reason, snapshot, "
          "created_at, updated_at) VALUES (?, ?, 'auto_risk_lock', 'critical', 'open', ?, ?, ?, ?)",
          {agent.ID, agent.UserID, reason, snapshot, now, now});
    }
    // "not_pass_manual_only" is logged here too, although the status before and after is the same.
    if (action != "none") {
      insertAgentStatusLog(tx, before, agent, AgentStatusLog{"system", std::nullopt, action, reason, snapshot}, now);
    }
    const std::string trimmed(TrimSpace(reason));
    // Written for every measured agent, even when nothing changed. The tier id is the one it was
    // measured against, not the downgrade target, and a blank reason is stored as NULL.
    tx.Exec(
        "INSERT INTO agent_evaluation_logs (agent_id, user_id, tier_id, period_start, period_end, net_sales, "
        "gross_sales, refund_amount, refund_rate_bps, active_customers, subsidy_loss, agent_balance, passed, "
        "risk_locked, action, reason, snapshot, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {agent.ID, agent.UserID, tier->ID, m.PeriodStart, m.PeriodEnd, m.NetSales, m.GrossSales, m.RefundAmount,
         m.RefundRateBPS, m.ActiveCustomers, m.SubsidyLoss, before.AgentBalance, passed ? 1 : 0, riskEvent ? 1 : 0,
         action, trimmed.empty() ? std::optional<std::string>() : trimmed, snapshot, now, now});
  });
  notifyAgentLifecycleTransition(s, agentID, action);
  return action;
}

std::string evaluateOneAgent(const Service& s, std::int64_t agentID) {
  return evaluateOneAgent(s, agentID, std::nullopt);
}

void notifyAgentLifecycleTransition(const Service& s, std::int64_t agentID, std::string_view action) {
  // These three actions leave the agent's status as it was, so there is nothing to tell the user.
  if (action == "none" || action == "skipped" || action == "not_pass_manual_only") return;
  std::optional<UserAgent> agent;
  try {
    agent = db::FindByID<UserAgent>(s.db, agentID);
  } catch (const std::exception&) {
    return;
  }
  if (!agent) return;
  const Notice notice = noticeFor(action);
  Notification n;
  n.UserID = agent->UserID;
  n.Category = "agent";
  n.Level = "warning";
  n.SenderType = "system";
  n.Title = notice.title;
  n.Content = notice.content;
  n.Link = "/agent";
  n.ActionURL = "/agent";
  // The evaluation is already done by now. Letting this failure escape would make the batch count
  // the agent as failed, so it is only logged.
  try {
    db::Insert(s.db, n);
  } catch (const std::exception& e) {
    if (s.logger) {
      s.logger->Warn("agent lifecycle notification failed",
                     {{"agent_id", agentID}, {"action", std::string(action)}, {"error", e.what()}});
    }
  }
}

Json EvaluateAgents(const Service& s, int limit, std::optional<db::Time> at) {
  s.requireDB();
  if (limit <= 0) limit = 200;
  // `IS NOT NULL` yields 0 for agents never evaluated, so they come first, followed by those
  // evaluated longest ago; the id settles ties.
  const db::Rows rows = s.db.Query(
      "SELECT id FROM user_agents WHERE status IN ('active', 'observing') "
      "ORDER BY last_evaluated_at IS NOT NULL ASC, last_evaluated_at ASC, id ASC LIMIT ?",
      {limit});
  // The keys also decide which actions are counted by name. "none", "skipped" and
  // "not_pass_manual_only" have no key and show up only in "checked".
  Json summary{{"checked", 0},       {"observe", 0},     {"restore_active", 0}, {"downgrade", 0},
               {"return_member", 0}, {"risk_locked", 0}, {"failed", 0}};
  for (const db::Row& r : rows) {
    const std::int64_t id = r.Get<std::int64_t>(0);
    // Each agent has its own try block, so one failure does not stop the batch. Of 200 agents with
    // 3 failures, "checked" is 197 and "failed" is 3.
    try {
      const std::string action = evaluateOneAgent(s, id, at);
      summary["checked"] = summary["checked"].get<std::int64_t>() + 1;
      if (summary.contains(action) && action != "checked" && action != "failed") {
        summary[action] = summary[action].get<std::int64_t>() + 1;
      }
    } catch (const std::exception& e) {
      summary["failed"] = summary["failed"].get<std::int64_t>() + 1;
      if (s.logger) s.logger->Warn("agent lifecycle evaluation failed", {{"agent_id", id}, {"error", e.what()}});
    }
  }
  return summary;
}

Json EvaluateAgents(const Service& s, int limit) { return EvaluateAgents(s, limit, std::nullopt); }

}  // namespace orv::commerce
