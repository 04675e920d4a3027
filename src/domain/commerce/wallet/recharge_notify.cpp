// Payment call-backs: the payer that took the payment verifies the call-back (an installed payment
// plugin, else the built-in gateway), and a verified payment is credited once under the order lock.
// A call-back that no payer could judge now is answered 503, so that the payer sends it again.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/recharge.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/errors.h"
#include "plugins/process_caller.h"
#include "plugins/service.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

const Json kIgnored = Json{{"ok", false}, {"status", "ignored"}};

std::string param(const NotifyParams& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// A call-back that no payer can judge now: answered 503, so the payer sends it again.
constexpr std::string_view kNotJudgedDetail = "payment callback cannot be verified now";

// The error line of a call-back left unjudged, naming the order it gives. Both names come from an
// anonymous caller, so they are cut short.
void notJudged(const Service& s, const std::string& pluginID, const NotifyParams& params, std::string_view why) {
  if (!s.logger) return;
  s.logger->Error("payment callback not verified",
                  {{"plugin", pluginID.substr(0, 64)},
                   {"out_trade_no", trimmed(param(params, "out_trade_no")).substr(0, 64)},
                   {"reason", why}});
}

Json credit(const Service& s, const std::string& outTradeNo, const NotifyParams& normalized, PaymentVoucher by) {
  // Paid, the order is credited: its status is the mark of a crediting that committed.
  const db::CommitMarker paid{"recharge_orders", {{"out_trade_no", db::Value(outTradeNo)}, {"status", db::Value("paid")}}};
  // A deadlock victim is credited once more from the start (the paid status is read again there).
  retryOnDeadlock(s.db, [&] {
    s.db.Transaction(paid, [&](db::Handle tx) { processRechargePaid(s.withDB(tx), outTradeNo, normalized, by); });
  });
  return Json{{"ok", true}};
}

Json pluginNotify(const Service& s, const std::string& pluginID, const RechargeNotifyRequest& req) {
  plugins::PaymentNotifyRequest request;
  request.Method = req.Method;
  request.Headers = req.Headers;
  request.Params = req.Params;
  request.Body = req.Body;
  request.Config = paymentConfig(s, pluginID);
  plugins::PaymentNotifyResponse reply;
  // The caller is anonymous: the plugin's failure text goes to the log only.
  try {
    reply = s.plugins->HandlePaymentNotify(pluginID, request);
  } catch (const std::exception& e) {
    plugins::LogCallFailure(s.logger.get(), "payment plugin notify failed", pluginID, "payment.notify", e,
                            plugins::FailureScrubber(request.Config));
    // Crashed, timed out or busy: the plugin has not judged the call-back, which may well be a paid
    // one, so the payer is asked to send it again instead of being told it was refused.
    notJudged(s, pluginID, req.Params, plugins::FailureKindName(e));
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
    throw HTTPError(503, std::string(kNotJudgedDetail));
  }
  if (!reply.OKStated) {
    // An answer that says neither yes nor no has not judged the call-back.
    notJudged(s, pluginID, req.Params, "answer without ok");
    throw HTTPError(503, std::string(kNotJudgedDetail));
  }
  if (!reply.OK) {
    // The plugin's reason is for the log: the caller is anonymous.
    if (s.logger) {
      s.logger->Warn("payment plugin notify refused",
                     {{"plugin", pluginID},
                      {"message", plugins::FailureScrubber(request.Config).Scrub(trimmed(reply.Message))}});
    }
    throw HTTPError(400, "payment callback rejected");
  }
  if (reply.Ignored || !reply.Paid) return kIgnored;
  // No order is of a fraction of a cent: asked again, the plugin would read the same.
  if (reply.AmountNotWhole) throw HTTPError(400, "invalid payment callback amount");
  if (reply.AmountCents < 1) throw HTTPError(400, "payment callback amount is required");
  const std::string outTradeNo = trimmed(reply.OutTradeNo);
  if (outTradeNo.empty()) throw HTTPError(400, "missing out_trade_no");

  NotifyParams normalized = req.Params;
  if (!reply.TradeNo.empty()) normalized["trade_no"] = reply.TradeNo;
  normalized["amount_cents"] = std::to_string(reply.AmountCents);
  normalized["payment_plugin"] = pluginID;
  normalized["payment_method"] =
      firstString(param(req.Params, "payment_method"), param(req.Params, "type"), paymentMethodFromPluginID(pluginID));
  if (reply.Raw.is_object()) {
    try {
      normalized["plugin_raw"] = reply.Raw.dump();
    } catch (const std::exception&) {
    }
  }
  return credit(s, outTradeNo, normalized, PaymentVoucher::plugin);
}

Json gatewayNotify(const Service& s, const NotifyParams& params) {
  if (!verifyEpaySign(params, epayEnv("EPAY_KEY"))) throw HTTPError(400, "invalid payment callback signature");
  const std::string pid = trimmed(param(params, "pid"));
  if (pid.empty() || pid != trimmed(epayEnv("EPAY_PID"))) throw HTTPError(400, "payment callback merchant mismatch");
  const std::string outTradeNo = trimmed(param(params, "out_trade_no"));
  if (outTradeNo.empty()) throw HTTPError(400, "missing out_trade_no");
  std::string status = firstString(param(params, "trade_status"), param(params, "status"));
  for (char& c : status) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Only a trade the gateway reports as paid credits: a call-back without a status, or with any
  // other (WAIT_BUYER_PAY, TRADE_CLOSED, ...), is acknowledged and credits nothing.
  if (TrimSpace(status) != "TRADE_SUCCESS") return kIgnored;
  std::int64_t cents = 0;
  try {
    cents = parseDecimalCents(param(params, "money"));
  } catch (const std::invalid_argument&) {
    throw HTTPError(400, "invalid payment callback amount");
  }

  NotifyParams normalized = params;
  normalized["amount_cents"] = std::to_string(cents);
  normalized["merchant_id"] = pid;
  const std::string method = trimmed(param(params, "type"));
  normalized["payment_method"] = method;
  if (!method.empty()) normalized["payment_plugin"] = "epay_" + method;
  return credit(s, outTradeNo, normalized, PaymentVoucher::gateway);
}

// What the shop knows of the order a call-back names, read before any payer is asked.
enum class NamedState {
  open,   // pending or expired: the plugin judges the call-back
  paid,   // credited before: nothing to judge
};
struct NamedOrder {
  NamedState state = NamedState::open;
  std::int64_t owner = 0;  // the customer whose top-up it is
};

// The order a call-back to `pluginID` names by its out_trade_no parameter, which must be one this
// plugin took: 400 "missing out_trade_no" without one, 404 "recharge order not found" for a
// number no order has, 400 "payment callback plugin mismatch" for another payer's order and 400
// "recharge order status does not allow posting" for one that can never be credited. A plain
// read: the crediting reads it again under its lock.
NamedOrder orderNamedFor(const Service& s, const std::string& pluginID, const NotifyParams& params) {
  const std::string outTradeNo = trimmed(param(params, "out_trade_no"));
  if (outTradeNo.empty()) throw HTTPError(400, "missing out_trade_no");
  const auto row = s.db.QueryRow(
      "SELECT payment_plugin, status, user_id FROM recharge_orders WHERE out_trade_no = ? ORDER BY id LIMIT 1",
      {outTradeNo});
  if (!row) throw HTTPError(404, "recharge order not found");
  const auto plugin = row->Get<std::optional<std::string>>(0);
  // Compared as bytes: the column's collation would take another spelling for this plugin.
  if (!plugin || TrimSpace(*plugin) != pluginID) throw HTTPError(400, "payment callback plugin mismatch");
  const std::string status = row->Get<std::string>(1);
  const std::int64_t owner = row->Get<std::int64_t>(2);
  if (status == "paid") return {NamedState::paid, owner};
  if (status != "pending" && status != "expired") throw HTTPError(400, "recharge order status does not allow posting");
  return {NamedState::open, owner};
}

}  // namespace

