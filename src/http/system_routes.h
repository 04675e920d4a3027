/*
 * Declares factories whose handlers share ownership of the app, and the functions that build the
 * runtime, database and Redis sections of the system-info reply, which can also be called alone.
 */
#pragma once
// /health, /api/v1/system/bootstrap and /api/v1/admin/system-info.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "bootstrap/app.h"
#include "http/message.h"

namespace orv::http {

Handler HealthHandler(std::shared_ptr<bootstrap::App> app);
Handler BootstrapHandler(std::shared_ptr<bootstrap::App> app);
Handler SystemInfoHandler(std::shared_ptr<bootstrap::App> app, std::chrono::system_clock::time_point started_at);

nlohmann::json runtimeInfo();
nlohmann::json databaseInfo(const bootstrap::App& app);
nlohmann::json redisInfo(const bootstrap::App& app);

}  // namespace orv::http
