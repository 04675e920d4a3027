#pragma once
// Personal data (real names, ID-card numbers): AES-256-GCM under SHA-256 of the token-signing
// secret, a keyed hash for duplicate checks, and the masks shown to users.
//
// Encrypted form: standard base64 (padded) of nonce (12 random bytes) | ciphertext | tag (16).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::identity {

// A value that is not in the encrypted form of this secret. what() is "decrypt secret failed"
// for short input and bad UTF-8, otherwise the reason (bad base64, failed authentication).
class DecryptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* kErrDecryptSecret = "decrypt secret failed";

// Throws std::runtime_error when the random source or the cipher fails.
std::string encryptSecret(std::string_view plaintext, std::string_view secret);
// Throws DecryptError.
std::string decryptSecret(std::string_view token, std::string_view secret);

// Trimmed value encrypted; blank gives nullopt; a value that already decrypts is returned as it is.
std::optional<std::string> EncryptOptional(std::string_view value, std::string_view secret);
// The plain text, or the input unchanged when it does not decrypt; blank gives nullopt.
std::optional<std::string> DecryptOptional(const std::optional<std::string>& value, std::string_view secret);
// Lower-case hex HMAC-SHA256(secret, upper-cased trimmed value); blank gives nullopt.
std::optional<std::string> DeterministicHash(std::string_view value, std::string_view secret);

// First character, then one "*" per further character ("*" for one character).
std::optional<std::string> MaskName(const std::optional<std::string>& value);
// 18 bytes: 6 + "********" + 4; 8 bytes or fewer: "****"; otherwise 4 + "****" + 4.
std::optional<std::string> MaskIDCard(const std::optional<std::string>& value);

}  // namespace orv::identity
