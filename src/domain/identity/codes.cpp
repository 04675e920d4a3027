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

// Issues a code: KEYS cooldown, code, attempts; ARGV code, cooldown ms, code ms, the last moment
// (Redis clock, ms; 0: none) at which it may act. -1: too late, nothing written; above 0: the
// cooldown's seconds left; 0: the cooldown claimed, the code stored, the failure count cleared. A
// cooldown without an expiry counts as gone, as canSend reads it.
constexpr const char* kIssueScript =
    "local last = tonumber(ARGV[4]) "
    "if last > 0 then "
    "  local t = redis.call('TIME') "
    "  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > last then return -1 end "
    "end "
    "if not redis.call('SET', KEYS[1], '1', 'PX', ARGV[2], 'NX') then "
    "  local left = redis.call('TTL', KEYS[1]) "
    "  if left > 0 then return left end "
    "  redis.call('SET', KEYS[1], '1', 'PX', ARGV[2]) "
    "end "
    "redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[3]) "
    "redis.call('DEL', KEYS[3]) "
    "return 0";

// Deletes the code and the cooldown only while the code is still the one issued.
constexpr const char* kWithdrawScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1], KEYS[2]) end return 0";

std::string millisText(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// The last moment, on Redis's own clock, at which a command sent now is still awaited: the
// clock read now plus the client's read timeout ("0" when the client waits without limit).
std::string lastAwaitedMoment(redis::Client& rc) {
  const std::chrono::milliseconds wait = rc.ReadTimeout();
  if (wait.count() <= 0) return "0";
  redis::Reply t = rc.Command({"TIME"});
  if (t.type != redis::Reply::Type::Array || t.elements.size() != 2) {
    throw redis::Error("TIME: unexpected reply", false);
  }
  std::int64_t seconds = 0, micros = 0;
  try {
    seconds = std::stoll(t.elements[0].str);
    micros = std::stoll(t.elements[1].str);
  } catch (const std::exception&) {
    throw redis::Error("TIME: unexpected reply", false);
  }
  return std::to_string(seconds * 1000 + micros / 1000 + wait.count());
}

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

bool codeMatches(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  RequireRedis(rc);
  std::optional<std::string> stored = rc.Get(codeKey(purpose, target));
  if (stored && trimSpace(*stored) == trimSpace(code)) return true;
  verifyCode(rc, purpose, target, code);  // counts the mismatch
  return false;
}

bool useCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  RequireRedis(rc);
  std::string key = codeKey(purpose, target);
  std::optional<std::string> stored = rc.Get(key);
  if (!stored || trimSpace(*stored) != trimSpace(code)) return false;
  redis::Reply r = rc.Command({"EVAL", kConsumeScript, "2", key, attemptKey(purpose, target), *stored});
  // -1: another request used (or replaced) the code in the meantime.
  return !(r.type == redis::Reply::Type::Integer && r.integer < 0);
}

std::string issueCode(redis::Client& rc, std::string_view purpose, std::string_view target) {
  RequireRedis(rc);
  std::string code = generateCode();
  const std::string last = lastAwaitedMoment(rc);
  redis::Reply r = rc.Command({"EVAL", kIssueScript, "3", cooldownKey(purpose, target), codeKey(purpose, target),
                               attemptKey(purpose, target), code, millisText(kCodeCooldown),
                               millisText(kCodeLifetime), last});
  if (r.type != redis::Reply::Type::Integer) throw redis::Error("code issue: unexpected reply", false);
  if (r.integer > 0) throw HTTPError(429, "请 " + std::to_string(r.integer) + " 秒后重试");
  // Run after the client stopped waiting: nothing was stored, and the caller was told it failed.
  if (r.integer < 0) throw redis::Error("code issue: Redis ran it too late; nothing stored", false);
  return code;
}

void withdrawCode(redis::Client& rc, std::string_view purpose, std::string_view target,
                  std::string_view code) noexcept {
  try {
    if (!rc) return;
    rc.Command(
        {"EVAL", kWithdrawScript, "2", codeKey(purpose, target), cooldownKey(purpose, target), std::string(code)});
  } catch (const std::exception&) {
    // The cooldown then runs out on its own within a minute.
  }
}

void consumeCode(redis::Client& rc, std::string_view purpose, std::string_view target, std::string_view code) {
  if (!verifyCode(rc, purpose, target, code)) throw HTTPError(400, "验证码错误或已失效");
}

}  // namespace orv::identity
