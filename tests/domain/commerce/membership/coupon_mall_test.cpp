// The customer coupon mall: listing with its filters and `claimed` flags, the claim and each of
// its refusals, and concurrent claims on the real database.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/commerce/membership/coupon_mall.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "coupon_mall_fixture.h"

namespace orv::commerce {
namespace {

using testing::CountOf;
using testing::CouponMallTest;
using testing::DescribeOutcome;
using testing::Outcome;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::RunConcurrently;
using testsupport::SeedUser;

// Exercises the mall by two routes: HTTP requests sent as a customer or administrator, and direct
// calls to ClaimMallCoupon, whose result Outcome turns into "ok" or a status with its message. The
// tests then read points, stock, claims and point logs back from the database, so a correct reply
// over wrong rows still fails. States that are awkward to reach through the routes are written
// with SQL before the claim. The racing tests collect one outcome string per task and count them,
// then check that money and stock agree with those counts.
std::vector<std::int64_t> ListedIDs(const Reply& r) {
  std::vector<std::int64_t> ids;
  // Keeps the order of the reply, so comparing the result with a list checks the sorting as well
  // as the filtering.
  for (const Json& row : r.data()["items"]) ids.push_back(row["id"].get<std::int64_t>());
  return ids;
}

TEST_F(CouponMallTest, ClaimChargesOnceMarksTheItemAndRefusesASecondClaim) {
  const std::int64_t user = SeedMember(1000);
  // The code is posted in lower case and comes back as MALL300 in the listing and in the claim.
  const std::int64_t item = Item(300, 5, {{"code", "mall300"}});

  Reply listed = As(user, "GET", "/promotion/mall/items");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.data()["total"], 1);
  EXPECT_EQ(listed.data()["items"][0]["claimed"], false);
  EXPECT_EQ(listed.data()["items"][0]["code"], "MALL300");

  Reply claim = As(user, "POST", "/promotion/mall/claim", Json{{"mall_item_id", item}});
  ASSERT_EQ(claim.status, 200) << claim.body.dump();
  EXPECT_EQ(claim.data()["code"], "MALL300");
  EXPECT_EQ(claim.data()["points_paid"], 300);
  EXPECT_EQ(claim.data()["available_points"], 700);
  // One unit and one price are taken: 5 - 1 = 4 in stock and 1000 - 300 = 700 points.
  EXPECT_EQ(Stock(item), 4);
  EXPECT_EQ(Points(user), 700);
  // The ref_no is built from the item id and the user id, so this finds the log row of exactly
  // this claim; a count of 1 shows the charge was logged once.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND change_type = 'points_use' AND ref_no = ?",
                   {user, "mall:claim:" + std::to_string(item) + ":" + std::to_string(user)}),
            1);
  EXPECT_EQ(As(user, "GET", "/promotion/mall/items").data()["items"][0]["claimed"], true);

  Reply again = As(user, "POST", "/promotion/mall/claim", Json{{"mall_item_id", item}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "coupon already claimed");

  Reply mine = As(user, "GET", "/promotion/mall/my-claims");
  ASSERT_EQ(mine.data()["items"].size(), 1u);
  EXPECT_EQ(mine.data()["items"][0]["id"], claim.data()["claim_id"]);
  EXPECT_EQ(mine.data()["items"][0]["status"], "claimed");
  EXPECT_EQ(mine.data()["items"][0]["title"], "Coupon");
  // The claim is still unspent, so the status filter has to leave it out.
  EXPECT_EQ(As(user, "GET", "/promotion/mall/my-claims?status=used").data()["items"].size(), 0u);

  // Once checkout has used the claim, the flag clears.
  InsertRow(pool(), "coupon_mall_claims", {{"mall_item_id", item}, {"promo_code_id", CouponOf(item)},
                                           {"user_id", user}, {"status", "used"}});
  // Marks the bought claim used too, so the user now has two used claims and no unspent one. The
  // flag still reads false, which shows that it follows unspent claims and not whether a claim was
  // ever made.
  db::Handle(pool()).Exec("UPDATE coupon_mall_claims SET status = 'used' WHERE user_id = ?", {user});
  EXPECT_EQ(As(user, "GET", "/promotion/mall/items").data()["items"][0]["claimed"], false);
  // The helper behind a single item must agree with the flag in the listing.
  EXPECT_FALSE(mallItemClaimed(svc(), user, item));
}

