#pragma once
// Template bodies of frame.h.

#include "db/record.h"

namespace orv::commerce {

template <class T>
Json adminPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq,
               const std::function<Json(const T&)>& toItem) {
  auto count = h.QueryRow("SELECT COUNT(*) FROM " + q.from + q.Where(), q.params);
  const std::int64_t total = count ? count->template Get<std::int64_t>(0) : 0;
  db::Params params = q.params;
  params.emplace_back(static_cast<std::int64_t>(lq.Limit));
  params.emplace_back(static_cast<std::int64_t>(lq.Offset));
  std::string tail = q.Where();
  if (!q.order.empty()) tail += " ORDER BY " + q.order;
  tail += " LIMIT ? OFFSET ?";
  Json items = Json::array();
  for (const T& rec : db::Find<T>(h, tail, params)) items.push_back(toItem(rec));
  return Json{{"items", std::move(items)}, {"total", total}, {"limit", lq.Limit}, {"offset", lq.Offset}};
}

}  // namespace orv::commerce
