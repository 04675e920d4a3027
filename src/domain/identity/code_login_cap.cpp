#include "domain/identity/code_login_cap.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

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

// The count and its lifetime in one step, so no count outlives its day.
constexpr const char* kTakeScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "return n";

// Only a count that still exists is lowered: a DECR on a gone key would make one without expiry.
constexpr const char* kReturnScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return redis.call('DECR', KEYS[1]) end return 0";

}  // namespace

CalendarDay shanghaiDay(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  CalendarDay out;
  if (const date::time_zone* zone = ShanghaiZone()) {
    const auto day = date::floor<date::days>(zone->to_local(now));
    const auto end = zone->to_sys(day + date::days{1}, date::choose::earliest);
    out = {date::format("%F", day), time_point_cast<system_clock::duration>(end)};
  } else {
    constexpr auto offset = seconds(28800);
    const auto day = floor<days>(now + offset);
    out = {date::format("%F", day), time_point_cast<system_clock::duration>(day + days{1} - offset)};
  }
  out.Left = std::max(seconds(1), ceil<seconds>(out.End - now));
  return out;
}

CalendarDay codeLoginDay(redis::Client& rc) {
  // TIME answers the seconds and microseconds of Redis's clock.
  const redis::Reply r = rc.Command({"TIME"});
  if (r.type != redis::Reply::Type::Array || r.elements.size() != 2) {
    throw redis::Error("code sign-in count: unexpected TIME reply", false);
  }
  try {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(r.elements[0].str)) +
                                                          std::chrono::microseconds(std::stoll(r.elements[1].str)));
    return shanghaiDay(at);
  } catch (const std::logic_error&) {
    throw redis::Error("code sign-in count: unexpected TIME reply", false);
  }
}

std::string codeLoginChecksKey(std::int64_t userID, const CalendarDay& day) {
  return redis::Key("code_login_checks", userID, day.Date);
}

std::string codeLoginNoticeKey(std::int64_t userID, const CalendarDay& day) {
  return redis::Key("code_login_notice", userID, day.Date);
}

std::int64_t takeCodeLoginCheck(redis::Client& rc, std::int64_t userID, const CalendarDay& day) {
  redis::Reply r =
      rc.Command({"EVAL", kTakeScript, "1", codeLoginChecksKey(userID, day), std::to_string(day.Left.count())});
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
  redis::Reply r =
      rc.Command({"SET", codeLoginNoticeKey(userID, day), "1", "NX", "EX", std::to_string(day.Left.count())});
  return !r.IsNil();
}

}  // namespace orv::identity