// Every refusal leaves no trace: points, stock and claims stay as they were.
TEST_F(CouponMallTest, RefusalsLeavePointsStockAndClaimsAlone) {
  // The item is made by a function of the user because the limit cases also have to insert earlier
  // claims for that same user.
  struct Case {
    std::string name;
    std::function<std::int64_t(std::int64_t user)> item;  // makes the item for the user
    std::string expected;
  };
  // Each member below is put on L1, so an item that requires level 2 is out of reach; L2 exists so
  // that this requirement refers to a real level.
  const std::int64_t level1 = SeedLevel("L1", 1, 0, true);
  SeedLevel("L2", 2, 100000, true);
  // The points message quotes the full price, not the shortfall: with 1000 points and a price of
  // 5000 it says 5000, not 4000.
  std::vector<Case> cases{
      {"too few points", [&](std::int64_t) { return Item(5000, 3); }, "400 积分不足，当前可用 1000，仍需 5000"},
      {"disabled coupon",
       [&](std::int64_t) {
         const std::int64_t id = Item(10, 3);
         // Changes the coupon row alone and leaves the mall item as created, so the refusal has to
         // come from the check on the coupon itself.
         db::Handle(pool()).Exec("UPDATE promo_codes SET is_enabled = 0 WHERE id = ?", {CouponOf(id)});
         return id;
       },
       "400 coupon is unavailable"},
      {"expired coupon",
       [&](std::int64_t) {
         const std::int64_t id = Item(10, 3);
         // The coupon stays enabled here; the past date by itself must make it unavailable.
         db::Handle(pool()).Exec("UPDATE promo_codes SET expires_at = '2020-01-01' WHERE id = ?", {CouponOf(id)});
         return id;
       },
       "400 coupon is unavailable"},
      {"paused item",
       [&](std::int64_t) {
         const std::int64_t id = Item(10, 3);
         // Deleting through the route pauses the item and keeps its row, which is why Stock can
         // still read it after the refusal. The claim then answers 404, unlike the 400 for a bad
         // coupon.
         EXPECT_EQ(Admin("DELETE", "/admin/mall/items/" + std::to_string(id)).data()["status"], "paused");
         return id;
       },
       "404 mall item not found"},
      {"no stock",
       [&](std::int64_t) {
         const std::int64_t id = Item(10, 3);
         db::Handle(pool()).Exec("UPDATE coupon_mall_items SET stock_remaining = 0 WHERE id = ?", {id});
         return id;
       },
       "400 coupon is out of stock"},
      {"level too low", [&](std::int64_t) { return Item(10, 3, {{"required_member_level", 2}}); },
       "403 member level is not enough"},
      {"agent-only item of another agent",
       [&](std::int64_t) { return Item(10, 3, {{"scope", "agent_subordinates"}}); },
       "403 coupon is only available for agent subordinates"},
      {"total limit reached, earlier claims used",
       [&](std::int64_t user) {
         // Two used claims fill the limit of 2. They are used, so the refusal for an unspent claim
         // does not apply, and they are dated 2020, so they do not belong to today; the total
         // limit is left as the reason.
         const std::int64_t id = Item(10, 5, {{"max_claims_per_user", 2}});
         for (int i = 0; i < 2; ++i) {
           InsertRow(pool(), "coupon_mall_claims",
                     {{"mall_item_id", id}, {"promo_code_id", CouponOf(id)}, {"user_id", user}, {"status", "used"},
                      {"created_at", "2020-01-01 00:00:00"}});
         }
         return id;
       },
       "400 coupon claim limit reached"},
      {"daily limit reached",
       [&](std::int64_t user) {
         const std::int64_t id = Item(10, 5, {{"max_claims_per_user", 0}, {"max_claims_per_user_per_day", 1}});
         // Writes the zero straight to the row, so the total limit is 0 whatever the route made of
         // the posted value. The refusal then has to come from the daily limit, and 0 has to mean
         // no total limit.
         db::Handle(pool()).Exec("UPDATE coupon_mall_items SET max_claims_per_user = 0 WHERE id = ?", {id});
         // Sets no created_at, unlike the 2020 rows of the case before, and has to count towards
         // today's limit of 1.
         InsertRow(pool(), "coupon_mall_claims",
                   {{"mall_item_id", id}, {"promo_code_id", CouponOf(id)}, {"user_id", user}, {"status", "used"}});
         return id;
       },
       "400 daily coupon claim limit reached"},
  };
  for (const Case& c : cases) {
    // A new member for each case keeps claims and logs of earlier cases out of the per-user
    // counts.
    const std::int64_t user = SeedMember(1000);
    db::Handle(pool()).Exec("UPDATE user_memberships SET member_level_id = ? WHERE user_id = ?", {level1, user});
    // The item must be made before the counts are taken, since making it may change stock or
    // insert claims. In the daily limit case the count starts at 1 and must still be 1 afterwards.
    const std::int64_t item = c.item(user);
    const std::int64_t stock = Stock(item);
    const std::int64_t claims = Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE user_id = ?", {user});
    EXPECT_EQ(Outcome([&] { ClaimMallCoupon(svc(), user, item); }), c.expected) << c.name;
    EXPECT_EQ(Points(user), 1000) << c.name;
    EXPECT_EQ(Stock(item), stock) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE user_id = ?", {user}), claims) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 0) << c.name;
  }
}

