// A checkout whose COMMIT answer is lost (a proxy cuts the link right after COMMIT): found
// committed, it is answered with the placed order and its mail goes out; not committed, the
// 503 (the link was lost) and nothing charged; the database unreachable, 503 "outcome unknown".

#include <optional>

#include "checkout_fixture.h"
#include "response/response.h"
#include "support/proxied_database.h"

namespace orv::commerce::testing {
namespace {

// Replaces the fixture's routes with an order handler whose service uses the pool of db_, so a
// test can cut that service's COMMIT through db_->proxy and then compare the HTTP reply with the
// rows, balance and mails left behind.
class CheckoutCommitUnknownTest : public CheckoutTest {
 protected:
  void SetUp() override {
    CheckoutTest::SetUp();
    db_.emplace(logger_);
    // The service gets db_->pool, so db_ has to be filled first.
    auto service = std::make_shared<const Service>(NewService(db::Handle(db_->pool), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/orders", NewOrderHandler(service, auth, logger_)->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override { db_.reset(); }

  std::optional<testsupport::ProxiedDatabase> db_;
};

TEST_F(CheckoutCommitUnknownTest, AnswerAndMailFollowWhatCommitted) {
  testsupport::FakeSmtpServer smtp;
  MailTo(smtp.port());
  struct Case {
    const char* name;
    bool deliver, unreachable;
    int status;
    std::int64_t orders;
    std::size_t mails;
  };
  // In the last case the COMMIT is delivered but cannot be confirmed: the order exists and 600 is
  // charged, yet the reply is 503 and no mail goes out.
  const Case cases[] = {
      {"durable: the placed order, mailed", true, false, 200, 1, 1},
      {"not durable: the link was lost, nothing placed", false, false, 503, 0, 0},
      {"database unreachable: outcome unknown", true, true, 503, 1, 0},
  };
  const std::int64_t product = Product(600, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buyer per case keeps the order count and balance free of earlier cases.
    const std::int64_t buyer = Buyer(1000);
    const std::int64_t line = Line(buyer, product);
    const std::size_t mailsBefore = smtp.mails().size();

    db_->CutNextCommit(c.deliver, c.unreachable);
    Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}});
    // Without this check the durable case would pass even if nothing was cut, since an undisturbed
    // checkout also gives 200, one order and one mail.
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();

    EXPECT_EQ(r.status, c.status) << r.body.dump();
    const std::int64_t orders =
        pool().QueryRow("SELECT COUNT(*) FROM orders WHERE user_id = ?", {buyer})->Get<std::int64_t>(0);
    EXPECT_EQ(orders, c.orders);
    // One order at 600 leaves 1000 - 600 = 400.
    EXPECT_EQ(Balance(buyer), c.orders ? 400 : 1000);
    // The SMTP server is shared by the cases, so only the growth counts.
    EXPECT_EQ(smtp.mails().size() - mailsBefore, c.mails);
    if (c.status == 200) {
      auto no = pool().QueryRow("SELECT out_order_no FROM orders WHERE user_id = ?", {buyer})->Get<std::string>(0);
      EXPECT_EQ(r.data()["out_order_no"], no);
      EXPECT_EQ(r.data()["paid_amount"], 600);
    }
    if (c.status == 503) {
      // Both failures answer 503; only the detail tells a lost link from an unknown outcome.
      EXPECT_EQ(r.detail(), c.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
