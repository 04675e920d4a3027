/*
 * Tests the texts and JSON derived from an order: record numbers, the item snapshot, the markers
 * stored with a new instance, and the customer e-mails. The pure functions get carts and products
 * built in memory and are compared with exact JSON or strings. The e-mail tests need a database
 * and a test plugin that captures the message, so subject, text and template data can be checked
 * together. The snapshot links the parts: checkout builds it from the cart, and the order e-mail
 * reads item lines from the same kind of JSON. A process-wide time zone is set before any test
 * runs.
 */
#include "domain/commerce/orders/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/business_emails.h"
#include "support/db_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using namespace std::chrono;
using testsupport::SeedProduct;
using testsupport::SeedSetting;
using testsupport::SeedUser;
using testsupport::TestPluginRoot;

// Local-time formatting is checked in a zone that is not UTC.
class ShanghaiTime : public ::testing::Environment {
 public:
  // gtest runs an environment's SetUp before the first test. tzset makes the C library pick up the
  // changed TZ.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
// Initialising this variable registers the environment before main runs, early enough for
// RUN_ALL_TESTS. gtest takes ownership of the pointer, so it must not be deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ShanghaiTime);

// ---- order numbers ----

TEST(OrderNoTest, UTCStampAndSixDigits) {
  // In Shanghai this moment is 13:06:07, so a stamp made from local time would not match the
  // expected 050607.
  sys_seconds at = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  std::string no = generateOrderNo(at);
  EXPECT_TRUE(std::regex_match(no, std::regex("ORD20250304050607[0-9]{6}"))) << no;
  EXPECT_TRUE(std::regex_match(businessRecordNo("RF", at), std::regex("RF20250304050607[0-9]{6}")));
  // Without an argument the time is not known to the test, so only the shape is checked: 14 digits
  // of stamp and 6 random ones make 20.
  EXPECT_TRUE(std::regex_match(generateOrderNo(), std::regex("ORD[0-9]{20}")));
}

TEST(OrderNoTest, RandomDigits) {
  EXPECT_EQ(randomDigits(0), "");
  // At 40 digits two equal results are practically impossible, so the inequality check will not
  // fail by chance.
  std::string a = randomDigits(40), b = randomDigits(40);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9]{40}"))) << a;
  EXPECT_NE(a, b);
}

// ---- item snapshot ----

Product TrackedProduct() {
  // A product with every field the snapshot copies, used as the base for the marker tests too. Its
  // provision config has keys out of alphabetical order and non-ASCII text, so both must pass
  // through intact.
  Product p;
  p.ID = 7;
  p.Name = "Plan A";
  p.SKU = "SKU-A";
  p.StockPolicy = "tracked";
  p.CloudServerID = 3;
  p.APIType = "plugin";
  p.APIIdentifier = "vps";
  p.VCPU = 2;
  p.Memory = "2GB";
  p.ProvisionConfig = db::JSONRaw(R"([{"def":"disk|数据盘","z":1,"a":2}])");
  return p;
}

CartItem Row(std::int64_t id, std::int64_t productID, std::string_view unitPrice) {
  CartItem r;
  r.ID = id;
  r.ProductID = productID;
  r.Cycle = "monthly";
  r.Quantity = 2;
  // Prices are parsed from text, so a value such as 12.345 enters as an exact decimal and is
  // rounded only in the code under test.
  r.UnitPrice = db::Decimal::Parse(unitPrice);
  return r;
}