TEST_F(CouponMallTest, FreeItemsCostNothingAndLevelsAtTheBarPass) {
  const std::int64_t level2 = SeedLevel("Gold", 2, 0, true);
  const std::int64_t user = SeedMember(40);
  db::Handle(pool()).Exec("UPDATE user_memberships SET member_level_id = ? WHERE user_id = ?", {level2, user});
  // The required level equals the member's level 2, so the comparison has to include equality.
  const std::int64_t free = Item(0, 2, {{"required_member_level", 2}});
  Json claim = ClaimMallCoupon(svc(), user, free);
  EXPECT_EQ(claim["points_paid"], 0);
  EXPECT_EQ(claim["available_points"], 40);
  // A price of 0 writes no point log, yet the claim row itself is stored, with points_paid 0.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 0);
  EXPECT_EQ(Scalar("SELECT points_paid FROM coupon_mall_claims WHERE user_id = ?", {user}), 0);
  // A user without a membership row gets one created inside the claim.
  const std::int64_t fresh = SeedUser(pool());
  EXPECT_EQ(Outcome([&] { ClaimMallCoupon(svc(), fresh, Item(0, 1)); }), "ok");
}

TEST_F(CouponMallTest, AgentItemsAreSeenAndClaimedOnlyByTheAgentsCustomers) {
  const std::int64_t agent = 1;  // the administrator of the admin routes issues the items
  const std::int64_t customer = SeedUser(pool(), {{"bound_agent_id", agent}});
  // Bound to agent 1001, so this user does have an agent, just not the one who issued the item.
  const std::int64_t otherCustomer = SeedUser(pool(), {{"bound_agent_id", agent + 1000}});
  const std::int64_t loner = SeedUser(pool());
  const std::int64_t pub = Item(0, 3);
  const std::int64_t own = Item(0, 3, {{"scope", "agent_subordinates"}});

  using Ids = std::vector<std::int64_t>;
  // The order is checked too: own was made after pub and is listed ahead of it.
  EXPECT_EQ(ListedIDs(As(customer, "GET", "/promotion/mall/items")), (Ids{own, pub}));
  EXPECT_EQ(ListedIDs(As(customer, "GET", "/promotion/mall/items?scope=agent_subordinates")), (Ids{own}));
  EXPECT_EQ(ListedIDs(As(otherCustomer, "GET", "/promotion/mall/items")), (Ids{pub}));
  EXPECT_EQ(ListedIDs(As(loner, "GET", "/promotion/mall/items")), (Ids{pub}));
  // A user without an agent gets an empty page with total 0, not an error.
  Reply none = As(loner, "GET", "/promotion/mall/items?scope=agent_subordinates");
  EXPECT_EQ(none.data(), (Json{{"items", Json::array()}, {"total", 0}}));

  EXPECT_EQ(Outcome([&] { ClaimMallCoupon(svc(), customer, own); }), "ok");
  // Hiding the item from the list is not enough: a user who knows its id is refused by the claim
  // itself.
  EXPECT_EQ(Outcome([&] { ClaimMallCoupon(svc(), otherCustomer, own); }),
            "403 coupon is only available for agent subordinates");
  // No user row exists for this id, so the request fails as unauthenticated before any listing is
  // made.
  EXPECT_EQ(As(999999, "GET", "/promotion/mall/items").status, 401);
}

