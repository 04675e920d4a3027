#include "domain/commerce/orders/refund_values.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/upstream/pending_release.h"

namespace orv::commerce {

namespace {

std::optional<std::int64_t> snapshotInt(const Json& object, std::string_view key) {
  const Json v = jsonMember(object, key);
  if (v.is_null()) return std::nullopt;
  return int64FromAny(v);
}

// Cycle words are compared byte for byte: both sides are the catalogue's word as the cart stored it.
std::string cycleWord(std::string_view cycle) { return std::string(TrimSpace(cycle)); }

// The product the instance was bought as: the checkout marker's, else its current one.
std::int64_t purchasedProductID(const Instance& inst) {
  const Json payload = jsonObject(inst.UpstreamPayload).value_or(Json::object());
  return snapshotInt(jsonMember(payload, "local_stock_checkout"), "product_id").value_or(inst.ProductID);
}

// The one price the given purchase lines agree on, none when they differ or carry none.
std::optional<std::int64_t> agreedLinePrice(const std::vector<const Json*>& lines) {
  std::optional<std::int64_t> price;
  for (const Json* line : lines) {
    const std::optional<std::int64_t> unit = snapshotInt(*line, "unit_price_cents");
    if (!unit) continue;
    const std::int64_t p = *unit + snapshotInt(*line, "addon_price_cents").value_or(0);
    if (price && *price != p) return std::nullopt;
    price = p;
  }
  return price;
}

// The purchase line of the order the instance was sold by, priced as sold.
std::int64_t soldUnitPrice(const Json& items, const Instance& inst) {
  std::vector<const Json*> all, same;
  const std::int64_t product = purchasedProductID(inst);
  for (const Json& e : items) {
    if (!e.is_object() || orderItemType(e) != "server_purchase") continue;
    all.push_back(&e);
    const Json cycle = jsonMember(e, "cycle");
    const bool cycleFits = !cycle.is_string() || cycleWord(cycle.get<std::string>()) == cycleWord(inst.Cycle);
    if (snapshotInt(e, "product_id") == product && cycleFits) same.push_back(&e);
  }
  if (auto p = agreedLinePrice(all)) return *p;
  if (auto p = agreedLinePrice(same)) return *p;
  return inst.UnitPrice;
}

// 409 for a word that is no cycle: time left is never valued by a guessed period.
std::int64_t periodSeconds(const Instance& inst) { return chargedCycle(inst.Cycle).Length().count(); }

// The seconds from an upgrade's or disk's quote to the expiry it saw (its days when it carries no
// seconds).
std::optional<std::int64_t> quotedSecondsLeft(const Json& quote) {
  if (auto seconds = snapshotInt(quote, "remaining_seconds")) return seconds;
  if (auto days = snapshotInt(quote, "remaining_days")) return *days > INT64_MAX / 86400 ? INT64_MAX : *days * 86400;
  return std::nullopt;
}

// The amount a period an upgrade or disk added: the price difference, the disk's recurring amount.
std::optional<std::int64_t> changePerPeriod(std::string_view type, const Json& quote) {
  if (type != "package_upgrade") return snapshotInt(quote, "recurring_amount");
  if (auto diff = snapshotInt(quote, "price_diff_cents")) return diff;
  const auto to = snapshotInt(quote, "new_unit_price"), from = snapshotInt(quote, "current_unit_price");
  if (to && from) return *to - *from;
  return std::nullopt;
}

// What an upgrade or disk bought: its charge spread over the time it was charged for, from its
// quote to the expiry the quote saw (charged_until, else the quote's time left from the order: the
// quote is made in the paying transaction). A quote that says neither is valued as its amount a
// period for at most one period from the order.
boughtRate changeRate(const Order& order, const Instance& inst, std::string_view type, const Json& quote) {
  boughtRate rate;
  rate.buysTime = false;
  const std::int64_t charged = maxInt(snapshotInt(quote, "current_charge").value_or(order.TotalAmount), 0);
  const std::optional<std::int64_t> covered = quotedSecondsLeft(quote);
  std::optional<db::Time> end;
  if (const Json until = jsonMember(quote, "charged_until"); until.is_string()) end = parseRFC3339(until.get<std::string>());
  // Stored seconds are added within the range the server holds, never wrapped round.
  if (!end && covered) end = addWithinRange(order.CreatedAt, std::chrono::seconds(maxInt(*covered, 0)));
  if (!end) {
    rate.perPeriod = maxInt(changePerPeriod(type, quote).value_or(charged), 0);
    rate.chargedUntil = addWithinRange(order.CreatedAt, std::chrono::seconds(maxInt(periodSeconds(inst), 0)));
    return rate;
  }
  rate.chargedUntil = end;
  rate.period = covered && *covered > 0
                    ? *covered
                    : maxInt(std::chrono::duration_cast<std::chrono::seconds>(*end - order.CreatedAt).count(), 0);
  // Charged for no time (the expiry had passed): nothing of it is left.
  rate.perPeriod = rate.period > 0 ? charged : 0;
  return rate;
}

// What a renewal bought: its unit price a period. A renewal charged less than unit x cycles (the
// resources it carries are paid for its term, rounded once) bought its cycles at what it was
// charged, so the seconds it gives back are booked at that price.
boughtRate renewalRate(const Json& item, const Instance& inst) {
  const std::int64_t unit = maxInt(snapshotInt(item, "unit_price_cents").value_or(inst.UnitPrice), 0);
  const std::optional<std::int64_t> cycles = snapshotInt(item, "cycles");
  const std::optional<std::int64_t> charged = snapshotInt(item, "item_total_cents");
  std::int64_t listed = 0, period = 0;
  if (!cycles || *cycles <= 0 || !charged || *charged < 0 || __builtin_mul_overflow(unit, *cycles, &listed) ||
      *charged >= listed || __builtin_mul_overflow(periodSeconds(inst), *cycles, &period)) {
    return {unit, true};
  }
  return {*charged, true, std::nullopt, period};
}

std::int64_t creditedSeconds(const Instance& inst, const InstanceCredits* credited) {
  if (!credited) return 0;
  auto it = credited->find(inst.ID);
  return it == credited->end() ? 0 : it->second;
}

}  // namespace

bool undeliveredInstance(const Instance& inst) {
  return !inst.ExpiresAt && (inst.Status == "provisioning" || inst.Status == "pending") && !inst.UpstreamID &&
         !upstreamMayHoldResource(inst);
}

boughtRate boughtRateOf(const Order& order, const Instance& inst) {
  const Json items = orderItemList(order);
  const std::int64_t ownAmount = maxInt(order.TotalAmount, 0);
  for (const Json& e : items) {
    if (!e.is_object() || orderItemInstanceID(e) != inst.ID) continue;
    const std::string type = orderItemType(e);
    const Json quote = jsonMember(jsonMember(e, "detail"), "quote");
    if (type == "package_upgrade" || type == "disk_addon" || type == "disk_resize") return changeRate(order, inst, type, quote);
    if (type == "renewal") return renewalRate(e, inst);
    if (type != "server_purchase") return {ownAmount, true};
  }
  return {maxInt(soldUnitPrice(items, inst), 0), true};
}

std::int64_t instanceRemainingValue(const Order& order, const Instance& inst, db::Time now,
                                    const InstanceCredits* credited) {
  const boughtRate rate = boughtRateOf(order, inst);
  if (rate.perPeriod <= 0) return 0;
  if (undeliveredInstance(inst)) return rate.perPeriod;
  if (!inst.ExpiresAt) return 0;
  // An upgrade or disk holds only the time it was charged for.
  const db::Time end = rate.chargedUntil && *rate.chargedUntil < *inst.ExpiresAt ? *rate.chargedUntil : *inst.ExpiresAt;
  if (end <= now) return 0;
  const std::int64_t period = rate.period > 0 ? rate.period : periodSeconds(inst);
  if (period <= 0) return 0;
  std::int64_t remaining = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  if (rate.buysTime) remaining -= creditedSeconds(inst, credited);
  // An upgrade or disk gives back at most what it was charged.
  if (!rate.buysTime) remaining = minInt(remaining, period);
  if (remaining <= 0) return 0;
  const __int128 value = static_cast<__int128>(rate.perPeriod) * remaining / period;
  return value > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(value);
}

void creditInstances(InstanceCredits& credited, const Order& order, const std::vector<Instance>& instances,
                     std::int64_t amount, db::Time now) {
  for (const Instance& inst : instances) {
    if (amount <= 0) return;
    const boughtRate rate = boughtRateOf(order, inst);
    const std::int64_t share = minInt(amount, instanceRemainingValue(order, inst, now, &credited));
    amount -= share;
    if (!rate.buysTime || share <= 0 || rate.perPeriod <= 0) continue;
    const std::int64_t period = rate.period > 0 ? rate.period : periodSeconds(inst);
    const __int128 seconds = (static_cast<__int128>(share) * period + rate.perPeriod - 1) / rate.perPeriod;
    credited[inst.ID] += seconds > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(seconds);
  }
}

}  // namespace orv::commerce
