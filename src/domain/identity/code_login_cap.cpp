#include "domain/identity/code_login_cap.h"

#include <date/date.h>
#include <date/tz.h>

#include <exception>

namespace orv::identity {

namespace {

// The zone database is read once; nullptr when it does not know the zone.
const date::time_zone* ShanghaiZone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("Asia/Shanghai");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

std::string EpochSeconds(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The count and its end of life in one step, so no count outlives its day.
constexpr const char* kTakeScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('EXPIREAT', KEYS[1], ARGV[1]) end "
    "return n";

// Only a count that still exists is lowered: a DECR on a gone key would make one without expiry.
constexpr const char* kReturnScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return redis.call('DECR', KEYS[1]) end return 0";

}  // namespace

CalendarDay shanghaiDay(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (const date::time_zone* zone = ShanghaiZone()) {
    const auto day = date::floor<date::days>(zone->to_local(now));
    const auto end = zone->to_sys(day + date::days{1}, date::choose::earliest);
    return {date::format("%F", day), time_point_cast<system_clock::duration>(end)};
  }
  constexpr auto offset = seconds(28800);
  const auto day = floor<days>(now + offset);
  return {date::format("%F", day), time_point_cast<system_clock::duration>(day + days{1} - offset)};
}

std::string codeLoginChecksKey(std::int64_t userID, const CalendarDay& day) {
  return redis::Key("code_login_checks", userID, day.Date);
}

std::string codeLoginNoticeKey(std::int64_t userID, const CalendarDay& day) {
  return redis::Key("code_login_notice", userID, day.Date);
}

std::int64_t takeCodeLoginCheck(redis::Client& rc, std::int64_t userID, const CalendarDay& day) {
  redis::Reply r = rc.Command({"EVAL", kTakeScript, "1", codeLoginChecksKey(userID, day), EpochSeconds(day.End)});
  if (r.type != redis::Reply::Type::Integer) throw redis::Error("code sign-in count: unexpected reply", false);
  return r.integer;
}

void returnCodeLoginCheck(redis::Client& rc, std::int64_t userID, const CalendarDay& day) noexcept {
  try {
    rc.Command({"EVAL", kReturnScript, "1", codeLoginChecksKey(userID, day)});
  } catch (const std::exception&) {
  }
}

bool claimCodeLoginNotice(redis::Client& rc, std::int64_t userID, const CalendarDay& day) {
  redis::Reply r = rc.Command({"SET", codeLoginNoticeKey(userID, day), "1", "NX", "EXAT", EpochSeconds(day.End)});
  return !r.IsNil();
}

}  // namespace orv::identity
