#pragma once
// The composition root: every service, handler and route tree of the process.

#include <memory>

#include "bootstrap/app.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"

namespace orv::http {

// With `server`, also sets the server options that routes need (file-backed upload bodies).
std::shared_ptr<Router> NewRouter(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                  ServerOptions* server = nullptr);

// The router behind a server listening on cfg.HTTPAddr with the frame's time limits.
std::unique_ptr<Server> NewServer(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger);

}  // namespace orv::http
