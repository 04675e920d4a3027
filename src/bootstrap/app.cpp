#include "bootstrap/app.h"

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bootstrap/redis_refusal.h"
#include "config/error.h"
#include "db/clock.h"
#include "db/dsn.h"
#include "db/error.h"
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
  // Waits must be positive: a database that stops answering must never hold a request for ever.
  // A value that cannot be read, or is not positive, stops the start naming its key.
  auto positiveMillis = [](const char* key, std::chrono::milliseconds fallback) {
    const auto d = config::envPositiveDuration(key, fallback);
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  t.db_read_timeout = positiveMillis("ORV_DB_READ_TIMEOUT", t.db_read_timeout);
  t.db_write_timeout = positiveMillis("ORV_DB_WRITE_TIMEOUT", t.db_write_timeout);
  t.db_pool_wait = positiveMillis("ORV_DB_POOL_WAIT", t.db_pool_wait);
  t.http_workers = static_cast<size_t>(std::max<int64_t>(1, config::envInt("ORV_HTTP_WORKERS", 64)));
  t.http_body_limit = static_cast<uint64_t>(std::max<int64_t>(1, config::envInt("ORV_HTTP_BODY_LIMIT", 1 << 20)));
  t.http_queue_limit = static_cast<size_t>(std::max<int64_t>(0, config::envInt("ORV_HTTP_QUEUE_LIMIT", 4096)));
  if (std::string limits = config::envString("ORV_PLUGIN_PROCESSES", ""); !limits.empty()) {
    try {
      t.plugin_processes = plugins::ParseProcessLimits(limits);
    } catch (const std::invalid_argument&) {
      throw config::ConfigError(config::SettingForMessage("ORV_PLUGIN_PROCESSES", limits) +
                                " cannot be read (write a number, name=number pairs, or both: 32,payment=8)");
    }
  }
  t.plugin_processes.short_wait = config::envPositiveDuration("ORV_PLUGIN_SLOT_WAIT", t.plugin_processes.short_wait);
  t.console_idle_timeout = config::envPositiveDuration("ORV_CONSOLE_IDLE_TIMEOUT", t.console_idle_timeout);
  return t;
}