// The first row fills every field and the second leaves most of them empty, so together they show
// the full entry and its null or default form.
TEST(ItemsSnapshotTest, EntryKeysValuesAndOrder) {
  checkoutContext ctx;
  CartItem a = Row(11, 7, "12.345");
  a.AddonPrice = db::Decimal::Parse("1.005");
  a.SetupFee = db::Decimal::Parse("3.00");
  a.AutoRenew = true;
  a.Alias = "web";
  a.OSImage = "debian-12";
  a.SliderValues = db::JSONRaw(R"({"ram":4,"__plugin_fields":{"region":"hk"},"cpu":2})");
  CartItem b = Row(12, 8, "5");
  b.Quantity = 1;
  // Slider values that are not an object appear as null in the entry.
  b.SliderValues = db::JSONRaw("[1,2]");  // not an object
  Product other;
  other.ID = 8;
  other.Name = "Plan B";
  other.StockPolicy = "unlimited";
  other.APIType = "dcim";
  // A provision config that is not a list is replaced by an empty array.
  other.ProvisionConfig = db::JSONRaw(R"({"not":"a list"})");
  ctx.cartItems = {a, b};
  ctx.products = {{7, TrackedProduct()}, {8, other}};
  // The line totals are taken as given and not recomputed from the prices: 2990 less the discount
  // of 400 gives the payable 2590.
  ctx.itemTotals = {{11, 2990}, {12, 500}};

  couponApplication coupon;
  coupon.coupon.Code = "SPRING";
  // A blank discount level is recorded as "order".
  coupon.coupon.DiscountLevel = "  ";
  coupon.itemDiscounts = {{11, 400}, {12, 0}};  // an order-level share of 0 for the second row

  Json items = buildItemsSnapshot(ctx, &coupon);
  ASSERT_EQ(items.size(), 2u);
  // Some values are derived: "2GB" becomes 2048 MB, the tracked stock policy sets
  // stock_decremented, and 12.345 yuan is rounded to 1235 cents, from which the shown "12.35"
  // follows.
  nlohmann::json want0 = {
      {"cart_item_id", 11},
      {"product_id", 7},
      {"product_name", "Plan A"},
      {"sku", "SKU-A"},
      {"cycle", "monthly"},
      {"quantity", 2},
      {"unit_price_cents", 1235},
      {"addon_price_cents", 100},  // 1.005 x 100 lies just below 100.5 in double precision
      {"setup_fee_cents", 300},
      {"item_total_cents", 2990},
      {"unit_price_yuan", "12.35"},
      {"os_image", "debian-12"},
      {"alias", "web"},
      {"slider_values", {{"ram", 4}, {"__plugin_fields", {{"region", "hk"}}}, {"cpu", 2}}},
      {"auto_renew", true},
      {"cloud_server_id", 3},
      {"api_type", "plugin"},
      {"api_identifier", "vps"},
      {"stock_policy", "tracked"},
      {"stock_decremented", true},
      {"product_vcpu", 2},
      {"product_memory_mb", 2048},
      {"provision_config", nlohmann::json::parse(R"([{"def":"disk|数据盘","z":1,"a":2}])")},
      {"coupon_discount_cents", 400},
      {"payable_before_points_cents", 2590},
      {"coupon_code", "SPRING"},
      {"coupon_discount_level", "order"},
  };
  // nlohmann::json keeps keys sorted, so its text is the stored form in full, key order included.
  EXPECT_EQ(items[0].dump(), want0.dump());

  const Json& e1 = items[1];
  EXPECT_EQ(e1["unit_price_cents"], 500);
  EXPECT_EQ(e1["unit_price_yuan"], "5.00");
  EXPECT_TRUE(e1["slider_values"].is_null());
  EXPECT_TRUE(e1["os_image"].is_null());
  EXPECT_TRUE(e1["alias"].is_null());
  EXPECT_TRUE(e1["cloud_server_id"].is_null());
  EXPECT_TRUE(e1["api_identifier"].is_null());
  EXPECT_TRUE(e1["product_vcpu"].is_null());
  EXPECT_TRUE(e1["product_memory_mb"].is_null());
  EXPECT_EQ(e1["provision_config"], Json::array());
  EXPECT_EQ(e1["stock_decremented"], false);
  EXPECT_EQ(e1["payable_before_points_cents"], 500);
  // The nulls above are keys that exist with no value, whereas these four keys must be absent. A
  // discount of 0 leaves out the coupon's code and level although a coupon was passed.
  EXPECT_FALSE(e1.contains("coupon_code"));
  EXPECT_FALSE(e1.contains("coupon_discount_level"));
  EXPECT_FALSE(e1.contains("type"));
  EXPECT_FALSE(e1.contains("instance_id"));
}

