// The cart and its server-side pricing: the pricing rules in cents, slider add-ons, plugin
// purchase fields, and the /api/v1/cart tree against a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/line_values.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "plugins/plugin_fixture.h"
#include "plugins/service.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

using testsupport::Fields;
using testsupport::SeedPricing;
using testsupport::SeedProduct;

using testing::IDAuthenticator;
using testing::Reply;

// Exercises the cart at two levels: pricing and line checks are called directly on products and
// JSON configs, while requests go through a router built on a real database. The fixture builds a
// service, wraps it in a handler tree and sends requests to it; rows seeded beforehand decide what
// the answer must be. A test that needs a different service has to rebuild the tree as well,
// because requests reach whatever service the current tree was built with. The two ids below act
// both as row owners and, turned to text, as bearer tokens.
constexpr std::int64_t kMe = 1;
constexpr std::int64_t kOther = 2;

// "<status> <detail>" of the HTTPError that `fn` throws; "(no error)" when it returns.
template <class F>
std::string Refusal(F&& fn) {
  // Only HTTPError becomes text. Another exception, such as the overflow error from pricing,
  // passes through and fails the test, so an unexpected failure can't be mistaken for a refusal.
  try {
    fn();
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
  return "(no error)";
}

// Builds a product in memory, without a row or an API type, for the functions that need nothing
// but the config. A test of plugin behaviour has to set APIType itself.
Product SliderProduct(const Json& config) {
  Product p;
  p.Name = "VPS";
  p.ProvisionConfig = db::JSONRaw(config.dump());
  return p;
}

// Callers pass {} for a field with no further settings, and that arrives as JSON null, not as an
// empty object. Updating from null would throw, hence the is_object test. Keys in `extra` replace
// the two set here.
Json Slider(const std::string& def, const Json& extra) {
  Json f = {{"type", "slider"}, {"def", def}};
  if (extra.is_object()) f.update(extra);
  return f;
}

// Fixture for the tests that need rows or requests. SetUp makes a fresh logger, service and router
// for each test, in that order since each takes the one before; a test may swap service_ or tree_
// for its own without touching the next one.
class CartTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    tree_ = Tree(service_);
  }

  // Takes the service as an argument so that a test can mount the same routes over another one.
  // The handler sits under /cart inside /api/v1, so requests pass the same nested prefixes that
  // the paths in Do spell out.
  std::shared_ptr<http::Router> Tree(std::shared_ptr<const Service> s) {
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/cart", NewCartHandler(std::move(s), auth, logger_)->Routes());
    auto root = http::Router::New();
    root->Mount("/api/v1", v1);
    return root;
  }

  // `path` is relative to /api/v1/cart. A string body is sent as it stands, null as no body.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& token = std::to_string(kMe)) {
    std::string text = body.is_string() ? body.get<std::string>() : (body.is_null() ? "" : body.dump());
    http::Request req = http::NewRequest(method, "/api/v1/cart" + path, text);
    // An empty token leaves the header out altogether, which is a different case from sending a
    // bearer token that names nobody.
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    http::Response res;
    tree_->Serve(req, res);
    Reply r;
    r.status = res.status;
    // Parsing an empty text would throw, so an answer without a body is read as JSON null.
    r.body = res.body.empty() ? Json() : Json::parse(res.body);
    return r;
  }

  // Posts a monthly line with the least the route needs. `extra` is merged last, so it can add
  // keys such as slider_values or replace one of the three defaults.
  Reply Add(std::int64_t product, std::int64_t quantity, const std::string& token = std::to_string(kMe),
            const Json& extra = Json::object()) {
    Json body = {{"product_id", product}, {"cycle", "monthly"}, {"quantity", quantity}};
    body.update(extra);
    return Do("POST", "/", body, token);
  }

  // A line written straight into the table.
  static std::int64_t Line(std::int64_t user, std::int64_t product, std::int64_t quantity) {
    // The insert passes by the handler, so neither the catalogue's price nor the stock rule
    // applies. The 1.5 is just a filler amount that no pricing row supplied.
    return testsupport::InsertRow(pool(), "cart_items",
                                  {{"user_id", user}, {"product_id", product}, {"cycle", "monthly"},
                                   {"quantity", quantity}, {"unit_price", 1.5}});
  }

  // The condition is pasted into the SQL text as it stands, so pass only conditions put together
  // in the test itself. Without one, the lines of all users are counted.
  static std::int64_t Count(const std::string& where = "1=1") {
    return db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM cart_items WHERE " + where)->Get<std::int64_t>(0);
  }

  // A product whose stock is counted. It keeps the seed's default pricing, which has a monthly
  // price, so Add can be used on it straight away.
  static std::int64_t Tracked(std::int64_t stock, const std::string& name = "Box") {
    return SeedProduct(pool(), {{"name", name}, {"stock_policy", "tracked"}, {"stock", stock}}).product_id;
  }

  const Service& svc() const { return *service_; }

  // The logger is given this stream by reference, as a stream can't be copied. Being declared
  // first it is destroyed last, after the logger, service and router that may still hold on to it.
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

// ---- pricing ----

