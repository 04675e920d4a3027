// The DCIM cloud provider of the provision worker.

#include <cstdio>
#include <ctime>

#include "db/record.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/secrets.h"
#include "jobs/provision_worker.h"
#include "net/http_client.h"

namespace orv::jobs {

using commerce::CloudServer;
using commerce::Instance;
using commerce::Product;

namespace {


std::string snippet(std::string_view text) { return commerce::trimmedSnippet(text, 200); }

}  // namespace

// ---- DCIM ----

std::string dcimTaskStatus(const Json& task) { return commerce::resolveUpstreamTaskStatus(task); }

std::string dcimMainIP(const Json& detail) {
  for (const char* key : {"mainip", "main_ip", "dedicatedip"}) {
    if (auto s = stringValue(jsonAt(detail, key))) return *s;
  }
  const Json& ips = jsonAt(detail, "ip");
  if (ips.is_array()) {
    for (const Json& entry : ips) {
      if (auto s = stringValue(entry.is_object() ? jsonAt(entry, "ip") : entry)) return *s;
    }
  }
  return "";
}

bool hasDCIMLocation(const Json& params) {
  for (const char* key : {"node", "area", "node_group", "node_group_id", "ip_group", "ip_group_id", "ip", "ip_id"}) {
    if (locationValuePresent(jsonAt(params, key))) return true;
  }
  return false;
}

void applyDCIMSnapshotLocation(Json& params, const Json& snapshot) {
  if (hasDCIMLocation(params)) return;
  if (auto node = normalizeUpstreamValue(jsonAt(snapshot, "product_group_node"))) {
    params["node"] = *node;
  } else if (auto area = normalizeUpstreamValue(jsonAt(snapshot, "product_group_area"))) {
    params["area"] = *area;
  }
}

void applyDCIMProductGroupLocation(const db::Handle& h, const Product& product, Json& params) {
  if (hasDCIMLocation(params)) return;
  auto group = db::FindByID<commerce::ProductGroup>(h, product.GroupID);
  if (!group) return;
  if (group->Node && *group->Node != 0) {
    params["node"] = *group->Node;
  } else if (group->Area && *group->Area != 0) {
    params["area"] = *group->Area;
  }
}

Json buildDCIMProvisionParams(const Instance& inst, const Product& product, const CloudServer& server,
                              const Json& snapshot) {
  Json params = commerce::productConfigParams(product, jsonAt(snapshot, "provision_config"),
                                              jsonAt(snapshot, "slider_values"), inst.Hostname);
  if (inst.OSImage) {
    if (auto v = normalizeUpstreamValue(Json(*inst.OSImage))) params["os"] = *v;
  }
  if (server.ClientID) params["client"] = *server.ClientID;
  params.erase("client_name");
  for (const auto& [key, column] : instanceSizeColumns(inst)) {
    if (!params.contains(key) && column) params[key] = *column;
  }
  if (!params.contains("bw") && inst.OutBW) params["bw"] = *inst.OutBW;
  applyDCIMSnapshotLocation(params, snapshot);
  return params;
}

void applyDCIMProvisionDetail(ProvisionDraft& d, const Json& detail, db::Time now) {
  Instance& i = d.instance;
  if (std::string ip = dcimMainIP(detail); !ip.empty()) {
    i.MainIP = ip;
    d.Touch("main_ip");
  }
  if (auto port = int64Value(commerce::firstNonNil({jsonAt(detail, "port"), jsonAt(detail, "ssh_port")}));
      port && *port >= 1 && *port <= 65535) {
    i.SSHPort = *port;
    d.Touch("ssh_port");
  }
  if (auto host = stringValue(commerce::firstNonNil({jsonAt(detail, "hostname"), jsonAt(detail, "domain")}))) {
    i.Hostname = *host;
    d.Touch("hostname");
  }
  if (auto pass = stringValue(commerce::firstNonNil({jsonAt(detail, "rootpassword"), jsonAt(detail, "password")}))) {
    try {
      i.RootPassword = commerce::EncryptStoredSecret(*pass);
      d.Touch("root_password");
    } catch (const std::exception&) {
      // The column keeps what it held.
    }
  }
  if (!i.ExpiresAt) {
    i.ExpiresAt = commerce::expiryAfterCycles(now, i.Cycle, 1);
    d.Touch("expires_at");
  }
}

std::optional<ProvisionFailure> ProvisionWorker::pollDCIMTask(const CloudServer& server, std::int64_t taskID,
                                                              std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + pollLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stoppedDuring(stop, pollStep)) throw ProvisionStopped();
    commerce::upstreamCallResult r;
    try {
      r = commerce::callDCIMPath(server, "/tasks/" + std::to_string(taskID), "GET", {}, std::chrono::seconds(8));
    } catch (const std::exception& e) {
      if (logger_) logger_->Warn("poll dcim task failed", {{"task_id", taskID}, {"error", e.what()}});
      continue;
    }
    if (!net::is2xx(r.StatusCode)) continue;
    const std::string s = dcimTaskStatus(r.Payload);
    if (s == "failed") {
      return ProvisionFailure{"魔方云实例创建任务失败：" +
                                  firstNonEmptyString({jsonAt(r.Payload, "msg"), jsonAt(r.Payload, "message"), Json(r.Text)}),
                              true, true};
    }
    if (s == "success") return std::nullopt;
  }
  return ProvisionFailure{"魔方云实例创建超时"};
}

