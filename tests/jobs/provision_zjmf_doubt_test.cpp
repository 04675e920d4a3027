// A purchase or payment sent to a ZJMF panel whose answer does not tell what the panel did, against
// a panel fake that acts on a request and then answers it in any way, and the real database: the
// panel's check decides (a purchase bought once, paid once), a refund waits while the outcome is
// open, a cancellation counts only once the panel's reading of the host shows it gone (never on a
// 404), and a refund stopped after its commit is released once by the upstream_actions task.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/pending_release.h"
#include "jobs/provision_zjmf_fixture.h"
#include "support/concurrent.h"

namespace orv::jobs::testing {
namespace {

class ZJMFDoubtTest : public ZJMFProvisionTest {
 protected:
  void SetUp() override {
    ZJMFProvisionTest::SetUp();
    svc_ = std::make_unique<commerce::Service>(commerce::NewService(db::Handle(pool()), redis::Client(), logger_, nullptr));
  }
  void TearDown() override {
    commerce::outbox_testing::setAfterCommitHook({});
    commerce::outbox_testing::setSendDeadline(std::nullopt);
    ZJMFProvisionTest::TearDown();
  }

  // The customer's refund of the instance: "ok", or the refusal as "<status> <detail>".
  std::string Refund(const Bought& b) {
    try {
      commerce::RefundInstance(*svc_, b.user, b.instance, std::nullopt);
      return "ok";
    } catch (const commerce::HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Error();
    }
  }
  // A settle answer that names the invoice and not the host.
  inline static const FakeHttpResponse kInvoiceOnly = JsonReply(200, {{"status", 200}, {"invoiceid", 901}});
  static std::string Waits() { return "409 " + std::string(commerce::kPanelPurchaseUnconfirmed); }
  // The refund's release of the instance at the panel.
  static std::string ReleaseStatus(std::int64_t instance) {
    return Text("SELECT status FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete'",
                instance);
  }
  void RunUpstreamActions() { commerce::SyncPendingUpstreamActions(*svc_, 100); }
  std::int64_t Balance(const Bought& b) const { return Scalar("SELECT balance FROM users WHERE id = ?", b.user); }
  // A purchase the customer may still refund in full.
  Bought BuyRefundable() {
    const Bought b = BuyZJMF();
    pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
    return b;
  }

  std::unique_ptr<commerce::Service> svc_;
};

// Every answer a panel can give a settle or a credit payment, once after it acted and once after
// it did not, with sixteen workers at once after the settle time: a purchase the panel made is
// bought once and paid once, and the customer's refund then cancels that host; one it did not make
// gives the money back once (a settle) or is paid again once the check shows the invoice unpaid
// (a payment). While the outcome is open the customer's refund waits.
TEST_F(ZJMFDoubtTest, WhatThePanelDidDecidesWhateverItAnswered) {
  struct Answer {
    const char* name;
    FakeHttpResponse reply;
  };
  const std::vector<Answer> answers{
      {"2xx status 500", JsonReply(200, {{"status", 500}, {"msg", "服务器内部错误"}})},
      {"2xx msg ok without status", JsonReply(200, {{"msg", "ok"}})},
      {"2xx refusing", JsonReply(200, {{"status", 400}, {"msg", "库存不足"}})},
      {"refusing 4xx", JsonReply(400, {{"msg", "no"}})},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}})},
      {"no answer in time", testsupport::SilentReply()},
      {"cut reply", testsupport::CutReply(JsonReply(200, {{"status", 200}, {"msg", "ok"}}))},
  };
  for (const std::string path : {"/cart/settle", "/apply_credit"}) {
    for (const Answer& a : answers) {
      for (const bool acted : {true, false}) {
        SCOPED_TRACE(path + ": " + a.name + (acted ? ", after acting" : ", without acting"));
        SetUp();
        // The settle before a payment names the invoice alone: no host is known while it is paid.
        if (path == "/apply_credit") panel_->ActThenAnswer("/cart/settle", kInvoiceOnly);
        if (acted) {
          panel_->ActThenAnswer(path, a.reply);
        } else {
          panel_->Script("POST", path, a.reply);
        }
        const Bought b = BuyRefundable();
        const std::int64_t balance = Balance(b);
        ProvisionWorker w = Worker(1);
        if (testsupport::IsSilent(a.reply)) w.panelPurchaseLimit = std::chrono::seconds(2);
        Pass(w);
        ASSERT_EQ(Inst(b.instance).Status, "provisioning") << Inst(b.instance).ProvisionLog.value_or("");
        EXPECT_TRUE(Payload(b.instance).contains(path == "/cart/settle" ? kZJMFSettleSent : kZJMFCreditSent));
        EXPECT_EQ(Refund(b), Waits());
        panel_->ActThenAnswer(path, std::nullopt);
        panel_->Unscript("POST", path);

        SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));
        Pass(w);
        const Instance i = Inst(b.instance);
        const bool boughtNothing = path == "/cart/settle" && !acted;
        EXPECT_EQ(Purchases(), 1);
        EXPECT_EQ(panel_->HostsBought(), boughtNothing ? 0 : 1);
        EXPECT_EQ(panel_->HostsPaid(), boughtNothing ? 0 : 1);
        EXPECT_EQ(Payments(), boughtNothing ? 0 : acted ? 1 : 2);
        if (boughtNothing) {
          EXPECT_EQ(i.Status, "provision_failed") << i.ProvisionLog.value_or("");
          EXPECT_EQ(Refunds(b), 1);
          EXPECT_EQ(Balance(b) - balance, Scalar("SELECT total_amount FROM orders WHERE id = ?", b.order));
          continue;
        }
        ASSERT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
        EXPECT_EQ(i.UpstreamID, 501);
        EXPECT_EQ(Refunds(b), 0);
        EXPECT_EQ(Refund(b), "ok");
        EXPECT_EQ(Refunds(b), 1);
        EXPECT_EQ(panel_->HostStatus(501), "Cancelled");
      }
    }
  }
}

