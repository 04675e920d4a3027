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
#include <functional>
#include <string>
#include <vector>
#include <optional>
#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

void recordSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                      std::string_view eventType, std::int64_t amountCents, std::string_view remark,
                      const Json& payload);
void reverseSpendEventsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view refundNo,
                                std::string_view reason, std::int64_t ratioBps);
// `refundNo` set (the refund of one instance of the order): once per that refund instead of once
// per order, so each instance's refund gives back its part.
void refundUsedPointsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                              std::int64_t ratioBps, std::string_view reason, std::string_view refundNo = {});
// Rows locked by the caller: each claimed reward's points are taken back through the ledger
// (reference: its ref_no when not blank, else fallbackRef(reward); then `suffix`; remark
// `logRemark`) and it becomes `reversed`; the others become `cancelled`; remark = reason.
// `allowDebt`: the points are taken back even when the owner spent them (the balance goes below
// 0) instead of refusing with the ledger's 400.
void takeBackPointRewards(const Service& s, std::vector<PointReward>& rows,
                          const std::function<std::string(const PointReward&)>& fallbackRef,
                          std::string_view suffix, const std::string& logRemark, std::string_view reason,
                          bool allowDebt = false);

// With `instanceID`, only the rewards of that instance of the order.
void cancelUnclaimedOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                                      std::optional<std::int64_t> instanceID = std::nullopt);
void reverseOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                              std::optional<std::int64_t> instanceID = std::nullopt);

}  // namespace orv::commerce
