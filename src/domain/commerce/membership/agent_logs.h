#pragma once
// The status log of agents, written by the administrators' moves and by the evaluation in the
// transaction of the change.

#include <cstdint>
#include <optional>
#include <string>

#include "db/handle.h"
#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::commerce {

struct AgentStatusLog {
  std::string Source;  // "system" or "admin"
  std::optional<std::int64_t> OperatorID;
  std::string Action;
  std::optional<std::string> Reason;
  std::optional<std::string> Snapshot;  // JSON text
};

// One agent_status_logs row for the change from `before` to `after`, stamped `at`.
void insertAgentStatusLog(const db::Handle& h, const UserAgent& before, const UserAgent& after,
                          const AgentStatusLog& log, db::Time at);

}  // namespace orv::commerce
