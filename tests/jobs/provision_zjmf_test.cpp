// The ZJMF finance provider against a panel fake and the real database: one full purchase, the
// invoice amount check, resuming after a failure at every step without buying or paying twice,
// sent purchases whose answer was lost, hosts that never come up, concurrent workers, and the
// host-sync call-back pushed through the router while instances are provisioned.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "config/bootstrap.h"
#include "db/time_convert.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/host_sync.h"
#include "domain/commerce/upstream/pending_release.h"
#include "http/api.h"
#include "plugins/service.h"
#include "settings/store.h"
#include "jobs/provision_zjmf_fixture.h"
#include "jobs/provision_zjmf.h"
#include "support/concurrent.h"

namespace orv::jobs::testing {
namespace {

TEST_F(ZJMFProvisionTest, BuysPaysAndActivates) {
  const Bought b = BuyZJMF({{"cycle", "yearly"}, {"alias", "web"}});
  ProvisionWorker w = Worker();
  Pass(w);

  const Instance i = Inst(b.instance);
  ASSERT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.ProvisionLog, "开通成功 zjmf_host_id=501");
  EXPECT_EQ(i.UpstreamID, 501);
  EXPECT_EQ(i.UpstreamInvoiceID, 901);
  EXPECT_EQ(i.MainIP, "203.0.113.1");
  EXPECT_EQ(i.SSHPort, 22);
  EXPECT_EQ(i.Hostname, "web");
  ASSERT_TRUE(i.ExpiresAt.has_value());

  const auto settles = panel_->Calls("POST", "/cart/settle");
  ASSERT_EQ(settles.size(), 1u);
  const testsupport::UpstreamCall& s = settles[0];
  EXPECT_EQ(s.Value("cart_data[pid]"), "7");
  EXPECT_EQ(s.Value("cart_data[billingcycle]"), "annually");
  EXPECT_EQ(s.Value("cart_data[configoptions][31]"), "310");
  EXPECT_EQ(s.Value("cart_data[configoptions][32]"), "2");
  EXPECT_EQ(s.Value("cart_data[os][310]"), "Debian 12");
  EXPECT_EQ(s.Value("cart_data[host]"), "web");
  EXPECT_EQ(s.Value("checkout"), "1");
  EXPECT_EQ(s.Value("is_api"), "1");
  EXPECT_EQ(s.Value("downstream_url"), "https://shop.example.com");
  EXPECT_TRUE(std::regex_match(s.Value("downstream_token"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(s.Value("downstream_token"), i.DownstreamToken);
  EXPECT_EQ(s.Value("downstream_id"), std::to_string(b.instance));
  EXPECT_EQ(s.Value("cart_data[password]").size(), 14u);
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), s.Value("cart_data[password]"));
  EXPECT_EQ(panel_->Calls("POST", "/cart/clear").at(0).Value("downstream_id"), std::to_string(b.instance));
  EXPECT_EQ(panel_->Calls("POST", "/apply_credit").at(0).Value("invoiceid"), "901");

  const Json p = Payload(b.instance);
  for (const char* block : {"zjmf_cart", "zjmf_settle", "zjmf_invoice", "zjmf_credit", "zjmf_host"}) {
    EXPECT_TRUE(p.contains(block)) << block;
  }
  EXPECT_FALSE(p.contains("zjmf_settle_sent"));
  EXPECT_FALSE(p.contains("zjmf_credit_sent"));
  EXPECT_FALSE(p.contains("zjmf_downstream_check"));  // the check found nothing
  EXPECT_FALSE(holdsSecretKey(p)) << p.dump();
  EXPECT_EQ(p["zjmf_cart"]["password_provided"], true);
  EXPECT_TRUE(p["local_stock_checkout"]["decremented"].get<bool>());

  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
  EXPECT_EQ(Count("agent_settlements", "status = 'frozen'"), 1);
  EXPECT_EQ(Count("notifications", "title = '服务开通成功'"), 1);
  Pass(w);
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);
}

TEST_F(ZJMFProvisionTest, TheInvoiceMayNotAskMoreThanWasPaid) {
  for (const auto& [total, error] : std::vector<std::pair<std::string, std::string>>{
           {"10.01", ""}, {"10.02", "魔方财务账单校验失败：上游账单 10.02 大于本地实收 10.00" + kManualCheck}}) {
    SetUp();
    panel_->SetInvoiceTotal(total);
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker();
    Pass(w);
    const Instance i = Inst(b.instance);
    if (error.empty()) {
      EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
      continue;
    }
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_EQ(i.ProvisionLog, error);
    EXPECT_EQ(Payments(), 0);
    EXPECT_FALSE(Payload(b.instance).contains("zjmf_invoice"));
  }
}

// A panel that repeats the call-back fields in a reply: the stored reply keeps none of them, nor a
// signature or rand_str, so the owner can never read them from the instance.
TEST_F(ZJMFProvisionTest, StoredRepliesKeepNoCallBackSecrets) {
  panel_->Script("POST", "/invoice_page",
                 JsonReply(200, {{"status", 200},
                                 {"downstream_token", "echoed-token"},
                                 {"Downstream_URL", "https://shop.example.com"},
                                 {"data", {{"invoice_total", "10.00"}, {"signature", "S"}, {"rand_str", "R"}}}}));
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);
  ASSERT_EQ(Inst(b.instance).Status, "active") << Inst(b.instance).ProvisionLog.value_or("");
  const Json p = Payload(b.instance);
  EXPECT_EQ(p["zjmf_invoice"]["status"], 200);
  EXPECT_EQ(p["zjmf_invoice"]["data"], (Json{{"invoice_total", "10.00"}}));
  EXPECT_EQ(p["zjmf_invoice"].size(), 2u);
  const std::string stored = Inst(b.instance).UpstreamPayload.bytes();
  for (const char* text : {"echoed-token", "downstream_", "Downstream_", "signature", "rand_str"}) {
    EXPECT_EQ(stored.find(text), std::string::npos) << text << " in " << stored;
  }
}

