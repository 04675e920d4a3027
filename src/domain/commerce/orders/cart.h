#pragma once
// The customer's cart over `cart_items`: one row per line (a product in one billing cycle with a
// quantity), priced on the server when it is added. The cart reserves nothing; it only checks
// tracked stock against the caller's own lines, and checkout takes stock under locks.
//
// Every statement carries the caller's user id, so another user's line is simply not found
// (404 "购物车项不存在"). Each operation throws HTTPError 503 "数据库未启用" without a database.
// The routes are CartHandler::Routes() (core/handlers.h), mounted at /api/v1/cart.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/catalog/responses.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Body of POST /cart/. Client prices are accepted by the decoder and never used.
struct CartItemCreateRequest {
  std::int64_t ProductID = 0;
  std::string Cycle;
  std::int64_t Quantity = 0;
  bool AutoRenew = false;
  std::optional<std::string> Alias;
  std::optional<std::string> OSImage;
  Json SliderValues;  // an object, or null when none were sent
};

// Body of PATCH /cart/{item_id}: absent members are left unchanged.
struct CartItemUpdateRequest {
  std::optional<std::int64_t> Quantity;
  std::optional<bool> AutoRenew;
  std::optional<std::string> Alias;
};

// A chosen operating-system image (trimmed; blank is none) must be one the product offers
// (offeredImages of instances/instance_actions.h: its dcim_cloud_image identifier, its `os` field,
// its group's OS options) when it offers any; else 400 "所选操作系统镜像不可用".
void checkLineImage(const Service& s, const Product& product, const std::optional<std::string>& osImage);

// The caller's lines, newest first.
std::vector<CartItemResponse> ListCartItems(const Service& s, std::int64_t userID);
// Checks, prices and inserts a new line (lines are never merged).
CartItemResponse AddCartItem(const Service& s, std::int64_t userID, const CartItemCreateRequest& req);
// Changes quantity (stock and purchase fields checked again, prices kept), auto_renew, alias.
CartItemResponse UpdateCartItem(const Service& s, std::int64_t userID, std::int64_t itemID,
                                const CartItemUpdateRequest& req);
void DeleteCartItem(const Service& s, std::int64_t userID, std::int64_t itemID);
// {"deleted": n}. Lines go one by one; on a failure the ones already deleted stay deleted.
Json ClearCart(const Service& s, std::int64_t userID);

// ---- helpers shared with checkout ----

// The reply of a line with its product summary (null when the product no longer exists).
CartItemResponse buildCartResponse(const Service& s, const CartItem& item);
// The caller's line; nullopt when missing or another user's.
std::optional<CartItem> findCartItem(const Service& s, std::int64_t userID, std::int64_t itemID);
std::optional<Product> findProductByID(const Service& s, std::int64_t productID);
// Units of the product in the caller's cart, without the excluded line.
std::int64_t cartReservedQuantity(const Service& s, std::int64_t userID, std::int64_t productID,
                                  std::optional<std::int64_t> excludedID);
// The product must be "active" (404 "产品不存在或已下架"); with stock_policy "tracked" its stock
// must cover quantity + reserved (409 "产品「n」已售罄" / "产品「n」库存不足，当前仅剩 s 台[，购物车已选择 r 台]").
void ensureProductCanBeAdded(const Product& product, std::int64_t quantity, std::int64_t reserved);
// The add body's own checks: product id, cycle (1 to 16 bytes trimmed) and quantity (1 to 100).
void validateCartCreate(const CartItemCreateRequest& req);

// Each bought unit becomes an instance row, so a line and a checkout are bounded.
inline constexpr std::int64_t kMaxLineQuantity = 100;
inline constexpr std::int64_t kMaxCheckoutUnits = 200;
// 400 "购买数量最多为 100" above kMaxLineQuantity.
void checkLineQuantity(std::int64_t quantity);
// checkLineQuantity of every line, then 400 "单次结算数量最多为 200 台" when they add up to more
// than kMaxCheckoutUnits.
void checkCheckoutUnits(const std::vector<CartItem>& lines);

}  // namespace orv::commerce
