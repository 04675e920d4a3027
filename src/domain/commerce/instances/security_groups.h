#pragma once
// Firewall security groups and their rules. Nothing is stored here: every group lives at a DCIM
// cloud node, under the node's one DCIM user (its client id), which all customers share. A
// customer's groups are told apart by the owner marker "本地ID <user id>" written into the
// description of every group the shop creates, and every read and change proves that marker (and,
// where the node reports one, the group's numeric `uid`) locally before acting. Lists are filtered,
// sorted and paged here.
//
//   Json page = ListSecurityGroups(s, user, {.OrderBy = "name", .Sort = "asc"});
//   Json created = CreateSecurityGroup(s, user, {.Name = "web", .Type = ""});   // {"id": ...}
//   CreateSecurityGroupRule(s, user, 7, rule);    // 404 "安全组不存在" unless group 7 is the caller's
//
// Failures are HTTPError; a transport or login failure of the node passes up as UpstreamError
// (answered 500), a node reply outside 2xx becomes 502 "上游返回异常（HTTP n）：<first 200 bytes>".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

// The most groups one user may own on one node.
inline constexpr int maxSecurityGroups = 5;

// Time-outs of node calls: reads and writes, each including its login.
inline constexpr std::chrono::seconds securityGroupReadTimeout{10};
inline constexpr std::chrono::seconds securityGroupWriteTimeout{15};

// How long a create waits for another create of the same user on the same node: one create's
// worst case, the list read (10 s) plus the POST (15 s), each with its login.
inline constexpr std::chrono::seconds securityGroupCreateLockWait{25};

// ---- request records ----

// The list's query values as received (untrimmed; each rule below says how it is read).
struct SecurityGroupListQuery {
  std::string Page;
  std::string PerPage;
  std::string OrderBy;
  std::string Sort;
  std::string Type;
  std::string InstanceID;
  std::string Search;
  std::string ListType;
};

struct SecurityGroupCreateRequest {
  std::string Name;
  std::optional<std::int64_t> HostID;  // a local instance id of the caller
  std::string Type;
  std::int64_t CreateDefaultRule = 0;  // passed through
};

struct SecurityGroupLinkRequest {
  std::int64_t InstanceID = 0;  // a local instance id of the caller
  std::int64_t Type = 0;        // passed through
};

struct SecurityGroupRuleRequest {
  std::optional<std::string> Description;
  std::string Direction;
  std::string Protocol;
  std::string Port;
  std::string IP;
  std::int64_t Lock = 0;
  std::optional<std::string> StartIP;
  std::optional<std::string> EndIP;
  std::optional<std::int64_t> StartPort;
  std::optional<std::int64_t> EndPort;
  std::optional<std::int64_t> Priority;
  std::optional<std::string> Action;
};

// ---- operations (each checks requireDB first) ----

// {"list": group items, "meta": {"total", "total_page", "page", "per_page"}}.
Json ListSecurityGroups(const Service& s, std::int64_t userID, const SecurityGroupListQuery& q);
// The group detail with its rules (all of them when allRules).
Json GetSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID, bool allRules);
// {"id": the node's new group id, or null}. Creates of one user on one node run one at a time.
Json CreateSecurityGroup(const Service& s, std::int64_t userID, const SecurityGroupCreateRequest& in);
// The group item after the rename.
Json UpdateSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID, const std::string& name);
// The node's answer payload, unchanged.
Json DeleteSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID);
Json LinkSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID, const SecurityGroupLinkRequest& in);
Json UnlinkSecurityGroup(const Service& s, std::int64_t userID, std::int64_t instanceID);

Json CreateSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t groupID,
                             const SecurityGroupRuleRequest& in);
Json UpdateSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t ruleID,
                             const SecurityGroupRuleRequest& in);
Json DeleteSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t ruleID);
// [{"name", "value", "port"}] as the default node lists them.
Json ListSecurityGroupRuleProtocols(const Service& s, std::int64_t userID);

// ---- shared by groups and rules ----

// "本地ID <id>" and "客户：用户<id>（本地ID <id>）".
std::string securityGroupCustomerMarker(std::int64_t userID);
std::string securityGroupCustomerDescription(std::int64_t userID);
// The marker occurs in `description` as a whole: followed by the end or by a non-digit, so the
// marker of user 1 never matches that of user 12.
bool securityGroupDescriptionOwned(std::string_view description, std::int64_t userID);

// The caller's row (401 "Could not validate credentials" when missing).
UserAccount securityGroupUser(const Service& s, std::int64_t userID);
// The first enabled node with a client id, by sort order then id; 400 "未配置魔方云用户ID，无法管理安全组".
CloudServer defaultSecurityCloudServer(const Service& s);
std::pair<UserAccount, CloudServer> securityGroupUserAndDefaultServer(const Service& s, std::int64_t userID);

// 2xx passes; anything else 502 "上游返回异常（HTTP n）：…".
void ensureUpstreamOK(const upstreamCallResult& r);
// The list a node answers: the first present of the body's `data`, the payload's `data` and the
// payload; only a JSON list counts, anything else is an empty list.
Json securityGroupAnswerList(const upstreamCallResult& r);
// The caller's groups on the node (objects carrying the owner marker, in the node's order),
// optionally of one type.
Json fetchUserSecurityGroups(const CloudServer& node, std::int64_t userID, std::string_view type = {});
// The group object when the caller owns it; 404 "安全组不存在" otherwise.
Json fetchOwnedSecurityGroup(const CloudServer& node, std::int64_t userID, std::int64_t groupID, bool allRules);
// The owning group and the rule; 404 "安全组规则不存在" when none of the caller's groups holds it.
std::pair<Json, Json> findOwnedSecurityGroupRule(const CloudServer& node, std::int64_t userID, std::int64_t ruleID);

// Public views of node objects (never the description or uid).
Json publicSecurityGroupItem(const Json& group);
Json publicSecurityGroupDetail(const Json& group);
Json publicSecurityGroupRule(const Json& rule);

// The form sent for a rule, or 400 with the first failed check (protocol, direction, port, IP).
Json securityGroupRulePayload(const SecurityGroupRuleRequest& in);
// "22" or "1-65535": one or two plain decimal ports in 1..65535, the second not below the first.
bool validRulePort(std::string_view text);
// An IPv4/IPv6 network in CIDR notation or a single address.
bool validRuleIP(std::string_view text);

}  // namespace orv::commerce
