// Upstream path submission and task checks.
#include "domain/commerce/upstream/dispatch.h"

#include <chrono>

#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "net/error.h"
#include "net/http_client.h"
#include "plugins/errors.h"

namespace orv::commerce {

namespace {

constexpr auto kSubmitTimeout = std::chrono::seconds(30);
constexpr auto kDCIMTaskTimeout = std::chrono::seconds(8);


Json objectPayload(const UpstreamPayload& payload) {
  const auto* object = std::get_if<Json>(&payload);
  return object != nullptr && object->is_object() ? *object : Json::object();
}

std::string firstText(std::initializer_list<Json> values, std::string_view fallback) {
  for (const Json& v : values) {
    std::string text(TrimSpace(plainText(v)));
    if (!text.empty()) return text;
  }
  return std::string(fallback);
}

}  // namespace

void requireNodeRoadOfRow(const Service& s, const UpstreamActionLog& row) {
  if (!row.InstanceID) return;
  const std::optional<Instance> instance = db::FindByID<Instance>(s.db, *row.InstanceID);
  if (instance && pluginRoadProduct(s.db, *instance)) throw UpstreamError(std::string(kPluginServerHasNoNode));
}

bool isZJMFServer(const CloudServer& server) { return server.ServerType == "zjmf_finance"; }

bool upstreamStepNeverSent(const std::exception& e) {
  if (const auto* net = dynamic_cast<const net::Error*>(&e)) {
    if (net->kind() == net::Error::Kind::Connect || net->kind() == net::Error::Kind::TLS) return true;
  }
  // No plugin process slot came free, or the host refused the call before a start (the plugin
  // missing, disabled, without the capability, its manifest or entry unusable, its runtime not a
  // process): no process was started, so the plugin did nothing.
  if (const auto* plugin = dynamic_cast<const plugins::Error*>(&e)) {
    switch (plugin->kind()) {
      case plugins::Error::Kind::Busy:
      case plugins::Error::Kind::NotFound:
      case plugins::Error::Kind::InvalidManifest:
      case plugins::Error::Kind::CapabilityMissing:
      case plugins::Error::Kind::Disabled:
      case plugins::Error::Kind::RuntimeUnsupported:
        return true;
      default:
        break;
    }
    if (std::string_view(e.what()).find("resolve plugin ") != std::string_view::npos) return true;
  }
  const std::string_view text = e.what();
  for (std::string_view before : {"上游登录失败", "魔方财务登录失败", "上游节点密码解密失败", "upstream password decrypt failed"}) {
    if (text.starts_with(before)) return true;
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return upstreamStepNeverSent(inner);
  } catch (...) {
  }
  return false;
}

upstreamCallResult submitUpstreamPath(const Service& s, const Instance& instance, std::string_view path,
                                      std::string_view method, const UpstreamPayload& payload,
                                      UpstreamDeadline earlier) {
  // The last word on the road: whatever node id is stored, a plugin server's remote id is its
  // plugin's and names another server at any node.
  requireNodeRoad(s.db, instance);
  if (!instance.CloudServerID) throw HTTPError(400, "实例未绑定云节点");
  std::optional<CloudServer> server = db::FindByID<CloudServer>(s.db, *instance.CloudServerID);
  if (!server) throw HTTPError(400, "上游节点不存在");
  if (server->Disabled) throw HTTPError(400, "上游节点已禁用");
  if (isZJMFServer(*server)) return callZJMFPath(*server, instance, path, method, objectPayload(payload), earlier);
  return callDCIMPath(*server, path, method, payload, kSubmitTimeout, earlier);
}

std::string resolveUpstreamTaskStatus(const Json& task) {
  const Json status = jsonMember(task, "status");
  if (auto word = stringFromAny(status)) {
    const std::string w = ToLowerASCII(*word);
    if (w == "done" || w == "success" || w == "finished" || w == "completed") return "success";
    if (w == "error" || w == "failed" || w == "failure" || w == "canceled" || w == "cancelled") return "failed";
    return "running";
  }
  if (auto code = int64FromAny(status)) {
    if (*code == 2) return "success";
    if (*code == 3 || *code == 4 || *code == 5 || *code == -1) return "failed";
  }
  if (auto progress = int64FromAny(jsonMember(task, "progress")); progress && *progress >= 100) return "success";
  return "running";
}

upstreamTaskResult checkZJMFTermination(const CloudServer& server, const Instance& instance) {
  const std::int64_t hostID = instance.UpstreamID.value_or(0);
  const upstreamCallResult r = callZJMFPath(server, instance, "/clouds/" + std::to_string(hostID), "GET", Json::object());
  // Only the panel's own reading of this host decides. A 404, from the header route or from the
  // fallback route, may come from a path the panel does not have or a base URL that points
  // elsewhere: it says nothing about the host, and the release stays open (a person takes it over
  // once such checks have failed over the settle time).
  if (!net::is2xx(r.StatusCode) || !zjmfSuccess(r.Body)) {
    throw UpstreamError("魔方财务取消状态查询失败（HTTP " + std::to_string(r.StatusCode) +
                        "）：" + upstreamMessage(r.Body, r.Text) + "，未能确认主机已删除");
  }
  const Json hostData = jsonMember(r.Payload, "host_data");
  const Json detail = hostData.is_object() ? hostData : r.Payload;
  // A detail that names its host names this one.
  for (const char* key : {"id", "hostid", "host_id"}) {
    const Json shown = jsonMember(detail, key);
    if (shown.is_null()) continue;
    if (remoteObjectID(shown) != hostID) {
      throw UpstreamError("魔方财务返回的主机 " + plainText(shown) + " 不是要取消的主机 " + std::to_string(hostID));
    }
    break;
  }
  const std::string shownWord = firstText(
      {jsonMember(detail, "domainstatus"), jsonMember(detail, "status"), jsonMember(r.Payload, "domainstatus"), jsonMember(r.Payload, "status")},
      "");
  const std::string word = ToLowerASCII(shownWord);
  if (word == "deleted" || word == "canceled" || word == "cancelled" || word == "terminated") {
    return {"success", detail, r.Body, ""};
  }
  // The host is still there: checked again by the next runs, and taken over by a person once it
  // has shown so over the settle time.
  throw UpstreamError("魔方财务主机仍显示" + (shownWord.empty() ? std::string("未知状态") : "状态 " + shownWord) +
                      "，未确认已取消");
}

upstreamTaskResult checkUpstreamTask(const Service& s, const UpstreamActionLog& row) {
  if (ToLowerASCII(TrimSpace(row.RequestMethod.value_or(""))) == "plugin") {
    throw UpstreamError("provision plugin async task query is not supported");
  }
  if (!row.CloudServerID) return {"failed", Json::object(), nullptr, "缺少云节点"};
  std::optional<CloudServer> server = db::FindByID<CloudServer>(s.db, *row.CloudServerID);
  if (!server) throw RecordNotFoundError();
  requireNodeRoadOfRow(s, row);

  if (isZJMFServer(*server)) {
    if (!row.InstanceID) throw UpstreamError("魔方财务任务缺少实例");
    std::optional<Instance> instance = db::FindByID<Instance>(s.db, *row.InstanceID);
    if (!instance) throw RecordNotFoundError();
    if (!instance->UpstreamID) throw UpstreamError("魔方财务实例缺少上游 ID");
    if (!row.UpstreamTaskID) {
      if (row.ActionType == kActionTypeInstanceDelete || row.ActionType == kActionTypeInstanceRefund) {
        return checkZJMFTermination(*server, *instance);
      }
      throw UpstreamError("魔方财务任务缺少任务 ID");
    }
    const upstreamCallResult r =
        callZJMFPath(*server, *instance, "/clouds/" + std::to_string(*instance->UpstreamID) + "/tasks", "GET", Json::object());
    for (const Json& task : asSlice(jsonMember(r.Payload, "list"))) {
      if (!task.is_object() || remoteObjectID(jsonMember(task, "id")) != row.UpstreamTaskID) continue;
      upstreamTaskResult out{resolveUpstreamTaskStatus(task), task, r.Body, ""};
      if (out.Status == "failed") out.Error = firstText({jsonMember(task, "msg"), jsonMember(task, "message")}, "魔方财务任务失败");
      return out;
    }
    throw UpstreamError("魔方财务未返回任务 " + std::to_string(*row.UpstreamTaskID) + " 的可验证状态");
  }

  if (!row.UpstreamTaskID) return {"no_task", Json::object(), nullptr, ""};
  const std::int64_t taskID = *row.UpstreamTaskID;
  const upstreamCallResult r = callDCIMPath(*server, "/tasks/" + std::to_string(taskID), "GET", {}, kDCIMTaskTimeout);
  if (r.StatusCode == 404) throw UpstreamTaskMissing("上游任务 " + std::to_string(taskID) + " 不存在，无法确认是否成功");
  if (!net::is2xx(r.StatusCode)) {
    throw UpstreamError("HTTP " + std::to_string(r.StatusCode) + ": " + trimmedSnippet(r.Text, 200));
  }
  upstreamTaskResult out{resolveUpstreamTaskStatus(r.Payload), r.Payload, r.Body, ""};
  if (out.Status == "failed") out.Error = firstText({jsonMember(r.Payload, "msg"), jsonMember(r.Payload, "message")}, "上游任务失败");
  return out;
}

}  // namespace orv::commerce
