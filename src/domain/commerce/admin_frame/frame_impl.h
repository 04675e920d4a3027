/*
 * Counts the rows a query selects, then loads one page of them as records and turns each into JSON
 * through the caller's function.
 */
#pragma once
// Template bodies of frame.h.

#include "db/record.h"

namespace orv::commerce {

template <class T>
Json adminPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq,
               const std::function<Json(const T&)>& toItem) {
  const std::int64_t total = q.Count(h);
  auto [tail, params] = q.PageTail(lq);
  Json items = Json::array();
  for (const T& rec : db::Find<T>(h, tail, params)) items.push_back(toItem(rec));
  return adminPageReply(std::move(items), total, lq);
}

}  // namespace orv::commerce
