/*
 * Locks rows by id with SELECT ... FOR UPDATE and reports which ids were found. The locks last
 * until the surrounding transaction ends, so callers need one open.
 */
#include "db/row_locks.h"

#include <algorithm>

namespace orv::db {

std::vector<std::int64_t> IDsOf(const Rows& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) {
    if (!r.IsNull(0)) ids.push_back(r.Get<std::int64_t>(0));
  }
  return ids;
}

namespace detail {

std::string LockByIDTail(std::vector<std::int64_t> ids, std::string_view recheck, const Params& recheckParams,
                         Params& params) {
  // Ascending, unique ids match the ORDER BY below, so callers with overlapping sets request their
  // locks in one order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string tail = "FORCE INDEX (PRIMARY) WHERE `id` IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    tail += i == 0 ? "?" : ", ?";
    params.emplace_back(ids[i]);
  }
  tail += ")";
  if (!recheck.empty()) {
    // The parentheses keep an OR inside recheck from widening the match beyond the listed ids.
    tail += " AND (";
    tail += recheck;
    tail += ")";
    params.insert(params.end(), recheckParams.begin(), recheckParams.end());
  }
  tail += " ORDER BY `id` FOR UPDATE";
  return tail;
}

}  // namespace detail

std::vector<std::int64_t> LockIDs(const Handle& h, std::string_view table, const std::vector<std::int64_t>& ids,
                                  std::string_view recheck, const Params& recheckParams) {
  // Without ids the tail would read "IN ()", which MySQL rejects.
  if (ids.empty()) return {};
  Params params;
  const std::string tail = detail::LockByIDTail(ids, recheck, recheckParams, params);
  return IDsOf(h.Query("SELECT `id` FROM " + QuoteIdentifier(table) + " " + tail, params));
}

}  // namespace orv::db