TEST_F(CartTest, LineTotalsAreWorkedOutInCents) {
  // The key that values are sent under stands before the bar, the label after it. No slider_min is
  // given, so the range starts at 0 and a value of 1 costs one unit price: 0.05 yuan, or 5 cents.
  const Json oneSlider = Json::array({Slider("cpu|CPU", {{"slider_max", 100}, {"slider_unit_price", 0.05}})});
  const Json twoSliders = Json::array({Slider("a", {{"slider_max", 10}, {"slider_unit_price", 0.0025}}),
                                       Slider("b", {{"slider_max", 10}, {"slider_unit_price", 0.0025}})});
  const Json tiny = Json::array({Slider("x", {{"slider_max", 10}, {"slider_unit_price", 0.005}})});
  const Json floaty = Json::array({Slider("x", {{"slider_max", 10}, {"slider_unit_price", 1.005}})});
  // The expected cents are spelled out as quantity x (price + add-on) + setup fee, so a failing
  // case shows which part is off. The first one is 3 x (1990 + 5) + 1000 = 6985: the fee is added
  // once, not three times.
  struct Case {
    const char* name;
    double price, setup;
    Json config, values;
    std::int64_t quantity, cents;
  } cases[] = {
      {"price, add-on and once-per-line setup fee", 19.9, 10, oneSlider, {{"cpu", 1}}, 3, 3 * (1990 + 5) + 1000},
      {"no slider values: the minimum, no add-on", 19.9, 10, oneSlider, nullptr, 3, 3 * 1990 + 1000},
      {"quantity 0 counts as one", 12.34, 0.5, Json::array(), nullptr, 0, 1234 + 50},
      {"negative quantity counts as one", 12.34, 0, Json::array(), nullptr, -4, 1234},
      // 0.25 + 0.25 cents: summed first, then half a cent rounds away from zero.
      {"two add-ons summed before rounding", 1, 0, twoSliders, {{"a", 1}, {"b", 1}}, 2, 2 * (100 + 1)},
      {"half a cent rounds up", 0, 0, tiny, {{"x", 1}}, 1, 1},
      {"1.005 yuan is 100.4999... cents in floating point", 0, 0, floaty, {{"x", 1}}, 1, 100},
  };
  for (const auto& c : cases) {
    auto seeded = SeedProduct(pool(), {{"provision_config", c.config.dump()}}, "");
    SeedPricing(pool(), seeded.product_id, "monthly", c.price, {{"setup_fee", c.setup}});
    // The product is read back from the database instead of being built here, so that the config
    // is priced in the form in which it was stored.
    Product p = *findProductByID(svc(), seeded.product_id);
    // The cycle is sent with blanks around it on purpose: it has to be trimmed before the pricing
    // row is looked up, and the result must carry the trimmed word.
    cartPricing priced = calculateCartPricing(svc(), p, " monthly ", c.quantity, c.values);
    EXPECT_EQ(priced.TotalCents, c.cents) << c.name;
    EXPECT_EQ(priced.Cycle, "monthly") << c.name;
    EXPECT_EQ(priced.UnitPrice.Cents(), yuanToCents(c.price)) << c.name;
    EXPECT_EQ(priced.SetupFee.Cents(), yuanToCents(c.setup)) << c.name;
  }
}

// The add-on is a price per 30 days; a line pays its cycle's share of it, rounded up to a cent.
TEST_F(CartTest, SliderAddOnsAreScaledToTheLinesCycle) {
  // At 100 the slider stands 90 above its minimum, so at 1 yuan a unit the add-on is 90 yuan, or
  // 9000 cents, per 30 days. The expected shares below all derive from that figure.
  const Json config = Json::array({Slider("disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_unit_price", 1}})});
  auto seeded = SeedProduct(pool(), {{"provision_config", config.dump()}}, "");
  struct Case {
    const char* cycle;
    std::int64_t addon;
  };
  // An hour is 1/720 of 30 days: 9000 / 720 = 12.5, rounded up to 13. A day is 9000 / 30 = 300 and
  // a year 365 x 300 = 109500. A one-time purchase pays for 3650 days, 3650 x 300 = 1095000, so it
  // isn't cheaper than renting for years.
  for (const Case& c : {Case{"hourly", 13}, Case{"daily", 300}, Case{"monthly", 9000}, Case{"yearly", 109500},
                        Case{"one_time", 1095000}}) {
    SeedPricing(pool(), seeded.product_id, c.cycle, 10);
    Product p = *findProductByID(svc(), seeded.product_id);
    const cartPricing priced = calculateCartPricing(svc(), p, c.cycle, 2, Json{{"disk", 100}});
    EXPECT_EQ(priced.AddonCents, c.addon) << c.cycle;
    EXPECT_EQ(priced.AddonCentsPer30Days, 9000) << c.cycle;
    // The share is rounded per unit, before the quantity is applied. For the hourly line that
    // makes 2 x (1000 + 13) = 2026, where rounding the whole line would give 2025.
    EXPECT_EQ(priced.TotalCents, 2 * (1000 + c.addon)) << c.cycle;
  }
}

// Each cycle stands for one way a pricing row can fail. A disabled row is answered like a missing
// one, while a negative price or setup fee is reported as a broken configuration. The last check
// multiplies INT64_MAX / 100 by 200 cents, roughly twice what 64 bits can hold.
TEST_F(CartTest, PricingRowRefusals) {
  auto p = SeedProduct(pool(), {{"name", "Plan A"}}, "");
  SeedPricing(pool(), p.product_id, "monthly", 5, {{"is_enabled", false}});
  SeedPricing(pool(), p.product_id, "yearly", -1);
  // The price itself is valid here; a setup fee of minus one cent is enough to refuse the row.
  SeedPricing(pool(), p.product_id, "weekly", 1, {{"setup_fee", -0.01}});
  SeedPricing(pool(), p.product_id, "daily", 2);
  SeedPricing(pool(), p.product_id, "daily", 3);  // a later row of the same cycle is not used
  Product product = *findProductByID(svc(), p.product_id);
  auto price = [&](const char* cycle) { return Refusal([&] { calculateCartPricing(svc(), product, cycle, 1, nullptr); }); };
  EXPECT_EQ(price("   "), "400 计费周期不正确");
  EXPECT_EQ(price(" monthly "), "400 产品「Plan A」的 monthly 定价不存在或未启用");
  EXPECT_EQ(price("hourly"), "400 产品「Plan A」的 hourly 定价不存在或未启用");
  EXPECT_EQ(price("yearly"), "400 产品价格配置不正确");
  EXPECT_EQ(price("weekly"), "400 产品价格配置不正确");
  // The earlier of the two daily rows costs 2 yuan, hence 200 cents. A result of 300 would mean
  // that the later row had been picked.
  EXPECT_EQ(calculateCartPricing(svc(), product, "daily", 1, nullptr).TotalCents, 200);
  // A total beyond 64 bits is an error, never a wrapped amount.
  EXPECT_THROW(calculateCartPricing(svc(), product, "daily", INT64_MAX / 100, nullptr), std::overflow_error);
}