// A failure at any step, the lost answer of a settle or a payment included: later passes resume
// from what was recorded and the panel sells and is paid exactly once.
TEST_F(ZJMFProvisionTest, ResumesAfterAFailureAtEachStepWithoutBuyingOrPayingTwice) {
  for (const std::string path :
       {"/cart/get_product_config", "/cart/clear", "/cart/settle", "/invoice_page", "/apply_credit", "/host/header"}) {
    SetUp();
    panel_->DropReplyOnce(path);
    if (path == "/host/header") panel_->SetPollsToActive(1000000);
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker(5);
    if (path == "/host/header") w.pollLimit = kWaitThatEnds;  // the host is not up yet
    Pass(w);
    EXPECT_EQ(Inst(b.instance).Status, "provisioning") << path;
    if (path == "/host/header") panel_->SetHost(501, {{"domainstatus", "Active"}, {"dedicatedip", "198.51.100.9"}});
    w.pollLimit = testsupport::kWaitDeadline;
    for (int n = 0; n < 3 && Inst(b.instance).Status == "provisioning"; ++n) Pass(w);

    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "active") << path << ": " << i.ProvisionLog.value_or("");
    EXPECT_EQ(Purchases(), 1) << path;
    EXPECT_EQ(Payments(), 1) << path;
    EXPECT_EQ(Refunds(b), 0) << path;
    EXPECT_FALSE(Payload(b.instance).contains("zjmf_settle_sent")) << path;
    EXPECT_FALSE(Payload(b.instance).contains("zjmf_credit_sent")) << path;
  }
}

// Before the first purchase nothing the duplicate check names is this instance's (another client's
// host, another shop's invoice on the same account): it is bound and paid for by nothing, kept for
// staff, and the purchase goes ahead; the customer sees only the host the shop bought. A check
// that refuses without a host fails the run as before.
TEST_F(ZJMFProvisionTest, BeforeTheFirstPurchaseTheCheckBindsNothing) {
  struct Case {
    testsupport::UpstreamJson reply;
    std::string status, log;
    int purchases;
  };
  const std::string bought = "开通成功 zjmf_host_id=501";
  for (const Case& c : std::vector<Case>{
           {{{"status", 400}, {"msg", "已支付"}, {"hostid", {777}}}, "active", bought, 1},
           {{{"status", 200}, {"data", {{"host_id", "777"}}}}, "active", bought, 1},
           {{{"status", 200}, {"data", {{"invoiceid", 977}}}}, "active", bought, 1},
           {{{"status", 400}, {"hostid", {777, 778}}}, "active", bought, 1},
           {{{"status", 400}, {"hostid", 15.7}}, "active", bought, 1},
           {{{"status", 400}, {"msg", "重复订单"}, {"invoiceid", 5}}, "provisioning", "魔方财务检查重复订单失败：重复订单", 0},
           {{{"status", 400}}, "provisioning", "魔方财务检查重复订单失败：400", 0}}) {
    SetUp();
    panel_->SetHost(777, {{"domainstatus", "Active"}, {"dedicatedip", "198.51.100.77"}, {"password", "Theirs-1"}});
    panel_->Script("POST", "/cart/clear", JsonReply(200, c.reply));
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker();
    Pass(w);
    Pass(w);  // a later pass reaches the same end
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, c.status) << c.reply.dump();
    EXPECT_EQ(i.ProvisionLog, c.log) << c.reply.dump();
    EXPECT_EQ(Purchases(), c.purchases) << c.reply.dump();
    EXPECT_EQ(Payments(), c.purchases) << c.reply.dump();
    EXPECT_NE(i.UpstreamID, 777) << c.reply.dump();
    EXPECT_NE(i.MainIP, "198.51.100.77") << c.reply.dump();
    for (const auto& paid : panel_->Calls("POST", "/apply_credit")) EXPECT_EQ(paid.Value("invoiceid"), "901");
    if (c.purchases == 1) {
      EXPECT_EQ(i.UpstreamID, 501);
      EXPECT_TRUE(Payload(b.instance).contains("zjmf_check_not_bought")) << c.reply.dump();
      EXPECT_FALSE(Payload(b.instance).contains("zjmf_downstream_check")) << c.reply.dump();
    }
  }
}

// What the check named before the first purchase existed before it: once a purchase went out and
// its answer was lost, the check asked again names only that host (as paid) or that invoice, and
// neither is bound nor paid for; the instance waits for a person with its sent marker.
TEST_F(ZJMFProvisionTest, WhatTheCheckNamedBeforeThePurchaseIsNeverAdoptedAfterIt) {
  for (const testsupport::UpstreamJson& theirs :
       {testsupport::UpstreamJson{{"status", 400}, {"msg", "已支付"}, {"hostid", {777}}},
        testsupport::UpstreamJson{{"status", 200}, {"data", {{"invoiceid", 977}}}}}) {
    SetUp();
    panel_->SetHost(777, {{"domainstatus", "Active"}, {"dedicatedip", "198.51.100.77"}});
    panel_->Script("POST", "/cart/clear", JsonReply(200, theirs));
    panel_->Script("POST", "/cart/settle", JsonReply(502, {{"msg", "bad gateway"}}));
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker();
    Pass(w);
    ASSERT_TRUE(Payload(b.instance).contains(kZJMFSettleSent)) << theirs.dump();
    SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning") << theirs.dump();
    EXPECT_FALSE(i.UpstreamID.has_value()) << theirs.dump();
    EXPECT_FALSE(i.UpstreamInvoiceID.has_value()) << theirs.dump();
    EXPECT_NE(i.MainIP, "198.51.100.77");
    EXPECT_NE(i.ProvisionLog.value_or("").find("未绑定"), std::string::npos) << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kZJMFSettleSent));
    EXPECT_EQ(Purchases(), 1);
    EXPECT_EQ(Payments(), 0);
    EXPECT_EQ(Refunds(b), 0);
  }
}

