#pragma once
// Balance top-ups. A customer creates a pending recharge order for an amount; the payer (an
// enabled payment plugin selected in payment.enabled_plugins, else the built-in gateway) answers
// a pay link; that payer's signed call-back later credits the order to the balance exactly once:
//
//   BEGIN
//     SELECT ... FROM recharge_orders WHERE out_trade_no = ? FOR UPDATE   -- the once-only guard
//     SELECT balance FROM users WHERE id = ? FOR UPDATE
//     UPDATE users; UPDATE recharge_orders SET status = 'paid'; INSERT balance_logs ('recharge')
//   COMMIT
//
// A second call-back for the same order waits on the order lock, then reads "paid" and writes
// nothing. Statuses: "pending", "paid", "expired" (set by the recharge maintenance task).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

using NotifyParams = std::map<std::string, std::string>;

struct RechargeCreateRequest {
  Json Amount;  // a number or a text, in yuan
  std::optional<std::string> PaymentPlugin;
  std::optional<std::string> PaymentMethod;
};

// One payment call-back as the notify routes gathered it.
struct RechargeNotifyRequest {
  std::string PluginID;  // the {plugin_id} path value; empty on /notify
  std::string Method;    // GET or POST
  std::map<std::string, std::string> Headers;  // canonical name -> first value
  NotifyParams Params;
  std::string Body;
  std::string CallerAddress;  // the real client address (the real-address middleware's)
};

// ---- customer operations ----

// The payment options: the selected enabled payment plugins, then the gateway's three channels
// when it is configured.
Json RechargePaymentOptions(const Service& s);
// Inserts (and commits) a pending order, then asks its payer for a pay link. A named payer gives
// the method (paymentMethodFromPluginID, as its call-back does); a given method that differs is
// refused 400. Without a payer: the given method or "alipay", payer "epay_" + method.
Json CreateRecharge(const Service& s, std::int64_t userID, const RechargeCreateRequest& req, const std::string& ip);
// The caller's newest pending order with its expiry, or null.
Json PendingRecharge(const Service& s, std::int64_t userID);
// {out_trade_no, status, paid, balance}; 404 "recharge order not found" for another's order.
Json RechargeStatus(const Service& s, std::int64_t userID, const std::string& outTradeNo);
// {"items", "total"}, newest first.
Json ListRechargeOrders(const Service& s, std::int64_t userID, std::int64_t limit, std::int64_t offset);

// ---- call-backs ----

// Verifies a call-back through the payer that took the payment and credits it. {"ok": true}
// when credited now or before; {"ok": false, "status": "ignored"} when the payer reports no
// payment. 503 when that payer cannot judge it now (its plugin is gone, crashed, timed out or
// busy). A call-back to a payment plugin whose out_trade_no parameter (query, form or top-level
// JSON member) names an order starts the plugin only when that order is the plugin's and still
// waits for its money; one naming a number no order has or another payer's order is refused (404
// or 400) and one naming an order credited before answered {"ok": true}, both without a plugin
// process. One naming no order at all is the plugin's to read (its gateway may name the order
// inside an XML, nested or encrypted body): anyone can send one, so the plugin judges it in slots
// of its own (plugins::UnnamedCallback: a few per plugin and per caller address, 503 busy past
// them), never in those of call-backs naming an open order; the order its answer names is
// credited only when it is the plugin's own with the amount it was created with, under the
// order's lock.
// What the plugin answers decides the reply: no "ok" (or no answer at all), an unreadable answer, a
// crash or a time-out is 503 (not judged: sent again); ok false is 400 "payment callback
// rejected"; an amount_cents that is no whole number of cents is 400 "invalid payment callback
// amount"; a side member it cannot read (trade_no 9.2e18 as a float, raw as a text) is dropped
// and logged, and the credit goes on.
Json HandleRechargeNotify(const Service& s, const RechargeNotifyRequest& req);
// The payment plugin stored on the order named by params["out_trade_no"]; "" when none.
std::string paymentPluginForNotify(const Service& s, const NotifyParams& params);
// Who vouches for a paid call-back. The built-in gateway signs the channel and method it charged,
// and both must be the order's. A payment plugin judges the call-backs of the payments it took:
// the order must be its own and the amount it judged paid the order's, while what the gateway
// behind it calls its method (type, payment_method) is only recorded.
enum class PaymentVoucher { gateway, plugin };
// The crediting itself, on a transaction-bound service (see the head of this file).
void processRechargePaid(const Service& txs, const std::string& outTradeNo, const NotifyParams& params,
                         PaymentVoucher by = PaymentVoucher::gateway);

