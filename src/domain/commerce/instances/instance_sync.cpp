// Live upstream reads, the instance sync and the stored-data view.
#include "domain/commerce/instances/instance_sync.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/instances/json_fields.h"
#include "db/time_convert.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/secrets.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// Top-level keys of upstream_payload that belong to checkout, restock, failure compensation,
// provisioning, the host-sync call-back and the plugin bridge: a live answer that happens to
// carry one of these names must not overwrite their blocks or once-only markers (a sent marker
// it could forge would hold back the instance's refund).
bool ownedByAnotherWriter(std::string_view key) {
  // The comparison in the loop is exact and case-sensitive. Code that starts keeping a new block
  // in upstream_payload has to list its key here; otherwise the merge in syncInstanceUpstream lets
  // an answer carrying that key replace the block.
  static constexpr std::string_view kOwned[] = {
      "local_stock_checkout", "local_billing", "local_resources", "local_stock_restock", "provision_failure_refund",
      "provision_provider", "create_result", "params", "created_at", "upstream_id", "task_id", "detail",
      "completed_at", "provision_plugin", "zjmf_cart", "zjmf_downstream_check", "zjmf_settle", "zjmf_invoice",
      "zjmf_credit", "zjmf_host", "zjmf_downstream_host_sync", "zjmf_downstream_host_sync_unbought", "plugin_actions",
      "zjmf_check_not_bought", kCreateResultHeldElsewhere, kZJMFReplyUnbound, kPayloadDCIMCreateSent,
      kPayloadZJMFSettleSent, kPayloadZJMFCreditSent, kPayloadPluginProvisionSent, kPayloadZJMFSettlesNotFound};
  for (std::string_view owned : kOwned) {
    if (key == owned) return true;
  }
  return false;
}


