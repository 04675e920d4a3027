// The agent portal and the administrators' agent routes over HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "agents_fixture.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/lock_probe.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using testsupport::InsertRow;
using testsupport::SeedUser;

// ---- portal ----

TEST_F(AgentsTest, OverviewOfAUserWithoutAgentRow) {
  // The user has no user_agents row, yet the overview answers 200 with zero figures and a usable
  // invite code.
  const std::int64_t user = SeedUser(pool());
  Reply r = As(user, "GET", "/agent/me");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  EXPECT_TRUE(d["agent"].is_null());
  for (const char* key : {"customer_count", "pending_profit", "total_sales", "total_profit"}) {
    EXPECT_EQ(d[key], 0) << key;
  }
  EXPECT_FALSE(d["invite_code"].get<std::string>().empty());
  // Pins the number of keys, so a field added to or dropped from the overview shows up here.
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(Do("GET", "/agent/me").status, 401);
}

TEST_F(AgentsTest, OverviewCountsOnlyPendingAndFrozenProfitAndShowsTier) {
  // The tier is disabled on purpose, to show that the overview looks it up without the enabled
  // filter of the public tier list.
  const std::int64_t tier = SeedTier("gold", {{"enabled", false}});
  auto [user, agent] = SeedAgent("active", tier, {{"total_sales", 900}, {"total_profit", 90}});
  int order = 0;
  // The amounts are chosen so that a wrong filter gives a telling sum. Pending and frozen profit
  // make 10 + 20 = 30; counting settled would give 430, counting reversed 830, and counting the
  // subsidy a negative figure.
  for (auto [type, status, delta] : std::vector<std::tuple<std::string, std::string, int>>{
           {"agent_profit", "pending", 10}, {"agent_profit", "frozen", 20}, {"agent_profit", "settled", 400},
           {"agent_profit", "reversed", 800}, {"agent_subsidy", "pending", -5000}}) {
    InsertRow(pool(), "agent_settlements", {{"order_id", ++order}, {"order_no", "S" + std::to_string(order)},
                                            {"settlement_type", type}, {"user_id", user},
                                            {"status", status}, {"delta_amount", delta}});
  }
  BindCustomer(user, SeedUser(pool()));
  const Json d = As(user, "GET", "/agent/me").data();
  EXPECT_EQ(d["pending_profit"], 30);
  EXPECT_EQ(d["customer_count"], 1);
  EXPECT_EQ(d["total_sales"], 900);
  EXPECT_EQ(d["agent"]["id"], agent);
  EXPECT_EQ(d["agent"]["agent_tier"]["code"], "gold");  // disabled tiers still show here
}

TEST_F(AgentsTest, TierListIsPublicAndEnabledOnly) {
  // Seeded in reverse of the expected order, so insertion order alone would fail the checks below.
  SeedTier("b", {{"sort_order", 2}});
  SeedTier("a", {{"sort_order", 1}});
  SeedTier("off", {{"enabled", false}});
  Reply r = Do("GET", "/agent/tiers");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.data().size(), 2u);
  EXPECT_EQ(r.data()[0]["code"], "a");
  EXPECT_EQ(r.data()[1]["code"], "b");
}

