// Recharge orders: payment options, creation with its payer, the customer views, and the payment
// configuration that plugin administration shows as well.

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/recharge.h"
#include "http/server.h"
#include "plugins/reply_values.h"
#include "plugins/call_failure.h"
#include "plugins/errors.h"
#include "plugins/service.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kMaxPayerWordBytes = 64;  // payment_plugin and payment_method columns

std::string yuanText(std::int64_t cents) { return db::Decimal::FromCents(cents).String(); }

std::string boundText(const char* format, std::int64_t cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<double>(cents) / 100.0);
  return buf;
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The payment map of a plugin's answer: its four link fields when non-empty, then the members of
// its raw object that the map does not hold yet.
Json paymentCreateMap(const plugins::PaymentCreateResponse& reply) {
  Json out = Json::object();
  if (!reply.TradeNo.empty()) out["trade_no"] = reply.TradeNo;
  if (!reply.PayURL.empty()) out["payurl"] = reply.PayURL;
  if (!reply.QRCode.empty()) out["qrcode"] = reply.QRCode;
  if (!reply.URLScheme.empty()) out["urlscheme"] = reply.URLScheme;
  if (reply.Raw.is_object()) {
    for (auto it = reply.Raw.begin(); it != reply.Raw.end(); ++it) {
      auto held = out.find(it.key());
      if (held == out.end() || held->is_null()) out[it.key()] = it.value();
    }
  }
  return out;
}

// The payer's trade number in its answer, read by its meaning: a text as it stands, a whole number
// as its digits. One that names nothing (true, a fraction, an object) is not kept: the order goes
// on without it, and the log says so.
std::string payerTradeNo(const Service& s, const Json& payment, const std::string& outTradeNo) {
  if (!payment.is_object() || !payment.contains("trade_no")) return "";
  const std::optional<std::string> id = plugins::IdentifierText(payment["trade_no"]);
  if (!id) {
    if (s.logger) s.logger->Warn("recharge trade number unreadable, not stored", {{"out_trade_no", outTradeNo}});
    return "";
  }
  return std::string(TrimSpace(*id));
}

// A text member of a configuration; "" when absent or not a text.
std::string configText(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isGatewayChannel(std::string_view id) {
  return id == "epay_alipay" || id == "epay_wxpay" || id == "epay_qqpay";
}

Json gatewayOption(const char* id, const char* name, const char* description, const char* method) {
  return Json{{"id", id},       {"name", name},   {"description", description}, {"method", method},
              {"method_label", name}, {"capabilities", Json::array({"payurl", "qrcode"})}, {"plugin", false}};
}

// Asks the order's payer for a pay link; null when there is none.
Json askPayer(const Service& s, const RechargeOrder& order, const std::string& plugin, const std::string& method,
              const std::string& ip) {
  if (paymentPluginAvailable(s, plugin)) {
    plugins::PaymentCreateRequest request;
    request.OutTradeNo = order.OutTradeNo;
    request.AmountCents = order.AmountCents;
    request.Amount = yuanText(order.AmountCents);
    request.Subject = "Balance recharge";
    request.Method = method;
    request.ClientIP = ip;
    request.UserID = order.UserID;
    request.Metadata = Json{{"recharge_order_id", order.ID}};
    request.Config = paymentConfig(s, plugin);
    // One address each, the configuration's: what the plugin is told to use is what it is shown.
    request.NotifyURL = configText(request.Config, "notify_url");
    request.ReturnURL = configText(request.Config, "return_url");
    plugins::PaymentCreateResponse reply;
    // What a plugin says when it fails is for the log, not for the customer.
    const plugins::FailureScrubber scrub(request.Config);
    try {
      reply = s.plugins->CreatePayment(plugin, request);
    } catch (const std::exception& e) {
      plugins::LogCallFailure(s.logger.get(), "payment plugin create failed", plugin, "payment.create", e, scrub);
      if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) {
        throw HTTPError(503, std::string(http::kServerBusyDetail));
      }
      throw HTTPError(503, "payment plugin create failed");
    }
    if (!reply.OK) {
      if (s.logger) {
        s.logger->Warn("payment plugin create refused",
                       {{"plugin", plugin}, {"message", scrub.Scrub(TrimSpace(reply.Message))}});
      }
      throw HTTPError(503, "payment plugin create failed");
    }
    return paymentCreateMap(reply);
  }
  if (epayConfigured()) {
    Json payment = createEpayPayment(order, method, ip);
    if (s.logger && payment.is_object() && payment.contains("error")) {
      s.logger->Warn("epay payment create failed",
                     {{"out_trade_no", order.OutTradeNo}, {"error", payment["error"].get<std::string>()}});
    }
    return payment;
  }
  return nullptr;
}

}  // namespace

