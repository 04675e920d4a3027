#pragma once
// The /api/v1/orders tree over a real database for checkout tests: buyers with balances, tracked
// products, cart lines, a mail sink, and readers of what a checkout leaves behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/coupon_fixture.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/seed.h"

namespace orv::commerce::testing {

using testsupport::Fields;
using testsupport::SeedProduct;
using testsupport::SeedPlainMail;
using testsupport::SeedSetting;
using testsupport::SeedUser;

// "<status> <detail>" of a refusal, else the exception's text.
inline std::string outcomeText(const std::exception_ptr& e) {
  if (auto http = FindHTTPError(e)) return std::to_string(http->Status) + " " + http->Error();
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class CheckoutTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/orders", NewOrderHandler(service_, auth, logger_)->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // Business e-mail over SMTP to the fake server (or to a port where nobody listens).
  void MailTo(int port) {
    SeedPlainMail(pool(), port);
  }

  // `path` is relative to /api/v1/orders; a string body goes as it stands, null as none. A
  // token of "imp-<id>" is an administrator's impersonation of that user.
  Reply Do(const std::string& method, const std::string& path, std::int64_t user, const Json& body = nullptr,
           const std::string& tokenPrefix = "") {
    return Serve(*tree_, method, "/api/v1/orders" + path, body, tokenPrefix + std::to_string(user));
  }
  Reply PostCheckout(std::int64_t user, const Json& body) { return Do("POST", "/checkout", user, body); }

  // The service call itself, with a refusal as "<status> <detail>" and success as "ok".
  std::string TryCheckout(std::int64_t user, const CheckoutRequest& req) {
    try {
      Checkout(*service_, user, req);
      return "ok";
    } catch (...) {
      return outcomeText(std::current_exception());
    }
  }

  std::int64_t Buyer(std::int64_t balance, const Fields& more = {}) {
    Fields f{{"balance", balance}};
    f.insert(f.end(), more.begin(), more.end());
    return SeedUser(pool(), f);
  }
  // A monthly product at `cents` (tracked stock `stock`, or untracked when negative).
  std::int64_t Product(std::int64_t cents, std::int64_t stock = 100, const Fields& more = {}) {
    Fields f{{"stock_policy", stock >= 0 ? "tracked" : "unlimited"}, {"stock", stock >= 0 ? stock : 0}};
    f.insert(f.end(), more.begin(), more.end());
    return SeedProduct(pool(), f, "monthly", static_cast<double>(cents) / 100).product_id;
  }
  std::int64_t Line(std::int64_t user, std::int64_t product, std::int64_t quantity = 1, const Fields& more = {}) {
    Fields f{{"user_id", user}, {"product_id", product}, {"cycle", "monthly"}, {"quantity", quantity}};
    f.insert(f.end(), more.begin(), more.end());
    return testsupport::InsertRow(pool(), "cart_items", f);
  }

  std::int64_t Count(const std::string& table) {
    return pool().QueryRow("SELECT COUNT(*) FROM `" + table + "`")->Get<std::int64_t>(0);
  }
  std::int64_t Balance(std::int64_t user) {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user})->Get<std::int64_t>(0);
  }
  std::int64_t Stock(std::int64_t product) {
    return pool().QueryRow("SELECT stock FROM products WHERE id = ?", {product})->Get<std::int64_t>(0);
  }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

}  // namespace orv::commerce::testing
