/*
 * Rolls the upstream action rows of one refund up into a single status word and stores it on the
 * refund. The rows are loaded newest first, summarizeResourceStatus picks the word, and the same
 * rows are then searched for the error text. Nothing is kept between calls: a refresh overwrites
 * the three columns from the rows as they stand.
 */
#include "domain/commerce/upstream/refund_resource.h"

#include <optional>

#include "db/record.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

std::string summarizeResourceStatus(const std::vector<UpstreamActionLog>& rows) {
  bool open = false, manual = false, ignored = false, finished = false;
  for (const UpstreamActionLog& r : rows) {
    if (r.Status == kActionStatusSuperseded) continue;
    // A failure outranks the rest and ends the scan, whatever the other rows hold.
    if (r.Status == kActionStatusFailed) return "failed";
    open = open || upstreamActionStatusOpen(r.Status);
    manual = manual || r.Status == kActionStatusManualHandled;
    ignored = ignored || r.Status == kActionStatusIgnored;
    finished = finished || r.Status == kActionStatusSuccess || r.Status == kActionStatusNoTask;
  }
  // The order of these tests is the precedence: one open row beside a success still gives
  // "running".
  if (open) return "running";
  if (manual) return "manual_handled";
  if (ignored) return "ignored";
  if (finished) return "finished";
  return "none";
}

void refreshRefundResourceStatus(const Service& s, std::int64_t refundID) {
  const std::vector<UpstreamActionLog> rows =
      db::Find<UpstreamActionLog>(s.db, "WHERE order_refund_id = ? ORDER BY id DESC", {refundID});
  const std::string status = summarizeResourceStatus(rows);
  std::optional<std::string> error;
  if (status == "failed") {
    for (const UpstreamActionLog& r : rows) {
      // A failed row without a text is passed over for an older one that has it.
      if (r.Status == kActionStatusFailed && r.ErrorMessage && !r.ErrorMessage->empty()) {
        error = r.ErrorMessage;
        break;
      }
    }
  }
  const db::Time now = db::Now();
  db::UpdateColumns<OrderRefund>(
      s.db, refundID,
      {{"resource_status", db::Value(status)},
       {"resource_error", error ? db::Value(*error) : db::Value()},
       {"resource_completed_at", status == "running" ? db::Value() : db::Value(now)}});
}

}  // namespace orv::commerce
