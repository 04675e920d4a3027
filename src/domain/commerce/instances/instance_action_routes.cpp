// The console rows of the /instances tree: audit trail, power, readings and changing actions.
// Action rows reach the customer only through customerActionLogView; the readings are the
// upstream's answers about the customer's own resource and pass unchanged.
#include "domain/commerce/instances/instance_action_routes.h"

#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/instance_frame.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/instances/vnc_ticket.h"

namespace orv::commerce::instance_routes {

// Copies ten known keys and drops the rest of the query. A key with no value gets no entry, so a
// lookup in the result tells an absent key from a blank one. Each operation narrows the set again
// to the keys its own upstream path takes.
URLQuery consoleURLQuery(const http::Request& req) {
  URLQuery out;
  for (const char* key : {"page", "per_page", "orderby", "sort", "search", "list_type", "type", "select", "start", "end"}) {
    std::vector<std::string> values = req.QueryValues(key);
    if (!values.empty()) out[key] = std::move(values);
  }
  return out;
}

namespace {


using Reading = Json (*)(const Service&, std::int64_t, std::int64_t);
using QueryReading = Json (*)(const Service&, std::int64_t, std::int64_t, const URLQuery&);
using PayloadAction = InstanceActionResponse (*)(const Service&, std::int64_t, std::int64_t, const Json&);
using SubAction = InstanceActionResponse (*)(const Service&, std::int64_t, std::int64_t, std::int64_t);

// Shared road of the readings that need only the two ids. An empty result from userAndInstanceID
// ends the request before op runs. What op returns goes out without a customer view.
void answerReading(const H& h, http::Request& req, http::Response& res, Reading op) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return op(*h.service, ids->user, ids->instance); });
}

// As answerReading, with the filtered query handed on. The query is taken by value, so the caller
// builds or changes it before the ids are checked.
void answerQueryReading(const H& h, http::Request& req, http::Response& res, QueryReading op, URLQuery query) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return op(*h.service, ids->user, ids->instance, query); });
}

// Road of the actions that take a body. The ids come first, so a request without them ends before
// its body is decoded. The operation's response is turned into Json and passed through
// customerActionReplyView before it leaves.
void answerPayloadAction(const H& h, http::Request& req, http::Response& res, PayloadAction op) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto payload = decodePayload(res, req);
  if (!payload) return;
  h.answer(res, [&] { return customerActionReplyView(Json(op(*h.service, ids->user, ids->instance, *payload))); });
}

// Road of the actions on one object of the instance. The param word must be the placeholder name
// of the route's path, since the object's id is looked up under it and arrives as ids->sub.
void answerSubAction(const H& h, http::Request& req, http::Response& res, std::string_view param, SubAction op) {
  auto ids = userInstanceAndPathID(res, req, param);
  if (!ids) return;
  h.answer(res, [&] { return customerActionReplyView(Json(op(*h.service, ids->user, ids->instance, ids->sub))); });
}

}  // namespace

// Every row is replaced in place by its customer view; a row added to the answer after this loop
// would go out raw.
void listActions(const H& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] {
    Json rows = ListInstanceActions(*h.service, ids->user, ids->instance);
    for (Json& row : rows) row = customerActionLogView(row);
    return rows;
  });
}

void vnc(const H& h, http::Request& req, http::Response& res) { answerReading(h, req, res, FetchInstanceVNC); }

void resetPassword(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, ResetInstancePassword);
}

void reinstall(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, ReinstallInstance);
}

void listNatACL(const H& h, http::Request& req, http::Response& res) {
  answerQueryReading(h, req, res, ListInstanceNatACL, consoleURLQuery(req));
}

// The name has two overloads; the PayloadAction parameter type picks the one without source and
// remark, which records the customer as the source.
void createNatACL(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, CreateInstanceNatACL);
}

// Here too the SubAction type picks the overload that acts as the customer.
void deleteNatACL(const H& h, http::Request& req, http::Response& res) {
  answerSubAction(h, req, res, "nat_acl_id", DeleteInstanceNatACL);
}

