#pragma once
// Administration of cloud servers (`cloud_servers`): the upstream endpoints the shop sells from.
// List, read, save and delete, and a connectivity test of a stored or an unsaved server. The
// routes are built by AdminHandler::CloudServerRoutes (handlers.h).
//
// Requests use column names ({"name": ..., "hostname": ..., "password": ...}); the admin view
// uses the record's field names (ID, Name, ServerType, ...) plus has_password. The password is
// stored only as stored-secret cipher text and the cipher text is never answered.

#include <cstdint>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct AdminListQuery;

// The admin view: every field but PasswordEncrypted under its field name (times RFC 3339, unset
// nullable fields null), then has_password (the cipher text is not blank).
Json cloudServerMap(const CloudServer& server);

// An unsaved server built from a request payload: texts trimmed; server_type "dcim_cloud" and
// account_type "admin" when empty; hostname the first non-blank of hostname, host, base_url;
// port when it reads as an integer; secure/disabled by truthyAny; password_encrypted when given.
CloudServer cloudServerFromPayload(const Json& payload);

// {"items", "total", "limit", "offset"}; filters status and search (name, hostname, server_type);
// ordered by sort_order, newest first within one sort_order.
Json AdminListCloudServers(const Service& s, const AdminListQuery& lq);
// The admin view; HTTPError 404 "cloud server not found".
Json AdminGetCloudServer(const Service& s, std::int64_t id);
// Create (id 0) or update (id > 0) from a payload keyed by column names; answers the admin view.
// `password` (when not blank) is stored encrypted and never kept otherwise; a missing password
// keeps the stored one, unless the save changes a value the node's calls are made with
// (server_type, account_type, hostname, port, secure, username, user_prefix, client_id): then the
// stored password is cleared, so a stored secret is used only with the values it was entered for.
// 400 "cloud server name and hostname are required"; 400 for a hostname that is not a host name
// or address with an optional port; 400 for a key that names no writable column or a list/object
// value; 400 "invalid value for <key>: ..." for a port that is not a whole number from 0 to 65535,
// a sort_order that is not a whole number, a client_id that is not one of at least 1 (null
// clears it), a secure or disabled other than true/false/1/0, or a server_type other than
// dcim_cloud, zjmf_finance, dcim or dcimcloud as written (a blank one is dcim_cloud); 404 "cloud server not found" on update. A caller who is not `super_admin` changing any
// of those values (the password aside) of a node that live servers are bound to gets 403, nothing
// written.
Json AdminSaveCloudServer(const Service& s, std::string_view callerRole, std::int64_t id, const Json& payload);
// {"deleted": true, "id"}; 404 "cloud server not found". A node that live instances are bound to
// (cloud_server_id) carries their every action: 409 "cloud server is used by <n> live instances",
// nothing deleted, for any caller.
Json AdminDeleteCloudServer(const Service& s, std::int64_t id);
// Connectivity test of the stored server `id`, or (id 0) of the server the payload describes:
// {"ok", "status_code" (when the upstream answered), "message"}. ok is true for any HTTP status
// 200..499; a failed call gives ok false. The message is a fixed text (reachable, the failing
// status, or the stage that failed), never what the peer answered. Never writes to the database.
// 404 "cloud server not found"; 400 "cloud server hostname is required"; 400 for a hostname that
// is not a host name or address with an optional port.
Json AdminTestCloudServer(const Service& s, std::int64_t id, const Json& payload);

}  // namespace orv::commerce
