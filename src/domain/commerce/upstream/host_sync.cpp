#include "domain/commerce/upstream/host_sync.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "auth/digest.h"
#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/column_text.h"
#include "domain/commerce/core/form_values.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/secrets.h"
#include "domain/commerce/upstream/unbound_hosts.h"
#include "http/json_body.h"
#include "response/json_text.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kPayloadBlock = "zjmf_downstream_host_sync";
constexpr std::string_view kTokenPrefix = "zjmf-downstream";
constexpr std::string_view kCallbackKeyPrefix = "downstream_";

std::mutex tokenKeyMutex;
std::string& tokenKey() {
  static std::string key;
  return key;
}

const Json& field(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Whether the panel's check before this shop's first purchase (kept as "zjmf_check_not_bought")
// named the host: it existed before the purchase, so it is another's whatever names it later.
bool namedBeforePurchase(const Json& upstreamPayload, std::int64_t hostID) {
  const Json& check = field(upstreamPayload, "zjmf_check_not_bought");
  const Json& data = field(check, "data");
  for (const Json* named : {&field(data, "hostid"), &field(data, "host_id"), &field(check, "hostid"),
                            &field(check, "host_id")}) {
    const Json list = named->is_array() ? *named : Json::array({*named});
    for (const Json& id : list) {
      if (remoteObjectID(id) == hostID) return true;
    }
  }
  return false;
}

// Whether the shop's purchase of a host for the instance went out: its settle's sent marker, the
// panel's answer to it, or a settle a check once showed had bought nothing, is on record.
bool purchaseSent(const Json& upstreamPayload) {
  for (std::string_view key : {std::string_view(kPayloadZJMFSettleSent), std::string_view("zjmf_settle"),
                               std::string_view(kPayloadZJMFSettlesNotFound)}) {
    const auto it = upstreamPayload.find(key);
    if (it != upstreamPayload.end() && !it->is_null()) return true;
  }
  return false;
}

std::string toUpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// ---- reply ----

void writeJSON(http::Response& res, int status, const Json& value) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.WriteHeader(status);
  res.Write(response::EscapeHTMLInJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
  res.Write("\n");
}

void writeLegacySync(http::Response& res, const std::string& message) {
  writeJSON(res, 200, Json{{"msg", message}, {"status", 400}});
}

// ---- canonical JSON ----

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there does not start one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned b = at(i);
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(i + 1) ? 2 : 0;
  if (b < 0xF0) {
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b < 0xF5) {
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void appendCanonicalString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u00%02x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void appendCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::string_view> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key());
      std::sort(keys.begin(), keys.end());
      out.push_back('{');
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k > 0) out.push_back(',');
        appendCanonicalString(out, keys[k]);
        out.push_back(':');
        appendCanonical(out, *v.find(keys[k]));
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array:
      out.push_back('[');
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (k > 0) out.push_back(',');
        appendCanonical(out, v[k]);
      }
      out.push_back(']');
      return;
    case Json::value_t::string:
      appendCanonicalString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        out += buf;
      } else {
        out += v.dump();
      }
      return;
    }
    default:  // integers, booleans, null
      out += v.dump();
  }
}

// ---- digests ----

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- replay ----

// Records the push's rand_str as used by the instance, whose row the caller holds locked. A
// rand_str seen before, or still held by a block stored before the table existed, is refused.
void consumeRandStr(const db::Handle& tx, const Instance& inst, const std::string& randStr) {
  if (const std::optional<Json> stored = jsonObject(inst.UpstreamPayload)) {
    if (stringAny(field(field(*stored, kPayloadBlock), "rand_str")) == randStr) throw HTTPError(400, "rand_str already used");
  }
  const std::string digest = auth::HexEncode(auth::Sha256(randStr));
  // The row lock orders the pushes of one instance, so the look-up and the insert do not race;
  // the unique key stays the last word.
  if (tx.QueryRow("SELECT 1 FROM downstream_sync_nonces WHERE instance_id = ? AND rand_str_sha256 = ?",
                  {inst.ID, digest})) {
    throw HTTPError(400, "rand_str already used");
  }
  try {
    tx.Exec("INSERT INTO downstream_sync_nonces (instance_id, rand_str_sha256) VALUES (?, ?)", {inst.ID, digest});
  } catch (const db::Error& e) {
    if (e.IsDuplicateKey()) throw HTTPError(400, "rand_str already used");
    throw;
  }
}

