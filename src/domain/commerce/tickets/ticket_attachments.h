#pragma once
// Ticket image uploads and their serving. Images are stored in the database (core/stored_files.h)
// under the name ticket-images/YYYY/MM/DD/<ns>_<token12><ext>, with an optional "thumb_" sibling,
// so every server process serves what any of them took; rows in ticket_attachments hold that name
// as their storage path. An image an older release wrote to its attachment root (by default
// data/ticket-attachments in the working directory) under the same relative path is still served
// from there while the database holds no bytes of that name.

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/stored_files.h"
#include "http/message.h"
#include "http/multipart.h"

namespace orv::commerce {

inline constexpr std::string_view kTicketAttachmentRoot = "data/ticket-attachments";
inline constexpr std::int64_t maxTicketImageBytes = 5 * 1024 * 1024;

// Checks, stores (with a thumbnail where one applies) and records one uploaded image as unclaimed,
// in one transaction; the upload reply. `file` null: 400 "missing upload file".
Json UploadTicketImage(const Service& s, std::string_view uploaderType, std::int64_t userID,
                       const http::FormFile* file);

// The file to send for an image: `Stored` when its bytes are in the database, else `Path`.
struct TicketFileResponse {
  std::string Path;
  std::string Name;
  std::string ContentType;
  std::optional<StoredFile> Stored;
};

// The image (or its thumbnail when asked for and present) by token; 404 "attachment not found"
// when missing or, without the admin flag, not readable by the caller.
TicketFileResponse TicketAttachmentFile(const Service& s, std::int64_t userID, std::string_view token, bool admin,
                                        bool thumbnail, std::string_view root = kTicketAttachmentRoot);
// The same found by a stored path of an older link; 400 "invalid ticket image path" for a path
// outside ticket-images/.
TicketFileResponse TicketAttachmentFileByPath(const Service& s, std::int64_t userID, std::string_view rawPath,
                                              bool admin, bool thumbnail,
                                              std::string_view root = kTicketAttachmentRoot);

// A customer may read an own unclaimed upload, and an image claimed into an own ticket by a
// message the customer sees (not an internal note).
bool canUserReadTicketAttachment(const Service& s, std::int64_t userID, const TicketAttachment& a);
// Backslashes to slashes, one known prefix and leading slashes removed, cleaned lexically; the
// result begins "ticket-images/". Refusals are 400 "invalid ticket image path".
std::string normalizeTicketStoragePath(std::string_view raw);
// "thumb_" + the file name, in the same directory.
std::string ticketThumbnailPath(std::string_view imagePath);
// The uploaded name as kept: control characters removed, trimmed, at most 255 characters;
// empty when nothing is left.
std::string cleanTicketImageName(std::string_view name);
// inline; filename="<ASCII, no quotes or controls>"; filename*=UTF-8''<percent-encoded name>
std::string ticketContentDisposition(std::string_view name);

// Sends the file to send with the caching and safety headers of ticket images (HEAD, 304, 206); a
// stored file is read through `db`.
void serveTicketFile(const http::Request& req, http::Response& res, const TicketFileResponse& file,
                     const db::Handle& db);

}  // namespace orv::commerce
