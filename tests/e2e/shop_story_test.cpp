// One customer's whole story over the public HTTP API of the real server binary, on a fresh
// database and Redis, with fake outside services on 127.0.0.1 (SMTP, a DCIM node with its
// console, the Epay gateway): the first account is registered and made super administrator,
// puts a product on sale, a customer tops up, buys, gets a running server, opens its console,
// renews and gives it back. Each step checks the reply and the rows it must leave, so a fault
// between areas (a route, a guard, a setting read two ways) breaks the story where it happens.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_console_ws.h"
#include "support/fakes/fake_epay.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/upstream_fakes.h"
#include "support/readiness.h"
#include "support/redis_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using orv::testsupport::FakeConsoleWS;
using orv::testsupport::FakeDCIMNode;
using orv::testsupport::FakeEpayGateway;
using orv::testsupport::FakeSmtpServer;
using orv::testsupport::JsonReply;
using orv::testsupport::TestDatabase;
using orv::testsupport::TestRedis;

constexpr char kMerchantKey[] = "story-merchant-key";
constexpr char kMerchantID[] = "1001";
constexpr std::int64_t kUpstreamID = 100;
constexpr std::int64_t kCreateTask = 500;

// Waits for something another process or thread does; the deadline is only a safety net.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = orv::testsupport::kReadyDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The server binary in an empty working directory of its own, output kept for failure messages.
class Server {
 public:
  Server(std::vector<std::string> env, std::vector<std::string> args) {
    dir_ = fs::temp_directory_path() / ("orv-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "plugins");
    args.push_back("-plugin.dirs=" + (dir_ / "plugins").string());
    child_.emplace(orv::testsupport::ServerBinary(), args, env, dir_, dir_ / "server.log");
  }
  ~Server() {
    child_.reset();
    fs::remove_all(dir_);
  }
  bool Alive() { return child_->Alive(); }
  std::string Output() const { return child_->Output(); }

 private:
  fs::path dir_;
  std::optional<orv::testsupport::ChildProcess> child_;
};

struct Reply {
  long status = 0;
  std::string text;
  Json body;
  const Json& data() const { return body["data"]; }
  std::string detail() const { return body.is_object() ? body.value("detail", std::string()) : std::string(); }
};

std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << r.status << " " << r.text; }

