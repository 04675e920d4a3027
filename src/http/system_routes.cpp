/*
 * Builds the JSON answers of the health, bootstrap and system-info endpoints. Each factory
 * captures the app's shared pointer and returns a handler that reads the app afresh on every
 * request. Health and bootstrap report only values the app holds, while system info also gathers
 * process figures and pings the database and Redis on the calling thread. A ping that throws a
 * std::exception becomes an "error" status inside a normal reply, so the other sections still
 * arrive.
 */
#include "http/system_routes.h"

#include <malloc.h>
#include <sys/utsname.h>

#include <fstream>
#include <thread>

#include "db/record_json.h"
#include "response/response.h"

namespace orv::http {
namespace {

using Clock = std::chrono::system_clock;
constexpr double kMiB = 1048576.0;

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// "Threads:" and "VmRSS:" of /proc/self/status.
struct ProcStatus {
  // These defaults stand when the status file cannot be opened or lacks the line.
  int64_t threads = 1;
  int64_t rss_bytes = 0;
};

ProcStatus ReadProcStatus() {
  ProcStatus st;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> st.threads;
    else if (key == "VmRSS:") {
      in >> st.rss_bytes;
      // The kernel gives VmRSS in kB, so 2048 is stored as 2097152 bytes and runtimeInfo shows it
      // as 2.0.
      st.rss_bytes *= 1024;
    }
    // Drops the rest of the line so that the next read starts on a key, not on a leftover value or
    // unit.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (st.threads < 1) st.threads = 1;
  return st;
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  utsname u{};
  uname(&u);
  return u.machine;
#endif
}

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
const unsigned kCPUsAtStart = std::max(1u, std::thread::hardware_concurrency());

}  // namespace


nlohmann::json runtimeInfo() {
  // hblkhd, the bytes malloc took by mmap, lies outside arena and uordblks, so both sums below add
  // it.
  struct mallinfo2 mi = mallinfo2();
  ProcStatus st = ReadProcStatus();
  return {
      {"orv_version", std::string("g++ ") + __VERSION__},
      {"os", "linux"},
      {"arch", Arch()},
      {"cpus", kCPUsAtStart},
      {"orvroutines", st.threads},
      {"memory",
       {{"alloc_mb", static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB},
        {"heap_alloc_mb", static_cast<double>(mi.arena + mi.hblkhd) / kMiB},
        {"sys_mb", static_cast<double>(st.rss_bytes) / kMiB},
        {"num_gc", 0}}},
  };
}

nlohmann::json databaseInfo(const bootstrap::App& app) {
  // "disabled" survives only on the early return below.
  nlohmann::json info = {{"enabled", static_cast<bool>(app.DB)}, {"status", "disabled"}};
  if (!app.DB) return info;
  auto start = std::chrono::steady_clock::now();
  try {
    db::Pool pool = app.DB;
    pool.Ping();
    auto stats = pool.Stats();
    info["status"] = "ok";
    // Taken after Stats, so the figure covers both calls, cut to whole milliseconds: 1.9 ms shows
    // as 1.
    info["latency_ms"] = ElapsedMs(start);
    info["open_connections"] = stats.open;
    info["in_use"] = stats.in_use;
    info["idle"] = stats.idle;
    info["max_open_connections"] = stats.max_open;
    info["wait_count"] = stats.wait_count;
  } catch (const std::exception& e) {
    // When Ping throws, the pool counters are absent from the object, so readers must treat those
    // keys as optional.
    info["status"] = "error";
    info["latency_ms"] = ElapsedMs(start);
    info["error"] = e.what();
  }
  return info;
}

nlohmann::json redisInfo(const bootstrap::App& app) {
  nlohmann::json info = {{"enabled", static_cast<bool>(app.Redis)}, {"status", "disabled"}};
  if (!app.Redis) return info;
  auto start = std::chrono::steady_clock::now();
  try {
    redis::Client client = app.Redis;
    client.Ping();
    info["status"] = "ok";
    info["latency_ms"] = ElapsedMs(start);
  } catch (const std::exception& e) {
    info["status"] = "error";
    info["latency_ms"] = ElapsedMs(start);
    info["error"] = e.what();
  }
  return info;
}

Handler HealthHandler(std::shared_ptr<bootstrap::App> app) {
  return [app](Request&, Response& res) {
    response::Json data;
    data["status"] = "ok";
    data["version"] = app->Config.AppVersion;
    response::OK(res, data);
  };
}

Handler BootstrapHandler(std::shared_ptr<bootstrap::App> app) {
  return [app](Request&, Response& res) {
    response::Json data;
    data["app_name"] = app->Config.AppName;
    data["app_version"] = app->Config.AppVersion;
    data["db_enabled"] = static_cast<bool>(app->DB);
    data["redis_enabled"] = static_cast<bool>(app->Redis);
    data["settings_mode"] = app->Settings->Mode();
    response::OK(res, data);
  };
}

Handler SystemInfoHandler(std::shared_ptr<bootstrap::App> app, Clock::time_point started_at) {
  return [app, started_at](Request&, Response& res) {
    auto now = Clock::now();
    nlohmann::json data;
    data["app"] = {
        {"name", app->Config.AppName},
        {"version", app->Config.AppVersion},
        {"backend_type", "orv"},
        {"started_at", db::FormatLocalRFC3339(started_at)},
        {"current_time", db::FormatLocalRFC3339(now)},
        {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count()},
    };
    data["runtime"] = runtimeInfo();
    data["settings"] = {{"mode", app->Settings->Mode()}};
    data["plugins"] = {{"enabled", app->Plugins != nullptr}};
    // The two checks run one after the other, so the reply waits for the sum of their times.
    data["database"] = databaseInfo(*app);
    data["redis"] = redisInfo(*app);
    response::OK(res, data);
  };
}

}  // namespace orv::http
