#pragma once
// Shared by the HTTP and SMTP senders: one-time library set-up, handle ownership and the mapping
// of libcurl failures to net::Error. Not for use outside src/net.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/error.h"

namespace orv::net::detail {

// curl_global_init exactly once per process, before the first handle (thread-safe).
void EnsureCurlGlobal();

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle with the settings every transfer shares (no signals, error buffer).
EasyHandle NewEasy(char* error_buffer);

// Appends to a list, throwing on allocation failure.
void Append(Slist& list, const std::string& line);

// Throws net::Error(Other) when a setopt failed.
void Check(CURLcode code, std::string_view what);

// "host:port" of a URL (port defaulted by scheme, IPv6 hosts bracketed); "" when unparsable.
std::string HostPort(const std::string& url);
// The URL without query and fragment, for messages (query strings may carry signatures).
std::string Redacted(const std::string& url);

// The error kind of a failed transfer.
Error::Kind KindOf(CURLcode code);

}  // namespace orv::net::detail
