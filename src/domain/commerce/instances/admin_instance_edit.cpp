/*
 * Turns an administrator's JSON payload into checked column values and writes them to one instance
 * row. editableInstanceColumns holds the keys against the caller's list and the values against
 * checkedValue, and throws on the first bad entry, so no partial set leaves it. takeSeenExpiry has
 * to come before it, since the member it removes is no column and would be refused; the suspend
 * type is checked on the finished set. updateInstanceColumns then adds updated_at and either runs
 * the UPDATE or, when the set may bind an upstream server, first locks the row and checks the old
 * and new binding.
 */
#include "domain/commerce/instances/admin_instance_edit.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

namespace {

// A column added here also needs a look at checkedValue: without a branch of its own it falls to
// the last step there, which takes a scalar of whatever kind.
constexpr std::array<std::string_view, 31> kEditable = {
    "alias",          "hostname",       "os_image",         "status",        "suspend_type",    "is_locked",
    "internet",       "cycle",          "unit_price",       "next_renew_amount", "auto_renew",  "expires_at",
    "terminated_at",  "cpu",            "memory",           "system_disk_size", "data_disk_size", "in_bw",
    "out_bw",         "ip_num",         "nat_acl_limit",    "traffic_quota", "traffic_type",    "main_ip",
    "ssh_port",       "product_id",     "cloud_server_id",  "upstream_id",   "provision_attempts",
    "last_provision_at", "provision_log"};
constexpr std::array<std::string_view, 5> kBilling = {"cycle", "unit_price", "next_renew_amount", "expires_at",
                                                      "auto_renew"};
// mayBindUpstream and bindingAfter spell these names out themselves, and withoutUnchangedBinding
// reads the last one by its final else, so a fourth binding column has to be added in those places
// too.
constexpr std::array<std::string_view, 3> kBinding = {"cloud_server_id", "upstream_id", "product_id"};

// The whole-number columns: counts, sizes and ports. Only those marked may be cleared.
struct NumberColumn {
  std::string_view key;
  bool nullable;
};
constexpr std::array<NumberColumn, 12> kNumberColumns = {{{"cpu", true},
                                                          {"memory", true},
                                                          {"system_disk_size", true},
                                                          {"data_disk_size", true},
                                                          {"in_bw", true},
                                                          {"out_bw", true},
                                                          {"ip_num", true},
                                                          {"nat_acl_limit", true},
                                                          {"traffic_quota", true},
                                                          {"traffic_type", true},
                                                          {"ssh_port", true},
                                                          {"provision_attempts", false}}};

std::string joinedWords(const WordList& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// A date column left out here would reach the last step of checkedValue and be bound raw, without
// the parse and the range check.
bool isTimeColumn(std::string_view key) {
  return key == "expires_at" || key == "terminated_at" || key == "last_provision_at";
}

HTTPError invalidValue(std::string_view key) { return HTTPError(400, "invalid value: " + std::string(key)); }

// A row id as the payload gives it: an integer above 0 (null only where the column allows it).
db::Value payloadRowID(std::string_view key, const Json& v, bool nullable) {
  if (v.is_null() && nullable) return db::Value(nullptr);
  // The type is tested before the value is read, since get on a string would throw the JSON
  // library's own error instead of the 400. A null for product_id also ends here, as do 5.0 (a
  // float) and "5" (text).
  if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) throw invalidValue(key);
  return db::Value(v.get<std::int64_t>());
}

// The first matching branch decides, and its result has the type the column is bound with: an
// int64, a text, a time or an SQL null. The key must already have passed the allowed list, because
// an unknown key with a scalar value is accepted by the last step.
db::Value checkedValue(std::string_view key, const Json& v) {
  if (key == "cloud_server_id" || key == "upstream_id") return payloadRowID(key, v, true);
  if (key == "product_id") return payloadRowID(key, v, false);
  if (key == "unit_price" || key == "next_renew_amount") {
    // Zero is a valid amount, unlike a row id, but null and fractions are not: 1250 passes, 12.5
    // is refused.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) throw invalidValue(key);
    return db::Value(v.get<std::int64_t>());
  }
  if (key == "auto_renew") {
    // Both true and 1 become the integer 1, so the column has one form whichever the client sends;
    // 2 is refused, not read as true.
    if (v.is_boolean()) return db::Value(std::int64_t{v.get<bool>() ? 1 : 0});
    if (!v.is_number_integer() || (v.get<std::int64_t>() != 0 && v.get<std::int64_t>() != 1)) throw invalidValue(key);
    return db::Value(v.get<std::int64_t>());
  }
  if (key == "cycle") {
    // The instance is charged and granted time by this word: a known cycle, spelled exactly.
    const std::optional<BillingCycle> cycle = v.is_string() ? BillingCycle::Parse(v.get<std::string>()) : std::nullopt;
    if (!cycle) throw HTTPError(400, "invalid value: cycle（可用：" + billingCycleWords() + "）");
    // The word comes from the parsed cycle, not from the payload, so blanks that Parse tolerates
    // are not stored.
    return db::Value(std::string(cycle->Word()));
  }
  if (key == "status") {
    // SQL folds the column's letter case and trailing blanks, C++ compares bytes: only a status
    // the code uses, spelled as it spells it, is read alike by both.
    const bool known = v.is_string() && std::find(instanceStatuses.begin(), instanceStatuses.end(),
                                                   v.get_ref<const std::string&>()) != instanceStatuses.end();
    if (!known) throw HTTPError(400, "invalid value: status（可用：" + joinedWords(instanceStatuses) + "）");
    return db::Value(v.get<std::string>());
  }
  if (key == "suspend_type") {
    // A free word; one that reads as a type the code knows is checked by requireSuspendTypeAsWritten.
    if (v.is_null()) return db::Value(nullptr);
    // The check against known types needs a database handle, which this function lacks, so the
    // caller has to run it on the set before writing.
    if (!v.is_string()) throw invalidValue(key);
    return db::Value(v.get<std::string>());
  }
  if (key == "is_locked" || key == "internet") return db::Value(std::int64_t{staffFlagValue(v, key) ? 1 : 0});
  for (const NumberColumn& c : kNumberColumns) {
    if (key != c.key) continue;
    // A null cpu is stored as SQL null, while a null provision_attempts skips this line and goes
    // to staffWholeNumberValue like another value to check.
    if (v.is_null() && c.nullable) return db::Value(nullptr);
    return db::Value(staffWholeNumberValue(v, key, kNonNegativeRange));
  }
  if (isTimeColumn(key)) {
    if (v.is_null()) return db::Value(nullptr);
    // A date the server cannot hold is refused naming the range, never stored wrapped round.
    auto t = v.is_string() ? timePtrFromMap(Json{{"t", v}}, "t") : std::nullopt;
    // A number or a boolean is not handed to the parser at all and gets the same 400 as a text
    // that yields no time.
    if (!t) throw invalidValue(key);
    return db::Value(*t);
  }
  // Free columns such as alias, hostname and main_ip end here; an object or array has no single
  // value to bind.
  if (v.is_object() || v.is_array()) throw invalidValue(key);
  return bindRawValue(v);
}

}  // namespace

