#pragma once
// Named tasks run by hand: the task list, the run logs and one manual run under a MySQL named
// lock per task key.
//
//   Json reply = AdminRunTask(service, "cloud_node_health", admin_id);
//   // {"accepted": true, "status": "success", "task_key", "summary", "run": {task_run_logs row}}
//   // or, while another run holds the key's lock (here or in another process):
//   // {"accepted": false, "status": "skipped", "reason": "task is already running", "task_key"}
//
// A run whose summary counts something it left waiting for a person (a whole number above 0 under
// "awaiting_person": a step or a server no answer or reading could decide) is finalised as
// "needs_attention" with error_message saying how many and where to look, and answered with that
// status: it decided nothing about them. The dashboard counts them until a person acts.
//
// A task that fails throws; its run-log row is finalised as "failed" first. Task code that fails
// after doing part of its work throws TaskRunError to keep the partial summary in the row, nesting
// the cause when there is one:
//
//   catch (...) { std::throw_with_nested(TaskRunError(ErrorText(std::current_exception()), summary)); }

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::string_view kAwaitingPersonKey = "awaiting_person";
inline constexpr std::string_view kRunNeedsAttention = "needs_attention";

// The twelve named tasks in display order; a fresh copy each call. The list the admin screen
// shows when no executor is set.
std::vector<TaskDefinition> DefaultTaskDefinitions();

// A task failure that carries the summary of the work done before it.

// The executor's definitions when one is set, else DefaultTaskDefinitions().
std::vector<TaskDefinition> taskDefinitions(const Service& s);

// One object per definition: key, name, group, description, manual_enabled, interval_label,
// latest_run (newest row or null), running, failed_runs.
Json AdminTaskList(const Service& s);
// Page of task_run_logs, newest first: status exact, task_key and trigger_type trimmed and exact
// when given, lq.Search as a substring of task_key, task_name or error_message.
Json AdminListTaskRuns(const Service& s, const AdminListQuery& lq, std::string_view taskKey,
                       std::string_view triggerType);
// A manual run by the administrator `operatorID`.
Json AdminRunTask(const Service& s, std::string_view taskKey, std::int64_t operatorID);

// The clock of a run (start and finish times); db::Now when empty.
using TaskClock = std::function<db::Time()>;
// One run: 503 "数据库未启用"; 400 "unknown task" (keys match exactly after trimming); 400 "task
// does not support manual execution"; 503 "task executor is not configured"; the skipped reply
// when the lock is busy; otherwise (under the lock) rows of the key still "running" are closed as
// "failed" ("abandoned: ..."), then a run-log row, the task, the finalised row, and either the
// accepted reply or the error "task <key> failed: <error>" nesting the task's error. A thrown
// value that is no std::exception is stored as "task handler panic: <its text or type>".
Json runRegisteredTask(const Service& s, std::string_view taskKey, std::string_view triggerType,
                       std::optional<std::int64_t> operatorID, const TaskClock& clock = {});

}  // namespace orv::commerce