std::string paymentPluginForNotify(const Service& s, const NotifyParams& params) {
  const std::string outTradeNo = trimmed(param(params, "out_trade_no"));
  if (outTradeNo.empty() || !s.db) return "";
  try {
    const auto row = s.db.QueryRow("SELECT payment_plugin FROM recharge_orders WHERE out_trade_no = ? ORDER BY id LIMIT 1",
                                   {outTradeNo});
    if (!row) return "";
    const auto plugin = row->Get<std::optional<std::string>>(0);
    return plugin ? trimmed(*plugin) : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

Json HandleRechargeNotify(const Service& s, const RechargeNotifyRequest& req) {
  s.requireDB();
  std::string pluginID = firstString(req.PluginID, param(req.Params, "payment_plugin"), param(req.Params, "plugin"));
  if (pluginID.empty()) pluginID = paymentPluginForNotify(s, req.Params);
  // The payer that took the payment finishes it: selection and the enabled switch govern new
  // orders only. The gateway's own payer ids ("epay_" + method) are its call-backs unless a
  // plugin of that id is installed; any other id names a plugin, and while it is gone the
  // call-back waits for it rather than falling to the gateway's check.
  if (pluginID.empty()) return gatewayNotify(s, req.Params);
  const bool installed = paymentPluginInstalled(s, pluginID);
  if (!installed && pluginID.starts_with("epay_")) return gatewayNotify(s, req.Params);
  // Many gateways name the order only inside a body the shop cannot read (XML, a nested or
  // encrypted member): the plugin that speaks the gateway's format reads it, and the order its
  // answer names is checked under the order's lock like any other (the plugin's own, open, the
  // amount it was created with). Such call-backs start the plugin in the call-backs' own process
  // slots, so anonymous callers never take the slots a customer's top-up needs.
  if (trimmed(param(req.Params, "out_trade_no")).empty()) {
    if (!installed) throw HTTPError(404, "payment plugin not found");
    // Anyone can send one: it never takes the slots of call-backs naming an open order.
    plugins::UnnamedCallback unnamed(req.CallerAddress);
    return pluginNotify(s, pluginID, req);
  }
  // A call-back that names its order is checked against the database first: a plugin is started
  // only for one that names an order this plugin took and that still waits for its money.
  NamedOrder named;
  try {
    named = orderNamedFor(s, pluginID, req.Params);
  } catch (const HTTPError&) {
    // A name no order of this shop carries is no payer of this shop, and asking its caller
    // again would never end.
    if (!installed) throw HTTPError(404, "payment plugin not found");
    throw;
  }
  if (named.state == NamedState::paid) return Json{{"ok", true}};  // credited before: "success" again
  if (installed) {
    // A customer may open top-ups of their own and have call-backs sent naming them: those count
    // against that customer's own bound too, never against every other customer's paid ones.
    plugins::OwnedCallback owned(std::to_string(named.owner));
    return pluginNotify(s, pluginID, req);
  }
  notJudged(s, pluginID, req.Params, "payment plugin not installed");
  throw HTTPError(503, std::string(kNotJudgedDetail));
}

void processRechargePaid(const Service& txs, const std::string& outTradeNo, const NotifyParams& params,
                         PaymentVoucher by) {
  // The customer's row first (the lock order of every money path), then the order: its lock
  // serialises every call-back of this order, and the status read under it lets exactly one of
  // them credit.
  std::optional<UserAccount> payer;
  if (auto unlocked = txs.db.QueryRow("SELECT user_id FROM recharge_orders WHERE out_trade_no = ? ORDER BY id LIMIT 1",
                                      {outTradeNo})) {
    payer = findUserForUpdate(txs.db, unlocked->Get<std::int64_t>(0));
  }
  std::vector<RechargeOrder> found = db::Find<RechargeOrder>(
      txs.db, "WHERE out_trade_no = ? ORDER BY id LIMIT 1 FOR UPDATE", {outTradeNo});
  if (found.empty()) throw HTTPError(404, "recharge order not found");
  RechargeOrder& order = found.front();
  if (order.Status == "paid") return;
  if (order.Status != "pending" && order.Status != "expired") {
    throw HTTPError(400, "recharge order status does not allow posting");
  }

  const auto cents = int64FromAny(std::string_view(TrimSpace(param(params, "amount_cents"))));
  if (!cents || *cents <= 0 || *cents != order.AmountCents) throw HTTPError(400, "payment callback amount mismatch");
  // A plugin vouches only for the orders it took: one naming no payer (an earlier release's) is
  // never its own.
  const std::string_view payerOfOrder = order.PaymentPlugin ? TrimSpace(*order.PaymentPlugin) : std::string_view();
  if (!payerOfOrder.empty() || by == PaymentVoucher::plugin) {
    const std::string given = trimmed(param(params, "payment_plugin"));
    if (given.empty() || given != payerOfOrder) throw HTTPError(400, "payment callback plugin mismatch");
  }
  // The gateway signs the method it charged; a plugin's call-back carries whatever its gateway
  // says (its own type, a payment_method), which is recorded and never judged: the plugin that took
  // the payment vouches for it.
  if (by == PaymentVoucher::gateway && order.PaymentMethod && !TrimSpace(*order.PaymentMethod).empty()) {
    const std::string given = firstString(param(params, "payment_method"), param(params, "type"));
    if (given.empty() || given != TrimSpace(*order.PaymentMethod)) throw HTTPError(400, "payment callback method mismatch");
  }
  if (order.Status == "expired" && txs.logger) {
    // Paid after the expiry job gave up on it: the money has been taken, so it is credited.
    txs.logger->Warn("late recharge payment credited", {{"out_trade_no", order.OutTradeNo}});
  }

  // The row locked first is the order's user unless the order changed hands between the two
  // reads; held since then, so it is read again only in that case.
  std::optional<UserAccount> user =
      payer && payer->ID == order.UserID ? std::move(payer) : findUserForUpdate(txs.db, order.UserID);
  if (!user) throw std::runtime_error("recharge: user " + std::to_string(order.UserID) + " not found");
  if (!balanceAfter(*user, order.AmountCents)) {
    throw std::overflow_error("recharge: balance of user " + std::to_string(order.UserID) + " out of range");
  }

  // In ascending key order; built whole, as a member-by-member insert would search the object
  // for every key of a long call-back.
  const Json raw(params);
  order.Status = "paid";
  order.CallbackRaw = raw.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (const std::string tradeNo = trimmed(param(params, "trade_no")); !tradeNo.empty()) {
    // A number the column cannot hold must not fail the crediting (the payer would retry into
    // the same failure forever); callback_raw keeps it whole.
    if (tradeNoFitsColumn(tradeNo)) {
      order.TradeNo = tradeNo;
    } else if (txs.logger) {
      txs.logger->Warn("recharge trade number too long to store", {{"out_trade_no", order.OutTradeNo}});
    }
  }
  db::Update(txs.db, order);

  creditBalance(txs.db, *user, order.AmountCents,
                {"recharge", order.OutTradeNo, "User recharge " + order.Amount.WithScale(2).String(), "recharge"});
}

}  // namespace orv::commerce
