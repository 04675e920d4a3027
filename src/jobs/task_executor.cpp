#include "jobs/task_executor.h"

#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/orders/settlement_release.h"

#include <stdexcept>
#include <string>

namespace orv::jobs {

TaskExecutor::TaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                           std::shared_ptr<identity::Service> identity)
    : app_(std::move(app)), logger_(std::move(logger)), identity_(std::move(identity)) {}

std::vector<commerce::TaskDefinition> TaskExecutor::Definitions() const { return commerce::DefaultTaskDefinitions(); }

nlohmann::ordered_json TaskExecutor::Execute(std::string_view taskKey) {
  if (!app_ || !app_->DB) throw std::runtime_error("database is not configured");
  for (const auto& d : commerce::DefaultTaskDefinitions()) {
    if (d.Key != taskKey) continue;
    if (d.Key == "verification_material_cleanup") {
      if (!identity_) throw std::runtime_error("identity service is not configured");
      return identity_->CleanupExpiredVerificationMaterials(200);
    }
    if (d.Key == "settlement") {
      const auto service = commerce::NewService(db::Handle(app_->DB), app_->Redis, logger_, app_->Plugins);
      return commerce::RunSettlementTask(service, app_->Config.SettlementWorkerBatchSize);
    }
    // Each task belongs to the area that does its work; those areas plug in here as they land.
    throw std::runtime_error("task " + d.Key + " is not available yet");
  }
  throw std::runtime_error("unknown task: " + std::string(taskKey));
}

std::shared_ptr<TaskExecutor> NewTaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                              std::shared_ptr<identity::Service> identity) {
  return std::make_shared<TaskExecutor>(std::move(app), std::move(logger), std::move(identity));
}

}  // namespace orv::jobs
