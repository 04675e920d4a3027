// Security groups at a DCIM node: node choice, ownership, the public views and the group
// operations. The rules are in security_group_rules.cpp.
#include "domain/commerce/instances/security_groups.h"

#include <algorithm>

#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/dispatch.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

constexpr auto kReadTimeout = securityGroupReadTimeout;
constexpr auto kWriteTimeout = securityGroupWriteTimeout;

// The value's text form, trimmed; "" for an absent or null value.
std::string textOf(const Json& object, const char* key) { return firstString(jsonMember(object, key)); }

std::string groupPath(std::int64_t groupID) { return "/security_groups/" + std::to_string(groupID); }

// A named node: 400 "云节点不存在" / "云节点已禁用".
CloudServer securityCloudServer(const Service& s, std::int64_t id) {
  auto row = db::FindOne<CloudServer>(s.db, "WHERE `id` = ? ORDER BY `id`", {id});
  if (!row) throw HTTPError(400, "云节点不存在");
  if (row->Disabled) throw HTTPError(400, "云节点已禁用");
  return std::move(*row);
}

// The node a list is read on: the default node, or the node of one of the caller's instances.
CloudServer securityGroupClientServer(const Service& s, std::int64_t userID, const std::string& instanceIDText) {
  // A blank instance id selects the default node. Anything else must be a positive integer, and
  // text that yields none gets the same 400 as 0 or a negative number.
  if (TrimSpace(instanceIDText).empty()) return defaultSecurityCloudServer(s);
  std::optional<std::int64_t> id = int64FromAny(JSONNumber{instanceIDText});
  if (!id || *id <= 0) throw HTTPError(400, "实例不存在");
  const Instance instance = userInstance(s, userID, *id);
  requireNodeRoad(s.db, instance);  // a plugin server has no node whose groups it could use
  if (!instance.CloudServerID) throw HTTPError(400, "实例未绑定云节点");
  return securityCloudServer(s, *instance.CloudServerID);
}

// The texts of one binding-like action on an instance: creating with, binding or unbinding.
struct instanceActionTexts {
  // instanceAndNode runs the same checks for three actions and takes the wording from here: the
  // first text is for an instance without an UpstreamID, the second for one without a
  // CloudServerID.
  const char* notProvisioned;
  const char* noNode;
};
constexpr instanceActionTexts kCreateTexts{"实例尚未开通，无法关联安全组", "实例未绑定云节点，无法创建安全组"};
constexpr instanceActionTexts kLinkTexts{"实例尚未开通，无法关联安全组", "实例未绑定云节点，无法关联安全组"};
constexpr instanceActionTexts kUnlinkTexts{"实例尚未开通，无法解除安全组关联", "实例未绑定云节点，无法解除安全组关联"};

// The caller's provisioned instance and its DCIM node.
std::pair<Instance, CloudServer> instanceAndNode(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                                 const instanceActionTexts& texts) {
  // On return both UpstreamID and CloudServerID are set, so callers dereference UpstreamID without
  // a check of their own. Dropping one of the checks below would break them.
  Instance instance = userInstance(s, userID, instanceID);
  // A plugin server's remote id names another server at any node: never linked to a node's group.
  requireNodeRoad(s.db, instance);
  if (!instance.UpstreamID) throw HTTPError(400, texts.notProvisioned);
  if (!instance.CloudServerID) throw HTTPError(400, texts.noNode);
  CloudServer node = securityCloudServer(s, *instance.CloudServerID);
  // The kind of node can only be told from its row, so this check has to follow the load.
  if (isZJMFServer(node)) throw HTTPError(400, "对接产品不支持该操作");
  return {std::move(instance), std::move(node)};
}

// A group object's id: `id`, else `ID`, unchanged.
Json groupID(const Json& group) {
  // The id keeps its JSON type, so a text id stays text in the public view. The result is null
  // only when neither spelling holds a value.
  Json id = jsonMember(group, "id");
  return id.is_null() ? jsonMember(group, "ID") : id;
}

// Only a contradiction rejects a group. With node client 5, a group with uid 7 fails, while one
// without a readable uid passes and is left to the marker check in ownedBy.
bool uidMatchesNode(const Json& group, const CloudServer& node) {
  if (!node.ClientID) return true;
  std::optional<std::int64_t> uid = int64FromAny(jsonMember(group, "uid"));
  return !uid || *uid == *node.ClientID;
}

// The one ownership rule for lists and single reads alike: an object, with the user's marker in
// its description, and no conflicting uid.
bool ownedBy(const Json& group, const CloudServer& node, std::int64_t userID) {
  return group.is_object() && securityGroupDescriptionOwned(textOf(group, "description"), userID) &&
         uidMatchesNode(group, node);
}

