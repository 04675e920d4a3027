// Image tokens of a message and their claim inside the message's transaction.

#include "domain/commerce/tickets/ticket_claim.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/url/parse.hpp>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_attachments.h"
#include "domain/commerce/tickets/ticket_model.h"

namespace orv::commerce {

namespace {

// A member's plain text: a text unchanged, a number in shortest decimal form, true or false;
// null and absent give "".
std::string memberText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return textForm(*it);
  return it->dump();
}

// The members an attachment object has; any other member of a sent object is left out.
constexpr std::string_view kAttachmentMembers[] = {
    "id",   "attachment_id", "token",        "name",       "url",        "thumbnail_url", "legacy_url",
    "path", "size",          "content_type", "is_claimed", "created_at", "attachment_token",
};
// The members that hold a link.
constexpr std::string_view kLinkMembers[] = {"url", "thumbnail_url", "legacy_url"};

bool oneOf(std::string_view key, const auto& keys) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// An http:// or https:// address with a host (a fragment allowed); the URI grammar leaves out
// blanks, quotes, angle brackets and control characters.
bool isWebAddress(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->host().empty()) return false;
  const std::string scheme = ToLowerASCII(parsed->scheme());
  return scheme == "http" || scheme == "https";
}

HTTPError invalidAttachment() { return HTTPError(400, "invalid ticket attachment"); }

// One sent object as stored: the attachment members only, each a bounded scalar; the links of an
// object that names no uploaded image checked.
Json boundedAttachment(const Json& sent) {
  if (!sent.is_object()) throw invalidAttachment();
  Json out = Json::object();
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (!oneOf(it.key(), kAttachmentMembers)) continue;
    const Json& v = it.value();
    if (v.is_object() || v.is_array() || v.is_binary()) throw invalidAttachment();
    if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxTicketAttachmentTextBytes) {
      throw invalidAttachment();
    }
    out[it.key()] = v;  // at most 13 members: a scan is the cheapest lookup
  }
  if (!attachmentTokens("", Json::array({out})).empty()) return out;  // replaced by the claim
  const HTTPError notWeb(400, "ticket attachment links must be http or https addresses");
  for (std::string_view key : kLinkMembers) {
    auto it = out.find(std::string(key));
    if (it != out.end() && !it->is_null() && !(it->is_string() && isWebAddress(it->get_ref<const std::string&>()))) {
      throw notWeb;
    }
  }
  if (auto it = out.find("path"); it != out.end() && !it->is_null()) {
    if (!it->is_string()) throw notWeb;
    const std::string& path = it->get_ref<const std::string&>();
    if (!isWebAddress(path)) {
      try {
        *it = normalizeTicketStoragePath(path);
      } catch (const HTTPError&) {
        throw notWeb;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<Json> boundedTicketAttachments(const std::optional<Json>& attachments) {
  if (!attachments) return std::nullopt;
  if (!attachments->is_array()) throw invalidAttachment();
  if (attachments->size() > kMaxTicketAttachments) {
    throw HTTPError(400, "ticket attachments must be at most " + std::to_string(kMaxTicketAttachments));
  }
  Json out = Json::array();
  for (const Json& sent : *attachments) out.push_back(boundedAttachment(sent));
  return out;
}

std::vector<std::string> ticketImageTokensIn(std::string_view text) {
  std::vector<std::string> out;
  scanTicketImageTokens(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

std::vector<std::string> attachmentTokens(std::string_view content, const std::optional<Json>& attachments) {
  std::set<std::string> tokens;
  auto add = [&](std::string_view token) { tokens.emplace(token); };
  scanTicketImageTokens(content, add);
  if (attachments && attachments->is_array()) {
    for (const Json& item : *attachments) {
      if (!item.is_object()) continue;
      for (const char* key : {"token", "attachment_token"}) {
        const std::string text = memberText(item, key);
        std::string_view t = TrimSpace(text);
        if (!t.empty()) add(t);
      }
      for (const char* key : {"url", "path", "thumbnail_url", "legacy_url"}) {
        scanTicketImageTokens(memberText(item, key), add);
      }
    }
  }
  return {tokens.begin(), tokens.end()};
}

std::string ticketAttachmentURL(std::string_view kind, std::string_view token) {
  std::string out = "/api/v1/tickets/attachments/images/";
  out += kind;
  out += '/';
  out += token;
  return out;
}

Json ticketImageUploadResponse(const TicketAttachment& a) {
  const std::string url = ticketAttachmentURL("file", a.Token);
  Json j = Json::object();
  j["id"] = a.ID;
  j["attachment_id"] = a.ID;
  j["token"] = a.Token;
  j["name"] = a.OriginalName.value_or("");
  j["url"] = url;
  j["thumbnail_url"] = ticketAttachmentURL("thumbnail", a.Token);
  j["legacy_url"] = url;
  j["path"] = a.StoragePath;
  j["size"] = a.Size;
  j["content_type"] = a.ContentType;
  return j;
}

Json ticketAttachmentMap(const TicketAttachment& a) {
  Json j = ticketImageUploadResponse(a);
  j["is_claimed"] = a.IsClaimed;
  j["created_at"] = db::FormatRFC3339(a.CreatedAt);
  return j;
}

bool ticketAttachmentOwnedBy(const TicketAttachment& a, std::string_view senderType,
                             std::optional<std::int64_t> senderID) {
  return a.UploadedByType == normalizeTicketActorType(senderType) && a.UploadedByID == senderID;
}

Json claimMessageAttachments(const Service& s, const Ticket& ticket, const TicketMessage& message,
                             std::string_view senderType, std::optional<std::int64_t> senderID,
                             std::string_view content, const std::optional<Json>& attachments) {
  Json unchanged = attachments ? *attachments : Json::array();
  // System messages (automatic replies, reopen notes) own no uploads: their links stay plain text.
  if (normalizeTicketActorType(senderType) == "system") return unchanged;
  std::vector<std::string> tokens = attachmentTokens(content, attachments);
  if (tokens.empty()) return unchanged;
  Json out = Json::array();
  for (const std::string& token : tokens) {  // ascending: concurrent claims lock in one order
    auto rows = db::Find<TicketAttachment>(s.db, "WHERE token = ? LIMIT 1 FOR UPDATE", {token});
    if (rows.empty()) throw HTTPError(400, "ticket attachment not found: " + token);
    TicketAttachment& a = rows.front();
    if (!ticketAttachmentOwnedBy(a, senderType, senderID)) throw HTTPError(400, "ticket attachment owner mismatch");
    if (a.IsClaimed && (a.TicketID != ticket.ID || a.MessageID != message.ID)) {
      throw HTTPError(400, "ticket attachment already claimed");
    }
    a.TicketID = ticket.ID;
    a.MessageID = message.ID;
    a.IsClaimed = true;
    db::UpdateColumns<TicketAttachment>(s.db, a.ID,
                                        {{"ticket_id", ticket.ID}, {"message_id", message.ID}, {"is_claimed", true}});
    out.push_back(ticketAttachmentMap(a));
  }
  return out;
}

}  // namespace orv::commerce
