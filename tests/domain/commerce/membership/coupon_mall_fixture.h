#pragma once
// The customer promotion tree and the admin mall and promo-code trees over one database, with
// helpers that stock the mall through the admin route as an administrator would.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/concurrent.h"
#include "user_ops_fixture.h"

namespace orv::commerce::testing {

inline std::string DescribeOutcome(const std::exception_ptr& e) {
  try {
    return Outcome([&] { std::rethrow_exception(e); });
  } catch (const std::exception& other) {
    return other.what();
  }
}

inline std::int64_t CountOf(const std::vector<std::string>& outcomes, const std::string& what) {
  return std::count(outcomes.begin(), outcomes.end(), what);
}

class CouponMallTest : public UserOpsTest {
 protected:
  void SetUp() override {
    UserOpsTest::SetUp();
    auto admin = NewAdminHandler(service_, middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/mall", admin->MallRoutes());
    v1->Mount("/admin/promo-codes", admin->PromoCodeRoutes());
    admin_tree_ = http::Router::New();
    admin_tree_->Mount("/api/v1", v1);
  }

  Reply Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Serve(*admin_tree_, method, "/api/v1" + path, body, "admin");
  }

  // A mall item made through the admin route: value 500 cents, the given price and stock, and
  // whatever `extra` adds or overrides. Returns the item id.
  std::int64_t Item(std::int64_t price, std::int64_t stock, const Json& extra = Json::object()) {
    Json body{{"title", "Coupon"}, {"value", 500}, {"points_price", price}, {"stock_total", stock}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    Reply r = Admin("POST", "/admin/mall/items", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data()["id"].get<std::int64_t>();
  }
  static std::int64_t Points(std::int64_t user) { return Membership(user).AvailablePoints; }
  static std::int64_t Stock(std::int64_t item) {
    return Scalar("SELECT stock_remaining FROM coupon_mall_items WHERE id = ?", {item});
  }
  static std::int64_t CouponOf(std::int64_t item) {
    return Scalar("SELECT promo_code_id FROM coupon_mall_items WHERE id = ?", {item});
  }

  std::shared_ptr<http::Router> admin_tree_;
};

}  // namespace orv::commerce::testing