TEST(ItemsSnapshotTest, PricesInCents) {
  struct Case {
    const char* yuan;
    std::int64_t cents;
    const char* shown;
  };
  for (const Case& c : std::vector<Case>{
           {"1.005", 100, "1.00"}, {"12.345", 1235, "12.35"}, {"0", 0, "0.00"}, {"99.99", 9999, "99.99"}}) {
    checkoutContext ctx;
    // No product and no line total is supplied for this row; the entry must still be built from
    // the cart item alone.
    ctx.cartItems = {Row(1, 7, c.yuan)};
    Json e = buildItemsSnapshot(ctx, nullptr).at(0);
    EXPECT_EQ(e["unit_price_cents"], c.cents) << c.yuan;
    EXPECT_EQ(e["unit_price_yuan"], c.shown) << c.yuan;
  }
}

TEST(ItemsSnapshotTest, CouponDiscountClampedToTheLine) {
  struct Case {
    std::optional<std::int64_t> discount;  // nullopt: no entry for the row
    std::string level;
    std::int64_t wantDiscount, wantPayable;
    const char* wantLevel;  // nullptr: no coupon keys
  };
  // The line is worth 5000 cents. A discount of 9000 is cut to 5000 and leaves 0 to pay, while -10
  // is raised to 0. The coupon keys appear only when the resulting discount is above 0.
  for (const Case& c : std::vector<Case>{{500, "product", 500, 4500, "product"},
                                         {9000, "", 5000, 0, "order"},
                                         {-10, "product", 0, 5000, nullptr},
                                         {0, "product", 0, 5000, nullptr},
                                         {std::nullopt, "product", 0, 5000, nullptr}}) {
    checkoutContext ctx;
    ctx.cartItems = {Row(1, 7, "50")};
    ctx.itemTotals = {{1, 5000}};
    couponApplication app;
    app.coupon.Code = "C1";
    app.coupon.DiscountLevel = c.level;
    // For nullopt the map gets no entry at all, which must act the same as a discount of 0.
    if (c.discount) app.itemDiscounts[1] = *c.discount;
    Json e = buildItemsSnapshot(ctx, &app).at(0);
    std::string label = c.discount ? std::to_string(*c.discount) : "none";
    EXPECT_EQ(e["coupon_discount_cents"], c.wantDiscount) << label;
    EXPECT_EQ(e["payable_before_points_cents"], c.wantPayable) << label;
    if (c.wantLevel) {
      EXPECT_EQ(e["coupon_code"], "C1") << label;
      EXPECT_EQ(e["coupon_discount_level"], c.wantLevel) << label;
    } else {
      EXPECT_FALSE(e.contains("coupon_code")) << label;
      EXPECT_FALSE(e.contains("coupon_discount_level")) << label;
    }
  }
  // Without any coupon the discount is 0 and the full line stays payable.
  checkoutContext ctx;
  ctx.cartItems = {Row(1, 7, "50")};
  ctx.itemTotals = {{1, 5000}};
  Json e = buildItemsSnapshot(ctx, nullptr).at(0);
  EXPECT_EQ(e["coupon_discount_cents"], 0);
  EXPECT_EQ(e["payable_before_points_cents"], 5000);
}

// ---- checkout markers ----

