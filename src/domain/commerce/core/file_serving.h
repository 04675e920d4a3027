#pragma once
// Serving a stored file to a browser (brand files, ticket images): from the database (files of
// this release) or from disk (files an older release wrote there), with Last-Modified,
// conditional requests (304) and single byte ranges (206), and the headers that keep an uploaded
// file from ever running as a page of this site.

#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "domain/commerce/core/stored_files.h"
#include "http/message.h"

namespace orv::commerce {

// A file to send: `stored` when its bytes are in the database, else the file at `path`.
struct BrandFile {
  std::string path;
  std::string contentType;
  std::optional<StoredFile> stored;
};

// What an SVG brand file may do when opened directly: nothing but show itself (no scripts, no
// fetches, no forms; inline styles only), in a sandbox.
inline constexpr std::string_view kSVGContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// X-Content-Type-Options: nosniff on every reply, and for SVG files the policy above, so that an
// uploaded file is never run as a page of this site.
void setBrandFileSafetyHeaders(http::Response& res, std::string_view contentType);

// Writes the file with Content-Type, Last-Modified, Accept-Ranges and the safety headers,
// answering If-Modified-Since (304) and a single "bytes=" range (206, or 416 when unsatisfiable).
// Only the bytes of the reply are read, never the whole file per request: a file on disk is
// streamed from the open file by the server; the pieces of a stored file (read through `db`)
// are copied one at a time into an unlinked temporary file that the server streams the same way,
// so a reply holds one piece in memory, however large the file. A HEAD reply reads none.
void ServeBrandFile(const http::Request& req, http::Response& res, const BrandFile& file, const db::Handle& db = {});

}  // namespace orv::commerce
