#include "domain/commerce/core/point_reward.h"

#include "db/record_json.h"

namespace orv::commerce {

namespace {

template <class T>
Json Nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const PointRewardResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["order_id"] = r.OrderID;
  j["instance_id"] = Nullable(r.InstanceID);
  j["source_type"] = r.SourceType;
  j["status"] = r.Status;
  j["status_label"] = r.StatusLabel;
  j["amount_cents"] = r.AmountCents;
  j["reward_rate"] = r.RewardRate;
  j["points"] = r.Points;
  j["ref_no"] = Nullable(r.RefNo);
  j["remark"] = Nullable(r.Remark);
  j["created_at"] = db::FormatRFC3339(r.CreatedAt);
  j["claimed_at"] = r.ClaimedAt ? Json(db::FormatRFC3339(*r.ClaimedAt)) : Json(nullptr);
}

std::string pointRewardStatusLabel(std::string_view status) {
  if (status == "pending") return "待开通";
  if (status == "claimable") return "可领取";
  if (status == "claimed") return "已领取";
  if (status == "reversed") return "已扣回";
  if (status == "cancelled") return "已取消";
  return std::string(status);
}

PointRewardResponse newPointRewardResponse(const PointReward& reward) {
  PointRewardResponse r;
  r.ID = reward.ID;
  r.OrderID = reward.OrderID;
  r.InstanceID = reward.InstanceID;
  r.SourceType = reward.SourceType;
  r.Status = reward.Status;
  r.StatusLabel = pointRewardStatusLabel(reward.Status);
  r.AmountCents = reward.AmountCents;
  r.RewardRate = reward.RewardRate;
  r.Points = reward.Points;
  r.RefNo = reward.RefNo;
  r.Remark = reward.Remark;
  r.CreatedAt = reward.CreatedAt;
  r.ClaimedAt = reward.ClaimedAt;
  return r;
}

}  // namespace orv::commerce
