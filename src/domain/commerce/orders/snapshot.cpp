/*
 * Builds the JSON kept with an order and its instances, and draws their record numbers.
 * buildItemsSnapshot freezes each cart row with its product, prices and discount, so the order no
 * longer depends on later catalogue changes. checkoutInstanceState writes an instance's first
 * payload; soldAddonCentsPer30Days reads the add-on price back through the same key constants, and
 * withLocalBilling replaces the billing part alone. Amounts stay in integer cents, with yuan text
 * only for display.
 */
#include "domain/commerce/orders/snapshot.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <ctime>
#include <utility>

#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// Every object rebuilt with its keys in ascending byte order, as the snapshot is stored.
Json sortedKeys(const Json& v) {
  // Arrays keep their order, which carries meaning; only the objects inside them are rebuilt.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  // Inserted in sorted order, so the result is right whether Json keeps insertion order or sorts
  // keys itself.
  for (const std::string& k : keys) out[k] = sortedKeys(v.at(k));
  return out;
}

// Yuan x 100 in double precision, halves away from zero (1.005 gives 100). For the
// two-decimal prices the columns hold this equals the exact decimal cents of the line totals.
std::int64_t decimalYuanToCents(const db::Decimal& yuan) { return yuanToCents(yuan.ToDouble()); }

std::string centsAsYuan(std::int64_t cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(cents) / 100);
  return buf;
}

// An absent value becomes an explicit null, so the key is still there for readers of the snapshot.
template <class T>
Json optionalJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Shared by checkoutInstanceState and withLocalBilling so that both write the same shape; a
// negative amount is stored as 0.
Json localBilling(std::int64_t cents) { return Json{{"paid_amount_cents", std::max<std::int64_t>(cents, 0)}}; }

}  // namespace

std::string randomDigits(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // No fallback to the clock: numbers guessed from the time would let one customer predict another's.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed while drawing record number digits");
  }
  std::string out(n, '0');
  // Each byte gives one digit by its remainder: 137 becomes '7'.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('0' + bytes[i] % 10);
  return out;
}

// The stamp is 14 digits in UTC, so it does not depend on the server's time zone, followed by 6
// random digits. Within one second only those digits tell two numbers with the same prefix apart.
std::string businessRecordNo(std::string_view prefix, std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return std::string(prefix) + stamp + randomDigits(6);
}

std::string generateOrderNo(std::chrono::system_clock::time_point now) { return businessRecordNo("ORD", now); }
std::string generateOrderNo() { return generateOrderNo(std::chrono::system_clock::now()); }

