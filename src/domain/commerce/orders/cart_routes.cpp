// The /cart tree: the signed-in customer's cart lines, every route behind RequireUser.
//
//   GET    /            list, newest line first
//   POST   /            add a line (CartItemCreateRequest)
//   PATCH  /{item_id}   change quantity, auto_renew, alias (CartItemUpdateRequest)
//   DELETE /{item_id}   remove a line
//   DELETE /            clear the cart: {"deleted": n}

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/orders/cart.h"
#include "http/router.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

constexpr char kBadRequest[] = "请求参数不正确";

// A body member of the wrong kind.
struct BadBody {};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member under `key` (exact name first, then ignoring ASCII case); nullptr when absent or
// null, which leaves the record's field as it is.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), key)) break;
    }
  }
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Whole JSON numbers within the signed 64-bit range; "1", 1.5 and 1e3 are refused.
std::optional<std::int64_t> intMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) throw BadBody{};
  return v->get<std::int64_t>();
}

std::optional<bool> boolMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw BadBody{};
  return v->get<bool>();
}

std::optional<std::string> textMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw BadBody{};
  return v->get<std::string>();
}

// Client prices: numbers are accepted and ignored.
void ignoredNumber(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v && !v->is_number()) throw BadBody{};
}

// Reads one JSON value from the body (an object or null) and shapes it; otherwise answers 400.
template <class T, class Shape>
std::optional<T> decodeJSON(http::Response& res, const http::Request& req, Shape shape) {
  try {
    std::istringstream in(req.body);
    Json body;
    in >> body;
    if (!body.is_null() && !body.is_object()) throw BadBody{};
    return shape(body);
  } catch (const BadBody&) {
  } catch (const Json::exception&) {
  }
  response::Detail(res, 400, kBadRequest);
  return std::nullopt;
}

CartItemCreateRequest createRequest(const Json& body) {
  CartItemCreateRequest r;
  r.ProductID = intMember(body, "product_id").value_or(0);
  r.Cycle = textMember(body, "cycle").value_or("");
  r.Quantity = intMember(body, "quantity").value_or(0);
  r.AutoRenew = boolMember(body, "auto_renew").value_or(false);
  r.Alias = textMember(body, "alias");
  r.OSImage = textMember(body, "os_image");
  for (const char* key : {"unit_price", "addon_price", "setup_fee"}) ignoredNumber(body, key);
  if (const Json* v = member(body, "slider_values")) {
    if (!v->is_object()) throw BadBody{};
    r.SliderValues = *v;
  }
  return r;
}

CartItemUpdateRequest updateRequest(const Json& body) {
  CartItemUpdateRequest r;
  r.Quantity = intMember(body, "quantity");
  r.AutoRenew = boolMember(body, "auto_renew");
  r.Alias = textMember(body, "alias");
  return r;
}

using H = CartHandler;

// The caller's id; answers 401 "Could not validate credentials" itself when there is none.
std::optional<std::int64_t> cartUserID(http::Response& res, const http::Request& req) {
  return notificationUserID(res, req);
}

void list(const H& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return Json(ListCartItems(*h.service, *user)); });
}

void add(const H& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  auto body = decodeJSON<CartItemCreateRequest>(res, req, createRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(AddCartItem(*h.service, *user, *body)); });
}

void update(const H& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  auto body = decodeJSON<CartItemUpdateRequest>(res, req, updateRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(UpdateCartItem(*h.service, *user, *id, *body)); });
}

void removeLine(const H& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  h.answer(res, [&] {
    DeleteCartItem(*h.service, *user, *id);
    return Json();
  });
}

void clear(const H& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return ClearCart(*h.service, *user); });
}

}  // namespace

std::shared_ptr<http::Router> CartHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Get("/", route(list));
  tree->Post("/", route(add));
  tree->Delete("/", route(clear));
  tree->Patch("/{item_id}", route(update));
  tree->Delete("/{item_id}", route(removeLine));
  return tree;
}

}  // namespace orv::commerce
