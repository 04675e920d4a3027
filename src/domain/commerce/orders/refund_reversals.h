#pragma once
// What a refund takes back of an order besides the money, each step safe to run again:
//   - reverseSpendEventsForOrder: the order's positive spend events × share as negative events,
//     once per event and refund number (event key "<key>:refund:<refund no>");
//   - refundUsedPointsForOrder: the points spent on the order × share back to the buyer, once
//     (reference "<order no>:points_refund"), never more than what is not yet given back;
//   - cancelUnclaimedOrderPointRewards / reverseOrderPointRewards: the order's point rewards;
//   - recordSpendEvent: one spend event "<order no>:<type>", once.
// A share is the refunded part of the paid amount, taken exactly (reversalShare), or the rest:
// whatever of the order's spend and used points is still not taken back, so that the refund
// which leaves nothing refundable brings the order to zero. All run on the service's handle
// (inside the caller's transaction when it is bound to one); a ledger refusal (400) means roll back.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <optional>
#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// amount × part / whole rounded down, in 128-bit arithmetic so that no product overflows and no
// ratio is rounded first; part is taken within 0..whole, and a whole of 0 or less gives 0. Every
// reversal in proportion to money (refunds, compensation) goes through it.
std::int64_t reversalShare(std::int64_t amount, std::int64_t part, std::int64_t whole);

// How much of an order's spend and used points a refund takes back.
struct RefundShare {
  std::int64_t part = 0;   // cents refunded now
  std::int64_t whole = 0;  // cents paid for the order
  bool rest = false;       // all that is still not taken back

  static RefundShare Of(std::int64_t part, std::int64_t whole) { return {part, whole, false}; }
  static RefundShare Rest() { return {0, 0, true}; }
};

void recordSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                      std::string_view eventType, std::int64_t amountCents, std::string_view remark,
                      const Json& payload);
void reverseSpendEventsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view refundNo,
                                std::string_view reason, const RefundShare& share);
// `refundNo` set (the refund of one instance of the order): once per that refund instead of once
// per order, so each instance's refund gives back its part.
void refundUsedPointsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                              const RefundShare& share, std::string_view reason, std::string_view refundNo = {});
// Rows locked by the caller: each claimed reward's points are taken back through the ledger
// (reference: its ref_no when not blank, else fallbackRef(reward); then `suffix`; remark
// `logRemark`) and it becomes `reversed`; the others become `cancelled`; remark = reason.
// `allowDebt`: the points are taken back even when the owner spent them (the balance goes below
// 0) instead of refusing with the ledger's 400.
void takeBackPointRewards(const Service& s, std::vector<PointReward>& rows,
                          const std::function<std::string(const PointReward&)>& fallbackRef,
                          std::string_view suffix, const std::string& logRemark, std::string_view reason,
                          bool allowDebt = false);

// With `instanceID`, only the rewards of that instance of the order. `allowDebt`: a claimed reward
// the owner already spent is still taken back (their points go below 0 by at most the reward), for
// the undoing of what was never delivered, which must not leave the customer charged.
void cancelUnclaimedOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                                      std::optional<std::int64_t> instanceID = std::nullopt);
void reverseOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                              std::optional<std::int64_t> instanceID = std::nullopt, bool allowDebt = false);

}  // namespace orv::commerce