TEST(CheckoutMarkersTest, NewInstanceState) {
  Product tracked = TrackedProduct();
  // Both sides are parsed before comparing, so key order and spacing in the stored text do not
  // matter here.
  EXPECT_EQ(nlohmann::json::parse(checkoutInstanceState(tracked, 1234)),
            nlohmann::json::parse(R"({"local_stock_checkout":{"decremented":true,"product_id":7},
                                      "local_billing":{"paid_amount_cents":1234}})"));
  Product other = tracked;
  other.StockPolicy = "unlimited";
  // A negative paid amount is stored as 0, and an untracked product is marked as not decremented.
  EXPECT_EQ(nlohmann::json::parse(checkoutInstanceState(other, -5)),
            nlohmann::json::parse(R"({"local_stock_checkout":{"decremented":false,"product_id":7},
                                      "local_billing":{"paid_amount_cents":0}})"));
}

TEST(CheckoutMarkersTest, LocalBillingReplacedOtherBlocksKept) {
  // The payload starts with a paid amount of 999, so finding 2580 afterwards shows that the
  // billing block was replaced and not merely added.
  std::string payload = checkoutInstanceState(TrackedProduct(), 999);
  Json withHost = Json::parse(payload);
  // An unrelated block is added to show that rewriting the billing part does not drop data stored
  // by others.
  withHost["zjmf_host"] = {{"id", 5}};
  nlohmann::json got = nlohmann::json::parse(withLocalBilling(db::JSONRaw(withHost.dump()), 2580));
  EXPECT_EQ(got, nlohmann::json::parse(R"({"local_stock_checkout":{"decremented":true,"product_id":7},
                                           "local_billing":{"paid_amount_cents":2580},
                                           "zjmf_host":{"id":5}})"));

  // Empty text, invalid JSON, a list and null are all treated as an empty object, so the billing
  // block is still written and nothing is thrown.
  for (const char* raw : {"", "not json", "[1]", "null"}) {
    EXPECT_EQ(nlohmann::json::parse(withLocalBilling(db::JSONRaw(raw), -1)),
              nlohmann::json::parse(R"({"local_billing":{"paid_amount_cents":0}})"))
        << raw;
  }
}

// ---- order e-mail item texts ----

TEST(OrderEmailItemsTest, Texts) {
  struct Case {
    const char* snapshot;
    std::vector<std::string> want;
  };
  // The name comes from product_name, then name, then a fixed text for an unknown product. Numbers
  // are cut, so 1.9 becomes 1 and 99.7 cents show as 0.99. Numbers given as strings are ignored:
  // quantity "3" falls back to 1 and price "5" to 0. A missing cycle leaves two spaces. A snapshot
  // without a usable list yields one generic line.
  for (const Case& c : std::vector<Case>{
           {R"([{"product_name":"A","cycle":"monthly","quantity":2,"unit_price_cents":1250}])",
            {"A x2 monthly ￥12.50/周期"}},
           {R"([{"product_name":null,"cycle":" yearly ","quantity":1.9,"unit_price_cents":99.7},
                {"name":" B ","quantity":"3","unit_price_cents":"5"},
                {"product_name":null}])",
            {"未知产品 x1 yearly ￥0.99/周期", "B x1  ￥0.00/周期", "未知产品 x1  ￥0.00/周期"}},
           {R"([{"product_name":"P","name":"N","quantity":3,"cycle":"monthly","unit_price_cents":100}])",
            {"P x3 monthly ￥1.00/周期"}},
           {"", {"云服务"}},
           {"not json", {"云服务"}},
           {R"({"product_name":"A"})", {"云服务"}},
           {"[]", {"云服务"}},
       }) {
    EXPECT_EQ(orderEmailItems(c.snapshot), c.want) << c.snapshot;
  }
}

// ---- business e-mails (through a test e-mail plugin, which sees the whole message) ----

class BusinessEmailsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // The base class comes first because the settings and the user below are written to its
    // database.
    DatabaseTest::SetUp();
    plugins_.Install("test_mail", "email");
    svc_ = plugins_.NewService();
    SeedSetting(pool(), "notification.email.enabled", true);
    SeedSetting(pool(), "notification.email.provider", "plugin:test_mail");
    // The two trailing slashes must be removed before a path is appended; the expected links
    // contain a single slash.
    SeedSetting(pool(), "platform.frontend_url", "https://shop.example//");
    userID_ = SeedUser(pool(), {{"username", "alice"}, {"email", "alice@example.com"}});
  }
  // The params of the last e-mail the plugin was asked to send; null when none was.
  Json Sent() const {
    // The plugin's record is converted by way of its text, and a null record is returned as it is,
    // so a test can ask whether anything was sent at all.
    Json req = Json::parse(plugins_.LastRequest("test_mail").dump());
    return req.is_null() ? req : req["params"];
  }
  Instance Inst(std::int64_t productID) const {
    Instance i;
    // A fixed id, because the fallback names contain it, as in "服务 #41" when the product cannot be
    // found.
    i.ID = 41;
    i.UserID = userID_;
    i.ProductID = productID;
    return i;
  }
  // The rows form an array, so comparing with this result also checks their order.
  static Json Rows(std::vector<std::pair<std::string, std::string>> rows) {
    Json out = Json::array();
    for (auto& [l, v] : rows) out.push_back({{"label", l}, {"value", v}});
    return out;
  }

  TestPluginRoot plugins_;
  std::shared_ptr<plugins::Service> svc_;
  std::int64_t userID_ = 0;
};

TEST_F(BusinessEmailsTest, OrderPlaced) {
  // Amounts arrive in cents: 2500 is shown as ￥25.00 in the text and the rows, while total_amount
  // in the template data stays 2500.
  SendOrderPlacedEmail(pool(), userID_, "ORD1", 2500,
                       R"([{"product_name":"A","cycle":"monthly","quantity":2,"unit_price_cents":1250},
                           {"product_name":"B","cycle":"yearly","quantity":1,"unit_price_cents":5}])",
                       svc_.get());
  Json p = Sent();
  EXPECT_EQ(p["to"], "alice@example.com");
  EXPECT_EQ(p["subject"], "【Lumoranet】订单已提交，正在为您开通服务");
  EXPECT_EQ(p["template"], "commerce.order_placed");
  EXPECT_EQ(p["text_body"],
            "alice，您好：\n\n您的订单已成功提交，我们正在为您开通以下服务：\n\n"
            "  - A x2 monthly ￥12.50/周期\n  - B x1 yearly ￥0.05/周期\n\n"
            "订单号：ORD1\n实付金额：￥25.00\n\n开通完成后我们会再次通知您。\nhttps://shop.example/console/instances");
  const Json& d = p["template_data"];
  // The same item lines appear one per line in the text body but joined by a semicolon in this
  // row, and as an array under items.
  EXPECT_EQ(d["rows"], Rows({{"订单号", "ORD1"},
                             {"服务内容", "A x2 monthly ￥12.50/周期；B x1 yearly ￥0.05/周期"},
                             {"实付金额", "￥25.00"}}));
  EXPECT_EQ(d["title"], "订单已提交");
  EXPECT_EQ(d["lead"], "您的订单已成功提交，我们正在为您开通相关服务。");
  EXPECT_EQ(d["cta_label"], "查看实例");
  EXPECT_EQ(d["cta_url"], "https://shop.example/console/instances");
  EXPECT_EQ(d["order_no"], "ORD1");
  EXPECT_EQ(d["total_amount"], 2500);
  EXPECT_EQ(d["items"], Json::array({"A x2 monthly ￥12.50/周期", "B x1 yearly ￥0.05/周期"}));

  // An empty snapshot and an amount of 0 must still give a complete message, with the generic
  // service name and ￥0.00.
  SendOrderPlacedEmail(pool(), userID_, "ORD2", 0, "", svc_.get());
  p = Sent();
  EXPECT_EQ(p["template_data"]["rows"],
            Rows({{"订单号", "ORD2"}, {"服务内容", "云服务"}, {"实付金额", "￥0.00"}}));
  EXPECT_NE(p["text_body"].get<std::string>().find("\n  - 云服务\n\n订单号：ORD2\n实付金额：￥0.00\n"),
            std::string::npos);
}

