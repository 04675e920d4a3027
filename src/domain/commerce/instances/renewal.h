#pragma once
// Renewal of an instance from its owner's balance, and the owner's auto-renew switch.
//
//   RenewInstanceResponse r = RenewInstance(s, userID, instanceID, 3);          // "REN" order
//   renewInstance(s, userID, instanceID, 1, "auto_renew", inst.ExpiresAt);      // "ARN" order, once per expiry
//
// The charge, the paid order with its side records, the new expiry, (for an automatic renewal)
// the auto_renewal_events row and the upstream renewal as a `queued` upstream_action_logs row are
// one transaction holding the user row and then the instance row. After the commit the step is
// sent (upstream/outbox.h); a stop in between leaves it queued for the upstream_actions task. A
// refusal refunds the order and takes the renewal back in the transaction that records it, and
// is thrown; an unknown outcome keeps the renewal paid until the task has verified it. An
// instance nothing can renew upstream is refunded inside the paying transaction. A renewal taken
// back puts back the expiry suspension it withdrew (advanced_orders.h), so an instance is never
// shown suspended while its server runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/instances/renew_preview.h"

namespace orv::commerce {

inline constexpr std::string_view kRenewSourceManual = "manual";
inline constexpr std::string_view kRenewSourceAuto = "auto_renew";

struct RenewInstanceResponse {
  std::int64_t OrderID = 0;
  std::string OrderNo;
  std::int64_t Amount = 0;   // cents
  std::int64_t Balance = 0;  // cents, after the charge
  std::optional<db::Time> ExpiresAt;
  std::int64_t InstanceID = 0;
};
// {"order_id", "order_no", "amount", "balance", "expires_at", "instance_id"}
void to_json(Json& j, const RenewInstanceResponse& r);

struct UpdateAutoRenewResponse {
  std::int64_t ID = 0;
  std::int64_t AutoRenew = 0;
};
void to_json(Json& j, const UpdateAutoRenewResponse& r);

// "auto_renew:<instance>:<expiry as UTC YYYYMMDDhhmmss>:<cycles>"
std::string autoRenewalEventKey(std::int64_t instanceID, db::Time expiresAt, std::int64_t cycles);

// An automatic renewal the upstream refused, its money given back (the event row "failed" with
// error code "upstream_failure"), may be attempted again for the same expiry on the same row:
// kAutoRenewalAttempts attempts in all, each no sooner than autoRenewalRetryWait(attempts made)
// (1 hour, then 2) after the refusal was settled. Any other recorded event blocks the key for good.
inline constexpr std::int64_t kAutoRenewalAttempts = 3;
std::chrono::seconds autoRenewalRetryWait(std::int64_t attemptsMade);
bool autoRenewalRefused(const AutoRenewalEvent& ev);
// When the refused event may be attempted again; nullopt when it is not refused or has no attempt left.
std::optional<db::Time> autoRenewalRetryAt(const AutoRenewalEvent& ev);

// Whether the node has held the instance's server suspended since its expiry, as the records
// show it: a suspension by its owner or an administrator (written once the node took it), or an
// expiry suspension (or another suspension since the expiry) the node accepted. One still queued,
// refused, busy or unanswered, and a status set here without any step, held nothing: the server
// ran, and its renewal pays from the old expiry (renewalBase). False for a running instance.
bool heldSuspendedSinceExpiry(const db::Handle& h, const Instance& instance);

// The owner's quote against the current balance; nothing locked or written. Refused as the
// renewal itself would be: renewPreview's refusals (with the paid disks and slider add-ons priced
// for the term, renew_preview.h), 409 PaidStepUndecided, and 400 for several cycles at a ZJMF panel.
RenewPreviewResponse PreviewRenew(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                  std::int64_t cycles);

// renewInstance with source "manual" and no expected expiry.
RenewInstanceResponse RenewInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    std::int64_t cycles);

// Refusals: 404 "实例不存在", the quote's 400s and 409s, 402 "余额不足，需 x.xx 元，当前 y.yy 元", for
// "auto_renew" 400 "自动续费缺少原到期时间" and AutoRenewalAlreadyProcessed (the key's row exists
// and is not a refused attempt due for another one; also when the locked row no longer holds the
// expected expiry: someone renewed it meanwhile), 409 PaidStepUndecided
// (upstream/outbox.h) while an earlier paid step of the instance is undecided. An upstream refusal is
// thrown (UpstreamActionRefused) after it was compensated; a refusal whose compensation failed
// leaves the step open for the upstream_actions task, and the renewal answers as accepted.
// Without any upstream resource: 400 "实例尚未绑定上游资源，无法提交真实续费动作", refunded.
RenewInstanceResponse renewInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    std::int64_t cycles, std::string_view source,
                                    std::optional<db::Time> expectedExpiry);

// 404 "实例不存在" for an instance the owner cannot see (terminated ones included).
UpdateAutoRenewResponse UpdateAutoRenew(const Service& s, std::int64_t userID, std::int64_t instanceID, bool enabled);

}  // namespace orv::commerce