TEST_F(AgentsTest, ApplyStoresTrimmedTierAndKeepsEarlierReason) {
  SeedTier("gold");
  const std::int64_t user = SeedUser(pool());
  Reply r = As(user, "POST", "/agent/apply", Json{{"tier", " gold "}, {"reason", "many friends"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "pending");
  EXPECT_EQ(r.data()["apply_tier"], "gold");
  // Applying only records the wanted tier in apply_tier; no tier is assigned until an
  // administrator approves.
  EXPECT_TRUE(r.data()["agent_tier"].is_null());

  // The second application leaves out the reason and adds channels. The stored reason survives,
  // the channels are filled in, and the same row is reused.
  r = As(user, "POST", "/agent/apply", Json{{"tier", "gold"}, {"channels", "forum"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["apply_reason"], "many friends");
  EXPECT_EQ(r.data()["apply_channels"], "forum");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_agents WHERE user_id = ?", {user}), 1);
}

TEST_F(AgentsTest, ApplyRefusals) {
  // A newly seeded user does not reach level 1, so this tier exists but is out of his reach: 403,
  // as opposed to the 400 for a disabled or unknown one.
  const std::int64_t gold = SeedTier("gold", {{"min_member_level", 1}});
  SeedTier("free");
  SeedTier("off", {{"enabled", false}});
  struct Case {
    std::string tier;
    std::string existingStatus;  // "" for no agent row
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"gold", "", 403, "member level is not enough"},
           {"off", "", 400, "agent tier does not exist"},
           {"nope", "", 400, "agent tier does not exist"},
           {"free", "risk_locked", 400, "agent is risk locked"},
           {"free", "active", 200, ""},
           {"free", "rejected", 200, ""},
       }) {
    std::int64_t user = SeedUser(pool());
    std::int64_t agent = 0;
    if (!c.existingStatus.empty()) {
      // The row starts on gold, a tier other than the one applied for, so the success branch can
      // tell a kept tier from an overwritten one.
      agent = InsertRow(pool(), "user_agents", {{"user_id", user}, {"status", c.existingStatus},
                                                {"agent_tier_id", gold}, {"risk_reason", "why"}});
    }
    Reply r = As(user, "POST", "/agent/apply", Json{{"tier", c.tier}});
    EXPECT_EQ(r.status, c.status) << c.tier << " " << c.existingStatus << " " << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail);
      // A refusal must leave things as they were: an existing row keeps its status, and a user
      // without a row does not gain one.
      if (agent) EXPECT_EQ(Agent(agent).Status, c.existingStatus);
      else EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_agents WHERE user_id = ?", {user}), 0);
    } else {
      EXPECT_EQ(Agent(agent).Status, "pending");
      EXPECT_EQ(Agent(agent).AgentTierID, gold);  // the tier stays until a review
    }
  }
  // A body that is not a JSON object is refused before any tier is looked at.
  EXPECT_EQ(As(SeedUser(pool()), "POST", "/agent/apply", Json("{bad")).status, 400);
}

TEST_F(AgentsTest, CustomersOnlyForActiveOrObservingAgents) {
  // Each of these statuses has an agent row, so the 403 comes from the status and not from a
  // missing row.
  for (const char* status : {"pending", "risk_locked", "rejected", "suspended"}) {
    auto [user, agent] = SeedAgent(status, std::nullopt);
    Reply r = As(user, "GET", "/agent/customers");
    EXPECT_EQ(r.status, 403) << status;
    EXPECT_EQ(r.detail(), "agent is not active");
  }
  auto [user, agent] = SeedAgent("observing", std::nullopt);
  const std::int64_t c1 = SeedUser(pool(), {{"nickname", "Ann"}, {"balance", 123}});
  const std::int64_t c2 = SeedUser(pool());
  BindCustomer(user, c1);
  BindCustomer(user, c2);
  BindCustomer(user, 999999);  // a customer whose user row is gone
  // The limit cuts the page but not the total. The total is 2 although three bindings were made,
  // since the one without a user row is not counted.
  Reply r = As(user, "GET", "/agent/customers?limit=1");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total"], 2);
  ASSERT_EQ(r.data()["items"].size(), 1u);
  // A limit that is no number is not an error; the request still returns rows. Offset 1 skips c2,
  // the later binding, and so lands on c1: the newest comes first.
  r = As(user, "GET", "/agent/customers?limit=x&offset=1");
  const Json& item = r.data()["items"][0];
  EXPECT_EQ(item["customer_user_id"], c1);
  EXPECT_EQ(item["customer"]["nickname"], "Ann");
  EXPECT_EQ(item["customer"]["balance"], 123);
  // The customer's fields are nested under "customer" and must not also appear flattened on the
  // item.
  EXPECT_FALSE(item.contains("customer_nickname"));
}

TEST_F(AgentsTest, SettlementsOfAnyBeneficiary) {
  const std::int64_t user = SeedUser(pool());
  // A user who is no agent gets an empty page, not a 403 as on the customers route.
  EXPECT_EQ(As(user, "GET", "/agent/settlements").data(), (Json{{"items", Json::array()}, {"total", 0}}));
  // A member commission, not an agent profit, and still for a user without an agent row: the list
  // goes by the beneficiary's user id alone.
  InsertRow(pool(), "agent_settlements", {{"order_id", 7}, {"order_no", "S7"}, {"settlement_type", "member_commission"},
                                          {"user_id", user}, {"status", "frozen"}, {"delta_amount", 5}});
  Reply r = As(user, "GET", "/agent/settlements");
  EXPECT_EQ(r.data()["total"], 1);
  EXPECT_EQ(r.data()["items"][0]["order_no"], "S7");
  Reply code = As(user, "GET", "/agent/invite-code");
  ASSERT_EQ(code.status, 200);
  EXPECT_EQ(code.data().size(), 3u);
  EXPECT_FALSE(code.data()["invite_code"].get<std::string>().empty());
}