// After a lost settle answer the panel's check names host 777 for the instance (paid, not named
// before the purchase, held by no live instance). It is adopted only when the panel's reading of
// it shows what this purchase sent, as far as it shows it: the host name, the product and a
// creation after the settle went out. Otherwise nothing of it (address, root password) reaches the
// instance, which waits for a person with its sent marker; nothing more is bought, paid or
// refunded.
TEST_F(ZJMFProvisionTest, AHostOnlyTheCheckNamesIsAdoptedOnlyWhenItIsThisPurchases) {
  using testsupport::UpstreamJson;
  struct Case {
    std::string name;
    std::function<UpstreamJson(const std::string& host, std::int64_t sentAt)> shown;  // what the panel shows of 777
    bool adopted;
  };
  auto china = [](std::int64_t unix) {  // the panel's own time, written without zone
    return db::detail::FormatDateTime(db::Time(std::chrono::seconds(unix + 8 * 3600)));
  };
  const std::vector<Case> cases{
      {"all it shows is this purchase's",
       [](const std::string& host, std::int64_t sent) {
         return UpstreamJson{{"domain", host}, {"productid", 7}, {"regdate", sent + 30}};
       },
       true},
      {"nothing of it shown", [](const std::string&, std::int64_t) { return UpstreamJson::object(); }, true},
      {"host name in capitals, product as text, created in the panel's time",
       [&](const std::string& host, std::int64_t sent) {
         std::string upper = host;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return UpstreamJson{{"domain", upper}, {"productid", "7"}, {"regdate", china(sent + 60)}};
       },
       true},
      {"another host name",
       [](const std::string&, std::int64_t sent) {
         return UpstreamJson{{"domain", "theirs"}, {"productid", 7}, {"regdate", sent + 30}};
       },
       false},
      {"another product",
       [](const std::string& host, std::int64_t sent) {
         return UpstreamJson{{"domain", host}, {"productid", 8}, {"regdate", sent + 30}};
       },
       false},
      {"made a day before the settle",
       [](const std::string& host, std::int64_t sent) {
         return UpstreamJson{{"domain", host}, {"productid", 7}, {"regdate", sent - 86400}};
       },
       false},
      {"made a day before, in the panel's time",
       [&](const std::string& host, std::int64_t sent) {
         return UpstreamJson{{"domain", host}, {"create_time", china(sent - 86400)}};
       },
       false},
      {"a creation that cannot be read",
       [](const std::string& host, std::int64_t) { return UpstreamJson{{"domain", host}, {"regdate", "yesterday"}}; },
       false},
      {"a host the panel cannot read", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    panel_->Script("POST", "/cart/settle", [sent](const testsupport::UpstreamCall&) {
      sent->store(true);
      return JsonReply(502, {{"msg", "bad gateway"}});
    });
    panel_->Script("POST", "/cart/clear", [sent](const testsupport::UpstreamCall&) {
      if (!sent->load()) return JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}});
      return JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {777}}});
    });
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker();
    Pass(w);
    ASSERT_TRUE(Payload(b.instance).contains(kZJMFSettleSent));
    const std::string host = Inst(b.instance).Hostname.value_or("");
    const std::int64_t sentAt = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    if (c.shown) {
      UpstreamJson detail = c.shown(host, sentAt);
      detail["domainstatus"] = "Active";
      detail["dedicatedip"] = "198.51.100.77";
      detail["password"] = "Theirs-1";
      panel_->SetHost(777, detail);
    }
    Pass(w);
    Pass(w);  // a later pass reaches the same end
    const Instance i = Inst(b.instance);
    const Json p = Payload(b.instance);
    EXPECT_EQ(Purchases(), 1);
    EXPECT_EQ(Payments(), 0);
    EXPECT_EQ(Refunds(b), 0);
    if (c.adopted) {
      EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
      EXPECT_EQ(i.UpstreamID, 777);
      EXPECT_EQ(i.MainIP, "198.51.100.77");
      continue;
    }
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_FALSE(i.UpstreamID.has_value());
    EXPECT_NE(i.MainIP, "198.51.100.77");
    EXPECT_NE(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "Theirs-1");
    EXPECT_NE(i.ProvisionLog.value_or("").find("未绑定，等待人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
    EXPECT_TRUE(p.contains("zjmf_reply_unbound")) << p.dump();
    EXPECT_TRUE(p.contains(kZJMFSettleSent)) << p.dump();
    EXPECT_FALSE(p.contains("zjmf_host")) << p.dump();
  }
}

// The panel's due date is its term with the shop: a monthly purchase answered 2001-09-09 or
// 2099-01-01 runs one month from the purchase, and the next lifecycle run leaves it running.
TEST_F(ZJMFProvisionTest, APanelsDueDateIsNotThePaidTerm) {
  for (const std::int64_t due : {std::int64_t{1000000000}, std::int64_t{4070908800}}) {
    SetUp();
    panel_->Script("GET", "/host/header",
                   JsonReply(200, {{"status", 200},
                                   {"data", {{"domainstatus", "Active"}, {"dedicatedip", "203.0.113.1"}, {"nextduedate", due}}}}));
    const Bought b = BuyZJMF();
    ProvisionWorker w = Worker();
    Pass(w);
    const Instance i = Inst(b.instance);
    ASSERT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
    EXPECT_EQ(i.ExpiresAt, now_ + std::chrono::days(30)) << due;
    EXPECT_EQ(Payload(b.instance)["zjmf_host"]["nextduedate"], due);

    commerce::ProcessInstanceLifecycle(commerce::NewService(db::Handle(pool()), redis::Client(), logger_, nullptr), 100);
    EXPECT_EQ(Inst(b.instance).Status, "active") << due;
    EXPECT_EQ(panel_->Count("/host/cancel"), 0) << due;
  }
}

