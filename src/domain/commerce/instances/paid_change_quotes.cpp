// Prices of paid instance changes: the billing periods, the charge for the time left, the upgrade
// product entries, the slider add-ons a package change carries and the three quotes.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/exact_match.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/line_values.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"

namespace orv::commerce {

namespace {

constexpr std::int64_t kDay = 86400;

// The value of the first key whose value is not null, read as a number (0 when it is none).
std::int64_t firstPresentInt(const Json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return 0;
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it != payload.end() && !it->is_null()) return int64FromAny(*it).value_or(0);
  }
  return 0;
}

// A size whose price leaves int64 is no size anyone can buy: the route's own 400 for a bad size.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b, const char* refusal) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw HTTPError(400, refusal);
  return out;
}

Product currentProduct(const Service& s, const Instance& inst) {
  auto product = db::FindByID<Product>(s.db, inst.ProductID);
  if (!product) throw RecordNotFoundError();
  return *product;
}

// The road the server's actions take now: its product's kind, plugin and interface, and the node it
// is bound to.
ProvisionRoad serverRoad(const Product& current, const Instance& inst) {
  return instanceRoad(current, inst.CloudServerID);
}

// The road the server's actions would take as a server of `target`: a target sold from a node is
// reached there; one that names no node keeps the server's.
ProvisionRoad targetRoad(const Product& target, const Instance& inst) {
  return instanceRoad(target, target.CloudServerID ? target.CloudServerID : inst.CloudServerID);
}

// Read by the key's rule (a whole number of cents from 0, bounded): a value outside it, such as a
// negative price that would give disks away, keeps the default.
std::int64_t diskPricePerGB(const Service& s) { return ruledIntSetting(s, "disk.price_per_gb_cents", 100); }

// The keys every disk quote shares.
Json diskQuoteBase(const Instance& inst, std::int64_t size, std::int64_t billable, std::int64_t pricePerGB,
                   const char* refusal, db::Time now) {
  const RemainingCycle left = remainingCycle(&inst, now);
  // The GB price is per 30 days: one period of the instance's cycle costs its share of it.
  const std::int64_t per30Days = maxInt(checkedProduct(billable, pricePerGB, refusal), 0);
  const std::optional<std::int64_t> perCycle = resourcePriceForCycle(per30Days, inst.Cycle);
  if (!perCycle) throw HTTPError(400, refusal);
  const std::int64_t recurring = *perCycle;
  // The time left is charged from the price per 30 days, rounded once: the per-cycle amount is
  // rounded up to a cent, so multiplied by the cycles left (720 of them for 30 days of an hourly
  // server) it would charge a small disk many times its price.
  const std::int64_t charge = left.seconds > 0 ? resourcePriceForSpan(per30Days, now, *inst.ExpiresAt) : 0;
  Json q = Json::object();
  q["instance_id"] = inst.ID;
  q["size"] = size;
  q["billable_size"] = billable;
  q["current_charge"] = charge;
  q["amount_cents"] = charge;
  q["pay_amount"] = charge;
  q["recurring_amount"] = recurring;
  // What renewals charge it by, for the time each buys (renew_preview.h).
  q["recurring_per_30_days"] = per30Days;
  q["next_renew_amount"] = recurring + inst.NextRenewAmount;
  q["remaining_seconds"] = left.seconds;
  q["remaining_days"] = left.days;
  q["period_seconds"] = left.period;
  q["cycle"] = inst.Cycle;
  q["charged_until"] = optionalTimeJSON(inst.ExpiresAt);
  q["expires_at"] = optionalTimeJSON(inst.ExpiresAt);
  q["unit_price_cents"] = pricePerGB;
  return q;
}

// A configuration field of kind `slider` (its type trimmed, compared exactly).
bool isSlider(const Json& field) {
  if (!field.is_object()) return false;
  const Json type = jsonMember(field, "type");
  return !type.is_null() && TrimSpace(textForm(type)) == "slider";
}

