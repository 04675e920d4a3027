#pragma once
// The reply view of a point_rewards row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::commerce {

struct PointRewardResponse {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  std::optional<std::int64_t> InstanceID;
  std::string SourceType;
  std::string Status;
  std::string StatusLabel;
  std::int64_t AmountCents = 0;
  std::int64_t RewardRate = 0;  // basis points
  std::int64_t Points = 0;
  std::optional<std::string> RefNo;
  std::optional<std::string> Remark;
  db::Time CreatedAt{};
  std::optional<db::Time> ClaimedAt;
};

// {"id", "order_id", "instance_id", "source_type", "status", "status_label", "amount_cents",
//  "reward_rate", "points", "ref_no", "remark", "created_at", "claimed_at"}
void to_json(Json& j, const PointRewardResponse& r);

// pending 待开通, claimable 可领取, claimed 已领取, reversed 已扣回, cancelled 已取消 (exact
// words); any other status is its own label.
std::string pointRewardStatusLabel(std::string_view status);
PointRewardResponse newPointRewardResponse(const PointReward& reward);

}  // namespace orv::commerce
