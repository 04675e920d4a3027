// What a customer buys is what the product offers and what they paid for, from the cart through
// checkout to the upstream request: a DCIM product against a node fake and a ZJMF product against
// a panel fake, each with a user_select bandwidth (5 or 10), a priced disk slider (10 to 100, step
// 10, 1.00 a unit) and a fixed cpu of 1 (and on ZJMF a fixed memory of 1024).

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>

#include "domain/commerce/orders/cart.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/host_sync.h"
#include "jobs/provision_fixture.h"

namespace orv::jobs::testing {
namespace {

using commerce::CartItemCreateRequest;
using commerce::CheckoutRequest;
using testsupport::FakeZJMFPanel;
using testsupport::JsonReply;

// The part of "def" before the bar is the key that carts and upstream requests use, and the part
// after it is the label that refusals show. The base price covers the slider minimum, so a disk of
// 30 costs 10.00 plus 20 units at 1.00, which is 30.00. Changing the minimum, step or unit price
// changes the expected amounts in the tests below.
const Json kConfig = Json::array({
    Json{{"def", "bw|带宽"}, {"type", "user_select"}, {"value", 5}, {"options", Json::array({5, 10})}},
    Json{{"def", "disk|数据盘"}, {"type", "slider"}, {"slider_min", 10}, {"slider_max", 100}, {"slider_step", 10},
         {"slider_unit_price", 1}},
    Json{{"def", "cpu|CPU"}, {"type", "fixed"}, {"value", 1}},
    Json{{"def", "memory|内存"}, {"type", "fixed"}, {"value", 1024}},
});

// The panel's configurable options of the ZJMF product.
const testsupport::UpstreamJson kPanelConfig = {
    {"status", 200},
    {"data",
     {{"config_groups",
       {{{"options",
          {{{"id", "41"}, {"option_name", "cpu|CPU"}, {"option_type", 4}, {"qty_minimum", 1}, {"qty_maximum", 64}},
           {{"id", "42"},
            {"option_name", "memory|内存"},
            {"option_type", 1},
            {"sub", {{{"id", "421"}, {"option_name", "1024|1G"}}, {{"id", "422"}, {"option_name", "65536|64G"}}}}},
           {{"id", "43"}, {"option_name", "disk|数据盘"}, {"option_type", 4}, {"qty_minimum", 10}, {"qty_maximum", 1000}},
           {{"id", "44"},
            {"option_name", "bw|带宽"},
            {"option_type", 1},
            {"sub",
             {{{"id", "441"}, {"option_name", "5|5M"}},
              {{"id", "442"}, {"option_name", "10|10M"}},
              {{"id", "443"}, {"option_name", "1000|1G"}}}}}}}}}}}}};

// Fixture that puts a commerce service and a scripted panel on top of the node fake and database
// of ProvisionTest. A purchase goes through Add and Checkout, which call the commerce functions
// directly, and then a worker pass sends it upstream, where the fakes record what was asked for.
class SoldConfigTest : public ProvisionTest {
 protected:
  void SetUp() override {
    ProvisionTest::SetUp();
    service_ = std::make_shared<const commerce::Service>(commerce::NewService(db::Handle(pool()), {}, logger_));
    // The key is set through a free function and not held by the service, so it outlives the
    // fixture object. TearDown overwrites it for that reason.
    commerce::SetDownstreamTokenKey("test-secret");
    panel_.Script("GET", "/cart/get_product_config", JsonReply(200, kPanelConfig));
    testsupport::SeedSetting(pool(), "platform.backend_url", "https://shop.example.com");
    // Every create gets a server of its own, without a task to wait for.
    node_.Script("POST", "/clouds", [this](const testsupport::UpstreamCall&) {
      // The counter starts at 100, so the first create answers 101 and the next 102. Tests that
      // buy several times from one node therefore never see the same server id twice.
      return JsonReply(200, {{"data", {{"id", ++servers_}}}});
    });
  }
  void TearDown() override { commerce::SetDownstreamTokenKey(""); }