TEST_F(ZJMFProvisionTest, SettingTexts) {
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {R"(" https://a.example ")", "https://a.example"}, {"123", ""}, {"true", ""},
           {" plain text ", "plain text"}, {R"("quoted)", "quoted"}}) {
    testsupport::SeedSettingRaw(pool(), "platform.frontend_url", raw);
    EXPECT_EQ(settingStringFromDB(db::Handle(pool()), "platform.frontend_url"), want) << raw;
    pool().Exec("DELETE FROM system_settings WHERE `key` = 'platform.frontend_url'");
  }
  EXPECT_EQ(settingStringFromDB(db::Handle(pool()), "platform.frontend_url"), "");
}

// A payment the panel answered as not done is paid again only for the invoice the panel's check
// still names unpaid once the settle time since the payment went out has passed, and a resumed
// purchase never asks for the product configuration again.
TEST_F(ZJMFProvisionTest, AnUnpaidCreditReplyIsPaidAgainOnceTheCheckShowsItUnpaid) {
  panel_->Script("POST", "/apply_credit", JsonReply(200, {{"status", 200}, {"msg", "余额不足"}}));
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);
  EXPECT_EQ(Inst(b.instance).ProvisionLog, "魔方财务余额支付失败：余额不足（提交结果未知，等待上游重复订单检查确认）");
  EXPECT_EQ(Payload(b.instance)[kZJMFCreditSent]["answer"], "余额不足");

  panel_->Unscript("POST", "/apply_credit");
  Pass(w);
  Pass(w);  // four minutes after the payment: unpaid is not proof yet
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Inst(b.instance).Status, "provisioning");
  EXPECT_EQ(Inst(b.instance).ProvisionAttempts, 0);
  const std::size_t before = panel_->Calls().size();
  Pass(w);
  std::vector<std::string> paths;
  for (std::size_t n = before; n < panel_->Calls().size(); ++n) paths.push_back(panel_->Calls()[n].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/cart/clear", "/invoice_page", "/apply_credit", "/host/header"}));
  EXPECT_EQ(Inst(b.instance).Status, "active");
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(panel_->HostsPaid(), 1);
}

// A refused settle is not taken at its word: the sent marker stays, nothing is bought again while
// the settle time runs, and once the panel's check then names nothing the pass fails as a refusal
// did and the next one buys (after checking again).
TEST_F(ZJMFProvisionTest, ARefusedPurchaseIsBoughtAgainOnlyAfterTheCheckShowsNothing) {
  panel_->Script("POST", "/cart/settle", JsonReply(200, {{"status", 400}, {"msg", "库存不足"}}));
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);
  EXPECT_EQ(Inst(b.instance).ProvisionLog, "魔方财务创建订单失败：库存不足（提交结果未知，等待上游重复订单检查确认）");
  EXPECT_TRUE(Payload(b.instance).contains(kZJMFSettleSent));
  panel_->Unscript("POST", "/cart/settle");
  Pass(w);
  Pass(w);
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Inst(b.instance).ProvisionAttempts, 0);  // waiting passes are not attempts
  Pass(w);  // six minutes after the settle
  Instance i = Inst(b.instance);
  EXPECT_EQ(i.ProvisionLog, "魔方财务创建订单失败：库存不足（确认期满后重复订单检查未找到订单，视为未创建）");
  EXPECT_EQ(i.ProvisionAttempts, 1);
  EXPECT_FALSE(Payload(b.instance).contains(kZJMFSettleSent));
  EXPECT_EQ(Payload(b.instance)[kZJMFSettlesNotFound].size(), 1u);
  Pass(w);
  i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(Purchases(), 2);
  EXPECT_EQ(panel_->HostsBought(), 1);
  EXPECT_EQ(Refunds(b), 0);
}

TEST_F(ZJMFProvisionTest, AHostThatNeverComesUpWaitsAndOneTheyGaveUpIsRefunded) {
  panel_->SetPollsToActive(1000000);
  const Bought waiting = BuyZJMF();
  ProvisionWorker w = Worker(2);
  w.pollLimit = kWaitThatEnds;
  for (int n = 0; n < 3; ++n) Pass(w);
  Instance i = Inst(waiting.instance);
  EXPECT_EQ(i.Status, "provisioning");
  EXPECT_EQ(i.ProvisionAttempts, 0);  // waiting passes are not attempts
  EXPECT_EQ(i.ProvisionLog, "魔方财务主机仍在开通中 zjmf_host_id=501");
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);

  panel_->SetHost(501, {{"domainstatus", "Failed"}});
  w.pollLimit = testsupport::kWaitDeadline;
  Pass(w);
  i = Inst(waiting.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "魔方财务主机开通失败：上游状态 Failed zjmf_host_id=501");
  EXPECT_EQ(Refunds(waiting), 1);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", waiting.user), 3100);
}

// The panel is paid, then answers 502 to everything, past the attempt limit: the instance waits
// (the shop's money is at the panel), nothing is refunded, and no pass counts as an attempt.
TEST_F(ZJMFProvisionTest, APaidPurchaseNeverFailsOnLaterPanelErrors) {
  panel_->SetPollsToActive(1000000);
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker(2);
  w.pollLimit = kWaitThatEnds;
  Pass(w);
  ASSERT_EQ(Payments(), 1);
  for (const char* path : {"/zjmf_api_login", "/cart/get_product_config", "/cart/clear", "/cart/settle",
                           "/invoice_page", "/apply_credit", "/host/header"}) {
    panel_->Script(path == std::string("/cart/get_product_config") || path == std::string("/host/header") ? "GET"
                                                                                                         : "POST",
                   path, JsonReply(502, {{"msg", "bad gateway"}}));
  }
  for (int n = 0; n < 5; ++n) Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provisioning") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.ProvisionAttempts, 0);
  EXPECT_EQ(Refunds(b), 0);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", b.user), 100);
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(panel_->Count("/cart/get_product_config"), 1);  // only the first pass, which bought
}

