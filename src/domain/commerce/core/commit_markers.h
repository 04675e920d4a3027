#pragma once
// The rows by which a money operation's transaction is known to have committed when the answer to
// its COMMIT was lost (db::Handle::Transaction(marker, fn)): each operation names, inside its
// transaction, the one row it wrote that exists only after the commit.
//
//   db::CommitMarker marker;
//   PlacedOrder placed = s.db.Transaction(marker, [&](db::Handle tx) {
//     PlacedOrder p = placeOrder(...);
//     marker = orderMarker(p.reply.OutOrderNo);
//     return p;
//   });
//
// Found, the call returns as after any commit and the steps that follow it run; not found, the
// route answers the usual failure; the database cannot be asked, 503 "outcome unknown".

#include <cstdint>
#include <string>

#include "db/pool.h"

namespace orv::commerce {

// An order (checkout, renewal, paid upgrade or disk) by its unique out_order_no.
inline db::CommitMarker orderMarker(const std::string& outOrderNo) {
  return {"orders", {{"out_order_no", db::Value(outOrderNo)}}};
}
// A refund by its unique refund_no.
inline db::CommitMarker refundMarker(const std::string& refundNo) {
  return {"order_refunds", {{"refund_no", db::Value(refundNo)}}};
}
// A balance change by the reference its log line carries (unique to the operation that wrote it).
inline db::CommitMarker balanceLogMarker(const std::string& refNo) {
  return {"balance_logs", {{"ref_no", db::Value(refNo)}}};
}
// A row the transaction inserted, by the id the insert was given (ids are never handed out twice).
inline db::CommitMarker insertedRowMarker(std::string table, std::int64_t id) {
  return {std::move(table), {{"id", db::Value(id)}}};
}

}  // namespace orv::commerce
