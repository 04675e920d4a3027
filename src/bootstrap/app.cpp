#include "bootstrap/app.h"

#include <stdexcept>

#include "db/dsn.h"
#include "db/schema_compat.h"
#include "plugins/legacy_migration.h"

namespace orv::bootstrap {

void App::Close() {
  try {
    if (Redis) Redis.Close();
  } catch (const std::exception&) {
  }
  try {
    if (DB) DB.Close();
  } catch (const std::exception&) {
  }
}

Tuning TuningFromEnv() {
  Tuning t;
  t.db_pool_size = static_cast<int>(config::envInt("ORV_DB_POOL_SIZE", t.db_pool_size));
  t.db_max_idle = static_cast<int>(config::envInt("ORV_DB_MAX_IDLE", t.db_max_idle));
  // A zero or negative limit keeps the default: a database that stops answering must never hold a
  // request for ever.
  auto positiveMillis = [](const char* key, std::chrono::milliseconds fallback) {
    const auto d = config::envDuration(key, fallback);
    if (d <= std::chrono::nanoseconds::zero()) return fallback;
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  t.db_read_timeout = positiveMillis("ORV_DB_READ_TIMEOUT", t.db_read_timeout);
  t.db_write_timeout = positiveMillis("ORV_DB_WRITE_TIMEOUT", t.db_write_timeout);
  t.db_pool_wait = positiveMillis("ORV_DB_POOL_WAIT", t.db_pool_wait);
  t.http_workers = static_cast<size_t>(std::max<int64_t>(1, config::envInt("ORV_HTTP_WORKERS", 64)));
  t.http_body_limit = static_cast<uint64_t>(std::max<int64_t>(1, config::envInt("ORV_HTTP_BODY_LIMIT", 1 << 20)));
  t.http_queue_limit = static_cast<size_t>(std::max<int64_t>(0, config::envInt("ORV_HTTP_QUEUE_LIMIT", 4096)));
  // An unreadable limit keeps the defaults, like every other key here.
  try {
    t.plugin_processes = plugins::ParseProcessLimits(config::envString("ORV_PLUGIN_PROCESSES", ""));
  } catch (const std::invalid_argument&) {
  }
  t.plugin_processes.short_wait = config::envDuration("ORV_PLUGIN_SLOT_WAIT", t.plugin_processes.short_wait);
  t.console_idle_timeout = config::envDuration("ORV_CONSOLE_IDLE_TIMEOUT", t.console_idle_timeout);
  if (t.console_idle_timeout <= std::chrono::nanoseconds::zero()) t.console_idle_timeout = std::chrono::minutes(10);
  return t;
}

std::shared_ptr<App> New(const config::Bootstrap& cfg, log::LoggerPtr logger) {
  auto app = std::make_shared<App>();
  app->Config = cfg;
  app->Settings = std::make_shared<settings::MemoryStore>();
  app->Plugins = plugins::NewService(cfg.PluginDirs, cfg.PluginCallTimeout, logger, TuningFromEnv().plugin_processes);

  if (cfg.DBEnabled) {
    db::PoolOptions options;
    const Tuning tuning = TuningFromEnv();
    options.max_open = tuning.db_pool_size;
    options.max_idle = tuning.db_max_idle;
    options.read_timeout = tuning.db_read_timeout;
    options.write_timeout = tuning.db_write_timeout;
    options.acquire_timeout = tuning.db_pool_wait;
    // The DSN parts reach the connector one by one; the DSN itself is never logged.
    app->DB = db::Pool::Open(db::ParseDSN(cfg.DBDSN), options, logger);
    logger->Info("mysql connected");
    db::EnsureCompatibility(app->DB, logger);
    plugins::migrateLegacyPluginProviders(app->DB, app->Plugins, logger);
  }
  if (cfg.RedisEnabled) {
    app->Redis = redis::Open(redis::Options{.Addr = cfg.RedisAddr, .Password = cfg.RedisPassword, .DB = cfg.RedisDB});
    logger->Info("redis connected", {{"addr", cfg.RedisAddr}, {"db", cfg.RedisDB}});
  }
  return app;
}

}  // namespace orv::bootstrap
