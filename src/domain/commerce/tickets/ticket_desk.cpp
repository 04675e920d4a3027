// Ticket departments, staff and counts by status.

#include "domain/commerce/tickets/ticket_desk.h"

#include <array>
#include <set>
#include <string>

#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/admin_frame/user_map.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// Builds the department list, save and delete on shared raw-row helpers that take the table name,
// and answers the staff list and ticket counts with its own queries. A save first passes through a
// payload check, which settles the allowed keys, the name and the typed values before the raw save
// sees them. The functions keep no state between calls; everything is read from or written to the
// database behind the service.
constexpr std::string_view kDepartments = "ticket_departments";

// The payload's keys are matched against this set, so a new department column can't be saved until
// it is listed here.
const std::set<std::string, std::less<>> kDepartmentColumns = {
    "id",         "code",           "name",         "description", "is_enabled", "sort_order", "min_member_level",
    "auto_reply_enabled", "auto_reply_content"};

constexpr std::array<std::string_view, 7> kStatsOrder{"open",     "pending",  "processing", "waiting_user",
                                                      "answered", "resolved", "closed"};

// The payload with trimmed keys, refused unless every key is a department column and a name,
// when given (always for a new department), is non-blank text.
Json checkedDepartmentPayload(const Json& payload, bool creating) {
  Json clean = cleanRawPayload(payload);
  for (const auto& [key, value] : clean.items()) {
    if (!kDepartmentColumns.contains(key)) throw HTTPError(400, "请求参数不正确");
  }
  auto name = clean.find("name");
  // An absent name is blank only when creating: {"sort_order": 3} passes as an update but is
  // refused as a new department. A name that is sent must be non-blank text in both cases.
  const bool blank = name == clean.end() ? creating
                                         : (!name->is_string() || TrimSpace(name->get<std::string>()).empty());
  if (blank) {
    throw HTTPError(400, "请求参数不正确");
  }
  // Numbers and switches are read as typed or refused naming the field: the columns would round
  // 1.5 and convert a text.
  for (auto& [key, value] : clean.items()) {
    if (key == "sort_order") {
      value = staffWholeNumberValue(value, key, IntRange{});
    } else if (key == "min_member_level") {
      // Null is let through for this column only; a null in the other typed columns goes to their
      // readers.
      if (!value.is_null()) value = staffWholeNumberValue(value, key, kNonNegativeRange);
    } else if (key == "is_enabled" || key == "auto_reply_enabled") {
      value = staffFlagValue(value, key);
    }
  }
  return clean;
}

}  // namespace

Json AdminListTicketDepartments(const Service& s, std::string_view status, std::string_view search, int limit,
                                int offset) {
  s.requireDB();
  PreparedQuery q;
  q.from = db::QuoteIdentifier(kDepartments);
  if (auto enabled = boolStatus(status)) {
    q.where.push_back("is_enabled = ?");
    // Parameters are positional, so they must be added in the order of their conditions: the flag
    // first, then the pattern three times.
    q.params.emplace_back(*enabled);
  }
  if (!search.empty()) {
    const std::string pattern = "%" + std::string(search) + "%";
    q.where.push_back("(code LIKE ? OR name LIKE ? OR description LIKE ?)");
    for (int i = 0; i < 3; ++i) q.params.emplace_back(pattern);
  }
  // The id breaks ties between equal sort orders, so that rows don't shift between pages.
  q.order = "sort_order ASC, id DESC";
  AdminListQuery page;
  page.Limit = limit;
  page.Offset = offset;
  return adminRawPage(s.db, q, page);
}

Json AdminSaveTicketDepartment(const Service& s, std::int64_t id, const Json& payload) {
  s.requireDB();
  return AdminRawSave(s, kDepartments, id, checkedDepartmentPayload(payload, id == 0));
}

Json AdminDeleteTicketDepartment(const Service& s, std::int64_t id) { return AdminRawDelete(s, kDepartments, id); }

Json AdminListTicketStaff(const Service& s) {
  s.requireDB();
  Json out = Json::array();
  for (const UserAccount& u :
       db::Find<UserAccount>(s.db, "WHERE role IN (?, ?) ORDER BY id ASC", {"admin", "super_admin"})) {
    out.push_back(adminUserMap(u));
  }
  return out;
}

Json AdminTicketStats(const Service& s) {
  s.requireDB();
  Json out = Json::object();
  // Grouping returns no row for a status without tickets, so each starts at zero to be present in
  // the answer.
  for (std::string_view status : kStatsOrder) out[std::string(status)] = 0;
  std::int64_t total = 0;
  // The binary collation keeps spellings that differ in case in separate groups, matching the
  // exact key lookup below.
  for (const db::Row& row : s.db.Query("SELECT status COLLATE utf8mb4_bin, COUNT(*) FROM tickets "
                                       "GROUP BY status COLLATE utf8mb4_bin")) {
    const std::string status = row.Get<std::string>(0);
    const std::int64_t n = row.Get<std::int64_t>(1);
    total += n;
    // An unlisted status counts only towards the total: with open 3, closed 2 and "Open" 1, the
    // total is 6 while the listed counts add up to 5.
    if (out.contains(status)) out[status] = n;
  }
  out["total"] = total;
  return out;
}

}  // namespace orv::commerce
