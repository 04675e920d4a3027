// Raw HTTP/1.1 request heads through Beast's parser, the request record the server builds from
// them (target split, percent-decoding) and a router with static, parameter and mounted routes.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "http/router.h"

using namespace orv;
namespace bhttp = boost::beast::http;

namespace {

// Answers with everything a handler commonly reads from the request.
http::Handler Echo(std::string name) {
  return [name](http::Request& req, http::Response& res) {
    std::string body = name;
    for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
    body += req.PathParam("id") + req.Query("page") + req.RemoteIP();
    for (const auto& v : req.QueryValues("tag")) body += v;
    if (auto q = req.QueryFind("q")) body += *q;
    body += req.headers.Get("content-type");
    res.Write(body);
  };
}

std::shared_ptr<http::Router> MakeRouter() {
  auto admin = http::Router::New();
  admin->Use([](http::Handler next) {
    return [next](http::Request& req, http::Response& res) {
      if (req.headers.Get("Authorization").empty()) {
        res.WriteHeader(401);
        return;
      }
      next(req, res);
    };
  });
  admin->Get("/users/{id}", Echo("admin-user"));
  admin->Put("/users/{id}/roles/{role}", Echo("admin-role"));
  auto r = http::Router::New();
  r->Get("/health", Echo("health"));
  r->Get("/items/{id}", Echo("item"));
  r->Get("/items/new", Echo("new"));
  r->Post("/items/{id}/buy", Echo("buy"));
  r->Delete("/carts/{cart_id}/items/{id}", Echo("cart-item"));
  r->Mount("/admin", admin);
  r->Mount("/static", Echo("static"));
  r->NotFound([](http::Request&, http::Response& res) { res.WriteHeader(404); });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Handler router = MakeRouter()->AsHandler();

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  // As the server does once the head has arrived.
  const auto& msg = parser.get();
  http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!http::ParseTarget(req)) return 0;
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = "[::1]:40000";
  if (parser.is_done()) req.body = msg.body();

  http::Response res;
  router(req, res);
  if (res.status == 0) res.status = 200;
  if (http::StatusText(res.status).empty()) fuzz::Fail("router answered an unknown status");
  return 0;
}