// A credit payment on its way, sixteen refunds at once: while no host is named they all wait (409,
// nothing moves) and, once the pass has named the paid host, sixteen more give the money back once
// and cancel that host once; when the settle already named the host, one of the sixteen goes
// through at once and cancels it while the payment is still out. Either way no paid host of the
// purchase stays Active.
TEST_F(ZJMFDoubtTest, RefundsDuringAPaymentWaitUntilTheHostIsNamedThenReleaseIt) {
  for (const bool namedBySettle : {false, true}) {
    SCOPED_TRACE(namedBySettle ? "host named by the settle" : "no host named before the payment");
    SetUp();
    if (!namedBySettle) panel_->ActThenAnswer("/cart/settle", kInvoiceOnly);
    const Bought b = BuyRefundable();
    const std::int64_t balance = Balance(b);
    auto refundAll = [&] {
      return testsupport::RunConcurrently(16, [&](int) {
        const std::string r = Refund(b);
        if (r != "ok") throw std::runtime_error(r);
      });
    };
    std::vector<std::string> whileSent;
    ProvisionWorker w = Worker();
    w.onSentMarked = [&](std::string_view marker) {
      if (marker == kZJMFCreditSent) whileSent = refundAll();
    };
    Pass(w);
    EXPECT_EQ(panel_->HostsPaid(), 1);
    if (namedBySettle) {
      EXPECT_EQ(testsupport::Count(whileSent, "ok"), 1);
      EXPECT_EQ(Inst(b.instance).Status, "terminated");
    } else {
      EXPECT_EQ(testsupport::Count(whileSent, Waits()), 16);
      ASSERT_EQ(Inst(b.instance).Status, "active") << Inst(b.instance).ProvisionLog.value_or("");
      EXPECT_EQ(Refunds(b), 0);
      EXPECT_EQ(testsupport::Count(refundAll(), "ok"), 1);
    }
    EXPECT_EQ(Refunds(b), 1);
    EXPECT_EQ(Balance(b) - balance, Scalar("SELECT refund_amount FROM order_refunds WHERE order_id = ?", b.order));
    EXPECT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
    EXPECT_EQ(panel_->HostStatus(501), "Cancelled");
    RunUpstreamActions();
    EXPECT_EQ(ReleaseStatus(b.instance), "success");
  }
}

