#pragma once
// The host-sync call-back of ZJMF finance panels (POST /api/host/sync). When an instance is
// provisioned at a panel as its downstream reseller, the panel pushes the host's state here,
// signed with the instance's token: MD5 over {"id", "rand_str", "token"} in PHP's json_encode
// form. An accepted push copies host id, name, address, port and status into the instance and
// keeps the received record in the block "zjmf_downstream_host_sync" of its upstream payload.
//
// The reply is always HTTP 200 with {"msg", "status"}: 200 "sync success", or 400 and the reason.

#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "http/message.h"

namespace orv::commerce {

// The handler of POST /api/host/sync (no guard: the signature is the only check).
http::Handler SyncHostHandler(std::shared_ptr<DownstreamHandler> h);

// The pushed payload as one object: JSON when the Content-Type holds "application/json" (null
// reads as {}), else URL-encoded form fields, first value of each, as texts (empty body: {}).
// nullopt for an unreadable body.
std::optional<Json> downstreamPayload(const http::Request& req);

// Applies one push; returns {"msg": "sync success", "status": 200}. Refusals are HTTPError
// (400 "invalid downstream id", 400 "signature invalid" also for an unknown instance, so that ids
// cannot be probed; 503 with the database off); a failed update propagates as it is. One
// transaction: the row is locked, its payload re-read and only the call-back's block replaced.
//
// The signature covers only id, rand_str and token, so the rest of a push is trusted only as far
// as these rules allow; a refusal writes nothing:
//  - each rand_str is accepted once per instance (kept in downstream_sync_nonces; the rand_str of
//    a block stored before that table existed counts as used): 400 "rand_str already used";
//  - an instance that has an upstream id keeps it: a different host_id is 400 "host_id mismatch",
//    except where the instance's payload lists settles the panel's check showed had bought nothing
//    (zjmf_settles_not_found) and the host was neither named before the purchase nor is held by
//    another live instance: then the panel shows what an earlier settle bought, and the push is
//    answered "sync success" having written nothing of the host to the instance (only the stored
//    token, as below): the host is handed to a person (handOverUnboundZJMFHost, unbound_hosts.h);
//  - an instance neither bound to a host nor with its purchase sent (the settle's marker or answer,
//    zjmf_settle_sent / zjmf_settle, or zjmf_settles_not_found), or one not bound that is pushed a host the panel's check named
//    before that purchase (zjmf_check_not_bought), takes nothing of the push: no host id, address,
//    name, port or status; the push is kept in kUnboughtPayloadBlock (not shown to the customer)
//    and answered "sync success".
//
// Statuses only move forward: an instance in `provisioning` is left to the provision worker
// (which alone releases rewards and settlements); ended instances (terminated, deleted,
// cancelled, canceled, failed, provision_failed) never change; active and suspended ones take
// active, suspended and terminated, never a provisioning failure. A suspension pushed to an active
// instance is marked suspend_type "upstream", and "active" lifts only such a suspension. A host
// pushed deleted or cancelled ends the instance's paid disks in the push's transaction
// (endPaidDisksOfReleasedInstance).
Json SyncDownstreamHost(const Service& s, const Json& payload);

// The block a push to an instance with no purchase on record is kept in, for staff.
inline constexpr std::string_view kUnboughtPayloadBlock = "zjmf_downstream_host_sync_unbought";

// The suspend_type of a suspension the upstream panel pushed.
inline constexpr std::string_view kUpstreamSuspendType = "upstream";

// True when `signature` (any letter case) is phpJSONMD5 of {"id", "rand_str", "token"} with the
// id as the text form of `id` or, when it reads as an integer, as that number. False for an
// empty token, signature or rand_str, or a missing id.
bool validDownstreamSignature(const Json& payload, const std::string& token);

// MD5 of the canonical JSON text of a value (keys sorted, no white space, PHP-compatible string
// escaping: <>& as \u00XX, '/' and non-ASCII kept raw, invalid UTF-8 as \ufffd), 32 upper-case
// hex digits.
std::string phpJSONMD5(const Json& object);

// The per-instance call-back token: HMAC-SHA256 keyed with the token-signing secret of the
// configuration over "zjmf-downstream:<id>:<order id>:<product id>", the first 32 lower-case hex
// digits. Empty while no secret is set. Provisioning registers the same token upstream.
std::string stableDownstreamToken(const Instance& instance);
// The signing secret of the call-back tokens (Bootstrap::JWTSecretKey), handed over at start
// like SetStoredSecretKey; safe to call at any time.
void SetDownstreamTokenKey(std::string_view signingSecret);

// The status a push may give an instance now in `current` (suspended with `suspendType`); "" for
// no change. "active" lifts only a suspension of kUpstreamSuspendType, never an administrator's,
// the owner's or the lifecycle's.
std::string forwardDownstreamStatus(std::string_view current, std::string_view suspendType, const std::string& pushed);

// Bodies above this size are refused as "invalid payload": the route is open to anyone.
inline constexpr std::size_t kMaxDownstreamBody = 64 * 1024;

// Instance status for an upstream domainstatus (any case): active, provision_failed (failed,
// fraud), terminated (deleted, cancelled), suspended; "" for anything else (no change).
std::string downstreamStatus(const Json& value);

// A copy of the payload without secret fields (stripSecrets: any key ending in password, passwd
// or pass, in any letter case, at any depth) and without the call-back's own secrets
// (stripCallbackSecrets).
Json sanitizeDownstreamPayload(const Json& payload);

// A copy without the members that prove or set up call-backs: "signature", "rand_str" and every
// key beginning with "downstream_" (any letter case, at any depth). Neither a push nor a stored
// panel reply keeps them: a customer who read them could sign or replay pushes.
Json stripCallbackSecrets(const Json& value);

// The trimmed text form of a value; "" for null. Whole JSON numbers print as plain digits.
std::string stringAny(const Json& value);

}  // namespace orv::commerce
