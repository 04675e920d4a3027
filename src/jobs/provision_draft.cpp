/*
 * Holds a draft's pending changes and turns loosely typed upstream JSON into typed values. The
 * draft mutators keep two views in step: the instance in memory, which later reads see at once,
 * and the lists of touched columns and of set and erased payload keys, which say what changed. The
 * readers return nullopt or a fallback for input they cannot use instead of throwing on it.
 */
#include "jobs/provision_draft.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/provision/product_config.h"

namespace orv::jobs {

using commerce::Instance;

// ---- draft ----

void ProvisionDraft::Touch(std::string_view column) {
  // A linear search keeps each name once, at the position of its first change.
  if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.emplace_back(column);
}

// A key is in ownPayload or in erasedPayload, never both, so the last call for it wins. The column
// itself is not touched: payload changes are tracked by key.
void ProvisionDraft::SetPayload(const std::string& key, Json value) {
  Json payload = upstreamPayloadMap(instance);
  // Copied here because the value is moved from two lines below.
  payload[key] = value;
  instance.UpstreamPayload = commerce::jsonRawFromAny(payload);
  ownPayload[key] = std::move(value);
  erasedPayload.erase(std::remove(erasedPayload.begin(), erasedPayload.end(), key), erasedPayload.end());
}

void ProvisionDraft::ErasePayload(const std::string& key) {
  Json payload = upstreamPayloadMap(instance);
  payload.erase(key);
  instance.UpstreamPayload = commerce::jsonRawFromAny(payload);
  ownPayload.erase(key);
  // Recorded even when the payload did not hold the key, and only once.
  if (std::find(erasedPayload.begin(), erasedPayload.end(), key) == erasedPayload.end()) erasedPayload.push_back(key);
}

// Walks the chain of nested exceptions from the outermost inwards. A null pointer, at the start or
// as the innermost link, ends the walk with false.
bool isProvisionPending(std::exception_ptr e) {
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const ProvisionPending&) {
      return true;
    } catch (const std::nested_exception& n) {
      e = n.nested_ptr();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// ---- value functions ----

std::optional<std::string> stringValue(const Json& v) { return commerce::stringFromAny(v); }

std::optional<std::int64_t> int64Value(const Json& v) { return commerce::int64FromAny(v); }

std::optional<db::Time> timeValue(const Json& v) {
  const std::optional<std::string> text = stringValue(v);
  if (!text) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) {
    return std::nullopt;
  }
  // %n stored how many characters the date and time took, 19 for "2024-05-06T07:08:09", so rest
  // starts at the fraction or the zone.
  std::string_view rest = std::string_view(*text).substr(static_cast<std::size_t>(used));
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    std::int64_t scale = 100000000, value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000
      // nanoseconds. After nine digits scale is 0, and further digits are read but ignored.
      if (scale > 0) value += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    // A point with no digit after it makes the whole text unreadable.
    if (n == 1) return std::nullopt;
    frac = std::chrono::nanoseconds(value);
    rest.remove_prefix(n);
  }
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z" || rest.empty()) {
  } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // "+08:00" gives 480 minutes and "-05:30" gives -330.
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (rest.front() == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // The lower bounds must hold before the casts to unsigned, which would turn a negative into a
  // huge number.
  if (mo < 1 || d < 1 || h < 0 || mi < 0 || s < 0 || s > 60) return std::nullopt;
  // A leap second reads as the second before it. A date the server cannot hold is no date (never
  // wrapped round to another century).
  return commerce::civilTime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                             static_cast<unsigned>(mi), static_cast<unsigned>(std::min(s, 59)), frac.count(),
                             std::chrono::duration_cast<std::chrono::seconds>(offset).count())
      .time;
}

bool valuePresent(const Json& v) { return commerce::upstreamValuePresent(v); }

// Stricter than valuePresent: a numeric zero or the exact text "0" also counts as no location.
bool locationValuePresent(const Json& v) {
  if (!valuePresent(v)) return false;
  if (v.is_number()) return v.get<double>() != 0;
  return !(v.is_string() && v.get_ref<const std::string&>() == "0");
}

std::optional<Json> normalizeUpstreamValue(const Json& v) { return commerce::normalizeUpstreamValue(v); }

std::string firstNonEmptyString(std::initializer_list<Json> values) {
  for (const Json& v : values) {
    if (auto s = stringValue(v)) return *s;
  }
  return "";
}

// A missing status, an unreadable one and a real 0 all come back as 0, so callers cannot tell them
// apart.
std::int64_t zjmfReplyStatus(const Json& body) { return int64Value(jsonAt(body, "status")).value_or(0); }

std::string rfc3339UTC(db::Time t) {
  // The cast drops the fraction and does not round.
  return db::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Returns a separate copy: edits reach the instance only when written back, as SetPayload does.
Json upstreamPayloadMap(const Instance& inst) {
  return commerce::jsonObject(inst.UpstreamPayload).value_or(Json::object());
}

// Unset sizes stay in the list as nullopt, so its length and order do not depend on the instance.
std::vector<std::pair<const char*, std::optional<std::int64_t>>> instanceSizeColumns(const Instance& inst) {
  return {{"cpu", inst.CPU},
          {"memory", inst.Memory},
          {"system_disk_size", inst.SystemDiskSize},
          {"data_disk_size", inst.DataDiskSize},
          {"in_bw", inst.InBW},
          {"out_bw", inst.OutBW},
          {"ip_num", inst.IPNum},
          {"nat_acl_limit", inst.NatACLLimit},
          {"traffic_quota", inst.TrafficQuota},
          {"traffic_type", inst.TrafficType}};
}

}  // namespace orv::jobs
