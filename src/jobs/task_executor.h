#pragma once
// The task executor: the fixed table of named background tasks and the dispatch of one run of a
// task to the area that does the work. Nothing here schedules anything; runs are started by an
// administrator through the task routes.
//
//   auto executor = jobs::NewTaskExecutor(app, logger, identity_service);
//   auto service = commerce_service.WithTaskExecutor(executor);
//   Json summary = executor->Execute("cloud_node_health");

#include <memory>
#include <string_view>
#include <vector>

#include "bootstrap/app.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/identity/service.h"
#include "log/logger.h"

namespace orv::jobs {

class TaskExecutor : public commerce::TaskExecutor {
 public:
  TaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
               std::shared_ptr<identity::Service> identity);

  std::vector<commerce::TaskDefinition> Definitions() const override;
  // Throws "database is not configured" without a database, "unknown task: <key>" for a key
  // outside the table, and "task <key> is not available yet" for a task whose area is not part
  // of this build.
  nlohmann::ordered_json Execute(std::string_view taskKey) override;

 private:
  std::shared_ptr<bootstrap::App> app_;
  log::LoggerPtr logger_;
  std::shared_ptr<identity::Service> identity_;
};

std::shared_ptr<TaskExecutor> NewTaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                              std::shared_ptr<identity::Service> identity);

}  // namespace orv::jobs
