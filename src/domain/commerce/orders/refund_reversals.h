#pragma once
// What a refund takes back of an order besides the money, each step safe to run again:
//   - reverseSpendEventsForOrder: the order's positive spend events × ratio as negative events,
//     once per event and refund number (event key "<key>:refund:<refund no>");
//   - refundUsedPointsForOrder: the points spent on the order × ratio back to the buyer, once
//     (reference "<order no>:points_refund"), never more than what is not yet given back;
//   - cancelUnclaimedOrderPointRewards / reverseOrderPointRewards: the order's point rewards;
//   - recordSpendEvent: one spend event "<order no>:<type>", once.
// Ratios are basis points (10,000 = the whole). All run on the service's handle (inside the
// caller's transaction when it is bound to one); a ledger refusal (400) means roll back.

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

void recordSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                      std::string_view eventType, std::int64_t amountCents, std::string_view remark,
                      const Json& payload);
void reverseSpendEventsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view refundNo,
                                std::string_view reason, std::int64_t ratioBps);
void refundUsedPointsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                              std::int64_t ratioBps, std::string_view reason);
void cancelUnclaimedOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason);
void reverseOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason);

}  // namespace orv::commerce
