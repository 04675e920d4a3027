/*
 * Runs a local fake panel and sells instances against it, so tests drive the real provisioning
 * code over HTTP and then count what reached the panel. SetUp must come before BuyZJMF, which
 * writes the current panel's port into the server row.
 */
#pragma once
// A ZJMF finance panel fake serving one product, a panel node of it, and purchases of that
// product waiting in `provisioning`.

#include <memory>
#include <string>

#include "domain/commerce/upstream/host_sync.h"
#include "jobs/provision_fixture.h"
#include "jobs/provision_zjmf.h"

namespace orv::jobs::testing {

using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeZJMFPanel;
using testsupport::JsonReply;

// The tests' expected cart follows from this: os "debian|Debian 12" is sent as option 31 = 310,
// cpu 2 as option 32 = 2, and the password has 14 characters.
inline const testsupport::UpstreamJson kProductConfig = {
    {"status", 200},
    {"data",
     {{"product", {{"password", {{"rule", {{"len_num", 14}}}}}}},
      {"config_groups",
       {{{"options",
          {{{"id", "31"}, {"option_name", "os|系统"}, {"option_type", 5},
            {"sub", {{{"id", "310"}, {"option_name", "debian|Debian 12"}}}}},
           {{"id", "32"}, {"option_name", "cpu|CPU"}, {"option_type", 4}, {"qty_minimum", 1}, {"qty_maximum", 16}}}}}}}}}};

inline const std::string kManualCheck = "（上游可能已受理本实例的订单或资源，等待人工核对）";

class ZJMFProvisionTest : public ProvisionTest {
 protected:
  // Looping tests call this again for each case, which replaces the panel and so resets its
  // scripts and call counts.
  void SetUp() override {
    ProvisionTest::SetUp();
    commerce::SetDownstreamTokenKey("test-secret");
    panel_ = std::make_unique<FakeZJMFPanel>();
    panel_->Script("GET", "/cart/get_product_config", JsonReply(200, kProductConfig));
    testsupport::SeedSetting(pool(), "platform.backend_url", "https://shop.example.com/api/host/sync/");
  }
  void TearDown() override { commerce::SetDownstreamTokenKey(""); }

  Bought BuyZJMF(const Fields& instance = {}) {
    // Each call adds its own server row, so two purchases in one test share a server only if the
    // test copies the id.
    const std::int64_t server = InsertRow(
        pool(), "cloud_servers",
        {{"name", "panel"}, {"server_type", "zjmf_finance"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
         {"port", static_cast<std::int64_t>(panel_->port())}, {"username", "shop"},
         {"password_encrypted", commerce::EncryptStoredSecret("pw")}, {"disabled", true}});  // used all the same
    const Bought b = Buy({{"api_type", "zjmf_finance"}, {"api_identifier", " 7 "}}, Json::object(),
                         {{"cloud_server_id", server}, {"cpu", 2}, {"os_image", "debian|Debian 12"}});
    // The caller's fields come after the default and are written in order, so a unit_price passed
    // in wins. 1000 is 10.00 on an invoice.
    Fields set{{"unit_price", 1000}};
    set.insert(set.end(), instance.begin(), instance.end());
    for (const auto& [column, value] : set) {
      pool().Exec("UPDATE instances SET `" + column + "` = ? WHERE id = ?", {value, b.instance});
    }
    return b;
  }
  // Counts requests, refused or unanswered ones included, not sales.
  int Purchases() const { return panel_->Count("/cart/settle"); }
  int Payments() const { return panel_->Count("/apply_credit"); }
  // Counts every balance log row of the buyer, whatever its reason.
  std::int64_t Refunds(const Bought& b) const {
    return Count("balance_logs", "user_id = " + std::to_string(b.user));
  }

  std::unique_ptr<FakeZJMFPanel> panel_;
};

}  // namespace orv::jobs::testing