class ShopStory : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    TestRedis::Get().Flush();
    // The provision lock of an instance is named by its id alone, server-wide: instances of this
    // program are numbered from a range of its own so that other programs never hold their locks.
    TestDatabase::Get().pool().Exec("ALTER TABLE instances AUTO_INCREMENT = " +
                                    std::to_string(1000000 + static_cast<std::int64_t>(getpid() % 100000) * 1000));
    // What the node answers for the server the shop creates: the create task is done at its
    // first poll, the detail names the address, the console is the fake console.
    node_.SetTask(kCreateTask, {Json{{"status", 2}}});
    node_.Script("GET", "/clouds/" + std::to_string(kUpstreamID),
                 JsonReply(200, {{"data",
                                  {{"id", kUpstreamID},
                                   {"mainip", "10.0.0.5"},
                                   {"port", 2222},
                                   {"hostname", "vm-100"},
                                   {"rootpassword", "NodePass1"},
                                   {"status", "on"}}}}));
    node_.Script("POST", "/clouds/" + std::to_string(kUpstreamID) + "/vnc",
                 JsonReply(200, {{"data", {{"vnc_url", console_.url()}}}}));

    port_ = orv::testsupport::FreeLocalPort();
    const orv::redis::Options& redis = TestRedis::Get().options();
    server_ = std::make_unique<Server>(
        std::vector<std::string>{
            "PATH=/usr/bin:/bin",
            "TZ=UTC",
            "JWT_SECRET_KEY=shop-story-secret-long-enough-to-start",
            // Mail over implicit TLS with a login, as a hosted provider is configured.
            "SMTP_HOST=127.0.0.1",
            "SMTP_PORT=" + std::to_string(smtp_.port()),
            "SMTP_USER=mailer",
            "SMTP_PASSWORD=s3cret",
            "SMTP_FROM_EMAIL=shop@example.com",
            "SMTP_INSECURE_SKIP_TLS_VERIFY=true",
            "EPAY_API_URL=" + gateway_.base_url(),
            std::string("EPAY_PID=") + kMerchantID,
            std::string("EPAY_KEY=") + kMerchantKey,
            "EPAY_NOTIFY_URL=http://127.0.0.1:" + std::to_string(port_) + "/api/v1/recharge/notify",
            "EPAY_RETURN_URL=http://127.0.0.1:" + std::to_string(port_) + "/wallet",
        },
        std::vector<std::string>{"-http.addr=127.0.0.1:" + std::to_string(port_),
                                 "-db.dsn=" + TestDatabase::Get().dsn(), "-redis.addr=" + redis.Addr,
                                 "-redis.db=" + std::to_string(redis.DB)});
    ASSERT_TRUE(orv::testsupport::WaitForHttpStatus(port_, "/health", 200, [this] { return server_->Alive(); }))
        << server_->Output();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "---- server output ----\n" << server_->Output();
    server_.reset();
  }

  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& token = "") {
    orv::net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = 120s;
    orv::net::HttpResponse res = orv::net::HttpClient().Do(req);
    return Reply{res.status, res.body, Json::parse(res.body, nullptr, false)};
  }

  static std::int64_t Scalar(const std::string& sql, std::vector<orv::db::Value> args = {}) {
    auto row = TestDatabase::Get().pool().QueryRow(sql, args);
    return row ? row->GetOpt<std::int64_t>(0).value_or(0) : 0;
  }
  static std::string Text(const std::string& sql, std::vector<orv::db::Value> args = {}) {
    auto row = TestDatabase::Get().pool().QueryRow(sql, args);
    return row ? row->GetOpt<std::string>(0).value_or("") : "";
  }

  // Asks for a registration code, reads it from the mail the shop sent, registers with it.
  Reply Register(const std::string& email, const std::string& username, const std::string& password) {
    const std::size_t before = smtp_.mails().size();
    Reply sent = Call("POST", "/auth/send-code", {{"email", email}});
    EXPECT_EQ(sent.status, 200) << sent;
    EXPECT_EQ(sent.data(), (Json{{"cooldown", 60}}));
    EXPECT_TRUE(Eventually([&] { return smtp_.mails().size() > before; }));
    const auto mails = smtp_.mails();
    if (mails.size() <= before) return {};
    const orv::testsupport::FakeMail& mail = mails.back();
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<" + email + ">"});
    EXPECT_TRUE(mail.tls);
    EXPECT_EQ(mail.auth_user, "mailer");
    std::smatch m;
    const std::string body = orv::testsupport::ParseMail(mail.data).body;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("验证码为：([0-9]{6})"))) << mail.data;
    return Call("POST", "/auth/register",
                {{"email", email}, {"username", username}, {"code", m.size() > 1 ? m[1].str() : ""},
                 {"password", password}});
  }

  // Task locks are named per server, not per database: a test program running the same task on
  // the shared MariaDB at this moment makes a run answer "skipped", so it is asked again.
  Reply RunTask(const std::string& key) {
    Reply r;
    EXPECT_TRUE(Eventually([&] {
      r = Call("POST", "/admin/tasks/" + key + "/run", nullptr, admin_);
      return r.status != 200 || r.data()["accepted"] == true;
    }));
    EXPECT_EQ(r.status, 200) << key << " " << r;
    EXPECT_EQ(r.data()["accepted"], true) << key << " " << r;
    return r;
  }

  // The Epay gateway's signed call-back of a paid order, posted as a form.
  Reply Notify(const std::string& outTradeNo, const std::string& money) {
    const orv::testsupport::EpayForm form = orv::testsupport::SignedEpayCallback(
        {{"pid", kMerchantID},
         {"out_trade_no", outTradeNo},
         {"money", money},
         {"type", "alipay"},
         {"trade_no", "GW" + outTradeNo},
         {"trade_status", "TRADE_SUCCESS"}},
        kMerchantKey);
    orv::net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/recharge/notify";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = orv::net::EncodeForm({form.begin(), form.end()});
    orv::net::HttpResponse res = orv::net::HttpClient().Do(req);
    return Reply{res.status, res.body, Json::parse(res.body, nullptr, false)};
  }

  FakeSmtpServer smtp_{orv::testsupport::FakeSmtpOptions{.implicit_tls = true}};
  FakeEpayGateway gateway_{kMerchantKey};
  FakeDCIMNode node_;
  FakeConsoleWS console_{/*tls=*/false};
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::string admin_;
};