namespace {

// "host:port" of a DSN for messages: never its credentials.
std::string dsnAddress(const db::DSNParts& dsn) {
  if (dsn.net == "unix") return "unix socket " + dsn.socket;
  return config::JoinHostPort(dsn.host, std::to_string(dsn.port));
}

constexpr const char* kDBSettings =
    "the address comes from -db.dsn, ORV_DB_DSN or DB_DSN, else DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME";
constexpr const char* kRedisSettings =
    "the address comes from -redis.addr or ORV_REDIS_ADDR, else REDIS_HOST and REDIS_PORT (REDIS_PASSWORD, "
    "REDIS_DB); -redis.enabled=false starts without Redis";

// The table named by a "Table 'db.name' doesn't exist" error, or the whole message.
std::string missingTableName(const std::string& message) {
  auto open = message.find('\'');
  auto close = open == std::string::npos ? std::string::npos : message.find('\'', open + 1);
  if (close == std::string::npos) return message;
  return message.substr(open + 1, close - open - 1);
}

constexpr unsigned kNoSuchTable = 1146;  // ER_NO_SUCH_TABLE

// Refusals of the database that no restart mends: the account, its password or its privileges, or
// a database that is not there. A start ending on one is a configuration fault (exit 2), which a
// supervisor does not retry.
bool refusedForGood(const std::exception& e) {
  const auto* dbError = dynamic_cast<const db::Error*>(&e);
  if (dbError == nullptr) return false;
  switch (dbError->code()) {
    case 1044:  // ER_DBACCESS_DENIED_ERROR: no privilege on the database
    case 1045:  // ER_ACCESS_DENIED_ERROR: unknown account or wrong password
    case 1049:  // ER_BAD_DB_ERROR: no such database
    case 1142:  // ER_TABLEACCESS_DENIED_ERROR: e.g. "ALTER command denied"
    case 1143:  // ER_COLUMNACCESS_DENIED_ERROR
    case 1227:  // ER_SPECIFIC_ACCESS_DENIED_ERROR
    case 1370:  // ER_PROCACCESS_DENIED_ERROR
    case 1698:  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR: an account that signs in by socket only
      return true;
    default:
      return false;
  }
}

// The privileges the server's account needs on its database: the data, and what the schema step at
// start uses to add tables, columns and indexes an older release lacked.
constexpr const char* kDBPrivileges =
    "the account needs SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER and INDEX on the database (README, \"Running "
    "it for real\", step 2)";

// Redis refusals at connect time that no restart mends (redisReplyRefusedForGood).
bool redisRefusedForGood(const std::exception& e) {
  const auto* redisError = dynamic_cast<const redis::Error*>(&e);
  return redisError != nullptr && redisError->server_reply() && redisReplyRefusedForGood(redisError->what());
}

// Tables of schema/ every release of the shop has had: a database without them was never loaded,
// and start-up says so before it changes anything.
constexpr const char* kSchemaTables[] = {"users",     "products",       "orders",          "balance_logs",
                                         "instances", "system_settings", "recharge_orders"};

// Throws naming the tables of schema/ the database lacks.
void requireSchemaTables(db::Pool& pool, const std::string& database) {
  std::string placeholders;
  std::vector<db::Value> names;
  for (const char* t : kSchemaTables) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    names.emplace_back(std::string(t));
  }
  std::set<std::string> present;
  for (const auto& row : pool.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                    "AND TABLE_NAME IN (" + placeholders + ")",
                                    names)) {
    present.insert(row.Get<std::string>(0));
  }
  std::string missing;
  for (const char* t : kSchemaTables) {
    if (!present.contains(t)) missing += (missing.empty() ? "" : ", ") + std::string(t);
  }
  if (!missing.empty()) {
    throw config::ConfigError("database " + database + " lacks the tables " + missing +
                             ": load schema/*.sql (in name order) into it first");
  }
}

}  // namespace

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
    const db::DSNParts dsn = db::ParseDSN(cfg.DBDSN);
    try {
      app->DB = db::Pool::Open(dsn, options, logger);
    } catch (const std::exception& e) {
      std::string message = "MySQL at " + config::ValueForMessage(dsnAddress(dsn)) + " (database " +
                            config::ValueForMessage(dsn.database) + ", user " + config::ValueForMessage(dsn.user) +
                            "): " + e.what() + "; " + kDBSettings;
      if (refusedForGood(e)) throw config::ConfigError(message);
      throw std::runtime_error(message);
    }
    logger->Info("mysql connected", {{"addr", dsnAddress(dsn)}, {"database", dsn.database}});
    // Steps are decided on the database's clock; a process clock far from it is worth a word.
    db::CheckClockAgainstDatabase(db::Handle(app->DB), logger);
    try {
      requireSchemaTables(app->DB, dsn.database);
      db::EnsureCompatibility(app->DB, logger);
      plugins::migrateLegacyPluginProviders(app->DB, app->Plugins, logger);
    } catch (const db::Error& e) {
      if (e.code() == kNoSuchTable) {
        throw config::ConfigError("table " + missingTableName(e.what()) + " does not exist in database " +
                                  dsn.database + ": load schema/*.sql (in name order) into it first");
      }
      if (refusedForGood(e)) {
        throw config::ConfigError("MySQL account " + config::ValueForMessage(dsn.user) + " on database " +
                                  dsn.database + ": " + e.what() + "; " + kDBPrivileges);
      }
      throw;
    }
  }
  if (cfg.RedisEnabled) {
    try {
      app->Redis =
          redis::Open(redis::Options{.Addr = cfg.RedisAddr, .Password = cfg.RedisPassword, .DB = cfg.RedisDB});
    } catch (const std::exception& e) {
      std::string message = "Redis at " + config::ValueForMessage(cfg.RedisAddr) + ": " + e.what() + "; " + kRedisSettings;
      if (redisRefusedForGood(e)) throw config::ConfigError(message);
      throw std::runtime_error(message);
    }
    logger->Info("redis connected", {{"addr", cfg.RedisAddr}, {"db", cfg.RedisDB}});
  }
  return app;
}

}  // namespace orv::bootstrap