  // The configuration is stored as JSON text, the form in which the purchase code reads it back
  // from the product row.
  std::int64_t DCIMProduct() {
    return testsupport::SeedProduct(pool(), {{"api_type", "dcim_cloud_image"}, {"api_identifier", "debian-12"},
                                             {"cloud_server_id", Node()}, {"auto_provision", true},
                                             {"provision_config", kConfig.dump()}})
        .product_id;
  }
  // The server row carries the port of panel_, so the worker's calls for this product land on the
  // scripted panel. The row is inserted directly, which is why the password has to be encrypted
  // here. Each call adds another server and another product, so a test takes the id once and
  // reuses it.
  std::int64_t ZJMFProduct() {
    const std::int64_t server = InsertRow(
        pool(), "cloud_servers",
        {{"name", "panel"}, {"server_type", "zjmf_finance"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
         {"port", static_cast<std::int64_t>(panel_.port())}, {"username", "shop"},
         {"password_encrypted", commerce::EncryptStoredSecret("pw")}});
    return testsupport::SeedProduct(pool(), {{"api_type", "zjmf_finance"}, {"api_identifier", "7"},
                                             {"cloud_server_id", server}, {"auto_provision", true},
                                             {"provision_config", kConfig.dump()}})
        .product_id;
  }

  // "ok" or "<status> <detail>".
  template <class F>
  static std::string Outcome(F&& fn) {
    // Only HTTPError becomes text. Any other exception leaves the helper and fails the test, so a
    // crash or a database error can't be mistaken for a refusal.
    try {
      fn();
      return "ok";
    } catch (const commerce::HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Error();
    }
  }
  // On success the new line's id goes to *line. On a refusal *line keeps its former value, so a
  // caller must check for "ok" before using the id.
  std::string Add(std::int64_t user, std::int64_t product, const Json& values, std::int64_t* line = nullptr) {
    CartItemCreateRequest req;
    req.ProductID = product;
    req.Cycle = "monthly";
    req.Quantity = 1;
    req.SliderValues = values;
    return Outcome([&] {
      const commerce::CartItemResponse r = commerce::AddCartItem(*service_, user, req);
      if (line) *line = r.ID;
    });
  }
  // A line stored before its values were checked.
  std::int64_t StoredLine(std::int64_t user, std::int64_t product, const Json& values) {
    // Going straight to the table bypasses AddCartItem, which would refuse or normalise these
    // values. The text is kept exactly as given, so "nan" or an unknown key reaches the later
    // checks untouched.
    return InsertRow(pool(), "cart_items",
                     {{"user_id", user}, {"product_id", product}, {"cycle", "monthly"}, {"quantity", 1},
                      {"unit_price", 10}, {"slider_values", values.dump()}});
  }
  std::string Checkout(std::int64_t user, std::int64_t line) {
    CheckoutRequest req;
    req.CartItemIDs = {line};
    return Outcome([&] { commerce::Checkout(*service_, user, req); });
  }
  static std::int64_t Balance(std::int64_t user) { return Scalar("SELECT balance FROM users WHERE id = ?", user); }
  // Stored values as JSON with sorted keys.
  static nlohmann::json StoredValues(std::int64_t line) {
    // A missing row and a NULL column both come back as JSON null, which equals none of the
    // objects the tests expect. Sorted keys make the comparison independent of the order in which
    // the fields were written.
    auto row = pool().QueryRow("SELECT slider_values FROM cart_items WHERE id = ?", {line});
    return row && !row->IsNull(0) ? nlohmann::json::parse(row->Get<std::string>(0)) : nlohmann::json();
  }
  // Takes the newest instance by id, so the answer is clear only while the user's latest purchase
  // is the one under test.
  static std::int64_t InstanceOf(std::int64_t user) {
    return Scalar("SELECT id FROM instances WHERE user_id = ? ORDER BY id DESC LIMIT 1", user);
  }
  // Reads the first item of the user's newest order. The row is used without a check, so call it
  // only after a checkout that succeeded.
  static nlohmann::json SnapshotValues(std::int64_t user) {
    auto row = pool().QueryRow("SELECT items_snapshot FROM orders WHERE user_id = ? ORDER BY id DESC LIMIT 1", {user});
    return nlohmann::json::parse(row->Get<std::string>(0)).at(0).at("slider_values");
  }

  // Every refused line is refused at the cart, and stored earlier it is refused at checkout, with
  // no money taken and nothing bought.
  void ExpectRefusals(std::int64_t product) {
    // A refusal is compared in full, status and label included, so a case can't pass by being
    // refused for some other reason. For example, 35 lies within 10 to 100 but is not 10 plus a
    // multiple of 10, so it must fail on the step and not on the range.
    struct Case {
      const char* name;
      Json values;
      std::string refusal;
    } cases[] = {
        {"off step", {{"disk", 35}}, "400 数据盘 不符合步长要求"},
        {"above max", {{"disk", 110}}, "400 数据盘 超出允许范围"},
        {"below min", {{"disk", 0}}, "400 数据盘 超出允许范围"},
        {"NaN", {{"disk", "nan"}}, "400 数据盘 不是有效的数值"},
        {"Inf", {{"disk", "inf"}}, "400 数据盘 不是有效的数值"},
        {"Inf as a number", {{"disk", std::numeric_limits<double>::infinity()}}, "400 数据盘 不是有效的数值"},
        {"non-numeric text", {{"disk", "100GB"}}, "400 数据盘 不是有效的数值"},
        {"a list", {{"disk", Json::array({30})}}, "400 数据盘 不是有效的数值"},
        {"off-list option", {{"bw", "1000"}}, "400 带宽 不是可选的选项"},
    };
    // One buyer serves all the cases, so the checks after the loop cover the whole series: a
    // single charge, order or instance from any case would show there.
    const std::int64_t buyer = testsupport::SeedUser(pool(), {{"balance", 100000}});
    for (const auto& c : cases) {
      EXPECT_EQ(Add(buyer, product, c.values), c.refusal) << c.name;
      // This expects an empty cart, which holds from the second case on only because the loop
      // deletes each stored line at its end.
      EXPECT_EQ(Count("cart_items", "user_id = " + std::to_string(buyer)), 0) << c.name;
      // The JSON library writes an infinite number as null, so the stored line would hold a
      // different value from the one under test. The texts "nan" and "inf" contain no "null" and
      // still go through both checks.
      if (c.values.dump().find("null") != std::string::npos) continue;  // an infinity is not stored as JSON
      const std::int64_t line = StoredLine(buyer, product, c.values);
      // The same text is expected here as at the cart, so the two places must apply the same rules
      // with the same wording.
      EXPECT_EQ(Checkout(buyer, line), c.refusal) << c.name;
      pool().Exec("DELETE FROM cart_items WHERE id = ?", {line});
    }
    EXPECT_EQ(Balance(buyer), 100000);
    EXPECT_EQ(Count("orders", "user_id = " + std::to_string(buyer)), 0);
    EXPECT_EQ(Count("instances", "user_id = " + std::to_string(buyer)), 0);
    EXPECT_EQ(Count("balance_logs", "user_id = " + std::to_string(buyer)), 0);
  }

  std::shared_ptr<const commerce::Service> service_;
  FakeZJMFPanel panel_;
  // Last server id handed out by the scripted node.
  std::atomic<std::int64_t> servers_{100};
};

TEST_F(SoldConfigTest, DCIMLinesOutsideTheOfferAreRefusedBeforeMoneyIsTaken) { ExpectRefusals(DCIMProduct()); }
TEST_F(SoldConfigTest, ZJMFLinesOutsideTheOfferAreRefusedBeforeMoneyIsTaken) { ExpectRefusals(ZJMFProduct()); }

// Follows each purchase through four places that must agree: the cart line, the balance, the order
// snapshot and the create request. In the first case the text "30" is stored as the number 30, the
// buyer pays 1000 + 20 × 100 = 3000 cents, and the node is asked for 30. With nothing chosen, the
// line stores the disk minimum but no bw, and the node still gets the configured 5.
TEST_F(SoldConfigTest, DCIMCreatesWhatWasPaidForWithTheFixedFieldsAsConfigured) {
  const std::int64_t product = DCIMProduct();
  struct Case {
    const char* name;
    Json values;
    nlohmann::json stored;    // what the line keeps
    std::int64_t priceCents;  // 10.00 + 1.00 a disk unit above 10
    std::map<std::string, std::string> sent;  // what the node is asked for ("" absent)
  } cases[] = {
      {"in range", {{"disk", "30"}, {"bw", 10}}, {{"disk", 30}, {"bw", 10}}, 3000,
       {{"disk", "30"}, {"bw", "10"}, {"cpu", "1"}, {"memory", "1024"}}},
      {"the top of the range", {{"disk", 100}}, {{"disk", 100}}, 10000, {{"disk", "100"}, {"bw", "5"}}},
      {"nothing chosen: the minimum", nullptr, {{"disk", 10}}, 1000, {{"disk", "10"}, {"bw", "5"}, {"cpu", "1"}}},
      {"unknown and fixed keys are dropped",
       {{"disk", 20}, {"cpu", "64"}, {"memory", "131072"}, {"gpu", 8}, {"__plugin_fields", {{"x", 1}}}},
       {{"disk", 20}}, 2000, {{"disk", "20"}, {"cpu", "1"}, {"memory", "1024"}, {"gpu", ""}}},
  };
  for (const auto& c : cases) {
    // A fresh buyer for each case keeps the balance at a known start and makes the lookups by user
    // find this case's order and instance.
    const std::int64_t buyer = testsupport::SeedUser(pool(), {{"balance", 100000}});
    std::int64_t line = 0;
    ASSERT_EQ(Add(buyer, product, c.values, &line), "ok") << c.name;
    EXPECT_EQ(StoredValues(line), c.stored) << c.name;
    ASSERT_EQ(Checkout(buyer, line), "ok") << c.name;
    EXPECT_EQ(Balance(buyer), 100000 - c.priceCents) << c.name;
    EXPECT_EQ(SnapshotValues(buyer), c.stored) << c.name;

    ProvisionWorker w = Worker();
    w.pollLimit = kWaitThatEnds;  // the node's task never ends: what was sent is the case
    // The node fake keeps the calls of earlier cases, so the count is taken before the pass.
    // Exactly one more create must follow, and it is the last in the list.
    const std::size_t before = node_.Calls("POST", "/clouds").size();
    Pass(w);
    const auto creates = node_.Calls("POST", "/clouds");
    ASSERT_EQ(creates.size(), before + 1) << c.name;
    for (const auto& [key, value] : c.sent) {
      EXPECT_EQ(creates.back().Value(key), value) << c.name << " " << key;
    }
    // The instance keeps the price with the options included, not the product's base price.
    EXPECT_EQ(Inst(InstanceOf(buyer)).UnitPrice, c.priceCents) << c.name;
  }
  // Values that came through the cart must not trigger the mismatch entry that the old order test
  // below expects.
  EXPECT_EQ(log_.str().find("sold values do not fit"), std::string::npos);
}

TEST_F(SoldConfigTest, ZJMFBuysWhatWasPaidForWithTheFixedFieldsAsConfigured) {
  const std::int64_t product = ZJMFProduct();
  const std::int64_t buyer = testsupport::SeedUser(pool(), {{"balance", 100000}});
  std::int64_t line = 0;
  // The panel itself would accept a cpu of 32, within its 1 to 64, and a memory of 65536, its
  // sub-option 422. Only the product's fixed fields hold these two back, so sending the buyer's
  // values on would succeed upstream and deliver more than was paid for.
  ASSERT_EQ(Add(buyer, product, {{"cpu", "32"}, {"memory", "65536"}, {"disk", "30"}, {"bw", "10"}}, &line), "ok");
  EXPECT_EQ(StoredValues(line), (nlohmann::json{{"disk", 30}, {"bw", 10}}));
  ASSERT_EQ(Checkout(buyer, line), "ok");
  EXPECT_EQ(Balance(buyer), 100000 - 3000);

  // Set before the worker runs, and equal to the 3000 cents the buyer paid.
  panel_.SetInvoiceTotal("30.00");
  ProvisionWorker w = Worker();
  Pass(w);
  EXPECT_EQ(Inst(InstanceOf(buyer)).Status, "active") << Inst(InstanceOf(buyer)).ProvisionLog.value_or("");
  const auto settles = panel_.Calls("POST", "/cart/settle");
  // One settle call means one purchase at the panel; a second would buy twice.
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles[0].Value("cart_data[configoptions][41]"), "1");    // cpu as configured, not 32
  EXPECT_EQ(settles[0].Value("cart_data[configoptions][42]"), "421");  // 1024, not 65536
  // The two kinds of panel option are sent differently. One with a quantity range gets the
  // quantity itself, here 30. One with a sub list gets the id of the entry whose name begins with
  // the value, so a bw of 10 becomes 442.
  EXPECT_EQ(settles[0].Value("cart_data[configoptions][43]"), "30");
  EXPECT_EQ(settles[0].Value("cart_data[configoptions][44]"), "442");
}

// A refused line must neither block the other line in the same cart nor leave a partial charge
// behind.
TEST_F(SoldConfigTest, AGoodCheckoutAfterARefusedOneTakesTheMoneyOnce) {
  const std::int64_t product = DCIMProduct();
  const std::int64_t buyer = testsupport::SeedUser(pool(), {{"balance", 100000}});
  const std::int64_t bad = StoredLine(buyer, product, {{"disk", "nan"}});
  std::int64_t good = 0;
  ASSERT_EQ(Add(buyer, product, {{"disk", 40}}, &good), "ok");

  EXPECT_EQ(Checkout(buyer, bad), "400 数据盘 不是有效的数值");
  EXPECT_EQ(Balance(buyer), 100000);
  EXPECT_EQ(Checkout(buyer, good), "ok");
  // The first checkout used the line up, so repeating it finds nothing to buy. This is what keeps
  // a repeated request from charging again.
  EXPECT_EQ(Checkout(buyer, good), "400 部分购物车项不存在或不属于当前用户");
  // A disk of 40 is 30 units above the minimum: 1000 + 3000 = 4000 cents, taken once.
  EXPECT_EQ(Balance(buyer), 100000 - 4000);
  EXPECT_EQ(Count("orders", "user_id = " + std::to_string(buyer)), 1);
  EXPECT_EQ(Count("balance_logs", "user_id = " + std::to_string(buyer)), 1);
  EXPECT_EQ(Count("cart_items", "id = " + std::to_string(bad)), 1);  // the refused line stays
}

// The request carries only a quantity, so the values checked are those already in the row. Without
// that check, a line stored earlier could be changed and kept with values the product doesn't
// offer.
TEST_F(SoldConfigTest, AQuantityChangeChecksTheStoredValuesAgain) {
  const std::int64_t product = DCIMProduct();
  const std::int64_t buyer = testsupport::SeedUser(pool(), {{"balance", 100000}});
  const std::int64_t bad = StoredLine(buyer, product, {{"bw", 1000}});
  commerce::CartItemUpdateRequest more;
  more.Quantity = 2;
  EXPECT_EQ(Outcome([&] { commerce::UpdateCartItem(*service_, buyer, bad, more); }), "400 带宽 不是可选的选项");
  // The refusal comes before anything is written, so the quantity stays at 1.
  EXPECT_EQ(Scalar("SELECT quantity FROM cart_items WHERE id = ?", bad), 1);

  // This line fits once it is normalised: the text "20" becomes a number and the fixed cpu is
  // dropped. The update saves the cleaned values along with the new quantity.
  const std::int64_t old = StoredLine(buyer, product, {{"disk", "20"}, {"cpu", 64}});
  EXPECT_EQ(Outcome([&] { commerce::UpdateCartItem(*service_, buyer, old, more); }), "ok");
  EXPECT_EQ(StoredValues(old), (nlohmann::json{{"disk", 20}}));
}

// An order sold before the check, whose stored values do not fit: the server is created with the
// fixed fields as configured and the values as priced, and the order is named in the log.
TEST_F(SoldConfigTest, AnOldOrderIsProvisionedAsConfiguredAndPricedAndLogged) {
  const Json item = {{"api_type", "dcim_cloud_image"},
                     {"provision_config", kConfig},
                     {"slider_values", {{"disk", "nan"}, {"bw", "1000"}, {"cpu", 64}, {"memory", "131072"}}}};
  // The item goes into the order as it stands, without passing the cart or checkout checks. An
  // order already paid for is not refused at this stage; it is created with corrected values.
  const Bought b = BuyDCIM(item);
  ProvisionWorker w = Worker();
  w.pollLimit = kWaitThatEnds;  // the node's task never ends: what was sent is the case
  Pass(w);
  const auto creates = node_.Calls("POST", "/clouds");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Value("disk"), "10");  // NaN was priced as the minimum
  EXPECT_EQ(creates[0].Value("bw"), "5");     // the field's own value
  EXPECT_EQ(creates[0].Value("cpu"), "1");
  EXPECT_EQ(creates[0].Value("memory"), "1024");
  const std::string log = log_.str();
  EXPECT_NE(log.find("sold values do not fit"), std::string::npos) << log;
  // The order id is what lets an operator find the purchase behind the mismatch entry.
  EXPECT_NE(log.find("order_id=" + std::to_string(b.order)), std::string::npos) << log;

  // Values out of range or off the step go out at what the price covered, never above it.
  const Json clamped = commerce::soldItemForProvisioning(
      {{"provision_config", kConfig}, {"slider_values", {{"disk", 1e9}}}})["slider_values"];
  // The whole object is compared, so this also shows that fields the buyer left out, such as bw,
  // are not filled in at this step.
  EXPECT_EQ(clamped, (Json{{"disk", 100}}));
  // 57 lies 47 above the minimum, which holds four whole steps of 10, so it goes down to 10 + 40 =
  // 50. Rounding to the nearest step would give 60, more than the price covered.
  EXPECT_EQ(commerce::soldItemForProvisioning({{"provision_config", kConfig}, {"slider_values", {{"disk", 57}}}})
                ["slider_values"],
            (Json{{"disk", 50}}));
}

}  // namespace
}  // namespace orv::jobs::testing