TEST_F(ShopStory, FromTheFirstAccountToARefundedServer) {
  // ---- the first account becomes the super administrator ----
  Reply owner = Register("owner@example.com", "owner", "Owner-pass-1");
  ASSERT_EQ(owner.status, 200) << owner;
  const std::int64_t ownerID = owner.data()["user"]["id"].get<std::int64_t>();
  EXPECT_EQ(owner.data()["user"]["role"], "user");
  EXPECT_EQ(Scalar("SELECT is_email_verified FROM users WHERE id = ?", {ownerID}), 1);

  const Json ownerLogin = {{"email", "owner@example.com"}, {"password", "Owner-pass-1"}};
  Reply refused = Call("POST", "/admin/auth/login", ownerLogin);
  EXPECT_EQ(refused.status, 403) << refused;
  EXPECT_EQ(refused.detail(), "该账号无后台访问权限");
  TestDatabase::Get().pool().Exec("UPDATE users SET role = 'super_admin' WHERE email = ?",
                                  {std::string("owner@example.com")});
  Reply signedIn = Call("POST", "/admin/auth/login", ownerLogin);
  ASSERT_EQ(signedIn.status, 200) << signedIn;
  EXPECT_EQ(signedIn.data()["user"]["role"], "super_admin");
  admin_ = signedIn.data()["tokens"]["access_token"].get<std::string>();

  // ---- the administrator sets the rules and puts a product on sale ----
  Reply rules = Call("PUT", "/admin/settings/business-rules",
                     {{"values", {{"platform.site_name", "Story Cloud"}, {"refund.full_refund_days", 3}}}}, admin_);
  ASSERT_EQ(rules.status, 200) << rules;
  EXPECT_EQ(Text("SELECT value FROM system_settings WHERE `key` = 'refund.full_refund_days'"), "3");

  Reply category = Call("POST", "/admin/product-categories",
                        {{"name", "Cloud servers"}, {"slug", "cloud"}, {"status", "active"}}, admin_);
  ASSERT_EQ(category.status, 200) << category;
  Reply group = Call("POST", "/admin/product-groups",
                     {{"category_id", category.data()["id"]}, {"name", "Hong Kong"}, {"slug", "hk"}}, admin_);
  ASSERT_EQ(group.status, 200) << group;
  Reply node = Call("POST", "/admin/cloud-servers",
                    {{"name", "HK node 1"}, {"server_type", "dcim_cloud"}, {"hostname", "127.0.0.1"},
                     {"port", node_.port()}, {"secure", false}, {"username", "shop"}, {"password", "node-pass"}},
                    admin_);
  ASSERT_EQ(node.status, 200) << node;
  EXPECT_EQ(node.data()["has_password"], true);
  EXPECT_EQ(node.text.find("node-pass"), std::string::npos);
  Reply product = Call("POST", "/admin/products",
                       {{"product",
                         {{"group_id", group.data()["id"]},
                          {"sku", "HK-1C1G"},
                          {"name", "HK 1C1G"},
                          {"status", "active"},
                          {"stock_policy", "tracked"},
                          {"stock", 10},
                          {"auto_provision", true},
                          {"api_type", "dcim_cloud_image"},
                          {"cloud_server_id", node.data()["ID"]},
                          {"api_identifier", "debian-12"}}},
                        {"pricings", Json::array({{{"cycle", "monthly"}, {"price", "30.00"}, {"is_enabled", true}}})}},
                       admin_);
  ASSERT_EQ(product.status, 200) << product;
  const std::int64_t productID = product.data()["id"].get<std::int64_t>();

  Reply store = Call("GET", "/store/categories/cloud/groups/hk/products");
  ASSERT_EQ(store.status, 200) << store;
  ASSERT_EQ(store.data().size(), 1u) << store;
  EXPECT_EQ(store.data()[0]["id"], productID);

  // ---- a customer registers and tops up through the gateway ----
  Reply buyer = Register("buyer@example.com", "buyer", "Buyer-pass-1");
  ASSERT_EQ(buyer.status, 200) << buyer;
  const std::int64_t buyerID = buyer.data()["user"]["id"].get<std::int64_t>();
  const std::string token = buyer.data()["tokens"]["access_token"].get<std::string>();
  EXPECT_EQ(Call("GET", "/admin/auth/me", nullptr, token).status, 403);

  Reply recharge = Call("POST", "/recharge", {{"amount", "100.00"}}, token);
  ASSERT_EQ(recharge.status, 200) << recharge;
  const std::string tradeNo = recharge.data()["out_trade_no"].get<std::string>();
  EXPECT_EQ(recharge.data()["status"], "pending");
  ASSERT_EQ(gateway_.calls().size(), 1u);
  EXPECT_TRUE(gateway_.calls()[0].sign_ok);
  EXPECT_EQ(gateway_.calls()[0].form.at("money"), "100.00");

  // The gateway calls back twice, as gateways do: credited once.
  for (int i = 0; i < 2; ++i) {
    Reply paid = Notify(tradeNo, "100.00");
    EXPECT_EQ(paid.status, 200) << paid;
    EXPECT_EQ(paid.text, "success");
  }
  EXPECT_EQ(Text("SELECT status FROM recharge_orders WHERE out_trade_no = ?", {tradeNo}), "paid");
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {buyerID}), 10000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND delta = 10000", {buyerID}), 1);
  EXPECT_EQ(Call("GET", "/users/me", nullptr, token).data()["balance"], 10000);

  // ---- cart and checkout from the balance ----
  Reply line = Call("POST", "/cart", {{"product_id", productID}, {"cycle", "monthly"}, {"quantity", 1}}, token);
  ASSERT_EQ(line.status, 200) << line;
  Reply order = Call("POST", "/orders/checkout", {{"cart_item_ids", Json::array({line.data()["id"]})}}, token);
  ASSERT_EQ(order.status, 200) << order;
  const std::int64_t orderID = order.data()["order_id"].get<std::int64_t>();
  EXPECT_EQ(order.data()["paid_amount"], 3000);
  EXPECT_EQ(order.data()["instance_count"], 1);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {buyerID}), 7000);
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = ?", {orderID}), "paid");
  EXPECT_EQ(Scalar("SELECT stock FROM products WHERE id = ?", {productID}), 9);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cart_items WHERE user_id = ?", {buyerID}), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND delta = -3000", {buyerID}), 1);
  const std::int64_t instanceID = Scalar("SELECT id FROM instances WHERE order_id = ?", {orderID});
  ASSERT_GT(instanceID, 0);
  EXPECT_EQ(Text("SELECT status FROM instances WHERE id = ?", {instanceID}), "provisioning");
  EXPECT_TRUE(node_.Calls("POST", "/clouds").empty());

  // ---- the provision task creates the server at the node ----
  RunTask("provision");
  EXPECT_EQ(Text("SELECT status FROM instances WHERE id = ?", {instanceID}), "active")
      << Text("SELECT provision_log FROM instances WHERE id = ?", {instanceID});
  EXPECT_EQ(Scalar("SELECT upstream_id FROM instances WHERE id = ?", {instanceID}), kUpstreamID);
  const auto creates = node_.Calls("POST", "/clouds");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Value("os"), "debian-12");
  Reply mine = Call("GET", "/instances/" + std::to_string(instanceID), nullptr, token);
  ASSERT_EQ(mine.status, 200) << mine;
  EXPECT_EQ(mine.data()["status"], "active");
  EXPECT_EQ(mine.data()["main_ip"], "10.0.0.5");

  // ---- the console: a one-time ticket, then the bridge carries the session ----
  Reply ticket = Call("POST", "/instances/" + std::to_string(instanceID) + "/vnc", nullptr, token);
  ASSERT_EQ(ticket.status, 200) << ticket;
  ASSERT_TRUE(ticket.data().contains("ticket")) << ticket;
  {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws{ioc};
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/api/v1/vnc/" + ticket.data()["ticket"].get<std::string>(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ws.text(true);
    ws.write(asio::buffer(std::string("hello console")));
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello console");
    ws.close(websocket::close_code::normal, ec);
  }
  EXPECT_EQ(console_.Handshakes(), 1u);

  // ---- renewal for one more month ----
  const std::string expiryBefore = Text("SELECT CAST(expires_at AS CHAR) FROM instances WHERE id = ?", {instanceID});
  Reply renewed = Call("POST", "/instances/" + std::to_string(instanceID) + "/renew", {{"cycles", 1}}, token);
  ASSERT_EQ(renewed.status, 200) << renewed;
  EXPECT_EQ(renewed.data()["amount"], 3000);
  EXPECT_EQ(renewed.data()["balance"], 4000);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {buyerID}), 4000);
  EXPECT_EQ(Scalar("SELECT DATEDIFF(expires_at, ?) FROM instances WHERE id = ?", {expiryBefore, instanceID}), 30);
  EXPECT_EQ(node_.Calls("POST", "/clouds/" + std::to_string(kUpstreamID) + "/renew").size(), 1u);

  // ---- the customer gives the server back inside the full-refund window ----
  Reply refund = Call("POST", "/instances/" + std::to_string(instanceID) + "/refund", {{"reason", "no longer needed"}},
                      token);
  ASSERT_EQ(refund.status, 200) << refund;
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {buyerID}), 10000);
  EXPECT_EQ(Scalar("SELECT COALESCE(SUM(delta), 0) FROM balance_logs WHERE user_id = ?", {buyerID}), 10000);
  EXPECT_EQ(Scalar("SELECT COALESCE(SUM(refund_amount), 0) FROM order_refunds WHERE user_id = ?", {buyerID}), 6000);
  EXPECT_EQ(Text("SELECT status FROM instances WHERE id = ?", {instanceID}), "terminated");
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = ?", {orderID}), "refunded");
  EXPECT_EQ(Scalar("SELECT stock FROM products WHERE id = ?", {productID}), 10);

  // The node's delete is sent after the refund committed, or by the upstream-actions task when
  // it did not go out then: either way the node receives it exactly once.
  const std::string serverPath = "/clouds/" + std::to_string(kUpstreamID);
  if (node_.Calls("DELETE", serverPath).empty()) RunTask("upstream_actions");
  EXPECT_TRUE(Eventually([&] { return !node_.Calls("DELETE", serverPath).empty(); }));
  RunTask("upstream_actions");
  EXPECT_EQ(node_.Calls("DELETE", serverPath).size(), 1u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete'",
                   {instanceID}),
            1);
}

}  // namespace
