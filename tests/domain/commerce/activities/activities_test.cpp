// Marketing activities through the admin and public trees, against the real database.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/app.h"
#include "config/bootstrap.h"
#include "domain/commerce/activities/activity_service.h"
#include "http/api.h"
#include "support/seed.h"
#include "domain/commerce/admin_fixture.h"

namespace orv::commerce {
namespace {

using testing::AdminTest;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::SeedGroup;
using testsupport::SeedPricing;
using testsupport::SeedProduct;

// Counts copies of `unit`, not bytes: repeat("活", 128) is 128 characters but 384 bytes in UTF-8,
// so a limit tested with it shows whether characters or bytes are counted. With n of zero or less
// the result is empty.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// An open-ended activity that passes every rule, with `extra` merged over it.
Json validActivity(const Json& extra = Json::object()) {
  // limited_time is sent as false on purpose: a body that leaves it out is refused for lacking a
  // start and an end, as NewActivityDefaults shows.
  Json body{{"title", "春季促销"}, {"description", "全场云服务器优惠"}, {"limited_time", false}};
  // The merge is shallow: a key of `extra` replaces the whole value, and a null is stored as null
  // rather than removing the key. The null description case of ValidationRules relies on that.
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

// Fixture that sends requests through a router holding the admin and the public activity routes
// over one service. Tests write through the admin routes, then read the reply, the public routes
// or the tables themselves through pool().
class Activities : public AdminTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, and tree_ is assigned after it, so the routes mounted below are
    // the ones a test's requests reach.
    AdminTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<testing::RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/activities", NewAdminHandler(service_, auth, logger_)->ActivityRoutes());
    // The public handler is given no authenticator, unlike the admin one above, so the tests can
    // read these routes with an empty role.
    v1->Mount("/activities", NewHandler(service_, logger_)->ActivityRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // No role is passed, so the request goes out as the default caller of Do, whom the admin routes
  // accept and whose id 1 shows up as created_by.
  Reply Create(const Json& body) { return Do("POST", "/api/v1/admin/activities", body); }
  Reply Update(std::int64_t id, const Json& body) {
    return Do("PUT", "/api/v1/admin/activities/" + std::to_string(id), body);
  }
  // A create refused with `refusal`, or accepted when it is nullptr.
  void ExpectCreate(const Json& body, const char* refusal, const char* name) {
    // Both branches use EXPECT, not ASSERT, so one failing case does not stop the rest of a table;
    // `name` tells in the output which case it was. The refusal text is compared whole.
    Reply r = Create(body);
    if (refusal) {
      EXPECT_EQ(r.status, 400) << name;
      EXPECT_EQ(r.detail(), refusal) << name;
    } else {
      EXPECT_EQ(r.status, 200) << name << " " << r.body.dump();
    }
  }
  // A refused create is reported here but does not end the test. If the reply's data has no id,
  // the result is 0, and later requests for that id fail as a consequence.
  std::int64_t Created(const Json& body) {
    Reply r = Create(body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data().value("id", std::int64_t{0});
  }
  std::int64_t PromoCode(bool enabled) {
    // The counter is static, so it runs on through the tests of one process and no two codes are
    // alike. The first call in a process yields CODE1, which is the code AdvertisedPromoCode
    // expects.
    static int n = 0;
    return InsertRow(pool(), "promo_codes", {{"code", "CODE" + std::to_string(++n)},
                                             {"type", "percent"},
                                             {"value", 10},
                                             {"is_enabled", enabled}});
  }
  // Keeps the order of the document, so comparing the result checks the order of the products as
  // well as which ones are there.
  std::vector<std::int64_t> ProductIDs(const Json& doc) {
    std::vector<std::int64_t> out;
    for (const auto& p : doc["products"]) out.push_back(p["product_id"].get<std::int64_t>());
    return out;
  }
  // Asks the table rather than a reply, so rows left behind by a deleted activity are counted too.
  std::int64_t StoredProductRows(std::int64_t activity) {
    auto row = pool().QueryRow("SELECT COUNT(*) FROM activity_products WHERE activity_id = ?", {activity});
    return row->Get<std::int64_t>(0);
  }
};

// An absent limited_time counts as a limited activity: the first body is refused for its missing
// window, although it has a title and a description. The second body sends values the service must
// drop or work out itself.
TEST_F(Activities, NewActivityDefaults) {
  Reply r = Create({{"title", "春季促销"}, {"description", "全场优惠"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "限时活动需要填写开始时间和结束时间");

  // validActivity keeps limited_time false here, so both dates must come back null although they
  // are readable and in order. The promo code id names no stored code and still causes no refusal.
  r = Create(validActivity({{"starts_at", "2026-01-01T00:00:00Z"}, {"ends_at", "2026-02-01T00:00:00Z"},
                            {"promo_code_id", 77}, {"status", "ended"}, {"created_by", 42}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  // The status is derived, not stored from the payload: the body said "ended", but a published
  // activity without a window is ongoing.
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["status_text"], "正在进行");
  EXPECT_EQ(d["is_published"], true);
  EXPECT_EQ(d["show_on_home"], true);
  EXPECT_EQ(d["is_featured"], false);
  EXPECT_EQ(d["template_key"], "standard");
  EXPECT_EQ(d["participation_mode"], "direct");
  EXPECT_EQ(d["audience"], "all");
  EXPECT_EQ(d["button_text"], "立即参与");
  EXPECT_TRUE(d["starts_at"].is_null());
  EXPECT_TRUE(d["ends_at"].is_null());
  EXPECT_TRUE(d["promo_code_id"].is_null());  // mode direct drops it unchecked
  EXPECT_FALSE(d.contains("promo_code"));
  EXPECT_EQ(d["created_by"], 1);  // the caller, not the payload
  EXPECT_EQ(d["detail_url"], "/activities/" + std::to_string(d["id"].get<std::int64_t>()));
  EXPECT_EQ(d["products"], Json::array());
}

// Each case lays its own fields over an accepted body, so a refusal can be traced to those fields.
// Limits are mostly tried at the edge, such as 128 characters of title accepted and 129 refused.
TEST_F(Activities, ValidationRules) {
  struct Case {
    const char* name;
    Json extra;
    const char* refusal;  // nullptr: accepted
  };
  // Two of the window cases depend on time zones. A time without a zone is read as UTC, so
  // 2026-01-01T08:00 equals 2026-01-01T08:00:00Z and the window is empty.
  // 2026-01-02T00:00:00+08:00 is 2026-01-01T16:00:00Z, which lies after the end at
  // 2026-01-01T00:00:00Z. The cases also send limited_time as "yes" and 1, and a sort order as the
  // text "-9999", all of which are read as their plain forms.
  const std::vector<Case> cases = {
      {"title of 128 CJK characters", {{"title", repeat("活", 128)}}, nullptr},
      {"title of 129 CJK characters", {{"title", repeat("活", 129)}}, "活动标题不能超过 128 个字符"},
      {"blank title", {{"title", "   "}}, "活动标题不能为空"},
      {"null description", {{"description", nullptr}}, "活动描述不能为空"},
      {"description of 2001", {{"description", repeat("a", 2001)}}, "活动描述不能超过 2000 个字符"},
      {"subtitle of 256", {{"subtitle", repeat("副", 256)}}, "活动副标题不能超过 255 个字符"},
      {"banner url of 501", {{"banner_url", repeat("u", 501)}}, "活动图片或跳转地址不能超过 500 个字符"},
      {"label of 33", {{"label", repeat("标", 33)}}, "活动标签不能超过 32 个字符"},
      {"button text of 32", {{"button_text", repeat("按", 32)}}, nullptr},
      {"button text of 33", {{"button_text", repeat("按", 33)}}, "按钮文字不能超过 32 个字符"},
      {"sort order 9999", {{"sort_order", 9999}}, nullptr},
      {"sort order -9999", {{"sort_order", "-9999"}}, nullptr},
      {"sort order 10000", {{"sort_order", 10000}}, "排序值需要在 -9999 到 9999 之间"},
      {"sort order -10000", {{"sort_order", -10000}}, "排序值需要在 -9999 到 9999 之间"},
      {"template x", {{"template_key", "x"}}, "活动模板无效"},
      {"mode x", {{"participation_mode", "x"}}, "参与方式无效"},
      {"promo mode without a code", {{"participation_mode", "promo_code"}}, "优惠码参与方式必须选择优惠码"},
      {"audience x", {{"audience", "x"}}, "参与用户范围无效"},
      {"negative total limit", {{"total_limit", -1}}, "活动限额不能小于 0"},
      {"total limit as text", {{"total_limit", "x"}}, "invalid value for total_limit: must be a whole number"},
      {"per-user limit with a fraction", {{"per_user_limit", 1.5}}, "invalid value for per_user_limit: must be a whole number"},
      {"window without end", {{"limited_time", true}, {"starts_at", "2026-01-01 00:00:00"}},
       "限时活动需要填写开始时间和结束时间"},
      {"unreadable start", {{"limited_time", true}, {"starts_at", "soon"}, {"ends_at", "2026-02-01T00:00"}},
       "invalid value for starts_at: must be a date and time: RFC 3339 (2026-12-31T23:59:59+08:00), "
       "\"YYYY-MM-DDTHH:MM\" or \"YYYY-MM-DD HH:MM:SS\" (UTC)"},
      // A date the server cannot hold is refused naming the range, never stored as another century.
      {"end in 9999", {{"limited_time", true}, {"starts_at", "2026-01-01T00:00:00Z"}, {"ends_at", "9999-12-31T00:00:00Z"}},
       "日期超出可保存的范围（1678-01-01 至 2262-04-10）"},
      {"end equal to start",
       {{"limited_time", "yes"}, {"starts_at", "2026-01-01T08:00"}, {"ends_at", "2026-01-01T08:00:00Z"}},
       "结束时间必须晚于开始时间"},
      {"end before start",
       {{"limited_time", 1}, {"starts_at", "2026-01-02T00:00:00+08:00"}, {"ends_at", "2026-01-01T00:00:00Z"}},
       "结束时间必须晚于开始时间"},
  };
  // Four cases expect acceptance: the title of 128, the button text of 32, and the sort orders
  // 9999 and -9999. The row count below must be changed together with them.
  for (const auto& c : cases) ExpectCreate(validActivity(c.extra), c.refusal, c.name);
  // Refusals write nothing: only the accepted cases are stored.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM activities")->Get<std::int64_t>(0), 4);
}

// Follows the promo code of an activity from the admin's choice to the public page: an unknown id,
// a fractional id, an id sent as text, and a code deleted after it was chosen.
TEST_F(Activities, AdvertisedPromoCode) {
  // The code is disabled from the start, and the create further down still accepts it: the service
  // requires the code to exist, not to be enabled.
  std::int64_t disabled = PromoCode(false);
  // One code has been inserted, so an id 100 above it belongs to no row.
  Reply r = Create(validActivity({{"participation_mode", "promo_code"}, {"promo_code_id", disabled + 100}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "选择的优惠码不存在");
  // A fraction is no id of a code: not read as the code below it.
  r = Create(validActivity({{"participation_mode", "promo_code"}, {"promo_code_id", disabled + 0.5}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "invalid value for promo_code_id: must be a whole number of at least 0");

  // An id sent as digits in a string is accepted, and the reply gives it back as a number.
  r = Create(validActivity({{"participation_mode", "promo_code"}, {"promo_code_id", std::to_string(disabled)}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["promo_code_id"], disabled);
  // The object is compared whole, so a further field of the code showing up in the reply, such as
  // is_enabled, fails the test.
  EXPECT_EQ(r.data()["promo_code"], Json({{"id", disabled},
                                           {"code", "CODE1"},
                                           {"description", nullptr},
                                           {"type", "percent"},
                                           {"value", 10}}));
  // A code deleted later leaves the key out rather than failing the page.
  pool().Exec("DELETE FROM promo_codes");
  // Read as an anonymous visitor: the last argument, the role, is empty.
  Reply pub = Do("GET", "/api/v1/activities/" + std::to_string(r.data()["id"].get<std::int64_t>()), nullptr, "");
  ASSERT_EQ(pub.status, 200);
  EXPECT_FALSE(pub.data().contains("promo_code"));
}

// Checks the entries of the products list one rule at a time. The messages place an entry in two
// ways: the Chinese ones count from 1 (第 1 个), while a field path counts from 0 (products[0]), so
// both can mean the same entry.
TEST_F(Activities, ProductEntryRules) {
  std::int64_t p1 = SeedProduct(pool()).product_id;
  std::int64_t p2 = SeedProduct(pool()).product_id;
  Json tooMany = Json::array();  // one row of a single insert each, past what a statement takes
  for (int i = 1; i <= 70000; ++i) tooMany.push_back(Json{{"product_id", i}});
  const std::string words = "（可用：hourly, daily, weekly, monthly, quarterly, semiannually, semi_annually, yearly, "
                            "annually, biennially, triennially, one_time）";
  // These texts are named variables because a case holds a bare pointer from c_str(). They must
  // stay alive and unchanged until the loop over the cases has run.
  const std::string unknownCycle33 = "第 1 个参与商品的计费周期未知：" + repeat("c", 33) + words;
  const std::string unknownMonthly = "第 2 个参与商品的计费周期未知：Monthly" + words;
  struct Case {
    const char* name;
    Json products;
    const char* refusal;
  };
  // Several values sit right at a bound. 2147483648 is one more than a signed 32-bit integer
  // holds, and 1e10 equals the price limit, which is itself excluded. In the duplicate case the
  // same id is sent once as a number and once as text, so ids must be compared after they are
  // read. A discount of 100 is accepted and one of 0 is not, whereas a price of 0 is.
  const std::vector<Case> cases = {
      {"not a list", Json{{"product_id", p1}}, "参与商品格式不正确"},
      {"70,000 entries", tooMany, "一次最多提交 1000 个 ID"},
      {"entry not an object", Json::array({Json{{"product_id", p1}}, 5}), "第 2 个参与商品格式不正确"},
      {"entry without product", Json::array({Json{{"product_id", 0}}}), "第 1 个参与商品未选择商品"},
      {"duplicate product", Json::array({Json{{"product_id", p1}}, Json{{"product_id", std::to_string(p1)}}}),
       "同一个商品不能重复加入活动"},
      // An id typed with a fraction names no product: 12.7 is not product 12.
      {"product id with a fraction", Json::array({Json{{"product_id", p1 + 0.7}}}),
       "invalid value for products[0].product_id: must be a whole number of at least 0"},
      {"product id as other text", Json::array({Json{{"product_id", std::to_string(p1) + "abc"}}}),
       "invalid value for products[0].product_id: must be an id (a whole number of at least 1)"},
      {"card style e", Json::array({Json{{"product_id", p1}, {"card_style", "e"}}}), "商品卡片样式无效"},
      {"discount 100", Json::array({Json{{"product_id", p1}, {"discount_percent", 100}}}), nullptr},
      {"discount 0", Json::array({Json{{"product_id", p1}, {"discount_percent", 0}}}), "折扣比例需要在 0 到 100 之间"},
      {"discount 100.01", Json::array({Json{{"product_id", p1}, {"discount_percent", "100.01"}}}),
       "折扣比例需要在 0 到 100 之间"},
      {"price 0", Json::array({Json{{"product_id", p1}, {"activity_price", 0}}}), nullptr},
      {"price -0.01", Json::array({Json{{"product_id", p1}, {"activity_price", "-0.01"}}}), "活动价不能小于 0"},
      {"price beyond its column", Json::array({Json{{"product_id", p1}, {"activity_price", 1e10}}}),
       "invalid value for products[0].activity_price: must be an amount in yuan with at most two decimals, below "
       "10000000000 (\"30.00\" or 30)"},
      {"price with a third decimal", Json::array({Json{{"product_id", p1}, {"activity_price", "9.999"}}}),
       "invalid value for products[0].activity_price: must be an amount in yuan with at most two decimals, below "
       "10000000000 (\"30.00\" or 30)"},
      {"sort order beyond its column", Json::array({Json{{"product_id", p1}, {"sort_order", 2147483648LL}}}),
       "第 1 个参与商品格式不正确"},
      // A value that cannot be read is refused, never taken as no price or no limit.
      {"unreadable price text", Json::array({Json{{"product_id", p1}, {"activity_price", "inf"}}}),
       "invalid value for products[0].activity_price: must be an amount in yuan with at most two decimals, below "
       "10000000000 (\"30.00\" or 30)"},
      {"stock limit as text", Json::array({Json{{"product_id", p1}, {"stock_limit", "abc"}}}),
       "invalid value for products[0].stock_limit: must be a whole number"},
      {"negative stock limit", Json::array({Json{{"product_id", p1}, {"stock_limit", -1}}}),
       "商品库存与限购数量不能小于 0"},
      {"custom label of 33", Json::array({Json{{"product_id", p1}}, Json{{"product_id", p2}, {"custom_label", repeat("标", 33)}}}),
       "第 2 个参与商品格式不正确"},
      // The price shown is the one of that cycle: a known cycle word, spelled exactly.
      {"billing cycle of 33", Json::array({Json{{"product_id", p1}, {"billing_cycle", repeat("c", 33)}}}),
       unknownCycle33.c_str()},
      {"billing cycle Monthly", Json::array({Json{{"product_id", p1}}, Json{{"product_id", p2}, {"billing_cycle", "Monthly"}}}),
       unknownMonthly.c_str()},
      {"section name of 129", Json::array({Json{{"product_id", p1}, {"section_name", repeat("区", 129)}}}),
       "第 1 个参与商品格式不正确"},
      {"section description of 501",
       Json::array({Json{{"product_id", p1}, {"section_description", repeat("d", 501)}}}), "第 1 个参与商品格式不正确"},
      {"product description of 500",
       Json::array({Json{{"product_id", p1}, {"product_description", repeat("述", 500)}}}), nullptr},
      {"product description of 501",
       Json::array({Json{{"product_id", p1}, {"product_description", repeat("述", 501)}}}), "第 1 个参与商品格式不正确"},
  };
  // Three cases expect acceptance: discount 100, price 0 and the product description of 500
  // characters. Hence the three activities counted below.
  for (const auto& c : cases) ExpectCreate(validActivity({{"products", c.products}}), c.refusal, c.name);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM activities")->Get<std::int64_t>(0), 3);
  // Of the accepted cases, one sends an activity price, and it is 0. Finding it as not null shows
  // that zero is kept as a price and not turned into "no price".
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM activity_products WHERE activity_price IS NOT NULL")->Get<std::int64_t>(0), 1);
}

// Covers what an update does to the stored product list: a body can keep it, replace it whole,
// empty it, or be refused without touching it.
TEST_F(Activities, ProductListReplacement) {
  std::int64_t a = SeedProduct(pool()).product_id;
  std::int64_t b = SeedProduct(pool()).product_id;
  std::int64_t c = SeedProduct(pool()).product_id;
  std::int64_t gone = SeedProduct(pool()).product_id;
  // Leaves an id that was once valid but no longer has a row, for the refused step below.
  pool().Exec("DELETE FROM products WHERE id = ?", {gone});

  // The list is sent as c, a, b, out of the order of their ids, so getting it back unchanged
  // cannot be an accident of sorting by id. No entry has a sort_order, so each takes its position:
  // 0, 1, 2.
  Reply r = Create(validActivity({{"products", Json::array({Json{{"product_id", c}, {"discount_percent", "80"}},
                                                            Json{{"product_id", a}}, Json{{"product_id", b}}})}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::int64_t id = r.data()["id"].get<std::int64_t>();
  std::vector<std::int64_t> sortOrders;
  for (const auto& p : r.data()["products"]) sortOrders.push_back(p["sort_order"].get<std::int64_t>());
  EXPECT_EQ(sortOrders, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(ProductIDs(r.data()), (std::vector<std::int64_t>{c, a, b}));
  // The discount was sent as the text "80" and comes back as a number; the section name and the
  // card style were not sent, so the next two values are defaults.
  EXPECT_EQ(r.data()["products"][0]["discount_percent"], 80);
  EXPECT_EQ(r.data()["products"][0]["section_name"], "精选产品");
  EXPECT_EQ(r.data()["products"][0]["card_style"], "a");

  // `after` is the product list expected once the step has run, in display order. For a step that
  // is refused or keeps the list, it repeats the list before it.
  struct Step {
    const char* name;
    Json body;
    int status;
    std::vector<std::int64_t> after;
  };
  // The steps share one activity and build on each other, so their order matters. The replacing
  // step sends b with sort order 5 and a with 1, and therefore reads back as a, b. An empty list
  // alone is not taken as a wish to empty: that needs replace_products, here sent as the text
  // "true".
  const std::vector<Step> steps = {
      {"no products key keeps", Json{{"title", "改名"}}, 200, {c, a, b}},
      {"empty list keeps", Json{{"products", Json::array()}}, 200, {c, a, b}},
      {"deleted product refused, list unchanged",
       Json{{"title", "不应保存"}, {"products", Json::array({Json{{"product_id", a}}, Json{{"product_id", gone}}})}},
       400, {c, a, b}},
      {"non-empty list replaces whole", Json{{"products", Json::array({Json{{"product_id", b}, {"sort_order", 5}},
                                                                      Json{{"product_id", a}, {"sort_order", 1}}})}},
       200, {a, b}},
      {"empty list with replace_products empties", Json{{"products", Json::array()}, {"replace_products", "true"}},
       200, {}},
  };
  for (const auto& s : steps) {
    Reply u = Update(id, s.body);
    EXPECT_EQ(u.status, s.status) << s.name << " " << u.body.dump();
    if (s.status == 400) { EXPECT_EQ(u.detail(), "参与活动的商品中包含不存在的商品"); }
    // The result is read back through the admin list, where this activity is the only item, so a
    // refused step is checked as well. The title set by the first step must last through all the
    // later ones, as no accepted step after it sends a title.
    Reply list = Do("GET", "/api/v1/admin/activities");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(ProductIDs(list.data()["items"][0]), s.after) << s.name;
    EXPECT_EQ(StoredProductRows(id), static_cast<std::int64_t>(s.after.size())) << s.name;
    EXPECT_EQ(list.data()["items"][0]["title"], "改名") << s.name;  // the refused title was not written
  }
  EXPECT_EQ(Update(id + 100, Json{{"title", "x"}}).detail(), "activity not found");
}

// Checks the product data a public page shows: names from the group and category, the store link,
// and which pricing stands for the product.
TEST_F(Activities, ProductDocuments) {
  // The slugs hold a space and an ampersand to test the encoding of the store link: "cloud vps"
  // becomes cloud+vps and "hk&sg" becomes hk%26sg. An ampersand left as it is would end the group
  // parameter early.
  std::int64_t category = testsupport::SeedCategory(pool(), {{"slug", "cloud vps"}, {"name", "云服务器"}});
  std::int64_t group = SeedGroup(pool(), {{"category_id", category}, {"slug", "hk&sg"}, {"name", "香港"}});
  std::int64_t blankSlugGroup = SeedGroup(pool(), {{"category_id", category}, {"slug", ""}});
  auto priced = SeedProduct(pool(), {{"group_id", group}, {"sku", "HK-1"}, {"vcpu", 2}, {"memory", "2GB"}}, "monthly", 30);
  SeedPricing(pool(), priced.product_id, "yearly", 300, {{"sort_order", -1}});
  // The disabled pricing has the lowest sort order of the three, so it would come first in the
  // list and be the fallback if it were not filtered out.
  SeedPricing(pool(), priced.product_id, "quarterly", 80, {{"is_enabled", false}, {"sort_order", -5}});
  auto unpriced = SeedProduct(pool(), {{"group_id", blankSlugGroup}}, "");
  auto later = SeedProduct(pool(), {{"group_id", group}});

  std::int64_t id = Created(validActivity({{"products", Json::array({Json{{"product_id", priced.product_id}, {"billing_cycle", "monthly"}},
                                                        Json{{"product_id", unpriced.product_id}},
                                                        Json{{"product_id", later.product_id}, {"billing_cycle", "weekly"}}})}}));
  pool().Exec("DELETE FROM products WHERE id = ?", {later.product_id});  // deleted behind the activity's back

  Reply r = Do("GET", "/api/v1/activities/" + std::to_string(id), nullptr, "");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& products = r.data()["products"];
  // Three products were saved and two remain, since the deleted one is skipped without failing the
  // page. The check is an ASSERT because the lines below index into the list.
  ASSERT_EQ(products.size(), 2u);
  const Json& first = products[0];
  EXPECT_EQ(first["sku"], "HK-1");
  EXPECT_EQ(first["group_name"], "香港");
  EXPECT_EQ(first["category_name"], "云服务器");
  EXPECT_EQ(first["store_url"], "/store?category=cloud+vps&group=hk%26sg&sku=HK-1");
  EXPECT_EQ(first["vcpu"], 2);
  EXPECT_EQ(first["memory"], "2GB");
  // The entry's own cycle wins over the sort order: yearly comes first in pricings, but the entry
  // asked for monthly.
  EXPECT_EQ(first["pricing"]["cycle"], "monthly");
  EXPECT_EQ(first["pricing"]["price"], 30);
  ASSERT_EQ(first["pricings"].size(), 2u);  // the disabled cycle is left out
  EXPECT_EQ(first["pricings"][0]["cycle"], "yearly");
  // The group of this product has a blank slug, and the link falls back to the plain store page
  // instead of carrying empty parameters.
  EXPECT_EQ(products[1]["store_url"], "/store");
  // A product without pricings stays in the list, and both keys are null; pricings is not an empty
  // array.
  EXPECT_TRUE(products[1]["pricing"].is_null());
  EXPECT_TRUE(products[1]["pricings"].is_null());

  // Without a cycle of its own, or with one no enabled pricing has: the lowest sort order.
  Update(id, {{"products", Json::array({Json{{"product_id", priced.product_id}, {"billing_cycle", "weekly"}}})}});
  r = Do("GET", "/api/v1/activities/" + std::to_string(id), nullptr, "");
  // weekly is a known cycle, so the update accepts it, but the product has no pricing for it.
  // Quarterly at -5 is disabled, so yearly at -1 is chosen.
  EXPECT_EQ(r.data()["products"][0]["pricing"]["cycle"], "yearly");
}

// Creates one activity for each status, plus a featured one, and compares what the public list,
// the public detail and the admin list show of them.
TEST_F(Activities, PublicListAndDetail) {
  // The windows lie wholly in 2020, wholly in 2099, or stretch from one to the other. The derived
  // statuses therefore do not depend on the day the test runs, as long as that is before 2099.
  const Json past{{"limited_time", true}, {"starts_at", "2020-01-01T00:00:00Z"}, {"ends_at", "2020-02-01T00:00:00Z"}};
  const Json future{{"limited_time", true}, {"starts_at", "2099-01-01T00:00:00Z"}, {"ends_at", "2099-02-01T00:00:00Z"}};
  const Json current{{"limited_time", true}, {"starts_at", "2020-01-01T00:00:00Z"}, {"ends_at", "2099-02-01T00:00:00Z"}};
  // `base` is taken by value, so the three windows stay unchanged and can be used again.
  auto with = [](Json base, const Json& extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return validActivity(base);
  };
  // The order of creation matters: upcoming and ongoing share sort order 1, and the one created
  // later is listed first.
  std::int64_t ended = Created(with(past, {{"sort_order", 5}}));
  std::int64_t upcoming = Created(with(future, {{"sort_order", 1}}));
  std::int64_t ongoing = Created(with(current, {{"sort_order", 1}}));
  std::int64_t featured = Created(validActivity({{"is_featured", true}, {"sort_order", -3}}));
  std::int64_t draft = Created(validActivity({{"is_published", false}, {"sort_order", 9}}));

  // Lists as an anonymous visitor and returns the ids in the order shown. It also checks that list
  // entries carry no products, which belong to the detail page.
  auto ids = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/activities" + query, nullptr, "");
    EXPECT_EQ(r.status, 200);
    std::vector<std::int64_t> out;
    for (const auto& a : r.data()) {
      out.push_back(a["id"].get<std::int64_t>());
      EXPECT_FALSE(a.contains("products"));
    }
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::int64_t> expected;
  };
  // The featured activity leads in spite of its sort order -3, followed by 5 and then the two with
  // 1. The draft has the highest sort order, 9, and must still not appear, not even for
  // status=draft. Spaces around a status are trimmed, but case counts: "Ended" matches nothing and
  // does not fall back to the full list.
  const std::vector<Case> cases = {
      {"", {featured, ended, ongoing, upcoming}},
      {"?status=all", {featured, ended, ongoing, upcoming}},
      {"?status=ended", {ended}},
      {"?status=%20upcoming%20", {upcoming}},
      {"?status=ongoing", {featured, ongoing}},
      {"?status=draft", {}},
      {"?status=Ended", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;

  // A draft gets the status 404 and a message that leaves open whether it is missing or
  // unpublished.
  Reply hidden = Do("GET", "/api/v1/activities/" + std::to_string(draft), nullptr, "");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.detail(), "活动不存在或尚未发布");
  Reply shown = Do("GET", "/api/v1/activities/" + std::to_string(ended), nullptr, "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.data()["status"], "ended");
  EXPECT_EQ(shown.data()["status_text"], "已结束");
  EXPECT_EQ(shown.data()["starts_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(Do("GET", "/api/v1/activities/abc", nullptr, "").detail(), "请求参数不正确");

  Reply admin = Do("GET", "/api/v1/admin/activities?published=false");
  ASSERT_EQ(admin.status, 200);
  ASSERT_EQ(admin.data()["total"], 1);
  EXPECT_EQ(admin.data()["items"][0]["status"], "draft");
  EXPECT_EQ(admin.data()["items"][0]["status_text"], "未发布");
  // An unreadable published filter is ignored, so all five activities count. The total covers the
  // matching rows, not the page of two. Offset 1 skips the draft, which leads here with sort order
  // 9; the featured one gets no precedence in this list.
  admin = Do("GET", "/api/v1/admin/activities?published=maybe&limit=2&offset=1");
  EXPECT_EQ(admin.data()["total"], 5);
  EXPECT_EQ(admin.data()["limit"], 2);
  ASSERT_EQ(admin.data()["items"].size(), 2u);
  EXPECT_EQ(admin.data()["items"][0]["id"], ended);  // sort_order 9, 5, 1 (newer first), 1, -3
  EXPECT_EQ(admin.data()["items"][1]["id"], ongoing);
}

// Covers the admin list's search, the removal of an activity together with its product rows, and
// the answers to callers without the needed role.
TEST_F(Activities, AdminSearchDeleteAndRoles) {
  std::int64_t spring = Created(validActivity({{"title", "春季 100% 返现"}}));
  Created(validActivity({{"title", "夏季"}, {"description", "含春季尾货"}}));
  Created(validActivity({{"title", "秋季"}}));
  struct Case {
    std::string query;
    std::int64_t total;
  };
  // The search looks in both title and description: 春季 is in the title of the first activity and
  // in the description of the second, hence 2. `keyword` works like `search`. The query 100%25
  // decodes to "100%", which the first title contains.
  for (const Case& c : std::vector<Case>{{"?search=%E6%98%A5%E5%AD%A3", 2},  // 春季
                                         {"?keyword=%E7%A7%8B", 1},          // 秋
                                         {"?search=100%25&published=true", 1},
                                         {"?search=x&published=false", 0}}) {
    EXPECT_EQ(Do("GET", "/api/v1/admin/activities" + c.query).data()["total"], c.total) << c.query;
  }

  std::int64_t p = SeedProduct(pool()).product_id;
  // Gives the activity a product row first, so that the count of 0 after the delete proves a
  // removal.
  Update(spring, {{"products", Json::array({Json{{"product_id", p}}})}});
  Reply del = Do("DELETE", "/api/v1/admin/activities/" + std::to_string(spring));
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data(), Json({{"deleted", true}, {"id", spring}}));
  EXPECT_EQ(StoredProductRows(spring), 0);
  Reply again = Do("DELETE", "/api/v1/admin/activities/" + std::to_string(spring));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.detail(), "activity not found");

  // A signed-in user without the admin role gets 403, while a request with no role at all gets
  // 401.
  EXPECT_EQ(Do("GET", "/api/v1/admin/activities", nullptr, "user").status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/admin/activities/options", nullptr, "").status, 401);
  // A body that is not a JSON object is refused with the general message for bad parameters.
  EXPECT_EQ(Do("POST", "/api/v1/admin/activities", "[1]").detail(), "请求参数不正确");
}

// Checks the choices offered to the editor. The categories are inserted against their sort order,
// so the expected order cannot come from the order of insertion.
TEST_F(Activities, EditorOptions) {
  std::int64_t late = testsupport::SeedCategory(pool(), {{"sort_order", 2}, {"name", "B"}});
  std::int64_t early = testsupport::SeedCategory(pool(), {{"sort_order", 1}, {"name", "A"}});
  std::int64_t inLate = SeedProduct(pool(), {{"group_id", SeedGroup(pool(), {{"category_id", late}})}}).product_id;
  std::int64_t inEarly = SeedProduct(pool(), {{"group_id", SeedGroup(pool(), {{"category_id", early}})}}).product_id;
  // No group has this id. The product must still be offered, at the head of the list and with an
  // empty group name, instead of being lost in a join.
  std::int64_t orphan = SeedProduct(pool(), {{"group_id", 9999}}).product_id;
  std::int64_t off = PromoCode(false);
  std::int64_t on = PromoCode(true);

  Reply r = Do("GET", "/api/v1/admin/activities/options");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::int64_t> products;
  for (const auto& p : r.data()["products"]) products.push_back(p["id"].get<std::int64_t>());
  EXPECT_EQ(products, (std::vector<std::int64_t>{orphan, inEarly, inLate}));
  EXPECT_EQ(r.data()["products"][0]["group_name"], "");
  EXPECT_EQ(r.data()["products"][1]["category_name"], "A");
  ASSERT_EQ(r.data()["promo_codes"].size(), 2u);
  // The code inserted last comes first, and the disabled one is still offered, marked by
  // is_enabled.
  EXPECT_EQ(r.data()["promo_codes"][0]["id"], on);
  EXPECT_EQ(r.data()["promo_codes"][1]["id"], off);
  EXPECT_EQ(r.data()["promo_codes"][1]["is_enabled"], false);
  EXPECT_TRUE(r.data()["promo_codes"][1]["expires_at"].is_null());
}

// Statements run on one connection, read from MariaDB's own counter.
class ActivityStatements : public Activities {
 protected:
  // Returns how many statements one GET of `path` costs. It builds a service and routes of its own
  // on a pool limited to one connection, because the counter belongs to a session: statements sent
  // over a second connection would go uncounted.
  std::int64_t Statements(const std::string& path) {
    db::PoolOptions one;
    one.max_open = 1;
    one.max_idle = 1;
    db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
    auto service = std::make_shared<const Service>(NewService(db::Handle(single), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<testing::RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/activities", NewAdminHandler(service, auth, logger_)->ActivityRoutes());
    v1->Mount("/activities", NewHandler(service, logger_)->ActivityRoutes());
    // The row holds the variable's name in column 0 and its value, as text, in column 1.
    auto questions = [&] { return std::stoll(single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'")->Get<std::string>(1)); };
    std::int64_t before = questions();
    http::Request req = http::NewRequest("GET", path, "");
    // The token is sent for public paths as well, so the same helper measures both trees.
    req.headers.Set("Authorization", "Bearer admin");
    http::Response res;
    auto tree = http::Router::New();
    tree->Mount("/api/v1", v1);
    tree->Serve(req, res);
    EXPECT_EQ(res.status, 200) << res.body;
    // The second reading already includes its own SHOW. If the first gives 10 and the request runs
    // 2 statements, the second gives 13, and 13 - 10 - 1 = 2.
    std::int64_t n = questions() - before - 1;  // less the SHOW itself
    single.Close();
    return n;
  }
  // Activities each advertising its own promo code and featuring two priced products.
  void Seed(int n) {
    // Each activity gets a code and products of its own, so loading them one activity at a time
    // would show up as a growing statement count.
    for (int i = 0; i < n; ++i) {
      std::int64_t code = PromoCode(true);
      std::int64_t p1 = SeedProduct(pool()).product_id;
      std::int64_t p2 = SeedProduct(pool()).product_id;
      Created(validActivity({{"participation_mode", "promo_code"},
                             {"promo_code_id", code},
                             {"products", Json::array({Json{{"product_id", p1}}, Json{{"product_id", p2}}})}}));
    }
  }
};

// Measures with 1 activity and again with 1 + 49 = 50. Equal counts show that related rows are
// loaded in one go; the fixed number then catches an added statement that does not depend on the
// rows.
TEST_F(ActivityStatements, PublicListDoesNotGrowWithActivities) {
  Seed(1);
  std::int64_t one = Statements("/api/v1/activities");
  Seed(49);
  std::int64_t fifty = Statements("/api/v1/activities");
  EXPECT_EQ(one, fifty);
  EXPECT_EQ(fifty, 2);  // activities, promo codes
}

TEST_F(ActivityStatements, AdminPageDoesNotGrowWithRows) {
  Seed(5);
  // The limit of 200 is above the 50 activities created in total, so the second measurement really
  // covers more rows than the first.
  std::int64_t five = Statements("/api/v1/admin/activities?limit=200");
  Seed(45);
  std::int64_t fifty = Statements("/api/v1/admin/activities?limit=200");
  EXPECT_EQ(five, fifty);
  EXPECT_EQ(fifty, 6);  // count, page, promo codes, product rows, products, pricings
  // Id 1 is the first activity made by Seed, so ids must start from 1 in this test. Statements
  // expects status 200 and would report a missing activity.
  EXPECT_EQ(Statements("/api/v1/activities/1"), 5);  // activity, promo code, rows, products, pricings
}

// Administrators saving one activity at once: every save succeeds and the stored list is one of
// the submitted lists, whole.
TEST_F(Activities, ConcurrentSavesOfOneActivity) {
  std::vector<std::int64_t> products;
  for (int i = 0; i < 6; ++i) products.push_back(SeedProduct(pool()).product_id);
  std::int64_t id = Created(validActivity({{"products", Json::array({Json{{"product_id", products[0]}}})}}));
  // Writer w submits the products w, w + 1 and w + 2, counted round the six. The title carries the
  // writer's number, so the stored title tells which list must be stored with it.
  constexpr int kWriters = 16;
  std::atomic<int> ok{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before those variables go out of
    // scope.
    writers.emplace_back([&, w] {
      Json list = Json::array();
      for (int k = 0; k < 3; ++k) list.push_back(Json{{"product_id", products[(w + k) % products.size()]}});
      if (Update(id, {{"title", "写入 " + std::to_string(w)}, {"products", list}}).status == 200) ++ok;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  auto rows = pool().Query("SELECT product_id FROM activity_products WHERE activity_id = ? ORDER BY sort_order", {id});
  ASSERT_EQ(rows.size(), 3u);
  std::string title = pool().QueryRow("SELECT title FROM activities WHERE id = ?", {id})->Get<std::string>(0);
  // Takes the number after the space: "写入 7" gives 7, so the stored products must be numbers 1, 2
  // and 3 of the six. A mix of two writers, in the list or between list and title, fails the
  // comparison.
  int w = std::stoi(title.substr(title.find(' ') + 1));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(rows[k].Get<std::int64_t>(0), products[(w + k) % products.size()]) << "writer " << w;
  }
}

// The other tests mount the handlers themselves. This one asks the application's own router, which
// shares the test's database, so the activity created through the fixture must show up there.
TEST_F(Activities, MountedByTheApplicationRouter) {
  Created(validActivity());
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = "activities-test-secret";
  app->DB = pool();
  auto router = http::NewRouter(app, logger_);
  http::Request req = http::NewRequest("GET", "/api/v1/activities");
  http::Response res;
  router->Serve(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body)["data"].size(), 1u);
  http::Request admin = http::NewRequest("GET", "/api/v1/admin/activities");
  http::Response adminRes;
  router->Serve(admin, adminRes);
  // The request carries no Authorization header, so 401 shows that the application's router guards
  // the admin tree.
  EXPECT_EQ(adminRes.status, 401);
}


// Saves racing a delete of the same activity: each request either succeeds or finds the activity
// gone (404); none fails on a lock conflict, and no product row outlives the activity.
TEST_F(Activities, SavesRacingADelete) {
  std::int64_t p1 = SeedProduct(pool()).product_id;
  std::int64_t p2 = SeedProduct(pool()).product_id;
  // The order in which the threads get through differs from run to run, so the race is repeated,
  // each time on a new activity.
  for (int round = 0; round < 5; ++round) {
    std::int64_t id = Created(validActivity({{"products", Json::array({Json{{"product_id", p1}}})}}));
    // Sized before the threads start: each one writes its own element, so the vector needs no
    // lock.
    std::vector<int> statuses(16);
    std::vector<std::thread> callers;
    for (int w = 0; w < 16; ++w) {
      callers.emplace_back([&, w] {
        const std::string path = "/api/v1/admin/activities/" + std::to_string(id);
        // Callers 0, 4, 8 and 12 delete and the other twelve save. Odd numbers save p1 and the
        // remaining even ones p2, so the saves compete with each other as well as with the
        // deletes.
        statuses[w] = w % 4 == 0 ? Do("DELETE", path).status
                                 : Do("PUT", path, {{"products", Json::array({Json{{"product_id", w % 2 ? p1 : p2}}})}}).status;
      });
    }
    for (auto& t : callers) t.join();
    int deleted = 0;
    for (int w = 0; w < 16; ++w) {
      EXPECT_TRUE(statuses[w] == 200 || statuses[w] == 404) << "caller " << w << " got " << statuses[w];
      if (w % 4 == 0 && statuses[w] == 200) ++deleted;
    }
    // One of the four deletes finds the activity and the other three get 404. A save that comes
    // after it must not bring product rows back, which the next line checks.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(StoredProductRows(id), 0);
  }
}

}  // namespace
}  // namespace orv::commerce