// A payment whose answer is lost and that the panel's check cannot settle either is never
// repeated and never refunded: it waits for a person.
TEST_F(ZJMFProvisionTest, ALostPaymentWaitsForAPerson) {
  panel_->DropReplyOnce("/apply_credit");
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker(1);
  Pass(w);
  panel_->Script("POST", "/cart/clear", JsonReply(502, {{"msg", "bad gateway"}}));
  for (int n = 0; n < 3; ++n) Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provisioning");
  EXPECT_NE(i.ProvisionLog.value_or("").find("等待重新检查"), std::string::npos) << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.ProvisionAttempts, 0);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Refunds(b), 0);
}

TEST_F(ZJMFProvisionTest, WithoutATokenSecretNothingIsAsked) {
  commerce::SetDownstreamTokenKey("");
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);
  EXPECT_EQ(Inst(b.instance).ProvisionLog, "魔方财务开通失败：回调签名密钥未配置");
  EXPECT_TRUE(panel_->requests().empty());
}

// Sixteen workers at one instance: one purchase, one payment, one activation, one reward.
TEST_F(ZJMFProvisionTest, SixteenWorkersBuyAndPayOnce) {
  const Bought b = BuyZJMF();
  SixteenWorkersAtOnce(b.instance);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active");
  EXPECT_EQ(i.ProvisionAttempts, 1);
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
  EXPECT_EQ(Count("notifications"), 1);
  EXPECT_EQ(Refunds(b), 0);
}

// A panel reply binds a host only when it identifies one host this instance may hold. A reply
// naming a host another live instance of the panel holds, two hosts for one order, or an id that
// is no whole id (15.7, "15.7", 1e30, -3; an invoice likewise) binds nothing: the reply is kept for
// a person, the instance waits with its sent marker, and sixteen passes at once buy and pay
// nothing more and refund nothing. Beside them a settle the panel did not make, whatever it
// answered (refused, 502, a cut reply, no reply): the check after the settle time names nothing,
// and the money goes back once.
TEST_F(ZJMFProvisionTest, AReplyThatIdentifiesNoOneHostBindsNothing) {
  using testsupport::UpstreamJson;
  enum class At { settle, credit };
  struct Case {
    std::string name;
    At at;
    FakeHttpResponse reply;  // the odd reply, also what the panel's check answers from then on
    bool unbound;            // identified nothing: kept for a person
    int purchases, payments;
    bool refunded;
  };
  auto named = [](UpstreamJson hosts, UpstreamJson invoice = 901) {
    return JsonReply(200, {{"status", 200}, {"invoiceid", invoice}, {"hostid", hosts}});
  };
  const std::vector<Case> cases{
      {"settle: a host another instance holds", At::settle, FakeHttpResponse{}, true, 1, 0, false},
      {"settle: two hosts", At::settle, named({501, 502}), true, 1, 0, false},
      {"settle: host 15.7", At::settle, named(15.7), true, 1, 0, false},
      {"settle: host \"15.7\"", At::settle, named("15.7"), true, 1, 0, false},
      {"settle: host 1e30", At::settle, named(1e30), true, 1, 0, false},
      {"settle: host -3", At::settle, named(-3), true, 1, 0, false},
      {"settle: invoice 901.5", At::settle, named({501}, 901.5), true, 1, 0, false},
      {"credit: two hosts", At::credit, JsonReply(200, {{"status", 1001}, {"hostid", {501, 777}}}), true, 1, 1, false},
      {"settle refused", At::settle, JsonReply(400, {{"msg", "no"}}), false, 1, 0, true},
      {"settle 502", At::settle, JsonReply(502, {{"msg", "bad gateway"}}), false, 1, 0, true},
      {"settle reply cut", At::settle, testsupport::CutReply(named({501})), false, 1, 0, true},
      {"settle connection dropped", At::settle, testsupport::DroppedReply(), false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const bool held = c.name == cases[0].name;
    const std::string path = c.at == At::settle ? "/cart/settle" : "/apply_credit";
    auto sent = std::make_shared<std::atomic<bool>>(false);
    if (!held) {
      panel_->Script("POST", path, [reply = c.reply, sent](const testsupport::UpstreamCall&) {
        sent->store(true);
        return reply;
      });
    }
    if (c.unbound && !held) {
      // Once the odd reply is out, the panel's check names the same hosts.
      const FakeHttpResponse check =
          c.at == At::credit ? JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {501, 777}}}) : c.reply;
      panel_->Script("POST", "/cart/clear", [check, sent](const testsupport::UpstreamCall&) {
        return sent->load() ? check : JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}});
      });
    }
    const Bought b = BuyZJMF();
    const Bought holder = BuyZJMF();
    if (held) {
      pool().Exec("UPDATE instances SET status = 'active', upstream_id = 501, cloud_server_id = "
                  "(SELECT cloud_server_id FROM (SELECT cloud_server_id FROM instances WHERE id = ?) AS o) WHERE id = ?",
                  {b.instance, holder.instance});
    } else {
      pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {holder.instance});
    }
    ProvisionWorker first = Worker(1);
    Pass(first);
    SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));

    const Instance i = Inst(b.instance);
    const Json p = Payload(b.instance);
    EXPECT_EQ(Purchases(), c.purchases);
    EXPECT_EQ(Payments(), c.payments);
    EXPECT_EQ(Refunds(b), c.refunded ? 1 : 0);
    EXPECT_EQ(p.contains("zjmf_reply_unbound"), c.unbound) << p.dump();
    if (c.refunded) {
      EXPECT_EQ(i.Status, "provision_failed") << i.ProvisionLog.value_or("");
      EXPECT_FALSE(p.contains(kZJMFSettleSent));
    } else {
      EXPECT_EQ(i.Status, "provisioning") << i.ProvisionLog.value_or("");
      EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
      EXPECT_EQ(p.contains(kZJMFSettleSent), c.at == At::settle) << p.dump();
      EXPECT_EQ(p.contains(kZJMFCreditSent), c.at == At::credit) << p.dump();
    }
    if (c.unbound) {
      EXPECT_NE(i.ProvisionLog.value_or("").find("未绑定"), std::string::npos) << i.ProvisionLog.value_or("") << p.dump();
      // The host the settle named stays bound when only the payment's reply named two.
      EXPECT_EQ(i.UpstreamID, c.at == At::credit ? std::optional<std::int64_t>(501) : std::nullopt);
      EXPECT_TRUE(p.contains("zjmf_settle"));
    }
    if (held) EXPECT_EQ(Inst(holder.instance).UpstreamID, 501);
    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id IN (?, ?)", {b.instance, holder.instance});
  }
}

