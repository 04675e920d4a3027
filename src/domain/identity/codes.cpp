#include "domain/identity/codes.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

#include "domain/identity/http_error.h"
#include "domain/identity/validation.h"

namespace orv::identity {

namespace {

std::string Normalize(std::string_view s) {
  std::string out = trimSpace(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

void RequireRedis(const redis::Client& rc) {
  if (!rc) throw ErrRedisDisabled();
}

// Deletes the code and the attempts only while the code is still the one that was read.
constexpr const char* kConsumeScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1], KEYS[2]) end return -1";

}  // namespace

std::string generateCode() {
  // Rejection sampling keeps every value equally likely.
  constexpr std::uint32_t kRange = 1000000;
  constexpr std::uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
    std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    if (v >= kLimit) continue;
    char out[8];
    std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(v % kRange));
    return out;
  }
}

std::string codeTarget(std::string_view target) { return Normalize(target); }

std::string codeKey(std::string_view purpose, std::string_view target) {
  return redis::Key("verification_code", Normalize(purpose), codeTarget(target));
}
std::string cooldownKey(std::string_view purpose, std::string_view target) {
  return redis::Key("verification_code_cooldown", Normalize(purpose), codeTarget(target));
}
std::string attemptKey(std::string_view purpose, std::string_view target) {
  return redis::Key("verification_code_attempts", Normalize(purpose), codeTarget(target));
}

std::int64_t canSend(redis::Client& rc, std::string_view purpose, std::string_view target) {
  RequireRedis(rc);
  redis::Reply r = rc.Command({"TTL", cooldownKey(purpose, target)});
  if (r.type != redis::Reply::Type::Integer) throw redis::Error("TTL: unexpected reply", false);
  return r.integer > 0 ? r.integer : 0;
}

void saveCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  RequireRedis(rc);
  rc.Set(codeKey(purpose, target), code, kCodeLifetime);
  rc.Set(cooldownKey(purpose, target), "1", kCodeCooldown);
  rc.Del(attemptKey(purpose, target));
}

bool verifyCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  RequireRedis(rc);
  std::string key = codeKey(purpose, target);
  std::string attempts = attemptKey(purpose, target);
  std::optional<std::string> stored = rc.Get(key);
  if (!stored) return false;

  if (trimSpace(*stored) == trimSpace(code)) {
    redis::Reply r = rc.Command({"EVAL", kConsumeScript, "2", key, attempts, *stored});
    // -1: another request used (or replaced) the code in the meantime.
    return !(r.type == redis::Reply::Type::Integer && r.integer < 0);
  }

  std::int64_t failures = rc.Incr(attempts);
  if (failures == 1) {
    try {
      rc.Expire(attempts, kCodeAttemptsLifetime);
    } catch (const std::exception&) {
      // Best effort: the count still resets with the next saved code.
    }
  }
  if (failures >= kCodeMaxAttempts) {
    try {
      rc.Del(key, attempts);
    } catch (const std::exception&) {
    }
  }
  return false;
}

std::string issueCode(redis::Client& rc, std::string_view purpose, std::string_view target) {
  RequireRedis(rc);
  std::string code = generateCode();
  if (!rc.SetNX(cooldownKey(purpose, target), "1", kCodeCooldown)) {
    std::int64_t wait = canSend(rc, purpose, target);
    if (wait > 0) throw HTTPError(429, "请 " + std::to_string(wait) + " 秒后重试");
  }
  saveCode(rc, purpose, target, code);
  return code;
}

void consumeCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  if (!verifyCode(rc, purpose, target, code)) throw HTTPError(400, "验证码错误或已失效");
}

}  // namespace orv::identity
