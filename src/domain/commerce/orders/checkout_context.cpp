// The checkout context: the selected cart rows repriced with their products.

#include "domain/commerce/orders/checkout_context.h"

#include <set>
#include <stdexcept>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

// The body is a JSON object rather than plain text, so a client can branch on the code and send
// the user to the verification page.
HTTPError realNameRequired() {
  return HTTPError(403, Json{{"code", "REAL_NAME_REQUIRED"},
                             {"message", "购买该产品前需要先完成实名认证"},
                             {"verification_url", "/settings?tab=verification"}});
}

// Loads rows by id into a map. Ids without a row are simply absent, so callers must look up with
// find and decide what a gap means.
template <class T>
std::map<std::int64_t, T> byID(const Service& s, const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, T> out;
  // Without this, an empty set would produce "IN ()", which MySQL rejects as a syntax error.
  if (ids.empty()) return out;
  for (T& row : db::Find<T>(s.db, "WHERE id IN (" + inPlaceholders(ids.size()) + ")", idParams(ids))) {
    // The key is copied out before the row is moved into the map.
    const std::int64_t id = row.ID;
    out.emplace(id, std::move(row));
  }
  return out;
}

// Any product of the selection, or its group, asks for a verified real name.
bool needsRealName(const std::map<std::int64_t, Product>& products, const std::map<std::int64_t, ProductGroup>& groups) {
  for (const auto& [id, product] : products) {
    if (product.RequiresRealName) return true;
    // A product whose group row was not found is judged by its own flag alone.
    auto g = groups.find(product.GroupID);
    if (g != groups.end() && g->second.RequiresRealName) return true;
  }
  return false;
}

void requireVerifiedRealName(const Service& s, std::int64_t userID) {
  auto row = s.db.QueryRow("SELECT id, id_card_verified FROM users WHERE id = ?", {userID});
  if (!row) throw RecordNotFoundError();  // a database failure here, not a refusal
  // The stored status is trimmed and lowercased first, so " Verified " passes as well.
  if (ToLowerASCII(TrimSpace(row->Get<std::string>(1))) != "verified") throw realNameRequired();
}

// The per-row refusals that come before pricing.
void checkSellable(const CartItem& item, const Product* product) {
  // This must come first, since every later check dereferences the product.
  if (!product) throw HTTPError(400, "产品 " + std::to_string(item.ProductID) + " 不存在");
  if (product->Status != "active") throw HTTPError(400, "产品「" + product->Name + "」已下架");
  if (product->APIType == "plugin") {
    if (!product->APIIdentifier || TrimSpace(*product->APIIdentifier).empty()) {
      throw HTTPError(400, "plugin product " + product->Name + " is not bound to a provision plugin");
    }
  }
  // This is an early refusal from an unlocked read, made line by line. With a stock of 5, two
  // lines of 3 units of one product both pass here; lockAndDecrementStock then adds them up to 6
  // and refuses under the row lock.
  if (product->StockPolicy == "tracked") {
    if (product->Stock <= 0) throw HTTPError(409, "产品「" + product->Name + "」已售罄");
    if (product->Stock < item.Quantity) {
      throw HTTPError(409, "产品「" + product->Name + "」库存不足，当前仅剩 " + std::to_string(product->Stock) + " 台");
    }
  }
}

}  // namespace

// A positive coupon id wins over a typed code, and an id of 0 or less falls through to the code.
// An empty result means checkout goes on without a coupon.
std::optional<std::string> resolveCouponCode(const Service& s, std::optional<std::int64_t> couponID,
                                             const std::optional<std::string>& couponCode) {
  if (couponID && *couponID > 0) {
    auto row = s.db.QueryRow("SELECT code FROM promo_codes WHERE id = ?", {*couponID});
    if (!row) throw HTTPError(404, "优惠券不存在");
    return row->Get<std::string>(0);
  }
  std::string code = normalizeCouponCode(couponCode);
  if (code.empty()) return std::nullopt;
  return code;
}

