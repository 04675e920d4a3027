#pragma once
// The /instances tree with a DCIM node fake and a product group of three monthly/yearly packages
// (50.00, 80.00 and 30.00 a period), for the paid changes and their quotes. The node lists the data
// disks 4 and 9 for upstream resource 12.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/upstream/outbox.h"
#include "instances_fixture.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {

inline std::int64_t scalar(const std::string& sql, const db::Params& params = {}) {
  auto row = db::Handle(testsupport::TestDatabase::Get().pool()).QueryRow(sql, params);
  return row ? row->GetOpt<std::int64_t>(0).value_or(0) : 0;
}

// The 409 detail of a paid step still undecided that waits for `waitsFor`; with no argument, only
// whether a text (a detail, or "409 <detail>") is such a detail, whatever it waits for.
inline std::string Undecided(std::string_view waitsFor) { return PaidStepUndecided(waitsFor).Error(); }
inline bool IsUndecided(std::string text) {
  if (text.rfind("409 ", 0) == 0) text.erase(0, 4);
  return text.rfind(std::string(kPaidStepUndecided), 0) == 0;
}

class PaidChangesTest : public InstancesTest {
 protected:
  void SetUp() override {
    InstancesTest::SetUp();
    server_ = Node("dcim_cloud", node_.port());
    current_ = Package(50.0, {{"bandwidth", "100Mbps"}, {"memory", "2GB"}, {"sort_order", std::int64_t{1}}});
    target_ = Package(80.0, {{"sort_order", std::int64_t{2}}});
    cheaper_ = Package(30.0, {{"sort_order", std::int64_t{3}}});
    SetBalance(100000);
    // Upstream resource 12 has the data disks 4 and 9.
    node_.Script("GET", "/clouds/12", testsupport::JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                                           {"disk", {{{"id", 4}}, {{"id", 9}}}}}}}));
  }

  // The node makes disk 9 on a disk create, answered with `reply`: it lists disk 4 before that
  // create, 4 and 9 after it.
  void NodeCreatesDisk9(testsupport::FakeHttpResponse reply) {
    auto made = std::make_shared<std::atomic<bool>>(false);
    node_.Script("GET", "/clouds/12", [made](const testsupport::UpstreamCall&) {
      testsupport::UpstreamJson disks = {{{"id", 4}}};
      if (made->load()) disks.push_back({{"id", 9}});
      return testsupport::JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", disks}}}});
    });
    node_.Script("POST", "/clouds/12/disks", [made, reply](const testsupport::UpstreamCall&) {
      made->store(true);
      return reply;
    });
  }

  // A package of the group with monthly, yearly and semiannually prices of `yuan`.
  std::int64_t Package(double yuan, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"group_id", group_}};
    f.insert(f.end(), extra.begin(), extra.end());
    const std::int64_t id = testsupport::SeedProduct(pool(), f, "monthly", yuan).product_id;
    testsupport::SeedPricing(pool(), id, "yearly", yuan);
    testsupport::SeedPricing(pool(), id, "semiannually", yuan);
    return id;
  }

  // An instance of the current package at upstream id 12 on the node, `days` left (none: no expiry).
  std::int64_t Server(std::optional<int> days = 15, const std::string& cycle = "monthly", std::int64_t unit = 5000,
                      const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"product_id", current_},     {"cycle", cycle},
                          {"unit_price", unit},         {"next_renew_amount", unit},
                          {"cloud_server_id", server_}, {"upstream_id", std::int64_t{12}}};
    if (days) f.emplace_back("expires_at", db::Now() + std::chrono::days(*days));
    for (const auto& kv : extra) {
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return NewInstance(f);
  }

  // `product` offers the data-disk slider "disk|数据盘", 10 to `max` GB, at `unitYuan` a GB per 30 days.
  static void OfferDiskSlider(std::int64_t product, double unitYuan = 1.0, std::int64_t max = 100) {
    const Json config = Json::array({Json{{"def", "disk|数据盘"}, {"type", "slider"}, {"slider_min", 10},
                                          {"slider_max", max}, {"slider_unit_price", unitYuan}}});
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?", {config.dump(), product});
  }

  // A server of `product` at upstream id 12 bought by a purchase order whose line (named by the
  // checkout markers) sold it with the slider values `sliders`, at `unit` a period, `days` left.
  std::int64_t SoldServer(std::int64_t product, const Json& sliders, std::int64_t unit, int days = 15,
                          const std::string& cycle = "monthly") {
    const auto config = db::Handle(pool()).QueryRow("SELECT provision_config FROM products WHERE id = ?", {product});
    const std::int64_t line = 7000 + ++soldLines_;
    const Json item{{"cart_item_id", line},      {"product_id", product}, {"cycle", cycle},
                    {"quantity", 1},             {"unit_price_cents", unit}, {"addon_price_cents", 0},
                    {"slider_values", sliders},  {"api_type", ""},
                    {"provision_config", Json::parse(config->GetOpt<std::string>(0).value_or("[]"))}};
    const std::int64_t order = InsertRow(pool(), "orders", {{"user_id", user_},
                                                            {"out_order_no", "ORDS" + std::to_string(line)},
                                                            {"status", "paid"},
                                                            {"total_amount", unit},
                                                            {"discount_amount", std::int64_t{0}},
                                                            {"items_snapshot", Json::array({item}).dump()}});
    const Json markers{
        {"local_stock_checkout", {{"decremented", true}, {"product_id", product}, {"cart_item_id", line}}},
        {"local_billing", {{"paid_amount_cents", unit}}}};
    return Server(days, cycle, unit,
                  {{"product_id", product}, {"order_id", order}, {"upstream_payload", markers.dump()}});
  }

  std::int64_t ActiveDisk(std::int64_t instance, std::int64_t recurring, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"user_id", user_},   {"instance_id", instance},         {"order_id", std::int64_t{999}},
                          {"kind", "create_disk"}, {"recurring_amount", recurring}, {"status", "active"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return InsertRow(pool(), "instance_disk_addons", f);
  }

  // Moves the send of the paid step `rowID` `by` into the past, as a run that long after it finds
  // it: the settle period of a reading counts from the send.
  static void SentAgo(std::int64_t rowID, std::chrono::seconds by = std::chrono::hours(1)) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET expected_state = JSON_SET(expected_state, '$.sent_at', ?) "
                            "WHERE id = ? AND JSON_CONTAINS_PATH(expected_state, 'one', '$.sent_at')",
                            {db::FormatRFC3339(db::Now() - by), rowID});
  }

  // Dates the first of an unbroken run of failed readings of the step `rowID` `by` ago: its readings
  // have failed over that long (a step goes to a person only once they failed over its settle time).
  static void ReadingsFailingSince(std::int64_t rowID, std::chrono::seconds by = std::chrono::hours(1)) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET expected_state = JSON_SET(COALESCE(expected_state, '{}'), "
                            "'$.unread_since', ?) WHERE id = ?",
                            {db::FormatRFC3339(db::Now() - by), rowID});
  }

  void SetBalance(std::int64_t cents) {
    db::Handle(pool()).Exec("UPDATE users SET balance = ? WHERE id = ?", {cents, user_});
  }
  std::int64_t Balance() { return scalar("SELECT balance FROM users WHERE id = ?", {user_}); }
  std::vector<Order> Orders() { return db::Find<Order>(db::Handle(pool()), "WHERE user_id = ? ORDER BY id", {user_}); }

  testsupport::FakeDCIMNode node_;
  std::int64_t server_ = 0, current_ = 0, target_ = 0, cheaper_ = 0;
  int soldLines_ = 0;
};

}  // namespace orv::commerce::testing
