#pragma once
// The staff's helpers around the ticket queue: ticket departments (kept as raw rows), the staff
// members tickets can be assigned to, and the ticket counts by status.

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// {"items": raw rows, "total", "limit", "offset"} by sort_order, then newest; the status word
// (boolStatus) filters is_enabled, the search matches code, name or description with LIKE.
Json AdminListTicketDepartments(const Service& s, std::string_view status, std::string_view search, int limit,
                                int offset);
// Inserts (id 0) or updates a department from a JSON object of its columns. Only code, name,
// description, is_enabled, sort_order, min_member_level, auto_reply_enabled and
// auto_reply_content may be written (an id is ignored), and the name must not be blank; anything
// else is 400 "请求参数不正确". The stored row; 404 "record not found" for an update of no row.
Json AdminSaveTicketDepartment(const Service& s, std::int64_t id, const Json& payload);
Json AdminDeleteTicketDepartment(const Service& s, std::int64_t id);

// "admin" and "super_admin" accounts, disabled ones included, by id, in the admin user form.
Json AdminListTicketStaff(const Service& s);
// {open, pending, processing, waiting_user, answered, resolved, closed, total} from one grouped
// read; a database failure fails the whole answer.
Json AdminTicketStats(const Service& s);

}  // namespace orv::commerce
