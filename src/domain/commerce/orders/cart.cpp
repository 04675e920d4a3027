// The cart's service operations.

#include "domain/commerce/orders/cart.h"

#include <algorithm>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/provision/product_config.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kMaxCycleBytes = 16;

HTTPError productGone() { return HTTPError(404, "产品不存在或已下架"); }
HTTPError lineGone() { return HTTPError(404, "购物车项不存在"); }
HTTPError quantityTooLow() { return HTTPError(400, "购买数量至少为 1"); }

// Trimmed; blank is stored as NULL.
std::optional<std::string> trimmedOrNull(const std::optional<std::string>& text) { return trimPtr(text); }

// The stored slider values as an object, or null.
Json storedSliderValues(const CartItem& item) { return jsonObject(item.SliderValues).value_or(Json()); }

}  // namespace

void checkLineImage(const Service& s, const Product& product, const std::optional<std::string>& osImage) {
  const std::optional<std::string> image = trimPtr(osImage);
  if (!image) return;
  const std::optional<ProductGroup> group = db::FindByID<ProductGroup>(s.db, product.GroupID);
  const std::vector<std::string> offered = offeredImages(Instance{}, product, group);
  if (offered.empty()) return;  // the platform's own image list decides
  const std::optional<Json> wanted = normalizeUpstreamValue(Json(*image));
  const std::string key = wanted ? plainText(*wanted) : std::string();
  if (key.empty() || std::find(offered.begin(), offered.end(), key) == offered.end()) {
    throw HTTPError(400, "所选操作系统镜像不可用");
  }
}

void validateCartCreate(const CartItemCreateRequest& req) {
  if (req.ProductID <= 0) throw HTTPError(400, "产品不存在或已下架");
  std::string_view cycle = TrimSpace(req.Cycle);
  if (cycle.empty() || cycle.size() > kMaxCycleBytes) throw HTTPError(400, "计费周期不正确");
  if (req.Quantity <= 0) throw quantityTooLow();
  checkLineQuantity(req.Quantity);
}

void checkLineQuantity(std::int64_t quantity) {
  if (quantity > kMaxLineQuantity) throw HTTPError(400, "购买数量最多为 " + std::to_string(kMaxLineQuantity));
}

void checkCheckoutUnits(const std::vector<CartItem>& lines) {
  std::int64_t units = 0;
  for (const CartItem& line : lines) {
    checkLineQuantity(line.Quantity);
    units += line.Quantity;  // at most 100 per line: no overflow for any realistic selection
  }
  if (units > kMaxCheckoutUnits) {
    throw HTTPError(400, "单次结算数量最多为 " + std::to_string(kMaxCheckoutUnits) + " 台");
  }
}

std::optional<CartItem> findCartItem(const Service& s, std::int64_t userID, std::int64_t itemID) {
  return db::FindOne<CartItem>(s.db, "WHERE id = ? AND user_id = ?", {itemID, userID});
}

std::optional<Product> findProductByID(const Service& s, std::int64_t productID) {
  return db::FindByID<Product>(s.db, productID);
}

