// Points and coupon routes whose COMMIT answer is lost (a proxy cuts the link right after
// COMMIT): a mall claim, a member coupon's creation and its disabling. The reply follows the
// rows: 200 when they are there, 503 (the link was lost) when they are not, 503 "outcome unknown" when
// the database cannot be asked; points move once in every case.

#include <functional>
#include <optional>
#include <string>

#include "coupon_mall_fixture.h"
#include "response/response.h"
#include "support/proxied_database.h"

namespace orv::commerce::testing {
namespace {

class MembershipCommitUnknown : public CouponMallTest {
 protected:
  void SetUp() override {
    CouponMallTest::SetUp();
    db_.emplace(logger_);
    auto service = std::make_shared<const Service>(NewService(db::Handle(db_->pool), {}, logger_));
    auto users = NewUserOpsHandler(service, middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/promotion", users->PromotionRoutes());
    cut_ = http::Router::New();
    cut_->Mount("/api/v1", v1);
  }
  void TearDown() override { db_.reset(); }

  Reply Cut(std::int64_t user, const std::string& path, const Json& body = nullptr) {
    return Serve(*cut_, "POST", "/api/v1" + path, body, std::to_string(user));
  }

  std::optional<testsupport::ProxiedDatabase> db_;
  std::shared_ptr<http::Router> cut_;
  int seq_ = 0;
};

TEST_F(MembershipCommitUnknown, PointsRoutesAnswerWhatTheDatabaseHolds) {
  struct Route {
    const char* name;
    std::int64_t points;  // the member's points before
    // Seeds what the route acts on and calls it through the proxy; `rows` counts what it wrote.
    std::function<Reply(std::int64_t user, const std::string& code)> call;
    std::function<std::int64_t(std::int64_t user, const std::string& code)> rows;
    std::int64_t pointsAfter;  // when the change is there
  };
  const std::vector<Route> routes = {
      {"mall claim", 1000,
       [&](std::int64_t user, const std::string& code) {
         const std::int64_t item = Item(300, 5, {{"code", code}});
         return Cut(user, "/promotion/mall/claim", Json{{"mall_item_id", item}});
       },
       [&](std::int64_t user, const std::string&) {
         return Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE user_id = ?", {user});
       },
       700},
      {"member coupon create", 15000,
       [&](std::int64_t user, const std::string& code) {
         return Cut(user, "/promotion/coupons", Json{{"code", code}, {"value", 500}, {"max_uses", 3}});
       },
       [&](std::int64_t, const std::string& code) {
         return Scalar("SELECT COUNT(*) FROM promo_codes WHERE code = ?", {code});
       },
       0},
      {"member coupon disable", 15000,
       [&](std::int64_t user, const std::string& code) {
         Reply made = As(user, "POST", "/promotion/coupons", Json{{"code", code}, {"value", 500}, {"max_uses", 3}});
         EXPECT_EQ(made.status, 200) << made.body.dump();
         const std::int64_t id = made.data()["coupon"]["id"].get<std::int64_t>();
         return Cut(user, "/promotion/coupons/" + std::to_string(id) + "/disable");
       },
       [&](std::int64_t user, const std::string& code) {
         return Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND ref_no = ?", {user, code + ":refund"});
       },
       15000},
  };
  struct Fate {
    const char* name;
    bool deliver, unreachable;
    int status;
    bool written;
  };
  const Fate fates[] = {{"durable", true, false, 200, true},
                        {"not durable: the link was lost", false, false, 503, false},
                        {"unreachable", true, true, 503, true}};
  for (const Route& route : routes) {
    for (const Fate& f : fates) {
      SCOPED_TRACE(std::string(route.name) + ", " + f.name);
      const std::int64_t user = SeedMember(route.points);
      const std::string code = "CU" + std::to_string(++seq_) + "X";
      // Seeding runs on the direct pool; only the route's own COMMIT goes through the proxy.
      db_->CutNextCommit(f.deliver, f.unreachable);
      Reply r = route.call(user, code);
      EXPECT_EQ(db_->proxy.commitsCut(), 1);
      db_->proxy.Forward();
      EXPECT_EQ(r.status, f.status) << r.body.dump();
      if (f.status == 503) {
        EXPECT_EQ(r.detail(), f.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
      }
      EXPECT_EQ(route.rows(user, code), f.written ? 1 : 0);
      // Points moved once when the change is there, not at all when it is not.
      const std::int64_t unchanged = route.name == std::string("member coupon disable") ? 0 : route.points;
      EXPECT_EQ(Points(user), f.written ? route.pointsAfter : unchanged);
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
