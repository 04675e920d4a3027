// Security groups over the HTTP trees against a fake DCIM node and a real database: ownership by
// marker and uid, creating (fields, limits, one create at a time per user and node), listing,
// detail, rename, delete, binding.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

#include "domain/commerce/core/named_lock.h"
#include "security_group_fixture.h"
#include "support/concurrent.h"
#include "support/wait.h"

namespace orv::commerce::testing {
namespace {

std::vector<std::int64_t> IDs(const Reply& r) {
  std::vector<std::int64_t> out;
  for (const auto& item : r.data()["list"]) out.push_back(item["id"].get<std::int64_t>());
  return out;
}

TEST_F(SecurityGroupTest, MarkerMatchesOnlyAsAWholeNumber) {
  EXPECT_TRUE(securityGroupDescriptionOwned("客户：用户1（本地ID 1）", 1));
  EXPECT_TRUE(securityGroupDescriptionOwned("本地ID 12x; 本地ID 1", 1));
  EXPECT_TRUE(securityGroupDescriptionOwned("本地ID 1", 1));
  EXPECT_FALSE(securityGroupDescriptionOwned("客户：用户12（本地ID 12）", 1));
  EXPECT_FALSE(securityGroupDescriptionOwned("本地ID 10", 1));
  EXPECT_FALSE(securityGroupDescriptionOwned("", 1));
  EXPECT_EQ(securityGroupCustomerDescription(42), "客户：用户42（本地ID 42）");
}

TEST_F(SecurityGroupTest, AnotherUsersGroupIsInvisibleAndUntouchable) {
  User(1);
  User(12);
  const std::int64_t mine = Group(1, "mine");
  const std::int64_t theirs = Group(12, "theirs");
  const std::int64_t foreignUID = Group(1, "other dcim user", {{"uid", 9}});
  const std::int64_t noUID = Group(1, "no uid", {{"uid", "n/a"}});
  const std::int64_t theirRule = node_.AddSecurityGroupRule(theirs, {{"protocol", "tcp"}, {"port", "22"}});
  const std::int64_t inst = Instance(1, node_id_, 777);

  // The node's search for "本地ID 1" also finds 12's group; only the caller's stay.
  EXPECT_EQ(IDs(As(1, "GET", "/security-groups?list_type=all&sort=asc")), (std::vector<std::int64_t>{mine}));
  EXPECT_EQ(IDs(As(12, "GET", "/security-groups?list_type=all")), (std::vector<std::int64_t>{theirs}));

  const Json rule{{"protocol", "tcp"}, {"direction", "in"}, {"port", "22"}, {"ip", "0.0.0.0/0"}};
  struct Case {
    std::string method, path;
    Json body;
    std::string detail;
  };
  const std::string g = std::to_string(theirs), r = std::to_string(theirRule);
  const Case cases[] = {
      {"GET", "/security-groups/" + g, nullptr, "安全组不存在"},
      {"PUT", "/security-groups/" + g, Json{{"name", "renamed"}}, "安全组不存在"},
      {"PUT", "/security-groups/" + g, Json{{"name", "  "}}, "安全组不存在"},
      {"DELETE", "/security-groups/" + g, nullptr, "安全组不存在"},
      {"POST", "/security-groups/" + g + "/links", Json{{"instance_id", inst}}, "安全组不存在"},
      {"POST", "/security-groups/" + g + "/rules", rule, "安全组不存在"},
      {"POST", "/security-group-rules/" + g + "/rules", Json{{"protocol", "ftp"}}, "安全组不存在"},
      {"PUT", "/security-group-rules/" + r, rule, "安全组规则不存在"},
      {"DELETE", "/security-group-rules/" + r, nullptr, "安全组规则不存在"},
      {"GET", "/security-groups/" + std::to_string(foreignUID), nullptr, "安全组不存在"},
  };
  for (const auto& c : cases) {
    Reply reply = As(1, c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(reply.detail(), c.detail) << c.method << " " << c.path;
  }
  EXPECT_EQ(Writes(node_), 0u);
  // A group without a numeric uid is judged by its marker alone.
  EXPECT_EQ(As(1, "GET", "/security-groups/" + std::to_string(noUID)).status, 200);
}

TEST_F(SecurityGroupTest, PathIdsTheNodeDoesNotKnowAreMissingGroups) {
  User(1);
  const std::int64_t ten = Group(1, "ten", {{"id", 10}});
  ASSERT_EQ(ten, 10);
  const std::int64_t inst = Instance(1, node_id_, 777);
  const Json rule{{"protocol", "tcp"}, {"direction", "in"}, {"port", "22"}, {"ip", "0.0.0.0/0"}};
  struct Route {
    std::string method, prefix, suffix;
    Json body;
  };
  const Route routes[] = {{"GET", "/security-groups/", "", nullptr},
                          {"PUT", "/security-groups/", "", Json{{"name", "renamed"}}},
                          {"DELETE", "/security-groups/", "", nullptr},
                          {"POST", "/security-groups/", "/links", Json{{"instance_id", inst}}},
                          {"POST", "/security-groups/", "/rules", rule},
                          {"POST", "/security-group-rules/", "/rules", rule}};
  struct Case {
    std::string id;
    int status;
    std::string detail;
  };
  const Case cases[] = {{"11", 404, "安全组不存在"},
                        {"2147483648", 404, "安全组不存在"},
                        {"9223372036854775807", 404, "安全组不存在"},
                        {"0", 400, "请求参数不正确"},
                        {"-1", 400, "请求参数不正确"},
                        {"99999999999999999999", 400, "请求参数不正确"},
                        {"abc", 400, "请求参数不正确"},
                        {"1e3", 400, "请求参数不正确"}};
  for (const Route& r : routes) {
    for (const Case& c : cases) {
      Reply reply = As(1, r.method, r.prefix + c.id + r.suffix, r.body);
      EXPECT_EQ(reply.status, c.status) << r.method << " " << r.prefix << c.id << r.suffix << reply.body;
      EXPECT_EQ(reply.detail(), c.detail) << r.method << " " << r.prefix << c.id << r.suffix;
    }
  }
  EXPECT_EQ(Writes(node_), 0u);
  // A leading zero is still base 10: 010 names group 10, never 8.
  Reply r = As(1, "GET", "/security-groups/010");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["id"], 10);
}

TEST_F(SecurityGroupTest, ListJudgesWhatTheNodeReturnsLocally) {
  User(1);
  // A node that ignores the filters and answers everything, in this order.
  node_.Script("GET", "/security_groups",
               JsonReply(200, {{"data",
                                {{{"id", 5}, {"name", "a"}, {"description", "本地ID 1"}, {"uid", 3}},
                                 {{"id", 6}, {"name", "b"}, {"description", "本地ID 12"}, {"uid", 3}},
                                 {{"id", 7}, {"name", "c"}, {"description", "本地ID 1"}, {"uid", 9}},
                                 {{"ID", "8"}, {"name", "d"}, {"description", "x 本地ID 1"}, {"uid", "3"}},
                                 "not a group"}}}));
  Reply r = As(1, "GET", "/security-groups?list_type=all&orderby=name&sort=asc");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.data()["list"].size(), 2u);
  EXPECT_EQ(r.data()["list"][0]["id"], 5);
  EXPECT_EQ(r.data()["list"][1]["id"], "8");  // `ID` when there is no `id`, unchanged
  auto calls = node_.Calls("GET", "/security_groups");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Value("search"), "本地ID 1");
  EXPECT_EQ(calls[0].Value("user"), "3");
  EXPECT_EQ(calls[0].Value("list_type"), "all");
  EXPECT_FALSE(calls[0].Has("type"));
}

