#pragma once
// The stored-secret cipher that protects upstream passwords, instance root passwords and the
// secret fields of provision-interface configurations at rest.
//
// Stored form: standard base64 (padded) of nonce (12 random bytes) | AES-256-GCM ciphertext |
// tag (16 bytes), no associated data. The key is the SHA-256 digest of the token-signing secret
// of the configuration record (Bootstrap::JWTSecretKey), which the composition root hands to
// SetStoredSecretKey once at start, so flags, environment and .env all lead to the same key as
// the token signer. Texts written under an earlier key fail to decrypt.
//
//   SetStoredSecretKey(app->Config.JWTSecretKey);          // at start (tests: in SetUp)
//   std::string stored = EncryptStoredSecret(password);
//   std::string plain = decryptStoredSecret(stored);

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::commerce {

// Every failure of the cipher. what(): "stored secret key is not configured", "ciphertext too
// short", "plaintext is not utf8", "cipher: message authentication failed", or the base64
// decoder's "illegal base64 data at input byte N".
class StoredSecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Derives the key from the signing secret; an empty secret leaves the cipher unconfigured.
// Safe to call at any time; calls made while another thread encrypts see the old or the new key.
void SetStoredSecretKey(std::string_view signingSecret);

// A fresh nonce every call, so two encryptions of one text differ. An empty plaintext is
// encrypted like any other. Throws StoredSecretError.
std::string EncryptStoredSecret(std::string_view plaintext);
// Throws StoredSecretError.
std::string decryptStoredSecret(std::string_view text);

// Secret members inside JSON values (plugin configurations): every member that the schema's
// secret list names (settings/secret_keys.h), at any depth, is stored as the ciphertext of its
// JSON text, so numbers, lists and objects come back with their type. Opening needs no list: the
// cipher's tag tells a sealed text from any other, so a value sealed under an earlier list (or by
// an earlier rule) opens wherever it stands.
//
//   Json atRest = sealSecretMembers(config, secretKeys);   // throws StoredSecretError
//   Json inUse = unsealSecretMembers(atRest);              // never throws

// The ciphertext of the value's JSON text; a text that already is a ciphertext of the current key
// is kept as it is. Throws StoredSecretError.
std::string sealJsonValue(const nlohmann::ordered_json& value);
// The value behind a sealed text: the JSON it holds, or the plain text when it holds no JSON (a
// secret sealed as bare text). Not sealed under the current key: nullopt.
std::optional<nlohmann::ordered_json> unsealJsonValue(std::string_view text) noexcept;
// A copy with every member `marked` names sealed. Throws StoredSecretError when the cipher has no key.
nlohmann::ordered_json sealSecretMembers(nlohmann::ordered_json value, const std::vector<std::string>& marked);
// A copy with every member text (at any depth, list items included) that is sealed under the
// current key opened; everything else is left as it is.
nlohmann::ordered_json unsealSecretMembers(nlohmann::ordered_json value);

}  // namespace orv::commerce
