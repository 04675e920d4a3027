// The /recharge tree:
//
//   GET|POST /notify               payment call-back (public; the payer's check admits it)
//   GET|POST /notify/{plugin_id}   the same, naming the payment plugin
//   GET      /payment-options      RequireUser
//   POST     /                     create an order {amount, payment_plugin, payment_method}
//   GET      /pending              the newest pending order, or null
//   GET      /status/{out_trade_no}
//   GET      /orders               ?limit (1..100, 20) &offset (0..100000)
//
// A credited (or already credited) call-back is answered with the bare text "success", which is
// what payers wait for; "ignored" and refusals are ordinary JSON replies.

#include <cctype>
#include <string>
#include <string_view>

#include "domain/commerce/core/form_values.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/wallet/notify_params.h"
#include "domain/commerce/wallet/recharge.h"
#include "http/json_body.h"
#include "http/router.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

// "type/subtype" with optional "; name=value" parameters, as a Content-Type must read.
bool wellFormedMediaType(std::string_view ct) {
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  const std::size_t semi = ct.find(';');
  const std::string_view type = TrimSpace(ct.substr(0, semi));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : ct.substr(semi + 1);
  while (!TrimSpace(rest).empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view p = TrimSpace(rest.substr(0, next));
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos || !token(TrimSpace(p.substr(0, eq)))) return false;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return true;
}

// Top-level members of a JSON object body as texts over `params`; anything else adds nothing.
void addJSONMembers(NotifyParams& params, const std::string& body) {
  const Json v = http::ParseJSONOrDiscarded<Json>(body);
  if (v.is_discarded() || !v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) params[it.key()] = rechargeValueText(it.value());
}

void respondSuccess(http::Response& res) {
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(200);
  res.Write("success");
}

void notify(const RechargeHandler& h, http::Request& req, http::Response& res) {
  std::optional<NotifyParams> params = gatherNotifyParams(req);
  if (!params) {
    response::Detail(res, 400, "请求参数不正确");
    return;
  }
  RechargeNotifyRequest request;
  request.PluginID = req.PathParam("plugin_id");
  request.Method = req.method;
  request.Headers = headerMap(req);
  request.Params = std::move(*params);
  request.Body = req.body;
  // The address the real-client-address middleware settled on: call-backs naming no order are
  // bounded per caller.
  request.CallerAddress = req.RemoteIP();
  try {
    const Json result = HandleRechargeNotify(*h.service, request);
    const auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
      respondSuccess(res);
    } else {
      h.writeResult(res, result);
    }
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

void paymentOptions(const RechargeHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return RechargePaymentOptions(*h.service); });
}

RechargeCreateRequest createRequest(const Json& body) {
  RechargeCreateRequest r;
  if (const Json* amount = bodyMember(body, "amount")) r.Amount = *amount;
  r.PaymentPlugin = bodyText(body, "payment_plugin");
  r.PaymentMethod = bodyText(body, "payment_method");
  return r;
}

void create(const RechargeHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeRequestBody<RechargeCreateRequest>(res, req, createRequest);
  if (!body) return;
  // The address the real-client-address middleware settled on: one address, never the raw
  // forwarding chain.
  h.answer(res, [&] { return CreateRecharge(*h.service, *user, *body, req.RemoteIP()); });
}

void pending(const RechargeHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return PendingRecharge(*h.service, *user); });
}

void status(const RechargeHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return RechargeStatus(*h.service, *user, req.PathParam("out_trade_no")); });
}

void orders(const RechargeHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  const std::int64_t limit = queryInt(req.Query("limit"), 20, 1, 100);
  const std::int64_t offset = queryInt(req.Query("offset"), 0, 0, 100000);
  h.answer(res, [&] { return ListRechargeOrders(*h.service, *user, limit, offset); });
}

}  // namespace

NotifyParams queryStringMap(const http::Request& req) {
  NotifyParams out;
  std::string_view q = req.raw_query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::optional<Json> pair = parseForm(q.substr(0, amp));
    if (pair) {
      for (auto it = pair->begin(); it != pair->end(); ++it) out.emplace(it.key(), it.value().get<std::string>());
    }
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

std::optional<NotifyParams> gatherNotifyParams(const http::Request& req) {
  NotifyParams params = queryStringMap(req);
  const std::string& body = req.body;
  if (body.empty()) return params;
  const std::string contentType = req.headers.Get("Content-Type");
  if (ToLowerASCII(contentType).find("application/json") == std::string::npos) {
    // The form of the request: the whole query must read, and a POST body labelled as a form.
    const std::optional<Json> query = parseForm(req.raw_query);
    if (!query) return std::nullopt;
    std::optional<Json> fields = Json::object();
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      if (!contentType.empty() && !wellFormedMediaType(contentType)) return std::nullopt;
      const std::string media(ToLowerASCII(TrimSpace(std::string_view(contentType).substr(0, contentType.find(';')))));
      if (media == "application/x-www-form-urlencoded") {
        fields = parseForm(body);
        if (!fields) return std::nullopt;
      }
    }
    for (const Json* form : {&*query, static_cast<const Json*>(&*fields)}) {
      for (auto it = form->begin(); it != form->end(); ++it) params[it.key()] = it.value().get<std::string>();
    }
  } else {
    addJSONMembers(params, body);
  }
  if (params.empty()) addJSONMembers(params, body);
  return params;
}

std::map<std::string, std::string> headerMap(const http::Request& req) {
  return http::CanonicalHeaderMap(req.headers);
}

std::shared_ptr<http::Router> RechargeHandler::Routes() const {
  auto tree = http::Router::New();
  tree->Get("/notify", route(notify));
  tree->Post("/notify", route(notify));
  tree->Get("/notify/{plugin_id}", route(notify));
  tree->Post("/notify/{plugin_id}", route(notify));
  auto user = [a = auth](http::Handler next) { return a ? a->RequireUser(std::move(next)) : next; };
  tree->Get("/payment-options", user(route(paymentOptions)));
  tree->Post("/", user(route(create)));
  tree->Get("/pending", user(route(pending)));
  tree->Get("/status/{out_trade_no}", user(route(status)));
  tree->Get("/orders", user(route(orders)));
  return tree;
}

}  // namespace orv::commerce
