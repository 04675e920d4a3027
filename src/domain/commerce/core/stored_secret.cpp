/*
 * Turns secrets into base64 text with AES-256-GCM under one process-wide key, and back.
 * SetStoredSecretKey has to run first: encryption and decryption each take their own copy of that
 * key, and throw while there is none. The JSON helpers sit on top of this pair: sealing encrypts a
 * value's JSON text, and unsealing walks a document and replaces the strings that decrypt. Nothing
 * marks a string as sealed; a trial decryption decides, with the GCM tag as judge.
 */
#include "domain/commerce/core/stored_secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/json_body.h"
#include "settings/secret_keys.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::mutex key_mu;
// Guarded by key_mu. Empty means no key, which CurrentKey turns into an exception instead of
// falling back to a default.
std::optional<Key> configured_key;

// Returns a copy, so the lock is released before any cipher work and a key change midway cannot
// affect a call already running.
Key CurrentKey() {
  std::lock_guard<std::mutex> lock(key_mu);
  if (!configured_key) throw StoredSecretError("stored secret key is not configured");
  return *configured_key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx NewCtx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw StoredSecretError("cipher: out of memory");
  return ctx;
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The padding sign '=' also yields -1, so the decoder has to test for it separately.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void IllegalBase64(std::size_t at) {
  throw StoredSecretError("illegal base64 data at input byte " + std::to_string(at));
}

// Standard alphabet with required padding; line breaks are skipped. Errors name the offset of
// the offending byte in the input.
std::vector<unsigned char> DecodeBase64(std::string_view in) {
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  char quad[4];
  // Offsets in the input of the four characters held in quad; skipped line breaks mean they need
  // not be adjacent.
  std::size_t at[4];
  std::size_t n = 0;   // characters of the current quantum
  bool ended = false;  // a padded quantum closed the data
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (ended || (c != '=' && Base64Value(c) < 0)) IllegalBase64(i);
    quad[n] = c;
    at[n] = i;
    if (++n < 4) continue;
    n = 0;
    // Padding may fill the last place, or the last two; nothing may follow it.
    if (quad[0] == '=') IllegalBase64(at[0]);
    if (quad[1] == '=') IllegalBase64(at[1]);
    int pad = 0;
    if (quad[2] == '=') {
      if (quad[3] != '=') IllegalBase64(at[3]);
      pad = 2;
    } else if (quad[3] == '=') {
      pad = 1;
    }
    // Four 6-bit values form 24 bits, with padded places counted as 0. For "TQ==" the values 19,
    // 16, 0, 0 give 0x4D0000, and pad = 2 keeps only the top byte, 0x4D.
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<std::uint32_t>(k < 4 - pad ? Base64Value(quad[k]) : 0);
    out.push_back(static_cast<unsigned char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(bits));
    ended = pad > 0;
  }
  // Input that stops inside a quantum is reported at that quantum's first character. Empty input
  // passes and decodes to no bytes.
  if (n != 0) IllegalBase64(at[0]);
  return out;
}

// Every 3 bytes, or part of 3, become 4 characters: 28 bytes give 4 * (30 / 3) = 40.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is not
// in the returned count.
std::string EncodeBase64(const std::vector<unsigned char>& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. Narrowing them after E0 and F0 rules out overlong forms,
    // after ED surrogates, and after F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Has to precede the reads of the continuation bytes, which would otherwise run past the end
    // on a truncated sequence.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Hashes before taking the lock, so the lock covers only the assignment. An empty secret also
// clears a key set earlier.
void SetStoredSecretKey(std::string_view signingSecret) {
  std::optional<Key> key;
  if (!signingSecret.empty()) {
    key.emplace();
    SHA256(Bytes(signingSecret), signingSecret.size(), key->data());
  }
  std::lock_guard<std::mutex> lock(key_mu);
  configured_key = key;
}

std::string EncryptStoredSecret(std::string_view plaintext) {
  const Key key = CurrentKey();
  // GCM ciphertext is as long as its plaintext, so the buffer is sized once: a 5-byte secret takes
  // 12 + 5 + 16 = 33 bytes before base64.
  std::vector<unsigned char> out(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    throw StoredSecretError("crypto/rand: random source failed");
  }
  Ctx ctx = NewCtx();
  int len = 0;
  // The order is fixed: choose the cipher, set the nonce length, then supply key and nonce; the
  // tag exists only after the final step. The chain stops at the first call that fails.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, Bytes(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                out.data() + kNonceSize + plaintext.size()) == 1;
  if (!ok) throw StoredSecretError("cipher: encryption failed");
  return EncodeBase64(out);
}

std::string decryptStoredSecret(std::string_view text) {
  std::vector<unsigned char> data = DecodeBase64(text);
  const Key key = CurrentKey();
  if (data.size() <= kNonceSize) throw StoredSecretError("ciphertext too short");
  const StoredSecretError auth_failed("cipher: message authentication failed");
  // With 13 to 27 bytes there is no room for a whole tag, so this counts as failed authentication;
  // this check also keeps the subtraction below from wrapping. Exactly 28 bytes is a sealed empty
  // text.
  if (data.size() < kNonceSize + kTagSize) throw auth_failed;
  const std::size_t body = data.size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  unsigned char* dst = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx = NewCtx();
  int len = 0;
  // Update writes plaintext before anything is verified; only the final call compares the tag,
  // which must be set by then. The text may leave this function only after ok is known.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &len, data.data() + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                data.data() + kNonceSize + body) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) == 1;
  if (!ok) throw auth_failed;
  if (!ValidUTF8(dst, body)) throw StoredSecretError("plaintext is not utf8");
  return plain;
}

std::string sealJsonValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Sealing twice therefore does not wrap a text twice. A missing key is swallowed here too, but
    // EncryptStoredSecret below then throws for it.
    try {
      decryptStoredSecret(text);
      return text;  // already sealed under the current key
    } catch (const StoredSecretError&) {
    }
  }
  // A string is encrypted with its JSON quotes, which keeps the text "5" distinct from the number
  // 5 on opening. Invalid UTF-8 is replaced instead of making dump throw.
  return EncryptStoredSecret(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<nlohmann::ordered_json> unsealJsonValue(std::string_view text) noexcept {
  try {
    std::string plain = decryptStoredSecret(text);
    nlohmann::ordered_json v = http::ParseJSONOrDiscarded<nlohmann::ordered_json>(plain);
    if (v.is_discarded()) return nlohmann::ordered_json(std::move(plain));
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

nlohmann::ordered_json sealSecretMembers(nlohmann::ordered_json value, const std::vector<std::string>& marked) {
  settings::forEachSecretMember(value, marked, [](nlohmann::ordered_json& v) { v = sealJsonValue(v); });
  return value;
}

namespace {

// Looks only at children, so a document that is itself a bare string stays as it is. An opened
// value is not searched again, even when it holds strings that would decrypt.
void unsealIn(nlohmann::ordered_json& value) {
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) {
      if (member.is_string()) {
        if (auto plain = unsealJsonValue(member.get_ref<const std::string&>())) member = std::move(*plain);
      } else {
        unsealIn(member);
      }
    }
  }
}

}  // namespace

nlohmann::ordered_json unsealSecretMembers(nlohmann::ordered_json value) {
  unsealIn(value);
  return value;
}

}  // namespace orv::commerce
