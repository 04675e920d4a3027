#include "domain/commerce/core/service.h"

namespace orv::commerce {

Service NewService(db::Handle db, redis::Client redis, log::LoggerPtr logger, std::shared_ptr<plugins::Service> plugins) {
  Service s;
  s.db = std::move(db);
  s.redis = std::move(redis);
  s.logger = std::move(logger);
  s.plugins = std::move(plugins);
  return s;
}

Service Service::WithIdentity(std::shared_ptr<identity::Service> identity_service) const {
  Service copy = *this;
  copy.identity = std::move(identity_service);
  return copy;
}

Service Service::WithTaskExecutor(std::shared_ptr<TaskExecutor> executor) const {
  Service copy = *this;
  copy.taskExecutor = std::move(executor);
  return copy;
}

Service Service::withDB(db::Handle handle) const {
  Service copy = *this;
  copy.db = std::move(handle);
  return copy;
}

void Service::requireDB() const {
  if (!db) throw ErrDatabaseDisabled();
}

}  // namespace orv::commerce
