#pragma once
// Column edits of one instance made by administrators: which columns an edit may name, how each
// value is checked and bound, and the one UPDATE that writes them with updated_at.
//
//   db::Assignments set = editableInstanceColumns(payload, kAdminEditableInstanceColumns);
//   updateInstanceColumns(s.db, instanceID, userID, set, InstanceEditScope::LiveOnly);

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "db/handle.h"
#include "db/record.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

// Ownership (user_id, order_id), secrets (root_password, downstream_token, upstream_payload) and
// bookkeeping (id, created_at, updated_at) are not among them.
extern const std::span<const std::string_view> kAdminEditableInstanceColumns;
// The billing edit: cycle, unit_price, next_renew_amount, expires_at, auto_renew.
extern const std::span<const std::string_view> kBillingInstanceColumns;

// The payload's entries as column values. A key outside `allowed` answers 400 "field not editable:
// <key>"; unit_price and next_renew_amount must be non-negative integers, auto_renew 0 or 1 (or a
// boolean), cycle a known cycle word (stored trimmed; 400 "invalid value: cycle（可用：...）"),
// status one of instanceStatuses exactly as written (400 "invalid value: status（可用：...）"),
// suspend_type a text or null, is_locked and internet a flag (staffFlagValue), the counts, sizes
// and ports (cpu, memory, ssh_port, ...) whole numbers of at least 0 (staffWholeNumberValue; null
// where the column allows it; both 400 "invalid value for <key>: ..."), the time columns a typed time (readTypedTime:
// 400 naming the range for a date the server cannot hold) or null, cloud_server_id and upstream_id
// integers above 0 or null, product_id an integer above 0, other values scalars (400 naming the
// key).
db::Assignments editableInstanceColumns(const Json& payload, std::span<const std::string_view> allowed);

// The member by which an edit names the expiry its editor saw, so that an expiry changed meanwhile
// (a renewal paid for) is not overwritten: a time as expires_at is typed, or null for an instance
// without one. Not a column: takeSeenExpiry takes it out of the payload before the columns are read,
// and answers the expiry the edit must find under its lock: the member's when sent (an unset expiry
// as an empty inner value); else, when the payload writes expires_at, the one of `read` (the row as
// the edit read it when it began); else nullopt (nothing compared). A member that is no time
// answers 400 "invalid value for expected_expires_at: must be a date and time: ...".
inline constexpr std::string_view kSeenExpiryKey = "expected_expires_at";
std::optional<std::optional<db::Time>> takeSeenExpiry(Json& payload, const Instance& read);

// A suspend type as staff write it (the edit's suspend_type, the per-user suspend's type) may be
// any word, but one the column's collation takes for a type the code compares against
// (instanceSuspendTypes: "Due", "due ", "ＵＳＥＲ") must be that type exactly, else 400
// "invalid value: suspend_type（...）": SQL and C++ would read it differently.
// requireSuspendTypesAsWritten checks the suspend_type of a set of column values.
void requireSuspendTypeAsWritten(const db::Handle& h, std::string_view type);
void requireSuspendTypesAsWritten(const db::Handle& h, const db::Assignments& set);

// The binding columns choose which remote server the instance's actions reach: the node
// (cloud_server_id), the server's id there (upstream_id) and the product, whose provider, plugin
// and provision interface carry the actions of a plugin product. Throws HTTPError 403 "only a super
// administrator may change an instance's binding: <key>" when the payload names one of them and
// `callerRole` is not super_admin.
void requireBindingWriter(std::string_view callerRole, const Json& payload);
// The payload without the binding columns it sends with the value `current` holds (the same
// integer id, or null for an unset column): an unchanged value is no change of binding, and is
// not written.
Json withoutUnchangedBinding(const Json& payload, const Instance& current);

enum class InstanceEditScope { AnyStatus, LiveOnly };

// One UPDATE of the instance (of that user when given) with updated_at = now; LiveOnly leaves a
// terminated instance untouched. With AnyStatus a missing row answers 404 "instance not found".
// A change that may bind a node and upstream id (it writes either, or a live status) runs at READ
// COMMITTED with the instance row locked, in a transaction of its own or the caller's (which must
// read committed rows when the change binds), and is refused 409 when it binds a pair another live
// instance holds (requireUnheldUpstreamBinding).
// Returns the rows changed.
std::int64_t updateInstanceColumns(const db::Handle& h, std::int64_t instanceID, std::optional<std::int64_t> userID,
                                   db::Assignments set, InstanceEditScope scope = InstanceEditScope::AnyStatus);

}  // namespace orv::commerce