// The first slider field of `fields` keyed `key`, null when there is none.
const Json* sliderFieldOf(const Json& fields, const std::string& key) {
  for (const Json& field : fields) {
    if (isSlider(field) && configFieldKeyCommerce(jsonMember(field, "def")) == key) return &field;
  }
  return nullptr;
}

// The value as a cart line of that configuration would store it, when the line may hold it.
std::optional<Json> allowedValue(const Json& fields, const std::string& key, const Json& value) {
  try {
    const Json kept = jsonMember(checkLineConfigValues(fields, false, Json{{key, value}}), key);
    if (kept.is_number()) return kept;
  } catch (const HTTPError&) {
    // Out of range or off the step: not held.
  }
  return std::nullopt;
}

}  // namespace

// The length the expiry grants for one cycle: a charge for the time left is a share of that.
std::int64_t billingPeriodSeconds(std::string_view cycle) { return chargedCycle(cycle).Length().count(); }

RemainingCycle remainingCycle(const Instance* instance, db::Time now) {
  RemainingCycle out;
  if (instance == nullptr || !instance->ExpiresAt || *instance->ExpiresAt <= now) return out;
  out.seconds = std::chrono::duration_cast<std::chrono::seconds>(*instance->ExpiresAt - now).count();
  out.days = (out.seconds + kDay - 1) / kDay;
  out.period = billingPeriodSeconds(instance->Cycle);
  return out;
}

std::int64_t chargeForTimeLeft(const RemainingCycle& left, std::int64_t amountCents) {
  if (amountCents <= 0 || left.seconds <= 0 || left.period <= 0) return 0;
  const __int128 charge = (static_cast<__int128>(left.seconds) * amountCents + left.period - 1) / left.period;
  // Beyond int64 no balance can pay it; the balance check refuses the largest charge alike.
  return charge > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                            : static_cast<std::int64_t>(charge);
}

void requirePaidChangeTimeLeft(const Instance& instance, db::Time now) {
  requireActiveInstance(instance);
  if (!instance.ExpiresAt) throw HTTPError(409, std::string(kPaidChangeNoExpiry));
  if (*instance.ExpiresAt <= now) throw HTTPError(409, std::string(kPaidChangeExpired));
  chargedCycle(instance.Cycle);
}

