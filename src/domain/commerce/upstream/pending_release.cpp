// Releases of upstream resources whose create was sent without its answer on record.
#include "domain/commerce/upstream/pending_release.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/clock.h"
#include "db/record.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

// Releases servers whose create went to a DCIM node but whose answer was never recorded.
// queueReleaseByRemark stores a row that names the server only by its remark; at sending,
// resolveReleaseByRemark searches the node's list and turns that remark into a "/clouds/<id>"
// path. The instance's JSON payload is the shared state: its markers tell that a create went out,
// when, and with which remark, and also drive the checks on whether the upstream may hold or be
// owed something. A server missing from the list closes the release only under the provisioning
// lock and once the settle period is over.
Json pendingReleasePayload(const Instance& inst) { return jsonObject(inst.UpstreamPayload).value_or(Json::object()); }

// Yields a shared null for a missing key or a non-object, so look-ups can be nested without
// checks. The reference otherwise points into `obj`, which must outlive its use.
const Json& pendingJsonMember(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// The integer status of a panel reply, 0 when there is none.
std::int64_t zjmfPaidStatus(const Json& reply) { return int64FromAny(pendingJsonMember(reply, "status")).value_or(0); }

// The servers of a list reply: data.list, data, list or data.data, the first that is a list.
const Json* listedRemarkServers(const Json& body) {
  const Json& data = pendingJsonMember(body, "data");
  for (const Json* v : {&pendingJsonMember(data, "list"), &data, &pendingJsonMember(body, "list"), &pendingJsonMember(data, "data")}) {
    if (v->is_array()) return v;
  }
  // Differs from an empty array, which is returned as a list: nullptr makes the look-up a problem,
  // while an empty list may prove absence.
  return nullptr;
}

// Servers asked for per look-up page.
constexpr std::int64_t kRemarkLookupPage = 100;

// Whether a listed server shows its remark (an empty one counts): one that shows none may be the
// server looked for.
bool remarkShown(const Json& entry) {
  return pendingJsonMember(entry, "remarks").is_string() || pendingJsonMember(entry, "remark").is_string();
}

// Why a list of `shown` servers may leave out others: a total beyond them, or a full page.
std::optional<std::string> listCutShort(const Json& body, std::size_t shown) {
  const Json& data = pendingJsonMember(body, "data");
  for (const Json* v : {&pendingJsonMember(data, "total"), &pendingJsonMember(body, "total"),
                        &pendingJsonMember(data, "count"), &pendingJsonMember(body, "count")}) {
    // The first total present decides alone. With 100 servers shown, a total of 130 means a cut
    // list, while a total of 100 means a whole one even though the page is full.
    if (v->is_null()) continue;
    const std::optional<std::int64_t> total = int64FromAny(*v);
    if (!total) return "节点列表的总数无法读取";
    if (*total > static_cast<std::int64_t>(shown)) {
      return "节点列表只列出 " + std::to_string(shown) + " 个实例（共 " + std::to_string(*total) + " 个）";
    }
    return std::nullopt;
  }
  // Reached only when the reply gives no total: 99 servers pass as the whole list, 100 do not.
  if (static_cast<std::int64_t>(shown) >= kRemarkLookupPage) return "节点列表列满一页，可能还有未列出的实例";
  return std::nullopt;
}

// Blank text becomes nullopt, so callers' value_or fallbacks apply to it as they do to a missing
// field.
std::optional<std::string> pendingListedText(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string text(TrimSpace(v.get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// Prefers the remark recorded in the sent marker, since that is what the node was given; the one
// derived from the instance id is only the fallback.
std::string pendingCreateRemark(const Instance& inst) {
  const Json payload = pendingReleasePayload(inst);  // held: the member below points into it
  const Json& marker = pendingJsonMember(payload, kPayloadDCIMCreateSent);
  return pendingListedText(pendingJsonMember(marker, "remarks")).value_or(dcimCreateRemark(inst.ID));
}

// Once the path is rewritten, releaseByRemarkOpen no longer matches the row, even while it is
// queued or running. The caller's copy of the row stays as it was; the new path reaches it through
// RemarkRelease::path.
void pointPendingReleaseAt(const Service& s, std::int64_t rowID, std::int64_t serverID, const std::string& path) {
  s.db.Exec("UPDATE `upstream_action_logs` SET `request_path` = ?, `upstream_id` = ?, `updated_at` = UTC_TIMESTAMP(3) "
            "WHERE `id` = ?",
            {path, serverID, rowID});
}

}  // namespace

std::string dcimCreateRemark(std::int64_t instanceID) { return "orv-instance-" + std::to_string(instanceID); }

std::chrono::seconds dcimCreateDeadline(const Service& s) {
  const std::int64_t v = intSetting(s, "upstream.dcim_create_timeout_seconds", 45);
  // An out-of-range setting falls back to 45 and is not clamped: 700 gives 45 s, not 600 s.
  return std::chrono::seconds(v < 1 || v > 600 ? 45 : v);
}

std::chrono::seconds createSettlePeriod(const Service& s) {
  const std::int64_t v = intSetting(s, "upstream.create_settle_seconds", 300);
  const std::chrono::seconds floor = 2 * dcimCreateDeadline(s);
  // The floor follows the deadline: a setting of 60 with a 45 s deadline gives 90 s, and a 600 s
  // deadline raises the default 300 s to 1200 s.
  return std::max(v < 1 ? std::chrono::seconds(300) : std::chrono::seconds(v), floor);
}

bool createSettled(const Json& marker, db::Time now, std::chrono::seconds settle) {
  const std::optional<std::string> sentText = pendingListedText(pendingJsonMember(marker, "sent_at"));
  const std::optional<db::Time> sent = sentText ? parseRFC3339(*sentText) : std::nullopt;
  return sent && now - *sent >= settle;
}

std::string provisionLockName(std::int64_t instanceID) { return "vexa:provision:" + std::to_string(instanceID); }

bool upstreamMayHoldResource(const Instance& inst) {
  if (inst.UpstreamID) return true;
  const Json payload = pendingReleasePayload(inst);
  // Presence of the key is enough, whatever its value, so a marker has to be removed, not set to
  // null, to stop counting.
  for (const char* marker :
       {kPayloadDCIMCreateSent, kPayloadZJMFSettleSent, kPayloadZJMFCreditSent, kPayloadPluginProvisionSent}) {
    if (payload.contains(marker)) return true;
  }
  // A finished plugin run counts only if it names a plugin other than "generic_blank".
  const Json& plugin = pendingJsonMember(payload, "provision_plugin");
  if (plugin.is_object() && plugin.contains("completed_at") && !pendingJsonMember(plugin, "plugin_id").is_null() &&
      pendingJsonMember(plugin, "plugin_id") != Json("generic_blank")) {
    return true;
  }
  return zjmfPaidStatus(pendingJsonMember(payload, "zjmf_credit")) == 1001 ||
         zjmfPaidStatus(pendingJsonMember(payload, "zjmf_settle")) == 1001;
}

void requireNoPaidPanelPurchaseWithoutHost(const Instance& inst) {
  if (inst.Status != "provisioning" || inst.UpstreamID) return;
  const Json payload = pendingReleasePayload(inst);
  // Checked before the sent markers, so an instance with both a 1001 status and a marker gets the
  // paid message. A missing or unreadable status reads as 0 and does not match.
  if (zjmfPaidStatus(pendingJsonMember(payload, "zjmf_credit")) == 1001 ||
      zjmfPaidStatus(pendingJsonMember(payload, "zjmf_settle")) == 1001) {
    throw HTTPError(409, std::string(kPaidPanelHostUnnamed));
  }
  if (payload.contains(kPayloadZJMFSettleSent) || payload.contains(kPayloadZJMFCreditSent)) {
    throw HTTPError(409, std::string(kPanelPurchaseUnconfirmed));
  }
}

DCIMRemarkLookup findDCIMServerByRemark(const CloudServer& server, std::string_view remark) {
  DCIMRemarkLookup out;
  upstreamCallResult r;
  try {
    r = callDCIMPath(server, "/clouds", "GET", Json{{"search", std::string(remark)}, {"per_page", kRemarkLookupPage}},
                     std::chrono::seconds(20));
  } catch (const std::exception& e) {
    out.problem = std::string("查询节点实例失败：") + e.what();
    return out;
  }
  // A 2xx reply without a recognisable list is handled like a failed one, so it can't pass for a
  // node that holds nothing.
  const Json* list = net::is2xx(r.StatusCode) ? listedRemarkServers(r.Body) : nullptr;
  if (!list) {
    out.problem = "查询节点实例失败（HTTP " + std::to_string(r.StatusCode) + "）：" + trimmedSnippet(r.Text, 200);
    out.refused = classifyUpstreamStatus(r.StatusCode, UpstreamStepKind::Other) == UpstreamOutcome::Refused;
    return out;
  }
  // Points into r.Body, which lives until the function returns; the chosen entry is copied out at
  // the end.
  std::vector<const Json*> matches;
  for (const Json& entry : *list) {
    for (const char* key : {"remarks", "remark"}) {
      // The whole remark must be equal, whatever the node's search matched: a hit on
      // "orv-instance-12" must not release the server of "orv-instance-1".
      if (pendingListedText(pendingJsonMember(entry, key)) == std::string(remark)) {
        matches.push_back(&entry);
        // One match per server: a server showing the remark under both keys would otherwise count
        // as two and be refused as ambiguous.
        break;
      }
    }
  }
  if (matches.empty()) {
    // Not listed proves nothing where the list could not show it: a server without its remark
    // shown, or servers left out of the list, may be the one looked for.
    if (!std::all_of(list->begin(), list->end(), remarkShown)) {
      out.problem = "节点列表未显示实例备注，无法确认是否有带备注 " + std::string(remark) + " 的实例";
    } else if (std::optional<std::string> cut = listCutShort(r.Body, list->size())) {
      out.problem = *cut + "，无法确认是否有带备注 " + std::string(remark) + " 的实例";
    } else {
      // Reached only when each listed server shows its remark and nothing hints at a cut list. An
      // empty list with a total of 0 gets here too.
      out.absent = true;
    }
    return out;
  }
  const auto id = remoteObjectID(pendingJsonMember(*matches.front(), "id"));
  // A single match with an unreadable id is refused like several matches, since no DELETE path can
  // be built from it.
  if (matches.size() > 1 || !id) {
    out.problem = matches.size() > 1
                      ? "节点上有 " + std::to_string(matches.size()) + " 个实例带备注 " + std::string(remark)
                      : "节点列出的带备注 " + std::string(remark) + " 的实例 ID 无法识别";
    out.refused = true;  // which one to delete is a person's call
    return out;
  }
  out.id = id;
  out.entry = *matches.front();
  return out;
}

std::optional<UpstreamActionLog> queueReleaseByRemark(const Service& txs, const Instance& instance,
                                                      std::optional<std::int64_t> orderID,
                                                      std::optional<std::int64_t> refundID, std::string_view source) {
  if (instance.UpstreamID || !instance.CloudServerID) return std::nullopt;
  if (!pendingReleasePayload(instance).contains(kPayloadDCIMCreateSent)) return std::nullopt;
  std::optional<CloudServer> server = db::FindByID<CloudServer>(txs.db, *instance.CloudServerID);
  // A server record that is gone does not stop the queueing; resolveReleaseByRemark closes such a
  // row when it is sent.
  if (server && isZJMFServer(*server)) return std::nullopt;
  // The remark is stored in the row itself, so the later look-up does not depend on the instance's
  // payload still holding the marker.
  UpstreamActionLog row = newInstancePathActionRow(
      instance, kActionTypeInstanceDelete, source, orderID, refundID, "DELETE", kReleaseByRemarkPath,
      Json{{"remarks", pendingCreateRemark(instance)}, {"delete_data_only", 0}, {"force", 1}},
      "创建请求已发出、结果未知：按备注查找节点实例后释放");
  row.Status = std::string(kActionStatusQueued);
  row.UpstreamTaskID.reset();
  row.CompletedAt.reset();
  return createUpstreamActionLog(txs, std::move(row));
}

bool releaseByRemarkOpen(const db::Handle& h, std::int64_t instanceID) {
  return h
      .QueryRow("SELECT id FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? AND "
                "`request_path` = ? AND `status` IN ('queued', 'running') LIMIT 1",
                {instanceID, std::string(kActionTypeInstanceDelete), std::string(kReleaseByRemarkPath)})
      .has_value();
}

// Sets exactly one of path, closed and problem. The checks that need no node come first, and the
// lock is taken before the node is asked.
RemarkRelease resolveReleaseByRemark(const Service& s, const Instance& instance, const UpstreamActionLog& row) {
  RemarkRelease out;
  if (instance.UpstreamID) {
    // The provisioning learned the server meanwhile.
    out.path = "/clouds/" + std::to_string(*instance.UpstreamID);
    pointPendingReleaseAt(s, row.ID, *instance.UpstreamID, out.path);
    return out;
  }
  if (!instance.CloudServerID) {
    out.closed = "实例未绑定云节点，上游没有可释放的实例";
    return out;
  }
  std::optional<CloudServer> server = db::FindByID<CloudServer>(s.db, *instance.CloudServerID);
  if (!server) {
    out.closed = "云节点不存在，上游没有可释放的实例";
    return out;
  }
  // While a provisioning pass holds the instance its create may still be out: not listed yet is
  // not absent. Holding the lock keeps a pass from starting during the look-up.
  TaskExecutionLock lock = acquireNamedLock(s.db, provisionLockName(instance.ID));
  if (!lock.held()) {
    out.problem = "实例的开通请求仍在进行，稍后再查找";
    return out;
  }
  const Json requested = jsonAnyValue(row.RequestPayload);
  // The row's own remark wins, then the marker's, then the derived one: instance 7 with neither
  // recorded is sought as "orv-instance-7".
  const std::string remark =
      pendingListedText(pendingJsonMember(requested, "remarks")).value_or(pendingCreateRemark(instance));
  const DCIMRemarkLookup found = findDCIMServerByRemark(*server, remark);
  // A listed server is accepted at once; only absence has to wait for the settle period.
  if (found.id) {
    out.path = "/clouds/" + std::to_string(*found.id);
    pointPendingReleaseAt(s, row.ID, *found.id, out.path);
  } else if (found.absent && createSettled(pendingJsonMember(pendingReleasePayload(instance), kPayloadDCIMCreateSent),
                                           db::DatabaseNow(s.db), createSettlePeriod(s))) {
    // With a 300 s period, an absent server whose create was sent at 12:00:00 is still a problem
    // at 12:04:59 and closes from 12:05:00. A marker without a readable send time never gets here.
    out.closed = "节点上没有带备注 " + remark + " 的实例：创建未生效，无需释放";
  } else if (found.absent) {
    // The node may still store a create it was slow to answer: not listed yet is not absent.
    out.problem = "节点上暂无带备注 " + remark + " 的实例，创建请求发出未满确认期，稍后再查找";
  } else {
    out.problem = found.problem;
    out.refused = found.refused;
  }
  return out;
}

}  // namespace orv::commerce