TEST_F(SecurityGroupTest, ListSortsPagesAndFilters) {
  User(1);
  // Three groups share rule_num 1: their order among themselves shows stability.
  const std::int64_t a = Group(1, "Alpha", {{"type", "hyperv"}});
  const std::int64_t b = Group(1, "beta");
  const std::int64_t c = Group(1, "gamma");
  const std::int64_t d = Group(1, "delta");
  for (std::int64_t g : {b, c, d}) node_.AddSecurityGroupRule(g, {{"port", "22"}});
  node_.AddSecurityGroupRule(a, {{"port", "22"}});
  node_.AddSecurityGroupRule(a, {{"port", "80"}});
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string query;
    V ids;
  };
  const Case cases[] = {
      {"list_type=all", V{d, c, b, a}},                                // id, descending by default
      {"list_type=all&orderby=%20&sort=%20", V{d, c, b, a}},
      {"list_type=all&orderby=rule_num&sort=asc", V{b, c, d, a}},
      {"list_type=all&orderby=rule_num&sort=desc", V{a, d, c, b}},     // the exact reverse, ties included
      {"list_type=all&orderby=name&sort=asc", V{a, b, d, c}},          // byte order: "A" before "b"
      {"list_type=all&search=%20ALP%20", V{a}},
      {"list_type=all&type=hyperv", V{a}},
      {"per_page=3&page=1", V{d, c, b}},
      {"per_page=3&page=2", V{a}},
      {"per_page=3&page=3", V{}},
      {"per_page=0&page=x", V{d}},
  };
  for (const auto& cs : cases) {
    Reply r = As(1, "GET", "/security-groups?" + cs.query);
    ASSERT_EQ(r.status, 200) << cs.query << r.body;
    EXPECT_EQ(IDs(r), cs.ids) << cs.query;
  }
  auto lists = node_.Calls("GET", "/security_groups");
  EXPECT_EQ(std::count_if(lists.begin(), lists.end(), [](const auto& c) { return c.Value("type") == "hyperv"; }), 1);

  EXPECT_EQ(As(1, "GET", "/security-groups?per_page=3").data()["meta"],
            (Json{{"total", 4}, {"total_page", 2}, {"page", 1}, {"per_page", 3}}));
  EXPECT_EQ(As(1, "GET", "/security-groups?per_page=500").data()["meta"]["per_page"], 100);
  EXPECT_EQ(As(1, "GET", "/security-groups?list_type=all&per_page=1").data()["meta"]["total_page"], 1);
  EXPECT_EQ(As(1, "GET", "/security-groups?list_type=all&search=zzz").data()["meta"],
            (Json{{"total", 0}, {"total_page", 0}, {"page", 1}, {"per_page", 20}}));
  EXPECT_EQ(As(1, "GET", "/security-groups?list_type=all").data()["list"][3],
            (Json{{"id", a}, {"name", "Alpha"}, {"cloud_num", 0}, {"rule_num", 2}, {"username", ""},
                  {"create_time", nullptr}, {"type", "hyperv"}}));
}

