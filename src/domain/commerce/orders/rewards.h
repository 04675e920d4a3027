#pragma once
// What a paid order means for the buyer's membership: a self-purchase point reward per bought
// instance (cashback at the rate of the buyer's member level, claimable once the instance runs),
// a spend event with the order's effective spend, and the buyer's total spend and member level
// recomputed from the spend events.
//
// All of it runs on the service's handle, so checkout, renewals and refunds call it on their
// transaction-bound copy. Amounts are cents, rates basis points (10,000 = 100 %), and a reward
// is paid as 10 points per cent after the cents are rounded down.
//
// Rewards, events and event types are written once: the unique keys of point_rewards
// (order, instance, source type), user_spend_events (event_key) and spend_event_type_configs
// (code) decide, so two concurrent writers of the same record end with one row and no error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::string_view kServerPurchase = "server_purchase";

// An instance inserted by checkout and its share, in cents, of its cart line's total after the
// coupon.
struct createdInstance {
  Instance instance;
  std::int64_t baseAmount = 0;
};

struct selfPurchaseRewardValue {
  std::int64_t points = 0;
  std::int64_t rewardCents = 0;
};

// amountCents x rate / 10,000 rounded down, and 10 points per cent; nothing for a rate <= 0.
selfPurchaseRewardValue selfPurchaseReward(std::int64_t amountCents, std::int64_t rateBps);

struct selfPurchaseRewardCalc {
  std::int64_t points = 0;
  std::int64_t rate = 0;  // the level's points_cashback_rate, even when it yields nothing
  std::int64_t rewardCents = 0;
};

// The reward the buyer's member level gives on `amountCents` (creates the membership row when
// missing). An amount <= 0 or no level gives zeros.
selfPurchaseRewardCalc calculateSelfPurchaseReward(const Service& s, std::int64_t userID, std::int64_t amountCents);

// One reward row of `sourceType` ("" = server_purchase) in `status` ("" = pending) for the
// instance (<= 0: none); nothing when the row exists already or the reward rounds to 0 points.
void createSelfPurchasePointReward(const Service& s, std::int64_t userID, std::int64_t orderID,
                                   std::string_view orderNo, std::int64_t instanceID, std::int64_t amountCents,
                                   std::string_view sourceType, std::string_view status);

// Pending server_purchase rewards for the instances of a checkout: `finalAmount` (cash paid) split
// over them in proportion to their base amounts out of `afterCoupon`, so each reward's amount is
// its instance's recorded paid amount. Nothing when either amount is <= 0.
void createSelfPurchaseRewards(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                               const std::vector<createdInstance>& instances, std::int64_t finalAmount,
                               std::int64_t afterCoupon);

// The spend event "<orderNo>:server_purchase" of a checkout (once), then the buyer's totals
// recomputed. A finalAmount of 0 records and recomputes nothing.
void recordServerPurchaseSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID,
                                    std::string_view orderNo, std::int64_t finalAmount, std::int64_t totalAmount,
                                    std::int64_t discountAmount);

// What a checkout's rewards and spend record need that no stock and no membership row decides,
// read before the checkout locks its products: the member levels, whether the server_purchase
// event type exists, and which of the order's rewards and its spend event are written already.
// Nothing is read for an order paid nothing in cash (it records neither).
struct checkoutMembershipInputs {
  bool needed = false;
  std::vector<MemberLevel> levels;  // every level, enabled or not
  bool spendTypeExists = false;
  std::set<std::optional<std::int64_t>> rewardedInstances;  // instance ids of the order's server_purchase rewards
  bool spendEventExists = false;
};

checkoutMembershipInputs readCheckoutMembershipInputs(const Service& s, std::int64_t orderID,
                                                      std::string_view orderNo, std::int64_t finalAmount);

// createSelfPurchaseRewards and recordServerPurchaseSpendEvent of a checkout in one pass over the
// buyer's membership row: locked (or created) once and used for the reward rate and the spend
// recalculation. `locked` is the row when the checkout holds it already (points were used).
void recordCheckoutMembership(const Service& s, const checkoutMembershipInputs& inputs, std::int64_t userID,
                              std::int64_t orderID, std::string_view orderNo,
                              const std::vector<createdInstance>& instances, std::int64_t finalAmount,
                              std::int64_t afterCoupon, std::int64_t totalAmount, std::int64_t discountAmount,
                              std::optional<UserMembership> locked);

// The spend_event_type_configs row of `code`, created enabled when missing.
void ensureSpendEventTypeConfig(const Service& s, std::string_view code);

// total_spent = the user's counted spend of all time (events of enabled types, at least 0); unless
// the level is locked, the member level becomes the best enabled one whose min_total_spent the
// spend of the current quarter reaches (kept when none does), with upgraded_at on a change.
void recalculateMembershipSpent(const Service& s, std::int64_t userID);

}  // namespace orv::commerce
