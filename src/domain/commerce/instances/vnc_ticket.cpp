// Console tickets: issuing and consuming.
#include "domain/commerce/instances/vnc_ticket.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "auth/token_maker.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/instance_sync.h"
#include "redis/redis.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// Turns an upstream console answer into what the browser receives, and later gives a stored
// console record back at most once. FetchInstanceVNC asks the upstream and passes the answer to
// issueVNCTicket, which either returns an http(s) address directly or writes a JSON record to
// Redis under a random ticket. consumeVNCTicket reads that record back and deletes it, so the two
// must agree on vncTicketKey and on the record's field names. The password is encrypted in the
// record but goes to the browser in plain form.
bool startsWithLower(std::string_view text, std::string_view prefix) {
  return ToLowerASCII(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string vncTicketKey(std::string_view ticket) { return redis::Key("vnc_ticket", ticket); }

std::string randomURLToken(int bytes) {
  // Checked before the cast below, which would turn a negative count into a huge size.
  if (bytes < 1) throw std::invalid_argument("invalid token length");
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1) {
    throw std::runtime_error("random source failed");
  }
  return auth::Base64URLEncode(raw);
}

std::optional<std::string> vncDialURL(std::string_view address) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"ws://", "ws://"}, {"wss://", "wss://"},
                          {"http://", "ws://"}, {"https://", "wss://"}}) {
    if (startsWithLower(address, from)) return std::string(to) + std::string(address.substr(from.size()));
  }
  return std::nullopt;
}

Json FetchInstanceVNC(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  requireActiveInstance(instance);
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  const upstreamCallResult r = fetchInstanceUpstreamPath(
      s, "/clouds/" + std::to_string(*instance.UpstreamID) + "/vnc", "POST", {}, instance);
  // A null, non-object or empty payload falls back to the whole body, for upstreams that put the
  // fields at the top level.
  return issueVNCTicket(s, userID, r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body, instance);
}

Json issueVNCTicket(const Service& s, std::int64_t userID, const Json& upstreamAnswer, const Instance& instance) {
  const std::string address = firstString(jsonMember(upstreamAnswer, "vnc_url"), jsonMember(upstreamAnswer, "url"),
                                          jsonMember(upstreamAnswer, "ws_url"), jsonMember(upstreamAnswer, "websocket_url"));
  // Only console addresses leave this function: anything but http(s) and ws(s) is refused here,
  // so that the bridge can never be aimed at another protocol.
  if (address.empty() || !vncDialURL(address)) throw HTTPError(502, "上游未返回 vnc_url");
  std::string password = plainText(jsonMember(upstreamAnswer, "vnc_pass"));
  if (password.empty()) password = plainText(jsonMember(upstreamAnswer, "password"));
  std::string provider(TrimSpace(plainText(jsonMember(upstreamAnswer, "provider"))));
  if (provider.empty()) provider = "dcim_cloud";
  const bool direct = address.starts_with("http://") || address.starts_with("https://");

  std::string ticket;
  if (!direct) {
    // Only the ticket path needs Redis; a direct address is answered without it.
    if (!s.redis) throw HTTPError(503, "VNC WebSocket 需要 Redis 保存一次性 ticket");
    ticket = randomURLToken(24);
    Json record{{"user_id", userID}, {"instance_id", instance.ID}};
    if (instance.UpstreamID) record["upstream_id"] = *instance.UpstreamID;
    record["vnc_url"] = address;
    // An empty password is stored as "" and not encrypted, so the reader can tell "no password"
    // from cipher text.
    record["vnc_pass"] = password.empty() ? std::string() : EncryptStoredSecret(password);
    redis::Client rc = s.redis;
    rc.Set(vncTicketKey(ticket), record.dump(), vncTicketTTL);
  }
  // A direct answer keeps the same keys, with an empty ticket and expires_in 0.
  Json out{{"ticket", ticket},
           {"expires_in", direct ? 0 : vncTicketTTL.count()},
           {"vnc_pass", password},
           {"password", jsonMember(upstreamAnswer, "password")},
           {"hostname", instance.Hostname ? Json(*instance.Hostname) : Json(nullptr)},
           {"instance_id", instance.ID}};
  if (direct) out["direct_url"] = address;
  out["connection_type"] = direct ? "direct_url" : "websocket";
  out["provider"] = provider;
  return out;
}

vncTicketData consumeVNCTicket(const Service& s, std::string_view ticket) {
  redis::Client rc = s.redis;
  // Reading and deleting are one command, so two requests with the same ticket cannot both get the
  // record. It is gone even when a check below throws.
  const std::optional<std::string> value = rc.GetDel(vncTicketKey(ticket));
  if (!value) throw std::runtime_error("vnc ticket not found");
  const Json record = http::ParseJSONOrDiscarded<Json>(*value);
  if (!record.is_object()) throw std::runtime_error("vnc ticket record is not an object");
  vncTicketData out;
  // Missing ids become 0 and a missing upstream id stays unset; only vnc_url is mandatory.
  out.UserID = int64FromAny(jsonMember(record, "user_id")).value_or(0);
  out.InstanceID = int64FromAny(jsonMember(record, "instance_id")).value_or(0);
  out.UpstreamID = int64FromAny(jsonMember(record, "upstream_id"));
  out.VNCURL = plainText(jsonMember(record, "vnc_url"));
  out.VNCPass = plainText(jsonMember(record, "vnc_pass"));
  if (out.VNCURL.empty()) throw std::runtime_error("vnc_url missing");
  return out;
}

}  // namespace orv::commerce
