#pragma once
// SHA-256, HMAC-SHA256, MD5 and lower-case hex, shared by token signing, request signing,
// personal-data hashing and the signatures of upstream call-backs.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::auth {

using Digest256 = std::array<unsigned char, 32>;
using Digest128 = std::array<unsigned char, 16>;

Digest256 Sha256(std::string_view data);
// Only where a peer's protocol signs with MD5.
Digest128 Md5(std::string_view data);
// Throws std::runtime_error when OpenSSL refuses (it does not for valid input).
Digest256 HmacSha256(std::string_view key, std::string_view data);
std::string HexEncode(const unsigned char* data, std::size_t n);
template <std::size_t N>
std::string HexEncode(const std::array<unsigned char, N>& d) {
  return HexEncode(d.data(), d.size());
}

}  // namespace orv::auth