TEST_F(CouponMallTest, ListFiltersAndOrders) {
  const std::int64_t user = SeedMember(0);
  // Sort order and price rise together over the three items (1, 3, 5 and 10, 100, 900). The
  // default order puts the highest sort_order first and sort_by=points the lowest price first, so
  // the two results are exact reverses and cannot be confused.
  const std::int64_t cheap = Item(10, 3, {{"sort_order", 1}, {"category", "vps"}, {"is_hot", true}});
  const std::int64_t dear = Item(900, 3, {{"sort_order", 5}, {"title", "Big saver"}, {"type", "percent"}, {"value", 50}});
  const std::int64_t mid = Item(100, 3, {{"sort_order", 3}, {"expires_at", "2099-01-01T00:00:00Z"}});
  const std::int64_t gone = Item(50, 3);
  // A sold-out item must stay out of each list below and out of the total.
  db::Handle(pool()).Exec("UPDATE coupon_mall_items SET stock_remaining = 0 WHERE id = ?", {gone});

  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string query;
    Ids expected;
  };
  // Values that cannot be used are ignored, as with sort_by=whatever, is_hot=maybe, or a negative
  // or non-numeric price bound, but an unknown scope matches nothing. A limit of 0 still returns
  // one row. The q filter finds "saver" in a title and "vps" in a category.
  const std::vector<Case> cases{
      {"", {dear, mid, cheap}},
      {"?sort_by=points", {cheap, mid, dear}},
      {"?sort_by=whatever", {dear, mid, cheap}},
      {"?min_points=100", {dear, mid}},
      {"?min_points=100&max_points=500", {mid}},
      {"?min_points=-5&max_points=abc", {dear, mid, cheap}},
      {"?is_hot=yes", {cheap}},
      {"?is_hot=maybe", {dear, mid, cheap}},
      {"?q=saver", {dear}},
      {"?q=vps", {cheap}},
      {"?type=percent", {dear}},
      {"?scope=other", {}},
      {"?limit=0", {dear}},
      {"?limit=2&offset=1", {mid, cheap}},
  };
  for (const Case& c : cases) {
    Reply r = As(user, "GET", "/promotion/mall/items" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(ListedIDs(r), c.expected) << c.query;
  }
  // The total counts all matches, not the rows on the page: 3 with a limit of 1.
  EXPECT_EQ(As(user, "GET", "/promotion/mall/items?limit=1").data()["total"], 3);
  EXPECT_EQ(As(user, "POST", "/promotion/mall/claim", "{not json").status, 400);
  // An id sent as text is refused rather than converted to a number.
  EXPECT_EQ(As(user, "POST", "/promotion/mall/claim", Json{{"mall_item_id", "1"}}).status, 400);
}

// 20 users race for a stock of 3: exactly 3 claims, each winner charged once, stock never
// below 0.
TEST_F(CouponMallTest, TwentyUsersRacingForThreeUnitsGetExactlyThree) {
  const std::int64_t item = Item(100, 3);
  std::vector<std::int64_t> users;
  // Each user holds exactly the price, so a winner ends at 0 and the count of zero balances below
  // equals the number of winners.
  for (int i = 0; i < 20; ++i) users.push_back(SeedMember(100));
  auto out = RunConcurrently(20, [&](int i) { ClaimMallCoupon(svc(), users[i], item); }, DescribeOutcome);
  EXPECT_EQ(CountOf(out, "ok"), 3);
  EXPECT_EQ(CountOf(out, "400 coupon is out of stock"), 17);
  EXPECT_EQ(Stock(item), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ?", {item}), 3);
  // Counts logs over the whole table, so a charge to any of the 17 losers would show.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE available_points = 0"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE available_points < 0"), 0);
}

TEST_F(CouponMallTest, OneUserClaimingSixteenTimesAtOnceGetsOneClaim) {
  // Stock of 10, a limit of 5 and 1000 points would each allow more than one claim, so the 15
  // refusals can only come from the rule against a second unspent claim.
  const std::int64_t item = Item(100, 10, {{"max_claims_per_user", 5}});
  const std::int64_t user = SeedMember(1000);
  auto out = RunConcurrently(16, [&](int) { ClaimMallCoupon(svc(), user, item); }, DescribeOutcome);
  EXPECT_EQ(CountOf(out, "ok"), 1);
  EXPECT_EQ(CountOf(out, "400 coupon already claimed"), 15);
  EXPECT_EQ(Stock(item), 9);
  EXPECT_EQ(Points(user), 900);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 1);
}