const std::span<const std::string_view> kAdminEditableInstanceColumns{kEditable};
const std::span<const std::string_view> kBillingInstanceColumns{kBilling};

// An empty object gives an empty set. updateInstanceColumns would still write updated_at for it,
// so a caller that wants no write must test for that first.
db::Assignments editableInstanceColumns(const Json& payload, std::span<const std::string_view> allowed) {
  db::Assignments set;
  for (const auto& [key, value] : payload.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      throw HTTPError(400, "field not editable: " + key);
    }
    set.emplace_back(key, checkedValue(key, value));
  }
  return set;
}

std::optional<std::optional<db::Time>> takeSeenExpiry(Json& payload, const Instance& read) {
  if (!payload.is_object()) return std::nullopt;
  const std::string key(kSeenExpiryKey);
  if (payload.contains(key)) {
    const std::optional<db::Time> seen = staffTime(payload, key);
    payload.erase(key);
    // Wrapped as the inner value: even an empty seen leaves the outer optional set, meaning "the
    // row must have no expiry", whereas an empty outer one means "compare nothing". Callers must
    // test the outer level first.
    return seen;
  }
  if (payload.contains("expires_at")) return read.ExpiresAt;
  return std::nullopt;
}

// The cheap tests come first: an exact known word returns without a query, "due " is caught by
// trimming, and what is left, such as "Due", costs one query.
void requireSuspendTypeAsWritten(const db::Handle& h, std::string_view type) {
  const auto known = [](std::string_view word) {
    return std::find(instanceSuspendTypes.begin(), instanceSuspendTypes.end(), word) != instanceSuspendTypes.end();
  };
  if (known(type)) return;
  const std::string refusal =
      "invalid value: suspend_type（" + joinedWords(instanceSuspendTypes) + " 须原样书写，其他文字不得与之相混）";
  // The host sync reads the type trimmed.
  if (known(TrimSpace(type))) throw HTTPError(400, refusal);
  // The column's own comparison says whether SQL would take the word for a known type.
  std::string marks;
  // The type fills the first mark and the loop adds a mark and a parameter together, so three
  // known words give "?, ?, ?" and four parameters.
  db::Params params{std::string(type)};
  for (const std::string& w : instanceSuspendTypes) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(w);
  }
  // The explicit conversion and collation make the comparison ignore letter case and full-width
  // forms, whatever the connection's own collation is.
  auto row = h.QueryRow("SELECT CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_ci IN (" + marks + ")", params);
  if (row && row->Get<std::int64_t>(0) != 0) throw HTTPError(400, refusal);
}