// Gives null rather than 0 for a missing or unreadable number, so the view keeps "not set" apart
// from a real 0.
Json intOrNull(const Json& v) {
  std::optional<std::int64_t> n = int64FromAny(v);
  return n ? Json(*n) : Json(nullptr);
}

// ---- listing ----

void sortGroups(Json& groups, const std::string& field, bool descending) {
  // The caller must have checked `field` already, because any name other than "name" is read as a
  // number, with 0 for a missing value.
  std::vector<Json> items(groups.begin(), groups.end());
  if (field == "name") {
    // Names are compared byte by byte, so uppercase ASCII sorts before lowercase: "Z" comes before
    // "a".
    std::stable_sort(items.begin(), items.end(),
                     [](const Json& a, const Json& b) { return textOf(a, "name") < textOf(b, "name"); });
  } else {
    auto key = [&](const Json& g) { return intValueAny(field == "id" ? groupID(g) : jsonMember(g, field.c_str()), 0); };
    std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  }
  // Reversing after a stable sort also reverses ties: two groups with equal keys that the node
  // sent as A, B come out as B, A.
  if (descending) std::reverse(items.begin(), items.end());
  groups = Json(items);
}

}  // namespace

// ---- markers ----

std::string securityGroupCustomerMarker(std::int64_t userID) { return "本地ID " + std::to_string(userID); }

// For user 12 this gives "客户：用户12（本地ID 12）". The marker inside is what ownership is later read
// from, so changing its wording would make groups already at the node unrecognisable to their
// owners.
std::string securityGroupCustomerDescription(std::int64_t userID) {
  return "客户：用户" + std::to_string(userID) + "（" + securityGroupCustomerMarker(userID) + "）";
}

// A digit right after the marker means a longer id: for user 12, "本地ID 123" does not count. The
// search then goes on, as a later occurrence may still match exactly.
bool securityGroupDescriptionOwned(std::string_view description, std::int64_t userID) {
  const std::string marker = securityGroupCustomerMarker(userID);
  for (std::size_t at = description.find(marker); at != std::string_view::npos;
       at = description.find(marker, at + 1)) {
    const std::size_t end = at + marker.size();
    if (end == description.size() || description[end] < '0' || description[end] > '9') return true;
  }
  return false;
}

// ---- node choice and ownership ----

UserAccount securityGroupUser(const Service& s, std::int64_t userID) { return userAccount(s, userID); }

// Takes the enabled node with the lowest sort_order, ties going to the lowest id. The query
// requires a client_id, so the returned node has ClientID set. Reading, renaming and deleting a
// group and all rule operations work at this node; linking uses the instance's node.
CloudServer defaultSecurityCloudServer(const Service& s) {
  auto row = db::FindOne<CloudServer>(
      s.db, "WHERE `disabled` = ? AND `client_id` IS NOT NULL ORDER BY `sort_order` ASC, `id` ASC", {false});
  if (!row) throw HTTPError(400, "未配置魔方云用户ID，无法管理安全组");
  return std::move(*row);
}

// The account is looked up before the node, so a refusal there comes ahead of any complaint about
// node configuration.
std::pair<UserAccount, CloudServer> securityGroupUserAndDefaultServer(const Service& s, std::int64_t userID) {
  UserAccount user = securityGroupUser(s, userID);
  return {std::move(user), defaultSecurityCloudServer(s)};
}

// Any status outside 200 to 299 becomes a 502 for the caller, whatever the node's own code was. A
// code that needs another answer must be handled before this call, as fetchOwnedSecurityGroup does
// with 404.
void ensureUpstreamOK(const upstreamCallResult& r) {
  if (r.StatusCode >= 200 && r.StatusCode <= 299) return;
  throw HTTPError(502, upstreamHTTPFailureMessage(r.StatusCode, r.Text));
}

Json securityGroupAnswerList(const upstreamCallResult& r) {
  // The list may sit under "data" in the body, under "data" in the payload, or be the payload
  // itself. The first one present decides: if it is not an array, the result is empty and the
  // later places are not tried.
  Json list = firstNonNil({jsonMember(r.Body, "data"), jsonMember(r.Payload, "data"), r.Payload});
  return list.is_array() ? list : Json::array();
}