// A purchase whose pass stopped right after its sent marker was committed (nothing went out): the
// refund waits, the check names nothing, and after the settle time the host is bought once.
TEST_F(ZJMFDoubtTest, APurchaseStoppedAfterItsMarkIsBoughtOnce) {
  const Bought b = BuyRefundable();
  ProvisionWorker w = Worker();
  bool stopped = false;
  w.onSentMarked = [&](std::string_view marker) {
    if (marker == kZJMFSettleSent && !stopped) {
      stopped = true;
      throw ProvisionStopped();
    }
  };
  Pass(w);
  ASSERT_TRUE(Payload(b.instance).contains(kZJMFSettleSent));
  EXPECT_EQ(Purchases(), 0);
  EXPECT_EQ(Refund(b), Waits());
  for (int n = 0; n < 5 && Inst(b.instance).Status == "provisioning"; ++n) Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(Purchases(), 1);
  EXPECT_EQ(panel_->HostsBought(), 1);
  EXPECT_EQ(panel_->HostsPaid(), 1);
  EXPECT_EQ(Refunds(b), 0);
}

// Every answer a panel can give a refund's cancellation, once after it cancelled the host and once
// without, read back through its own routes or through routes that answer 404 on every path (a
// panel without the route, a base URL that points elsewhere). Only the panel's reading of the host
// saying it is cancelled makes the release `success`: a 404 proves nothing, and no release is
// `success` while the panel shows the host Active. What a reading cannot settle goes to a person
// once the checks have failed over the settle time; a refusal goes at once; an answer that says
// nothing is sent again. The money went back once, with the refund.
TEST_F(ZJMFDoubtTest, ACancellationIsDoneOnlyWhenThePanelShowsTheHostGone) {
  enum class Answered { Done, Refused, Unknown };
  struct Answer {
    const char* name;
    FakeHttpResponse reply;
    Answered reads;
  };
  const std::vector<Answer> answers{
      {"2xx", JsonReply(200, {{"status", 200}, {"msg", "cancel requested"}}), Answered::Done},
      {"HTTP 404", JsonReply(404, {{"status", 404}, {"msg", "host not found"}}), Answered::Done},
      {"2xx status 404", JsonReply(200, {{"status", 404}, {"msg", "error"}}), Answered::Done},
      {"2xx not found", JsonReply(200, {{"status", 400}, {"msg", "产品不存在"}}), Answered::Done},
      {"refusing 4xx", JsonReply(400, {{"msg", "no"}}), Answered::Refused},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), Answered::Unknown},
      {"no answer in time", testsupport::SilentReply(), Answered::Unknown},
      {"cut reply", testsupport::CutReply(JsonReply(200, {{"status", 200}, {"msg", "ok"}})), Answered::Unknown},
  };
  commerce::outbox_testing::setSendDeadline(std::chrono::milliseconds(500));
  for (const Answer& a : answers) {
    for (const bool acted : {true, false}) {
      for (const bool routes404 : {false, true}) {
        SCOPED_TRACE(std::string(a.name) + (acted ? ", after cancelling" : ", without cancelling") +
                     (routes404 ? ", every reading route 404" : ", read by the panel"));
        SetUp();
        const Bought b = BuyRefundable();
        ProvisionWorker w = Worker();
        Pass(w);
        ASSERT_EQ(Inst(b.instance).Status, "active") << Inst(b.instance).ProvisionLog.value_or("");
        if (acted) {
          panel_->ActThenAnswer("/host/cancel", a.reply);
        } else {
          panel_->Script("POST", "/host/cancel", a.reply);
        }
        if (routes404) {
          panel_->Script("GET", "/host/header", JsonReply(404, {{"msg", "no route"}}));
          panel_->Script("GET", "/v1/hosts/501", JsonReply(404, {{"msg", "no route"}}));
        }
        ASSERT_EQ(Refund(b), "ok");
        EXPECT_EQ(panel_->HostStatus(501), acted ? "Cancelled" : "Active");
        const std::int64_t release = Scalar(
            "SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete'", b.instance);
        auto releaseShown = [&] { return ReleaseStatus(b.instance) + " " + Text("SELECT COALESCE(error_message, '') FROM "
                                                                                  "upstream_action_logs WHERE id = ?", release); };
        // Never success while the panel shows the host Active.
        auto expectNoSuccessWhileActive = [&] {
          if (panel_->HostStatus(501) == "Active") EXPECT_NE(ReleaseStatus(b.instance), "success") << releaseShown();
        };
        RunUpstreamActions();
        expectNoSuccessWhileActive();
        EXPECT_EQ(Refunds(b), 1);
        if (a.reads == Answered::Refused) {
          EXPECT_EQ(ReleaseStatus(b.instance), "failed") << releaseShown();
          continue;
        }
        if (a.reads == Answered::Unknown) {
          EXPECT_EQ(ReleaseStatus(b.instance), "queued") << releaseShown();
          continue;
        }
        if (acted && !routes404) {
          EXPECT_EQ(ReleaseStatus(b.instance), "success") << releaseShown();
          continue;
        }
        // Read again, never taken as done, until the checks have failed over the settle time.
        RunUpstreamActions();
        expectNoSuccessWhileActive();
        EXPECT_EQ(ReleaseStatus(b.instance), "running") << releaseShown();
        pool().Exec("UPDATE upstream_action_logs SET expected_state = JSON_SET(COALESCE(expected_state, '{}'), "
                    "'$.unread_since', ?) WHERE id = ?",
                    {db::FormatRFC3339(db::Now() - std::chrono::hours(1)), release});
        for (int n = 0; n < 5; ++n) RunUpstreamActions();
        EXPECT_EQ(ReleaseStatus(b.instance), "failed") << releaseShown();
        EXPECT_NE(Text("SELECT error_message FROM upstream_action_logs WHERE id = ?", release)
                      .find(routes404 ? "未能确认主机已删除" : "仍显示状态 Active"),
                  std::string::npos)
            << releaseShown();
        EXPECT_NE(Inst(b.instance).ProvisionLog.value_or("").find("待人工处理"), std::string::npos);
        EXPECT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
        EXPECT_EQ(Refunds(b), 1);
      }
    }
  }
  commerce::outbox_testing::setSendDeadline(std::nullopt);
}

