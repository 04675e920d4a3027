#include "domain/commerce/core/instance_binding.h"

#include <algorithm>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/package_tables.h"

namespace orv::commerce {

bool isLiveInstanceStatus(std::string_view status) {
  return std::find(endedInstanceStatuses.begin(), endedInstanceStatuses.end(), status) == endedInstanceStatuses.end();
}

bool holdsNewUpstreamBinding(const InstanceBinding& before, const InstanceBinding& after) {
  if (!after.CloudServerID || !after.UpstreamID) return false;
  const bool samePair = before.CloudServerID == after.CloudServerID && before.UpstreamID == after.UpstreamID;
  const bool revived = !isLiveInstanceStatus(before.Status) && isLiveInstanceStatus(after.Status);
  return !samePair || revived;
}

std::string liveInstanceStatusCondition(std::string_view statusColumn, db::Params& params) {
  std::string marks;
  for (const std::string& word : endedInstanceStatuses) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(word);
  }
  return "BINARY " + std::string(statusColumn) + " NOT IN (" + marks + ")";
}

std::optional<std::int64_t> liveUpstreamHolder(const db::Handle& h, std::int64_t instanceID, std::int64_t cloudServerID,
                                               std::int64_t upstreamID) {
  db::Params params{cloudServerID, upstreamID, instanceID};
  // Found through the (cloud_server_id, upstream_id) index.
  auto holder = h.QueryRow("SELECT `id` FROM `instances` WHERE `cloud_server_id` = ? AND `upstream_id` = ? "
                           "AND `id` <> ? AND " + liveInstanceStatusCondition("`status`", params) +
                               " ORDER BY `id` LIMIT 1",
                           params);
  if (!holder) return std::nullopt;
  return holder->Get<std::int64_t>(0);
}

void requireUnheldUpstreamBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                  const InstanceBinding& after) {
  if (!holdsNewUpstreamBinding(before, after)) return;
  // The node's row is the turn of every binder of that node, held to the commit.
  tx.QueryRow("SELECT `id` FROM `cloud_servers` WHERE `id` = ? FOR UPDATE", {*after.CloudServerID});
  if (const std::optional<std::int64_t> other =
          liveUpstreamHolder(tx, instanceID, *after.CloudServerID, *after.UpstreamID)) {
    throw HTTPError(409, "upstream server already bound to live instance " + std::to_string(*other));
  }
}

}  // namespace orv::commerce