Json fetchUserSecurityGroups(const CloudServer& node, std::int64_t userID, std::string_view type) {
  // list_type "all" is asked for because callers count, filter and page the result themselves,
  // which needs the whole set and not one page of it. An empty type leaves the types unrestricted.
  Json query{{"list_type", "all"}, {"search", securityGroupCustomerMarker(userID)}};
  if (node.ClientID) query["user"] = *node.ClientID;
  if (!type.empty()) query["type"] = std::string(type);
  const upstreamCallResult r = callDCIMPath(node, "/security_groups", "GET", query, kReadTimeout);
  ensureUpstreamOK(r);
  // The node's search is only a hint: each group is judged here by its marker and uid.
  Json owned = Json::array();
  for (const Json& group : securityGroupAnswerList(r)) {
    if (ownedBy(group, node, userID)) owned.push_back(group);
  }
  return owned;
}

// Operations on a group id call this before they change anything, some only for its 404 and
// without using the returned group. The group comes back as the node sent it and has to pass
// through a public view before it is shown.
Json fetchOwnedSecurityGroup(const CloudServer& node, std::int64_t userID, std::int64_t groupID, bool allRules) {
  const upstreamCallResult r =
      callDCIMPath(node, groupPath(groupID), "GET", Json{{"get_all_rule", allRules ? 1 : 0}}, kReadTimeout);
  // The node knows no group of that id: to the caller that is a group that is not theirs.
  if (r.StatusCode == 404) throw HTTPError(404, "安全组不存在");
  ensureUpstreamOK(r);
  // An empty or non-object payload falls back to the whole body, for answers that hold the group
  // at the top level.
  const Json group = r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
  // The status and text are the same as for an unknown id, so the answer does not reveal that the
  // group exists.
  if (!ownedBy(group, node, userID)) throw HTTPError(404, "安全组不存在");
  return group;
}

// ---- views ----

Json publicSecurityGroupItem(const Json& group) {
  // Only the listed fields leave the server; the description with the ownership marker and the uid
  // are left out. Missing counts show as 0, and a blank type as "host", the same default that
  // creation uses.
  const std::string type = textOf(group, "type");
  return Json{{"id", groupID(group)},
              {"name", textOf(group, "name")},
              {"cloud_num", intValueAny(jsonMember(group, "cloud_num"), 0)},
              {"rule_num", intValueAny(jsonMember(group, "rule_num"), 0)},
              {"username", textOf(group, "username")},
              {"create_time", jsonMember(group, "create_time")},
              {"type", type.empty() ? std::string("host") : type}};
}

Json publicSecurityGroupDetail(const Json& group) {
  Json view = publicSecurityGroupItem(group);
  view["update_time"] = jsonMember(group, "update_time");
  Json rules = Json::array();
  for (const Json& rule : asSlice(jsonMember(group, "rule"))) {
    if (rule.is_object()) rules.push_back(publicSecurityGroupRule(rule));
  }
  // When rules came along, their number replaces the node's own count: a group with rule_num 0 and
  // three rules shows 3. Without any, the count from the item view stays.
  if (!rules.empty()) view["rule_num"] = static_cast<std::int64_t>(rules.size());
  view["rule"] = std::move(rules);
  return view;
}

Json publicSecurityGroupRule(const Json& rule) {
  // Ports and priority go through intOrNull, so an unset bound shows as null, while lock falls
  // back to 0.
  return Json{{"id", jsonMember(rule, "id")},
              {"description", textOf(rule, "description")},
              {"direction", textOf(rule, "direction")},
              {"protocol", textOf(rule, "protocol")},
              {"port", textOf(rule, "port")},
              {"ip", textOf(rule, "ip")},
              {"lock", intValueAny(jsonMember(rule, "lock"), 0)},
              {"start_ip", jsonMember(rule, "start_ip")},
              {"end_ip", jsonMember(rule, "end_ip")},
              {"start_port", intOrNull(jsonMember(rule, "start_port"))},
              {"end_port", intOrNull(jsonMember(rule, "end_port"))},
              {"priority", intOrNull(jsonMember(rule, "priority"))},
              {"action", jsonMember(rule, "action")},
              {"create_time", jsonMember(rule, "create_time")}};
}

// ---- operations ----

