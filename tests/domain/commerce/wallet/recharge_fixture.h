#pragma once
// The /recharge tree mounted as the router mounts it, over the real database, a temporary plugin
// root and (when a test starts one) a fake Epay gateway. Customer routes take the caller's user id
// as bearer token (IDAuthenticator); call-backs carry none.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/wallet/recharge.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "net/http_client.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_epay.h"
#include "support/fakes/fake_http_server.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::commerce::testing {

inline constexpr char kMerchantKey[] = "merchant-key-7c1e";
inline constexpr char kMerchantID[] = "1001";
inline constexpr char kBackendURL[] = "https://api.shop.example";

struct RawReply {
  int status = 0;
  std::string contentType;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string detail() const {
    Json j = json();
    return j.is_object() ? j.value("detail", std::string()) : std::string();
  }
};

class RechargeTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ClearGatewayEnv();
    // The shop's public address: payment plugins are told their call-back route under it.
    testsupport::SeedSetting(pool(), "platform.backend_url", kBackendURL);
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    UsePluginHost(root_.NewService());
  }
  // The tree over this plugin host (for example one with a shorter call time limit).
  void UsePluginHost(std::shared_ptr<plugins::Service> host) {
    plugins_ = std::move(host);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, plugins_));
    auto handler = NewRechargeHandler(service_, middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/recharge", handler->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override { ClearGatewayEnv(); }

  static void ClearGatewayEnv() {
    for (const char* k : {"EPAY_API_URL", "EPAY_PID", "EPAY_KEY", "EPAY_NOTIFY_URL", "EPAY_RETURN_URL"}) ::unsetenv(k);
  }
  // The gateway's environment, pointing at `base` (any address when no fake is needed).
  static void UseGateway(const std::string& base = "http://127.0.0.1:9") {
    ::setenv("EPAY_API_URL", base.c_str(), 1);
    ::setenv("EPAY_PID", kMerchantID, 1);
    ::setenv("EPAY_KEY", kMerchantKey, 1);
    ::setenv("EPAY_NOTIFY_URL", "https://shop.example/api/v1/recharge/notify", 1);
    ::setenv("EPAY_RETURN_URL", "https://shop.example/wallet", 1);
  }

  // A payment plugin at the plugin host, listed in payment.enabled_plugins (`selected` ids).
  void InstallPaymentPlugin(const std::string& id) {
    root_.Install(id, "payment");
    plugins_->Refresh();
  }
  static void SelectPaymentPlugins(const std::string& list) {
    testsupport::SeedSetting(pool(), "payment.enabled_plugins", list);
  }
  // Switches an installed plugin on or off, as the admin's switch leaves it.
  void SetPluginEnabled(const std::string& id, bool enabled) {
    std::ofstream(root_.Dir(id) / "plugin.state.json") << Json{{"enabled", enabled}}.dump();
    plugins_->Refresh();
  }
  // A pending order made through the tree with a selected, enabled payment plugin; its number.
  std::string CreateThrough(std::int64_t user, const std::string& plugin, std::int64_t cents) {
    SelectPaymentPlugins(plugin);
    SetPluginEnabled(plugin, true);
    root_.SetMethodResult(plugin, "payment.create", {{"ok", true}, {"payurl", "https://pay.example/p"}});
    const Reply r = As(user, "POST", "/recharge", {{"amount", db::Decimal::FromCents(cents).String()}, {"payment_plugin", plugin}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data().value("out_trade_no", std::string());
  }
  // A payment plugin's call-back naming its order, as its gateway sends it: `extra` are the
  // gateway's own parameters (its type, a payment_method, ...).
  RawReply PluginCallback(const std::string& plugin, const std::string& outTradeNo,
                          std::map<std::string, std::string> extra = {}) const {
    extra["out_trade_no"] = outTradeNo;
    return Raw("POST", "/recharge/notify/" + plugin, Json(extra).dump(), "application/json");
  }
  // The plugin's answer to payment.notify: the order paid in full.
  void PluginReportsPaid(const std::string& plugin, const std::string& outTradeNo, std::int64_t cents) {
    root_.SetMethodResult(plugin, "payment.notify",
                          {{"ok", true}, {"paid", true}, {"out_trade_no", outTradeNo}, {"amount_cents", cents}});
  }

  // `path` below /api/v1; JSON bodies as their text, string bodies as they stand.
  RawReply Raw(const std::string& method, const std::string& path, const std::string& body,
               const std::string& contentType = "", const std::string& token = "") const {
    http::Request req = http::NewRequest(method, "/api/v1" + path, body);
    if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    http::Response res;
    tree_->Serve(req, res);
    return RawReply{res.status, res.headers.Get("Content-Type"), res.body};
  }
  Reply As(std::int64_t user, const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return Serve(*tree_, method, "/api/v1" + path, body, std::to_string(user));
  }
  // A call-back POSTed as a form to /recharge/notify (or `path`).
  RawReply NotifyForm(const std::map<std::string, std::string>& params, const std::string& path = "/recharge/notify") const {
    std::vector<std::pair<std::string, std::string>> fields(params.begin(), params.end());
    std::string body;
    for (const auto& [k, v] : fields) {
      body += (body.empty() ? "" : "&") + net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
    return Raw("POST", path, body, "application/x-www-form-urlencoded");
  }
  // The gateway's call-back for an order, signed with the merchant key.
  static std::map<std::string, std::string> GatewayCallback(const std::string& outTradeNo, const std::string& money,
                                                            std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> p = {{"pid", kMerchantID},       {"out_trade_no", outTradeNo},
                                            {"money", money},           {"type", "alipay"},
                                            {"trade_no", "GW" + outTradeNo}, {"trade_status", "TRADE_SUCCESS"}};
    for (auto& [k, v] : extra) p[k] = v;
    for (auto it = p.begin(); it != p.end();) it = it->second == "<drop>" ? p.erase(it) : std::next(it);
    return testsupport::SignedEpayCallback(p, kMerchantKey);
  }

  // A recharge order as creation leaves it; returns its number.
  static std::string SeedOrder(std::int64_t user, std::int64_t cents, const std::string& plugin = "epay_alipay",
                               const std::string& method = "alipay", const std::string& status = "pending") {
    static int seq = 0;
    const std::string no = "RC" + std::to_string(1700000000000 + (++seq)) + "ABCDEF";
    RechargeOrder o;
    o.UserID = user;
    o.OutTradeNo = no;
    o.PaymentPlugin = plugin;
    o.PaymentMethod = method;
    o.Channel = "alipay";
    o.Amount = db::Decimal::FromCents(cents);
    o.AmountCents = cents;
    o.Status = status;
    db::Insert(db::Handle(pool()), o);
    return no;
  }
  static std::int64_t Balance(std::int64_t user) {
    return db::Handle(pool()).QueryRow("SELECT balance FROM users WHERE id = ?", {user})->Get<std::int64_t>(0);
  }
  static std::int64_t Scalar(const std::string& sql, const db::Params& params = {}) {
    return db::Handle(pool()).QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  static RechargeOrder Order(const std::string& no) {
    return *db::FindOne<RechargeOrder>(db::Handle(pool()), "WHERE out_trade_no = ?", {no});
  }

  std::stringstream log_;
  log::LoggerPtr logger_;
  testsupport::TestPluginRoot root_;
  std::shared_ptr<plugins::Service> plugins_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

}  // namespace orv::commerce::testing