// The shop as the panel sees it: the router behind a local HTTP server, its secret given only as
// a flag.
class ZJMFCallBackTest : public ZJMFProvisionTest {
 protected:
  void SetUp() override {
    ZJMFProvisionTest::SetUp();
    commerce::SetDownstreamTokenKey("");
    ::unsetenv("JWT_SECRET_KEY");
    auto app = std::make_shared<bootstrap::App>();
    std::stringstream err;
    app->Config = config::LoadBootstrap({"-jwt.secret=provision-zjmf-test-secret-of-32-bytes", "-db.enabled=false"}, err);
    app->DB = pool();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger_);
    router_ = http::NewRouter(app, logger_);
    shop_ = std::make_unique<testsupport::FakeHttpServer>([this](const FakeHttpRequest& r) {
      orv::http::Request req = orv::http::NewRequest(r.method, r.target, r.body);
      for (const auto& [k, v] : r.headers) req.headers.Set(k, v);
      orv::http::Response res;
      router_->Serve(req, res);
      return FakeHttpResponse{res.status, {{"Content-Type", "application/json"}}, res.body};
    });
  }
  Json Push(std::int64_t id, const std::string& token, testsupport::UpstreamJson fields) {
    return Json::parse(panel_->PushHostSync(shop_->base_url(), id, token, std::move(fields)).second);
  }

  std::shared_ptr<http::Router> router_;
  std::unique_ptr<testsupport::FakeHttpServer> shop_;
};

TEST_F(ZJMFCallBackTest, PushesDuringAndAfterProvisioning) {
  panel_->SetPollsToActive(1000000);
  // A push while the run pays: the run's blocks and the pushed block all survive.
  std::atomic<std::int64_t> instance{0};
  panel_->Script("POST", "/invoice_page", [&](const testsupport::UpstreamCall&) {
    const Json r = Push(instance, Inst(instance).DownstreamToken.value_or(""),
                        {{"domainstatus", "Pending"}, {"RootPassword", "x"}, {"root_password", "y"}, {"host_id", 501}});
    EXPECT_EQ(r, (Json{{"msg", "sync success"}, {"status", 200}}));
    return JsonReply(200, {{"status", 200}, {"data", {{"invoice_total", "10.00"}}}});
  });
  const Bought b = BuyZJMF();
  instance = b.instance;
  ProvisionWorker w = Worker(2);
  w.pollLimit = kWaitThatEnds;  // the host is not up yet
  Pass(w);
  Json p = Payload(b.instance);
  for (const char* block : {"zjmf_settle", "zjmf_invoice", "zjmf_credit", "zjmf_downstream_host_sync"}) {
    EXPECT_TRUE(p.contains(block)) << block;
  }
  EXPECT_FALSE(holdsSecretKey(p)) << p.dump();

  // "Active" pushed to an instance still provisioning is left to the worker, which activates it
  // with its rewards and notice.
  const std::string token = Inst(b.instance).DownstreamToken.value_or("");
  EXPECT_EQ(Push(b.instance, token, {{"domainstatus", "Active"}})["status"], 200);
  EXPECT_EQ(Inst(b.instance).Status, "provisioning");
  panel_->SetHost(501, {{"domainstatus", "Active"}, {"dedicatedip", "198.51.100.7"}});
  w.pollLimit = testsupport::kWaitDeadline;
  Pass(w);
  EXPECT_EQ(Inst(b.instance).Status, "active");
  EXPECT_EQ(Inst(b.instance).MainIP, "198.51.100.7");
  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
  EXPECT_EQ(Count("notifications", "title = '服务开通成功'"), 1);

  // A replayed "Active" does not revive a refunded instance; an unknown id reads like a bad
  // signature.
  pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {b.instance});
  EXPECT_EQ(Push(b.instance, token, {{"domainstatus", "Active"}})["status"], 200);
  EXPECT_EQ(Inst(b.instance).Status, "terminated");
  EXPECT_EQ(Push(b.instance + 1000, token, {}), (Json{{"msg", "signature invalid"}, {"status", 400}}));
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);
}

