// Hosts a ZJMF panel bought for an instance that the instance does not hold, handed to a person.
#include "domain/commerce/upstream/unbound_hosts.h"

#include <string>

#include "db/record.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/pending_release.h"

namespace orv::commerce {

bool earlierSettlesNotFound(const Json& upstreamPayload) {
  if (!upstreamPayload.is_object()) return false;
  const auto it = upstreamPayload.find(kPayloadZJMFSettlesNotFound);
  // A missing key, a value that is no list and an empty list all answer false.
  return it != upstreamPayload.end() && it->is_array() && !it->empty();
}

bool handOverUnboundZJMFHost(const Service& txs, const Instance& instance, std::int64_t hostID,
                             std::string_view foundBy) {
  // The null-safe <=> lets an instance without a node match its earlier row; with a plain = the
  // comparison would be NULL and a second row would be written. Look-up and insert are two steps,
  // so the caller's lock on the instance row is what keeps two hand-overs for the same instance
  // from both finding nothing.
  if (txs.db.QueryRow("SELECT id FROM `upstream_action_logs` WHERE `action_type` = ? AND `cloud_server_id` <=> ? "
                      "AND `upstream_id` = ? LIMIT 1",
                      {std::string(kActionTypeZJMFUnboundHost), instance.CloudServerID, hostID})) {
    return false;
  }
  // An instance with no host recorded gets the general wording instead of a number.
  const std::string held = instance.UpstreamID ? "主机 " + std::to_string(*instance.UpstreamID) : "其他主机";
  UpstreamActionLog row;
  row.CloudServerID = instance.CloudServerID;
  row.UpstreamID = hostID;
  row.ActionType = std::string(kActionTypeZJMFUnboundHost);
  row.ResourceID = std::to_string(hostID);
  row.Source = std::string(kActionSourceSystem);
  row.Status = std::string(kActionStatusFailed);
  row.ErrorMessage = "魔方财务主机 " + std::to_string(hostID) + " 为实例 " + std::to_string(instance.ID) +
                     " 较早一次下单所建（该实例使用" + held + "），未绑定任何实例，可能已付款并仍在运行；" +
                     "请在魔方财务核对、取消后标记已处理。发现于：" + std::string(foundBy);
  row.Remark = "魔方财务未绑定主机，待人工处理（实例 " + std::to_string(instance.ID) + "，订单 " +
               std::to_string(instance.OrderID) + "）";
  // Set at once, since the row stands for no call that could finish later.
  row.CompletedAt = db::Now();
  // The row is moved from here on, so the log entry below takes its values from the arguments.
  createUpstreamActionLog(txs, std::move(row));
  if (txs.logger) {
    txs.logger->Warn("zjmf host bought for an instance that holds another; handed to a person",
                     {{"instance_id", instance.ID}, {"host_id", hostID}, {"found_by", std::string(foundBy)}});
  }
  return true;
}

}  // namespace orv::commerce
