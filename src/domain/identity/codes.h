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

// verifyCode without using a matching code up: true when `code` is the stored one; a mismatch is
// counted as verifyCode counts it. An operation that must not spend the code when it fails checks
// with this first and uses the code up (useCode) as its last step.
bool codeMatches(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);
// Removes the code and its failure count only while the stored code is still `code`; false when it
// is not (used up or replaced meanwhile).
bool useCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);

// The issuing sequence of the code-sending operations: refuses with HTTPError 429
// "请 N 秒后重试" while the cooldown runs, else makes and stores a new code and returns it for
// delivery. The cooldown claim, the code and the cleared failure count are one atomic step, so two
// simultaneous sends cannot both issue, and that step acts only within the client's read timeout
// of Redis's own clock read just before: a command that reaches a Redis that was frozen after the
// client gave up (redis::Error, answered 503) sets no cooldown later.
std::string issueCode(redis::Client& rc, std::string_view purpose, std::string_view target);

// Takes back a code issued by this request when it cannot be delivered because a store it needs
// cannot be reached (nothing was sent): the code and the cooldown go, while the stored code is
// still `code`. Best effort: a failure leaves the cooldown to run out on its own.
void withdrawCode(redis::Client& rc, std::string_view purpose, std::string_view target,
                  std::string_view code) noexcept;

// The checking step of the account operations (after the caller checked the code's format):
// verifyCode, a false answer becoming HTTPError 400 "验证码错误或已失效".
void consumeCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code);

}  // namespace orv::identity
