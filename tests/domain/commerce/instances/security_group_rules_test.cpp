// Security-group rules: the checks made before a rule reaches the node, the payload sent, finding
// the caller's rule among their groups, and the node's protocol list.
#include <gtest/gtest.h>

#include "security_group_fixture.h"

namespace orv::commerce::testing {
namespace {

// "ok", or "<status> <detail>" of the HTTPError thrown.
std::string PayloadOutcome(const SecurityGroupRuleRequest& in) {
  try {
    securityGroupRulePayload(in);
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
  return "ok";
}

Json With(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

SecurityGroupRuleRequest Rule(std::string protocol, std::string direction, std::string port, std::string ip) {
  SecurityGroupRuleRequest in;
  in.Protocol = std::move(protocol);
  in.Direction = std::move(direction);
  in.Port = std::move(port);
  in.IP = std::move(ip);
  return in;
}

TEST(SecurityGroupRuleChecks, Ports) {
  for (const char* good : {"22", " 22 ", "1-65535", "80-80", "+22", "1", "65535", "022"}) {
    EXPECT_TRUE(validRulePort(good)) << good;
  }
  for (const char* bad : {"0", "65536", "100-20", "1-2-3", "", "22 - 80", "-22", "22-", "a", "2 2", "1--2",
                          "99999999999999999999", "22/tcp"}) {
    EXPECT_FALSE(validRulePort(bad)) << bad;
  }
}

TEST(SecurityGroupRuleChecks, Addresses) {
  for (const char* good : {"0.0.0.0/0", "10.1.2.3", " 10.1.2.3 ", "192.168.0.0/16", "10.0.0.1/32", "2001:db8::/32",
                           "::1", "::/0", "fe80::1/128"}) {
    EXPECT_TRUE(validRuleIP(good)) << good;
  }
  for (const char* bad : {"10.0.0.0/33", "example.com", "", "10.0.0", "10.0.0.256", "2001:db8::/129", "10.0.0.0/",
                          "10.0.0.0/+8", "10.0.0.0/08", "10.0.0.0 /8", "/8", "010.1.2.3", "fe80::1%eth0"}) {
    EXPECT_FALSE(validRuleIP(bad)) << bad;
  }
}

TEST(SecurityGroupRuleChecks, FirstFailedCheckNamesTheMessage) {
  const std::string port = "400 端口范围无效，请输入 22 或 1-65535 这样的格式";
  struct Case {
    SecurityGroupRuleRequest in;
    std::string want;
  };
  const Case cases[] = {
      {Rule("ftp", "in", "22", "0.0.0.0/0"), "400 规则协议无效"},
      {Rule("ftp", "IN", "0", "host"), "400 规则协议无效"},  // the protocol is checked first
      {Rule("tcp", "IN", "22", "0.0.0.0/0"), "400 规则方向无效"},
      {Rule("tcp", " in", "22", "0.0.0.0/0"), "400 规则方向无效"},
      {Rule("icmp", "in", "", "0.0.0.0/0"), port},  // a port is needed for every protocol
      {Rule("all", "out", "22 - 80", "0.0.0.0/0"), port},
      {Rule("tcp", "in", "22", "10.0.0.0/33"), "400 授权 IP 无效，请输入 0.0.0.0/0 这样的格式"},
      {Rule(" TCP ", "out", " 1-65535 ", " ::1 "), "ok"},
      {Rule("Redis", "in", "6379", "10.1.2.3"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadOutcome(c.in), c.want) << c.in.Protocol << "/" << c.in.Direction;
}

TEST(SecurityGroupRuleChecks, ExplicitPortBoundsArePorts) {
  const std::string port = "400 端口范围无效，请输入 22 或 1-65535 这样的格式";
  struct Case {
    std::optional<std::int64_t> start, end;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{70000, std::nullopt, port},
                                         {std::nullopt, -1, port},
                                         {100, 50, port},
                                         {50, 100, "ok"},
                                         {0, 80, "ok"},
                                         {65535, 65535, "ok"}}) {
    SecurityGroupRuleRequest in = Rule("tcp", "in", "22", "0.0.0.0/0");
    in.StartPort = c.start;
    in.EndPort = c.end;
    EXPECT_EQ(PayloadOutcome(in), c.want) << c.start.value_or(-9) << "-" << c.end.value_or(-9);
  }
}

TEST(SecurityGroupRuleChecks, PayloadSendsWhatIsGiven) {
  SecurityGroupRuleRequest in = Rule(" TCP ", "in", " 22 ", " 0.0.0.0/0 ");
  EXPECT_EQ(securityGroupRulePayload(in), (Json{{"direction", "in"},
                                                {"protocol", "tcp"},
                                                {"port", "22"},
                                                {"ip", "0.0.0.0/0"},
                                                {"lock", 0},
                                                {"description", ""}}));
  in.Description = " ssh ";
  in.Lock = 1;
  in.StartIP = "";
  in.EndIP = " 10.0.0.9";
  in.StartPort = 0;
  in.Priority = 5;
  in.Action = "";
  const Json sent = securityGroupRulePayload(in);
  EXPECT_EQ(sent["description"], "ssh");
  EXPECT_EQ(sent["lock"], 1);
  EXPECT_FALSE(sent.contains("start_ip"));
  EXPECT_EQ(sent["end_ip"], " 10.0.0.9");
  EXPECT_EQ(sent["start_port"], 0);
  EXPECT_FALSE(sent.contains("end_port"));
  EXPECT_EQ(sent["priority"], 5);
  EXPECT_FALSE(sent.contains("action"));
}

class SecurityGroupRuleTest : public SecurityGroupTest {};

const Json kRule{{"protocol", " TCP "}, {"direction", "in"}, {"port", "22"}, {"ip", "0.0.0.0/0"}};

TEST_F(SecurityGroupRuleTest, CreateOnBothTreesSendsTheRuleWithTheClientID) {
  User(1);
  const std::int64_t g = Group(1, "web");
  for (const std::string tree : {"/security-groups/", "/security-group-rules/"}) {
    Reply r = As(1, "POST", tree + std::to_string(g) + "/rules", With(kRule, {{"start_port", 0}, {"start_ip", ""}}));
    ASSERT_EQ(r.status, 200) << tree << r.body;
    EXPECT_TRUE(r.data().contains("id")) << r.body;
  }
  auto posts = node_.Calls("POST", "/security_groups/" + std::to_string(g) + "/rules");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].raw.query, "uid=3");
  EXPECT_EQ(posts[0].Value("protocol"), "tcp");
  EXPECT_EQ(posts[0].Value("description"), "");
  EXPECT_TRUE(posts[0].Has("description"));
  EXPECT_EQ(posts[0].Value("start_port"), "0");
  EXPECT_FALSE(posts[0].Has("start_ip"));

  // An invalid rule for the caller's own group is refused before the node hears of it.
  Reply r = As(1, "POST", "/security-groups/" + std::to_string(g) + "/rules", With(kRule, {{"port", "0"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "端口范围无效，请输入 22 或 1-65535 这样的格式");
  r = As(1, "POST", "/security-groups/" + std::to_string(g) + "/rules", With(kRule, {{"lock", "1"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "请求参数不正确");
  EXPECT_EQ(Writes(node_), 2u);
}

TEST_F(SecurityGroupRuleTest, UpdateAndDeleteFindTheRuleAmongTheCallersGroups) {
  User(1);
  User(12);
  const std::int64_t first = Group(1, "first");
  const std::int64_t unreadable = Group(1, "unreadable");
  const std::int64_t mine = Group(1, "mine");
  const std::int64_t theirs = Group(12, "theirs");
  node_.AddSecurityGroupRule(first, {{"protocol", "udp"}, {"port", "53"}});
  const std::int64_t hidden = node_.AddSecurityGroupRule(unreadable, {{"protocol", "tcp"}, {"port", "80"}});
  const std::int64_t rule = node_.AddSecurityGroupRule(mine, {{"protocol", "tcp"}, {"port", "22"}});
  const std::int64_t theirRule = node_.AddSecurityGroupRule(theirs, {{"protocol", "tcp"}, {"port", "22"}});
  node_.Script("GET", "/security_groups/" + std::to_string(unreadable), TextReply(500, "boom"));

  Reply r = As(1, "PUT", "/security-group-rules/" + std::to_string(rule), With(kRule, {{"port", "2222"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto puts = node_.Calls("PUT", "/security_group_rules/" + std::to_string(rule));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Value("port"), "2222");
  EXPECT_EQ(puts[0].Value("protocol"), "tcp");
  // Every owned group is read with all its rules until the rule turns up.
  for (std::int64_t g : {first, unreadable, mine}) {
    auto reads = node_.Calls("GET", "/security_groups/" + std::to_string(g));
    ASSERT_FALSE(reads.empty()) << g;
    EXPECT_EQ(reads.back().Value("get_all_rule"), "1");
  }
  // An owned rule with an invalid body is refused after it is found.
  r = As(1, "PUT", "/security-group-rules/" + std::to_string(rule), With(kRule, {{"direction", "IN"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "规则方向无效");

  for (std::int64_t id : {hidden, theirRule, std::int64_t{999}}) {
    r = As(1, "DELETE", "/security-group-rules/" + std::to_string(id));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.detail(), "安全组规则不存在") << id;
  }
  r = As(1, "DELETE", "/security-group-rules/" + std::to_string(rule));
  ASSERT_EQ(r.status, 200) << r.body;
  auto deletes = node_.Calls("DELETE", "/security_group_rules/" + std::to_string(rule));
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].raw.query, "uid=3");
  EXPECT_EQ(Writes(node_), 2u);
}

TEST_F(SecurityGroupRuleTest, ProtocolsAreShownAsTheNodeListsThem) {
  User(1);
  node_.SetSecurityGroupRuleProtocols({{{"value", "tcp"}, {"port", 0}},
                                       {{"name", " SSH "}, {"value", "ssh"}, {"port", "22"}},
                                       "not an object",
                                       {{"name", "FTP"}, {"value", "ftp"}, {"port", 21}}});
  Reply r = As(1, "GET", "/security-group-rule-protocols");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{{"name", "tcp"}, {"value", "tcp"}, {"port", "0"}},
                            {{"name", "SSH"}, {"value", "ssh"}, {"port", "22"}},
                            {{"name", "FTP"}, {"value", "ftp"}, {"port", "21"}}}));
  // Anything but a list is an empty list.
  node_.Script("GET", "/security_group_rule_protocols", JsonReply(200, {{"data", {{"tcp", "TCP"}}}}));
  EXPECT_EQ(As(1, "GET", "/security-group-rule-protocols").data(), Json::array());
}

}  // namespace
}  // namespace orv::commerce::testing
