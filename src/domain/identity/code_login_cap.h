#pragma once
// The daily cap on failed sign-ins by one-time code, per account, e-mail and SMS together:
//
//   vexa:code_login_checks:<user id>:<YYYY-MM-DD>  codes checked that Asia/Shanghai day and not
//                                                  passed; lives until that day ends
//   vexa:code_login_notice:<user id>:<YYYY-MM-DD>  "1" once the owner was told of the lock
//
// The day, and the seconds left of it, are read on Redis's own clock (TIME), which judges the
// keys' lifetimes: every server process counts into the same key, and the lifetime is given as a
// relative time (EXPIRE, EX), so a process whose clock is behind or ahead can neither drop a count
// as it is written nor keep it past its day.
//
// The per-code limit (five wrong codes burn a code) does not stop guessing on its own: a new code
// can be asked for every minute, about 7,200 guesses a day at one account. So each check first
// takes a place in the account's daily count with one atomic INCR, before the code is compared;
// a check that finds the count past the cap is refused without comparing anything, and a passed
// check gives its place back. Concurrent guessers therefore never get more than the cap of
// compared wrong codes per account and day, whatever they type and on which channel.
//
// The count lives in Redis, the store of short-lived sign-in state beside the codes themselves;
// the date in the key ends it exactly at midnight. Without Redis nothing is checked at all: the
// count cannot be taken, so sign-in by code is refused (fail closed), as the code check would be.

#include <chrono>
#include <cstdint>
#include <string>

#include "redis/redis.h"

namespace orv::identity {

// Wrong codes an account may be tried with per day. A code is one of 10^6 equally likely values,
// so k distinct guesses at one code hit it with probability k / 10^6 and, over many codes, the
// chances at most add up: with 20 checks a day a guesser's chance over a (leap) year is at most
// 366 x 20 / 10^6 = 0.732 %, below 1 %. The largest cap that stays below 1 % is 27
// (366 x 27 = 9,882); 20 leaves room and is still far above what an owner mistypes in a day.
inline constexpr std::int64_t kCodeLoginDailyFailures = 20;

// The Asia/Shanghai calendar day holding `now`: its date as "YYYY-MM-DD", the UTC instant of its
// end (the next local midnight) and the whole seconds left of it after `now` (at least 1). A
// fixed UTC+8 without the zone database.
struct CalendarDay {
  std::string Date;
  std::chrono::system_clock::time_point End;
  std::chrono::seconds Left{1};
};
CalendarDay shanghaiDay(std::chrono::system_clock::time_point now);
// The day on Redis's clock. Throws redis::Error on a failure.
CalendarDay codeLoginDay(redis::Client& rc);

std::string codeLoginChecksKey(std::int64_t userID, const CalendarDay& day);
std::string codeLoginNoticeKey(std::int64_t userID, const CalendarDay& day);

// Takes one place in the account's count of the day and returns the count with it; a result
// above kCodeLoginDailyFailures means the check must not run. Throws redis::Error on a failure.
std::int64_t takeCodeLoginCheck(redis::Client& rc, std::int64_t userID, const CalendarDay& day);
// Gives back the place of a check that passed (nothing when the day's count is already gone).
// Best effort: a failure leaves one place too many taken, which only errs on the safe side.
void returnCodeLoginCheck(redis::Client& rc, std::int64_t userID, const CalendarDay& day) noexcept;
// True for exactly one caller per account and day: the one that tells the owner.
bool claimCodeLoginNotice(redis::Client& rc, std::int64_t userID, const CalendarDay& day);

}  // namespace orv::identity