std::optional<std::int64_t> parseProductDisplayInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = TrimSpace(*text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      t.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  auto digit = [base](char c) -> int {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && d < base ? d : -1;
  };
  __int128 value = 0;
  std::size_t n = 0;
  for (; n < t.size() && digit(t[n]) >= 0; ++n) {
    value = value * base + digit(t[n]);
    if (value > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<Json> upgradeProductPayload(const Service& s, std::string_view cycle, const Product& product) {
  std::optional<ProductPricing> price;
  try {
    // The instance's word byte for byte: the column's collation would match another spelling.
    price = db::FindOne<ProductPricing>(s.db, "WHERE product_id = ? AND " + db::sameBytes("cycle") + " AND is_enabled = ?",
                                        {product.ID, std::string(cycle), std::string(cycle), true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!price) return std::nullopt;
  const std::int64_t cents = price->Price.Cents();
  Json e = Json::object();
  e["id"] = product.ID;
  e["name"] = product.Name;
  e["cycle"] = cycle;
  e["cycle_price"] = cents;
  e["monthly_price"] = static_cast<double>(cents) / 100.0;
  e["cpu"] = optionalJSON(product.VCPU);
  e["memory"] = optionalJSON(parseMemoryMB(product.Memory));
  e["bandwidth"] = optionalJSON(parseProductDisplayInt(product.Bandwidth));
  e["memory_display"] = optionalJSON(product.Memory);
  e["disk_display"] = optionalJSON(product.Disk);
  e["bandwidth_display"] = optionalJSON(product.Bandwidth);
  for (const char* key : {"description", "in_bw", "out_bw", "traffic_quota", "traffic_type", "nat_acl_limit",
                          "nat_web_limit"}) {
    e[key] = nullptr;
  }
  return e;
}

Json ListInstanceUpgradeProducts(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  const Product current = currentProduct(s, inst);
  const ProvisionRoad road = serverRoad(current, inst);
  std::vector<Json> entries;
  for (const Product& p : db::Find<Product>(s.db, "WHERE group_id = ? AND status = ? AND id <> ? "
                                                  "ORDER BY sort_order ASC, id ASC",
                                            {current.GroupID, "active", current.ID})) {
    // A package the server could not be reached through is no package for it.
    if (targetRoad(p, inst) != road) continue;
    if (auto e = upgradeProductPayload(s, inst.Cycle, p)) entries.push_back(std::move(*e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const auto pa = a["cycle_price"].get<std::int64_t>(), pb = b["cycle_price"].get<std::int64_t>();
    return pa != pb ? pa < pb : a["id"].get<std::int64_t>() < b["id"].get<std::int64_t>();
  });
  Json out = Json::array();
  for (Json& e : entries) out.push_back(std::move(e));
  return out;
}

Json heldSliderValues(const Service& s, const Instance& inst, const Product& current) {
  Json held = Json::object();
  if (instanceRoad(current, std::nullopt).viaPlugin()) return held;
  const std::optional<Order> order = db::FindByID<Order>(s.db, inst.OrderID);
  if (!order) return held;
  const soldLine line = soldLineOfInstance(orderItemList(*order), inst);
  if (line.match == soldLineMatch::ambiguous) throw HTTPError(409, std::string(kSoldLineUnknown));
  if (line.match == soldLineMatch::none) return held;
  const Json sold = soldItemForProvisioning(line.item);
  const Json values = jsonMember(sold, "slider_values");
  for (const Json& field : asSlice(jsonMember(sold, "provision_config"))) {
    if (!isSlider(field)) continue;
    const std::string key = configFieldKeyCommerce(jsonMember(field, "def"));
    const Json value = jsonMember(values, key);
    if (!key.empty() && value.is_number()) held[key] = value;
  }
  return held;
}

packageAddons addonsOnTarget(const Product& current, const Product& target, const Json& held, std::string_view cycle) {
  const Json targetFields = asSlice(jsonList(target.ProvisionConfig));
  const Json currentFields = asSlice(jsonList(current.ProvisionConfig));
  // A provision plugin's product prices no add-on and keeps none.
  const bool targetPrices = !instanceRoad(target, std::nullopt).viaPlugin();
  Json carried = Json::object();
  for (const auto& [key, value] : held.items()) {
    if (!value.is_number()) continue;
    const Json* offered = targetPrices ? sliderFieldOf(targetFields, key) : nullptr;
    if (offered) {
      if (std::optional<Json> kept = allowedValue(targetFields, key, value)) {
        carried[key] = *kept;
        continue;
      }
    }
    const Json* bought = sliderFieldOf(currentFields, key);
    if (bought && value.get<double>() <= configNumber(jsonMember(*bought, "slider_min"), 0)) continue;
    const std::string shown = textForm(value);
    if (!offered) {
      throw HTTPError(409, "target product does not offer " + configFieldLabelCommerce(bought ? *bought : Json(), key) +
                               ", which this instance holds at " + shown);
    }
    throw HTTPError(409, "target product does not allow " + configFieldLabelCommerce(*offered, key) + " at " + shown +
                             ", which this instance holds");
  }

  packageAddons out;
  const Json sold = checkLineConfigValues(targetFields, !targetPrices, carried);
  for (const Json& field : targetFields) {
    if (!targetPrices || !isSlider(field)) continue;
    const std::string key = configFieldKeyCommerce(jsonMember(field, "def"));
    if (const Json value = jsonMember(sold, key); value.is_number()) out.values[key] = value;
  }
  out.centsPer30Days = addonCents(productSliderAddonPrice(target, sold));
  const std::optional<std::int64_t> cents = resourcePriceForCycle(out.centsPer30Days, cycle);
  if (!cents) throw std::overflow_error("package add-on price overflows");
  out.cents = *cents;
  return out;
}

Json QuoteInstanceUpgrade(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  const db::Time now = std::chrono::system_clock::now();
  // Refused as the change itself would be, never quoted at a charge of 0.
  requirePaidChangeTimeLeft(inst, now);
  requireNoUndecidedPaidStep(s.db, inst.ID);
  return upgradeQuoteOf(s, inst, payload, now);
}

std::int64_t upgradeTargetID(const Json& payload) { return firstPresentInt(payload, {"product_id", "target_product_id"}); }

Json upgradeQuoteOf(const Service& s, const Instance& inst, const Json& payload, db::Time now) {
  requirePluginOffersAction(s, inst, "upgrade");
  const Product current = currentProduct(s, inst);
  const std::int64_t targetID = upgradeTargetID(payload);
  if (targetID <= 0 || targetID == inst.ProductID) throw HTTPError(400, "a different target product is required");
  auto target = db::FindOne<Product>(s.db, "WHERE id = ? AND group_id = ? AND status = ?",
                                     {targetID, current.GroupID, "active"});
  if (!target) throw HTTPError(400, "target product is not available for this instance");
  // The server keeps the road it was created on: every action of it must still reach the same
  // remote server through the same account.
  if (const std::string other = roadDifference(serverRoad(current, inst), targetRoad(*target, inst)); !other.empty()) {
    throw HTTPError(409, other);
  }
  requirePackageInStock(*target);

  // The package the server runs, with the add-ons it was sold with. The renewal amount stands in
  // only where no unit price was written, and without the paid disks it also carries: they stay
  // with the server and are not part of the package being exchanged.
  const std::int64_t disks = activeDiskAddonTotal(s, inst.ID);
  const std::int64_t currentAmount = inst.UnitPrice > 0 ? inst.UnitPrice : maxInt(inst.NextRenewAmount - disks, 0);
  std::optional<Json> currentEntry = upgradeProductPayload(s, inst.Cycle, current);
  std::optional<Json> targetEntry = upgradeProductPayload(s, inst.Cycle, *target);
  if (!currentEntry || !targetEntry) {
    throw HTTPError(400, "current billing cycle is not available for package switching");
  }
  (*currentEntry)["cycle_price"] = currentAmount;
  (*currentEntry)["monthly_price"] = static_cast<double>(currentAmount) / 100.0;

  // Like with like: the current amount is the package with the add-ons it was sold with; the
  // target keeps them, at its own slider prices.
  const packageAddons addons = addonsOnTarget(current, *target, heldSliderValues(s, inst, current), inst.Cycle);
  std::int64_t newPrice = 0;
  if (__builtin_add_overflow((*targetEntry)["cycle_price"].get<std::int64_t>(), addons.cents, &newPrice)) {
    throw std::overflow_error("package price overflows");
  }
  const std::int64_t diff = newPrice - currentAmount;
  const RemainingCycle left = remainingCycle(&inst, now);
  const std::int64_t charge = chargeForTimeLeft(left, diff);

  Json q = Json::object();
  q["instance_id"] = inst.ID;
  q["current_product_id"] = inst.ProductID;
  q["target_product_id"] = target->ID;
  q["current_product"] = std::move(*currentEntry);
  q["target_product"] = std::move(*targetEntry);
  q["current_unit_price"] = currentAmount;
  q["new_unit_price"] = newPrice;
  q["addon_amount"] = addons.cents;
  q[std::string(kAddonPer30DaysKey)] = addons.centsPer30Days;
  q["slider_values"] = addons.values;
  q["price_diff_cents"] = diff;
  q["price_diff_yuan"] = static_cast<double>(diff) / 100.0;
  for (const char* key : {"current_charge", "amount_cents", "upgrade_amount", "pay_amount"}) q[key] = charge;
  q["remaining_seconds"] = left.seconds;
  q["remaining_days"] = left.days;
  q["period_seconds"] = left.period;
  q["charged_until"] = optionalTimeJSON(inst.ExpiresAt);
  q["new_renew_amount"] = newPrice + disks;
  q["disk_addon_amount"] = disks;
  q["is_upgrade"] = diff > 0;
  q["is_downgrade"] = diff < 0;
  return q;
}

Json QuoteInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  const db::Time now = std::chrono::system_clock::now();
  requirePaidChangeTimeLeft(inst, now);
  requireNoUndecidedPaidStep(s.db, inst.ID);
  return diskQuoteOf(s, inst, payload, now);
}

Json diskQuoteOf(const Service& s, const Instance& inst, const Json& payload, db::Time now) {
  requirePluginOffersAction(s, inst, "disk_create");
  const std::int64_t size = firstPresentInt(payload, {"size", "capacity", "disk_size"});
  constexpr const char* kRefusal = "disk size must be positive";
  if (size <= 0) throw HTTPError(400, kRefusal);
  return diskQuoteBase(inst, size, size, diskPricePerGB(s), kRefusal, now);
}

std::optional<std::int64_t> nodeListedDiskSize(const Service& s, const Instance& inst, std::int64_t diskID) {
  if (pluginRoadProduct(s.db, inst)) return std::nullopt;  // no node holds a plugin server's disks
  nameCreatedDisks(s, inst);
  if (paidDiskSize(s, inst.ID, diskID) || !inst.UpstreamID || *inst.UpstreamID <= 0) return std::nullopt;
  try {
    return listedDiskSize(instanceDetailReading(s, inst), diskID);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("disk size not read", {{"instance_id", inst.ID}, {"error", e.what()}});
  }
  return std::nullopt;
}

Json QuoteResizeInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t diskID,
                             const Json& payload) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  const db::Time now = std::chrono::system_clock::now();
  requirePaidChangeTimeLeft(inst, now);  // before the node is asked for the disk's size
  requireNoUndecidedPaidStep(s.db, inst.ID);
  requirePluginOffersAction(s, inst, "disk_resize");
  return resizeQuoteOf(s, inst, diskID, payload, now, nodeListedDiskSize(s, inst, diskID));
}

Json resizeQuoteOf(const Service& s, const Instance& inst, std::int64_t diskID, const Json& payload, db::Time now,
                   std::optional<std::int64_t> listedSize) {
  requirePluginOffersAction(s, inst, "disk_resize");
  const std::int64_t size = firstPresentInt(payload, {"size", "capacity", "disk_size"});
  constexpr const char* kRefusal = "target disk size must be greater than current size";
  if (size <= 0) throw HTTPError(400, kRefusal);
  // That disk's own size: its paid record, else what the node listed for it. Neither: refused,
  // since growth priced from any other size would be wrong.
  std::optional<std::int64_t> known = paidDiskSize(s, inst.ID, diskID);
  if (!known && listedSize && *listedSize > 0) known = listedSize;
  if (!known) throw HTTPError(409, std::string(kDiskSizeUnknown));
  const std::int64_t current = *known;
  // A size far below the current one must not wrap round into a large growth.
  std::int64_t growth = 0;
  if (__builtin_sub_overflow(size, current, &growth)) throw HTTPError(400, kRefusal);
  if (growth <= 0) throw HTTPError(400, kRefusal);
  Json q = diskQuoteBase(inst, size, growth, diskPricePerGB(s), kRefusal, now);
  q["target_size"] = size;
  q["current_size"] = current;
  q["source_size"] = current;
  q["delta_size"] = growth;
  q["disk_id"] = diskID;
  q["diskid"] = diskID;
  return q;
}

}  // namespace orv::commerce