// Points for exactly one item, sixteen different items claimed at once: the membership lock
// lets one through.
TEST_F(CouponMallTest, ExactlyEnoughPointsForOneOfSixteenItems) {
  std::vector<std::int64_t> items;
  // Each task claims its own item, so a lock on the item row would not make them wait for each
  // other; they share just the user's membership.
  for (int i = 0; i < 16; ++i) items.push_back(Item(250, 1));
  const std::int64_t user = SeedMember(250);
  auto out = RunConcurrently(16, [&](int i) { ClaimMallCoupon(svc(), user, items[i]); }, DescribeOutcome);
  EXPECT_EQ(CountOf(out, "ok"), 1);
  // The losers report 0 points available, which means they read the balance after the winner's
  // charge and not the 250 they all started with.
  EXPECT_EQ(CountOf(out, "400 积分不足，当前可用 0，仍需 250"), 15);
  EXPECT_EQ(Points(user), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE user_id = ?", {user}), 1);
  // One unit of sixteen is gone, so a refused claim has not kept the stock of its item.
  EXPECT_EQ(Scalar("SELECT SUM(stock_remaining) FROM coupon_mall_items"), 15);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE balance_after < 0"), 0);
}

// A coupon with fewer uses left than its item's stock: sixteen claimants at once get exactly the
// uses left (counting claims not yet spent), and nobody's points go below zero.
TEST_F(CouponMallTest, ClaimsStopAtTheUsesTheCouponHasLeft) {
  const std::int64_t item = Item(100, 10);
  // 5 uses, 1 spent, 1 held by an earlier claim not yet spent: 3 left for the mall.
  db::Handle(pool()).Exec("UPDATE promo_codes SET max_uses = 5, used_count = 1 WHERE id = ?", {CouponOf(item)});
  // Inserted directly, so this claim lowers neither stock nor points and writes no log. That is
  // why the stock below is 10 - 3 = 7 and there are 3 logs, but 3 + 1 = 4 unspent claims.
  InsertRow(pool(), "coupon_mall_claims",
            {{"mall_item_id", item}, {"promo_code_id", CouponOf(item)}, {"user_id", SeedMember(0)},
             {"points_paid", 100}, {"status", "claimed"}});
  std::vector<std::int64_t> users;
  for (int i = 0; i < 16; ++i) users.push_back(SeedMember(100));
  auto out = RunConcurrently(16, [&](int i) { ClaimMallCoupon(svc(), users[i], item); }, DescribeOutcome);
  EXPECT_EQ(CountOf(out, "ok"), 3) << ::testing::PrintToString(out);
  // The same message as for empty stock, although 7 units remain: here the coupon's uses have run
  // out.
  EXPECT_EQ(CountOf(out, "400 coupon is out of stock"), 13);
  EXPECT_EQ(Stock(item), 7);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE status = 'claimed'"), 4);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE available_points < 0"), 0);
}

// A member's mall coupon may not list more claims than it has uses.
TEST_F(CouponMallTest, AListingBeyondTheCouponsUsesIsRefused) {
  const std::int64_t member = SeedMember(100000);
  PromotionCouponCreateRequest req;
  req.Value = 100;
  req.MaxUses = 3;
  req.ClaimMethod = "mall";
  req.PointsPrice = 50;
  req.StockTotal = 4;
  EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), member, req); }), "400 上架库存不能超过优惠券可用次数");
  // The refusal must leave nothing half made: no coupon, no mall item and no points taken.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items"), 0);
  EXPECT_EQ(Points(member), 100000);
  // Stock equal to the uses is accepted, so the bound is inclusive, and nothing else in the
  // request was at fault.
  req.StockTotal = 3;
  EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), member, req); }), "ok");
}

