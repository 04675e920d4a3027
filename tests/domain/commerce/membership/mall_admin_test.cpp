// The admin coupon mall and promo codes: creation rules, stock changes under the item lock, the
// promo-code editor, and deleting a member coupon with its refund.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/membership/coupon_mall.h"
#include "domain/commerce/membership/mall_admin.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "domain/commerce/orders/coupons.h"
#include "coupon_mall_fixture.h"
#include "support/db_fixture.h"

namespace orv::commerce {
namespace {

using testing::CountOf;
using testing::CouponMallTest;
using testing::DescribeOutcome;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::RunConcurrently;

// One fully valid POST is checked field by field, in the reply and in the promo_codes row behind
// it. After that a table of bodies, each one change away from a valid one, must be refused with
// its exact message. The row count at the end ties both halves together, so a case that is added
// and succeeds changes that number.
TEST_F(CouponMallTest, CreateMakesAnActiveItemAndItsMallCoupon) {
  // The body is chosen to be normalized on the way in: the title is padded, the claim limit is 0,
  // and min_order_amount lies below threshold_amount. A points_price of 0 is a legal free item,
  // unlike a value or stock of 0.
  Reply r = Admin("POST", "/admin/mall/items",
                  Json{{"title", " Spring "}, {"value", 800}, {"points_price", 0}, {"stock_total", 7},
                       {"threshold_amount", 3000}, {"min_order_amount", 100}, {"max_claims_per_user", 0}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& item = r.data();
  // No code was posted, so one is generated. regex_match has to match the whole string, so the
  // code is exactly AM plus eight upper-case hex digits.
  EXPECT_TRUE(std::regex_match(item["code"].get<std::string>(), std::regex("AM[0-9A-F]{8}"))) << item["code"];
  EXPECT_EQ(item["title"], "Spring");
  EXPECT_EQ(item["status"], "active");
  EXPECT_EQ(item["scope"], "public");
  EXPECT_EQ(item["stock_total"], 7);
  EXPECT_EQ(item["stock_remaining"], 7);
  // A create turns the posted 0 into 1. An edit behaves differently: the next test stores a 0 and
  // reads 0 back.
  EXPECT_EQ(item["max_claims_per_user"], 1);
  // 100 was posted with a threshold of 3000, and the larger figure is what comes back as the
  // minimum order.
  EXPECT_EQ(item["min_order_amount"], 3000);
  const std::int64_t coupon = CouponOf(item["id"].get<std::int64_t>());
  Json row = rawByID(db::Handle(pool()), "promo_codes", coupon);
  EXPECT_EQ(row["claim_method"], "mall");
  // The coupon's use limit starts equal to the stock total, and later stock changes have to move
  // both together.
  EXPECT_EQ(row["max_uses"], 7);
  EXPECT_EQ(row["issuer_type"], "admin");
  EXPECT_EQ(row["list_on_mall"], 1);

  struct Case {
    Json body;
    std::string detail;
  };
  const Json ok{{"title", "T"}, {"value", 100}, {"points_price", 10}, {"stock_total", 1}};
  // Each call copies the valid body before overwriting keys, so cases cannot leak into one another
  // and a refusal can be put down to the one changed key.
  auto with = [&](const Json& change) {
    Json b = ok;
    for (const auto& [k, v] : change.items()) b[k] = v;
    return b;
  };
  // This has to succeed before the table runs, because the first refused case is a duplicate only
  // if SPRING10 is already stored. It also proves that the base body is valid by itself.
  ASSERT_EQ(Admin("POST", "/admin/mall/items", with({{"code", "SPRING10"}})).status, 200);
  // "spring10" collides with SPRING10, so codes are compared without regard to case. A stock_total
  // that is no number gets the message naming that field, while numbers out of range share one
  // joint message. The code cases cover a hyphen, three characters and seventeen characters; the
  // category of 65 characters is turned away with the general bad-request text.
  const std::vector<Case> refused{
      {with({{"code", "spring10"}}), "coupon code already exists"},
      {with({{"title", "  "}}), "mall item title is required"},
      {with({{"value", 0}}), "coupon value, points_price and stock_total are required"},
      {with({{"points_price", -1}}), "coupon value, points_price and stock_total are required"},
      {with({{"stock_total", "x"}}), "invalid value for stock_total: must be a whole number"},
      {with({{"code", "AB-1"}}), "invalid coupon code"},
      {with({{"code", "ABC"}}), "invalid coupon code"},
      {with({{"code", std::string(17, 'A')}}), "invalid coupon code"},
      {with({{"category", std::string(65, 'c')}}), "请求参数不正确"},
  };
  for (const Case& c : refused) {
    Reply bad = Admin("POST", "/admin/mall/items", c.body);
    EXPECT_EQ(bad.status, 400) << c.body.dump();
    EXPECT_EQ(bad.detail(), c.detail) << c.body.dump();
  }
  // The two rows are the coupons of Spring and SPRING10. Creating an item also writes a
  // promo_codes row, so a refusal that came after that write would show up here as a third.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), 2);
  // The same route answers 403 when it is called as "user" instead of through the Admin helper.
  EXPECT_EQ(testing::Serve(*admin_tree_, "GET", "/api/v1/admin/mall/items", nullptr, "user").status, 403);
}

// The cases share one item and run in order, each starting from the stock the previous one left.
// Reordering them changes the expected numbers.
TEST_F(CouponMallTest, StockChangesKeepClaimedUnitsAndMoveMaxUses) {
  const std::int64_t item = Item(0, 10);
  // The item costs 0 points, so members seeded with no balance can claim it. Three different
  // members are used, one claim each.
  for (int i = 0; i < 3; ++i) ClaimMallCoupon(svc(), SeedMember(0), item);
  struct Case {
    Json stock;
    int status;
    std::int64_t total, remaining, maxUses;
  };
  // With 3 units claimed, a total of 5 leaves 5 - 3 = 2. A total of 2 leaves 0 rather than -1, and
  // max_uses stops at 3 so that the claimed coupons stay usable. The two refused values leave that
  // state alone. Going to 12 gives 12 - 3 = 9; working from the previous row's total minus
  // remaining (2 - 0) would give 10.
  const std::vector<Case> cases{
      {5, 200, 5, 2, 5}, {2, 200, 2, 0, 3}, {0, 400, 2, 0, 3}, {"many", 400, 2, 0, 3}, {12, 200, 12, 9, 12},
  };
  // Once the total is below the 3 claims, the claims themselves still count as taken.
  for (const Case& c : cases) {
    Reply r = Admin("PUT", "/admin/mall/items/" + std::to_string(item), Json{{"stock_total", c.stock}});
    EXPECT_EQ(r.status, c.status) << c.stock << r.body.dump();
    if (c.status == 400) {
      // Text fails while the number is being read, whereas 0 is read correctly and then fails the
      // range rule, hence two messages for the same field.
      EXPECT_EQ(r.detail(), c.stock.is_string() ? "invalid value for stock_total: must be a whole number"
                                                : "stock_total must be positive");
    }
    EXPECT_EQ(Scalar("SELECT stock_total FROM coupon_mall_items WHERE id = ?", {item}), c.total) << c.stock;
    EXPECT_EQ(Stock(item), c.remaining) << c.stock;
    EXPECT_EQ(Scalar("SELECT max_uses FROM promo_codes WHERE id = ?", {CouponOf(item)}), c.maxUses) << c.stock;
  }
  // An edit has its own reading of odd values: an empty title is stored as null, a claim limit of
  // 0 is kept, and "yes" counts as true for is_hot.
  Reply edit = Admin("PUT", "/admin/mall/items/" + std::to_string(item),
                     Json{{"title", ""}, {"max_claims_per_user", 0}, {"is_hot", "yes"}, {"status", "paused"}});
  ASSERT_EQ(edit.status, 200) << edit.body.dump();
  EXPECT_TRUE(edit.data()["title"].is_null());
  EXPECT_EQ(edit.data()["max_claims_per_user"], 0);
  EXPECT_EQ(edit.data()["is_hot"], 1);
  EXPECT_EQ(edit.data()["status"], "paused");
  // A blank status is refused, although a blank title was accepted just above, since an item has
  // to be in some state.
  EXPECT_EQ(Admin("PUT", "/admin/mall/items/" + std::to_string(item), Json{{"status", " "}}).status, 400);
  EXPECT_EQ(Admin("PUT", "/admin/mall/items/999999", Json{{"title", "x"}}).detail(), "mall item not found");
  EXPECT_EQ(Admin("DELETE", "/admin/mall/items/999999").detail(), "mall item not found");
  // An id that is not a number fails as a bad request before any lookup, so it gets 400 and not
  // the not-found message.
  EXPECT_EQ(Admin("PUT", "/admin/mall/items/abc", Json::object()).status, 400);
}

// Claims racing a stock change: whatever order the item lock gives them, remaining stays
// total - claims, never negative, and every claim sold fits the coupon's max_uses.
TEST_F(CouponMallTest, ClaimsRacingAStockChangeLoseNothing) {
  // Price and balance are both 10, so each member can pay for exactly one claim, and 15 members
  // compete for a stock that begins at 10.
  const std::int64_t item = Item(10, 10);
  std::vector<std::int64_t> users;
  for (int i = 0; i < 15; ++i) users.push_back(SeedMember(10));
  // Workers 0 to 14 claim and worker 15 raises the total to 12. The results are indexed by worker,
  // which is why out[15] is the outcome of the stock change.
  auto out = RunConcurrently(
      16,
      [&](int i) {
        if (i == 15) {
          AdminUpdateMallItem(svc(), item, Json{{"stock_total", 12}});
        } else {
          ClaimMallCoupon(svc(), users[i], item);
        }
      },
      DescribeOutcome);
  const std::int64_t claims = Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ?", {item});
  EXPECT_EQ(out[15], "ok");
  // If the 10 units sell out before the change lands, later claims fail until it does, so the
  // count can be 10, 11 or 12 depending on the interleaving. Asserting one exact number would make
  // the test flaky.
  EXPECT_GE(claims, 10);
  EXPECT_LE(claims, 12);
  EXPECT_EQ(Scalar("SELECT stock_total FROM coupon_mall_items WHERE id = ?", {item}), 12);
  EXPECT_EQ(Stock(item), 12 - claims);
  // The extra one is the stock change itself, which also reports "ok".
  EXPECT_EQ(CountOf(out, "ok"), claims + 1);
  // One points entry per stored claim shows that a claim refused for lack of stock did not leave a
  // charge in the log.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs"), claims);
  EXPECT_GE(Scalar("SELECT max_uses FROM promo_codes WHERE id = ?", {CouponOf(item)}), claims);
}

// Two items that differ in category, sort order, code and status let each filter single out one of
// them. The claims list is then tested with a claim whose item does not exist.
TEST_F(CouponMallTest, AdminListsFilterAndJoin) {
  const std::int64_t a = Item(0, 3, {{"category", "vps"}, {"sort_order", 2}, {"code", "FINDME1"}});
  const std::int64_t b = Item(0, 3, {{"sort_order", 1}});
  // Deleting an item does not remove its row: b is still listed below, and it is found under
  // status=paused.
  Admin("DELETE", "/admin/mall/items/" + std::to_string(b));
  using Ids = std::vector<std::int64_t>;
  auto ids = [&](const std::string& query) {
    Ids out;
    // The reply is held in a local because a range-for over a temporary's member result would,
    // before C++23, let the temporary die before the first iteration.
    const Reply r = Admin("GET", "/admin/mall/items" + query);
    for (const Json& row : r.data()["items"]) {
      out.push_back(row["id"].get<std::int64_t>());
    }
    return out;
  };
  // b comes first although it was created second: its sort_order of 1 beats a's 2.
  EXPECT_EQ(ids(""), (Ids{b, a}));
  EXPECT_EQ(ids("?status=paused"), (Ids{b}));
  // The encoded spaces around vps are stripped before comparing, and the next check finds FINDME1
  // from a lower-case part of it.
  EXPECT_EQ(ids("?category=%20vps%20"), (Ids{a}));
  EXPECT_EQ(ids("?keyword=findme"), (Ids{a}));

  const std::int64_t user = SeedMember(0);
  ClaimMallCoupon(svc(), user, a);
  // The row is inserted directly, bypassing the claim code, because it points at an item and a
  // coupon that do not exist. The admin list has to keep such a claim and show a null title; an
  // inner join would drop it and the total would be 1.
  InsertRow(pool(), "coupon_mall_claims", {{"mall_item_id", 424242}, {"promo_code_id", 424242}, {"user_id", user},
                                           {"status", "used"}});
  Reply claims = Admin("GET", "/admin/mall/claims");
  ASSERT_EQ(claims.data()["total"], 2);
  // The newest claim comes first, so the inserted row is at index 0 and the real claim at index 1.
  EXPECT_TRUE(claims.data()["items"][0]["mall_item_title"].is_null());
  EXPECT_EQ(claims.data()["items"][1]["mall_item_title"], "Coupon");
  EXPECT_EQ(Admin("GET", "/admin/mall/claims?mall_item_id=" + std::to_string(a)).data()["total"], 1);
  // An item id that cannot be read is ignored as a filter here, so both claims are returned
  // instead of a 400.
  EXPECT_EQ(Admin("GET", "/admin/mall/claims?mall_item_id=x").data()["total"], 2);
  EXPECT_EQ(Admin("GET", "/admin/mall/claims?status=used").data()["total"], 1);
}

// The user mall and the admin lists cost the same statements for 5 rows as for 100.
TEST_F(CouponMallTest, ListsCostTheSameStatementsForFiveAndOneHundredRows) {
  // MySQL keeps the Questions counter per session. With a single connection the lists and the
  // counter reads share one session, so the difference between two reads belongs to the list
  // alone.
  db::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
  // This second service runs on the one-connection pool. Seeding goes through svc() instead, so
  // its statements stay out of the count.
  const Service s = NewService(db::Handle(single), {}, logger_);
  const std::int64_t user = SeedMember(0);
  auto questions = [&] {
    // SHOW STATUS returns the variable's name in column 0 and its value in column 1, as text.
    return std::stoll(single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'")->Get<std::string>(1));
  };
  AdminListQuery page;
  // The page has to hold all 100 rows, otherwise the second measurement would cover no more rows
  // than the page allows.
  page.Limit = 100;
  auto statements = [&] {
    std::vector<std::int64_t> out;
    const std::vector<std::function<Json()>> lists{
        [&] { return ListMallItems(s, user, {}, 100, 0); },
        [&] { return AdminListMallItems(s, page, ""); },
        [&] { return AdminListMallClaims(s, page, std::nullopt); },
        [&] { return AdminListPromoCodes(s, page, "", std::nullopt); },
    };
    for (const auto& list : lists) {
      const std::int64_t before = questions();
      list();
      // The closing counter read counts itself, hence the extra minus 1: if the first read gives
      // 20 and the list sends 3 statements, the second read gives 24, and 24 - 20 - 1 = 3.
      out.push_back(questions() - before - 1);
    }
    return out;
  };
  // Every round makes a new item and lets the same user claim it, which adds an item, a coupon and
  // a claim at once, so all four lists grow together. The price is 0 because the user has no
  // points.
  auto stock = [&](int n) {
    for (int i = 0; i < n; ++i) ClaimMallCoupon(svc(), user, Item(0, 2, {{"max_claims_per_user", 9}}));
  };
  stock(5);
  const auto few = statements();
  stock(95);
  // This guards the comparison that follows: equal statement counts mean something only if the
  // second pass really returned 100 rows.
  EXPECT_EQ(ListMallItems(svc(), user, {}, 100, 0)["items"].size(), 100u);
  // The vectors are compared element by element, so one query per row in a single list is enough
  // to fail, and the index points to the list.
  EXPECT_EQ(statements(), few);
}

// The test follows one code, SAVE10, through create, refusals, update, filters and delete, with a
// second code, OFF, as its counterpart. The totals near the end depend on exactly these two rows
// existing.
TEST_F(CouponMallTest, PromoCodeEditor) {
  // Type, scope, discount level and the enabled flag are left out on purpose, so the checks below
  // pin their defaults.
  Reply made = Admin("POST", "/admin/promo-codes", Json{{"code", " save10 "}, {"value", 1000}, {"scope_ids", "[1,2]"}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const Json& view = made.data();
  // The number of keys is pinned, so adding a field to the view or dropping one has to be a
  // deliberate change here too.
  EXPECT_EQ(view.size(), 27u);
  EXPECT_EQ(view["code"], "SAVE10");
  EXPECT_EQ(view["type"], "fixed");
  EXPECT_EQ(view["scope"], "all");
  EXPECT_EQ(view["discount_level"], "order");
  // The create reply shows the list as an array although it was sent as text. The GET further down
  // shows the same field as the string "[1,2]", so clients see two shapes.
  EXPECT_EQ(view["scope_ids"], (Json{1, 2}));
  EXPECT_EQ(view["is_enabled"], true);
  EXPECT_EQ(view["applies_to_renewals"], true);
  EXPECT_FALSE(view["starts_at"].is_null());
  const std::string id = std::to_string(view["id"].get<std::int64_t>());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE claim_method = 'code'"), 1);

  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  // The duplicate check ignores case, so Save10 meets SAVE10. An unknown id gets a different
  // message from PUT than from GET and DELETE, and a path id that is not a number is a 400, not a
  // 404.
  const std::vector<Case> cases{
      {"POST", "", Json{{"code", "Save10"}}, 400, "promo code already exists"},
      {"POST", "", Json{{"code", "  "}, {"value", 1}}, 400, "promo code is required"},
      {"PUT", "/999999", Json{{"code", "X1"}}, 404, "promo code not found"},
      {"GET", "/999999", nullptr, 404, "record not found"},
      {"DELETE", "/999999", nullptr, 404, "record not found"},
      {"PUT", "/abc", Json::object(), 400, "请求参数不正确"},
  };
  for (const Case& c : cases) {
    Reply r = Admin(c.method, "/admin/promo-codes" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << c.path << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.method << c.path;
  }

  // OFF is saved without a value, which is allowed for the default type. Being disabled, it also
  // gives the status filters below something to tell apart from SAVE10.
  Reply other = Admin("POST", "/admin/promo-codes", Json{{"code", "OFF"}, {"is_enabled", false}});
  ASSERT_EQ(other.status, 200);
  Reply renamed = Admin("PUT", "/admin/promo-codes/" + std::to_string(other.data()["id"].get<std::int64_t>()),
                        Json{{"code", "save10"}});
  // A rename goes through the same case-blind uniqueness rule as a create.
  EXPECT_EQ(renamed.detail(), "promo code already exists");

  // Only the keys that are sent take part in the update. "Yes" is read as true, and a blank type
  // still reads back as fixed.
  Reply updated = Admin("PUT", "/admin/promo-codes/" + id, Json{{"expires_at", ""}, {"is_enabled", "Yes"}, {"type", ""}});
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.data()["value"], 1000);  // absent keys keep their columns
  EXPECT_EQ(updated.data()["is_enabled"], true);
  EXPECT_EQ(updated.data()["type"], "fixed");
  EXPECT_EQ(Admin("GET", "/admin/promo-codes/" + id).data()["scope_ids"], "[1,2]");

  // The lambda's plain return type makes a copy of the number, so nothing refers to the reply once
  // it has gone.
  auto total = [&](const std::string& query) { return Admin("GET", "/admin/promo-codes" + query).data()["total"]; };
  EXPECT_EQ(total(""), 2);
  EXPECT_EQ(total("?status=all"), 2);
  EXPECT_EQ(total("?status=active"), 1);
  EXPECT_EQ(total("?status=disabled"), 1);
  // A status word that is not known acts as no filter and returns both codes.
  EXPECT_EQ(total("?status=whatever"), 2);
  // SAVE10 is active and OFF is disabled, so applying both conditions would match nothing. The
  // total of 1 shows that one parameter takes precedence over the other.
  EXPECT_EQ(total("?enabled=false&status=active"), 1);
  // When both words are sent, keyword decides: "sav" finds SAVE10 although "nomatch" finds
  // nothing.
  EXPECT_EQ(total("?search=nomatch&keyword=sav"), 1);

  EXPECT_EQ(Admin("DELETE", "/admin/promo-codes/" + id).data(), (Json{{"deleted", true}, {"id", std::stoll(id)}}));
  EXPECT_EQ(total(""), 1);
}

// A coupon is priced at checkout by its type word and, for a percent, by the percent off: a word
// checkout does not know (any case, a look-alike letter) would take the points and discount
// nothing, and a percent over 100 would give the server away. Both are refused naming the field,
// with nothing stored; the words as written are stored and discount as typed.
TEST_F(CouponMallTest, CouponTermsAreTheOnesCheckoutPrices) {
  // Type and value are left out here because each case merges in its own terms.
  const Json item{{"title", "T"}, {"points_price", 10}, {"stock_total", 5}};
  struct Case {
    Json terms;
    std::string field;
  };
  // The look-alike literal is written in two pieces because E is a hex digit: joined up, it would
  // be swallowed by the escape before it.
  const std::vector<Case> refused{
      {{{"type", "percent"}, {"value", 500}}, "value"},   {{{"type", "percent"}, {"value", 150}}, "value"},
      {{{"type", "Percent"}, {"value", 50}}, "type"},
      {{{"type", "bogus"}, {"value", 50}}, "type"},       {{{"type", "\xef\xbc\xb0" "ERCENT"}, {"value", 50}}, "type"},
      {{{"type", "FIXED"}, {"value", 500}}, "type"},
      // A coupon for new users only is not opened to everyone by a switch that cannot be read.
      {{{"type", "fixed"}, {"value", 500}, {"new_users_only", "maybe"}}, "new_users_only"},
      {{{"type", "fixed"}, {"value", 500}, {"new_users_only", 2}}, "new_users_only"},
  };
  // This valid code is the target of the refused updates. It is created before the rows are
  // counted, so the expected count stays constant through the loop.
  Reply kept = Admin("POST", "/admin/promo-codes", Json{{"code", "KEEP"}, {"type", "percent"}, {"value", 30}});
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  const std::string keptPath = "/admin/promo-codes/" + std::to_string(kept.data()["id"].get<std::int64_t>());
  const Json stored = Admin("GET", keptPath).data();
  const std::int64_t codes = Scalar("SELECT COUNT(*) FROM promo_codes");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.terms.dump());
    Json mall = item;
    mall.update(c.terms);
    Json promo{{"code", "NEW"}};
    promo.update(c.terms);
    // Each set of terms goes through three doors: a new mall item, a new promo code and an update
    // of the stored one. A rule enforced in only one or two of them fails here.
    for (const auto& [path, body] : {std::pair{std::string("/admin/mall/items"), mall},
                                     std::pair{std::string("/admin/promo-codes"), promo},
                                     std::pair{keptPath, c.terms}}) {
      Reply r = Admin(path == keptPath ? "PUT" : "POST", path, body);
      EXPECT_EQ(r.status, 400) << path << r.body.dump();
      EXPECT_TRUE(r.detail().starts_with("invalid value for " + c.field + ": ")) << path << r.detail();
    }
    // A mall item brings a promo_codes row with it, so this count also catches a coupon left
    // behind by a refused item.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), codes);
    EXPECT_EQ(Admin("GET", keptPath).data(), stored);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items"), 0);
  // Which lines a promo code discounts is read as checkout compares it, too.
  for (const Json& words : {Json{{"scope", "Product"}}, Json{{"scope", "ALL"}}, Json{{"discount_level", "PRODUCT"}},
                            Json{{"discount_level", "item"}}}) {
    // Each object has a single key, so its first key is the field the message has to name.
    const std::string field = words.begin().key();
    Json promo{{"code", "NEW"}, {"value", 100}};
    promo.update(words);
    for (const auto& [method, path, body] : {std::tuple{"POST", std::string("/admin/promo-codes"), promo},
                                             std::tuple{"PUT", keptPath, words}}) {
      Reply r = Admin(method, path, body);
      EXPECT_EQ(r.status, 400) << words.dump() << r.body.dump();
      EXPECT_TRUE(r.detail().starts_with("invalid value for " + field + ": ")) << r.detail();
    }
    EXPECT_EQ(Admin("GET", keptPath).data(), stored);
  }

  // Stored as typed, and discounting as typed: 50 % and 5.00 off a 10.00 order.
  for (const Json& terms : {Json{{"type", "percent"}, {"value", 50}}, Json{{"type", "fixed"}, {"value", 500}}}) {
    SCOPED_TRACE(terms.dump());
    Json mall = item;
    mall.update(terms);
    Reply made = Admin("POST", "/admin/mall/items", mall);
    ASSERT_EQ(made.status, 200) << made.body.dump();
    // The type becomes part of the code so that the two rounds do not collide on the unique code.
    Json promo{{"code", "OK" + terms["type"].get<std::string>()}};
    promo.update(terms);
    Reply code = Admin("POST", "/admin/promo-codes", promo);
    ASSERT_EQ(code.status, 200) << code.body.dump();
    // The coupon behind the mall item and the promo code are both loaded from the table, so what
    // is priced is the stored row and not the reply.
    for (std::int64_t id : {CouponOf(made.data()["id"].get<std::int64_t>()), code.data()["id"].get<std::int64_t>()}) {
      const PromoCode coupon = *db::FindByID<PromoCode>(pool(), id);
      EXPECT_EQ(coupon.Type, terms["type"]);
      // Both terms give the same figure on 1000: half of it is 500, and the fixed value is 500.
      EXPECT_EQ(discountAmount(1000, coupon), 500);
    }
  }
}

// An override coupon's value is what the customer pays: a save that makes a coupon an override
// without naming that value would sell for the 0 it defaults to (a new code) or for a number
// typed as another kind of term (50 % off read as 0.50 to pay). It is refused naming the value,
// with nothing stored; an override typed with its value, 0 included, is stored as typed.
TEST_F(CouponMallTest, AnOverrideCouponNamesWhatIsPaid) {
  const std::int64_t codes = Scalar("SELECT COUNT(*) FROM promo_codes");
  Reply unnamed = Admin("POST", "/admin/promo-codes", Json{{"code", "FREEBIE"}, {"type", "override"}});
  EXPECT_EQ(unnamed.status, 400) << unnamed.body.dump();
  EXPECT_TRUE(unnamed.detail().starts_with("invalid value for value: ")) << unnamed.detail();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), codes);

  // The percent code gives the retype something to misread: changing only its type would turn 50
  // percent into a price of 50.
  Reply half = Admin("POST", "/admin/promo-codes", Json{{"code", "HALF"}, {"type", "percent"}, {"value", 50}});
  ASSERT_EQ(half.status, 200) << half.body.dump();
  const std::string path = "/admin/promo-codes/" + std::to_string(half.data()["id"].get<std::int64_t>());
  Reply retyped = Admin("PUT", path, Json{{"type", "override"}});
  EXPECT_EQ(retyped.status, 400) << retyped.body.dump();
  EXPECT_TRUE(retyped.detail().starts_with("invalid value for value: ")) << retyped.detail();
  EXPECT_EQ(Admin("GET", path).data()["type"], "percent");

  // An override discounts the order down to its value: 800 to pay is 200 off 1000, and 0 to pay is
  // the full 1000 off. The explicit 0 is accepted because it was named.
  for (std::int64_t pays : {800, 0}) {
    Reply typed = Admin("PUT", path, Json{{"type", "override"}, {"value", pays}});
    ASSERT_EQ(typed.status, 200) << typed.body.dump();
    const PromoCode coupon = *db::FindByID<PromoCode>(pool(), typed.data()["id"].get<std::int64_t>());
    EXPECT_EQ(discountAmount(1000, coupon), 1000 - pays);
  }
  // Its value changed alone keeps it an override at the new price.
  Reply repriced = Admin("PUT", path, Json{{"value", 900}});
  ASSERT_EQ(repriced.status, 200) << repriced.body.dump();
  EXPECT_EQ(repriced.data()["value"], 900);
}

// Numbers and dates staff type are stored as meant or refused naming the field, with nothing
// stored: never read as 0 (a free item, no cap, unlimited uses) or as no expiry.
TEST_F(CouponMallTest, StaffNumbersAndDatesAreReadOrRefused) {
  const Json item{{"title", "T"}, {"value", 100}, {"points_price", 10}, {"stock_total", 5}};
  const Json promo{{"code", "P"}, {"value", 100}};
  // The body is taken by value, so the shared item and promo stay as declared for the next case.
  auto with = [](Json body, const Json& change) {
    for (const auto& [k, v] : change.items()) body[k] = v;
    return body;
  };
  struct Case {
    std::string path;
    Json change;
    std::string field;
  };
  // The values cover decimal text, a number beyond the 64-bit range (1e19 against about 9.2e18), a
  // boolean, fractions, a negative limit, a date without a time and a date written as a number.
  // For value and the amount fields even tidy text such as "100" or "5000" is refused.
  const std::vector<Case> refused{
      {"/admin/mall/items", {{"points_price", "1000.00"}}, "points_price"},
      {"/admin/mall/items", {{"points_price", 1e19}}, "points_price"},
      {"/admin/mall/items", {{"points_price", true}}, "points_price"},
      {"/admin/mall/items", {{"points_price", 0.5}}, "points_price"},
      {"/admin/mall/items", {{"value", "100"}}, "value"},
      {"/admin/mall/items", {{"max_uses_per_user", "1.0"}}, "max_uses_per_user"},
      {"/admin/mall/items", {{"threshold_amount", "5000"}}, "threshold_amount"},
      {"/admin/mall/items", {{"max_discount_amount", "x"}}, "max_discount_amount"},
      {"/admin/mall/items", {{"max_claims_per_user_per_day", -1}}, "max_claims_per_user_per_day"},
      {"/admin/mall/items", {{"expires_at", "2026-12-31"}}, "expires_at"},
      {"/admin/promo-codes", {{"max_uses_per_user", "1.0"}}, "max_uses_per_user"},
      {"/admin/promo-codes", {{"max_uses", 1e19}}, "max_uses"},
      {"/admin/promo-codes", {{"max_uses", "100.0"}}, "max_uses"},
      {"/admin/promo-codes", {{"min_order_amount", "5000"}}, "min_order_amount"},
      {"/admin/promo-codes", {{"max_discount_amount", "x"}}, "max_discount_amount"},
      {"/admin/promo-codes", {{"value", 9.5}}, "value"},
      {"/admin/promo-codes", {{"expires_at", "2026-12-31"}}, "expires_at"},
      {"/admin/promo-codes", {{"starts_at", 20261231}}, "starts_at"},
  };
  const std::int64_t stocked = Item(1000, 5);
  const std::string stockedPath = "/admin/mall/items/" + std::to_string(stocked);
  // max_uses is set to 3 so that a refused update that read its value as 0 or as unlimited would
  // show up in the stored view.
  Reply made = Admin("POST", "/admin/promo-codes", with(promo, {{"code", "KEEP"}, {"max_uses", 3}}));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string promoPath = "/admin/promo-codes/" + std::to_string(made.data()["id"].get<std::int64_t>());
  const Json storedPromo = Admin("GET", promoPath).data();
  const std::int64_t codes = Scalar("SELECT COUNT(*) FROM promo_codes");
  const std::int64_t items = Scalar("SELECT COUNT(*) FROM coupon_mall_items");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.change.dump());
    const bool mall = c.path == "/admin/mall/items";
    Reply created = Admin("POST", c.path, with(mall ? item : promo, c.change));
    EXPECT_EQ(created.status, 400) << created.body.dump();
    EXPECT_TRUE(created.detail().starts_with("invalid value for " + c.field + ": ")) << created.detail();
    // The same value in an update of a stored row changes nothing.
    if (mall && (c.field == "points_price" || c.field == "max_claims_per_user_per_day")) {
      Reply updated = Admin("PUT", stockedPath, c.change);
      EXPECT_EQ(updated.status, 400) << updated.body.dump();
      EXPECT_EQ(Scalar("SELECT points_price FROM coupon_mall_items WHERE id = ?", {stocked}), 1000);
    }
    if (!mall) {
      Reply updated = Admin("PUT", promoPath, c.change);
      EXPECT_EQ(updated.status, 400) << updated.body.dump();
      // Comparing the whole view catches a change to any field it shows, not just to the one that
      // was refused.
      EXPECT_EQ(Admin("GET", promoPath).data(), storedPromo);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), codes);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items"), items);
  }
  // An update to "1500.00" leaves the price; 1500 is taken as it is.
  EXPECT_EQ(Admin("PUT", stockedPath, Json{{"points_price", "1500.00"}}).status, 400);
  EXPECT_EQ(Scalar("SELECT points_price FROM coupon_mall_items WHERE id = ?", {stocked}), 1000);
  ASSERT_EQ(Admin("PUT", stockedPath, Json{{"points_price", 1500}}).status, 200);
  EXPECT_EQ(Scalar("SELECT points_price FROM coupon_mall_items WHERE id = ?", {stocked}), 1500);
  // Stored as meant: a customer without points cannot claim the priced item.
  EXPECT_EQ(Outcome([&] { ClaimMallCoupon(svc(), SeedMember(0), stocked); }), "400 积分不足，当前可用 0，仍需 1500");
  // A promo code typed with whole numbers and a full date is stored as it was typed.
  Reply exact = Admin("POST", "/admin/promo-codes",
                      with(promo, {{"code", "EXACT"}, {"max_uses_per_user", 1.0}, {"max_uses", 100},
                                   {"expires_at", "2026-12-31T23:59:59+08:00"}}));
  // The limit of 1.0 passes because it is a JSON number with a whole value, while the text "1.0"
  // was refused above.
  ASSERT_EQ(exact.status, 200) << exact.body.dump();
  EXPECT_EQ(exact.data()["max_uses_per_user"], 1);
  EXPECT_EQ(exact.data()["max_uses"], 100);
  // Times come back in UTC: 23:59:59 at +08:00 is 15:59:59Z on the same day.
  EXPECT_EQ(exact.data()["expires_at"], "2026-12-31T15:59:59Z");
}

// Who may claim an item is compared byte for byte by the claim and folded by the lists: a scope
// other than the two words, exactly, is refused on a new item and on a stored one, nothing written.
TEST_F(CouponMallTest, MallScopeIsOneOfItsWordsAsWritten) {
  const Json item{{"title", "T"}, {"value", 100}, {"points_price", 10}, {"stock_total", 5}};
  // The stored item starts with the narrower scope, so an update that wrongly fell back to public
  // would widen who can claim it.
  const std::int64_t stored = Item(10, 5, {{"scope", "agent_subordinates"}});
  const std::string path = "/admin/mall/items/" + std::to_string(stored);
  const std::int64_t items = Scalar("SELECT COUNT(*) FROM coupon_mall_items");
  const std::int64_t codes = Scalar("SELECT COUNT(*) FROM promo_codes");
  // The words differ from the accepted ones by case, by a space in place of the underscore, or
  // altogether.
  for (const char* scope : {"Agent_Subordinates", "PUBLIC", "agent subordinates", "everyone"}) {
    SCOPED_TRACE(scope);
    Json body = item;
    body["scope"] = scope;
    Reply created = Admin("POST", "/admin/mall/items", body);
    EXPECT_EQ(created.status, 400) << created.body.dump();
    EXPECT_EQ(created.detail(), "invalid value for scope: must be public or agent_subordinates");
    Reply updated = Admin("PUT", path, Json{{"scope", scope}});
    EXPECT_EQ(updated.status, 400) << updated.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items"), items);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), codes);
  // BINARY makes MySQL compare bytes. Under a case-insensitive collation a plain comparison would
  // also accept Agent_Subordinates and hide a bad write.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items WHERE id = ? AND BINARY scope = 'agent_subordinates'",
                   {stored}),
            1);
  Json body = item;
  // Surrounding spaces are the one tolerated difference: they are removed before the comparison,
  // so what is stored is the exact word.
  body["scope"] = " public ";
  Reply taken = Admin("POST", "/admin/mall/items", body);
  ASSERT_EQ(taken.status, 200) << taken.body.dump();
  EXPECT_EQ(taken.data()["scope"], "public");
  // A valid scope still goes through on the same stored item, so the refusals above came from the
  // words and not from a locked field.
  EXPECT_EQ(Admin("PUT", path, Json{{"scope", "public"}}).status, 200);
}

