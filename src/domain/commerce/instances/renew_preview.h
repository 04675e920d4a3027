#pragma once
// The renewal quote of one instance: what renewing it by whole billing cycles costs, to which
// expiry it moves, and whether a balance covers it. Pure; no database.
//
//   RenewPreviewResponse q = renewPreview(inst, balanceCents, 3, std::chrono::system_clock::now());
//   if (!q.EnoughBalance) ...

#include <cstdint>
#include <optional>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

inline constexpr std::int64_t kMaxRenewCycles = 36;

struct RenewPreviewResponse {
  std::int64_t InstanceID = 0;
  std::int64_t Cycles = 0;
  std::int64_t UnitAmount = 0;   // cents
  std::int64_t TotalAmount = 0;  // cents
  std::int64_t Balance = 0;      // cents
  bool EnoughBalance = false;
  std::optional<db::Time> CurrentExpiresAt;
  std::optional<db::Time> NewExpiresAt;  // absent only in the all-zero block of a refused quote
};

// {"instance_id", "cycles", "unit_amount", "total_amount", "balance", "enough_balance",
//  "current_expires_at", "new_expires_at"}
void to_json(Json& j, const RenewPreviewResponse& r);

// next_renew_amount when above 0, else unit_price.
std::int64_t effectiveRenewAmount(const Instance& instance);

// Where a renewal's new term starts: the stored expiry while it is ahead of `now`, or while the
// instance is still `active` within `suspendGraceDays` after it (it ran through the grace before
// the expiry suspension, so those days are paid); `now` for one without an expiry, one suspended
// past it (it did not run) and one still active beyond the grace (a suspension that failed): a
// term counted from the old expiry could end in the past and the server be released.
db::Time renewalBase(const Instance& instance, db::Time now, std::int64_t suspendGraceDays);

// HTTPError 400: "当前实例状态不支持续费" unless active or suspended; "续费周期数不合法" above 36
// cycles (0 and below quote one); "续费金额异常，请联系管理员" for a unit (or total) that is not a
// positive amount. The new expiry counts from renewalBase.
RenewPreviewResponse renewPreview(const Instance& instance, std::int64_t balance, std::int64_t cycles, db::Time now,
                                  std::int64_t suspendGraceDays);

}  // namespace orv::commerce