Json stripCallbackWalk(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(stripCallbackWalk(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  http::JSONMemberIndex<Json> members(out);
  for (const auto& [key, member] : value.items()) {
    const std::string lower = ToLowerASCII(key);
    if (lower == "signature" || lower == "rand_str" || std::string_view(lower).starts_with(kCallbackKeyPrefix)) continue;
    members[key] = stripCallbackWalk(member);
  }
  return out;
}


}  // namespace

// ---- handler ----

http::Handler SyncHostHandler(std::shared_ptr<DownstreamHandler> h) {
  return [h](http::Request& req, http::Response& res) {
    std::optional<Json> payload = downstreamPayload(req);
    if (!payload) {
      writeLegacySync(res, "invalid payload");
      return;
    }
    try {
      if (!h->service) throw ErrDatabaseDisabled();
      writeJSON(res, 200, SyncDownstreamHost(*h->service, *payload));
    } catch (...) {
      const std::string text = ErrorText(std::current_exception());
      if (h->logger) h->logger->Warn("downstream host sync rejected", {{"error", text}});
      writeLegacySync(res, text);
    }
  };
}

std::optional<Json> downstreamPayload(const http::Request& req) {
  if (req.body.size() > kMaxDownstreamBody) return std::nullopt;
  if (ToLowerASCII(req.headers.Get("Content-Type")).find("application/json") != std::string::npos) {
    Json v = http::ParseJSONOrDiscarded<Json>(req.body);
    if (v.is_discarded()) return std::nullopt;
    if (v.is_null()) return Json::object();
    if (!v.is_object()) return std::nullopt;
    return v;
  }
  return parseForm(req.body);
}

// ---- the push ----

Json SyncDownstreamHost(const Service& s, const Json& payload) {
  s.requireDB();
  const auto id = int64FromAny(field(payload, "id"));
  if (!id || *id <= 0) throw HTTPError(400, "invalid downstream id");

  return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    std::optional<Instance> inst;
    try {
      std::vector<Instance> rows = db::Find<Instance>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {*id});
      if (!rows.empty()) inst = std::move(rows.front());
    } catch (const std::exception& e) {
      // A failed read is answered like a missing row; keep the cause in the log.
      if (s.logger) s.logger->Warn("downstream host sync instance read failed", {{"instance_id", *id}, {"error", e}});
    }
    // An unknown id is answered like a bad signature, so that ids cannot be probed.
    if (!inst) throw HTTPError(400, "signature invalid");

    const std::string stored(TrimSpace(inst->DownstreamToken.value_or("")));
    const std::string token = stored.empty() ? std::string(TrimSpace(stableDownstreamToken(*inst))) : stored;
    if (!validDownstreamSignature(payload, token)) throw HTTPError(400, "signature invalid");
    consumeRandStr(tx, *inst, stringAny(field(payload, "rand_str")));

    db::Assignments set;
    if (stored.empty()) set.emplace_back("downstream_token", token);

    Json upstreamPayload = jsonObject(inst->UpstreamPayload).value_or(Json::object());
    // The host id is not signed: once the instance is bound to a host, a push cannot move it.
    std::optional<std::int64_t> upstreamID;
    if (inst->UpstreamID && *inst->UpstreamID > 0) upstreamID = inst->UpstreamID;
    // 0, "0" and "" name no host; anything else names one by its whole id or is refused (never
    // truncated into the id of another host).
    const Json& hostField = field(payload, "host_id");
    const std::string hostText = stringAny(hostField);
    const bool namesHost = !hostText.empty() && hostText != "0";
    if (namesHost && !remoteObjectID(hostField)) throw HTTPError(400, "invalid host_id");

    // A panel speaks for a host only once this shop bought one for the instance: the instance is
    // bound, or its purchase went out. Before that the signature proves nothing about the host (a
    // shop restored or reinstalled issues the same ids, and so the same tokens, again), nor after
    // it for a host the panel already named before it: the push is kept apart for staff, and
    // neither the host nor its address, name, port or status is taken.
    const std::optional<std::int64_t> named = namesHost ? remoteObjectID(hostField) : std::nullopt;
    if (!upstreamID && (!purchaseSent(upstreamPayload) || (named && namedBeforePurchase(upstreamPayload, *named)))) {
      Json block = sanitizeDownstreamPayload(payload);
      block["received_at"] = db::FormatLocalRFC3339(std::chrono::system_clock::now());
      upstreamPayload[std::string(kUnboughtPayloadBlock)] = std::move(block);
      set.emplace_back("upstream_payload", jsonRawFromAny(upstreamPayload).Value());
      db::UpdateColumns<Instance>(tx, inst->ID, set);
      if (s.logger) s.logger->Warn("downstream host sync before any purchase; nothing bound", {{"instance_id", inst->ID}});
      return Json{{"msg", "sync success"}, {"status", 200}};
    }

    if (const std::optional<std::int64_t> hostID = named) {
      if (upstreamID && *upstreamID != *hostID) {
        // Another host for an instance whose earlier settle the panel's check did not find: the
        // panel shows what that settle bought. It is not bound and nothing of it is taken; a
        // person cancels it at the panel. Any other host stays refused.
        if (!earlierSettlesNotFound(upstreamPayload) || namedBeforePurchase(upstreamPayload, *hostID) ||
            !inst->CloudServerID || liveUpstreamHolder(tx, inst->ID, *inst->CloudServerID, *hostID)) {
          throw HTTPError(400, "host_id mismatch");
        }
        handOverUnboundZJMFHost(s.withDB(tx), *inst, *hostID, "魔方财务推送的主机状态");
        if (!set.empty()) db::UpdateColumns<Instance>(tx, inst->ID, set);
        return Json{{"msg", "sync success"}, {"status", 200}};
      }
      if (!upstreamID) set.emplace_back("upstream_id", *hostID);
      upstreamID = hostID;
    }
    // Fitted to their columns: a host name or address list too long for one never costs the push
    // the status it carries (the push is kept whole in the payload).
    if (std::string hostname = stringAny(field(payload, "hostname")); !hostname.empty()) {
      set.emplace_back("hostname", fitColumnText(hostname, kHostnameChars));
    }
    for (const char* key : {"mainip", "main_ip", "ip"}) {
      std::string ip = stringAny(field(payload, key));
      if (!ip.empty()) {
        set.emplace_back("main_ip", fitMainIP(ip));
        break;
      }
    }
    for (const char* key : {"port", "ssh_port"}) {
      const Json& v = field(payload, key);
      if (v.is_null()) continue;
      if (auto port = int64FromAny(v); port && *port > 0) set.emplace_back("ssh_port", *port);
      break;  // the first present port decides, valid or not
    }
    const std::string current(TrimSpace(inst->Status));
    const std::string status = forwardDownstreamStatus(current, TrimSpace(inst->SuspendType.value_or("")),
                                                       downstreamStatus(field(payload, "domainstatus")));
    if (!status.empty()) {
      set.emplace_back("status", status);
      // Only the upstream's own suspension is marked as such, so that only it is lifted by a push.
      if (status == "suspended" && current == "active") set.emplace_back("suspend_type", std::string(kUpstreamSuspendType));
      if (status == "active" && current == "suspended") set.emplace_back("suspend_type", db::Value());
      set.emplace_back("provision_log", status == "active" && upstreamID
                                            ? "zjmf downstream sync active host_id=" + std::to_string(*upstreamID)
                                            : "zjmf downstream sync status=" + status);
    }

    // One host, one live instance: a host id that another live instance of the node holds is not
    // bound to this one (409, nothing written).
    requireUnheldUpstreamBinding(tx, inst->ID, InstanceBinding{inst->Status, inst->CloudServerID, inst->UpstreamID, std::nullopt},
                                 InstanceBinding{status.empty() ? inst->Status : status, inst->CloudServerID, upstreamID,
                                                 std::nullopt});

    Json block = sanitizeDownstreamPayload(payload);
    block["received_at"] = db::FormatLocalRFC3339(std::chrono::system_clock::now());
    upstreamPayload[std::string(kPayloadBlock)] = std::move(block);
    set.emplace_back("upstream_payload", jsonRawFromAny(upstreamPayload).Value());

    db::UpdateColumns<Instance>(tx, inst->ID, set);
    // A host the panel reports gone ends the server here with its paid disks, as any release does.
    if (status == "terminated") endPaidDisksOfReleasedInstance(tx, inst->ID, "上游报告主机已删除");
    return Json{{"msg", "sync success"}, {"status", 200}};
  });

}