void requireSuspendTypesAsWritten(const db::Handle& h, const db::Assignments& set) {
  for (const auto& [column, value] : set) {
    // A cleared suspend type is null, holds no text and so needs no query.
    const auto* text = std::get_if<std::string>(&value.storage());
    if (column == "suspend_type" && text) requireSuspendTypeAsWritten(h, *text);
  }
}

void requireBindingWriter(std::string_view callerRole, const Json& payload) {
  if (callerRole == "super_admin" || !payload.is_object()) return;
  for (std::string_view key : kBinding) {
    // The key's presence counts, not its value: resending the id the row already holds is refused
    // too, unless withoutUnchangedBinding has removed it beforehand.
    if (payload.contains(key)) {
      throw HTTPError(403, "only a super administrator may change an instance's binding: " + std::string(key));
    }
  }
}

Json withoutUnchangedBinding(const Json& payload, const Instance& current) {
  if (!payload.is_object()) return payload;
  const auto same = [](const Json& sent, std::optional<std::int64_t> held) {
    if (sent.is_null()) return !held.has_value();
    // With 7 stored, a sent 7 is dropped as unchanged, while the text "7" stays in the payload and
    // meets the later checks.
    return sent.is_number_integer() && held && sent.get<std::int64_t>() == *held;
  };
  Json out = payload;
  for (std::string_view key : kBinding) {
    const auto it = out.find(key);
    if (it == out.end()) continue;
    const std::optional<std::int64_t> held = key == "cloud_server_id" ? current.CloudServerID
                                             : key == "upstream_id"   ? current.UpstreamID
                                                                      : std::optional<std::int64_t>(current.ProductID);
    if (same(*it, held)) out.erase(it);
  }
  return out;
}

namespace {

std::string assignedStatus(const db::Value& v) {
  const auto* text = std::get_if<std::string>(&v.storage());
  return text ? *text : std::string();
}

std::optional<std::int64_t> boundID(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* id = std::get_if<std::int64_t>(&v.storage())) return *id;
  // A logic_error and not a 400: ids from a payload come through payloadRowID as an integer or
  // null, so another type means the calling code built the set wrongly.
  throw std::logic_error("instance binding written as a value other than an id");
}

// Whether the change may bind a road and upstream id: it writes the node, the id or the product,
// or a live status.
bool mayBindUpstream(const db::Assignments& set) {
  // Status counts because a row made live again takes up the pair it still carries, though no id
  // column is written.
  return std::any_of(set.begin(), set.end(), [](const auto& kv) {
    return kv.first == "cloud_server_id" || kv.first == "upstream_id" || kv.first == "product_id" ||
           (kv.first == "status" && isLiveInstanceStatus(assignedStatus(kv.second)));
  });
}