// Works through one field at a time without a database. A fault in the value gives a refusal that
// names the field's label, or its key when the label is blank; otherwise the add-on is (value -
// minimum) x unit price. For the case on the step that is 25 - 10 = 15 yuan, or 1500 cents.
TEST(CartSliders, RangeStepAndLabels) {
  struct Case {
    const char* name;
    Json field;
    Json value;  // null: not sent
    std::string want;  // the refusal, or the add-on in cents
  } cases[] = {
      {"max defaults to min: min allowed", Slider("n", {{"slider_min", 1}}), 1, "0"},
      {"max defaults to min: above refused", Slider("n", {{"slider_min", 1}}), 2, "400 n 超出允许范围"},
      {"below min", Slider("n", {{"slider_min", 2}, {"slider_max", 9}}), 1, "400 n 超出允许范围"},
      {"on the step", Slider("n|Disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 5}, {"slider_unit_price", 1}}), 25, "1500"},
      {"off the step", Slider("n|Disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 5}}), 27, "400 Disk 不符合步长要求"},
      {"step 0 skips the step test", Slider("n", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 0}}), 27, "0"},
      {"range before step", Slider("n", {{"slider_min", 10}, {"slider_max", 20}, {"slider_step", 5}}), 27, "400 n 超出允许范围"},
      {"text value trimmed", Slider("n", {{"slider_max", 50}, {"slider_unit_price", "0.5"}}), " 20 ", "1000"},
      {"text that is no number is refused", Slider("n", {{"slider_min", 3}, {"slider_max", 5}, {"slider_unit_price", 1}}), "abc", "400 n 不是有效的数值"},
      {"NaN is refused", Slider("n", {{"slider_min", 3}, {"slider_max", 5}}), "nan", "400 n 不是有效的数值"},
      {"a blank text is the min", Slider("n", {{"slider_min", 3}, {"slider_max", 5}, {"slider_unit_price", 1}}), "  ", "0"},
      {"label after the bar", Slider("disk|数据盘", {}), 5, "400 数据盘 超出允许范围"},
      {"bar last: the key", Slider("disk|", {}), 5, "400 disk 超出允许范围"},
      {"blank label: the key", Slider(" disk |  ", {}), 5, "400 disk 超出允许范围"},
      {"type missing is fixed", {{"def", "n"}, {"slider_unit_price", 1}}, 500, "0"},
      {"type null is fixed", {{"type", nullptr}, {"def", "n"}}, 500, "0"},
      {"type trimmed", {{"type", " slider "}, {"def", "n"}}, 5, "400 n 超出允许范围"},
      {"type compared case-sensitively", {{"type", "Slider"}, {"def", "n"}}, 5, "0"},
      {"no key is skipped", Slider("|Label", {}), 5, "0"},
  };
  for (const auto& c : cases) {
    Product p = SliderProduct(Json::array({c.field}));
    // The value is sent under both keys that the cases use, so the table needs no key column. The
    // field under test picks up its own key and the other one is ignored.
    Json values = c.value.is_null() ? Json() : Json{{"n", c.value}, {"disk", c.value}};
    std::string got;
    // Refusal isn't used here because a call that succeeds has to yield its amount, to be compared
    // in the same column as the error text.
    try {
      got = std::to_string(addonCents(productSliderAddonPrice(p, values)));
    } catch (const HTTPError& e) {
      got = std::to_string(e.Status) + " " + e.Error();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CartSliders, FieldsAreTakenInOrderAndPluginProductsHaveNoAddOns) {
  // The leading string isn't a field and must be stepped over without an error. The two sliders
  // after it allow 0 to 1, so a 9 breaks either of them.
  Json config = Json::array({"not an object", Slider("a|First", {{"slider_max", 1}}), Slider("b|Second", {{"slider_max", 1}})});
  Product p = SliderProduct(config);
  // Both values are out of range, but only the first field in config order is reported. Once that
  // one is valid, the next line gets the refusal of the second.
  EXPECT_EQ(Refusal([&] { productSliderAddonPrice(p, {{"a", 9}, {"b", 9}}); }), "400 First 超出允许范围");
  EXPECT_EQ(Refusal([&] { productSliderAddonPrice(p, {{"a", 1}, {"b", 9}}); }), "400 Second 超出允许范围");
  p.APIType = "plugin";
  // The same 9 that was refused above now costs nothing and raises no error: for a plugin product
  // the sliders aren't even checked.
  EXPECT_EQ(productSliderAddonPrice(p, {{"a", 9}}), 0);
  // The config is a valid JSON text that holds a string where a list of fields belongs. It is
  // taken as having no sliders.
  EXPECT_EQ(productSliderAddonPrice(SliderProduct("garbage"), nullptr), 0);
}

// ---- what a line may hold ----

TEST(CartLineValues, OnlyTheOfferedValuesAreKeptAndNormalised) {
  // One field for each rule. The cpu field has no type and so counts as fixed. The key ram appears
  // twice, and its fixed entry wins over the slider: a customer's ram is dropped, and no slider
  // minimum is filled in for it.
  const Json config = Json::array({
      Slider("disk|Disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 10}}),
      Json{{"def", "bw|Bandwidth"}, {"type", "user_select"}, {"options", Json::array({5, Json{{"value", "10"}}})}},
      Json{{"def", "line"}, {"type", "user_select"}, {"value", "bgp"}},  // no options: its own value only
      Json{{"def", "hostname|Host"}, {"type", "input"}},
      Json{{"def", "rootpass|Password"}, {"type", "input"}},
      Json{{"def", "note"}, {"type", "input"}},
      Json{{"def", "cpu"}, {"value", 1}},
      Json{{"def", "ram"}, {"type", "slider"}, {"slider_max", 64}},
      Json{{"def", "ram"}, {"type", "fixed"}, {"value", 8}},  // a fixed field keeps the key
  });
  // A slider that isn't sent is filled in with its minimum, which is why "disk":10 turns up in
  // results whose input has no disk. An option is matched by its text but kept in the configured
  // form: "5" becomes the number 5, and 10 becomes the text "10".
  struct Case {
    const char* name;
    Json values;
    std::string want;  // the kept values as JSON, or the refusal
  } cases[] = {
      {"nothing sent: the slider minimum", nullptr, R"({"disk":10})"},
      {"numbers from texts, options as configured",
       {{"disk", " 30 "}, {"bw", "5"}, {"line", "bgp"}, {"hostname", " web-1.example "}, {"note", 12}},
       R"({"bw":5,"disk":30,"hostname":"web-1.example","line":"bgp","note":"12"})"},
      {"option by its text form", {{"bw", 10}}, R"({"bw":"10","disk":10})"},
      {"fixed, unknown and blank keys dropped",
       {{"cpu", 64}, {"ram", 64}, {"gpu", 1}, {"bw", ""}, {"note", nullptr}, {"__plugin_fields", {{"a", 1}}}},
       R"({"disk":10})"},
      {"a fraction on the step", {{"disk", 20.0}}, R"({"disk":20})"},
      {"within a millionth of a step: the step", {{"disk", "20.0000001"}}, R"({"disk":20})"},
      {"infinity text", {{"disk", "Infinity"}}, "400 Disk 不是有效的数值"},
      {"a boolean", {{"disk", true}}, "400 Disk 不是有效的数值"},
      {"two signs", {{"disk", "+-30"}}, "400 Disk 不是有效的数值"},
      {"an object", {{"disk", {{"v", 30}}}}, "400 Disk 不是有效的数值"},
      {"off the list", {{"bw", 7}}, "400 Bandwidth 不是可选的选项"},
      {"not the only value", {{"line", "cn2"}}, "400 line 不是可选的选项"},
      {"host name with a blank", {{"hostname", "web 1"}}, "400 Host 格式不正确"},
      {"host name label too long", {{"hostname", std::string(64, 'a')}}, "400 Host 格式不正确"},
      {"password too short", {{"rootpass", "abc"}}, "400 Password 格式不正确"},
      {"password with a blank", {{"rootpass", "abc def 123"}}, "400 Password 格式不正确"},
      {"input with a control character", {{"note", "a\nb"}}, "400 note 格式不正确"},
      {"input as a list", {{"note", Json::array({"a"})}}, "400 note 格式不正确"},
      {"input too long", {{"note", std::string(256, 'x')}}, "400 note 格式不正确"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The false says that this isn't a plugin product. Dumping through the key-sorting JSON type
      // lets the expected texts be written alphabetically, whatever order the fields were handled
      // in.
      got = nlohmann::json(checkLineConfigValues(config, false, c.values)).dump();  // keys sorted
    } catch (const HTTPError& e) {
      got = std::to_string(e.Status) + " " + e.Error();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Plugin products keep their purchase fields (an object only).
  EXPECT_EQ(checkLineConfigValues(Json::array(), true, {{"__plugin_fields", {{"a", 1}}}, {"x", 1}}).dump(),
            R"({"__plugin_fields":{"a":1}})");
  // Purchase fields that aren't an object are dropped without a refusal. When nothing is left to
  // keep, the result is null and not an empty object.
  EXPECT_EQ(checkLineConfigValues(Json::array(), true, {{"__plugin_fields", "a"}}), nullptr);
  // A plugin product prices no slider: the customer's size is not kept, not even a refused one.
  EXPECT_EQ(checkLineConfigValues(config, true, {{"disk", 100}, {"rootpass", "secret-123"}}).dump(),
            R"({"rootpass":"secret-123"})");
  // "nan" would be refused on an ordinary product. Here the slider is discarded before its value
  // matters, so there is no error and nothing remains.
  EXPECT_EQ(checkLineConfigValues(config, true, {{"disk", "nan"}}), nullptr);
}

// Settling takes the same kind of values as the check on adding, but repairs or drops a bad one
// instead of refusing the line. It also reports which keys it had to change.
TEST(CartLineValues, SoldValuesAreSettledToWhatWasPriced) {
  const Json config = Json::array({
      Slider("disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 10}}),
      Json{{"def", "bw"}, {"type", "user_select"}, {"options", Json::array({5, 10})}},
      Json{{"def", "hostname"}, {"type", "input"}},
      Json{{"def", "cpu"}, {"value", 1}},
  });
  // `adjusted` names only keys that were sent and then changed or dropped. A minimum filled in for
  // a slider nobody sent isn't listed, nor is a text turned into its number. For example, 59 lies
  // between the steps 50 and 60 and is settled down to 50, so disk is listed.
  struct Case {
    const char* name;
    Json values;
    std::string want;
    std::vector<std::string> adjusted;
  } cases[] = {
      {"checked values pass unchanged", {{"disk", 30}, {"bw", 10}}, R"({"bw":10,"disk":30})", {}},
      {"texts of numbers are no change", {{"disk", "30"}, {"bw", "5"}}, R"({"bw":5,"disk":30})", {}},
      {"not a number: the minimum", {{"disk", "nan"}}, R"({"disk":10})", {"disk"}},
      {"above the range: the top", {{"disk", 1000}}, R"({"disk":100})", {"disk"}},
      {"below the range: the bottom", {{"disk", -5}}, R"({"disk":10})", {"disk"}},
      {"off the step: the step below", {{"disk", 59}}, R"({"disk":50})", {"disk"}},
      {"off the list: left out", {{"bw", 1000}}, R"({"disk":10})", {"bw"}},
      {"a bad host name: left out", {{"hostname", "a b"}}, R"({"disk":10})", {"hostname"}},
      {"fixed and unknown keys: dropped", {{"cpu", 64}, {"gpu", 2}}, R"({"disk":10})", {"cpu", "gpu"}},
  };
  for (const auto& c : cases) {
    const soldLineValues got = settleSoldLineValues(config, false, c.values);
    EXPECT_EQ(nlohmann::json(got.values).dump(), c.want) << c.name;
    EXPECT_EQ(got.adjusted, c.adjusted) << c.name;
  }
}

// ---- plugin purchase fields ----

TEST(CartPluginFields, RequiredAndSelectRules) {
  // Each field carries one quirk. pw has a blank label, so messages use its key, and its
  // "required" is a text that still counts as true. The options of zone are bare texts without a
  // "value", so they restrict nothing. The last two have no usable key and are skipped, although
  // they are marked as required.
  Json manifest = {{"product_page",
                    {{"purchase_fields",
                      Json::array({{{"key", "host"}, {"label", "Hostname"}, {"required", true}},
                                   {{"key", "pw"}, {"label", " "}, {"required", "Required"}},
                                   {{"key", "region"}, {"label", "Region"}, {"type", "select"},
                                    {"options", Json::array({{{"value", "hk"}}, {{"value", 2}}, {{"value", nullptr}}})}},
                                   {{"key", "zone"}, {"label", "Zone"}, {"type", "select"}, {"options", Json::array({"a", "b"})}},
                                   {{"key", "  "}, {"label", "Skipped"}, {"required", true}},
                                   {{"label", "NoKey"}, {"required", true}}})}}}};
  auto check = [&](const Json& fields) {
    return Refusal([&] { validatePluginPurchaseFields(manifest, {{"__plugin_fields", fields}}); });
  };
  EXPECT_EQ(check(Json::object()), "400 插件购买字段缺失：Hostname, pw");
  // Missing wins over invalid.
  EXPECT_EQ(check({{"region", "us"}}), "400 插件购买字段缺失：Hostname, pw");
  // false is a value that was given, so pw isn't missing and the check gets as far as the select
  // field, where us isn't among the options.
  EXPECT_EQ(check({{"host", "a"}, {"pw", false}, {"region", "us"}}), "400 插件购买字段无效：Region");
  // A text of blanks only counts as not given, unlike the false above and the 0 below.
  EXPECT_EQ(check({{"host", "a"}, {"pw", "   "}}), "400 插件购买字段缺失：pw");
  EXPECT_EQ(check({{"host", 0}, {"pw", false}, {"region", "hk"}, {"zone", "anything"}}), "(no error)");
  EXPECT_EQ(check({{"host", 0}, {"pw", false}, {"region", "2"}}), "(no error)");  // compared as text
  EXPECT_EQ(check({{"host", 0}, {"pw", false}, {"region", 2.0}}), "(no error)");
  EXPECT_EQ(check({{"host", 0}, {"pw", false}, {"region", ""}}), "(no error)");  // not present, not required
  // Values not under __plugin_fields, or not an object there, are no values.
  EXPECT_EQ(Refusal([&] { validatePluginPurchaseFields(manifest, {{"host", "a"}, {"pw", "b"}}); }),
            "400 插件购买字段缺失：Hostname, pw");
  EXPECT_EQ(Refusal([&] { validatePluginPurchaseFields(manifest, {{"__plugin_fields", "x"}}); }),
            "400 插件购买字段缺失：Hostname, pw");

  // A product page with no purchase fields, an empty list of them or something other than a list
  // asks for nothing, so even null values pass.
  for (const Json& page : {Json::object(), Json{{"purchase_fields", Json::array()}}, Json{{"purchase_fields", "x"}}}) {
    EXPECT_EQ(Refusal([&] { validatePluginPurchaseFields({{"product_page", page}}, nullptr); }), "(no error)") << page;
  }
  EXPECT_EQ(Refusal([&] { validatePluginPurchaseFields(Json::object(), nullptr); }), "(no error)");
}

// Adds one provisioning plugin, written to a temporary directory, whose manifest demands a single
// field. With it, requests run through the whole path from the product's identifier to the
// manifest's rules.
class CartPluginTest : public CartTest {
 protected:
  void SetUp() override {
    CartTest::SetUp();
    Json fields = Json::array({{{"key", "host"}, {"label", "Hostname"}, {"required", true}}});
    plugins::testing::WritePlugin(tmp_.path() / "vm", {{"id", "vm"}, {"type", "provision"}, {"name", "VM"},
                                                       {"version", "1.0.0"},
                                                       {"product_page", {{"purchase_fields", fields}}}});
    // The shared service is const, so a copy is changed and put in its place. The tree made by the
    // base SetUp still holds the service without plugins and has to be rebuilt, or requests would
    // never see the manifest.
    Service s = *service_;
    s.plugins = plugins::NewService({tmp_.str()}, testsupport::kCallDeadline, nullptr);
    service_ = std::make_shared<const Service>(s);
    tree_ = Tree(service_);
  }
  plugins::testing::TempDir tmp_;
};

TEST_F(CartPluginTest, PluginProductsNeedTheirPurchaseFields) {
  // The product is given a priced slider on purpose: sending n = 5 would cost 5 yuan on an
  // ordinary product, while here it must be neither stored nor charged.
  const std::int64_t vm =
      SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "vm"},
                           {"provision_config", Json::array({Slider("n", {{"slider_max", 9}, {"slider_unit_price", 1}})}).dump()}})
          .product_id;
  Reply missing = Add(vm, 1);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "插件购买字段缺失：Hostname");

  Json values = {{"__plugin_fields", {{"host", "web-1"}}}};
  // A purchase field the manifest does not declare, and a key no field offers, are not kept; nor is
  // a slider, which a plugin product never prices, so the plugin is never sent an unpaid size.
  Json sent = {{"n", 5}, {"gpu", 2}, {"__plugin_fields", {{"host", "web-1"}, {"extra", "x"}}}};
  Reply ok = Add(vm, 1, std::to_string(kMe), {{"slider_values", sent}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(nlohmann::json(ok.data()["slider_values"]), nlohmann::json(values));  // stored with sorted keys
  // An object in place of a plain value is reported as invalid, not as missing: the field was
  // sent, only in a shape that can't be used.
  Reply nested = Add(vm, 1, std::to_string(kMe), {{"slider_values", {{"__plugin_fields", {{"host", {{"a", 1}}}}}}}});
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(nested.detail(), "插件购买字段无效：Hostname");
  EXPECT_EQ(ok.data()["addon_price"], 0);  // plugin products have no slider add-ons
  EXPECT_EQ(ok.data()["unit_price"], 10);

  // A blank identifier and one that no plugin answers to get the same refusal, and so does an
  // unset one further down. The values are valid each time, so the binding alone is what fails.
  for (const char* id : {"  ", "ghost"}) {
    Product p = *findProductByID(svc(), vm);
    p.APIIdentifier = id;
    EXPECT_EQ(Refusal([&] { validatePluginCartFields(svc(), p, values); }), "400 插件商品未绑定开通插件") << id;
  }
  Product p = *findProductByID(svc(), vm);
  p.APIIdentifier.reset();
  EXPECT_EQ(Refusal([&] { validatePluginCartFields(svc(), p, values); }), "400 插件商品未绑定开通插件");
  // The identifier is still unset and the values are now null, yet nothing is refused: the
  // purchase field rules apply to the plugin API type only.
  p.APIType = "zjmf_finance";
  EXPECT_EQ(Refusal([&] { validatePluginCartFields(svc(), p, nullptr); }), "(no error)");
}

// ---- adding ----

TEST_F(CartTest, AddPricesTheLineOnTheServer) {
  // With a minimum of 10, the 30 sent below is charged for 20 units at 0.125 yuan, which makes
  // 2.50 a month. A line left at the minimum pays no add-on.
  Json config = Json::array({Slider("disk|Disk", {{"slider_min", 10}, {"slider_max", 100}, {"slider_step", 10},
                                                  {"slider_unit_price", 0.125}})});
  auto seeded = SeedProduct(pool(), {{"name", "Plan X"}, {"provision_config", config.dump()}}, "");
  SeedPricing(pool(), seeded.product_id, "monthly", 19.9, {{"setup_fee", 5}});
  // The body claims prices of its own, which must be accepted as numbers but not used. The blanks
  // around cycle and alias have to be trimmed, and an image of blanks only is stored as none.
  Json body = {{"product_id", seeded.product_id}, {"cycle", "  monthly  "}, {"quantity", 2}, {"auto_renew", true},
               {"alias", "  web  "}, {"os_image", "   "}, {"unit_price", 0.01}, {"addon_price", 0}, {"setup_fee", 0},
               {"slider_values", {{"disk", 30}}}};
  Reply r = Do("POST", "/", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["user_id"], kMe);
  EXPECT_EQ(d["cycle"], "monthly");
  EXPECT_EQ(d["quantity"], 2);
  EXPECT_EQ(d["auto_renew"], true);
  EXPECT_EQ(d["alias"], "web");
  EXPECT_EQ(d["os_image"], nullptr);
  EXPECT_EQ(d["unit_price"], 19.9);  // the catalogue's, not the client's 0.01
  EXPECT_EQ(d["addon_price"], 2.5);  // 0.125 x (30 - 10)
  EXPECT_EQ(d["setup_fee"], 5);
  EXPECT_EQ(d["slider_values"], (Json{{"disk", 30}}));
  EXPECT_EQ(d["product"]["id"], seeded.product_id);
  EXPECT_EQ(d["product"]["name"], "Plan X");

  // The answer could be right while the row is wrong, so the stored line is read back and its
  // amounts are compared in exact cents.
  auto row = db::FindByID<CartItem>(db::Handle(pool()), d["id"].get<std::int64_t>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Cycle, "monthly");
  EXPECT_EQ(row->UnitPrice.Cents(), 1990);
  EXPECT_EQ(row->AddonPrice.Cents(), 250);
  EXPECT_EQ(row->SetupFee.Cents(), 500);
  EXPECT_FALSE(row->OSImage);

  // No slider values sent: the minimum, stored as the number priced. The same product again makes
  // a second line.
  Reply again = Add(seeded.product_id, 1);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["slider_values"], (Json{{"disk", 10}}));
  EXPECT_EQ(again.data()["addon_price"], 0);
  EXPECT_EQ(Count(), 2);
}

// A cycle is bought only by its exact word, whatever the database's collation takes for equal: a
// product priced hourly, daily and monthly sells "hourly" as the catalogue's row; another letter
// case, an accent, a full-width letter or an invisible character is refused, nothing in the cart
// (each once bought 30 days at an hour's price).
TEST_F(CartTest, ACycleIsBoughtOnlyByItsExactWord) {
  auto seeded = SeedProduct(pool(), {{"name", "H"}}, "");
  SeedPricing(pool(), seeded.product_id, "hourly", 0.10);
  SeedPricing(pool(), seeded.product_id, "daily", 0.50);
  SeedPricing(pool(), seeded.product_id, "monthly", 10);
  struct Case {
    const char* word;
    bool sold;
  };
  for (const Case& c : {Case{"hourly", true}, Case{"HOURLY", false}, Case{"hourl\xc3\xbd", false},
                        Case{"\xef\xbd\x88ourly", false}, Case{"hourly\xe2\x80\x8b", false},
                        Case{"dail\xc3\xbd", false}}) {
    SCOPED_TRACE(c.word);
    // A sold case leaves its line in the cart for the cases after it, so each case is compared
    // with the count just before its own request and not with zero.
    const std::int64_t before = Count();
    const Reply r = Do("POST", "/", Json{{"product_id", seeded.product_id}, {"cycle", c.word}, {"quantity", 1}});
    if (c.sold) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.data()["cycle"], "hourly");
      EXPECT_EQ(r.data()["unit_price"], 0.1);
      EXPECT_EQ(Count(), before + 1);
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.detail(), std::string("计费周期不正确：") + c.word);
      EXPECT_EQ(Count(), before);
    }
  }
}

// A single count at the end covers the whole table of refusals, as one line written by any of them
// would show. An inactive product gets the same 404 as one that doesn't exist, so the answer
// doesn't reveal it; id 0 is a bad request instead.
TEST_F(CartTest, AddRefusalsWriteNothing) {
  const std::int64_t active = SeedProduct(pool()).product_id;
  const std::int64_t hidden = SeedProduct(pool(), {{"status", "inactive"}}).product_id;
  const std::int64_t slider =
      SeedProduct(pool(), {{"provision_config", Json::array({Slider("n|Cores", {{"slider_max", 4}})}).dump()}}).product_id;
  // An empty `detail` means that only the status is compared. In the case of 18 bytes the cycle is
  // just six characters of three bytes each, and it gets the same answer as a blank one.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"product id 0", {{"product_id", 0}, {"cycle", "monthly"}, {"quantity", 1}}, 400, "产品不存在或已下架"},
      {"product missing", {{"product_id", 9999}, {"cycle", "monthly"}, {"quantity", 1}}, 404, "产品不存在或已下架"},
      {"product inactive", {{"product_id", hidden}, {"cycle", "monthly"}, {"quantity", 1}}, 404, "产品不存在或已下架"},
      {"cycle blank", {{"product_id", active}, {"cycle", "  "}, {"quantity", 1}}, 400, "计费周期不正确"},
      {"cycle of 18 bytes", {{"product_id", active}, {"cycle", "月月月月月月"}, {"quantity", 1}}, 400, "计费周期不正确"},
      {"quantity 0", {{"product_id", active}, {"cycle", "monthly"}, {"quantity", 0}}, 400, "购买数量至少为 1"},
      {"quantity absent", {{"product_id", active}, {"cycle", "monthly"}}, 400, "购买数量至少为 1"},
      {"cycle not priced", {{"product_id", active}, {"cycle", "yearly"}, {"quantity", 1}}, 400, ""},
      {"slider out of range", {{"product_id", slider}, {"cycle", "monthly"}, {"quantity", 1}, {"slider_values", {{"n", 5}}}}, 400, "Cores 超出允许范围"},
      {"quantity as text", {{"product_id", active}, {"cycle", "monthly"}, {"quantity", "1"}}, 400, "请求参数不正确"},
      {"quantity fractional", {{"product_id", active}, {"cycle", "monthly"}, {"quantity", 1.5}}, 400, "请求参数不正确"},
      {"client price not a number", {{"product_id", active}, {"cycle", "monthly"}, {"quantity", 1}, {"unit_price", "1"}}, 400, "请求参数不正确"},
      {"slider values not an object", {{"product_id", active}, {"cycle", "monthly"}, {"quantity", 1}, {"slider_values", Json::array()}}, 400, "请求参数不正确"},
      {"empty body", "", 400, "请求参数不正确"},
      {"malformed body", "{\"product_id\":", 400, "请求参数不正确"},
      {"list body", "[1]", 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.name;
    }
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(CartTest, AnImageMustBeOneTheProductOffers) {
  auto seeded = SeedProduct(pool());
  // The image list belongs to the product's group. It has one entry with a text id and one heading
  // without an id, whose child has the number 6 as its id; so nested entries and numeric ids must
  // be found too.
  db::Handle(pool()).Exec("UPDATE product_groups SET os_options = ? WHERE id = ?",
                          {R"([{"id": "debian-12", "name": "Debian 12"}, {"name": "Ubuntu", "children": [{"id": 6}]}])",
                           seeded.group_id});
  // Only the id decides. A part of an id isn't enough, and in "7|Debian 12" the 7 in front of the
  // bar matches nothing, even though the label is the name of an offered image.
  for (const char* image : {"windows", "debian", "7|Debian 12"}) {
    Reply r = Add(seeded.product_id, 1, std::to_string(kMe), {{"os_image", image}});
    EXPECT_EQ(r.status, 400) << image;
    EXPECT_EQ(r.detail(), "所选操作系统镜像不可用") << image;
  }
  EXPECT_EQ(Count(), 0);
  // Blanks around the id are trimmed, and the text after the bar needn't match the configured
  // name. Blanks alone mean that no image was chosen, which is allowed.
  for (const char* image : {" debian-12 ", "6|Ubuntu 22", "   "}) {
    EXPECT_EQ(Add(seeded.product_id, 1, std::to_string(kMe), {{"os_image", image}}).status, 200) << image;
  }
  // A product that lists no images leaves the choice to the platform's own list.
  const std::int64_t open = SeedProduct(pool()).product_id;
  EXPECT_EQ(Add(open, 1, std::to_string(kMe), {{"os_image", "anything"}}).status, 200);
}

// ---- stock ----

TEST_F(CartTest, TrackedStockCountsTheCallersOwnLinesOnly) {
  // With 5 in stock and 3 in the caller's cart, 3 more would make 6 and are refused, while 2 more
  // make exactly 5. The other customer may also go from 4 to 5: a cart doesn't hold stock back
  // from anyone else, so together the two carts exceed the stock.
  const std::int64_t box = Tracked(5, "Box");
  ASSERT_EQ(Add(box, 3).status, 200);
  Line(kOther, box, 4);  // another customer's cart never counts

  Reply refused = Add(box, 3);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.detail(), "产品「Box」库存不足，当前仅剩 5 台，购物车已选择 3 台");
  EXPECT_EQ(Add(box, 2).status, 200);
  EXPECT_EQ(Add(box, 1).status, 409);
  EXPECT_EQ(Add(box, 5, std::to_string(kOther)).status, 409);
  EXPECT_EQ(Add(box, 1, std::to_string(kOther)).status, 200);

  // With none of the product in the cart yet, the message leaves out the part about what has
  // already been chosen.
  Reply short_ = Add(Tracked(2, "Small"), 3);
  EXPECT_EQ(short_.status, 409);
  EXPECT_EQ(short_.detail(), "产品「Small」库存不足，当前仅剩 2 台");
  Reply sold = Add(Tracked(0, "Gone"), 1);
  EXPECT_EQ(sold.status, 409);
  EXPECT_EQ(sold.detail(), "产品「Gone」已售罄");
  // A stock below zero is treated as sold out, and the negative number never reaches the customer.
  EXPECT_EQ(Add(Tracked(-1, "Neg"), 1).detail(), "产品「Neg」已售罄");
  // Any other policy is never refused for stock.
  const std::int64_t open = SeedProduct(pool(), {{"stock_policy", "unlimited"}, {"stock", 0}}).product_id;
  EXPECT_EQ(Add(open, 100).status, 200);  // the most one line may hold
}

// The second argument is the quantity asked for, the third what the caller's cart already holds.
// INT64_MAX plus 1 doesn't fit in 64 bits, so a sum that wrapped to a negative number would look
// as if it were in stock; the refusal must come all the same.
TEST(CartStock, EnsureProductCanBeAdded) {
  Product p;
  p.Name = "P";
  p.Status = "active";
  p.StockPolicy = "tracked";
  p.Stock = 3;
  EXPECT_EQ(Refusal([&] { ensureProductCanBeAdded(p, 3, 0); }), "(no error)");
  EXPECT_EQ(Refusal([&] { ensureProductCanBeAdded(p, INT64_MAX, 1); }), "409 产品「P」库存不足，当前仅剩 3 台，购物车已选择 1 台");
  // Status and stock policy are compared with regard to case, with opposite effects: "Active"
  // isn't active, so the product is refused, while "Tracked" isn't tracked, so a stock of 0 is no
  // obstacle.
  p.Status = "Active";
  EXPECT_EQ(Refusal([&] { ensureProductCanBeAdded(p, 1, 0); }), "404 产品不存在或已下架");
  p.Status = "active";
  p.StockPolicy = "Tracked";
  p.Stock = 0;
  EXPECT_EQ(Refusal([&] { ensureProductCanBeAdded(p, 1, 50); }), "(no error)");
}

// ---- changing ----

TEST_F(CartTest, QuantityChangesExcludeTheLineItselfAndKeepPrices) {
  const std::int64_t box = Tracked(3, "Box");
  auto pricing = db::Handle(pool()).QueryRow("SELECT id FROM product_pricings WHERE product_id = ?", {box})->Get<std::int64_t>(0);
  Reply added = Add(box, 3);
  ASSERT_EQ(added.status, 200);
  const std::string line = "/" + std::to_string(added.data()["id"].get<std::int64_t>());
  // The catalogue price is raised after the line was added. If a change of quantity priced the
  // line again, 99 would show up below in place of 10.
  db::Handle(pool()).Exec("UPDATE product_pricings SET price = 99 WHERE id = ?", {pricing});

  // The line already holds all 3 in stock. Counting it against itself would give 3 + 3 = 6 and
  // refuse even an unchanged quantity.
  Reply same = Do("PATCH", line, {{"quantity", 3}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["unit_price"], 10);  // not priced again
  Reply more = Do("PATCH", line, {{"quantity", 4}});
  EXPECT_EQ(more.status, 409);
  EXPECT_EQ(more.detail(), "产品「Box」库存不足，当前仅剩 3 台");
  Reply zero = Do("PATCH", line, {{"quantity", 0}});
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.detail(), "购买数量至少为 1");
  Reply two = Do("PATCH", line, {{"quantity", 2}});
  EXPECT_EQ(two.data()["quantity"], 2);
  EXPECT_EQ(Add(box, 2).status, 409);  // the changed line now reserves 2 of 3
  EXPECT_EQ(Add(box, 1).status, 200);
}

TEST_F(CartTest, PatchChangesOnlyWhatIsGiven) {
  const std::int64_t product = SeedProduct(pool()).product_id;
  Reply added = Add(product, 2, std::to_string(kMe), {{"alias", "web"}});
  const std::string line = "/" + std::to_string(added.data()["id"].get<std::int64_t>());

  // An empty object is a valid change of nothing: it answers with the line as it is, not with an
  // error.
  Reply unchanged = Do("PATCH", line, Json::object());
  ASSERT_EQ(unchanged.status, 200);
  for (const char* key : {"quantity", "auto_renew", "alias", "unit_price"}) {
    EXPECT_EQ(unchanged.data()[key], added.data()[key]) << key;
  }
  // A null quantity counts as not given, so the 2 stays. Alias works differently: blanks around it
  // are trimmed, and a text of blanks only clears it to null, as the next request shows.
  Reply changed = Do("PATCH", line, {{"quantity", nullptr}, {"auto_renew", true}, {"alias", "  db  "}});
  EXPECT_EQ(changed.data()["quantity"], 2);
  EXPECT_EQ(changed.data()["auto_renew"], true);
  EXPECT_EQ(changed.data()["alias"], "db");
  EXPECT_EQ(Do("PATCH", line, {{"alias", "   "}}).data()["alias"], nullptr);
  EXPECT_EQ(Do("PATCH", line, {{"auto_renew", "yes"}}).status, 400);

  // The product gone: a quantity change is refused, other changes still pass.
  db::Handle(pool()).Exec("DELETE FROM products WHERE id = ?", {product});
  Reply gone = Do("PATCH", line, {{"quantity", 1}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "产品不存在或已下架");
  // Only a new quantity needs the product, for its stock and status. Renaming the line still works
  // after the product is gone, and the answer then shows null in its place.
  Reply alias = Do("PATCH", line, {{"alias", "x"}});
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.data()["product"], nullptr);
}

// ---- other users, listing, removing ----

TEST_F(CartTest, AnotherUsersLineIsNeverTouched) {
  const std::int64_t product = SeedProduct(pool()).product_id;
  const std::int64_t theirs = Line(kOther, product, 2);
  const std::int64_t mine = Line(kMe, product, 1);
  const std::string path = "/" + std::to_string(theirs);
  // A line of another user is answered exactly like one that doesn't exist, even for a change of
  // nothing, so the answer gives away no ids that are in use.
  for (const auto& [method, body] : std::vector<std::pair<std::string, Json>>{
           {"PATCH", {{"quantity", 5}, {"alias", "mine"}}}, {"PATCH", Json::object()}, {"DELETE", nullptr}}) {
    Reply r = Do(method, path, body);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.detail(), "购物车项不存在") << method;
  }
  // Clearing reports 1, the caller's own line. The count at the end then checks quantity and alias
  // as well, so it would also catch a change that was written before the 404 was sent.
  Reply cleared = Do("DELETE", "/");
  EXPECT_EQ(cleared.data(), (Json{{"deleted", 1}}));
  EXPECT_EQ(Count("id = " + std::to_string(mine)), 0);
  EXPECT_EQ(Count("id = " + std::to_string(theirs) + " AND quantity = 2 AND alias IS NULL"), 1);
}

// Three lines are added, the middle one for a product that is deleted afterwards. The list shows
// the latest line first, so the expected order is third, second, first.
TEST_F(CartTest, ListRemoveAndClear) {
  const std::int64_t kept = SeedProduct(pool()).product_id;
  const std::int64_t dropped = SeedProduct(pool()).product_id;
  const std::int64_t first = Add(kept, 1).data()["id"].get<std::int64_t>();
  const std::int64_t second = Add(dropped, 1).data()["id"].get<std::int64_t>();
  const std::int64_t third = Add(kept, 2).data()["id"].get<std::int64_t>();
  Line(kOther, kept, 1);
  db::Handle(pool()).Exec("DELETE FROM products WHERE id = ?", {dropped});

  Reply list = Do("GET", "/");
  ASSERT_EQ(list.status, 200);
  // The cart's root answers the same with and without the trailing slash.
  EXPECT_EQ(Do("GET", "").data(), list.data());
  ASSERT_EQ(list.data().size(), 3u);
  EXPECT_EQ(list.data()[0]["id"], third);
  EXPECT_EQ(list.data()[1]["id"], second);
  EXPECT_EQ(list.data()[1]["product"], nullptr);  // still listed without its product
  EXPECT_EQ(list.data()[2]["id"], first);

  Reply removed = Do("DELETE", "/" + std::to_string(second));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.data(), nullptr);
  EXPECT_EQ(Do("DELETE", "/" + std::to_string(second)).status, 404);

  // Two lines are left after the single removal. Clearing an empty cart isn't an error but reports
  // 0.
  EXPECT_EQ(Do("DELETE", "/").data(), (Json{{"deleted", 2}}));
  EXPECT_EQ(Do("DELETE", "/").data(), (Json{{"deleted", 0}}));
  EXPECT_EQ(Do("GET", "/").data(), Json::array());
  EXPECT_EQ(Count(), 1);  // the other customer's line
}

