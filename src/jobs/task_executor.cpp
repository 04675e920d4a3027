#include "jobs/task_executor.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "db/clock.h"
#include "domain/commerce/admin/maintenance.h"
#include "domain/commerce/admin/real_data.h"
#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/client.h"
#include "jobs/provision_worker.h"
#include "plugins/process_caller.h"

namespace orv::jobs {

namespace {

using Json = nlohmann::ordered_json;

// Task key -> operation, one entry per task. A task of DefaultTaskDefinitions without an entry
// here answers 501 until its area is part of the build.
std::map<std::string, TaskOperation, std::less<>> builtInOperations() {
  return {
      {"zjmf_stock_sync", [](const TaskRun& run) { return commerce::SyncZJMFProductStocks(run.service, 500); }},
      {"promotion_coupon_refund_expired",
       [](const TaskRun& run) { return commerce::ProcessExpiredMemberCoupons(run.service, 200); }},
      {"promotion_coupon_notify_expiring",
       [](const TaskRun& run) { return commerce::NotifyExpiringCoupons(run.service, 24, 200); }},
      {"instance_real_data_collect",
       [](const TaskRun& run) { return commerce::CollectInstanceRealData(run.service, 500); }},
      {"recharge_maintenance", [](const TaskRun& run) { return commerce::ProcessRechargeMaintenance(run.service); }},
      {"settlement",
       [](const TaskRun& run) { return commerce::RunSettlementTask(run.service, run.config.SettlementWorkerBatchSize); }},
      {"provision",
       [](const TaskRun& run) -> Json {
         const ProvisionWorker::PassSummary pass =
             NewProvisionWorker(run.service.db, run.service.logger,
                                std::chrono::duration_cast<std::chrono::milliseconds>(run.config.ProvisionWorkerInterval),
                                run.config.ProvisionWorkerBatchSize, run.config.ProvisionMaxAttempts, run.service.plugins)
                 .ProcessOnce(run.stop);
         // What the pass left for a person is reported by the run (admin/tasks.h).
         return Json{{"processed", true}, {"instances", pass.processed}, {"awaiting_person", pass.awaitingPerson}};
       }},
      {"instance_lifecycle",
       [](const TaskRun& run) -> Json {
         try {
           return Json(commerce::ProcessInstanceLifecycle(run.service, 100));
         } catch (const commerce::InstanceLifecycleError& e) {
           std::throw_with_nested(commerce::TaskRunError(e.what(), Json(e.Summary)));
         }
       }},
      {"agent_lifecycle_evaluate", [](const TaskRun& run) { return commerce::EvaluateAgents(run.service, 200); }},
      {"upstream_actions",
       [](const TaskRun& run) -> Json {
         try {
           return commerce::SyncPendingUpstreamActions(run.service, run.config.UpstreamActionWorkerBatchSize);
         } catch (...) {
           std::throw_with_nested(commerce::TaskRunError(commerce::ErrorText(std::current_exception()), Json::object()));
         }
       }},
      {"cloud_node_health", [](const TaskRun& run) { return commerce::CheckCloudNodeHealth(run.service, 200); }},
      {"verification_material_cleanup",
       [](const TaskRun& run) -> Json {
         if (run.identity == nullptr) throw std::runtime_error("identity service is not configured");
         return run.identity->CleanupExpiredVerificationMaterials(200);
       }},
  };
}

bool isListedTask(std::string_view key) {
  for (const auto& d : commerce::DefaultTaskDefinitions()) {
    if (d.Key == key) return true;
  }
  return false;
}

}  // namespace

TaskExecutor::TaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                           std::shared_ptr<identity::Service> identity)
    : app_(std::move(app)), logger_(std::move(logger)), identity_(std::move(identity)),
      operations_(builtInOperations()) {}

std::vector<commerce::TaskDefinition> TaskExecutor::Definitions() const { return commerce::DefaultTaskDefinitions(); }

void TaskExecutor::Register(std::string key, TaskOperation op) {
  std::lock_guard lock(mu_);
  operations_[std::move(key)] = std::move(op);
}

Json TaskExecutor::Execute(std::string_view taskKey) {
  if (!app_ || !app_->DB) throw std::runtime_error("database is not configured");
  TaskOperation op;
  {
    std::lock_guard lock(mu_);
    if (auto it = operations_.find(taskKey); it != operations_.end()) op = it->second;
  }
  if (!op) {
    if (isListedTask(taskKey)) throw commerce::HTTPError(501, "task is not available in this build");
    throw std::runtime_error("unknown task: " + std::string(taskKey));
  }
  // The task runs are this process's "now and then": its clock is held against the database's.
  db::CheckClockNowAndThen(db::Handle(app_->DB), logger_);
  // A service of this run's own; it carries no executor, so task code cannot start other tasks.
  const commerce::Service service =
      commerce::NewService(db::Handle(app_->DB), app_->Redis, logger_, app_->Plugins).WithIdentity(identity_);
  // A task works through a batch for staff: its plugin calls wait for a process slot rather than
  // fail an item because customers keep the plugin busy.
  plugins::PatientSlotWait patient;
  // The server's stop ends the run's waits: the run is answered before the stop's deadline.
  return op(TaskRun{service, app_->Config, identity_.get(), commerce::upstreamStopToken()});
}

std::shared_ptr<TaskExecutor> NewTaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                              std::shared_ptr<identity::Service> identity) {
  return std::make_shared<TaskExecutor>(std::move(app), std::move(logger), std::move(identity));
}

}  // namespace orv::jobs
