// The renewal quote.
#include "domain/commerce/instances/renew_preview.h"

#include <algorithm>
#include <chrono>

#include "db/record_json.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/core/time_words.h"

namespace orv::commerce {

void to_json(Json& j, const RenewPreviewResponse& r) {
  j = Json::object();
  j["instance_id"] = r.InstanceID;
  j["cycles"] = r.Cycles;
  j["unit_amount"] = r.UnitAmount;
  j["total_amount"] = r.TotalAmount;
  j["balance"] = r.Balance;
  j["enough_balance"] = r.EnoughBalance;
  j["current_expires_at"] = optionalTimeJSON(r.CurrentExpiresAt);
  j["new_expires_at"] = optionalTimeJSON(r.NewExpiresAt);
}

std::int64_t effectiveRenewAmount(const Instance& instance) {
  // chargeRenewal stores the amount chosen here back as NextRenewAmount, so the unit price
  // fallback applies until the first renewal.
  return instance.NextRenewAmount > 0 ? instance.NextRenewAmount : instance.UnitPrice;
}

db::Time renewalBase(const Instance& instance, db::Time now, std::optional<bool> heldSuspended) {
  if (!instance.ExpiresAt) return now;
  // An expiry still ahead is kept as the start, so renewing early loses none of the term already
  // paid.
  if (*instance.ExpiresAt > now) return *instance.ExpiresAt;
  return heldSuspended.value_or(instance.Status != "active") ? now : *instance.ExpiresAt;
}

RenewPreviewResponse renewPreview(const Instance& instance, std::int64_t balance, std::int64_t cycles, db::Time now,
                                  const std::vector<RenewedResource>& resources, std::optional<bool> heldSuspended) {
  if (instance.Status != "active" && instance.Status != "suspended") {
    throw HTTPError(400, "当前实例状态不支持续费");
  }
  // The corrected count is returned in Cycles, and chargeRenewal takes its amounts, order text and
  // event key from there.
  if (cycles <= 0) cycles = 1;
  if (cycles > kMaxRenewCycles) throw HTTPError(400, "续费周期数不合法");
  const std::chrono::seconds length = chargedCycle(instance.Cycle).Length();
  const std::int64_t unit = effectiveRenewAmount(instance);
  std::int64_t total = 0;
  if (unit <= 0 || __builtin_mul_overflow(unit, cycles, &total)) {
    throw HTTPError(400, "续费金额异常，请联系管理员");
  }

  // Counted in whole seconds within the range the server holds: an expiry never wraps round.
  const db::Time base = renewalBase(instance, now, heldSuspended);
  // Checked before length * cycles is added below, so a count that is too large gets a refusal
  // naming the limit.
  const std::int64_t fit = stepsThatFit(base, length);
  if (cycles > fit) {
    throw HTTPError(400, "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 " + std::to_string(fit) +
                             " 个周期");
  }
  // None only for a stored expiry before the range (read as the clock's first instant): behind now.
  const std::optional<db::Time> newExpiry = addWithinRange(base, length * cycles);
  if (!newExpiry || *newExpiry <= now) {
    const auto secondsOf = [](db::Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); };
    // Whole cycles already elapsed, plus one. With 30-day cycles and a base 60 days back, 60 / 30
    // + 1 gives 3: two cycles would end exactly at now, which the check above refuses.
    const std::int64_t least = (secondsOf(now) - secondsOf(base)) / length.count() + 1;
    throw HTTPError(409, "实例到期后仍在运行，续费从原到期时间起算，至少需续费 " + std::to_string(least) + " 个周期");
  }

  // Resources are paid for the term itself, rounded once over consecutive renewals.
  for (const RenewedResource& r : resources) {
    std::int64_t charged = 0;
    // A skipped resource stays charged at its per-cycle amount, which the unit already contains.
    if (r.perCycleCents <= 0 || __builtin_mul_overflow(r.perCycleCents, cycles, &charged)) continue;
    const std::int64_t due = r.leaving ? 0 : resourcePriceForSpan(r.centsPer30Days, base, *newExpiry);
    // This only ever lowers the total. A resource adding 34 cents a cycle is charged 102 over
    // three cycles; if the span costs 100, 2 come off.
    if (due < charged) total -= charged - due;
  }
  // Checked again because the deductions can use up the total, as when a leaving disk makes up the
  // whole unit amount.
  if (total <= 0) throw HTTPError(400, "续费金额异常，请联系管理员");

  RenewPreviewResponse r;
  r.InstanceID = instance.ID;
  r.Cycles = cycles;
  // The unit before deductions, so what is taken off this term does not lower later renewals.
  r.UnitAmount = unit;
  r.TotalAmount = total;
  r.Balance = balance;
  r.EnoughBalance = balance >= total;
  r.CurrentExpiresAt = instance.ExpiresAt;
  r.NewExpiresAt = *newExpiry;
  return r;
}

}  // namespace orv::commerce
