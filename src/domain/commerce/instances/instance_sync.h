#pragma once
// Live reads of an instance at its upstream, the sync that copies the upstream detail into the
// instance row, and the stored-data view.
//
//   upstreamCallResult r = fetchInstanceUpstreamPath(s, "/clouds/12/nat_acl?page=1", "GET", {}, inst);
//   instanceUpstreamSyncResult sync = syncInstanceUpstream(s, inst, steady_clock::now() + 8s);
//
// The stored upstream_payload is an object of named blocks shared by several writers; the sync
// sets only the top-level keys of the (secret-free) upstream answer, never a key another writer
// owns (checkout and restock markers, provisioning blocks, host-sync, plugin actions), re-reading
// the object under the row lock when it writes, so every other writer's block survives. The
// expiry is never written: the paid term is the shop's own, and the upstream's date is kept in
// the stored answer for staff to see.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

struct instanceUpstreamSyncResult {
  Instance instance;                         // as the sync left it (written columns applied)
  Json Payload = Json::object();             // the upstream answer without secrets
  std::optional<std::string> Power;          // power label of the upstream status
  std::optional<Json> SecurityGroupID;       // number or text, as the upstream sent it
  std::optional<std::string> SecurityGroupName;
  std::optional<std::string> RootPassword;   // in clear; never stored in this form
};

// One live call on the instance's upstream resource. HTTPError 400 "instance has no upstream
// resource" / "instance has no cloud server" before any call; the errors of submitUpstreamPath
// unchanged; a reply outside 2xx is HTTPError 502 "upstream returned HTTP <code>: <body trimmed,
// first 200 bytes>".
upstreamCallResult fetchInstanceUpstreamPath(const Service& s, std::string_view path, std::string_view method,
                                             const UpstreamPayload& payload, const Instance& instance,
                                             UpstreamDeadline earlier = std::nullopt);

// GET /clouds/<upstream id>, then one short transaction that writes the usable values into the
// row (id and owner). Nothing is written when the call or the password encryption fails.
instanceUpstreamSyncResult syncInstanceUpstream(const Service& s, const Instance& instance,
                                                UpstreamDeadline earlier = std::nullopt);

// The owner's sync: {"instance": summary, "upstream": customerUpstreamView of the answer}.
Json SyncInstanceUpstream(const Service& s, std::int64_t userID, std::int64_t instanceID);
// {"id","status","main_ip","hostname","ssh_port","expires_at","synced_at"}
Json newInstanceSummaryForSync(const Instance& instance, db::Time syncedAt);
// What the last sync or provisioning stored: {"instance_id","upstream_payload" (the customer's
// view of the stored object),"main_ip","hostname","ssh_port","updated_at"}; no upstream call.
Json InstanceRealData(const Service& s, std::int64_t userID, std::int64_t instanceID);

// ---- pure helpers of the sync ----

// Every member whose name is secret (stripSecrets) removed, at any depth and inside lists.
Json sanitizeInstanceUpstreamPayload(const Json& payload);
// The payload with the first object among host_data, host, cloud merged over it.
Json upstreamDetail(const Json& payload);
// Trimmed and lower-cased: on/running/active 运行中, off/stopped 已关机, init/provisioning 创建中,
// wait_reboot 等待重启, wait/pending 等待中, suspend/suspended 已暂停, paused 已挂起; any other
// word itself; none when blank.
std::optional<std::string> upstreamPowerLabel(std::string_view word);
// (id, name) of the security group named in an upstream detail; an id of "", "0" or null is none.
std::pair<std::optional<Json>, std::optional<std::string>> upstreamSecurity(const Json& detail);
// Seconds since 1970 (> 0), an RFC 3339 time with zone, "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD"
// (both UTC); none otherwise.
std::optional<db::Time> upstreamExpiry(const Json& value);
// The first value giving an integer: numbers truncated toward zero, texts by their leading
// (signed) digits after trimming; null, blank texts, booleans and other kinds skipped.
std::optional<std::int64_t> intFromAny(std::initializer_list<Json> values);

}  // namespace orv::commerce