// A refund stopped right after its commit: the upstream_actions task sends the cancellation once
// and records it done once the host shows cancelled; the money went back once. Where every reading
// route answers 404 the release is never recorded done: it goes to a person after the settle time.
TEST_F(ZJMFDoubtTest, ARefundStoppedAfterItsCommitIsReleasedOnceByTheTask) {
  for (const bool routes404 : {false, true}) {
    SCOPED_TRACE(routes404 ? "every reading route 404" : "read by the panel");
    SetUp();
    const Bought b = BuyRefundable();
    ProvisionWorker w = Worker();
    Pass(w);
    ASSERT_EQ(Inst(b.instance).Status, "active");
    if (routes404) {
      panel_->Script("GET", "/host/header", JsonReply(404, {{"msg", "no route"}}));
      panel_->Script("GET", "/v1/hosts/501", JsonReply(404, {{"msg", "no route"}}));
    }
    commerce::outbox_testing::setAfterCommitHook([](std::string_view op) {
      if (op == "refund") throw std::runtime_error("stopped after the refund's commit");
    });
    EXPECT_THROW(commerce::RefundInstance(*svc_, b.user, b.instance, std::nullopt), std::runtime_error);
    commerce::outbox_testing::setAfterCommitHook({});
    EXPECT_EQ(Refunds(b), 1);
    EXPECT_EQ(ReleaseStatus(b.instance), "queued");
    EXPECT_EQ(panel_->HostStatus(501), "Active");
    for (int n = 0; n < 3; ++n) RunUpstreamActions();
    EXPECT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
    EXPECT_EQ(panel_->HostStatus(501), "Cancelled");
    EXPECT_EQ(Refunds(b), 1);
    if (!routes404) {
      EXPECT_EQ(ReleaseStatus(b.instance), "success");
      continue;
    }
    EXPECT_EQ(ReleaseStatus(b.instance), "running");
    pool().Exec("UPDATE upstream_action_logs SET expected_state = JSON_SET(COALESCE(expected_state, '{}'), "
                "'$.unread_since', ?) WHERE instance_id = ? AND action_type = 'instance_delete'",
                {db::FormatRFC3339(db::Now() - std::chrono::hours(1)), b.instance});
    for (int n = 0; n < 3; ++n) RunUpstreamActions();
    EXPECT_EQ(ReleaseStatus(b.instance), "failed");
    EXPECT_EQ(panel_->Calls("POST", "/host/cancel").size(), 1u);
    EXPECT_EQ(Refunds(b), 1);
  }
}

}  // namespace
}  // namespace orv::jobs::testing