// However a coupon ends (its owner disables it, an administrator disables or deletes it), the
// claims bought and not yet spent are cancelled and their points given back, once.
TEST_F(CouponMallTest, EndingACouponRefundsItsOutstandingClaimsOnce) {
  const std::vector<std::string> ways = {"owner disable", "admin disable", "admin delete"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    const std::int64_t owner = SeedMember(100000);
    PromotionCouponCreateRequest req;
    req.Value = 100;
    req.MaxUses = 5;
    req.ClaimMethod = "mall";
    req.PointsPrice = 70;
    req.StockTotal = 5;
    const Json created = CreatePromotionCoupon(svc(), owner, req);
    const std::int64_t coupon = created["coupon"]["id"].get<std::int64_t>();
    // The reply spells the key "id" under coupon but "ID" under mall_item.
    const std::int64_t item = created["mall_item"]["ID"].get<std::int64_t>();
    // Both can pay for exactly one claim at 70, so a balance of 0 or 70 later tells directly
    // whether a refund was made.
    const std::int64_t spent = SeedMember(70), held = SeedMember(70);
    ClaimMallCoupon(svc(), spent, item);
    ClaimMallCoupon(svc(), held, item);
    db::Handle(pool()).Exec("UPDATE coupon_mall_claims SET status = 'used' WHERE user_id = ?", {spent});
    const std::string path = "/admin/promo-codes/" + std::to_string(coupon);
    // Ends the coupon twice in the same way; a second round that refunded again would leave the
    // holder with 140 points and two refund logs.
    for (int again = 0; again < 2; ++again) {
      if (way == "owner disable") {
        DisablePromotionCoupon(svc(), owner, coupon);
      } else if (way == "admin disable") {
        EXPECT_EQ(Admin("PUT", path, Json{{"is_enabled", false}}).status, 200);
      } else {
        Admin("DELETE", path);
      }
    }
    EXPECT_EQ(Points(held), 70);
    // The used claim bought something already spent, so it keeps its status and its price is not
    // returned.
    EXPECT_EQ(Points(spent), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND change_type = 'points_refund'", {held}), 1);
    EXPECT_EQ(Scalar("SELECT status = 'cancelled' FROM coupon_mall_claims WHERE user_id = ?", {held}), 1);
    EXPECT_EQ(Scalar("SELECT status = 'used' FROM coupon_mall_claims WHERE user_id = ?", {spent}), 1);
  }
}

// Claims racing the owner's disable: each claim either stands on an enabled coupon or is
// cancelled and refunded once; no points are lost or made.
TEST_F(CouponMallTest, ClaimsRacingADisableAreEachValidOrRefundedOnce) {
  const std::int64_t owner = SeedMember(1000000);
  PromotionCouponCreateRequest req;
  req.Value = 100;
  // Uses, stock and points suffice for all sixteen claimants, so a refusal can only be caused by
  // the disable.
  req.MaxUses = 16;
  req.ClaimMethod = "mall";
  req.PointsPrice = 100;
  req.StockTotal = 16;
  const Json created = CreatePromotionCoupon(svc(), owner, req);
  const std::int64_t coupon = created["coupon"]["id"].get<std::int64_t>();
  const std::int64_t item = created["mall_item"]["ID"].get<std::int64_t>();
  std::vector<std::int64_t> users;
  for (int i = 0; i < 16; ++i) users.push_back(SeedMember(100));
  auto out = RunConcurrently(
      17,
      [&](int i) {
        // Tasks 0 to 15 claim, each for its own user, and task 16 is the owner's disable.
        if (i == 16) {
          DisablePromotionCoupon(svc(), owner, coupon);
        } else {
          ClaimMallCoupon(svc(), users[static_cast<std::size_t>(i)], item);
        }
      },
      DescribeOutcome);
  for (const std::string& o : out) {
    // Which refusal a late claim gets depends on whether it first finds the item closed or the
    // coupon disabled, so both are accepted.
    EXPECT_TRUE(o == "ok" || o == "404 mall item not found" || o == "400 coupon is unavailable") << o;
  }
  EXPECT_EQ(out[16], "ok");
  // Every claim written was cancelled by the disable and refunded once; every claimant is whole.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE status <> 'cancelled'"), 0);
  const std::int64_t claims = Scalar("SELECT COUNT(*) FROM coupon_mall_claims");
  // One "ok" belongs to the disable itself. If six claims got in first there are seven "ok"
  // outcomes, six claim rows and six refunds.
  EXPECT_EQ(claims, CountOf(out, "ok") - 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE change_type = 'points_refund'"), claims);
  // Refused users never paid and winners went 100 - 100 + 100, so both end at 100.
  for (std::int64_t u : users) EXPECT_EQ(Points(u), 100) << u;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE available_points < 0"), 0);
}

}  // namespace
}  // namespace orv::commerce
