#pragma once
// Row locks taken through the primary key only, for transactions that must not wait on rows they
// do not change.
//
// A locking read (FOR UPDATE) locks every index entry its plan passes, not only the rows it
// returns, and under READ COMMITTED it still waits for each of them: `WHERE user_id = ? AND
// status = 'paid'` answered by merging the user and the status index locks every customer's paid
// orders, so customers who share no row wait on and deadlock each other. Which entries a plan
// passes depends on the data, so a transaction never locks through such a WHERE. Instead, once the
// customer's own `users` row is locked (which every change of the customer's orders, servers and
// points takes first), it finds the rows by a plain read and locks them by id:
//
//   std::vector<Order> paid = db::FindLockedByID<Order>(h, "user_id = ? AND status = 'paid'", {u});
//   db::LockIDs(h, "orders", db::IDsOf(h.Query("SELECT id FROM orders WHERE user_id = ?", {u})));
//
// The lock goes through the primary key alone (FORCE INDEX), so no plan can widen it; the rows come
// back read afresh, and `recheck` (the plain read's conditions that may have changed in between)
// is tested again on them: a row that no longer matches is left out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "db/record.h"

namespace orv::db {

// The first column of `rows` as ids.
std::vector<std::int64_t> IDsOf(const Rows& rows);

namespace detail {
// "FORCE INDEX (PRIMARY) WHERE id IN (...) [AND (recheck)] ORDER BY id FOR UPDATE" over `ids`
// (sorted, without repeats), its values appended to `params`.
std::string LockByIDTail(std::vector<std::int64_t> ids, std::string_view recheck, const Params& recheckParams,
                         Params& params);
}  // namespace detail

// Locks the rows of `table` (a name of the code's own) whose ids are in `ids`, in id order, and
// returns the ids of those that exist and match `recheck`. Nothing is run for no ids.
std::vector<std::int64_t> LockIDs(const Handle& h, std::string_view table, const std::vector<std::int64_t>& ids,
                                  std::string_view recheck = {}, const Params& recheckParams = {});

// LockIDs returning the locked rows as records of T, in id order.
template <Record T>
std::vector<T> LockByID(const Handle& h, const std::vector<std::int64_t>& ids, std::string_view recheck = {},
                        const Params& recheckParams = {}) {
  if (ids.empty()) return {};
  Params params;
  const std::string tail = detail::LockByIDTail(ids, recheck, recheckParams, params);
  return Find<T>(h, tail, params);
}

// The rows of T that match `where` (a WHERE without the word, its values in `params`), found by a
// plain read and then locked by id, `where` tested again on the locked rows. A row that comes to
// match only after the plain read is not among them: the caller holds the lock that every writer
// of such rows takes first (the customer's `users` row, the order's own row).
template <Record T>
std::vector<T> FindLockedByID(const Handle& h, std::string_view where, const Params& params = {}) {
  const std::vector<std::int64_t> ids =
      IDsOf(h.Query("SELECT `id` FROM " + QuoteIdentifier(T::TableName()) + " WHERE " + std::string(where), params));
  return LockByID<T>(h, ids, where, params);
}

}  // namespace orv::db