// ---- shared rules ----

// Installed, enabled, capability "payment", listed in payment.enabled_plugins and with a
// call-back address (paymentCallbackProblem): offered for new orders.
bool paymentPluginAvailable(const Service& s, std::string_view pluginID);
// An absolute http:// or https:// address with a host, without blanks or a fragment; `base`: nor
// a query either (a path is added to it).
bool reachableCallbackAddress(std::string_view url, bool base);
// This shop's call-back route for a payment plugin under its public address, the setting
// platform.backend_url: "<backend_url>/api/v1/recharge/notify/<plugin id>"; "" without one, or
// with one that cannot carry the route (reachableCallbackAddress as a base).
std::string shopPaymentNotifyURL(const Service& s, std::string_view pluginID);
// Why the plugin cannot be offered for want of a call-back address (its configuration's
// notify_url is blank or not one a gateway could reach, and there is no usable public address to
// build one from), logged at warn level; "" when it has one. A gateway told no address could
// never report a payment.
std::string paymentCallbackProblem(const Service& s, std::string_view pluginID);
// Installed with capability "payment", enabled or not, selected or not: it still judges the
// call-backs of the payments it took. A catalogue that cannot be read throws.
bool paymentPluginInstalled(const Service& s, std::string_view pluginID);
// The fields a payment plugin's configuration gets from the shop itself: plugin_id, notify_url,
// return_url, and the gateway's environment for ids beginning "epay_".
Json paymentShopConfig(const Service& s, std::string_view pluginID);
// The effective configuration of a payment plugin: paymentShopConfig, the older rows
// payment.<id>.<field> over it, then the plugin's own stored configuration over all of it (the one
// place its configuration is saved). A notify_url that all of them leave blank is this shop's own
// route for the plugin (shopPaymentNotifyURL). Both payment.create and payment.notify get it, and
// payment.create's notify_url and return_url are its members.
Json paymentConfig(const Service& s, std::string_view pluginID);
// paymentConfig without the plugin's stored configuration: what the shop and the older rows give.
Json paymentConfigBeneathStored(const Service& s, std::string_view pluginID);
// The setting's text, or the fallback when it is missing, blank or unreadable.
std::string paymentURLSetting(const Service& s, std::string_view key, std::string_view fallback);
// "epay_wxpay" -> "wxpay", "pay_card" -> "card": the id without its first payer prefix.
std::string paymentMethodFromPluginID(std::string_view pluginID);
// "RC" + Unix milliseconds + 6 random upper-case hex digits.
std::string generateRechargeNo();
// Whether a payer's trade number fits the trade_no column (valid UTF-8, at most
// kTradeNoMaxChars characters). One that does not is kept only in callback_raw.
inline constexpr std::size_t kTradeNoMaxChars = 255;
bool tradeNoFitsColumn(std::string_view tradeNo);
// Minutes a pending order is kept: finance.pending_payment_ttl_minutes when set above 0, else
// recharge.expire_minutes read by its rule (settings/setting_rules.h: 1 to 10080), else 30.
std::int64_t rechargeExpireMinutes(const Service& s);

struct RechargeAmount {
  std::int64_t cents = 0;  // INT64_MAX with beyondRange
  double yuan = 0;
  bool beyondRange = false;  // the cents do not fit 64 bits: above any maximum
};
// A number or a text in yuan; 400 "recharge amount must be greater than 0" unless it reads as a
// number above 0. Cents = yuan x 100 in double precision, rounded half away from zero.
RechargeAmount parseRechargeAmount(const Json& value);

// The order view (13 keys) of customer and admin lists.
Json rechargeOrderItemMap(const RechargeOrder& order);
// The view with the payer's answer: payment_name, and payurl, qrcode, urlscheme, trade_no from
// `payment` when it holds them.
Json rechargeOrderMap(const Json& payment, const RechargeOrder& order);
// A loosely typed value as text: null as "", texts as they are, a whole number as its digits
// (4200001234 and 4200001234.0 alike), anything else its text form (other numbers shortest).
std::string rechargeValueText(const Json& value);

}  // namespace orv::commerce
