#include "domain/commerce/admin/tasks.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/membership/agent_routes.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kMaxErrorBytes = 4000;
constexpr char kTable[] = "`task_run_logs`";

// What one execution of a task gave: its summary (null when none) and its error, if any.
struct TaskOutcome {
  Json summary;
  std::exception_ptr error;
};

constexpr char kAbandonedMessage[] = "abandoned: the run ended before its log was finalised";

// What is known of a thrown value that is not a std::exception: a thrown text itself, otherwise
// the type's name. Call only inside a catch block.
std::string unknownThrowText() {
  try {
    throw;
  } catch (const char* text) {
    return text != nullptr ? text : "unknown";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Any fault of the task code ends here rather than unwinding the request.
TaskOutcome executeTaskSafely(TaskExecutor& executor, const std::string& key) {
  TaskOutcome out;
  try {
    out.summary = executor.Execute(key);
  } catch (const TaskRunError& e) {
    out.summary = e.Summary;
    out.error = std::current_exception();
  } catch (const std::exception&) {
    out.error = std::current_exception();
  } catch (...) {
    out.error = std::make_exception_ptr(std::runtime_error("task handler panic: " + unknownThrowText()));
  }
  return out;
}

// The summary as stored: JSON text with object keys in ascending order; the text null when absent.
std::string summaryText(const Json& summary) {
  // The canonical text of stored JSON; a summary it cannot encode is stored as null.
  return canonicalJSONText(summary).value_or("null");
}


// The summary's count of what the run left waiting for a person; 0 without one.
std::int64_t awaitingPersonOf(const Json& summary) {
  if (!summary.is_object()) return 0;
  const auto it = summary.find(std::string(kAwaitingPersonKey));
  return it != summary.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

Json skippedReply(const std::string& key) {
  return Json{{"accepted", false}, {"status", "skipped"}, {"reason", "task is already running"}, {"task_key", key}};
}

// ---- handlers ----

void taskList(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminTaskList(*h.service); });
}

void listTaskRuns(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] {
    return AdminListTaskRuns(*h.service, adminQuery(req), req.Query("task_key"), req.Query("trigger_type"));
  });
}

void runTask(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto operatorID = notificationUserID(res, req);
  if (!operatorID) return;
  adminAnswer(h, res, [&] { return AdminRunTask(*h.service, req.PathParam("task_key"), *operatorID); });
}

}  // namespace

std::vector<TaskDefinition> DefaultTaskDefinitions() {
  return {
      {"provision", "开通队列", "资源", "处理自动开通、上游提交和开通结果回填。", true, "按系统设置"},
      {"settlement", "代理结算释放", "代理", "扫描到期冻结奖励并释放代理及会员推广结算。", true, "按系统设置"},
      {"upstream_actions", "上游任务同步", "资源", "同步上游动作结果并执行成功落地或失败补偿。", true, "按系统设置"},
      {"instance_lifecycle", "实例生命周期", "资源", "处理自动续费、到期提醒、暂停和释放。", true, "每 10 分钟"},
      {"agent_lifecycle_evaluate", "代理自动考核", "代理", "滚动考核代理并处理观察期、降档和风控状态。", true,
       "每 60 分钟"},
      {"zjmf_stock_sync", "魔方财务库存同步", "资源", "同步已绑定魔方财务产品的上游库存。", true, "每 10 分钟"},
      {"promotion_coupon_refund_expired", "过期会员券退积分", "优惠券", "退还过期未使用会员券的剩余积分成本。", true,
       "每 60 分钟"},
      {"promotion_coupon_notify_expiring", "优惠券到期提醒", "优惠券", "通知即将在 24 小时内过期的已领取优惠券。", true,
       "每 60 分钟"},
      {"verification_material_cleanup", "实名材料清理", "安全", "清理超过保留期限的实名图片和敏感材料。", true,
       "每 60 分钟"},
      {"instance_real_data_collect", "实例实时数据采集", "资源", "采集实例监控数据并清理过期历史快照。", true,
       "每 5 分钟"},
      {"recharge_maintenance", "充值订单维护", "财务", "过期未支付充值单；支付结果仅通过已验签回调确认，不伪造主动对账。",
       true, "每 5 分钟"},
      {"cloud_node_health", "云节点健康检查", "资源", "检查云节点连通性并更新最近检查状态。", true, "每 5 分钟"},
  };
}

std::vector<TaskDefinition> taskDefinitions(const Service& s) {
  return s.taskExecutor ? s.taskExecutor->Definitions() : DefaultTaskDefinitions();
}

// ---- operations ----

Json AdminTaskList(const Service& s) {
  s.requireDB();
  Json out = Json::array();
  for (const TaskDefinition& d : taskDefinitions(s)) {
    auto latest =
        rawRows(s.db, std::string("SELECT * FROM ") + kTable + " WHERE `task_key` = ? ORDER BY `id` DESC LIMIT 1",
                {d.Key});
    auto failed = s.db.QueryRow(std::string("SELECT COUNT(*) FROM ") + kTable +
                                    " WHERE `task_key` = ? AND `status` = 'failed'",
                                {d.Key});
    Json latestRun = latest.empty() ? Json(nullptr) : latest.front();
    const bool running = !latest.empty() && latestRun.value("status", std::string()) == "running";
    out.push_back(Json{{"key", d.Key},
                       {"name", d.Name},
                       {"group", d.Group},
                       {"description", d.Description},
                       {"manual_enabled", d.ManualEnabled},
                       {"interval_label", d.IntervalLabel},
                       {"latest_run", std::move(latestRun)},
                       {"running", running},
                       {"failed_runs", failed ? failed->Get<std::int64_t>(0) : 0}});
  }
  return out;
}

