#pragma once
// The two reply shapes of the API: the envelope {"code","message","data"} and the error detail
// {"detail"}, both JSON with "application/json; charset=utf-8" and a trailing line feed.

#include <nlohmann/json.hpp>
#include <string_view>

#include "http/message.h"

namespace orv::response {

using Json = nlohmann::ordered_json;

// Serialises like the API always does: <, > and & inside strings escaped as \u003c, \u003e,
// \u0026 (also U+2028/U+2029), invalid UTF-8 replaced, followed by one line feed.
std::string EncodeJSON(const Json& value);

// Writes status and body as JSON.
void WriteJSON(http::Response& res, int status, const Json& value);

void Write(http::Response& res, int status_code, int code, std::string_view message, const Json& data);
// 200 {"code":200,"message":"success","data":data}
void OK(http::Response& res, const Json& data);
// {"code":status,"message":message,"data":null}; an empty message becomes the reason phrase.
void Error(http::Response& res, int status, std::string_view message);
// {"detail":detail}; a null detail or empty text becomes the reason phrase.
void Detail(http::Response& res, int status, const Json& detail);
void Detail(http::Response& res, int status, std::string_view detail);
inline void Detail(http::Response& res, int status, const char* detail) { Detail(res, status, std::string_view(detail)); }

// The detail of a change whose outcome is not known: the answer to its commit was lost and the
// database could not be asked whether it holds the change. The caller is sent to the records,
// never told to try again (the change may be done).
inline constexpr char kOutcomeUnknown[] = "操作结果暂时无法确认，请先查看相关记录，确认未生效后再决定是否重新操作";
// 503 {"detail": kOutcomeUnknown}.
inline void OutcomeUnknown(http::Response& res) { Detail(res, 503, kOutcomeUnknown); }

// The detail of a request that a store it needs (the database, Redis) cannot serve now: it could
// not be reached or did not answer in time. Nothing of the request is kept, so it may be sent again.
inline constexpr char kServiceUnavailable[] = "服务暂时不可用，请稍后重试";
// 503 {"detail": kServiceUnavailable}.
inline void Unavailable(http::Response& res) { Detail(res, 503, kServiceUnavailable); }

}  // namespace orv::response
