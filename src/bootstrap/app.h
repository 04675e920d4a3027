#pragma once
// The application record: configuration, connections and shared services, built once at start.

#include <chrono>
#include <memory>

#include "config/bootstrap.h"
#include "db/pool.h"
#include "log/logger.h"
#include "plugins/service.h"
#include "redis/redis.h"
#include "settings/store.h"

namespace orv::bootstrap {

struct App {
  config::Bootstrap Config;
  db::Pool DB;           // empty when the database is switched off
  redis::Client Redis;   // empty when Redis is switched off
  std::shared_ptr<settings::Store> Settings;
  std::shared_ptr<plugins::Service> Plugins;

  // Closes Redis, then the database pool; errors are ignored.
  void Close();
};

// Process settings outside the configuration record, read from the environment:
// ORV_DB_POOL_SIZE (default 64 connections), ORV_DB_MAX_IDLE (idle connections kept; default: the
// pool size), ORV_DB_READ_TIMEOUT and ORV_DB_WRITE_TIMEOUT (each read from / write to MySQL, 60s and
// 30s; the DSN's readTimeout / writeTimeout win), ORV_DB_POOL_WAIT (wait for a free connection, 10s),
// ORV_HTTP_WORKERS (64), ORV_HTTP_BODY_LIMIT (bytes, 1 MiB), ORV_HTTP_QUEUE_LIMIT
// (requests waiting for a handler thread, 4096; 0: no bound), ORV_PLUGIN_PROCESSES (plugin
// processes at once per capability, "32" or "32,payment=8"), ORV_PLUGIN_SLOT_WAIT (how long a
// request's plugin call waits for a free process slot, 50ms), ORV_CONSOLE_IDLE_TIMEOUT (a console
// bridge with no message either way closes after it, 10m).
struct Tuning {
  int db_pool_size = 64;
  int db_max_idle = -1;  // below 0: the pool size
  std::chrono::milliseconds db_read_timeout{60000};
  std::chrono::milliseconds db_write_timeout{30000};
  std::chrono::milliseconds db_pool_wait{10000};
  size_t http_workers = 64;
  uint64_t http_body_limit = 1 << 20;
  size_t http_queue_limit = 4096;
  plugins::ProcessLimits plugin_processes;
  std::chrono::nanoseconds console_idle_timeout = std::chrono::minutes(10);
};
Tuning TuningFromEnv();

// Opens what the configuration switches on; throws on the first failure.
std::shared_ptr<App> New(const config::Bootstrap& cfg, log::LoggerPtr logger);

}  // namespace orv::bootstrap
