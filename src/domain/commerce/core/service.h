#pragma once
// The commerce service record: the handles every commerce operation works with. One record is
// built at start and shared read-only by all requests; every variation (identity, task executor,
// an open transaction) is a fresh copy.
//
//   commerce::Service s = commerce::NewService(app->DB, app->Redis, logger, app->Plugins)
//                             .WithIdentity(identity)
//                             .WithTaskExecutor(executor);
//
// Operations of the commerce areas take `const Service&`, call requireDB() first, and hand their
// helpers withDB(tx) inside a transaction so that every helper joins it:
//
//   s.requireDB();
//   s.db.Transaction([&](db::Handle tx) {
//     Service txs = s.withDB(tx);
//     debitBalance(txs, user_id, amount);   // runs on tx's connection
//   });

#include <memory>

#include "db/handle.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/interfaces.h"
#include "log/logger.h"
#include "redis/redis.h"

namespace orv::plugins {
class Service;
}
namespace orv::identity {
class Service;
}

namespace orv::commerce {

struct Service {
  db::Handle db;          // absent when the database is switched off; a transaction in withDB copies
  redis::Client redis;    // absent when Redis is switched off
  log::LoggerPtr logger;
  std::shared_ptr<plugins::Service> plugins;    // may be absent
  std::shared_ptr<identity::Service> identity;  // set by WithIdentity
  std::shared_ptr<TaskExecutor> taskExecutor;   // set by WithTaskExecutor

  // Copies with one field replaced; the receiver is unchanged.
  Service WithIdentity(std::shared_ptr<identity::Service> identity) const;
  Service WithTaskExecutor(std::shared_ptr<TaskExecutor> executor) const;
  // A copy bound to `handle` (in practice an open transaction), used only while it is open.
  Service withDB(db::Handle handle) const;

  // Throws HTTPError 503 "数据库未启用" when the database is switched off.
  void requireDB() const;
};

// db, redis, logger and plugins set; identity and taskExecutor absent.
Service NewService(db::Handle db, redis::Client redis, log::LoggerPtr logger,
                   std::shared_ptr<plugins::Service> plugins = nullptr);

}  // namespace orv::commerce