TEST_F(SecurityGroupTest, ListRefusals) {
  User(1);
  const std::int64_t disabledNode = Node(node_.port(), 4, {{"disabled", true}});
  const std::int64_t onDisabled = Instance(1, disabledNode, 700);
  const std::int64_t unbound = Instance(1, 0, 701);
  const std::int64_t othersInstance = Instance(User(2), node_id_, 702);
  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"orderby=ID", 400, "排序字段无效"},
      {"orderby=id%20", 400, "排序字段无效"},
      {"sort=DESC", 400, "排序方向无效"},
      {"type=%20host%20x", 400, "安全组类型无效"},
      {"instance_id=abc", 400, "实例不存在"},
      {"instance_id=%205", 400, "实例不存在"},
      {"instance_id=0", 400, "实例不存在"},
      {"instance_id=" + std::to_string(othersInstance), 404, "实例不存在"},
      {"instance_id=" + std::to_string(unbound), 400, "实例未绑定云节点"},
      {"instance_id=" + std::to_string(onDisabled), 400, "云节点已禁用"},
  };
  for (const auto& c : cases) {
    Reply r = As(1, "GET", "/security-groups?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.detail(), c.detail) << c.query;
  }
  EXPECT_TRUE(node_.Calls().empty());

  // Without an enabled node that has a client id there is no default node.
  db::Handle(pool()).Exec("UPDATE cloud_servers SET disabled = 1");
  Reply r = As(1, "GET", "/security-groups");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "未配置魔方云用户ID，无法管理安全组");
}

