#pragma once
// Instance paths carried to the upstream that holds the instance, and the state of an upstream
// task named by an action row. The cloud server's type picks the client: "zjmf_finance" (exactly)
// the ZJMF path translation, anything else the DCIM client.
//
//   upstreamCallResult r = submitUpstreamPath(s, instance, "/clouds/12/on", "POST", {});
//   upstreamTaskResult t = checkUpstreamTask(s, row);   // t.Status: success, failed, running, no_task

#include <string>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

// The state of one upstream task. An error thrown beside it means the state is not known.
struct upstreamTaskResult {
  std::string Status;            // "success", "failed", "running" or "no_task"
  Json Task = Json::object();    // the task record read (the host detail for a ZJMF termination)
  Json Raw;                      // the whole reply body read; null when none
  std::string Error;             // why, when Status is "failed"
};

// A DCIM node that answers 404 for a task it named: the task record is gone (nodes drop finished
// tasks), which says nothing about how it ended.
class UpstreamTaskMissing : public UpstreamError {
 public:
  using UpstreamError::UpstreamError;
};

bool isZJMFServer(const CloudServer& server);

// UpstreamError kPluginServerHasNoNode when the row's instance is on the plugin road: a row that
// names a node for such a server (written before its road was read as it is) is never read there.
void requireNodeRoadOfRow(const Service& s, const UpstreamActionLog& row);

// Whether a failed call never delivered its request: the node could not be reached (connect or
// TLS failure) or the login before it failed; a plugin call found no free process slot or was
// refused by the plugin host before a start (not installed, disabled, no such capability, an
// unusable manifest or entry, an unsupported runtime). Anything else (a time-out, a broken reply, a
// plugin that started and failed) may have reached the upstream: its outcome is unknown.
bool upstreamStepNeverSent(const std::exception& e);

// HTTPError 400 kPluginServerHasNoNode (a server on the plugin road, whatever node id it stores),
// "实例未绑定云节点", "上游节点不存在", "上游节点已禁用" before any call; otherwise the
// client's result (any HTTP status) or error. 30 s per call, or less when `earlier` comes first.
upstreamCallResult submitUpstreamPath(const Service& s, const Instance& instance, std::string_view path,
                                      std::string_view method, const UpstreamPayload& payload,
                                      UpstreamDeadline earlier = std::nullopt);

// Asks the upstream how the row's task stands. Plugin rows are refused; a disabled node is still
// asked. A DCIM task the node no longer has throws UpstreamTaskMissing.
upstreamTaskResult checkUpstreamTask(const Service& s, const UpstreamActionLog& row);

// Whether the ZJMF host of a cancelled instance is gone: "success" only when the panel answered a
// reading of this host (a success status, the detail naming no other host) whose status is deleted,
// cancelled, canceled or terminated. Anything else throws UpstreamError: a 404 or an error status
// from the header route and the fallback route alike (no proof of anything: a path the panel does
// not have, a base URL that points elsewhere), and a host still shown in another state.
upstreamTaskResult checkZJMFTermination(const CloudServer& server, const Instance& instance);

// A non-blank text status decides alone ("done", "success", "finished", "completed" success;
// "error", "failed", "failure", "canceled", "cancelled" failed; any other word running); else a
// number 2 is success and 3, 4, 5, -1 failed; else progress >= 100 success; else running.
std::string resolveUpstreamTaskStatus(const Json& task);

}  // namespace orv::commerce