bool validDownstreamSignature(const Json& payload, const std::string& token) {
  if (token.empty()) return false;
  const std::string signature = toUpperASCII(stringAny(field(payload, "signature")));
  const std::string randStr = stringAny(field(payload, "rand_str"));
  const Json& id = field(payload, "id");
  if (signature.empty() || randStr.empty() || id.is_null()) return false;

  std::vector<Json> candidates{Json(stringAny(id))};
  if (auto n = int64FromAny(id)) candidates.emplace_back(*n);
  for (const Json& candidate : candidates) {
    Json signedObject{{"id", candidate}, {"rand_str", randStr}, {"token", token}};
    if (equalConstantTime(phpJSONMD5(signedObject), signature)) return true;
  }
  return false;
}

std::string phpJSONMD5(const Json& object) {
  std::string text;
  appendCanonical(text, object);
  return toUpperASCII(auth::HexEncode(auth::Md5(text)));
}

void SetDownstreamTokenKey(std::string_view signingSecret) {
  std::lock_guard lock(tokenKeyMutex);
  tokenKey() = std::string(signingSecret);
}

std::string stableDownstreamToken(const Instance& instance) {
  std::string secret;
  {
    std::lock_guard lock(tokenKeyMutex);
    secret = tokenKey();
  }
  if (secret.empty()) return "";
  const std::string message = std::string(kTokenPrefix) + ":" + std::to_string(instance.ID) + ":" +
                              std::to_string(instance.OrderID) + ":" + std::to_string(instance.ProductID);
  return auth::HexEncode(auth::HmacSha256(secret, message)).substr(0, 32);
}

std::string downstreamStatus(const Json& value) {
  const std::string word = ToLowerASCII(stringAny(value));
  if (word == "active") return "active";
  if (word == "failed" || word == "fraud") return "provision_failed";
  if (word == "deleted" || word == "cancelled") return "terminated";
  if (word == "suspended") return "suspended";
  return "";
}

std::string forwardDownstreamStatus(std::string_view current, std::string_view suspendType, const std::string& pushed) {
  if (pushed.empty() || (current != "active" && current != "suspended")) return "";
  if (pushed == "provision_failed") return "";
  if (pushed == "active" && current == "suspended" && suspendType != kUpstreamSuspendType) return "";
  return pushed;
}

Json sanitizeDownstreamPayload(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  return stripCallbackSecrets(stripSecrets(payload));
}

Json stripCallbackSecrets(const Json& value) { return stripCallbackWalk(value); }

std::string stringAny(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
  }
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return std::string(TrimSpace(textForm(value)));
}

}  // namespace orv::commerce