TEST_F(BusinessEmailsTest, InstanceActive) {
  Instance i = Inst(SeedProduct(pool(), {{"name", "Plan X"}}).product_id);
  i.MainIP = "10.0.0.5";
  i.SSHPort = 2222;
  i.Hostname = "";  // set, even though empty
  i.ExpiresAt = sys_days{year{2024} / 4 / 30} + hours{16};  // 2024-05-01 00:00 in Shanghai
  // Set only so that the check below can search for it. The whole request is searched, template
  // data included, because the password must not leave by mail.
  i.RootPassword = "hunter2";
  SendInstanceActiveEmail(pool(), i, svc_.get());
  Json p = Sent();
  EXPECT_EQ(p["subject"], "【Lumoranet】您的云服务已成功开通");
  EXPECT_EQ(p["template"], "commerce.instance_active");
  // The text body shows the expiry as a date, while the rows below carry the full local time. The
  // empty hostname still gets its line, as it is set.
  EXPECT_EQ(p["text_body"],
            "alice，您好：\n\n您购买的“Plan X”已成功开通，以下是连接信息：\n\n"
            "  主 IP：10.0.0.5\n  SSH 端口：2222\n  主机名：\n  到期时间：2024-05-01\n\n"
            "登录密码请在控制台实例详情中查看。\nhttps://shop.example/console/instances");
  EXPECT_EQ(p["template_data"]["rows"], Rows({{"服务", "Plan X"},
                                              {"主 IP", "10.0.0.5"},
                                              {"SSH 端口", "2222"},
                                              {"主机名", ""},
                                              {"到期时间", "2024-05-01 00:00:00"}}));
  EXPECT_EQ(p["template_data"]["instance_id"], 41);
  EXPECT_EQ(p["template_data"]["cta_url"], "https://shop.example/console/instances");
  EXPECT_EQ(p.dump().find("hunter2"), std::string::npos);

  SendInstanceActiveEmail(pool(), Inst(987654), svc_.get());  // product gone, nothing set
  p = Sent();
  EXPECT_EQ(p["template_data"]["rows"], Rows({{"服务", "服务 #41"}}));
  // With no connection data the list is empty, and the blank lines around it remain.
  EXPECT_NE(p["text_body"].get<std::string>().find("以下是连接信息：\n\n\n登录密码"), std::string::npos);
}

TEST_F(BusinessEmailsTest, InstanceFailed) {
  // The padding and angle brackets show that the reason is passed on unchanged, neither trimmed
  // nor escaped, in the text, the row and the reason field.
  SendInstanceFailedEmail(pool(), Inst(987654), " <quota> ", svc_.get());
  Json p = Sent();
  EXPECT_EQ(p["subject"], "【Lumoranet】服务开通失败");
  EXPECT_EQ(p["template"], "commerce.instance_failed");
  EXPECT_EQ(p["text_body"],
            "alice，您好：\n\n非常抱歉，您购买的“服务 #41”开通失败。\n\n失败原因： <quota> \n\n"
            "我们的客服会尽快介入处理。\nhttps://shop.example/console");
  const Json& d = p["template_data"];
  EXPECT_EQ(d["rows"], Rows({{"服务", "服务 #41"}, {"失败原因", " <quota> "}}));
  EXPECT_EQ(d["reason"], " <quota> ");
  EXPECT_EQ(d["instance_id"], 41);
  EXPECT_EQ(d["cta_label"], "进入控制台");
  EXPECT_EQ(d["cta_url"], "https://shop.example/console");
}

