#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>

namespace orv::auth {
namespace {

constexpr int kCost = 10;
constexpr size_t kHashLength = 60;
constexpr std::string_view kGenerateAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";

// "$2x$NN$" + 53 characters of the bcrypt alphabet, cost 04 to 31.
bool WellFormedBcrypt(std::string_view h) {
  if (h.size() != kHashLength || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    char c = h[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// crypt_rn over a heap buffer (struct crypt_data is 32 KiB); empty on failure.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return {};
  return out;
}

unsigned char RandomByte() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1) throw PasswordError("random source failed");
  return b;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) throw PasswordError("password length exceeds 72 bytes");
  // The C interface ends the phrase at a NUL byte, which would silently shorten the password.
  if (password.find('\0') != std::string_view::npos) throw PasswordError("password contains a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt)) throw PasswordError("bcrypt salt failed");
  std::string hash = Crypt(std::string(password), salt);
  if (hash.size() != kHashLength) throw PasswordError("bcrypt hashing failed");
  return hash;
}

bool VerifyPassword(std::string_view plain, std::string_view hashed) {
  if (!WellFormedBcrypt(hashed)) return false;
  if (plain.size() > kMaxPasswordBytes || plain.find('\0') != std::string_view::npos) return false;
  std::string out = Crypt(std::string(plain), std::string(hashed));
  return out.size() == hashed.size() && CRYPTO_memcmp(out.data(), hashed.data(), out.size()) == 0;
}

std::string GeneratePassword(int length) {
  if (length < 8) length = 14;
  const size_t n = kGenerateAlphabet.size();  // 70
  // Bytes at or above the largest multiple of 70 are drawn again, so every character is uniform.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    std::string out;
    out.reserve(static_cast<size_t>(length));
    bool upper = false, lower = false, digit = false, symbol = false;
    while (out.size() < static_cast<size_t>(length)) {
      unsigned b = RandomByte();
      if (b >= limit) continue;
      char c = kGenerateAlphabet[b % n];
      if (c >= 'A' && c <= 'Z') upper = true;
      else if (c >= 'a' && c <= 'z') lower = true;
      else if (c >= '0' && c <= '9') digit = true;
      else symbol = true;
      out += c;
    }
    if (upper && lower && digit && symbol) return out;
  }
}

}  // namespace orv::auth