Json AdminListTaskRuns(const Service& s, const AdminListQuery& lq, std::string_view taskKey,
                       std::string_view triggerType) {
  s.requireDB();
  PreparedQuery q;
  q.from = kTable;
  q.order = "`id` DESC";
  if (!lq.Status.empty()) {
    q.where.push_back("`status` = ?");
    q.params.emplace_back(lq.Status);
  }
  if (std::string_view key = TrimSpace(taskKey); !key.empty()) {
    q.where.push_back("`task_key` = ?");
    q.params.emplace_back(key);
  }
  if (std::string_view trigger = TrimSpace(triggerType); !trigger.empty()) {
    q.where.push_back("`trigger_type` = ?");
    q.params.emplace_back(trigger);
  }
  if (!lq.Search.empty()) {
    const std::string like = "%" + lq.Search + "%";
    q.where.push_back("(`task_key` LIKE ? OR `task_name` LIKE ? OR `error_message` LIKE ?)");
    q.params.insert(q.params.end(), {like, like, like});
  }
  return adminRawPage(s.db, q, lq);
}

Json AdminRunTask(const Service& s, std::string_view taskKey, std::int64_t operatorID) {
  return runRegisteredTask(s, taskKey, "manual", operatorID);
}

Json runRegisteredTask(const Service& s, std::string_view taskKey, std::string_view triggerType,
                       std::optional<std::int64_t> operatorID, const TaskClock& clock) {
  s.requireDB();
  const std::string key(TrimSpace(taskKey));
  const auto defs = taskDefinitions(s);
  auto def = std::find_if(defs.begin(), defs.end(), [&](const TaskDefinition& d) { return d.Key == key; });
  if (def == defs.end()) throw HTTPError(400, "unknown task");
  if (triggerType == "manual" && !def->ManualEnabled) throw HTTPError(400, "task does not support manual execution");
  if (!s.taskExecutor) throw HTTPError(503, "task executor is not configured");

  // Held until this function returns, on every path, so the row is final before another run starts.
  TaskExecutionLock lock = acquireTaskExecutionLock(s.db, key);
  if (!lock.held()) return skippedReply(key);

  auto now = [&] { return clock ? clock() : db::Now(); };
  const db::Time started = now();
  // Holding the lock proves that no run of this key is alive in any process: rows still "running"
  // belong to runs that died before finalising them.
  s.db.Exec(std::string("UPDATE ") + kTable +
                " SET `status` = 'failed', `finished_at` = ?, `error_message` = ?,"
                " `duration_ms` = GREATEST(0, TIMESTAMPDIFF(MICROSECOND, `started_at`, ?) DIV 1000), `updated_at` = ?"
                " WHERE `task_key` = ? AND `status` = 'running'",
            {started, std::string(kAbandonedMessage), started, started, key});
  const std::int64_t id =
      s.db.Exec(std::string("INSERT INTO ") + kTable +
                    " (`task_key`, `task_name`, `trigger_type`, `status`, `operator_id`, `started_at`, `created_at`,"
                    " `updated_at`) VALUES (?, ?, ?, 'running', ?, ?, ?, ?)",
                {key, def->Name, std::string(triggerType), operatorID, started, started, started})
          .last_insert_id;

  TaskOutcome outcome = executeTaskSafely(*s.taskExecutor, key);

  const db::Time finished = now();
  const std::int64_t durationMS =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());
  std::optional<std::string> errorMessage;
  if (outcome.error) errorMessage = cutUTF8(TrimSpace(ErrorText(outcome.error)), kMaxErrorBytes);
  // A run that left something waiting for a person decided nothing about it: it is no plain success.
  const std::int64_t handed = awaitingPersonOf(outcome.summary);
  std::string status = outcome.error ? "failed" : "success";
  if (!outcome.error && handed > 0) {
    status = std::string(kRunNeedsAttention);
    errorMessage = std::to_string(handed) + " 项待人工处理（管理后台看板 awaiting_person_steps / awaiting_person_instances）";
  }
  s.db.Exec(std::string("UPDATE ") + kTable +
                " SET `status` = ?, `finished_at` = ?, `duration_ms` = ?, `summary` = ?, `error_message` = ?,"
                " `updated_at` = ? WHERE `id` = ?",
            {status, finished, durationMS, summaryText(outcome.summary), errorMessage, finished, id});
  Json run = rawByID(s.db, "task_run_logs", id);

  if (outcome.error) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (...) {
      WrapCurrent("task " + key + " failed");
    }
  }
  return Json{{"accepted", true},
              {"status", status},
              {"task_key", key},
              {"summary", std::move(outcome.summary)},
              {"run", std::move(run)}};
}

// ---- routes ----

std::shared_ptr<http::Router> AdminHandler::TaskRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/tasks", adminRoute(*this, taskList));
  t->Get("/tasks/runs", adminRoute(*this, listTaskRuns));
  t->Post("/tasks/{task_key}/run", adminRoute(*this, runTask));
  addAgentAdminRoutes(*this, *t);
  return t;
}

}  // namespace orv::commerce