Json ListSecurityGroups(const Service& s, std::int64_t userID, const SecurityGroupListQuery& q) {
  // The parameters are all checked before the node is contacted. Filtering, sorting and paging
  // then happen here, on the full set of the caller's groups.
  s.requireDB();
  securityGroupUser(s, userID);
  const std::int64_t page = queryInt(q.Page, 1, 1, 100000);
  const std::int64_t perPage = queryInt(q.PerPage, 20, 1, 100);
  // Blank means "id" and, below, "desc", so the highest ids come first. A value that is not blank
  // is compared untrimmed, so " name" is refused.
  const std::string orderBy = TrimSpace(q.OrderBy).empty() ? "id" : q.OrderBy;
  if (!securityGroupOrderFields.contains(orderBy)) throw HTTPError(400, "排序字段无效");
  const std::string sort = TrimSpace(q.Sort).empty() ? "desc" : q.Sort;
  if (sort != "asc" && sort != "desc") throw HTTPError(400, "排序方向无效");
  const std::string type(TrimSpace(q.Type));
  if (!type.empty() && !securityGroupTypes.contains(type)) throw HTTPError(400, "安全组类型无效");

  const CloudServer node = securityGroupClientServer(s, userID, q.InstanceID);
  Json groups = fetchUserSecurityGroups(node, userID, type);

  // The node's search parameter is already taken by the ownership marker, so the name search runs
  // here. Only ASCII letters are matched without regard to case.
  const std::string search = ToLowerASCII(TrimSpace(q.Search));
  if (!search.empty()) {
    Json kept = Json::array();
    for (const Json& g : groups) {
      if (ToLowerASCII(textOf(g, "name")).find(search) != std::string::npos) kept.push_back(g);
    }
    groups = std::move(kept);
  }
  // Sorting has to come before the page is cut, or each page would only be ordered within itself.
  sortGroups(groups, orderBy, sort == "desc");

  const auto total = static_cast<std::int64_t>(groups.size());
  std::int64_t totalPage = 0;
  Json list = Json::array();
  // The whole set is returned as a single page. The page and per_page values still appear in meta
  // but have no effect on the list.
  if (q.ListType == "all") {
    totalPage = total > 0 ? 1 : 0;
    for (const Json& g : groups) list.push_back(publicSecurityGroupItem(g));
  } else {
    // Rounds up: 41 groups at 20 per page give (41 + 19) / 20 = 3 pages, and page 3 covers index
    // 40 alone. A page past the end starts beyond the total, so the loop does not run and the list
    // is empty.
    totalPage = (total + perPage - 1) / perPage;
    for (std::int64_t i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i) {
      list.push_back(publicSecurityGroupItem(groups[static_cast<std::size_t>(i)]));
    }
  }
  return Json{{"list", std::move(list)},
              {"meta", {{"total", total}, {"total_page", totalPage}, {"page", page}, {"per_page", perPage}}}};
}

Json GetSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID, bool allRules) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  return publicSecurityGroupDetail(fetchOwnedSecurityGroup(node, userID, groupID, allRules));
}

Json CreateSecurityGroup(const Service& s, std::int64_t userID, const SecurityGroupCreateRequest& in) {
  s.requireDB();
  securityGroupUser(s, userID);
  const std::string type = defaultString(in.Type, "host");
  if (!securityGroupTypes.contains(type)) throw HTTPError(400, "安全组类型无效");
  const std::string name(TrimSpace(in.Name));
  if (name.empty()) throw HTTPError(400, "请输入安全组名称");
  // The limit counts characters and not bytes, so 64 Chinese characters pass although they take
  // 192 bytes in UTF-8.
  if (text::utf8Length(name) > 64) throw HTTPError(400, "安全组名称不能超过 64 个字符");

  std::optional<Instance> instance;
  std::optional<Product> product;
  CloudServer node;
  // A given host id decides the node, and its instance must pass the checks in instanceAndNode. A
  // 0 that was sent counts as given and does not fall back to the default node.
  if (in.HostID) {
    auto [inst, instNode] = instanceAndNode(s, userID, *in.HostID, kCreateTexts);
    // A product that no longer exists is no error: the product stays empty and no rid is sent
    // below.
    product = db::FindOne<Product>(s.db, "WHERE `id` = ? ORDER BY `id`", {inst.ProductID});
    instance = std::move(inst);
    node = std::move(instNode);
  } else {
    node = defaultSecurityCloudServer(s);
  }
  // The default node has a client id by its query, but an instance's node may lack one, and the
  // form below dereferences it.
  if (!node.ClientID) throw HTTPError(400, "云节点未配置魔方云用户ID，无法创建安全组");

  // Creates of one user on one node run one at a time from the count to the node's answer, so two
  // of them cannot both pass the limit.
  TaskExecutionLock lock =
      acquireNamedLock(s.db, "vexa:security_group_create:" + std::to_string(node.ID) + ":" + std::to_string(userID),
                       securityGroupCreateLockWait);
  // Another create of this user at this node kept the lock for the whole wait, so the caller is
  // told to retry and nothing is sent.
  if (!lock.held()) throw HTTPError(409, "安全组正在创建中，请稍后重试");

  // No type is passed, so groups of every type count toward the limit. The count must be taken
  // under the lock.
  if (fetchUserSecurityGroups(node, userID).size() >= static_cast<std::size_t>(maxSecurityGroups)) {
    throw HTTPError(400, "每个用户最多创建 " + std::to_string(maxSecurityGroups) + " 个安全组");
  }
  // The description carries the marker that ownedBy looks for; a group created without it would
  // not show up in its owner's lists. Name and type have been checked above, while
  // create_default_rule goes out as received.
  Json form{{"name", name},
            {"description", securityGroupCustomerDescription(userID)},
            {"uid", *node.ClientID},
            {"type", type},
            {"create_default_rule", in.CreateDefaultRule}};
  // The caller's hostid is the local instance id; the node is sent the id it knows the server by.
  if (instance && instance->UpstreamID) form["hostid"] = *instance->UpstreamID;
  // The rid is sent only for products of this API type with an identifier that is not blank. The
  // trim serves the test alone; the stored text goes out unchanged.
  if (product && product->APIType == "dcim_cloud_rid" && product->APIIdentifier &&
      !TrimSpace(*product->APIIdentifier).empty()) {
    form["rid"] = *product->APIIdentifier;
  }
  const upstreamCallResult r = callDCIMPath(node, "/security_groups", "POST", form, kWriteTimeout);
  ensureUpstreamOK(r);
  // The id is taken from the payload, then from the body, and is null if neither has one.
  return Json{{"id", firstNonNil({jsonMember(r.Payload, "id"), jsonMember(r.Body, "id")})}};
}