// A panel that pays at the settle, whose check misses the purchase for the whole settle time: the
// first settle (acted on, answered 502) counts as not bought and a second one buys host 502. When
// the panel later shows host 501 for the earlier settle (its signed push, or its check on a later
// pass), that host goes to a person once (a failed row naming it, never shown to the customer) and
// nothing of it reaches the instance, which keeps host 502; its refund then releases 502.
// Sixteen pushes of it at once hand it over once.
TEST_F(ZJMFCallBackTest, AnEarlierPurchaseThePanelShowsLaterGoesToAPerson) {
  for (const bool byPush : {true, false}) {
    SCOPED_TRACE(byPush ? "shown by the panel's push" : "shown by the panel's check");
    SetUp();
    panel_->PayAtSettle();
    panel_->Script("POST", "/cart/clear", JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}}));
    panel_->ActThenAnswer("/cart/settle", JsonReply(502, {{"msg", "bad gateway"}}));
    if (!byPush) panel_->SetPollsToActive(1000000);  // host 502 stays pending: the instance provisions
    const Bought b = BuyZJMF();
    pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
    ProvisionWorker w = Worker();
    if (!byPush) w.pollLimit = kWaitThatEnds;
    Pass(w);
    panel_->ActThenAnswer("/cart/settle", std::nullopt);
    for (int n = 0; n < 5 && !Inst(b.instance).UpstreamID; ++n) Pass(w);
    ASSERT_EQ(Inst(b.instance).UpstreamID, 502) << Inst(b.instance).ProvisionLog.value_or("");
    ASSERT_EQ(Purchases(), 2);
    ASSERT_EQ(panel_->HostsPaid(), 2);
    EXPECT_NE(panel_->HostStatus(501), "");  // bought, paid, bound to nothing
    const Instance before = Inst(b.instance);
    const std::string unbound = "action_type = 'zjmf_unbound_host' AND upstream_id = 501";

    if (byPush) {
      ASSERT_EQ(before.Status, "active") << before.ProvisionLog.value_or("");
      // Sixteen pushes at once: each is accepted, the host is handed over once.
      const std::string token = before.DownstreamToken.value_or("");
      const std::vector<std::string> out = testsupport::RunConcurrently(16, [&](int) {
        const Json r = Push(b.instance, token, {{"host_id", 501}, {"domainstatus", "Active"}, {"mainip", "203.0.113.99"}});
        if (r != Json{{"msg", "sync success"}, {"status", 200}}) throw std::runtime_error(r.dump());
      });
      EXPECT_EQ(testsupport::Count(out, "ok"), 16);
    } else {
      ASSERT_EQ(before.Status, "provisioning");
      panel_->Script("POST", "/cart/clear",
                     JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {501}}}));
      Pass(w);
      Pass(w);
    }
    EXPECT_EQ(Count("upstream_action_logs", unbound + " AND status = 'failed'"), 1);
    EXPECT_EQ(Count("upstream_action_logs", unbound + " AND instance_id IS NULL AND user_id IS NULL AND order_id IS NULL"),
              1);
    const Instance after = Inst(b.instance);
    EXPECT_EQ(after.UpstreamID, 502);
    EXPECT_EQ(after.MainIP, before.MainIP);
    EXPECT_EQ(after.Status, before.Status);
    EXPECT_EQ(Payload(b.instance).dump().find("203.0.113.99"), std::string::npos);

    // The customer's refund releases the host the instance holds; host 501 waits for the person.
    if (!byPush) pool().Exec("UPDATE instances SET status = 'active' WHERE id = ?", {b.instance});
    const commerce::Service svc = commerce::NewService(db::Handle(pool()), redis::Client(), logger_, nullptr);
    commerce::RefundInstance(svc, b.user, b.instance, std::nullopt);
    ASSERT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
    EXPECT_EQ(panel_->Calls("POST", "/host/cancel").front().Value("id"), "502");
    EXPECT_EQ(Refunds(b), 1);
    EXPECT_EQ(Count("upstream_action_logs", unbound + " AND status = 'failed'"), 1);

    // A retry sends nothing and only reads it back to the person; marking it handled closes it.
    const std::int64_t row =
        Scalar("SELECT id FROM upstream_action_logs WHERE action_type = 'zjmf_unbound_host' AND upstream_id = ?", 501);
    commerce::AdminUpstreamActionUpdate(svc, row, "submitted", "");
    commerce::SyncPendingUpstreamActions(svc, 100);
    EXPECT_EQ(Count("upstream_action_logs", unbound + " AND status = 'failed'"), 1);
    commerce::AdminUpstreamActionUpdate(svc, row, "manual_handled", "已在魔方财务取消");
    EXPECT_EQ(Count("upstream_action_logs", unbound + " AND status = 'manual_handled'"), 1);
    EXPECT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
  }
}

// A host the panel reports deleted while the shop still waits for it is a final failure,
// refunded once.
TEST_F(ZJMFCallBackTest, APushedRemovalEndsTheWait) {
  panel_->SetPollsToActive(1000000);
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  w.pollLimit = kWaitThatEnds;  // the panel never reports the host up
  Pass(w);
  ASSERT_EQ(Inst(b.instance).Status, "provisioning");
  EXPECT_EQ(Push(b.instance, Inst(b.instance).DownstreamToken.value_or(""), {{"domainstatus", "Deleted"}})["status"],
            200);
  EXPECT_EQ(Inst(b.instance).Status, "provisioning");
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "魔方财务主机开通失败：上游状态 Deleted zjmf_host_id=501");
  EXPECT_EQ(Refunds(b), 1);
  EXPECT_EQ(Payments(), 1);
}

// Concurrent pushes and a worker on one instance: every push is applied under the row lock, and
// the worker's blocks are never lost.
TEST_F(ZJMFCallBackTest, SixteenPushesAgainstARun) {
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  now_ += std::chrono::minutes(2);
  const std::vector<std::string> out = testsupport::RunConcurrently(17, [&](int n) {
    if (n == 0) {
      w.processInstance(b.instance);
      return;
    }
    const std::string token = commerce::stableDownstreamToken(Inst(b.instance));
    const Json r = Push(b.instance, token, {{"domainstatus", "Pending"}, {"n", n}});
    if (r["status"] != 200) throw std::runtime_error(r.dump());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 17);
  const Json p = Payload(b.instance);
  for (const char* block : {"zjmf_cart", "zjmf_settle", "zjmf_credit", "zjmf_host"}) {
    EXPECT_TRUE(p.contains(block)) << block;
  }
  // A push that came before the purchase went out is kept apart from those after it.
  EXPECT_TRUE(p.contains("zjmf_downstream_host_sync") || p.contains(commerce::kUnboughtPayloadBlock)) << p.dump();
  EXPECT_EQ(Inst(b.instance).Status, "active");
  EXPECT_EQ(Purchases(), 1);
}

}  // namespace
}  // namespace orv::jobs::testing

