// The security-group trees, every route behind RequireUser:
//
//   /security-groups
//     GET    /                               list      ?page&per_page&orderby&sort&type&instance_id&search&list_type
//     POST   /                               create    {name, hostid, type, create_default_rule}
//     DELETE /instance/{instance_id}/link    unlink
//     POST   /{security_group_id}/rules      createRule (the same handler as below)
//     GET    /{security_group_id}            show      ?get_all_rule (all rules unless exactly "0")
//     PUT    /{security_group_id}            update    {name}
//     DELETE /{security_group_id}            delete
//     POST   /{security_group_id}/links      link      {instance_id, type}
//   /security-group-rules
//     POST   /{security_group_id}/rules      createRule {description, direction, protocol, port, ip, lock,
//                                                         start_ip, end_ip, start_port, end_port, priority, action}
//     PUT    /{rule_id}                      updateRule (the same body)
//     DELETE /{rule_id}                      deleteRule
//   /security-group-rule-protocols
//     GET    /                               protocols

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/instances/security_groups.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// ---- request frame ----

std::optional<std::int64_t> userID(http::Response& res, const http::Request& req) {
  // Handlers return at once on nullopt and write nothing themselves, so they rely on this call
  // having already put the refusal into res.
  return notificationUserID(res, req);
}

// The pair holds the user id first and the path id second. `param` has to match the name between
// the braces of the route pattern, such as "rule_id" for "/{rule_id}"; what the id refers to
// depends on the route.
std::optional<std::pair<std::int64_t, std::int64_t>> userAndID(http::Response& res, const http::Request& req,
                                                               std::string_view param) {
  return notificationUserAndID(res, req, param);
}

// The body read strictly into its record; 400 "请求参数不正确" otherwise.
template <class T, class Shape>
std::optional<T> decodeSecurityGroupJSON(http::Response& res, const http::Request& req, Shape shape) {
  // T appears only in the return type, so callers must name it, while Shape is deduced from the
  // lambda that maps the parsed body to T.
  return decodeRequestBody<T>(res, req, shape);
}

// Create and update share this decoder, so both take the same complete body. Value checks are left
// to securityGroupRulePayload, which runs once the group or rule is known to be the caller's.
std::optional<SecurityGroupRuleRequest> decodeRule(http::Response& res, const http::Request& req) {
  return decodeSecurityGroupJSON<SecurityGroupRuleRequest>(res, req, [](const Json& b) {
    SecurityGroupRuleRequest in;
    in.Description = bodyText(b, "description");
    // A missing required text becomes "" here and is judged later: an empty direction, for
    // example, is refused there with a 400.
    in.Direction = bodyText(b, "direction").value_or("");
    in.Protocol = bodyText(b, "protocol").value_or("");
    in.Port = bodyText(b, "port").value_or("");
    in.IP = bodyText(b, "ip").value_or("");
    in.Lock = bodyInt(b, "lock").value_or(0);
    in.StartIP = bodyText(b, "start_ip");
    in.EndIP = bodyText(b, "end_ip");
    // These stay optional because absent and 0 differ further on: an absent start_port is left out
    // of the node request, while a 0 is sent.
    in.StartPort = bodyInt(b, "start_port");
    in.EndPort = bodyInt(b, "end_port");
    in.Priority = bodyInt(b, "priority");
    in.Action = bodyText(b, "action");
    return in;
  });
}

// ---- groups ----

void list(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // The query texts are handed on raw; ListSecurityGroups applies the defaults, ranges and allowed
  // values.
  SecurityGroupListQuery q;
  q.Page = req.Query("page");
  q.PerPage = req.Query("per_page");
  q.OrderBy = req.Query("orderby");
  q.Sort = req.Query("sort");
  q.Type = req.Query("type");
  q.InstanceID = req.Query("instance_id");
  q.Search = req.Query("search");
  q.ListType = req.Query("list_type");
  // The work is passed as a callable so that the HTTPErrors it throws arise inside answer. It
  // captures the locals by reference, so it must have run by the time the handler returns.
  h.answer(res, [&] { return ListSecurityGroups(*h.service, *user, q); });
}

void create(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  auto body = decodeSecurityGroupJSON<SecurityGroupCreateRequest>(res, req, [](const Json& b) {
    SecurityGroupCreateRequest in;
    in.Name = bodyText(b, "name").value_or("");
    // Left optional because its presence selects the node: with a hostid the group is created at
    // that instance's node, without one at the default node.
    in.HostID = bodyInt(b, "hostid");
    in.Type = bodyText(b, "type").value_or("");
    in.CreateDefaultRule = bodyInt(b, "create_default_rule").value_or(0);
    return in;
  });
  if (!body) return;
  h.answer(res, [&] { return CreateSecurityGroup(*h.service, *user, *body); });
}

