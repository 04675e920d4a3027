// Rules of the caller's security groups at the default DCIM node, checked here before they are
// sent, and the node's list of rule protocols.
#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/security_groups.h"

namespace orv::commerce {

namespace {

// Plain decimal digits, at most `maxDigits` of them, with an optional leading "+".
std::optional<std::int64_t> plainNumber(std::string_view text, std::size_t maxDigits) {
  // std::from_chars does not accept a leading "+", so it is removed first. Only one is removed:
  // "++5" still fails in the parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The length is checked after the sign is gone. Both callers allow at most 10 digits, which fit
  // in 64 bits, so the parse cannot overflow for them.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is compared too: "22a" stops at the "a" and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The 16 bytes hold an IPv6 address, the larger of the two families, and their content is not
// used. inet_pton returns 0 for malformed text and -1 for an unknown family, hence the comparison
// with 1.
bool validAddress(const std::string& text, int family) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

std::string rulePath(std::int64_t ruleID) { return "/security_group_rules/" + std::to_string(ruleID); }

}  // namespace

// ---- checks ----

bool validRulePort(std::string_view text) {
  // Only the outer spaces are dropped. "22 - 80" is refused because the parts "22 " and " 80" are
  // not plain numbers.
  text = TrimSpace(text);
  std::vector<std::int64_t> ports;
  // Each round takes the text up to the next dash. "1-65535" gives 1 and 65535 and passes; "22-"
  // leaves an empty second part and fails in plainNumber.
  for (std::size_t start = 0;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    std::optional<std::int64_t> port = plainNumber(part, 10);
    if (!port || *port < 1 || *port > 65535) return false;
    ports.push_back(*port);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // A single port or an ascending pair passes, equal ends included. "80-22" fails on order and
  // "1-2-3" on the number of parts.
  return ports.size() == 1 || (ports.size() == 2 && ports[1] >= ports[0]);
}

bool validRuleIP(std::string_view text) {
  // A std::string copy is made because inet_pton needs zero-terminated text, which a string_view
  // does not promise.
  const std::string trimmed(TrimSpace(text));
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string::npos) return validAddress(trimmed, AF_INET) || validAddress(trimmed, AF_INET6);
  const std::string address = trimmed.substr(0, slash);
  const std::string_view prefix = std::string_view(trimmed).substr(slash + 1);
  // A prefix length is plain digits without a sign or a leading zero.
  if (prefix.empty() || prefix.starts_with('+') || (prefix.size() > 1 && prefix.front() == '0')) return false;
  std::optional<std::int64_t> bits = plainNumber(prefix, 3);
  if (!bits) return false;
  // The upper bound follows the address family: "/64" is accepted after an IPv6 address and
  // refused after an IPv4 one.
  if (validAddress(address, AF_INET)) return *bits <= 32;
  return validAddress(address, AF_INET6) && *bits <= 128;
}

// Builds the body sent to the node for create and update, and throws a 400 at the first field that
// fails, so nothing is sent for a refused rule.
Json securityGroupRulePayload(const SecurityGroupRuleRequest& in) {
  // The protocol is trimmed and lowercased before the lookup and sent in that form: " TCP "
  // becomes "tcp". The direction below gets no such treatment, so "IN" is refused.
  const std::string protocol = ToLowerASCII(TrimSpace(in.Protocol));
  if (!securityGroupRuleProtocols.contains(protocol)) throw HTTPError(400, "规则协议无效");
  if (in.Direction != "in" && in.Direction != "out") throw HTTPError(400, "规则方向无效");
  if (!validRulePort(in.Port)) throw HTTPError(400, "端口范围无效，请输入 22 或 1-65535 这样的格式");
  if (!validRuleIP(in.IP)) throw HTTPError(400, "授权 IP 无效，请输入 0.0.0.0/0 这样的格式");
  // Explicit bounds are ports too (0 leaves one unset).
  for (const std::optional<std::int64_t>& port : {in.StartPort, in.EndPort}) {
    if (port && (*port < 0 || *port > 65535)) throw HTTPError(400, "端口范围无效，请输入 22 或 1-65535 这样的格式");
  }
  // The order is compared only when both bounds are set above 0: 100 with 50 is refused, 100 with
  // 0 passes.
  if (in.StartPort && in.EndPort && *in.StartPort > 0 && *in.EndPort > 0 && *in.EndPort < *in.StartPort) {
    throw HTTPError(400, "端口范围无效，请输入 22 或 1-65535 这样的格式");
  }

  // The port and IP checks trim before judging, so the same trimmed form has to be sent.
  Json payload{{"direction", in.Direction},
               {"protocol", protocol},
               {"port", std::string(TrimSpace(in.Port))},
               {"ip", std::string(TrimSpace(in.IP))},
               {"lock", in.Lock},
               {"description", std::string(TrimSpace(in.Description.value_or("")))}};
  // Empty optional texts are left out of the payload, but the optional numbers are sent whenever
  // present, 0 included.
  if (in.StartIP && !in.StartIP->empty()) payload["start_ip"] = *in.StartIP;
  if (in.EndIP && !in.EndIP->empty()) payload["end_ip"] = *in.EndIP;
  if (in.StartPort) payload["start_port"] = *in.StartPort;
  if (in.EndPort) payload["end_port"] = *in.EndPort;
  if (in.Priority) payload["priority"] = *in.Priority;
  if (in.Action && !in.Action->empty()) payload["action"] = *in.Action;
  return payload;
}

// ---- ownership ----

std::pair<Json, Json> findOwnedSecurityGroupRule(const CloudServer& node, std::int64_t userID, std::int64_t ruleID) {
  // A rule id alone does not tell whose rule it is, so the caller's groups are searched until one
  // holds it. This costs one list request and up to one further request per group. A failure of
  // the list request itself is not caught and reaches the caller.
  for (const Json& listed : fetchUserSecurityGroups(node, userID)) {
    std::optional<std::int64_t> groupID = remoteObjectID(jsonMember(listed, "id"));
    if (!groupID) continue;
    Json group;
    try {
      // All rules are asked for, since a partial list could miss the one searched for.
      group = fetchOwnedSecurityGroup(node, userID, *groupID, true);
    } catch (const std::exception&) {
      continue;  // a group that cannot be read, or is not the caller's after all, holds none of the caller's rules
    }
    for (const Json& rule : asSlice(jsonMember(group, "rule"))) {
      // An unreadable rule id is an empty optional, which never equals ruleID.
      if (remoteObjectID(jsonMember(rule, "id")) == ruleID) return {group, rule};
    }
  }
  throw HTTPError(404, "安全组规则不存在");
}

// ---- operations ----

Json CreateSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t groupID,
                             const SecurityGroupRuleRequest& in) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  // The client id goes into the request path as uid, so it must be set before it is dereferenced
  // below.
  if (!node.ClientID) throw HTTPError(400, "云节点未配置魔方云用户ID，无法添加规则");
  // Ownership comes first: another user's group answers 404 whatever the rule holds.
  fetchOwnedSecurityGroup(node, userID, groupID, false);
  const Json payload = securityGroupRulePayload(in);
  const upstreamCallResult r =
      callDCIMPath(node, "/security_groups/" + std::to_string(groupID) + "/rules?uid=" + std::to_string(*node.ClientID),
                   "POST", payload, securityGroupWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

Json UpdateSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t ruleID,
                             const SecurityGroupRuleRequest& in) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  // Called for its 404 alone, the result being unused. It comes before the payload check, so a
  // rule that is not the caller's answers 404 whatever the body holds.
  findOwnedSecurityGroupRule(node, userID, ruleID);
  const Json payload = securityGroupRulePayload(in);
  const upstreamCallResult r = callDCIMPath(node, rulePath(ruleID), "PUT", payload, securityGroupWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

Json DeleteSecurityGroupRule(const Service& s, std::int64_t userID, std::int64_t ruleID) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  // Checked ahead of the ownership search, which takes several node requests.
  if (!node.ClientID) throw HTTPError(400, "云节点未配置魔方云用户ID，无法删除规则");
  findOwnedSecurityGroupRule(node, userID, ruleID);
  const upstreamCallResult r =
      callDCIMPath(node, rulePath(ruleID) + "?uid=" + std::to_string(*node.ClientID), "DELETE", {}, securityGroupWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

Json ListSecurityGroupRuleProtocols(const Service& s, std::int64_t userID) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  const upstreamCallResult r = callDCIMPath(node, "/security_group_rule_protocols", "GET", {}, securityGroupReadTimeout);
  ensureUpstreamOK(r);
  // The answer is an array in every case, empty when the node sent no list. Entries that are not
  // objects are skipped, and an entry without a name shows its value instead: {"value": "tcp"} is
  // listed under the name "tcp".
  Json out = Json::array();
  for (const Json& p : securityGroupAnswerList(r)) {
    if (!p.is_object()) continue;
    out.push_back(Json{{"name", firstString(jsonMember(p, "name"), jsonMember(p, "value"))},
                       {"value", firstString(jsonMember(p, "value"))},
                       {"port", firstString(jsonMember(p, "port"))}});
  }
  return out;
}

}  // namespace orv::commerce