namespace orv::jobs::testing {
namespace {

// A purchase that was paid while no reply named its host (the settle and the payment answer with
// the invoice alone): the panel's duplicate check names the host of the paid order, which the
// instance takes, so it comes up without a person instead of waiting for one.
TEST_F(ZJMFProvisionTest, APaidPurchaseWhoseRepliesNameNoHostFindsItsHost) {
  std::atomic<int> checks{0};
  panel_->SetHost(501, {{"domainstatus", "Active"}, {"dedicatedip", "203.0.113.9"}, {"port", 22}});
  panel_->Script("POST", "/cart/clear", [&](const testsupport::UpstreamCall&) {
    if (checks++ == 0) return JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}});
    return JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {501}}});
  });
  panel_->Script("POST", "/cart/settle", JsonReply(200, {{"status", 200}, {"invoiceid", 901}}));
  panel_->Script("POST", "/invoice_page",
                 JsonReply(200, {{"status", 200}, {"data", {{"invoice_total", "10.00"}, {"invoice_subtotal", "10.00"}}}}));
  panel_->Script("POST", "/apply_credit", JsonReply(200, {{"status", 1001}, {"msg", "paid"}}));
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);

  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 501);
  EXPECT_EQ(i.MainIP, "203.0.113.9");
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Refunds(b), 0);
}

// While no reply and no check has named the host of a paid purchase, a refund of the instance waits
// (409) instead of releasing nothing; once a later pass learns the host the refund goes through and
// its release cancels that host at the panel.
TEST_F(ZJMFProvisionTest, ARefundWaitsForThePaidHostToBeNamed) {
  std::atomic<bool> named{false};
  panel_->SetHost(501, {{"domainstatus", "Active"}, {"dedicatedip", "203.0.113.9"}, {"port", 22}});
  panel_->Script("POST", "/cart/clear", [&](const testsupport::UpstreamCall&) {
    if (!named) return JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}});
    return JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {501}}});
  });
  panel_->Script("POST", "/cart/settle", JsonReply(200, {{"status", 200}, {"invoiceid", 901}}));
  panel_->Script("POST", "/invoice_page",
                 JsonReply(200, {{"status", 200}, {"data", {{"invoice_total", "10.00"}, {"invoice_subtotal", "10.00"}}}}));
  panel_->Script("POST", "/apply_credit", JsonReply(200, {{"status", 1001}, {"msg", "paid"}}));
  const Bought b = BuyZJMF();
  pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
  ProvisionWorker w = Worker();
  Pass(w);
  ASSERT_EQ(Inst(b.instance).Status, "provisioning");
  ASSERT_FALSE(Inst(b.instance).UpstreamID);

  const commerce::Service svc = commerce::NewService(db::Handle(pool()), redis::Client(), logger_, nullptr);
  try {
    commerce::RefundInstance(svc, b.user, b.instance, std::nullopt);
    ADD_FAILURE() << "refunded while the paid host is unnamed";
  } catch (const commerce::HTTPError& e) {
    EXPECT_EQ(e.Status, 409);
    EXPECT_EQ(e.Error(), commerce::kPaidPanelHostUnnamed);
  }
  EXPECT_EQ(Refunds(b), 0);

  named = true;
  pool().Exec("UPDATE instances SET last_provision_at = ? WHERE id = ?", {db::Now() - std::chrono::hours(1), b.instance});
  Pass(w);
  ASSERT_EQ(Inst(b.instance).UpstreamID, 501);
  commerce::RefundInstance(svc, b.user, b.instance, std::nullopt);
  EXPECT_EQ(Inst(b.instance).Status, "terminated");
  EXPECT_EQ(Refunds(b), 1);
  ASSERT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
  EXPECT_EQ(panel_->Calls("POST", "/host/cancel").front().Value("id"), "501");
}

}  // namespace
}  // namespace orv::jobs::testing

namespace orv::jobs::testing {
namespace {

// A panel's push whose host name or address is longer than its column (a list of addresses, a
// host name of 300 characters) still carries its status: the instance takes the first address and
// the host name cut to its column, the push is kept whole in the payload, and the suspension it
// reports is recorded.
TEST_F(ZJMFCallBackTest, APushTooLongForItsColumnsStillCarriesItsStatus) {
  const Bought b = BuyZJMF();
  ProvisionWorker w = Worker();
  Pass(w);
  ASSERT_EQ(Inst(b.instance).Status, "active") << Inst(b.instance).ProvisionLog.value_or("");
  std::string addresses;
  for (int n = 0; addresses.size() < 500; ++n) addresses += (n ? "," : "") + std::string("2001:db8::") + std::to_string(n);
  const Json r = Push(b.instance, Inst(b.instance).DownstreamToken.value_or(""),
                      {{"domainstatus", "Suspended"}, {"mainip", addresses}, {"hostname", std::string(300, 'h')}});
  EXPECT_EQ(r, (Json{{"msg", "sync success"}, {"status", 200}}));
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "suspended");
  EXPECT_EQ(i.SuspendType, "upstream");
  EXPECT_EQ(i.MainIP, "2001:db8::0");
  EXPECT_EQ(i.Hostname, std::string(255, 'h'));
}

}  // namespace
}  // namespace orv::jobs::testing
