#pragma once
// Console addresses for the browser. An http(s) address is handed out for direct use; a WebSocket
// address stays on the server, behind a one-time ticket in Redis that the bridge route
// (GET /api/v1/vnc/{ticket}) consumes:
//
//   Json answer = FetchInstanceVNC(s, userID, instanceID);  // {"ticket", "expires_in": 60, ...}
//   vncTicketData record = consumeVNCTicket(s, ticket);      // once only (GETDEL)

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::chrono::seconds vncTicketTTL{60};

struct vncTicketData {
  std::int64_t UserID = 0;
  std::int64_t InstanceID = 0;
  std::optional<std::int64_t> UpstreamID;
  std::string VNCURL;
  std::string VNCPass;  // stored-secret cipher text; "" without a password
};

// `vexa:vnc_ticket:<ticket>`
std::string vncTicketKey(std::string_view ticket);

// `bytes` random bytes as base64url without padding; std::invalid_argument "invalid token length"
// below 1.
std::string randomURLToken(int bytes);

// The caller's instance (upstream id required), its console asked for with POST
// /clouds/<upstream id>/vnc, answered through issueVNCTicket.
Json FetchInstanceVNC(const Service& s, std::int64_t userID, std::int64_t instanceID);

// The browser's answer for an upstream console answer (its data object, or the whole body). The
// address is the first non-blank of vnc_url, url, ws_url, websocket_url: "http://" or
// "https://" (exactly) is answered directly; ws(s) and upper-case http(s) are stored behind a
// ticket (503 "VNC WebSocket 需要 Redis 保存一次性 ticket" without Redis); no address or any other
// scheme is 502 "上游未返回 vnc_url".
Json issueVNCTicket(const Service& s, std::int64_t userID, const Json& upstreamAnswer, const Instance& instance);

// The record behind the ticket, removed in the same step. Throws std::runtime_error for a missing
// key, a record that does not decode, or one without vnc_url; Redis errors propagate.
vncTicketData consumeVNCTicket(const Service& s, std::string_view ticket);

// The WebSocket address to dial for a stored console address: http/https (any case) become
// ws/wss, ws/wss stay; none for any other scheme.
std::optional<std::string> vncDialURL(std::string_view address);

}  // namespace orv::commerce