// ---- administration ----

TEST_F(AgentsTest, ReviewRefusalsWriteNothing) {
  const std::int64_t off = SeedTier("off", {{"enabled", false}});
  auto [user, agent] = SeedAgent("pending", std::nullopt);
  const std::string path = "/agents/" + std::to_string(agent) + "/review";
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // All cases run against the same pending agent. That works only because each is refused without
  // a write, which the checks after the loop confirm.
  for (const Case& c : std::vector<Case>{
           {{{"action", "approve"}}, 400, "请选择代理档位"},
           {{{"action", "approve"}, {"agent_tier_id", off}}, 400, "代理档位不存在或已禁用"},
           // A tier id with a fraction names no tier: it is not read as the tier below it.
           {{{"action", "approve"}, {"agent_tier_id", off + 0.5}}, 400,
            "invalid value for agent_tier_id: must be a whole number of at least 0"},
           {{{"action", "approve"}, {"agent_tier_id", "1x"}}, 400,
            "invalid value for agent_tier_id: must be an id (a whole number of at least 1)"},
           {{{"action", "reject"}}, 400, "请填写拒绝原因"},
           {{{"status", "pending"}}, 400, "不支持的代理审核动作"},
       }) {
    Reply r = Admin("POST", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(Agent(agent).Status, "pending");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_status_logs"), 0);
  // The body is a complete rejection, so the request gets past the checks on reason and action and
  // fails on the unknown agent.
  EXPECT_EQ(Admin("POST", "/agents/999999/review", Json{{"action", "reject"}, {"remark", "x"}}).detail(),
            "代理记录不存在");
  EXPECT_EQ(Admin("GET", "/agents/999999").status, 404);
  // An id that is not a number is a bad request, unlike a well-formed id that matches nothing,
  // which gives 404 above.
  EXPECT_EQ(Admin("GET", "/agents/abc").status, 400);
  EXPECT_EQ(Do("GET", "/admin/agents", nullptr, "user").status, 403);
}

TEST_F(AgentsTest, ApproveSetsTierMembershipCodeAndLogsTheOperator) {
  const std::int64_t gold = SeedTier("gold");
  // Starts from a rejected agent with old texts, to show that a rejection can be reversed and that
  // approval clears both the reject reason and the remark.
  auto [user, agent] = SeedAgent("rejected", std::nullopt, {{"reject_reason", "old"}, {"remark", "old"}});
  // Exercises the lenient input: the decision may come under "status" as well as "action", in
  // upper case, and the tier id may be a string of digits.
  Reply r = Admin("POST", "/agents/" + std::to_string(agent) + "/review",
                  Json{{"status", "APPROVED"}, {"agent_tier_id", std::to_string(gold)}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "active");
  EXPECT_EQ(r.data()["agent_tier"]["code"], "gold");
  EXPECT_TRUE(r.data()["reject_reason"].is_null());
  EXPECT_TRUE(r.data()["remark"].is_null());
  // The reply carries an empty status_logs array, so the entry written by this approval is read
  // from the table below.
  EXPECT_EQ(r.data()["status_logs"], Json::array());
  EXPECT_EQ(r.data()["user"]["id"], user);
  // Approval also writes the tier's code to the user's membership row, which the seed had not
  // created.
  EXPECT_EQ(MembershipTier(user), "gold");
  auto log = pool().QueryRow(
      "SELECT source, operator_id, before_status, after_status, after_tier_id FROM agent_status_logs WHERE agent_id = ?",
      {agent});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Get<std::string>(0), "admin");
  EXPECT_EQ(log->Get<std::int64_t>(1), 1);
  EXPECT_EQ(log->Get<std::string>(2), "rejected");
  EXPECT_EQ(log->Get<std::string>(3), "active");
  EXPECT_EQ(log->Get<std::int64_t>(4), gold);

  // Reject with only a remark: the remark is reason, review message and remark.
  r = Admin("POST", "/agents/" + std::to_string(agent) + "/review", Json{{"action", "Reject"}, {"remark", "spam"}});
  EXPECT_EQ(r.data()["status"], "rejected");
  EXPECT_EQ(r.data()["reject_reason"], "spam");
  EXPECT_EQ(r.data()["review_message"], "spam");
  // One entry for the approval and one for the rejection.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_status_logs WHERE agent_id = ?", {agent}), 2);
}

TEST_F(AgentsTest, ManualActions) {
  const std::int64_t gold = SeedTier("gold");
  const std::int64_t silver = SeedTier("silver");
  const std::int64_t off = SeedTier("off", {{"enabled", false}});
  auto [user, agent] = SeedAgent("active", gold);
  const std::string path = "/agents/" + std::to_string(agent) + "/action";

  // Both the reason and the action are bad here, and the reason is reported: it is checked first.
  // With a reason given, the next request reaches the action check.
  EXPECT_EQ(Admin("POST", path, Json{{"action", "bogus"}}).detail(), "请填写调整原因");
  EXPECT_EQ(Admin("POST", path, Json{{"action", "bogus"}, {"reason", "r"}}).detail(), "不支持的代理人工动作");
  EXPECT_EQ(Admin("POST", path, Json{{"action", "assign_tier"}, {"reason", "r"}}).detail(), "请选择代理档位");
  // Observing needs no tier, but a tier sent along is still validated, and a disabled one stops
  // the whole action before the status changes.
  EXPECT_EQ(Admin("POST", path, Json{{"action", "observe"}, {"reason", "r"}, {"agent_tier_id", off}}).detail(),
            "代理档位不存在或已禁用");
  EXPECT_EQ(Agent(agent).Status, "active");

  Reply r = Admin("POST", path, Json{{"action", "lock"}, {"reason", "chargebacks"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "risk_locked");
  EXPECT_EQ(r.data()["risk_reason"], "chargebacks");
  EXPECT_FALSE(r.data()["risk_locked_at"].is_null());

  // Restoring lifts the lock, clears the risk reason and lock time, and moves the agent to the
  // given tier in one request; the membership code follows.
  r = Admin("POST", path, Json{{"action", "restore"}, {"reason", "cleared"}, {"agent_tier_id", silver}});
  EXPECT_EQ(r.data()["status"], "active");
  EXPECT_TRUE(r.data()["risk_reason"].is_null());
  EXPECT_TRUE(r.data()["risk_locked_at"].is_null());
  EXPECT_EQ(r.data()["agent_tier_id"], silver);
  EXPECT_EQ(MembershipTier(user), "silver");

  r = Admin("PUT", "/agents/" + std::to_string(agent) + "/tier", Json{{"agent_tier_id", gold}});
  EXPECT_EQ(r.data()["agent_tier_id"], gold);
  EXPECT_EQ(MembershipTier(user), "gold");
  // Lock, restore and tier change make three entries. The four refused requests above added none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_status_logs WHERE agent_id = ?", {agent}), 3);
}

// An agent row is part of its owner's account: a plain admin moves none of an administrator's,
// and the refusal writes nothing (agent row, membership tier code, status log).
TEST_F(AgentsTest, APlainAdminMovesNoAdministratorsAgentRow) {
  const std::int64_t gold = SeedTier("gold");
  const std::int64_t silver = SeedTier("silver");
  // One administrative request with the agent status and membership tier code expected once it is
  // carried out. Rejecting and locking leave the code at gold; only the tier change alters it.
  struct Move {
    std::string method, verb;
    Json body;
    std::string status, code;  // after the move
  };
  const std::vector<Move> moves{
      {"POST", "review", Json{{"action", "reject"}, {"reject_reason", "spam"}}, "rejected", "gold"},
      {"PUT", "tier", Json{{"agent_tier_id", silver}}, "active", "silver"},
      {"POST", "action", Json{{"action", "lock"}, {"reason", "chargebacks"}}, "risk_locked", "gold"},
  };
  // Gathers the agent row, the membership code and the log count into one value, so a single
  // comparison shows whether a refused request touched any of the three.
  auto state = [](std::int64_t user, std::int64_t agent) {
    return Json{{"agent", *mapFromJSON(Agent(agent))},
                {"tier", MembershipTier(user).value_or("")},
                {"logs", Scalar("SELECT COUNT(*) FROM agent_status_logs WHERE agent_id = ?", {agent})}};
  };
  // The role of the agent row's owner, with the status a plain admin gets when acting on it.
  struct Target {
    std::string role;
    int plainAdmin;
  };
  for (const Target& t : std::vector<Target>{{"super_admin", 403}, {"admin", 403}, {"user", 200}}) {
    for (const Move& m : moves) {
      SCOPED_TRACE(t.role + " " + m.verb);
      // Every combination gets its own user and agent, since a move that succeeds changes the row
      // and would spoil the starting state of the next one.
      const std::int64_t user = SeedUser(pool(), {{"role", t.role}});
      const std::int64_t agent =
          InsertRow(pool(), "user_agents", {{"user_id", user}, {"status", "active"}, {"agent_tier_id", gold}});
      // Seeds the membership code to match the agent's tier, so that a lost or wrongly changed
      // code can be seen.
      InsertRow(pool(), "user_memberships", {{"user_id", user}, {"agent_tier", "gold"}});
      const std::string path = "/admin/agents/" + std::to_string(agent) + "/" + m.verb;
      const Json before = state(user, agent);

      Reply r = Do(m.method, path, m.body, "admin");
      ASSERT_EQ(r.status, t.plainAdmin) << r.body.dump();
      if (t.plainAdmin == 403) {
        EXPECT_EQ(r.detail(), "Insufficient permissions");
        EXPECT_EQ(state(user, agent), before);
        // The same request by a super_admin succeeds, which shows that the refusal came from the
        // caller's role and not from the body or the agent's state.
        r = Do(m.method, path, m.body, "super_admin");
        ASSERT_EQ(r.status, 200) << r.body.dump();
      }
      EXPECT_EQ(Agent(agent).Status, m.status);
      EXPECT_EQ(MembershipTier(user), m.code);
      // Exactly one entry in either case: the refused attempt, where there was one, logged
      // nothing.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_status_logs WHERE agent_id = ?", {agent}), 1);
    }
  }
}

TEST_F(AgentsTest, TierEditorRefusesBadValuesAndWritesNothing) {
  // Gives the "GOLD" case below something to collide with: codes are compared without regard to
  // case.
  SeedTier("gold");
  const std::string rate = "must be a whole number from 0 to 10000";
  const std::string atLeast0 = "must be a whole number of at least 0";
  struct Case {
    Json body;
    std::string detail;
  };
  // Apart from the cases about the code itself, each body has a valid code and one bad field, so
  // the error can come only from that field. Range errors name the field and its limits; unknown
  // columns and bad codes get the general message.
  for (const Case& c : std::vector<Case>{
           {{{"code", "a"}, {"cost_rate", -1}}, "invalid value for cost_rate: " + rate},
           {{{"code", "a"}, {"cost_rate", 10001}}, "invalid value for cost_rate: " + rate},
           {{{"code", "a"}, {"monthly_sales_required", -5}}, "invalid value for monthly_sales_required: " + atLeast0},
           {{{"code", "a"}, {"observe_days", -1}}, "invalid value for observe_days: " + atLeast0},
           {{{"code", "a"}, {"cost_rate", "many"}}, "invalid value for cost_rate: " + rate},
           // A number typed as text is refused too, not read as its digits.
           {{{"code", "a"}, {"max_monthly_subsidy_cents", "500"}}, "invalid value for max_monthly_subsidy_cents: " + atLeast0},
           {{{"code", "a"}, {"freeze_days", 1.5}}, "invalid value for freeze_days: " + atLeast0},
           {{{"code", "a"}, {"no_such_column", 1}}, "请求参数不正确"},
           {{{"code", "  "}}, "请求参数不正确"},
           {{{"name", "no code"}}, "请求参数不正确"},
           {{{"code", "GOLD"}}, "请求参数不正确"},
       }) {
    Reply r = Admin("POST", "/agent-tiers", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Only the seeded gold tier remains, so none of the refused bodies created a row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_tiers"), 1);

  // The limits themselves are accepted: 10000 is the highest rate, where 10001 was refused, and 0
  // days is the lowest. The code is stored trimmed.
  Reply r = Admin("POST", "/agent-tiers", Json{{"code", " silver "}, {"cost_rate", 10000}, {"observe_days", 0}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["code"], "silver");
  const std::string path = "/agent-tiers/" + std::to_string(r.data()["id"].get<std::int64_t>());
  // The check for a taken code applies to updates as well as to creation.
  EXPECT_EQ(Admin("PUT", path, Json{{"code", "gold"}}).status, 400);
  // An update may carry a single field; the code need not be sent again.
  EXPECT_EQ(Admin("PUT", path, Json{{"cost_rate", 500}}).data()["cost_rate"], 500);
  EXPECT_EQ(Admin("GET", "/agent-tiers?search=silv").data()["total"], 1);
  EXPECT_EQ(Admin("DELETE", path).data()["deleted"], true);
  EXPECT_EQ(Admin("DELETE", path).status, 404);
}

// A tier an agent holds is not deleted under him: his customers' orders would record no agent and
// his coupons be refused while he is still shown on it. The delete is refused naming how many
// hold it, disabled or not, and goes through once they are moved.
TEST_F(AgentsTest, AHeldTierIsNotDeletedUnderItsAgents) {
  const std::int64_t gold = SeedTier("gold", {{"cost_rate", 8000}});
  const std::int64_t silver = SeedTier("silver", {{"cost_rate", 9000}});
  auto [agentUser, agent] = SeedAgent("active", gold);
  // A second holder, and a rejected one: every row pointing at the tier counts, whatever its
  // status, hence the 2 in the expected message.
  SeedAgent("rejected", gold);
  const std::string goldPath = "/agent-tiers/" + std::to_string(gold);
  const std::string held = "该代理档位仍有 2 个代理在使用，请先停用该档位，或把这些代理移到其他档位后再删除";
  // The null entry tries the delete on the tier as seeded; the second entry disables the tier
  // first. Both must be refused, and the tier is left disabled for the purchase below.
  for (const Json& change : {Json(nullptr), Json{{"enabled", false}}}) {
    if (!change.is_null()) ASSERT_EQ(Admin("PUT", goldPath, change).status, 200);
    Reply r = Admin("DELETE", goldPath);
    EXPECT_EQ(r.status, 409) << r.body.dump();
    EXPECT_EQ(r.detail(), held);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_tiers WHERE id = ?", {gold}), 1);
  }

  // The agent's customer buys: the order still records the agent on his tier.
  const std::int64_t customer = testsupport::SeedUser(pool(), {{"balance", 1000}, {"bound_agent_id", agentUser}});
  const std::int64_t product = testsupport::SeedProduct(pool(), {}, "monthly", 6).product_id;
  CheckoutRequest req;
  req.CartItemIDs = {testsupport::InsertRow(pool(), "cart_items",
                                            {{"user_id", customer}, {"product_id", product}, {"cycle", "monthly"}})};
  // Checkout is called directly on the service with the cart row inserted above. The tier is
  // disabled by now, and the order must record it all the same.
  const std::int64_t order = Checkout(*service_, customer, req).OrderID;
  auto recorded = pool().QueryRow("SELECT agent_id, agent_tier_id FROM orders WHERE id = ?", {order});
  // The order's agent_id is likewise the agent's user id; the tier id stands beside it as its own
  // column.
  EXPECT_EQ(recorded->GetOpt<std::int64_t>(0), agentUser);
  EXPECT_EQ(recorded->GetOpt<std::int64_t>(1), gold);

  // Moved to another tier (the rejected applicant's row too), the tier goes.
  ASSERT_EQ(Admin("PUT", "/agents/" + std::to_string(agent) + "/tier", Json{{"agent_tier_id", silver}}).status, 200);
  pool().Exec("UPDATE user_agents SET agent_tier_id = ? WHERE agent_tier_id = ?", {silver, gold});
  Reply gone = Admin("DELETE", goldPath);
  EXPECT_EQ(gone.status, 200) << gone.body.dump();
  // A repeated delete finds no row and answers 404, not 409.
  EXPECT_EQ(Admin("DELETE", goldPath).status, 404);
  EXPECT_EQ(Agent(agent).AgentTierID, silver);
}

// A delete that meets a tier being given to an agent waits for that move and then finds the tier
// held; the agent is never left on a tier that is gone.
TEST_F(AgentsTest, ADeleteWaitsForATierBeingGiven) {
  const std::int64_t gold = SeedTier("gold");
  const std::int64_t agent = SeedAgent("active", std::nullopt).second;
  // Declared outside the block because the results are read after the held transaction has been
  // let go.
  std::future<int> given;
  std::future<Reply> deleted;
  {
    // Stops the tier change at its status log insert, with its transaction still open, which is
    // the moment the delete has to meet.
    testing::HeldTransaction hold("INSERT INTO agent_status_logs");
    given = std::async(std::launch::async, [&] {
      return Admin("PUT", "/agents/" + std::to_string(agent) + "/tier", Json{{"agent_tier_id", gold}}).status;
    });
    // The message is evaluated only on failure, so given.get() does not block while the
    // transaction is held.
    ASSERT_TRUE(hold.WaitUntilHeld(given)) << given.get();
    deleted = std::async(std::launch::async, [&] { return Admin("DELETE", "/agent-tiers/" + std::to_string(gold)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the delete is really blocked on a lock, so the overlap does not depend on
    // timing. The loop also ends if the delete returns early, or after 60 seconds so that the test
    // cannot hang here.
    while (deleted.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           testing::transactionsWaitingForALock(pool()) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    // Must come before given.get(), which would otherwise wait for a request that cannot finish.
    hold.Release();
  }
  EXPECT_EQ(given.get(), 200);
  Reply r = deleted.get();
  // The delete resumes after the tier change has committed and sees the new holder: 409, with the
  // tier still in place.
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(Agent(agent).AgentTierID, gold);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_tiers WHERE id = ?", {gold}), 1);
}

// The code check before the insert is not enough under a race: the unique key decides.
TEST_F(AgentsTest, ConcurrentTierCreatesWithOneCodeWriteOneRow) {
  // Sized in advance with one slot per thread, so the threads write to separate elements and need
  // no lock.
  std::vector<int> statuses(16);
  testsupport::RunConcurrently(16, [&](int i) {
    statuses[static_cast<std::size_t>(i)] = Admin("POST", "/agent-tiers", Json{{"code", "race"}, {"name", "Race"}}).status;
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The losers get the ordinary 400 for a taken code, whether the check or the unique key stopped
  // them; none surfaces as a server error.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 15);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_tiers WHERE code = 'race'"), 1);
}

TEST_F(AgentsTest, ListFiltersAndPages) {
  const std::int64_t gold = SeedTier("gold");
  // The three agents are arranged so that the first query needs both filters: a1 matches the
  // keyword but not the status, the third the status but not the keyword, and only a2 matches
  // both.
  auto [u1, a1] = SeedAgent("active", gold, {{"apply_tier", "gold"}});
  auto [u2, a2] = SeedAgent("pending", std::nullopt, {{"apply_tier", "gold"}});
  SeedAgent("pending", std::nullopt, {{"apply_tier", "silver"}});
  // "gol" is only part of "gold", so the keyword matches inside the applied tier.
  Reply r = Admin("GET", "/agents?filter_status=pending&keyword=gol");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total"], 1);
  EXPECT_EQ(r.data()["items"][0]["id"], a2);
  auto name = pool().QueryRow("SELECT username FROM users WHERE id = ?", {u1})->Get<std::string>(0);
  // The same keyword parameter also searches the owner's username.
  r = Admin("GET", "/agents?keyword=" + name);
  ASSERT_EQ(r.data()["total"], 1);
  EXPECT_EQ(r.data()["items"][0]["agent_tier"]["code"], "gold");
  // Out-of-range paging is clamped, not refused: offset 200000 becomes 100000 and limit 500
  // becomes 100. The total still counts all three agents although the page lies beyond them.
  r = Admin("GET", "/agents?offset=200000&limit=500");
  EXPECT_EQ(r.data()["offset"], 100000);
  EXPECT_EQ(r.data()["limit"], 100);
  EXPECT_EQ(r.data()["total"], 3);

  // An evaluation that decides on no action also leaves the agent's evaluation time unset.
  Reply e = Admin("POST", "/agents/" + std::to_string(a1) + "/evaluate");
  EXPECT_EQ(e.data()["evaluation"]["action"], "none");
  EXPECT_TRUE(Agent(a1).LastEvaluatedAt == std::nullopt);

  const Json report = Admin("GET", "/affiliate/report").data();
  // Each SeedAgent call created one user, which makes three registrations; no orders were seeded,
  // so revenue is 0 and there are no channels.
  EXPECT_EQ(report["summary"]["registrations"], 3);
  EXPECT_EQ(report["summary"]["revenue"], 0);
  EXPECT_EQ(report["channels"], Json::array());
}

}  // namespace
}  // namespace orv::commerce::testing