TEST_F(BusinessEmailsTest, InstanceLifecycle) {
  Instance i = Inst(987654);
  i.MainIP = "10.0.0.5";
  i.ExpiresAt = sys_days{year{2024} / 4 / 30} + hours{16};
  // Subject and content come from the caller. The content appears as both lead and content in the
  // template data, and the fallback name here is "实例 #41", unlike the "服务 #41" of the other
  // instance mails.
  SendInstanceLifecycleEmail(pool(), i, "服务即将到期", "您的实例将在 3 天后到期。", svc_.get());
  Json p = Sent();
  EXPECT_EQ(p["subject"], "【Lumoranet】服务即将到期");
  EXPECT_EQ(p["template"], "commerce.instance_lifecycle");
  EXPECT_EQ(p["text_body"],
            "alice，您好：\n\n您的实例将在 3 天后到期。\n\n服务：实例 #41\n主 IP：10.0.0.5\n"
            "到期时间：2024-05-01 00:00:00\n\nhttps://shop.example/console/instances");
  const Json& d = p["template_data"];
  EXPECT_EQ(d["title"], "服务即将到期");
  EXPECT_EQ(d["lead"], "您的实例将在 3 天后到期。");
  EXPECT_EQ(d["content"], "您的实例将在 3 天后到期。");
  EXPECT_EQ(d["note"], "请及时登录控制台检查服务状态。");
  EXPECT_EQ(d["rows"], Rows({{"服务", "实例 #41"}, {"主 IP", "10.0.0.5"}, {"到期时间", "2024-05-01 00:00:00"}}));
  EXPECT_EQ(d["cta_url"], "https://shop.example/console/instances");
}

TEST_F(BusinessEmailsTest, NothingSentWithoutAddressOrWhenSwitchedOff) {
  auto For = [&](std::int64_t uid) {
    Instance i = Inst(1);
    i.UserID = uid;
    return i;
  };
  // The four senders are wrapped in one signature so that the same conditions can be run against
  // each of them.
  std::vector<std::function<void(std::int64_t)>> senders = {
      [&](std::int64_t uid) { SendOrderPlacedEmail(pool(), uid, "ORD1", 100, "[]", svc_.get()); },
      [&](std::int64_t uid) { SendInstanceActiveEmail(pool(), For(uid), svc_.get()); },
      [&](std::int64_t uid) { SendInstanceFailedEmail(pool(), For(uid), "x", svc_.get()); },
      [&](std::int64_t uid) { SendInstanceLifecycleEmail(pool(), For(uid), "s", "c", svc_.get()); },
  };
  std::int64_t blank = SeedUser(pool(), {{"username", "bob"}, {"email", "   "}});
  std::int64_t none = SeedUser(pool(), {{"username", "carol"}, {"email", nullptr}});
  // A user without a usable address, blank or null, is skipped quietly, whereas an unknown user id
  // is an error the caller sees.
  for (std::size_t k = 0; k < senders.size(); ++k) {
    EXPECT_NO_THROW(senders[k](blank)) << k;
    EXPECT_NO_THROW(senders[k](none)) << k;
    EXPECT_THROW(senders[k](999999), RecordNotFoundError) << k;
  }
  EXPECT_TRUE(Sent().is_null());

  // This replaces the value stored in SetUp. The user here has a valid address, so only the switch
  // can explain the silence.
  SeedSetting(pool(), "notification.email.enabled", false);
  for (std::size_t k = 0; k < senders.size(); ++k) EXPECT_NO_THROW(senders[k](userID_)) << k;
  EXPECT_TRUE(Sent().is_null());

  // Switching mail back on and sending once shows that the setup works and that the earlier nulls
  // were not caused by a broken plugin. It also shows that the setting is read again after a
  // change.
  SeedSetting(pool(), "notification.email.enabled", true);
  senders[0](userID_);
  EXPECT_EQ(Sent()["to"], "alice@example.com");
}

}  // namespace
}  // namespace orv::commerce
