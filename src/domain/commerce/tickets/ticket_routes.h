#pragma once
// Body reading shared by the handlers of both ticket trees.

#include <optional>

#include "domain/commerce/core/request_helpers.h"

namespace orv::commerce {

// The "attachments" member: a list of JSON objects, as sent; absent or null gives nullopt, any
// other shape throws BadRequestBody.
std::optional<Json> ticketAttachmentList(const Json& body);

// The body as one JSON value shaped into `T`; an empty or malformed body, or a member of the
// wrong kind, is answered 400 "请求参数不正确" and gives nullopt. Unknown members are ignored
// and text after the first value is not read.
template <class T, class Shape>
std::optional<T> decodeTicketJSON(http::Response& res, const http::Request& req, Shape shape) {
  return decodeRequestBody<T>(res, req, std::move(shape));
}

}  // namespace orv::commerce
