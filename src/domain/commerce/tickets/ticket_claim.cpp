// Image tokens of a message and their claim inside the message's transaction.

#include "domain/commerce/tickets/ticket_claim.h"

#include <algorithm>
#include <set>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"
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

}  // namespace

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
