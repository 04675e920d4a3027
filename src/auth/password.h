#pragma once
// bcrypt passwords through libxcrypt, and random passwords.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::auth {

class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest password bcrypt reads; longer ones are refused rather than silently truncated.
inline constexpr size_t kMaxPasswordBytes = 72;

// bcrypt ($2b$, cost 10) over the password's bytes: the 60-character hash text.
// Throws PasswordError for more than 72 bytes, for a NUL byte, or when hashing fails.
std::string HashPassword(std::string_view password);

// True exactly when `hashed` is a well-formed $2a$/$2b$/$2y$ bcrypt text that `plain` matches.
// A password longer than 72 bytes (or holding a NUL byte) never matches.
bool VerifyPassword(std::string_view plain, std::string_view hashed);

// `length` characters (fewer than 8 means 14) drawn uniformly from letters, digits and
// "!@#$%^&*", holding at least one of each of the four kinds. Throws PasswordError when the
// random source fails.
std::string GeneratePassword(int length);

}  // namespace orv::auth
