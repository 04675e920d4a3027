#pragma once
// What a provider of the provision worker works with, apart from the worker itself: the instance
// as a draft of its changes, how a provider's step ends (failure, pending, abandoned, stopped),
// the sent markers and the value functions every provider reads upstream replies with.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/column_text.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/upstream/pending_release.h"

namespace orv::jobs {

using commerce::Json;

// A provider failure: recorded in provision_log; final when not retryable or at the limit.
struct ProvisionFailure {
  std::string message;
  bool retryable = true;
  // The upstream itself reported the creation or purchase failed (a failed task, a host the
  // panel gave up): may end the instance even while the upstream holds something of it.
  bool definite = false;
};

// The instance left `provisioning` (refunded, cancelled) before a call that creates or pays, or
// while one was out: the pass ends there; a resource learned meanwhile is queued for release.
class ProvisionAbandoned : public std::runtime_error {
 public:
  ProvisionAbandoned() : std::runtime_error("instance left provisioning") {}
};

// The provider was stopped (the pass's stop token): nothing is concluded for the instance.
class ProvisionStopped : public std::runtime_error {
 public:
  ProvisionStopped() : std::runtime_error("provision stopped") {}
};

// The upstream has not finished yet: the instance stays `provisioning` with the provider's log
// and its recorded facts, and is picked up again after the interval. A pending pass is not
// counted as an attempt.
class ProvisionPending : public std::runtime_error {
 public:
  ProvisionPending() : std::runtime_error("provision pending") {}
};
// True when the error is a ProvisionPending or wraps one (std::throw_with_nested).
bool isProvisionPending(std::exception_ptr e);

// Payload keys of the sent markers: a create or payment request that went out (or may have)
// and whose answer is not on record yet.
inline constexpr const char* kDCIMCreateSent = commerce::kPayloadDCIMCreateSent;
inline constexpr const char* kZJMFSettleSent = commerce::kPayloadZJMFSettleSent;
inline constexpr const char* kZJMFCreditSent = commerce::kPayloadZJMFCreditSent;
inline constexpr const char* kZJMFSettlesNotFound = commerce::kPayloadZJMFSettlesNotFound;
inline constexpr const char* kPluginProvisionSent = commerce::kPayloadPluginProvisionSent;

// An instance as a provider sees it, with the columns and payload keys it has set so far.
struct ProvisionDraft {
  commerce::Instance instance;  // in memory; the columns below are what the provider changed
  Json ownPayload = Json::object();  // payload keys set by the provider (merged over the stored object)
  std::vector<std::string> erasedPayload;  // payload keys the provider removed
  std::vector<std::string> columns;  // changed column names, in first-change order

  void Touch(std::string_view column);
  void SetPayload(const std::string& key, Json value);
  void ErasePayload(const std::string& key);
};

// ---- value functions of the providers ----

// obj[key] when obj is an object holding it, else null.
inline const Json& jsonAt(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// A text trimmed (present when non-empty); numbers, booleans, objects, lists and null absent.
std::optional<std::string> stringValue(const Json& v);
// Integers; texts parsed as decimal integers; floats cut toward zero.
std::optional<std::int64_t> int64Value(const Json& v);
// RFC 3339 (fractions and zone optional; no zone: UTC) or "YYYY-MM-DDTHH:MM:SS"; nullopt for a
// date outside the range the server holds (commerce::civilTime).
std::optional<db::Time> timeValue(const Json& v);
bool valuePresent(const Json& v);
bool locationValuePresent(const Json& v);
// Present values; texts trimmed and cut before the first "|".
std::optional<Json> normalizeUpstreamValue(const Json& v);
std::string firstNonEmptyString(std::initializer_list<Json> values);
// The integer body status of a panel reply, 0 when there is none.
std::int64_t zjmfReplyStatus(const Json& body);
// Whole seconds, UTC, ending in "Z".
std::string rfc3339UTC(db::Time t);
// The decoded payload object; anything else an empty object.
Json upstreamPayloadMap(const commerce::Instance& inst);

// Upstream texts fitted to their columns (core/column_text.h).
using commerce::fitColumnText;
using commerce::fitMainIP;
using commerce::kHostnameChars;
using commerce::kMainIPChars;
using commerce::kProvisionLogChars;

// The instance's size columns by name (cpu, memory, system_disk_size, data_disk_size, in_bw,
// out_bw, ip_num, nat_acl_limit, traffic_quota, traffic_type), in that order.
std::vector<std::pair<const char*, std::optional<std::int64_t>>> instanceSizeColumns(const commerce::Instance& inst);

}  // namespace orv::jobs
