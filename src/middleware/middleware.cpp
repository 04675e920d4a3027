#include "middleware/middleware.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <openssl/rand.h>

#include "response/response.h"

namespace orv::middleware {
namespace {

struct RequestIDKey {
  std::string id;
};

std::string MakePrefix() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::snprintf(host, sizeof host, "localhost");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[10];
  RAND_bytes(random, sizeof random);
  std::string prefix = std::string(host) + "/";
  for (unsigned char b : random) prefix.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return prefix;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    static const std::string prefix = MakePrefix();
    static std::atomic<uint64_t> counter{0};
    std::string id = req.headers.Get("X-Request-Id");
    if (id.empty()) {
      char seq[32];
      std::snprintf(seq, sizeof seq, "-%06llu", static_cast<unsigned long long>(++counter));
      id = prefix + seq;
    }
    req.ctx.Set(RequestIDKey{std::move(id)});
    next(req, res);
  };
}

std::string RequestIDFromContext(const http::Request& req) {
  const auto* key = req.ctx.Get<RequestIDKey>();
  return key ? key->id : std::string();
}

http::Handler RealIP(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    std::string ip;
    if (auto v = req.headers.Get("True-Client-IP"); !v.empty()) ip = v;
    else if (auto v = req.headers.Get("X-Real-IP"); !v.empty()) ip = v;
    else if (auto v = req.headers.Get("X-Forwarded-For"); !v.empty()) ip = v.substr(0, v.find(','));
    ip = Trim(ip);
    if (!ip.empty()) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(ip, ec);
      if (!ec) req.remote_addr = addr.to_string();
    }
    next(req, res);
  };
}

http::Middleware Recover(log::LoggerPtr logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::Request& req, http::Response& res) {
      try {
        next(req, res);
      } catch (const std::exception& e) {
        logger->Error("panic recovered", {{"path", req.path}, {"panic", e.what()}});
        if (!res.Written()) response::Error(res, 500, "internal server error");
      } catch (...) {
        logger->Error("panic recovered", {{"path", req.path}, {"panic", "unknown exception"}});
        if (!res.Written()) response::Error(res, 500, "internal server error");
      }
    };
  };
}

http::Middleware AccessLog(log::LoggerPtr logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::Request& req, http::Response& res) {
      auto start = std::chrono::steady_clock::now();
      next(req, res);  // an exception skips the line: the panic guard outside logs it
      std::string path = req.path;
      // A console ticket is a credential: the line shows where it went, never the ticket.
      if (constexpr std::string_view vnc = "/api/v1/vnc/"; path.starts_with(vnc)) path.resize(vnc.size());
      if (path == "/health" || path.starts_with("/api")) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        logger->Info("http request", {{"method", req.method},
                                      {"path", path},
                                      {"status", res.status == 0 ? 200 : res.status},
                                      {"duration_ms", static_cast<int64_t>(ms.count())}});
      }
    };
  };
}

}  // namespace orv::middleware