// The first value whose text form, trimmed, is not empty.
std::optional<std::string> firstText(const Json& detail, std::initializer_list<std::string_view> keys) {
  // The order of keys is the order of preference. With {"mainip", "main_ip"}, a mainip of "  "
  // trims to nothing and main_ip is tried next; if both are filled, mainip wins.
  for (std::string_view key : keys) {
    std::string text(TrimSpace(plainText(jsonMember(detail, key))));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// The leading integer of a trimmed text: optional sign, then decimal digits.
std::optional<std::int64_t> leadingInteger(std::string_view text) {
  // Text after the digits is ignored: " 4 GB" gives 4, while "GB" or a lone "-" gives nullopt.
  text = TrimSpace(text);
  std::size_t end = 0;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const std::size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits) return std::nullopt;
  std::int64_t out = 0;
  // std::from_chars accepts a minus but not a plus, so a leading plus is cut off. For "+22", end
  // is 3 and substr(1, 2) leaves "22"; "-5" is passed whole. A number beyond 64 bits sets ec and
  // becomes nullopt instead of a clipped value.
  std::string_view number = text.substr(text[0] == '+' ? 1 : 0, end - (text[0] == '+' ? 1 : 0));
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// Booleans, arrays, objects and null fall through to nullopt, so they are never read as 0 or 1.
std::optional<std::int64_t> integerOf(const Json& v) {
  if (v.is_number_integer()) return int64FromAny(v);
  if (v.is_number_float()) {
    // The fraction is dropped toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    const double d = std::trunc(v.get<double>());
    // The bounds are -2^63 and 2^63. The upper one is excluded because the largest int64 has no
    // exact double and rounds up to 2^63. Casting a double outside the range, or a NaN, is
    // undefined behaviour, so the test has to come before the cast.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return leadingInteger(v.get<std::string>());
  return std::nullopt;
}

// "+08:00" / "-05:30" as seconds east of UTC.
std::optional<std::int64_t> zoneOffsetSeconds(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  // The length test comes first: the lambda below reads up to index 5 without checking.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto two = [&](std::size_t at) -> int {
    if (zone[at] < '0' || zone[at] > '9' || zone[at + 1] < '0' || zone[at + 1] > '9') return -1;
    return (zone[at] - '0') * 10 + (zone[at + 1] - '0');
  };
  // A pair that is not two digits comes back as -1, which keeps it apart from a real 00. "-05:30"
  // gives h = 5 and m = 30, so 18000 + 1800 = 19800 seconds, returned as -19800.
  const int h = two(1), m = two(4);
  if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
  const std::int64_t secs = h * 3600 + m * 60;
  return zone[0] == '-' ? -secs : secs;
}

// RFC 3339: date "T" time [fraction] zone.
std::optional<db::Time> parseRFC3339(std::string_view text) {
  // Twenty characters is the shortest full form, as in 2024-01-02T03:04:05Z. A numeric zone takes
  // six characters instead of one, hence the 25 below.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  std::size_t zoneAt = text.size() - 1;
  if (text.back() != 'Z' && text.back() != 'z') {
    if (text.size() < 25) return std::nullopt;
    zoneAt = text.size() - 6;
  }
  auto offset = zoneOffsetSeconds(text.substr(zoneAt));
  if (!offset || zoneAt < 19) return std::nullopt;
  std::string local(text.substr(0, zoneAt));
  // ParseDateTime is given the form with a space between date and time, so the T is replaced once
  // the zone has been cut off.
  local[10] = ' ';
  auto t = db::detail::ParseDateTime(local);
  if (!t) return std::nullopt;
  // The offset is subtracted because local time east of UTC is ahead of it: 08:00:00+08:00 is
  // 00:00:00 UTC.
  return addWithinRange(*t, -std::chrono::seconds(*offset));
}

// Whole seconds only, so the updated_at written by the sync carries no fraction.
db::Time nowUTC() { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

// ---- pure helpers ----

Json sanitizeInstanceUpstreamPayload(const Json& payload) { return stripSecrets(payload); }

// Lays the first nested object found over the top level, so its members win:
// {"status":"on","host":{"status":"off"}} yields status "off". Only one of the three is used, in
// the listed order, and members that exist only at the top level stay readable. The overlay is
// shallow: a nested object replaces its namesake whole.
Json upstreamDetail(const Json& payload) {
  Json detail = payload.is_object() ? payload : Json::object();
  for (const char* key : {"host_data", "host", "cloud"}) {
    const Json nested = jsonMember(payload, key);
    if (!nested.is_object()) continue;
    for (auto it = nested.begin(); it != nested.end(); ++it) detail[it.key()] = it.value();
    break;
  }
  return detail;
}

// Words are compared trimmed and in lower case. One that is not listed is returned in that form
// instead of being dropped, so a new upstream state still shows; only a blank word gives nullopt.
std::optional<std::string> upstreamPowerLabel(std::string_view word) {
  const std::string w = ToLowerASCII(TrimSpace(word));
  if (w.empty()) return std::nullopt;
  if (w == "on" || w == "running" || w == "active") return "运行中";
  if (w == "off" || w == "stopped") return "已关机";
  if (w == "init" || w == "provisioning") return "创建中";
  if (w == "wait_reboot") return "等待重启";
  if (w == "wait" || w == "pending") return "等待中";
  if (w == "suspend" || w == "suspended") return "已暂停";
  if (w == "paused") return "已挂起";
  return w;
}

// The security member may be a bare id or an object. {"security":{"id":12,"name":"web"}} gives 12
// and "web", but a security_name beside it takes precedence over the nested name.
std::pair<std::optional<Json>, std::optional<std::string>> upstreamSecurity(const Json& detail) {
  const Json security = jsonMember(detail, "security");
  Json id = security;
  std::optional<std::string> nestedName;
  if (security.is_object()) {
    id = jsonMember(security, "id");
    nestedName = stringPtr(TrimSpace(plainText(jsonMember(security, "name"))));
  }
  std::optional<std::string> name = stringPtr(TrimSpace(plainText(jsonMember(detail, "security_name"))));
  if (!name) name = nestedName;
  const std::string idText(TrimSpace(plainText(id)));
  std::optional<Json> outID;
  // An id of 0 means no group. The text form is used for the test only; the original Json value is
  // returned, so a numeric id stays a number.
  if (!id.is_null() && !idText.empty() && idText != "0") outID = id;
  return {outID, name};
}

// A positive integer is taken as seconds since the Unix epoch, so 86400 is 1970-01-02. Zero and
// negative values go on to the text forms, where "0" matches none and ends as nullopt.
std::optional<db::Time> upstreamExpiry(const Json& value) {
  // A date the server cannot hold is no date it can read (never wrapped round to another century).
  if (auto secs = int64FromAny(value); secs && *secs > 0) {
    return addWithinRange(db::Time{}, std::chrono::seconds(*secs));
  }
  const std::string text(TrimSpace(plainText(value)));
  if (text.empty()) return std::nullopt;
  if (auto t = parseRFC3339(std::string_view(text))) return t;
  // "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD", read as UTC.
  if (text.size() == 10 || (text.size() >= 19 && text[10] == ' ')) {
    // Adding zero seconds does not move the time; it puts this form through the same range check
    // as the other two.
    if (auto t = db::detail::ParseDateTime(text)) return addWithinRange(*t, std::chrono::seconds(0));
  }
  return std::nullopt;
}

// Takes the first value that yields an integer. For port "" and ssh_port "2222" the blank is
// skipped and 2222 returned; text without leading digits is passed over as well. A 0 is a valid
// result and ends the search.
std::optional<std::int64_t> intFromAny(std::initializer_list<Json> values) {
  for (const Json& v : values) {
    if (v.is_null() || TrimSpace(plainText(v)).empty()) continue;
    if (auto n = integerOf(v)) return n;
  }
  return std::nullopt;
}

// ---- live reads ----

upstreamCallResult fetchInstanceUpstreamPath(const Service& s, std::string_view path, std::string_view method,
                                             const UpstreamPayload& payload, const Instance& instance,
                                             UpstreamDeadline earlier) {
  requireNodeRoad(s.db, instance);
  // Both ids are checked before the request goes out, so these 400 replies mean the upstream was
  // not contacted.
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  if (!instance.CloudServerID) throw HTTPError(400, "instance has no cloud server");
  upstreamCallResult r;
  // Only UpstreamError is turned into a 502. It stays nested in the new exception, so a caller can
  // still get at the original cause, and other exceptions pass through unchanged.
  try {
    r = submitUpstreamPath(s, instance, path, method, payload, earlier);
  } catch (const UpstreamError& e) {
    // No usable reply at all (broken connection, empty answer, failed login) is the upstream
    // failing, like a non-2xx answer.
    std::throw_with_nested(HTTPError(502, std::string(e.what())));
  }
  // Redirects count as failures too: only 200 to 299 is accepted. The snippet is limited to 200 so
  // that a long error page does not end up in the message.
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    throw HTTPError(502, "upstream returned HTTP " + std::to_string(r.StatusCode) + ": " + trimmedSnippet(r.Text, 200));
  }
  return r;
}

instanceUpstreamSyncResult syncInstanceUpstream(const Service& s, const Instance& instance, UpstreamDeadline earlier) {
  // fetchInstanceUpstreamPath makes the same check, but the path argument dereferences UpstreamID
  // before that function is entered, so it has to be made here first.
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  const upstreamCallResult r = fetchInstanceUpstreamPath(
      s, "/clouds/" + std::to_string(*instance.UpstreamID), "GET", std::monostate{}, instance, earlier);
  // Some answers carry their data in Payload and others only in Body; an empty object or a
  // non-object in Payload falls back to Body.
  const Json payload = r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
  const Json detail = upstreamDetail(payload);
  // Two views of one answer: detail keeps the secrets, because the password is read from it below,
  // while clean has them stripped and is the one stored and returned.
  const Json clean = sanitizeInstanceUpstreamPayload(payload.is_object() ? payload : Json::object());

  instanceUpstreamSyncResult out;
  out.instance = instance;
  Instance& inst = out.instance;
  // Holds only the columns the answer has a usable value for; the others keep what the row has.
  // Each addition is mirrored in inst, so the returned instance agrees with the row without
  // reading it again.
  db::Assignments set;

  if (auto ip = firstText(detail, {"mainip", "main_ip", "dedicatedip", "ip"})) {
    set.emplace_back("main_ip", *ip);
    inst.MainIP = *ip;
  }
  if (auto host = firstText(detail, {"hostname", "domain", "name"})) {
    set.emplace_back("hostname", *host);
    inst.Hostname = *host;
  }
  // A port outside 1 to 65535 is ignored, and the stored port stays.
  if (auto port = intFromAny({jsonMember(detail, "port"), jsonMember(detail, "ssh_port")}); port && *port >= 1 && *port <= 65535) {
    set.emplace_back("ssh_port", *port);
    inst.SSHPort = *port;
  }
  struct Sized {
    const char* key;
    std::optional<std::int64_t> Instance::*field;
  };
  // The key serves both as the member name in the answer and as the column name, so a row fits
  // this table only where the two are spelled the same.
  for (const Sized& col : {Sized{"cpu", &Instance::CPU}, Sized{"memory", &Instance::Memory},
                           Sized{"system_disk_size", &Instance::SystemDiskSize},
                           Sized{"data_disk_size", &Instance::DataDiskSize}, Sized{"in_bw", &Instance::InBW},
                           Sized{"out_bw", &Instance::OutBW}, Sized{"nat_acl_limit", &Instance::NatACLLimit}}) {
    if (auto n = intFromAny({jsonMember(detail, col.key)})) {
      set.emplace_back(col.key, *n);
      inst.*col.field = *n;
    }
  }
  // The row and inst receive the encrypted form; the plain text leaves only through
  // out.RootPassword, for callers that need it. SyncInstanceUpstream below does not pass it on.
  if (auto password = firstText(detail, {"rootpassword", "root_password", "password"})) {
    const std::string stored = EncryptStoredSecret(*password);  // a failure ends the sync, nothing written
    set.emplace_back("root_password", stored);
    inst.RootPassword = stored;
    out.RootPassword = *password;
  }

  // The payload is merged at write time, under the row lock, so that blocks other writers stored
  // while the upstream answered are kept.
  const db::Time now = nowUTC();
  s.db.Transaction([&](db::Handle tx) {
    auto rows = db::Find<Instance>(tx, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {instance.ID, instance.UserID});
    // If the row is gone or belongs to another user by now, the transaction ends without a write.
    if (rows.empty()) return;
    const Instance& locked = rows.front();
    // The merge starts from the locked row and not from the instance passed in, which was read
    // before the upstream call. A stored payload that is no object counts as empty.
    Json merged = jsonObject(locked.UpstreamPayload).value_or(Json::object());
    http::JSONMemberIndex<Json> members(merged);  // the reply's members, however many, each found at once
    for (auto it = clean.begin(); it != clean.end(); ++it) {
      // Members are replaced whole at the top level; stored members the answer does not mention
      // stay.
      if (!ownedByAnotherWriter(it.key())) members[it.key()] = it.value();
    }
    // A copy, so set itself does not gain the two columns appended below.
    db::Assignments all = set;
    // The expiry is the term the customer paid this shop for: the upstream's own date (its term
    // with the shop, or one it never had) stays in the stored answer for staff, never the expiry.
    inst.ExpiresAt = locked.ExpiresAt;
    all.emplace_back("upstream_payload", jsonRawFromAny(merged).Value());
    all.emplace_back("updated_at", now);
    db::UpdateColumns<Instance>(tx, instance.ID, all);
    inst.UpstreamPayload = jsonRawFromAny(merged);
  });
  inst.UpdatedAt = now;

  // This is the upstream's answer alone, without the blocks of other writers that the stored
  // payload also holds.
  out.Payload = clean;
  // The status member is preferred over the power ones: for status "active" and power_status "off"
  // the label is 运行中.
  std::optional<std::string> word = firstText(detail, {"status", "power", "power_status"});
  out.Power = word ? upstreamPowerLabel(*word) : std::nullopt;
  std::tie(out.SecurityGroupID, out.SecurityGroupName) = upstreamSecurity(detail);
  return out;
}

// The status shown is the shop's own, which the sync does not change; the live power word is not
// part of this summary. Missing values appear as null, so the keys are the same for every
// instance.
Json newInstanceSummaryForSync(const Instance& instance, db::Time syncedAt) {
  return Json{{"id", instance.ID},
              {"status", instance.Status},
              {"main_ip", optionalJSON(instance.MainIP)},
              {"hostname", optionalJSON(instance.Hostname)},
              {"ssh_port", optionalJSON(instance.SSHPort)},
              {"expires_at", optionalTimeJSON(instance.ExpiresAt)},
              {"synced_at", db::FormatRFC3339(syncedAt)}};
}

// userInstance runs first, with the caller's id, so the upstream is asked only about an instance
// found for that user. synced_at is taken after the sync has returned, and the answer passes
// through customerUpstreamView before it is shown.
Json SyncInstanceUpstream(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  instanceUpstreamSyncResult sync = syncInstanceUpstream(s, instance);
  return Json{{"instance", newInstanceSummaryForSync(sync.instance, std::chrono::system_clock::now())},
              {"upstream", customerUpstreamView(sync.Payload)}};
}

// Makes no upstream request. upstream_payload is null when the row holds no JSON object, and
// updated_at is the time stored in the row, not the time of this read.
Json InstanceRealData(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  std::optional<Json> payload = jsonObject(instance.UpstreamPayload);
  return Json{{"instance_id", instance.ID},
              {"upstream_payload", payload ? customerUpstreamView(*payload) : Json(nullptr)},
              {"main_ip", optionalJSON(instance.MainIP)},
              {"hostname", optionalJSON(instance.Hostname)},
              {"ssh_port", optionalJSON(instance.SSHPort)},
              {"updated_at", db::FormatRFC3339(instance.UpdatedAt)}};
}

}  // namespace orv::commerce
