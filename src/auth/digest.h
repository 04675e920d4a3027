#pragma once
// SHA-256, HMAC-SHA256 and lower-case hex, shared by token signing, request signing and
// personal-data hashing.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::auth {

using Digest256 = std::array<unsigned char, 32>;

Digest256 Sha256(std::string_view data);
// Throws std::runtime_error when OpenSSL refuses (it does not for valid input).
Digest256 HmacSha256(std::string_view key, std::string_view data);
std::string HexEncode(const unsigned char* data, std::size_t n);
inline std::string HexEncode(const Digest256& d) { return HexEncode(d.data(), d.size()); }

}  // namespace orv::auth
