#pragma once
// The chain every request passes, outermost first: request id, real client address,
// panic guard, access log.

#include "http/message.h"
#include "log/logger.h"

namespace orv::middleware {

// X-Request-Id, or a generated "<host>/<random>-<seq>" id, stored in the request context.
http::Handler RequestID(http::Handler next);
// The id stored by RequestID; empty when none.
std::string RequestIDFromContext(const http::Request& req);
// True-Client-IP, X-Real-IP or the first X-Forwarded-For address replaces the peer address.
http::Handler RealIP(http::Handler next);
// An exception escaping the handler is logged as "panic recovered" and answered 500.
http::Middleware Recover(log::LoggerPtr logger);
// "http request" line for /health and every path starting with /api.
http::Middleware AccessLog(log::LoggerPtr logger);

}  // namespace orv::middleware