// ---- the frame ----

TEST_F(CartTest, CallerIdsAndDatabase) {
  const std::int64_t product = SeedProduct(pool()).product_id;
  const std::int64_t line = Line(kMe, product, 1);
  const std::string path = "/" + std::to_string(line);
  // The line exists and belongs to user 1, so a 401 on its path is due to the token alone. For the
  // POST, a body with nothing but a quantity would otherwise be a 400, which shows that the caller
  // is checked before the body.
  for (const auto& [method, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"POST", "/"}, {"DELETE", "/"}, {"PATCH", path}, {"DELETE", path}}) {
    for (const char* token : {"", "not-a-user", "0"}) {
      Reply r = Do(method, p, Json{{"quantity", 1}}, token);
      EXPECT_EQ(r.status, 401) << method << p << " token " << token;
      EXPECT_EQ(r.detail(), "Could not validate credentials");
    }
  }
  // An id that isn't a positive number is a bad request, not a line that can't be found, so these
  // get 400 where an unused id gets 404.
  for (const char* bad : {"/abc", "/0", "/-1"}) {
    EXPECT_EQ(Do("PATCH", bad, Json::object()).detail(), "请求参数不正确") << bad;
    EXPECT_EQ(Do("DELETE", bad).status, 400) << bad;
  }
  EXPECT_EQ(Count(), 1);

  // An empty handle stands for a platform that runs without a database. The token is still
  // accepted, so the 503 comes from the cart and not from the login check; reading is refused just
  // like adding.
  tree_ = Tree(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_)));
  Reply off = Add(product, 1);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.detail(), "数据库未启用");
  EXPECT_EQ(Do("GET", "/").status, 503);
}

}  // namespace
}  // namespace orv::commerce
