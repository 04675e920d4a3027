#pragma once
// Serving a stored file to a browser (brand files, ticket images): streamed from disk with
// Last-Modified, conditional requests (304) and single byte ranges (206), and the headers that
// keep an uploaded file from ever running as a page of this site.

#include <string>
#include <string_view>

#include "http/message.h"

namespace orv::commerce {

struct BrandFile {
  std::string path;
  std::string contentType;
};

// What an SVG brand file may do when opened directly: nothing but show itself (no scripts, no
// fetches, no forms; inline styles only), in a sandbox.
inline constexpr std::string_view kSVGContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// X-Content-Type-Options: nosniff on every reply, and for SVG files the policy above, so that an
// uploaded file is never run as a page of this site.
void setBrandFileSafetyHeaders(http::Response& res, std::string_view contentType);

// Writes the file with Content-Type, Last-Modified, Accept-Ranges and the safety headers,
// answering If-Modified-Since (304) and a single "bytes=" range (206, or 416 when unsatisfiable).
// The body is streamed from the open file by the server: only the bytes of the reply are read,
// never the whole file per request.
void ServeBrandFile(const http::Request& req, http::Response& res, const BrandFile& file);

}  // namespace orv::commerce