Json UpdateSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID, const std::string& name) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  // Ownership comes before the name check, so another user's group answers 404 even with an empty
  // name.
  fetchOwnedSecurityGroup(node, userID, groupID, false);
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) throw HTTPError(400, "请输入安全组名称");
  // The description is written again together with the name, so the group still carries its
  // owner's marker after a rename.
  const upstreamCallResult r =
      callDCIMPath(node, groupPath(groupID), "PUT",
                   Json{{"name", trimmed}, {"description", securityGroupCustomerDescription(userID)}}, kWriteTimeout);
  ensureUpstreamOK(r);
  Json updated = cloneMap(r.Payload);
  // The node's answer to a PUT may lack these fields, so the known id and name are filled in
  // before the view is built. Other missing fields take the view's defaults, for example rule_num
  // 0.
  if (jsonMember(updated, "id").is_null()) updated["id"] = groupID;
  if (jsonMember(updated, "name").is_null()) updated["name"] = trimmed;
  return publicSecurityGroupItem(updated);
}

Json DeleteSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID) {
  s.requireDB();
  const auto [user, node] = securityGroupUserAndDefaultServer(s, userID);
  if (!node.ClientID) throw HTTPError(400, "云节点未配置魔方云用户ID，无法删除安全组");
  // Must come before the DELETE: the uid sent with it names the node's client, not the user, and
  // so does not tell one customer's groups from another's.
  fetchOwnedSecurityGroup(node, userID, groupID, false);
  const upstreamCallResult r = callDCIMPath(
      node, groupPath(groupID) + "?uid=" + std::to_string(*node.ClientID), "DELETE", {}, kWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

Json LinkSecurityGroup(const Service& s, std::int64_t userID, std::int64_t groupID,
                       const SecurityGroupLinkRequest& in) {
  s.requireDB();
  securityGroupUser(s, userID);
  // The node comes from the instance, and the group is then looked up at that same node. A group
  // that exists only at another node therefore answers 404.
  const auto [instance, node] = instanceAndNode(s, userID, in.InstanceID, kLinkTexts);
  fetchOwnedSecurityGroup(node, userID, groupID, false);
  // The node gets its own server id, as a list with one element. The type goes out as received.
  const upstreamCallResult r =
      callDCIMPath(node, groupPath(groupID) + "/links", "POST",
                   Json{{"type", in.Type}, {"cloud[]", Json::array({*instance.UpstreamID})}}, kWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

Json UnlinkSecurityGroup(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  // Only the instance has to be the caller's. No group is named in the request, so there is no
  // group ownership to check.
  const auto [instance, node] = instanceAndNode(s, userID, instanceID, kUnlinkTexts);
  // The path addresses the server's security group link as a whole, which is why the caller need
  // not know which group is linked.
  const upstreamCallResult r = callDCIMPath(
      node, "/clouds/" + std::to_string(*instance.UpstreamID) + "/security_groups", "DELETE", {}, kWriteTimeout);
  ensureUpstreamOK(r);
  return r.Payload;
}

}  // namespace orv::commerce