// Lays the set over the stored binding, so that a partial change is judged as the whole pair it
// results in: node 3 with id 40, given upstream_id 41, becomes node 3 with id 41.
InstanceBinding bindingAfter(InstanceBinding b, const db::Assignments& set) {
  for (const auto& [column, value] : set) {
    if (column == "cloud_server_id") b.CloudServerID = boundID(value);
    if (column == "upstream_id") b.UpstreamID = boundID(value);
    if (column == "product_id") b.ProductID = boundID(value);
    if (column == "status") b.Status = assignedStatus(value);
  }
  return b;
}

std::int64_t writeInstanceColumns(const db::Handle& h, std::int64_t instanceID, std::optional<std::int64_t> userID,
                                  const db::Assignments& set, InstanceEditScope scope) {
  std::string sql = "UPDATE `instances` SET ";
  db::Params params;
  // The set holds at least updated_at here, so SET is not left empty. Parameters are positional:
  // the values first, then id, user and status in the order their marks are appended.
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i) sql += ", ";
    sql += db::QuoteIdentifier(set[i].first) + " = ?";  // names come from the fixed lists above or the callers
    params.push_back(set[i].second);
  }
  sql += " WHERE `id` = ?";
  params.emplace_back(instanceID);
  if (userID) {
    sql += " AND `user_id` = ?";
    params.emplace_back(*userID);
  }
  if (scope == InstanceEditScope::LiveOnly) {
    sql += " AND `status` <> ?";
    params.emplace_back(std::string("terminated"));
  }
  const std::int64_t changed = h.Exec(sql, params).affected_rows;
  // Zero rows may also mean another user's instance, so the probe asks by id alone and answers 404
  // just for a missing row; otherwise the caller gets the 0 and has to interpret it.
  if (changed == 0 && scope == InstanceEditScope::AnyStatus &&
      h.Query("SELECT 1 FROM `instances` WHERE `id` = ?", {instanceID}).empty()) {
    throw HTTPError(404, "instance not found");
  }
  return changed;
}

}  // namespace

std::int64_t updateInstanceColumns(const db::Handle& h, std::int64_t instanceID, std::optional<std::int64_t> userID,
                                   db::Assignments set, InstanceEditScope scope) {
  // The set was taken by value, so the caller's own copy does not gain this column.
  set.emplace_back("updated_at", db::Value(db::Now()));
  if (!mayBindUpstream(set)) return writeInstanceColumns(h, instanceID, userID, set, scope);
  // The retry repeats the row read as well as the write, since a deadlock gives up the lock and
  // the binding may have changed by the next attempt.
  return retryOnDeadlockWhenOnItsOwn(h, [&] {
    return transactionReadCommitted(h, [&](db::Handle tx) {
      // The lock lasts until the transaction ends, so the binding judged below is the one the
      // UPDATE replaces. The reads below go by position: 0 status, 1 node, 2 upstream id, 3 user,
      // 4 product.
      auto row = tx.QueryRow(
          "SELECT `status`, `cloud_server_id`, `upstream_id`, `user_id`, `product_id` FROM `instances` WHERE `id` = ? "
          "FOR UPDATE",
          {instanceID});
      // A row the UPDATE will not change binds nothing.
      const bool written = row && (!userID || row->Get<std::int64_t>(3) == *userID) &&
                           (scope == InstanceEditScope::AnyStatus || row->Get<std::string>(0) != "terminated");
      if (written) {
        const InstanceBinding before{row->Get<std::string>(0), row->GetOpt<std::int64_t>(1),
                                     row->GetOpt<std::int64_t>(2), row->Get<std::int64_t>(4)};
        const InstanceBinding after = bindingAfter(before, set);
        requireNoOpenStepOfBinding(tx, instanceID, before, after);
        requireUnheldUpstreamBinding(tx, instanceID, before, after);
      }
      // Runs even when the row is missing or out of scope: its own conditions then change nothing
      // and yield the 404 or the 0.
      return writeInstanceColumns(tx, instanceID, userID, set, scope);
    });
  });
}

}  // namespace orv::commerce
