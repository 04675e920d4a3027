// The API server process: configuration, connections, the HTTP server, and an orderly stop on
// SIGINT/SIGTERM. Exit codes: 2 configuration (an unreadable setting, a bad address, and at start-up
// what no restart mends: the database account refused or lacking a privilege, the database or its
// schema missing, Redis refusing the password or database number), 1 start-up (database or Redis
// unreachable, the listen address cannot be bound), serving or shutdown failure, 0 after a stop by
// signal and after --help.
//
// `orvane-api env [-set] KEY...` starts nothing: it prints what the environment and .env configure,
// read as the server reads them, for the scripts around it (config/env_command.h).

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#include "bootstrap/app.h"
#include "config/bootstrap.h"
#include "config/env_command.h"
#include "db/pool.h"
#include "http/api.h"
#include "log/logger.h"

namespace {

// Cancelled once, by the first signal or by a serving failure.
class StopContext {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return cancelled_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// Waits for SIGINT/SIGTERM on its own thread; every other thread keeps them blocked.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopContext& stop) {
    thread_ = std::thread([this, &stop] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      timespec tick{0, 100 * 1000 * 1000};
      while (!released_) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
          stop.Cancel();
          return;
        }
      }
    });
  }
  ~SignalWatcher() { Release(); }
  void Release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> released_{false};
  std::thread thread_;
};

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that vanishes mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc >= 2 && std::string_view(argv[1]) == "env") {
    return config::RunEnvCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  auto logger = std::make_shared<log::Logger>(log::Level::Info);

  config::Bootstrap cfg;
  try {
    cfg = config::LoadBootstrap(std::vector<std::string>(argv + 1, argv + argc));
    // The process settings outside the record are checked here too, so a bad one stops the start
    // as a configuration error before anything is opened.
    (void)bootstrap::TuningFromEnv();
    if (cfg.DBEnabled) {
      try {
        db::CheckDSN(cfg.DBDSN);
      } catch (const std::exception& e) {
        // The message never repeats the DSN, which holds the password.
        throw config::ConfigError(std::string("db.dsn (-db.dsn, ORV_DB_DSN, DB_DSN or DB_*): ") + e.what());
      }
    }
  } catch (const config::HelpRequested&) {
    return 0;  // the usage text is written
  } catch (const std::exception& e) {
    logger->Error("load bootstrap config failed", {{"error", e.what()}});
    return 2;
  }

  BlockStopSignals();  // before any thread starts, so all of them inherit the mask
  StopContext stop;
  SignalWatcher signals(stop);

  std::shared_ptr<bootstrap::App> app;
  try {
    app = bootstrap::New(cfg, logger);
  } catch (const config::ConfigError& e) {
    // Refused for a reason a restart does not mend (the account, a privilege, a missing schema).
    logger->Error("bootstrap failed", {{"error", e.what()}});
    std::_Exit(2);
  } catch (const std::exception& e) {
    logger->Error("bootstrap failed", {{"error", e.what()}});
    std::_Exit(1);
  }

  std::unique_ptr<http::Server> server;
  try {
    server = http::NewServer(app, logger);
  } catch (const std::exception& e) {
    logger->Error("bootstrap failed", {{"error", e.what()}});
    std::_Exit(1);
  }

  // "listening" is logged once the address is bound: a supervisor reading the log, or the exit
  // code, never takes a failed start for a running server.
  try {
    server->Listen();
  } catch (const std::exception& e) {
    logger->Error("api server failed to listen", {{"addr", config::ValueForMessage(cfg.HTTPAddr)}, {"error", e.what()}});
    std::_Exit(1);
  }
  logger->Info("orv api server listening", {{"addr", cfg.HTTPAddr}});

  std::atomic<bool> serve_failed{false};
  std::thread serving([&] {
    try {
      server->Serve();
    } catch (const std::exception& e) {
      logger->Error("api server failed", {{"error", e.what()}});
      serve_failed = true;
      stop.Cancel();
    }
  });

  stop.Wait();
  logger->Info("shutdown requested");
  if (!server->Shutdown(cfg.ShutdownTimeout)) {
    logger->Error("api server shutdown failed", {{"error", "context deadline exceeded"}});
    std::_Exit(1);
  }
  serving.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  logger->Info("api server stopped");
  app->Close();
  signals.Release();
  return serve_failed ? 1 : 0;
}