std::int64_t cartReservedQuantity(const Service& s, std::int64_t userID, std::int64_t productID,
                                  std::optional<std::int64_t> excludedID) {
  std::string sql = "SELECT CAST(COALESCE(SUM(quantity), 0) AS SIGNED) FROM cart_items WHERE user_id = ? AND product_id = ?";
  db::Params params{userID, productID};
  if (excludedID) {
    sql += " AND id <> ?";
    params.emplace_back(*excludedID);
  }
  auto row = s.db.QueryRow(sql, params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

void ensureProductCanBeAdded(const Product& product, std::int64_t quantity, std::int64_t reserved) {
  if (product.Status != "active") throw productGone();
  if (product.StockPolicy != "tracked") return;
  if (product.Stock <= 0) throw HTTPError(409, "产品「" + product.Name + "」已售罄");
  // stock >= 1 and reserved >= 0, so the difference cannot overflow where the sum could.
  if (quantity > product.Stock - reserved) {
    std::string detail = "产品「" + product.Name + "」库存不足，当前仅剩 " + std::to_string(product.Stock) + " 台";
    if (reserved > 0) detail += "，购物车已选择 " + std::to_string(reserved) + " 台";
    throw HTTPError(409, detail);
  }
}

CartItemResponse buildCartResponse(const Service& s, const CartItem& item) {
  std::optional<Product> product = findProductByID(s, item.ProductID);
  return newCartItemResponse(item, product ? &*product : nullptr);
}

std::vector<CartItemResponse> ListCartItems(const Service& s, std::int64_t userID) {
  s.requireDB();
  std::vector<CartItemResponse> out;
  for (const CartItem& item : db::Find<CartItem>(s.db, "WHERE user_id = ? ORDER BY created_at DESC, id DESC", {userID})) {
    out.push_back(buildCartResponse(s, item));
  }
  return out;
}

CartItemResponse AddCartItem(const Service& s, std::int64_t userID, const CartItemCreateRequest& req) {
  s.requireDB();
  validateCartCreate(req);
  std::optional<Product> product = findProductByID(s, req.ProductID);
  if (!product) throw productGone();
  const std::int64_t reserved = cartReservedQuantity(s, userID, product->ID, std::nullopt);
  ensureProductCanBeAdded(*product, req.Quantity, reserved);
  // Only the checked values are priced and stored.
  const Json sold = checkLineValues(s, *product, req.SliderValues);
  checkLineImage(s, *product, req.OSImage);
  const cartPricing pricing = calculateCartPricing(s, *product, req.Cycle, req.Quantity, sold);

  CartItem item;
  item.UserID = userID;
  item.ProductID = product->ID;
  item.Cycle = pricing.Cycle;
  item.Quantity = req.Quantity;
  item.AutoRenew = req.AutoRenew;
  item.Alias = trimmedOrNull(req.Alias);
  item.OSImage = trimmedOrNull(req.OSImage);
  item.UnitPrice = pricing.UnitPrice;
  // Stored in the cents that the total was worked out with.
  item.AddonPrice = db::Decimal::FromCents(pricing.AddonCents);
  item.SetupFee = pricing.SetupFee;
  item.SliderValues = jsonRawFromAny(sold);
  db::Insert(s.db, item);
  return buildCartResponse(s, item);
}

CartItemResponse UpdateCartItem(const Service& s, std::int64_t userID, std::int64_t itemID,
                                const CartItemUpdateRequest& req) {
  s.requireDB();
  std::optional<CartItem> item = findCartItem(s, userID, itemID);
  if (!item) throw lineGone();

  db::Assignments changes;
  if (req.Quantity) {
    if (*req.Quantity < 1) throw quantityTooLow();
    checkLineQuantity(*req.Quantity);
    std::optional<Product> product = findProductByID(s, item->ProductID);
    if (!product) throw productGone();
    const std::int64_t reserved = cartReservedQuantity(s, userID, product->ID, item->ID);
    ensureProductCanBeAdded(*product, *req.Quantity, reserved);
    // The stored values are checked again against the product as it is now; the line keeps them
    // as checked.
    const Json sold = checkLineValues(s, *product, storedSliderValues(*item));
    changes.emplace_back("quantity", db::Value(*req.Quantity));
    changes.emplace_back("slider_values", sold.is_null() ? db::Value() : db::Value(sold.dump()));
  }
  if (req.AutoRenew) changes.emplace_back("auto_renew", db::Value(*req.AutoRenew));
  if (req.Alias) {
    std::optional<std::string> alias = trimmedOrNull(req.Alias);
    changes.emplace_back("alias", alias ? db::Value(*alias) : db::Value());
  }
  if (!changes.empty()) db::UpdateColumns<CartItem>(s.db, item->ID, changes);

  std::optional<CartItem> fresh = findCartItem(s, userID, item->ID);
  if (!fresh) throw lineGone();
  return buildCartResponse(s, *fresh);
}

void DeleteCartItem(const Service& s, std::int64_t userID, std::int64_t itemID) {
  s.requireDB();
  std::optional<CartItem> item = findCartItem(s, userID, itemID);
  if (!item) throw lineGone();
  db::DeleteByID<CartItem>(s.db, item->ID);
}

Json ClearCart(const Service& s, std::int64_t userID) {
  s.requireDB();
  std::vector<CartItem> items = db::Find<CartItem>(s.db, "WHERE user_id = ?", {userID});
  for (const CartItem& item : items) db::DeleteByID<CartItem>(s.db, item.ID);
  return Json{{"deleted", items.size()}};
}

}  // namespace orv::commerce
