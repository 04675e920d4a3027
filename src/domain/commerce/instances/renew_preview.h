#pragma once
// The renewal quote of one instance: what renewing it by whole billing cycles costs, to which
// expiry it moves, and whether a balance covers it. Pure; no database.
//
//   RenewPreviewResponse q = renewPreview(inst, balanceCents, 3, std::chrono::system_clock::now());
//   if (!q.EnoughBalance) ...

#include <cstdint>
#include <optional>
#include <vector>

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

// A resource the renewal amount carries (a paid disk, the line's slider add-ons): its price per 30
// days and what it adds to the renewal amount of one cycle (that price scaled to the cycle and
// rounded up, resourcePriceForCycle). A renewal charges it by resourcePriceForSpan over the term it
// buys instead, so renewals that follow one another pay it rounded once, not once per cycle.
// A paid disk whose delete is on its way (`leaving`) is not charged at all: the renewal would pay
// for a term the disk is not meant to see.
struct RenewedResource {
  std::int64_t centsPer30Days = 0;
  std::int64_t perCycleCents = 0;
  bool leaving = false;
};

// Where a renewal's new term starts: the stored expiry, unless the server has been held suspended
// at its node since that expiry (it did not run) or has no expiry, then `now`. A server that ran
// past its expiry (still active, or suspended here while the node kept it running: a suspension
// refused, busy or not answered yet) is paid from where its paid term ended, whatever the
// suspension grace. `heldSuspended` is what the records show of the node (heldSuspendedSinceExpiry,
// renewal.h); without it a suspended instance is taken as held.
db::Time renewalBase(const Instance& instance, db::Time now, std::optional<bool> heldSuspended = std::nullopt);

// HTTPError 400: "当前实例状态不支持续费" unless active or suspended; "续费周期数不合法" above 36
// cycles (0 and below quote one); "续费金额异常，请联系管理员" for a unit (or total) that is not a
// positive amount; "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 <n> 个周期" when
// the new expiry would pass what the server holds (n the most cycles that fit). 409 for a cycle
// word that is no cycle (chargedCycle, time_words.h), and "实例到期后仍在运行，续费从原到期时间起算，
// 至少需续费 <n> 个周期" when the new term, counted from renewalBase, would still end by `now` (n
// the least cycles that reach past it). The total is unit x cycles, less what the `resources`
// charged per cycle exceeds their price for the term (resourcePriceForSpan), and less all that a
// leaving resource would be charged per cycle.
RenewPreviewResponse renewPreview(const Instance& instance, std::int64_t balance, std::int64_t cycles, db::Time now,
                                  const std::vector<RenewedResource>& resources = {},
                                  std::optional<bool> heldSuspended = std::nullopt);

}  // namespace orv::commerce
