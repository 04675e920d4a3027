#pragma once
// The resource status of a refund: the roll-up of the upstream actions that released its
// instances (`upstream_action_logs.order_refund_id`).
//
//   refreshRefundResourceStatus(s, refund.ID);   // after submitting or polling its actions

#include <cstdint>
#include <string>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Rows newest first; `superseded` rows are skipped. none (no row), failed (any failed), running
// (any queued/submitted/running), manual_handled, ignored, finished (any success/no_task), else none.
std::string summarizeResourceStatus(const std::vector<UpstreamActionLog>& rows);

// Recomputes resource_status, resource_error (the newest failed row's error_message, only when
// failed) and resource_completed_at (now, NULL while running) of the refund from its action rows.
void refreshRefundResourceStatus(const Service& s, std::int64_t refundID);

}  // namespace orv::commerce