TEST_F(SecurityGroupTest, CreateSendsTheCustomerFields) {
  User(42);
  const std::int64_t product = testsupport::SeedProduct(pool(), {{"api_type", "dcim_cloud_rid"},
                                                                 {"api_identifier", "rid-5"}}).product_id;
  const std::int64_t inst = Instance(42, node_id_, 777, product);

  Reply r = As(42, "POST", "/security-groups", Json{{"name", "  web  "}, {"hostid", inst}, {"type", " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto posts = node_.Calls("POST", "/security_groups");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(r.data(), (Json{{"id", node_.SecurityGroups().back()["id"]}}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"name", "web"}, {"description", "客户：用户42（本地ID 42）"}, {"uid", "3"}, {"type", "host"},
      {"create_default_rule", "0"}, {"hostid", "777"}, {"rid", "rid-5"}};
  for (const auto& [key, value] : want) EXPECT_EQ(posts[0].Value(key), value) << key;

  // Without an instance: the default node, no hostid and no rid.
  r = As(42, "POST", "/security-groups", Json{{"name", "db"}, {"type", "adsl"}, {"create_default_rule", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  posts = node_.Calls("POST", "/security_groups");
  EXPECT_EQ(posts[1].Value("type"), "adsl");
  EXPECT_EQ(posts[1].Value("create_default_rule"), "1");
  EXPECT_FALSE(posts[1].Has("hostid"));
  EXPECT_FALSE(posts[1].Has("rid"));
}

TEST_F(SecurityGroupTest, CreateRefusals) {
  User(1);
  FakeDCIMNode zjmfPort;
  const std::int64_t zjmfNode = Node(zjmfPort.port(), 5, {{"server_type", "zjmf_finance"}});
  const std::int64_t onZJMF = Instance(1, zjmfNode, 800);
  const std::int64_t notProvisioned = Instance(1, node_id_, 0);
  const std::int64_t unbound = Instance(1, 0, 801);
  const std::int64_t noClientNode = Node(node_.port(), 0);
  const std::int64_t onNoClient = Instance(1, noClientNode, 802);
  std::string han64;
  for (int i = 0; i < 64; ++i) han64 += "安";

  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {Json{{"name", han64 + "安"}}, 400, "安全组名称不能超过 64 个字符"},
      {Json{{"name", "x"}, {"type", " host"}}, 400, "安全组类型无效"},
      {Json{{"name", "x"}, {"type", "HOST"}}, 400, "安全组类型无效"},
      {Json{{"name", " \t"}}, 400, "请输入安全组名称"},
      {Json{{"name", "x"}, {"hostid", onZJMF}}, 400, "对接产品不支持该操作"},
      {Json{{"name", "x"}, {"hostid", notProvisioned}}, 400, "实例尚未开通，无法关联安全组"},
      {Json{{"name", "x"}, {"hostid", unbound}}, 400, "实例未绑定云节点，无法创建安全组"},
      {Json{{"name", "x"}, {"hostid", onNoClient}}, 400, "云节点未配置魔方云用户ID，无法创建安全组"},
      {Json{{"name", "x"}, {"hostid", 9999}}, 404, "实例不存在"},
      {Json{{"name", 5}}, 400, "请求参数不正确"},
      {Json{{"name", "x"}, {"hostid", "1"}}, 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    Reply r = As(1, "POST", "/security-groups", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  EXPECT_EQ(Writes(node_), 0u);
  EXPECT_TRUE(zjmfPort.Calls().empty());

  EXPECT_EQ(As(1, "POST", "/security-groups", Json{{"name", han64}}).status, 200);
}

TEST_F(SecurityGroupTest, SixthGroupOfAnyTypeIsRefused) {
  User(1);
  User(2);
  for (const char* type : {"host", "lightHost", "hyperv", "adsl", "host"}) Group(1, type, {{"type", type}});
  Group(2, "someone else's");
  Reply r = As(1, "POST", "/security-groups", Json{{"name", "sixth"}, {"type", "adsl"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "每个用户最多创建 5 个安全组");
  EXPECT_EQ(Writes(node_), 0u);
  // The count is of the caller's groups only.
  EXPECT_EQ(As(2, "POST", "/security-groups", Json{{"name", "second"}}).status, 200);
}

TEST_F(SecurityGroupTest, ParallelCreatesNeverPassTheLimit) {
  User(1);
  for (int i = 0; i < 4; ++i) Group(1, "g" + std::to_string(i));
  std::vector<std::string> out = testsupport::RunConcurrently(3, [&](int i) {
    Reply r = As(1, "POST", "/security-groups", Json{{"name", "new" + std::to_string(i)}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "400 每个用户最多创建 5 个安全组"), 2);
  EXPECT_EQ(node_.SecurityGroups().size(), 5u);
  EXPECT_EQ(node_.Calls("POST", "/security_groups").size(), 1u);
}

TEST_F(SecurityGroupTest, AHeldCreateHoldsUpNeitherAnotherUserNorAnotherNode) {
  User(1);
  User(2);
  FakeDCIMNode second;
  const std::int64_t secondNode = Node(second.port(), 6);
  const std::int64_t inst = Instance(1, secondNode, 900);

  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  node_.OnSecurityGroupCreate([&, released](const testsupport::UpstreamCall& call) {
    if (call.Value("description") != securityGroupCustomerDescription(1)) return;
    arrived.set_value();
    released.wait();
  });
  auto held = std::async(std::launch::async, [&] { return As(1, "POST", "/security-groups", Json{{"name", "held"}}); });
  arrived.get_future().wait();

  // User 1's create on the first node holds its lock (and the node's POST) open meanwhile.
  EXPECT_EQ(As(2, "POST", "/security-groups", Json{{"name", "other user"}}).status, 200);
  EXPECT_EQ(As(1, "POST", "/security-groups", Json{{"name", "other node"}, {"hostid", inst}}).status, 200);
  EXPECT_EQ(second.SecurityGroups().size(), 1u);

  release.set_value();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(node_.SecurityGroups().size(), 2u);
}

TEST_F(SecurityGroupTest, NamedLockWaitIsBounded) {
  // Lock names are server-wide: this one is private to the test program.
  const std::string name = "vexa:test_bounded_wait:" + std::to_string(::getpid());
  TaskExecutionLock first = acquireNamedLock(pool(), name, std::chrono::seconds(0));
  ASSERT_TRUE(first.held());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquireNamedLock(pool(), name, std::chrono::seconds(1)).held());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // A waiter gets the lock as soon as the holder lets go.
  auto waiter = std::async(std::launch::async, [&] {
    return acquireNamedLock(pool(), name, testsupport::kCallDeadline).held();
  });
  EXPECT_TRUE(testsupport::WaitUntil([] {  // the waiter is in GET_LOCK
    return pool().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                           "AND DB = DATABASE() AND INFO LIKE 'SELECT GET_LOCK(%'")->Get<std::int64_t>(0) > 0;
  }));
  first.Release();
  EXPECT_TRUE(waiter.get());
}

TEST_F(SecurityGroupTest, DetailAsksForAllRulesUnlessZero) {
  User(1);
  const std::int64_t g = Group(1, "web", {{"create_time", "2026-01-02 03:04:05"}, {"update_time", 17}});
  node_.AddSecurityGroupRule(g, {{"protocol", "tcp"}, {"port", "22"}, {"lock", "1"}, {"start_port", "x"},
                                 {"end_port", "80"}, {"description", " ssh "}});
  const std::pair<std::string, std::string> cases[] = {
      {"?get_all_rule=0", "0"}, {"", "1"}, {"?get_all_rule=1", "1"}, {"?get_all_rule=false", "1"},
      {"?get_all_rule=%200", "1"}, {"?get_all_rule=0&get_all_rule=1", "0"}};
  for (const auto& [query, sent] : cases) {
    ASSERT_EQ(As(1, "GET", "/security-groups/" + std::to_string(g) + query).status, 200) << query;
    EXPECT_EQ(node_.Calls("GET", "/security_groups/" + std::to_string(g)).back().Value("get_all_rule"), sent) << query;
  }
  Reply r = As(1, "GET", "/security-groups/" + std::to_string(g));
  EXPECT_EQ(r.data()["update_time"], 17);
  EXPECT_EQ(r.data()["create_time"], "2026-01-02 03:04:05");
  EXPECT_EQ(r.data()["rule_num"], 1);
  EXPECT_FALSE(r.data().contains("description"));
  ASSERT_EQ(r.data()["rule"].size(), 1u);
  const Json& rule = r.data()["rule"][0];
  EXPECT_EQ(rule.size(), 14u);
  EXPECT_EQ(rule["description"], "ssh");
  EXPECT_EQ(rule["lock"], 1);
  EXPECT_EQ(rule["start_port"], nullptr);
  EXPECT_EQ(rule["end_port"], 80);
  EXPECT_EQ(rule["start_ip"], nullptr);
  EXPECT_EQ(rule["ip"], "");
}

TEST_F(SecurityGroupTest, RenameDeleteAndNodeFailures) {
  User(1);
  const std::int64_t g = Group(1, "old");
  const std::string path = "/security-groups/" + std::to_string(g);

  Reply r = As(1, "PUT", path, Json{{"name", "  "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "请输入安全组名称");
  const std::string long100(100, 'n');
  r = As(1, "PUT", path, Json{{"name", " " + long100}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["id"], g);
  EXPECT_EQ(r.data()["name"], long100);
  auto puts = node_.Calls("PUT", "/security_groups/" + std::to_string(g));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Value("name"), long100);
  EXPECT_EQ(puts[0].Value("description"), "客户：用户1（本地ID 1）");

  // A node refusal: 502 with a fixed text; the first 200 bytes of the trimmed body go to the log.
  const std::string body = "  " + std::string(150, 'a') + std::string(100, 'b') + "  ";
  node_.Script("DELETE", "/security_groups/" + std::to_string(g), TextReply(404, body));
  r = As(1, "DELETE", path);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail(), "上游服务暂时不可用，请稍后重试");
  EXPECT_NE(log_.str().find("上游返回异常（HTTP 404）：" + std::string(150, 'a') + std::string(50, 'b')), std::string::npos);
  EXPECT_EQ(log_.str().find(std::string(51, 'b')), std::string::npos);
  auto deletes = node_.Calls("DELETE", "/security_groups/" + std::to_string(g));
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].raw.query, "uid=3");

  node_.Script("DELETE", "/security_groups/" + std::to_string(g), JsonReply(200, {{"data", {{"deleted", true}}}}));
  r = As(1, "DELETE", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), (Json{{"deleted", true}}));

  // A node that cannot be reached is a failure of ours: 500, logged.
  node_.Refuse();
  r = As(1, "GET", path);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(), "服务异常，请稍后重试");
  EXPECT_NE(log_.str().find("security group handler error"), std::string::npos);
}

TEST_F(SecurityGroupTest, LinkAndUnlink) {
  User(1);
  const std::int64_t g = Group(1, "web");
  const std::int64_t inst = Instance(1, node_id_, 777);
  const std::int64_t notProvisioned = Instance(1, node_id_, 0);

  Reply r = As(1, "POST", "/security-groups/" + std::to_string(g) + "/links", Json{{"instance_id", inst}, {"type", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto links = node_.Calls("POST", "/security_groups/" + std::to_string(g) + "/links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Value("type"), "2");
  EXPECT_EQ(links[0].Value("cloud[]"), "777");

  r = As(1, "DELETE", "/security-groups/instance/" + std::to_string(inst) + "/link");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/777/security_groups").size(), 1u);

  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"POST", "/security-groups/" + std::to_string(g) + "/links", Json{{"instance_id", notProvisioned}}, 400,
       "实例尚未开通，无法关联安全组"},
      {"POST", "/security-groups/" + std::to_string(g) + "/links", Json::object(), 404, "实例不存在"},
      {"DELETE", "/security-groups/instance/" + std::to_string(notProvisioned) + "/link", nullptr, 400,
       "实例尚未开通，无法解除安全组关联"},
      {"DELETE", "/security-groups/instance/0/link", nullptr, 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    r = As(1, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
  EXPECT_EQ(Writes(node_), 2u);
}

TEST_F(SecurityGroupTest, CallerAndDatabaseAreRequired) {
  const char* paths[][2] = {{"GET", "/security-groups"},
                            {"POST", "/security-groups"},
                            {"GET", "/security-groups/1"},
                            {"DELETE", "/security-groups/instance/1/link"},
                            {"PUT", "/security-group-rules/1"},
                            {"DELETE", "/security-group-rules/1"},
                            {"POST", "/security-group-rules/1/rules"},
                            {"GET", "/security-group-rule-protocols"}};
  auto noDB = Mount(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_)));
  for (const auto& [method, path] : paths) {
    EXPECT_EQ(As(0, method, path).status, 401) << path;
    Reply r = Serve(*noDB, method, std::string("/api/v1") + path, Json::object(), "1");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.detail(), "数据库未启用") << path;
  }
  // A token of a user who is gone.
  Reply r = As(77, "GET", "/security-groups");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.detail(), "Could not validate credentials");
}

}  // namespace
}  // namespace orv::commerce::testing
