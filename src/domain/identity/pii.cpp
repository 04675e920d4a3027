#include "domain/identity/pii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <vector>

#include "auth/digest.h"
#include "domain/identity/validation.h"

namespace orv::identity {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::array<unsigned char, 32> KeyOf(std::string_view secret) {
  std::array<unsigned char, 32> key{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key.data());
  return key;
}

std::string Base64Encode(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Standard alphabet, padding required.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' only as the last one or two characters.
    if (c == '=') ok = i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!ok) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

bool ValidUTF8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] >> 6) != 2) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Code points of a valid UTF-8 text (stray bytes count as one each).
std::vector<std::string_view> Runes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) {
        len = 1;
        break;
      }
    }
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string encryptSecret(std::string_view plaintext, std::string_view secret) {
  auto key = KeyOf(secret);
  std::vector<unsigned char> out(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) throw std::runtime_error("random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    throw std::runtime_error("encrypt secret failed");
  }
  return Base64Encode(out.data(), out.size());
}

std::string decryptSecret(std::string_view token, std::string_view secret) {
  auto raw = Base64Decode(token);
  if (!raw) throw DecryptError("illegal base64 data");
  if (raw->size() <= kNonceSize) throw DecryptError(kErrDecryptSecret);
  if (raw->size() < kNonceSize + kTagSize) throw DecryptError("cipher: message authentication failed");
  auto key = KeyOf(secret);
  const size_t body = raw->size() - kNonceSize - kTagSize;
  std::vector<unsigned char> plain(body + 1);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, raw->data() + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                raw->data() + kNonceSize + body) == 1;
  int final_len = 0;
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) != 1) {
    throw DecryptError("cipher: message authentication failed");
  }
  if (!ValidUTF8(plain.data(), body)) throw DecryptError(kErrDecryptSecret);
  return std::string(reinterpret_cast<const char*>(plain.data()), body);
}

std::optional<std::string> EncryptOptional(std::string_view value, std::string_view secret) {
  std::string trimmed = trimSpace(value);
  if (trimmed.empty()) return std::nullopt;
  try {
    decryptSecret(trimmed, secret);
    return trimmed;  // already in the encrypted form of this secret
  } catch (const DecryptError&) {
  }
  return encryptSecret(trimmed, secret);
}

std::optional<std::string> DecryptOptional(const std::optional<std::string>& value, std::string_view secret) {
  if (!value || trimSpace(*value).empty()) return std::nullopt;
  try {
    return decryptSecret(*value, secret);
  } catch (const DecryptError&) {
    return value;
  }
}

std::optional<std::string> DeterministicHash(std::string_view value, std::string_view secret) {
  std::string text = Upper(trimSpace(value));
  if (text.empty()) return std::nullopt;
  return auth::HexEncode(auth::HmacSha256(secret, text));
}

std::optional<std::string> MaskName(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string trimmed = trimSpace(*value);
  auto runes = Runes(trimmed);
  if (runes.empty()) return std::nullopt;
  if (runes.size() == 1) return std::string("*");
  std::string out(runes.front());
  out.append(runes.size() - 1, '*');
  return out;
}

std::optional<std::string> MaskIDCard(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = Upper(trimSpace(*value));
  if (text.size() == 18) return text.substr(0, 6) + "********" + text.substr(14);
  if (text.size() <= 8) return std::string("****");
  return text.substr(0, 4) + "****" + text.substr(text.size() - 4);
}

}  // namespace orv::identity