void listSnapshots(const H& h, http::Request& req, http::Response& res) {
  answerQueryReading(h, req, res, ListInstanceSnapshots, consoleURLQuery(req));
}

// Written out because it needs both a third id from the path and a body, which neither
// answerPayloadAction nor answerSubAction covers.
void createSnapshot(const H& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceDiskID(res, req);
  if (!ids) return;
  auto payload = decodePayload(res, req);
  if (!payload) return;
  h.answer(res, [&] {
    return customerActionReplyView(Json(CreateInstanceSnapshot(*h.service, ids->user, ids->instance, ids->sub, *payload)));
  });
}

void deleteSnapshot(const H& h, http::Request& req, http::Response& res) {
  answerSubAction(h, req, res, "snapshot_id", DeleteInstanceSnapshot);
}

void restoreSnapshot(const H& h, http::Request& req, http::Response& res) {
  answerSubAction(h, req, res, "snapshot_id", RestoreInstanceSnapshot);
}

void cronSnapshots(const H& h, http::Request& req, http::Response& res) {
  answerReading(h, req, res, ListCronSnapshots);
}

void createCronSnapshot(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, CreateCronSnapshot);
}

void deleteCronSnapshot(const H& h, http::Request& req, http::Response& res) {
  answerSubAction(h, req, res, "cron_id", DeleteCronSnapshot);
}

void tasks(const H& h, http::Request& req, http::Response& res) {
  answerQueryReading(h, req, res, ListInstanceTasks, consoleURLQuery(req));
}

// The path's chart type fills `type` unless the query gave a non-empty one.
void monitor(const H& h, http::Request& req, http::Response& res) {
  URLQuery query = consoleURLQuery(req);
  const std::string chartType = req.PathParam("chart_type");
  // The lookup creates an empty entry when the query had no type, so front() is read only after
  // the empty() test. With chart_type "disk" and "?type=" the entry becomes {"disk"}; with
  // "?type=cpu" it stays cpu. With neither, the empty entry remains and InstanceMonitorChart picks
  // the default.
  auto& type = query["type"];
  if (!chartType.empty() && (type.empty() || type.front().empty())) type = {chartType};
  answerQueryReading(h, req, res, InstanceMonitorChart, std::move(query));
}

void financeFirewall(const H& h, http::Request& req, http::Response& res) {
  answerReading(h, req, res, GetInstanceFirewall);
}

// The limit goes on as the raw query text; this handler neither parses nor bounds it.
void realDataHistory(const H& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return InstanceRealDataHistory(*h.service, ids->user, ids->instance, req.Query("limit")); });
}

// Goes by the reading road because the operation returns plain Json and not an
// InstanceActionResponse.
void claimPoints(const H& h, http::Request& req, http::Response& res) {
  answerReading(h, req, res, ClaimInstancePoints);
}

void suspend(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, SuspendInstance);
}

void unsuspend(const H& h, http::Request& req, http::Response& res) {
  answerPayloadAction(h, req, res, UnsuspendInstance);
}

// The word is a template argument, so each action becomes a plain function with the signature of
// the other handlers. Source and remark are left to RunPowerAction's defaults.
template <const char* Word>
void powerAction(const H& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return customerActionReplyView(Json(RunPowerAction(*h.service, ids->user, ids->instance, Word))); });
}
// The template's body is visible only here, so these lines make the functions other units link to.
// A new word needs a constant and an extern line in the header, a line here, and an entry in
// powerActionPaths, without which RunPowerAction answers 400.
template void powerAction<kPowerOn>(const H&, http::Request&, http::Response&);
template void powerAction<kShutdown>(const H&, http::Request&, http::Response&);
template void powerAction<kHardShutdown>(const H&, http::Request&, http::Response&);
template void powerAction<kReboot>(const H&, http::Request&, http::Response&);

}  // namespace orv::commerce::instance_routes