checkoutContext buildCheckoutContext(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& cartItemIDs,
                                     CheckoutReads reads) {
  if (cartItemIDs.empty()) throw HTTPError(400, "请选择要结算的商品");
  const std::set<std::int64_t> wanted(cartItemIDs.begin(), cartItemIDs.end());
  db::Params params = idParams(wanted);
  // The user id goes last because its placeholder follows the IN list. Filtering on it makes
  // another customer's line look the same as a missing one.
  params.emplace_back(userID);
  std::string tail = "WHERE id IN (" + inPlaceholders(wanted.size()) + ") AND user_id = ? ORDER BY id";
  // The locks last until the caller's transaction ends. placeOrder relies on that:
  // deleteBoughtLines expects to remove exactly the rows read here.
  if (reads == CheckoutReads::Locking) tail += " FOR UPDATE";

  checkoutContext ctx;
  ctx.cartItems = db::Find<CartItem>(s.db, tail, params);
  // A repeated id counts each time, so it can never be matched by the rows read.
  if (ctx.cartItems.size() != cartItemIDs.size()) throw HTTPError(400, "部分购物车项不存在或不属于当前用户");
  checkCheckoutUnits(ctx.cartItems);

  std::set<std::int64_t> productIDs;
  for (const CartItem& item : ctx.cartItems) productIDs.insert(item.ProductID);
  // Products are read without a lock here. Their StockPolicy as read now later decides which lock
  // lockAndDecrementStock takes on each row.
  ctx.products = byID<Product>(s, productIDs);
  std::set<std::int64_t> groupIDs;
  for (const auto& [id, product] : ctx.products) groupIDs.insert(product.GroupID);
  const auto groups = byID<ProductGroup>(s, groupIDs);
  // Asked once for the whole selection and before the per-line checks, so a missing verification
  // is reported ahead of a sold-out product.
  if (needsRealName(ctx.products, groups)) requireVerifiedRealName(s, userID);

  for (CartItem& item : ctx.cartItems) {
    auto found = ctx.products.find(item.ProductID);
    // A missing product becomes a null pointer, which checkSellable turns into a refusal, so the
    // dereferences below it are valid.
    const Product* product = found == ctx.products.end() ? nullptr : &found->second;
    checkSellable(item, product);
    // The stored values are checked against the product as it is now; what is priced here is what
    // the order's snapshot keeps and provisioning sends.
    const Json sold = checkLineValues(s, *product, jsonObject(item.SliderValues).value_or(Json()));
    checkLineImage(s, *product, item.OSImage);
    const cartPricing pricing = calculateCartPricing(s, *product, item.Cycle, item.Quantity, sold);

    // item refers into ctx.cartItems, so the new prices also reach later steps such as
    // createInstances, which takes each instance's unit price from them.
    item.Cycle = pricing.Cycle;
    item.UnitPrice = pricing.UnitPrice;
    item.AddonPrice = db::Decimal::FromCents(pricing.AddonCents);
    item.SetupFee = pricing.SetupFee;
    item.SliderValues = jsonRawFromAny(sold);
    // The fresh prices are written back to the cart row as well. During checkout this goes through
    // the transaction's handle, so a later refusal undoes it. A null selection is passed as an
    // empty db::Value, not as the text "null".
    db::UpdateColumns<CartItem>(s.db, item.ID,
                                {{"cycle", db::Value(item.Cycle)},
                                 {"unit_price", db::Value(item.UnitPrice.String())},
                                 {"addon_price", db::Value(item.AddonPrice.String())},
                                 {"setup_fee", db::Value(item.SetupFee.String())},
                                 {"slider_values", sold.is_null() ? db::Value() : db::Value(sold.dump())}});
    // Keyed by cart line, not by product, so two lines of one product keep separate totals for the
    // coupon and for the split over their units.
    ctx.itemTotals[item.ID] = pricing.TotalCents;
    ctx.itemAddonsPer30Days[item.ID] = pricing.AddonCentsPer30Days;
    // The builtin returns true when the sum does not fit, where a plain signed addition would be
    // undefined behaviour. The throw also discards ctx, so a wrapped total is never returned.
    if (__builtin_add_overflow(ctx.total, pricing.TotalCents, &ctx.total)) {
      throw std::overflow_error("cart total does not fit in 64 bits");
    }
  }
  return ctx;
}

}  // namespace orv::commerce
