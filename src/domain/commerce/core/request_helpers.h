#pragma once
// Readers of path and query parameters and of the caller. Those given the response write their
// own failure reply and return nothing; the handler then stops:
//
//   auto id = parseID(res, req.PathParam("order_id"));
//   if (!id) return;

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "http/message.h"

namespace orv::commerce {

// The text as given (not trimmed) as a base-10 integer above 0 ("+5" is 5). Otherwise writes
// 400 {"detail": "请求参数不正确"} and returns nullopt.
std::optional<std::int64_t> parseID(http::Response& res, std::string_view text);

// The trimmed text as a base-10 integer, else the fallback; the result clamped into [min, max].
std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max);
// "1", "on", "yes" or "true", trimmed and in any case.
bool queryBool(std::string_view text);
// The trimmed text as a base-10 integer (zero and negatives included); nullopt when blank or not one.
std::optional<std::int64_t> queryInt64Ptr(std::string_view text);

// The signed-in caller's id; without one (or with an id not above 0) writes
// 401 {"detail": "Could not validate credentials"} and returns nullopt.
std::optional<std::int64_t> notificationUserID(http::Response& res, const http::Request& req);
// notificationUserID, then parseID of the path parameter `param`: {user id, id}.
std::optional<std::pair<std::int64_t, std::int64_t>> notificationUserAndID(http::Response& res,
                                                                          const http::Request& req,
                                                                          std::string_view param);

}  // namespace orv::commerce
