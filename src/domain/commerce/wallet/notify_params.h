#pragma once
// How the public call-back routes read a payment call-back: its parameters from the URL query,
// a URL-encoded form or a JSON body, and its headers.

#include <map>
#include <optional>
#include <string>

#include "domain/commerce/wallet/recharge.h"
#include "http/message.h"

namespace orv::commerce {

// Every query key with its first value; pairs that do not decode are skipped.
NotifyParams queryStringMap(const http::Request& req);

// The parameters of a call-back. Query values first; with a body, either the form fields (unless
// the Content-Type names JSON) or the members of a JSON object, over them; a body that left
// nothing is read as a JSON object whatever its Content-Type says. nullopt for a malformed form
// (query, body or Content-Type), which is answered 400.
std::optional<NotifyParams> gatherNotifyParams(const http::Request& req);

// Header name in canonical form ("content-type" -> "Content-Type") -> first value.
std::map<std::string, std::string> headerMap(const http::Request& req);

}  // namespace orv::commerce
