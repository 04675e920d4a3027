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
  return instance.NextRenewAmount > 0 ? instance.NextRenewAmount : instance.UnitPrice;
}

db::Time renewalBase(const Instance& instance, db::Time now, std::int64_t suspendGraceDays) {
  if (!instance.ExpiresAt) return now;
  if (*instance.ExpiresAt > now) return *instance.ExpiresAt;
  // A server that kept running within the grace before the expiry suspension used those days: the
  // new term starts where the paid one ended. One that was stopped, or left running past the grace
  // by a suspension that failed, starts now.
  const auto grace = std::chrono::days(std::max<std::int64_t>(suspendGraceDays, 0));
  if (instance.Status == "active" && now < *instance.ExpiresAt + grace) return *instance.ExpiresAt;
  return now;
}

RenewPreviewResponse renewPreview(const Instance& instance, std::int64_t balance, std::int64_t cycles, db::Time now,
                                  std::int64_t suspendGraceDays) {
  if (instance.Status != "active" && instance.Status != "suspended") {
    throw HTTPError(400, "当前实例状态不支持续费");
  }
  if (cycles <= 0) cycles = 1;
  if (cycles > kMaxRenewCycles) throw HTTPError(400, "续费周期数不合法");
  const std::int64_t unit = effectiveRenewAmount(instance);
  std::int64_t total = 0;
  if (unit <= 0 || __builtin_mul_overflow(unit, cycles, &total)) {
    throw HTTPError(400, "续费金额异常，请联系管理员");
  }

  const db::Time base = renewalBase(instance, now, suspendGraceDays);
  const auto granted = cycles * cycleDuration(instance.Cycle);

  RenewPreviewResponse r;
  r.InstanceID = instance.ID;
  r.Cycles = cycles;
  r.UnitAmount = unit;
  r.TotalAmount = total;
  r.Balance = balance;
  r.EnoughBalance = balance >= total;
  r.CurrentExpiresAt = instance.ExpiresAt;
  r.NewExpiresAt = base + granted;
  return r;
}

}  // namespace orv::commerce