// A server id the node names for this instance's create that another live instance already holds
// cannot be this instance's server: it is not bound (the other customer's actions and this one's
// would reach one server). The node's answer is kept for a person and the instance waits, its
// sent marker kept, so nothing is created again and no money moves.
void ProvisionWorker::requireServerNotHeldElsewhere(ProvisionDraft& d, std::int64_t upstreamID, const Json& answer) {
  Instance& i = d.instance;
  const std::optional<std::int64_t> holder = commerce::liveUpstreamHolder(db_, i.ID, *i.CloudServerID, upstreamID);
  if (!holder) return;
  d.SetPayload(std::string(commerce::kCreateResultHeldElsewhere), commerce::stripSecrets(answer));
  i.ProvisionLog = "魔方云为本实例返回的实例 ID " + std::to_string(upstreamID) + " 已绑定在实例 " +
                   std::to_string(*holder) + " 上，未绑定，等待人工核对";
  throw ProvisionPending();
}

std::optional<ProvisionFailure> ProvisionWorker::provisionDCIM(ProvisionDraft& d, const Product& product,
                                                               std::stop_token stop) {
  Instance& i = d.instance;
  if (!i.CloudServerID) return ProvisionFailure{"DCIM 开通失败：实例未绑定云节点"};
  auto server = db::FindByID<CloudServer>(db_, *i.CloudServerID);
  if (!server) return ProvisionFailure{"DCIM 开通失败：云节点不存在"};
  if (server->Disabled) return ProvisionFailure{"DCIM 开通失败：云节点已禁用"};
  if (server->ServerType == "zjmf_finance") return ProvisionFailure{"DCIM 开通失败：云节点类型为 ZJMF"};
  auto order = db::FindByID<commerce::Order>(db_, i.OrderID);
  if (!order) throw commerce::RecordNotFoundError();
  const Json snapshot = commerce::snapshotForManagedInstance(order->ItemsSnapshot.bytes(), i);

  // A create sent by an earlier pass without its answer on record: the node is asked for the
  // server by the remark the create carried before anything is created again.
  const commerce::Service svc = service(db_);
  if (!i.UpstreamID && jsonAt(upstreamPayloadMap(i), kDCIMCreateSent).is_object()) {
    const Json marker = jsonAt(upstreamPayloadMap(i), kDCIMCreateSent);
    const commerce::DCIMRemarkLookup found = commerce::findDCIMServerByRemark(*server, dcimCreateRemark(i.ID));
    if (found.id) {
      requireServerNotHeldElsewhere(d, *found.id, found.entry);
      i.UpstreamID = *found.id;
      d.Touch("upstream_id");
      d.SetPayload("provision_provider", "dcim_cloud");
      d.SetPayload("create_result", commerce::stripSecrets(found.entry));
      d.ErasePayload(kDCIMCreateSent);
      recordFacts(d);
    } else if (found.absent && commerce::createSettled(marker, decidingNow(), commerce::createSettlePeriod(svc))) {
      d.ErasePayload(kDCIMCreateSent);  // the node never created it: create below
    } else if (found.absent) {
      // A node may store a create it was slow to answer after the shop stopped waiting: until the
      // settle period has passed, not listed is not proof that it never will be.
      i.ProvisionLog = "魔方云开通待核实：上次创建请求结果未知，节点暂未列出该实例，确认期满后再查找";
      throw ProvisionPending();
    } else {
      i.ProvisionLog = "魔方云开通待人工核对：上次创建请求结果未知，" + found.problem;
      throw ProvisionPending();
    }
  }

  if (!i.UpstreamID) {
    Json params = buildDCIMProvisionParams(i, product, *server, snapshot);
    applyDCIMProductGroupLocation(db_, product, params);
    params["remarks"] = dcimCreateRemark(i.ID);
    // The send time starts the settle period before which a look-up that finds nothing proves nothing.
    markSent(d, kDCIMCreateSent, Json{{"sent_at", rfc3339UTC(decidingNow())}, {"remarks", params["remarks"]}});
    commerce::upstreamCallResult r;
    try {
      r = commerce::callDCIMPath(*server, "/clouds", "POST", params, commerce::dcimCreateDeadline(svc));
    } catch (const std::exception& e) {
      // The node may have created it: the marker stays and the next pass looks it up.
      return ProvisionFailure{std::string("调用魔方云开通失败：") + e.what()};
    }
    if (!net::is2xx(r.StatusCode)) {
      // Only a refusal says nothing was created; after a 5xx, 408 or 429 the node may hold the
      // server: the marker stays and the next pass looks it up by its remark.
      if (commerce::classifyDCIMAnswer(r, commerce::UpstreamStepKind::Other) == commerce::UpstreamOutcome::Refused) {
        d.ErasePayload(kDCIMCreateSent);
      }
      return ProvisionFailure{"魔方云开通返回异常（HTTP " + std::to_string(r.StatusCode) + "）：" + snippet(r.Text)};
    }
    // An id that is no whole id (15.7, -3) names no server: the answer is unreadable, the marker
    // stays and the next pass looks the server up by its remark.
    const auto id = commerce::remoteObjectID(commerce::firstNonNil({jsonAt(r.Payload, "id"), jsonAt(r.Body, "id")}));
    if (!id) return ProvisionFailure{"魔方云未返回实例 ID：" + snippet(r.Text)};
    requireServerNotHeldElsewhere(d, *id, r.Body);
    i.UpstreamID = *id;
    d.Touch("upstream_id");
    if (r.TaskID) {
      i.UpstreamTaskID = *r.TaskID;
      d.Touch("upstream_task_id");
    }
    d.SetPayload("provision_provider", "dcim_cloud");
    d.SetPayload("create_result", commerce::stripSecrets(r.Body));
    d.SetPayload("params", commerce::stripSecrets(params));
    d.SetPayload("created_at", rfc3339UTC(clock()));
    d.ErasePayload(kDCIMCreateSent);
    recordFacts(d);
  }

  if (i.UpstreamTaskID) {
    if (auto failure = pollDCIMTask(*server, *i.UpstreamTaskID, stop)) return failure;
  }

  commerce::upstreamCallResult r;
  try {
    r = commerce::callDCIMPath(*server, "/clouds/" + std::to_string(*i.UpstreamID), "GET", {},
                               std::chrono::seconds(20));
  } catch (const std::exception& e) {
    return ProvisionFailure{std::string("获取魔方云实例详情失败：") + e.what()};
  }
  if (!net::is2xx(r.StatusCode)) {
    return ProvisionFailure{"获取魔方云实例详情异常（HTTP " + std::to_string(r.StatusCode) + "）：" + snippet(r.Text)};
  }
  const Json detail = r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
  const db::Time now = clock();
  applyDCIMProvisionDetail(d, detail, now);
  i.ProvisionLog = "开通成功 upstream_id=" + std::to_string(*i.UpstreamID);
  d.SetPayload("provision_provider", "dcim_cloud");
  d.SetPayload("upstream_id", *i.UpstreamID);
  d.SetPayload("task_id", i.UpstreamTaskID ? Json(*i.UpstreamTaskID) : Json(nullptr));
  d.SetPayload("detail", commerce::stripSecrets(detail));
  d.SetPayload("completed_at", rfc3339UTC(now));
  return std::nullopt;
}

}  // namespace orv::jobs
