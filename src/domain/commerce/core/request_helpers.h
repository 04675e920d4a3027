#pragma once
// Readers of path and query parameters and of the caller. Those given the response write their
// own failure reply and return nothing; the handler then stops:
//
//   auto id = parseID(res, req.PathParam("order_id"));
//   if (!id) return;

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/commerce/core/errors.h"
#include "http/message.h"

namespace orv::commerce {

// The text as given (not trimmed) as a base-10 integer above 0 ("+5" and "005" are 5); nullopt
// otherwise. The one reading of a path id: a guard that finds a route's target reads it the same way.
std::optional<std::int64_t> pathID(std::string_view text);
// pathID, else writes 400 {"detail": "请求参数不正确"} and returns nullopt.
std::optional<std::int64_t> parseID(http::Response& res, std::string_view text);

// The trimmed text as a base-10 integer, else the fallback; the result clamped into [min, max].
std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max);
// "1", "on", "yes" or "true", trimmed and in any case.
bool queryBool(std::string_view text);
// The trimmed text as a base-10 integer (zero and negatives included); nullopt when blank or not one.
std::optional<std::int64_t> queryInt64Ptr(std::string_view text);
// The query parameter `key` with surrounding white space removed ("" when absent).
std::string trimmedQuery(const http::Request& req, std::string_view key);

// The signed-in caller's id; without one (or with an id not above 0) writes
// 401 {"detail": "Could not validate credentials"} and returns nullopt.
std::optional<std::int64_t> notificationUserID(http::Response& res, const http::Request& req);
// notificationUserID, then parseID of the path parameter `param`: {user id, id}.
std::optional<std::pair<std::int64_t, std::int64_t>> notificationUserAndID(http::Response& res,
                                                                          const http::Request& req,
                                                                          std::string_view param);

// ---- typed request bodies ----
//
// A body is read strictly into its request record: one JSON value (an object, or null for an
// empty request), members matched by name (exactly, else ignoring ASCII case), a null member
// counting as absent, and a member of the wrong kind refusing the whole body with 400
// "请求参数不正确":
//
//   auto body = decodeRequestBody<CartItemUpdateRequest>(res, req, [](const Json& b) {
//     return CartItemUpdateRequest{bodyInt(b, "quantity"), bodyBool(b, "auto_renew"), bodyText(b, "alias")};
//   });
//   if (!body) return;

// Thrown by the readers below (and by shaping code) for a body that does not fit its record.
struct BadRequestBody {};

// The member under `key`; nullptr when absent or null.
const Json* bodyMember(const Json& obj, std::string_view key);
// Whole JSON numbers within the signed 64-bit range ("1", 1.5 and 1e3 are refused).
std::optional<std::int64_t> bodyInt(const Json& obj, std::string_view key);
std::optional<bool> bodyBool(const Json& obj, std::string_view key);
std::optional<std::string> bodyText(const Json& obj, std::string_view key);
// A whole JSON number within the signed 64-bit range, else BadRequestBody.
std::int64_t bodyIntValue(const Json& v);

// The most ids one request may name (a batch of notifications, the cart lines of a checkout).
// Each id of a list becomes a statement placeholder, of which the database takes 65,535.
inline constexpr std::size_t kMaxRequestIDs = 1000;
// Refuses a list of more than kMaxRequestIDs ids with HTTPError 400 kTooManyIDs, before any of
// it is read.
inline constexpr char kTooManyIDs[] = "一次最多提交 1000 个 ID";
void checkRequestIDCount(const Json& list);
// The one reading of a list of ids in a body: the member `key` (absent or null: no ids) as a list
// of at most kMaxRequestIDs whole JSON numbers (bodyIntValue: "1", "+1", 1.5 and 1e3 are
// refused). Throws BadRequestBody for anything else, HTTPError 400 kTooManyIDs for a longer list.
std::vector<std::int64_t> bodyIDList(const Json& obj, std::string_view key);

// Parses the first JSON value of the body (within the nesting limit of outside JSON) and shapes
// it; a body that is not JSON, not an object or null, or that `shape` refuses with
// BadRequestBody, is answered 400 "请求参数不正确" and gives nullopt; a refusal `shape` throws as
// an HTTPError is answered with its status and detail.
std::optional<Json> parseRequestBody(http::Response& res, const http::Request& req);
void writeBadRequestBody(http::Response& res);
void writeRefusedBody(http::Response& res, const HTTPError& refusal);
template <class T, class Shape>
std::optional<T> decodeRequestBody(http::Response& res, const http::Request& req, Shape shape) {
  std::optional<Json> body = parseRequestBody(res, req);
  if (!body) return std::nullopt;
  try {
    return shape(*body);
  } catch (const BadRequestBody&) {
    writeBadRequestBody(res);
    return std::nullopt;
  } catch (const HTTPError& refusal) {
    writeRefusedBody(res, refusal);
    return std::nullopt;
  }
}

}  // namespace orv::commerce