Json buildItemsSnapshot(const checkoutContext& ctx, const couponApplication* coupon) {
  Json items = Json::array();
  for (const CartItem& row : ctx.cartItems) {
    auto pit = ctx.products.find(row.ProductID);
    // A product missing from the context yields a default Product, so the row still gets its
    // entry; likewise a missing line total counts as 0.
    const Product product = pit != ctx.products.end() ? pit->second : Product{};

    std::int64_t unitCents = decimalYuanToCents(row.UnitPrice);
    auto tit = ctx.itemTotals.find(row.ID);
    std::int64_t itemTotal = tit != ctx.itemTotals.end() ? tit->second : 0;

    std::int64_t discount = 0;
    if (coupon != nullptr) {
      auto dit = coupon->itemDiscounts.find(row.ID);
      if (dit != coupon->itemDiscounts.end()) discount = dit->second;
    }
    // Keeps the discount between 0 and the line total: a discount of 6000 on a line of 5000 is
    // recorded as 5000, leaving 0 payable.
    discount = std::min(std::max<std::int64_t>(discount, 0), itemTotal);
    std::int64_t payable = std::max<std::int64_t>(itemTotal - discount, 0);

    Json provisionConfig = jsonAnyValue(product.ProvisionConfig);
    // Readers get an array in every case; a config of any other kind is recorded as an empty one.
    if (!provisionConfig.is_array()) provisionConfig = Json::array();
    std::optional<Json> sliders = jsonObject(row.SliderValues);

    Json e = Json::object();
    e["cart_item_id"] = row.ID;
    e["product_id"] = row.ProductID;
    e["product_name"] = product.Name;
    e["sku"] = product.SKU;
    e["cycle"] = row.Cycle;
    e["quantity"] = row.Quantity;
    e["unit_price_cents"] = unitCents;
    e["addon_price_cents"] = decimalYuanToCents(row.AddonPrice);
    e["setup_fee_cents"] = decimalYuanToCents(row.SetupFee);
    e["item_total_cents"] = itemTotal;
    e["unit_price_yuan"] = centsAsYuan(unitCents);
    e["os_image"] = optionalJson(row.OSImage);
    e["alias"] = optionalJson(row.Alias);
    e["slider_values"] = sliders ? std::move(*sliders) : Json(nullptr);
    e["auto_renew"] = row.AutoRenew;
    e["cloud_server_id"] = optionalJson(product.CloudServerID);
    e["api_type"] = product.APIType;
    e["api_identifier"] = optionalJson(product.APIIdentifier);
    e["stock_policy"] = product.StockPolicy;
    e["stock_decremented"] = product.StockPolicy == "tracked";
    e["product_vcpu"] = optionalJson(product.VCPU);
    e["product_memory_mb"] = optionalJson(parseMemoryMB(product.Memory));
    e["provision_config"] = std::move(provisionConfig);
    e["coupon_discount_cents"] = discount;
    e["payable_before_points_cents"] = payable;
    // Written only when the coupon lowers this very line, so lines it does not touch carry no
    // code. A blank level is recorded as "order".
    if (coupon != nullptr && discount > 0) {
      e["coupon_code"] = coupon->coupon.Code;
      const std::string& level = coupon->coupon.DiscountLevel;
      e["coupon_discount_level"] = TrimSpace(level).empty() ? std::string("order") : level;
    }
    // Sorted last, once the optional coupon keys are in.
    items.push_back(sortedKeys(e));
  }
  return items;
}

std::string checkoutInstanceState(const Product& product, std::int64_t shareCents,
                                  std::optional<std::int64_t> cartItemID, std::int64_t addonCentsPer30Days) {
  Json state = {
      {"local_stock_checkout", {{"decremented", product.StockPolicy == "tracked"}, {"product_id", product.ID}}},
      {"local_billing", localBilling(shareCents)},
  };
  if (cartItemID) state["local_stock_checkout"]["cart_item_id"] = *cartItemID;
  // Left out when there is no add-on price; soldAddonCentsPer30Days then returns nullopt.
  if (addonCentsPer30Days > 0) {
    state[std::string(kLocalResourcesKey)] = Json{{std::string(kAddonPer30DaysKey), addonCentsPer30Days}};
  }
  return state.dump();
}

std::optional<std::int64_t> soldAddonCentsPer30Days(const Instance& instance) {
  const Json payload = jsonObject(instance.UpstreamPayload).value_or(Json::object());
  const Json amount = jsonMember(jsonMember(payload, kLocalResourcesKey), kAddonPer30DaysKey);
  // Only a JSON integer counts: a missing key, a string or 12.0 gives nullopt, and so does an
  // amount of 0 or less below.
  if (!amount.is_number_integer()) return std::nullopt;
  const std::int64_t cents = amount.get<std::int64_t>();
  return cents > 0 ? std::optional<std::int64_t>(cents) : std::nullopt;
}

// Other top-level keys survive, but local_billing is replaced as a whole, so anything else stored
// inside it is dropped. A payload that is not an object is replaced by one holding the billing
// alone.
std::string withLocalBilling(const db::JSONRaw& payload, std::int64_t paidCents) {
  Json obj = jsonObject(payload).value_or(Json::object());
  obj["local_billing"] = localBilling(paidCents);
  return obj.dump();
}

}  // namespace orv::commerce
