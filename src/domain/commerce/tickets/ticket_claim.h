#pragma once
// Uploaded ticket images named by a message, and their claim by that message. A message names an
// image by a link of the shape ".../attachments/images/file/<token>" (or "thumbnail/<token>") in
// its text or in an attachment object's url-like members, or by an object's "token" or
// "attachment_token". The claim binds each named image to the ticket and message for good.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Calls `fn(token)` for every match of the image-link shape in `text`, left to right and without
// overlap. A plain scan: no recursion, whatever the length of the text.
template <class Fn>
void scanTicketImageTokens(std::string_view text, Fn&& fn);
// The tokens of the image links in a text, in order of appearance.
std::vector<std::string> ticketImageTokensIn(std::string_view text);

// The distinct tokens a message names, in ascending byte order.
std::vector<std::string> attachmentTokens(std::string_view content, const std::optional<Json>& attachments);

// What one message may carry: staff and the customer read it back on every view of the ticket.
inline constexpr std::size_t kMaxTicketAttachments = 20;
inline constexpr std::size_t kMaxTicketAttachmentTextBytes = 2048;

// The attachment list a message stores, bounded: at most kMaxTicketAttachments objects, each
// keeping only the members of an attachment object (the upload reply's ten, is_claimed,
// created_at, and attachment_token), each null, a flag, a number, or a text of at most
// kMaxTicketAttachmentTextBytes bytes; other members are left out. An object that names no
// uploaded image links only to http:// or https:// addresses (staff pages show its links as
// sent), its `path` to one or to a stored image path (kept in its clean "ticket-images/..." form).
// None stays none. Refusals are HTTPError 400: "ticket attachments must be at most 20",
// "invalid ticket attachment", "ticket attachment links must be http or https addresses".
std::optional<Json> boundedTicketAttachments(const std::optional<Json>& attachments);

// "/api/v1/tickets/attachments/images/<kind>/<token>" (kind "file" or "thumbnail").
std::string ticketAttachmentURL(std::string_view kind, std::string_view token);
// The upload reply's ten keys.
Json ticketImageUploadResponse(const TicketAttachment& a);
// The upload reply's keys plus is_claimed and created_at.
Json ticketAttachmentMap(const TicketAttachment& a);
// The uploader is this sender (type normalised; both ids absent counts as equal).
bool ticketAttachmentOwnedBy(const TicketAttachment& a, std::string_view senderType,
                             std::optional<std::int64_t> senderID);

// Inside the message's transaction: locks the named images in ascending token order, checks owner
// and claim, binds them to the ticket and message, and returns their attachment objects in token
// order. A message naming no image, or one sent by "system", gets `attachments` back unchanged
// ([] when absent). Refusals are HTTPError 400.
Json claimMessageAttachments(const Service& s, const Ticket& ticket, const TicketMessage& message,
                             std::string_view senderType, std::optional<std::int64_t> senderID,
                             std::string_view content, const std::optional<Json>& attachments);

// ---- template definition ----

template <class Fn>
void scanTicketImageTokens(std::string_view text, Fn&& fn) {
  constexpr std::string_view kStem = "attachments/images/";
  auto tokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::size_t pos = 0;
  while ((pos = text.find(kStem, pos)) != std::string_view::npos) {
    std::size_t at = pos + kStem.size();
    std::string_view rest = text.substr(at);
    std::size_t kind = 0;
    if (rest.starts_with("file/")) kind = 5;
    else if (rest.starts_with("thumbnail/")) kind = 10;
    std::size_t end = at + kind;
    while (kind != 0 && end < text.size() && tokenChar(text[end])) ++end;
    if (kind == 0 || end == at + kind) {
      ++pos;  // no match here; a later start may still match
      continue;
    }
    fn(text.substr(at + kind, end - at - kind));
    pos = end;
  }
}

}  // namespace orv::commerce