// A promo code's id lists (who may use it, what an order must hold, what it applies to) are read
// at checkout as sets of ids, an empty set meaning anyone or anything: a list typed so that the
// reader would find other ids, or none, is refused naming the field with nothing stored; one it
// reads exactly is stored.
TEST_F(CouponMallTest, PromoCodeIDListsAreReadOrRefused) {
  const std::int64_t codes = Scalar("SELECT COUNT(*) FROM promo_codes");
  // Among these are broken JSON, a comma list without brackets, a leading zero, objects in place
  // of ids, fractions, an id beyond 64 bits, and zero or negative ids. Read loosely, several would
  // shrink to an empty set and open the code to everyone.
  const std::vector<Json> refused{"[12",   "u12",  "1,2",   "010", Json::array({"abc"}), Json::array({12.5}),
                                  Json::array({true}), Json::array({1e19}), Json::array({Json{{"id", 12}}}),
                                  Json{{"12", true}}, Json::array({0}), Json::array({-5}), 12.5};
  for (const char* field : {"allowed_user_ids", "required_product_ids", "scope_ids"}) {
    for (const Json& typed : refused) {
      SCOPED_TRACE(std::string(field) + " = " + typed.dump());
      // The same code is used for every attempt. That works because none is stored; if one were,
      // the following attempts would fail as duplicates with another message.
      Reply r = Admin("POST", "/admin/promo-codes", Json{{"code", "LISTED"}, {"value", 100}, {field, typed}});
      EXPECT_EQ(r.status, 400) << r.body.dump();
      EXPECT_TRUE(r.detail().starts_with("invalid value for " + std::string(field) + ": ")) << r.detail();
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), codes);
    }
  }
  struct Kept {
    Json typed;
    std::set<std::int64_t> ids;
  };
  // A bare id, a numeric string and a whole-valued float all count as ids. An empty array, null
  // and a blank string are accepted as a deliberate empty list.
  const std::vector<Kept> kept{{Json::array({12, 13}), {12, 13}}, {"[12, 13]", {12, 13}}, {"12", {12}},
                               {12, {12}},     {Json::array({"12", 13.0}), {12, 13}},  {Json::array(), {}},
                               {nullptr, {}},  {" ", {}}};
  int n = 0;
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.typed.dump());
    // Codes are unique, so each stored case needs its own: KEPT1, KEPT2 and so on.
    const std::string code = "KEPT" + std::to_string(++n);
    Reply r = Admin("POST", "/admin/promo-codes", Json{{"code", code}, {"value", 100}, {"allowed_user_ids", k.typed}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // The column is read raw and passed to parseIntSet, so the check covers what the reader makes
    // of the stored text and not how the reply displays it. It may be NULL, hence GetOpt.
    auto row = db::Handle(pool()).QueryRow("SELECT allowed_user_ids FROM promo_codes WHERE code = ?", {code});
    ASSERT_TRUE(row);
    EXPECT_EQ(parseIntSet(row->GetOpt<std::string>(0)), k.ids);
  }
}

