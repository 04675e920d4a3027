#pragma once
// Bought instances waiting in `provisioning` (checkout markers, a pending reward, a pending
// settlement), a DCIM node fake, an SMTP sink and a worker with a controllable clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/secrets.h"
#include "jobs/provision_worker.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/test_plugins.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::jobs::testing {

using commerce::Instance;
using testsupport::Fields;
using testsupport::InsertRow;

// True when a secret-looking key appears anywhere in the value.
inline bool holdsSecretKey(const Json& v) {
  if (v.is_array()) {
    for (const Json& item : v) {
      if (holdsSecretKey(item)) return true;
    }
  }
  if (!v.is_object()) return false;
  for (const auto& [key, member] : v.items()) {
    if (commerce::isSecretKey(key) || holdsSecretKey(member)) return true;
  }
  return false;
}

class ProvisionTest : public testsupport::DatabaseTest {
 protected:
  struct Bought {
    std::int64_t user = 0, product = 0, order = 0, instance = 0;
  };

  void SetUp() override {
    DatabaseTest::SetUp();
    // The worker's per-instance lock is named by the instance id alone and is server-wide, so
    // test binaries running at once on the shared server would take each other's locks for
    // instances 1, 2, ...: each process numbers its instances from its own range.
    pool().Exec("ALTER TABLE instances AUTO_INCREMENT = " +
                std::to_string(1000000 + static_cast<std::int64_t>(::getpid() % 100000) * 1000));
    commerce::SetStoredSecretKey("test-secret");
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(db::Now());
  }

  std::int64_t Node(bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", "dcim"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(node_.port())}, {"username", "shop"},
                      {"password_encrypted", commerce::EncryptStoredSecret("pw")}, {"disabled", disabled}});
  }

  // A paid order of one instance of a tracked product (stock 5) bought for 30.00.
  Bought Buy(const Fields& product, const Json& snapshotItem = Json::object(), const Fields& instance = {}) {
    Bought b;
    b.user = testsupport::SeedUser(pool(), {{"balance", 100}});
    Fields pf{{"stock_policy", "tracked"}, {"stock", 5}, {"auto_provision", true}};
    pf.insert(pf.end(), product.begin(), product.end());
    b.product = testsupport::SeedProduct(pool(), pf).product_id;
    Json item = snapshotItem;
    item["product_id"] = b.product;
    const std::string no = "ORD" + std::to_string(++seq_);
    b.order = InsertRow(pool(), "orders",
                        {{"user_id", b.user}, {"out_order_no", no}, {"status", "paid"}, {"total_amount", 3000},
                         {"discount_amount", 0}, {"items_snapshot", Json::array({item}).dump()}});
    Fields inf{{"user_id", b.user},      {"order_id", b.order},  {"product_id", b.product},
               {"status", "provisioning"}, {"cycle", "monthly"}, {"unit_price", 3000},
               {"upstream_payload", R"({"local_stock_checkout":{"decremented":true,"product_id":)" +
                                        std::to_string(b.product) + R"(},"local_billing":{"paid_amount_cents":3000}})"}};
    inf.insert(inf.end(), instance.begin(), instance.end());
    b.instance = InsertRow(pool(), "instances", inf);
    InsertRow(pool(), "point_rewards",
              {{"user_id", b.user}, {"order_id", b.order}, {"instance_id", b.instance},
               {"source_type", "server_purchase"}, {"status", "pending"}, {"points", 30}, {"ref_no", no}});
    InsertRow(pool(), "agent_settlements",
              {{"order_id", b.order}, {"order_no", no}, {"settlement_type", "agent_subsidy"},
               {"user_id", testsupport::SeedUser(pool())}, {"customer_user_id", b.user}, {"delta_amount", 100},
               {"points_amount", 0}, {"status", "pending"}});
    return b;
  }
  Bought BuyDCIM(const Json& snapshotItem = Json::object(), const Fields& instance = {}) {
    Fields inf{{"cloud_server_id", Node()}};
    inf.insert(inf.end(), instance.begin(), instance.end());
    return Buy({{"api_type", "dcim_cloud_image"}, {"api_identifier", "debian-12"}}, snapshotItem, inf);
  }

  // The task and host polls wait as long as a server takes to come up on any machine; a test
  // whose node or panel never brings it up (the wait that ends) gives them this instead.
  static constexpr std::chrono::milliseconds kWaitThatEnds{300};

  ProvisionWorker Worker(std::int64_t maxAttempts = 3, std::shared_ptr<plugins::Service> plugins = nullptr,
                         db::Pool* on = nullptr) {
    ProvisionWorker w = NewProvisionWorker(db::Handle(on ? *on : pool()), logger_, std::chrono::minutes(1), 20,
                                           maxAttempts, std::move(plugins));
    w.pollStep = std::chrono::milliseconds(1);
    w.pollLimit = testsupport::kWaitDeadline;
    w.clock = [this] { return now_; };
    w.databaseClock = [this] { return now_; };
    return w;
  }
  // A pass an interval after the previous one.
  ProvisionWorker::PassSummary Pass(ProvisionWorker& w, std::stop_token stop = {}) {
    now_ += std::chrono::minutes(2);
    return w.ProcessOnce(stop);
  }

  // Sixteen workers at one instance at once, `after` past the last pass (a create's settle time).
  void SixteenWorkersAtOnce(std::int64_t instance, std::chrono::minutes after = std::chrono::minutes(2)) {
    std::vector<ProvisionWorker> workers;
    for (int n = 0; n < 16; ++n) workers.push_back(Worker(1));
    now_ += after;
    testsupport::RunConcurrently(16, [&](int n) { workers[static_cast<std::size_t>(n)].processInstance(instance); });
  }

  void MailTo(int port) {
    testsupport::SeedPlainMail(pool(), port);
  }

  static Instance Inst(std::int64_t id) { return *db::FindByID<Instance>(db::Handle(pool()), id); }
  static Json Payload(std::int64_t id) { return commerce::jsonObject(Inst(id).UpstreamPayload).value_or(Json()); }
  static std::int64_t Count(const std::string& table, const std::string& where = "1=1") {
    return pool().QueryRow("SELECT COUNT(*) FROM `" + table + "` WHERE " + where)->Get<std::int64_t>(0);
  }
  static std::int64_t Scalar(const std::string& sql, std::int64_t id) {
    return pool().QueryRow(sql, {id})->Get<std::int64_t>(0);
  }
  static std::string Text(const std::string& sql, std::int64_t id) {
    return pool().QueryRow(sql, {id})->Get<std::string>(0);
  }

  std::stringstream log_;
  log::LoggerPtr logger_;
  db::Time now_{};
  int seq_ = 0;
  testsupport::FakeDCIMNode node_;
};

}  // namespace orv::jobs::testing