// ---- shared rules ----

std::string rechargeValueText(const Json& value) {
  if (value.is_null()) return "";
  // A whole number by its value, as its digits however it was written (a gateway's trade number
  // 4200001234 or 4200001234.0), never 4.200001234e+09.
  if (value.is_number()) {
    if (const std::optional<std::int64_t> whole = plugins::WholeNumber(value)) return std::to_string(*whole);
  }
  return textForm(value);
}

std::string paymentMethodFromPluginID(std::string_view pluginID) {
  std::string_view id = TrimSpace(pluginID);
  for (std::string_view prefix : {"epay_", "payment_", "pay_"}) {
    if (id.starts_with(prefix)) return std::string(id.substr(prefix.size()));
  }
  return std::string(id);
}

std::string generateRechargeNo() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  unsigned char bytes[3];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X", bytes[0], bytes[1], bytes[2]);
  return "RC" + std::to_string(ms) + hex;
}

bool tradeNoFitsColumn(std::string_view tradeNo) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tradeNo.size();) {
    const auto c = static_cast<unsigned char>(tradeNo[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return false;
    if (i + len > tradeNo.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(tradeNo[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
    if (++chars > kTradeNoMaxChars) return false;
  }
  return true;
}

RechargeAmount parseRechargeAmount(const Json& value) {
  const std::string text(TrimSpace(rechargeValueText(value)));
  const HTTPError refused(400, "recharge amount must be greater than 0");
  if (text.empty()) throw refused;
  errno = 0;
  char* end = nullptr;
  const double yuan = std::strtod(text.c_str(), &end);
  const bool overflow = errno == ERANGE && std::isinf(yuan);
  if (end != text.c_str() + text.size() || overflow || std::isnan(yuan) || !(yuan > 0)) throw refused;
  RechargeAmount out;
  const double cents = std::round(yuan * 100);  // halves away from zero
  if (!(cents < 9223372036854775808.0)) {
    out.cents = INT64_MAX;
    out.yuan = yuan;
    out.beyondRange = true;
    return out;
  }
  out.cents = static_cast<std::int64_t>(cents);
  out.yuan = static_cast<double>(out.cents) / 100;
  return out;
}

std::int64_t rechargeExpireMinutes(const Service& s) {
  const std::int64_t ttl = intSetting(s, "finance.pending_payment_ttl_minutes", 0);
  if (ttl > 0) return ttl;
  // Read by the key's rule (1 minute up, bounded): anything else keeps the default.
  return ruledIntSetting(s, "recharge.expire_minutes", 30);
}

std::string paymentURLSetting(const Service& s, std::string_view key, std::string_view fallback) {
  if (!s.db) return std::string(fallback);
  std::optional<SystemSetting> row;
  try {
    row = db::FindOne<SystemSetting>(s.db, "WHERE `key` = ? ORDER BY `id`", {std::string(key)});
  } catch (const std::exception&) {
    return std::string(fallback);
  }
  if (!row) return std::string(fallback);
  std::string text = settingStringCommerce(row->Value, fallback);
  return TrimSpace(text).empty() ? std::string(fallback) : text;
}

bool paymentPluginAvailable(const Service& s, std::string_view pluginID) {
  const std::string id(TrimSpace(pluginID));
  if (!s.plugins || id.empty()) return false;
  try {
    const plugins::Manifest m = s.plugins->Manifest(id);
    if (!m.Enabled || !m.HasCapability("payment")) return false;
    if (!adminPluginSelection(s).paymentEnabled.contains(id)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return paymentCallbackProblem(s, id).empty();
}

bool reachableCallbackAddress(std::string_view url, bool base) {
  const std::string lower = ToLowerASCII(std::string(url));
  const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || url.size() == scheme || url[scheme] == '/') return false;
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7F || c == '#' || (base && c == '?')) return false;
  }
  return true;
}

std::string shopPaymentNotifyURL(const Service& s, std::string_view pluginID) {
  std::string base(TrimSpace(userOpsSettingString(s, "platform.backend_url", "")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A query or fragment would swallow the route added to it: no address rather than a wrong one.
  if (!reachableCallbackAddress(base, true)) return "";
  return base + "/api/v1/recharge/notify/" + std::string(pluginID);
}

std::string paymentCallbackProblem(const Service& s, std::string_view pluginID) {
  const std::string notifyURL(TrimSpace(configText(paymentConfig(s, pluginID), "notify_url")));
  if (reachableCallbackAddress(notifyURL, false)) return "";
  const std::string problem =
      "payment plugin " + std::string(pluginID) +
      // The address itself stays out of the log: it may carry a token in its query.
      (notifyURL.empty() ? " has no call-back address"
                         : " has no call-back address a gateway could reach (its notify_url is no http(s) address)") +
      ": set platform.backend_url (this server's public address, http:// or https:// without a query) or "
      "payment.notify_url";
  if (s.logger) s.logger->Warn("payment plugin not offered", {{"plugin", pluginID}, {"reason", problem}});
  return problem;
}

bool paymentPluginInstalled(const Service& s, std::string_view pluginID) {
  const std::string id(TrimSpace(pluginID));
  if (!s.plugins || id.empty()) return false;
  try {
    return s.plugins->Manifest(id).HasCapability("payment");
  } catch (const std::exception& e) {
    if (plugins::IsKind(e, plugins::Error::Kind::NotFound)) return false;
    throw;  // the catalogue could not be read: nothing can be said about the plugin
  }
}

Json paymentShopConfig(const Service& s, std::string_view pluginID) {
  const std::string id(pluginID);
  Json config = Json::object();
  config["plugin_id"] = id;
  config["notify_url"] = paymentURLSetting(s, "payment.notify_url", epayEnv("EPAY_NOTIFY_URL"));
  config["return_url"] = paymentURLSetting(s, "payment.return_url", epayEnv("EPAY_RETURN_URL"));
  if (id.starts_with("epay_")) {
    config["api_url"] = epayEnv("EPAY_API_URL");
    config["pid"] = epayEnv("EPAY_PID");
    config["key"] = epayEnv("EPAY_KEY");
  }
  return config;
}

namespace {

// A blank notify_url is no address: the one of a layer below (`base`) stands, and without any
// (the settings, the environment, the plugin's rows and stored configuration give none) the
// plugin is told this shop's route for it.
Json withShopNotifyURL(const Service& s, const std::string& id, Json config, const Json& base) {
  if (!TrimSpace(configText(config, "notify_url")).empty()) return config;
  const std::string below = configText(base, "notify_url");
  config["notify_url"] = TrimSpace(below).empty() ? shopPaymentNotifyURL(s, id) : below;
  return config;
}

// paymentShopConfig with the older rows "payment.<id>.<field>" over it.
Json paymentRowsConfig(const Service& s, const std::string& id) {
  Json config = paymentShopConfig(s, id);
  if (!s.db) return config;
  // Rows named exactly "payment.<id>.<field>". The LIKE only narrows the read (its wildcards
  // escaped); the byte-exact prefix test decides, since the key column ignores case.
  const std::string prefix = "payment." + id + ".";
  std::string pattern;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  try {
    const std::vector<SystemSetting> rows =
        db::Find<SystemSetting>(s.db, "WHERE `key` LIKE ? ORDER BY `id`", {pattern});
    for (const SystemSetting& row : rows) {
      if (!row.Key.starts_with(prefix) || row.Key.size() == prefix.size()) continue;
      const std::string field = row.Key.substr(prefix.size());
      // The settings editor keeps secret fields (the merchant key...) encrypted at rest.
      config[field] = settingConfigValue(row.Key, row.Value);
    }
  } catch (const std::exception&) {
    // Unreadable rows add nothing.
  }
  return config;
}

}  // namespace

Json paymentConfigBeneathStored(const Service& s, std::string_view pluginID) {
  const std::string id(pluginID);
  const Json rows = paymentRowsConfig(s, id);
  return withShopNotifyURL(s, id, rows, rows);
}

Json paymentConfig(const Service& s, std::string_view pluginID) {
  const std::string id(pluginID);
  const Json rows = paymentRowsConfig(s, id);
  return withShopNotifyURL(s, id, s.plugins ? s.plugins->MergeConfig(id, rows) : rows, rows);
}

// ---- views ----

Json rechargeOrderItemMap(const RechargeOrder& order) {
  Json j = Json::object();
  j["id"] = order.ID;
  j["user_id"] = order.UserID;
  j["out_trade_no"] = order.OutTradeNo;
  j["trade_no"] = nullable(order.TradeNo);
  j["channel"] = order.Channel;
  j["payment_plugin"] = nullable(order.PaymentPlugin);
  j["payment_method"] = nullable(order.PaymentMethod);
  j["amount"] = order.Amount.WithScale(2).String();
  j["amount_cents"] = order.AmountCents;
  j["status"] = order.Status;
  j["remark"] = nullable(order.Remark);
  j["created_at"] = db::FormatRFC3339(order.CreatedAt);
  j["updated_at"] = db::FormatRFC3339(order.UpdatedAt);
  return j;
}

Json rechargeOrderMap(const Json& payment, const RechargeOrder& order) {
  Json j = rechargeOrderItemMap(order);
  j["payment_plugin"] = nullable(order.PaymentPlugin);
  j["payment_method"] = nullable(order.PaymentMethod);
  j["payment_name"] = "Epay";
  if (payment.is_object()) {
    for (const char* key : {"payurl", "qrcode", "urlscheme", "trade_no"}) {
      auto it = payment.find(key);
      if (it != payment.end() && !it->is_null()) j[key] = *it;
    }
  }
  return j;
}

// ---- customer operations ----

Json RechargePaymentOptions(const Service& s) {
  Json options = Json::array();
  if (s.plugins) {
    const std::vector<plugins::Manifest> listed = s.plugins->List("payment");
    const AdminPluginSelection selection = adminPluginSelection(s);
    for (const plugins::Manifest& m : listed) {
      if (!selection.paymentEnabled.contains(m.ID)) continue;
      // A payment whose gateway could not report back would never be credited.
      if (!paymentCallbackProblem(s, m.ID).empty()) continue;
      Json o = Json::object();
      o["id"] = m.ID;
      o["name"] = m.Name;
      o["description"] = m.Description;
      o["method"] = paymentMethodFromPluginID(m.ID);
      o["method_label"] = m.Name;
      o["capabilities"] = Json::array({"payurl", "qrcode"});
      o["plugin"] = true;
      o["config_schema"] = m.ConfigSchema.is_object() ? m.ConfigSchema : Json(nullptr);
      options.push_back(std::move(o));
    }
  }
  if (epayConfigured()) {
    options.push_back(gatewayOption("epay_alipay", "Alipay", "Built-in Epay Alipay channel", "alipay"));
    options.push_back(gatewayOption("epay_wxpay", "WeChat Pay", "Built-in Epay WeChat channel", "wxpay"));
    options.push_back(gatewayOption("epay_qqpay", "QQ Wallet", "Built-in Epay QQ wallet channel", "qqpay"));
  }
  return options;
}

Json CreateRecharge(const Service& s, std::int64_t userID, const RechargeCreateRequest& req, const std::string& ip) {
  s.requireDB();
  if (!settingBool(s, "finance.recharge_enabled", true)) throw HTTPError(403, "recharge is disabled");
  const RechargeAmount amount = parseRechargeAmount(req.Amount);
  const std::int64_t min = intSetting(s, "finance.recharge_min_cents", 1);
  const std::int64_t max = intSetting(s, "finance.recharge_max_cents", 100000000);
  if (!amount.beyondRange && amount.cents < min) {
    throw HTTPError(400, boundText("Minimum recharge amount is %.2f", min));
  }
  if (amount.beyondRange || amount.cents > max) {
    throw HTTPError(400, boundText("Maximum recharge amount is %.2f", max));
  }
  const std::string givenMethod =
      req.PaymentMethod ? std::string(TrimSpace(*req.PaymentMethod)) : std::string();
  const std::string givenPlugin =
      req.PaymentPlugin ? std::string(TrimSpace(*req.PaymentPlugin)) : std::string();
  // A named payer fixes the method: its call-back derives the method from the payer's id, and an
  // order stored with another one would be paid and never credited.
  const std::string payerMethod = givenPlugin.empty() ? std::string() : paymentMethodFromPluginID(givenPlugin);
  const std::string method =
      !givenPlugin.empty() ? payerMethod : (givenMethod.empty() ? std::string("alipay") : givenMethod);
  const std::string plugin = givenPlugin.empty() ? "epay_" + method : givenPlugin;
  if (givenMethod.size() > kMaxPayerWordBytes || plugin.size() > kMaxPayerWordBytes) {
    throw HTTPError(400, "请求参数不正确");
  }
  if (!givenPlugin.empty()) {
    // Only an offered option can issue a pay link.
    if (!paymentPluginAvailable(s, givenPlugin) && (!epayConfigured() || !isGatewayChannel(givenPlugin))) {
      throw HTTPError(400, "payment plugin is not available");
    }
    if (!givenMethod.empty() && givenMethod != payerMethod) {
      throw HTTPError(400, "payment method does not match the payment plugin");
    }
  }

  RechargeOrder order;
  order.UserID = userID;
  order.OutTradeNo = generateRechargeNo();
  order.PaymentPlugin = plugin;
  order.PaymentMethod = method;
  order.Channel = method == "wxpay" || method == "qqpay" ? method : "alipay";
  order.Amount = db::Decimal::FromCents(amount.cents);
  order.AmountCents = amount.cents;
  order.Status = "pending";
  if (!TrimSpace(ip).empty()) order.ClientIP = ip;
  db::Insert(s.db, order);  // committed before any payer is asked

  const Json payment = askPayer(s, order, plugin, method, ip);
  const std::string tradeNo = payerTradeNo(s, payment, order.OutTradeNo);
  if (!tradeNo.empty() && !tradeNoFitsColumn(tradeNo) && s.logger) {
    s.logger->Warn("recharge trade number too long to store", {{"out_trade_no", order.OutTradeNo}});
  }
  if (!tradeNo.empty() && tradeNoFitsColumn(tradeNo)) {
    order.TradeNo = tradeNo;
    // Only the trade number, and only while pending: a call-back may have credited the order
    // already, and its row must not be written back over.
    try {
      s.db.Exec("UPDATE recharge_orders SET trade_no = ?, updated_at = ? WHERE id = ? AND status = 'pending'",
                {tradeNo, db::Now(), order.ID});
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("recharge trade number not saved", {{"out_trade_no", order.OutTradeNo}, {"error", e.what()}});
    }
  }
  return rechargeOrderMap(payment, order);
}

Json PendingRecharge(const Service& s, std::int64_t userID) {
  s.requireDB();
  const auto order =
      db::FindOne<RechargeOrder>(s.db, "WHERE user_id = ? AND status = 'pending' ORDER BY id DESC", {userID});
  if (!order) return nullptr;
  Json j = rechargeOrderMap(nullptr, *order);
  j["expires_at"] = db::FormatRFC3339(order->CreatedAt + std::chrono::minutes(rechargeExpireMinutes(s)));
  return j;
}

Json RechargeStatus(const Service& s, std::int64_t userID, const std::string& outTradeNo) {
  s.requireDB();
  const auto order =
      db::FindOne<RechargeOrder>(s.db, "WHERE user_id = ? AND out_trade_no = ? ORDER BY id", {userID, outTradeNo});
  if (!order) throw HTTPError(404, "recharge order not found");
  const bool paid = order->Status == "paid";
  Json balance = nullptr;
  if (paid) {
    std::int64_t cents = 0;
    try {
      if (auto row = s.db.QueryRow("SELECT balance FROM users WHERE id = ?", {userID})) cents = row->Get<std::int64_t>(0);
    } catch (const std::exception&) {
    }
    balance = cents;
  }
  return Json{{"out_trade_no", order->OutTradeNo}, {"status", order->Status}, {"paid", paid}, {"balance", balance}};
}

Json ListRechargeOrders(const Service& s, std::int64_t userID, std::int64_t limit, std::int64_t offset) {
  s.requireDB();
  const std::int64_t total =
      s.db.QueryRow("SELECT COUNT(*) FROM recharge_orders WHERE user_id = ?", {userID})->Get<std::int64_t>(0);
  const std::vector<RechargeOrder> rows =
      db::Find<RechargeOrder>(s.db, "WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?", {userID, limit, offset});
  Json items = Json::array();
  for (const RechargeOrder& o : rows) items.push_back(rechargeOrderItemMap(o));
  return Json{{"items", std::move(items)}, {"total", total}};
}

}  // namespace orv::commerce