// A member coupon of value 500 and 3 uses, used once: deleting it gives back 10000 points, once,
// however many deletes arrive together; its terms cannot be edited.
TEST_F(CouponMallTest, DeletingAMemberCouponRefundsTheUnusedPointsOnce) {
  // The coupon costs its full worth in advance: 500 x 3 uses takes all 15000 points, which is 10
  // points per unit of value. With one use spent, 500 x 2 x 10 = 10000 comes back.
  const std::int64_t member = SeedMember(15000);
  PromotionCouponCreateRequest req;
  req.Code = "MEM500";
  req.Value = 500;
  req.MaxUses = 3;
  const std::int64_t coupon = CreatePromotionCoupon(svc(), member, req)["coupon"]["id"].get<std::int64_t>();
  EXPECT_EQ(Points(member), 0);
  // The use is written straight into the row, which spares the test a whole order.
  db::Handle(pool()).Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {coupon});

  const std::string path = "/admin/promo-codes/" + std::to_string(coupon);
  EXPECT_EQ(Admin("PUT", path, Json{{"value", 5000}}).detail(), "member coupon terms cannot be changed");
  // Sending value again is fine as long as it equals the stored 500, so an editor that posts the
  // whole form can still change the description.
  EXPECT_EQ(Admin("PUT", path, Json{{"value", 500}, {"description", "same terms"}}).status, 200);

  // All 16 deletes aim at the same row. The one that gets it refunds and removes it, and the other
  // 15 find nothing, so the refund depends on having really deleted the row.
  auto out = RunConcurrently(16, [&](int) { AdminDeletePromoCode(svc(), coupon); }, DescribeOutcome);
  EXPECT_EQ(CountOf(out, "ok"), 1);
  EXPECT_EQ(CountOf(out, "404 record not found"), 15);
  EXPECT_EQ(Points(member), 10000);
  // The balance alone could hide a refund that was made and then reversed; a single log entry
  // shows that it was booked once.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND change_type = 'activity_gift'", {member}), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), 0);
}

}  // namespace
}  // namespace orv::commerce