void show(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "security_group_id");
  if (!ids) return;
  // The flag reaches the node as get_all_rule 1 or 0.
  const bool allRules = req.Query("get_all_rule") != "0";
  h.answer(res, [&] { return GetSecurityGroup(*h.service, ids->first, ids->second, allRules); });
}

void update(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "security_group_id");
  if (!ids) return;
  // A missing name is passed on as "". UpdateSecurityGroup refuses it only after its ownership
  // check, so a group that is not the caller's answers 404 even then.
  auto name = decodeSecurityGroupJSON<std::string>(
      res, req, [](const Json& b) { return bodyText(b, "name").value_or(""); });
  if (!name) return;
  h.answer(res, [&] { return UpdateSecurityGroup(*h.service, ids->first, ids->second, *name); });
}

void remove(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "security_group_id");
  if (!ids) return;
  h.answer(res, [&] { return DeleteSecurityGroup(*h.service, ids->first, ids->second); });
}

// `link`, `unlink` and `remove` are also C library function names. The ones declared in this
// namespace hide the global ones, so the route tables below pick these handlers.
void link(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "security_group_id");
  if (!ids) return;
  auto body = decodeSecurityGroupJSON<SecurityGroupLinkRequest>(res, req, [](const Json& b) {
    // The braces fill the record in field order, instance first and type second, so reordering its
    // fields could swap the two values without a compile error. An absent type is sent to the node
    // as 0.
    return SecurityGroupLinkRequest{bodyInt(b, "instance_id").value_or(0), bodyInt(b, "type").value_or(0)};
  });
  if (!body) return;
  h.answer(res, [&] { return LinkSecurityGroup(*h.service, ids->first, ids->second, *body); });
}

void unlink(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  // The path id is an instance here, not a group, and no body is read.
  auto ids = userAndID(res, req, "instance_id");
  if (!ids) return;
  h.answer(res, [&] { return UnlinkSecurityGroup(*h.service, ids->first, ids->second); });
}

// ---- rules ----

void createRule(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  // Both trees that register this handler must call the path parameter security_group_id, because
  // it is read by that name.
  auto ids = userAndID(res, req, "security_group_id");
  if (!ids) return;
  auto rule = decodeRule(res, req);
  if (!rule) return;
  h.answer(res, [&] { return CreateSecurityGroupRule(*h.service, ids->first, ids->second, *rule); });
}

// The path names only the rule, so the operation itself has to find the group that holds it. The
// body replaces the whole rule: one that carries only a new port is refused for its missing
// direction.
void updateRule(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "rule_id");
  if (!ids) return;
  auto rule = decodeRule(res, req);
  if (!rule) return;
  h.answer(res, [&] { return UpdateSecurityGroupRule(*h.service, ids->first, ids->second, *rule); });
}

void deleteRule(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndID(res, req, "rule_id");
  if (!ids) return;
  h.answer(res, [&] { return DeleteSecurityGroupRule(*h.service, ids->first, ids->second); });
}

void protocols(const SecurityGroupHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] { return ListSecurityGroupRuleProtocols(*h.service, *user); });
}

// Each call builds a new router, so the three trees share no middleware or routes. With a null
// auth no middleware is added, and the handlers still begin with their own user lookup.
std::shared_ptr<http::Router> userTree(const AuthPtr& auth) {
  auto tree = http::Router::New();
  if (auth) {
    // The closure keeps its own copy of the pointer and does not refer back to the handler object
    // that built the tree.
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  return tree;
}

}  // namespace

std::shared_ptr<http::Router> SecurityGroupHandler::Routes() const {
  auto tree = userTree(auth);
  tree->Get("/", route(list));
  tree->Post("/", route(create));
  // This does not collide with the other DELETE below: "/instance/7/link" has three segments,
  // "/{security_group_id}" only one.
  tree->Delete("/instance/{instance_id}/link", route(unlink));
  tree->Post("/{security_group_id}/rules", route(createRule));
  tree->Get("/{security_group_id}", route(show));
  tree->Put("/{security_group_id}", route(update));
  tree->Delete("/{security_group_id}", route(remove));
  tree->Post("/{security_group_id}/links", route(link));
  return tree;
}

// The id in the POST path is a group, while in PUT and DELETE it is a rule, which is why the
// parameter names differ.
std::shared_ptr<http::Router> SecurityGroupHandler::RuleRoutes() const {
  auto tree = userTree(auth);
  tree->Post("/{security_group_id}/rules", route(createRule));
  tree->Put("/{rule_id}", route(updateRule));
  tree->Delete("/{rule_id}", route(deleteRule));
  return tree;
}

std::shared_ptr<http::Router> SecurityGroupHandler::ProtocolRoutes() const {
  auto tree = userTree(auth);
  tree->Get("/", route(protocols));
  return tree;
}

}  // namespace orv::commerce
