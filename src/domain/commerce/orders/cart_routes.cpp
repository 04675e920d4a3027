// The /cart tree: the signed-in customer's cart lines, every route behind RequireUser.
//
//   GET    /            list the lines, newest first
//   POST   /            add a line (CartItemCreateRequest)
//   PATCH  /{item_id}   change quantity, auto_renew, alias (CartItemUpdateRequest)
//   DELETE /{item_id}   remove a line
//   DELETE /            clear the cart: {"deleted": n}

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/orders/cart.h"
#include "http/router.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

// Client prices: numbers are accepted and ignored.
void ignoredNumber(const Json& obj, std::string_view key) {
  // bodyMember gives a null pointer when it finds no member, and that passes. A member that is
  // there but is not a number rejects the whole body, even though its value would not be used.
  const Json* v = bodyMember(obj, key);
  if (v && !v->is_number()) throw BadRequestBody{};
}

// Missing required-looking keys do not fail here: an absent product_id or quantity becomes 0 and
// an absent cycle an empty string, and they reach AddCartItem in that form.
CartItemCreateRequest createRequest(const Json& body) {
  CartItemCreateRequest r;
  r.ProductID = bodyInt(body, "product_id").value_or(0);
  r.Cycle = bodyText(body, "cycle").value_or("");
  r.Quantity = bodyInt(body, "quantity").value_or(0);
  r.AutoRenew = bodyBool(body, "auto_renew").value_or(false);
  r.Alias = bodyText(body, "alias");
  r.OSImage = bodyText(body, "os_image");
  for (const char* key : {"unit_price", "addon_price", "setup_fee"}) ignoredNumber(body, key);
  // Only the outer shape is checked at this point. The object is copied with whatever keys it
  // holds, and buildCheckoutContext checks the stored values against the product again at
  // checkout.
  if (const Json* v = bodyMember(body, "slider_values")) {
    if (!v->is_object()) throw BadRequestBody{};
    r.SliderValues = *v;
  }
  return r;
}

// Unlike createRequest, nothing is defaulted: the optionals are kept, so UpdateCartItem can tell
// an absent quantity from a quantity of 0.
CartItemUpdateRequest updateRequest(const Json& body) {
  CartItemUpdateRequest r;
  r.Quantity = bodyInt(body, "quantity");
  r.AutoRenew = bodyBool(body, "auto_renew");
  r.Alias = bodyText(body, "alias");
  return r;
}

// The caller's id; answers 401 "Could not validate credentials" itself when there is none.
std::optional<std::int64_t> cartUserID(http::Response& res, const http::Request& req) {
  return notificationUserID(res, req);
}

void listCart(const CartHandler& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  // An empty user means the reply is already written, so the handler must leave without touching
  // res again.
  if (!user) return;
  h.answer(res, [&] { return Json(ListCartItems(*h.service, *user)); });
}

void add(const CartHandler& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  // The body is decoded only once the caller is known, and AddCartItem runs only when decoding
  // gave a value.
  auto body = decodeRequestBody<CartItemCreateRequest>(res, req, createRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(AddCartItem(*h.service, *user, *body)); });
}

void update(const CartHandler& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  // The path id is parsed before the body, so a request with both wrong is refused for its id.
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  auto body = decodeRequestBody<CartItemUpdateRequest>(res, req, updateRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(UpdateCartItem(*h.service, *user, *id, *body)); });
}

void removeLine(const CartHandler& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  h.answer(res, [&] {
    DeleteCartItem(*h.service, *user, *id);
    // The deletion yields nothing to report, so the answer is built from a JSON null.
    return Json();
  });
}

void clear(const CartHandler& h, http::Request& req, http::Response& res) {
  auto user = cartUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return ClearCart(*h.service, *user); });
}

}  // namespace

std::shared_ptr<http::Router> CartHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    // The lambda holds its own copy of auth instead of capturing this, so the middleware does not
    // depend on the handler object staying alive.
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Get("/", route(listCart));
  tree->Post("/", route(add));
  tree->Delete("/", route(clear));
  tree->Patch("/{item_id}", route(update));
  tree->Delete("/{item_id}", route(removeLine));
  return tree;
}

}  // namespace orv::commerce
