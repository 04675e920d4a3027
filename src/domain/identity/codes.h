#pragma once
// Six-digit one-time codes kept in Redis, per (purpose, target):
//
//   vexa:verification_code:<purpose>:<target>           the code, 600 s
//   vexa:verification_code_cooldown:<purpose>:<target>  "1", 60 s: no new code before it is gone
//   vexa:verification_code_attempts:<purpose>:<target>  failed checks, 600 s from the first
//
// The purpose is trimmed and lower-cased, the target (an address or phone number) too, so
// spellings that differ in case or surrounding blanks share one code. Five failed checks destroy
// the code; a passed check removes it. Every operation refuses with HTTPError 503 "Redis 未启用"
// when the client is empty; other Redis failures throw redis::Error unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "redis/redis.h"

namespace orv::identity {

inline constexpr std::chrono::seconds kCodeLifetime{600};
inline constexpr std::chrono::seconds kCodeCooldown{60};
inline constexpr std::chrono::seconds kCodeAttemptsLifetime{600};
inline constexpr std::int64_t kCodeMaxAttempts = 5;

// "000000" to "999999", uniform, from the cryptographic random source (throws
// std::runtime_error when that fails).
std::string generateCode();

// Trimmed and lower-cased.
std::string codeTarget(std::string_view target);

std::string codeKey(std::string_view purpose, std::string_view target);
std::string cooldownKey(std::string_view purpose, std::string_view target);
std::string attemptKey(std::string_view purpose, std::string_view target);

// Whole seconds left of the send cooldown; 0 when a new code may be sent.
std::int64_t canSend(redis::Client& rc, std::string_view purpose, std::string_view target);

// Stores a fresh code (600 s), starts the cooldown (60 s) and clears the failure count. The
// first failing command ends the sequence; keys already written stay.
void saveCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);

// Checks a submitted code (both sides trimmed). A mismatch or a missing code is false; only
// infrastructure failures throw. A match removes the code and its failure count at once, so two
// simultaneous right submissions cannot both pass.
bool verifyCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);

// The issuing sequence of the code-sending operations: refuses with HTTPError 429
// "请 N 秒后重试" while the cooldown runs, else makes and stores a new code and returns it for
// delivery. The cooldown is claimed atomically, so two simultaneous sends cannot both issue.
std::string issueCode(redis::Client& rc, std::string_view purpose, std::string_view target);

// The checking step of the account operations (after the caller checked the code's format):
// verifyCode, a false answer becoming HTTPError 400 "验证码错误或已失效".
void consumeCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);

}  // namespace orv::identity
