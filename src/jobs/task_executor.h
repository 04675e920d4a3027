#pragma once
// The task executor: the fixed table of named background tasks and the dispatch of one run of a
// task to the area that does the work. Nothing here schedules anything; runs are started by an
// administrator (or an outside scheduler) through the task routes.
//
//   auto executor = jobs::NewTaskExecutor(app, logger, identity_service);
//   auto service = commerce_service.WithTaskExecutor(executor);
//   Json summary = executor->Execute("cloud_node_health");
//
// Each task key maps to one operation in the table of task_executor.cpp (one entry per task).
// A run gets a commerce Service of its own, built from the application record, holding the
// identity service and no task executor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "bootstrap/app.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/service.h"
#include "domain/identity/service.h"
#include "log/logger.h"

namespace orv::jobs {

// What one run of a task works with.
struct TaskRun {
  const commerce::Service& service;    // this run's service: database, Redis, plugins, identity
  const config::Bootstrap& config;     // the start-up configuration (worker sizes and intervals)
  identity::Service* identity;         // may be absent
  // Stopped when the server stops: a run that waits (polls an upstream task) ends its wait and
  // leaves the rest to the next run, so the stop is not held up to its deadline.
  std::stop_token stop = {};
};

// The work of one task key; returns the task's summary object. A failure after part of the work
// throws commerce::TaskRunError to keep the partial summary.
using TaskOperation = std::function<nlohmann::ordered_json(const TaskRun&)>;

// `value` when above 0, else `fallback`: the rule for limits and sizes taken from configuration.
inline std::int64_t positiveOr(std::int64_t value, std::int64_t fallback) { return value > 0 ? value : fallback; }

class TaskExecutor : public commerce::TaskExecutor {
 public:
  TaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
               std::shared_ptr<identity::Service> identity);

  std::vector<commerce::TaskDefinition> Definitions() const override;
  // Throws "database is not configured" without a database, "unknown task: <key>" for a key that
  // is neither in the task list nor given an operation, and HTTPError 501 "task is not available
  // in this build" for a listed task whose operation this build lacks.
  nlohmann::ordered_json Execute(std::string_view taskKey) override;

  // Gives `key` the operation `op` in place of the built-in one (tests use fakes this way).
  void Register(std::string key, TaskOperation op);

 private:
  std::shared_ptr<bootstrap::App> app_;
  log::LoggerPtr logger_;
  std::shared_ptr<identity::Service> identity_;
  mutable std::mutex mu_;
  std::map<std::string, TaskOperation, std::less<>> operations_;
};

std::shared_ptr<TaskExecutor> NewTaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                              std::shared_ptr<identity::Service> identity);

}  // namespace orv::jobs
