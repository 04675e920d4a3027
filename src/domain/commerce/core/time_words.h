#pragma once
// Calendar and catalogue words: the start of the current day and quarter in Asia/Shanghai, billing
// cycles and the time they grant, resource prices, the range of times the server holds and the
// reading of typed times, and the kind of an upstream server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

// The time cut to its whole second, as DATETIME columns store it.
inline db::Time wholeSeconds(db::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Midnight of the current calendar day in Asia/Shanghai, as a UTC time (at 01:00 local time on
// 1 May: 16:00 UTC on 30 April). Without the zone database a fixed UTC+8 is used.
db::Time todayStartUTC();
// The same for a given instant.
db::Time todayStartUTC(std::chrono::system_clock::time_point now);
// Midnight of the first day of the calendar quarter (January, April, July, October) that holds
// `now` in Asia/Shanghai, as a UTC time (for 2025-05-20 local: 2025-03-31 16:00 UTC).
db::Time currentQuarterStart(std::chrono::system_clock::time_point now);
// `t` as Asia/Shanghai wall-clock time to the minute, "2025-03-07 17:05" for 09:05 UTC.
std::string shanghaiMinuteText(std::chrono::system_clock::time_point t);

// A billing cycle: one of the words whose length the shop knows, spelled exactly so: hourly (an
// hour), daily (a day), weekly (7 days), monthly (30), quarterly (90), semiannually and
// semi_annually (180), yearly and annually (365), biennially (730), triennially (1095), one_time
// (3650). A word is read into a BillingCycle once where it enters (a catalogue price row, a cart
// line, an administrator's billing edit); from then on the word stored is the catalogue's. Any
// other spelling ("Monthly", "hourlý", full-width letters, an invisible character) is no cycle:
// refused where it enters, and never given a length where it is found stored.
class BillingCycle {
 public:
  // The cycle `word` names, white space around it aside; nullopt for any other word.
  static std::optional<BillingCycle> Parse(std::string_view word);
  std::string_view Word() const;
  // The time one cycle grants. Every expiry, renewal and pro-rata period is counted by it, so a
  // price is worth exactly the time it buys (an hourly price is charged per hour).
  std::chrono::seconds Length() const;
  bool operator==(const BillingCycle&) const = default;

 private:
  explicit BillingCycle(unsigned index) : index_(index) {}
  unsigned index_ = 0;
};

// The known words, shortest cycle first, joined by ", " (for refusals and docs).
std::string billingCycleWords();

// What one cycle of a stored cycle word grants; nullopt for a word that is no BillingCycle.
std::optional<std::chrono::seconds> cycleDuration(std::string_view cycle);

// The cycle a stored word (an instance's) is charged by: 409 "计费周期「<word>」未知，无法按周期计费"
// for a word that is no BillingCycle, so nothing is charged or granted by a guessed length.
BillingCycle chargedCycle(std::string_view cycle);

// A resource price (a GB of disk, a slider unit) is a price per 30 days. What one cycle of `cycle`
// costs of it: centsPer30Days x cycleDuration(cycle) / 30 days, rounded up to a whole cent, so a
// monthly price is unchanged, an annual one is 365/30 of it and an hourly one 1/720 (the price of
// a line's first cycle, shown as the renewal price of one cycle). 0 for an amount not above 0;
// nullopt for a word that is no cycle or a result that does not fit in 64 bits.
std::optional<std::int64_t> resourcePriceForCycle(std::int64_t centsPer30Days, std::string_view cycle);

// What a resource price per 30 days costs for the time from `from` to `to`, rounded once over any
// run of consecutive spans: the price accrues from a fixed origin and each span pays what accrued
// between its ends, rounded up at both (ceil(P x to / 30 days) - ceil(P x from / 30 days), in
// seconds). Renewals that follow one another therefore add up to within a cent of the price x the
// time they cover, however short each is (an hourly disk is not rounded up every hour). 0 for a
// price not above 0 or a span that does not move forward.
std::int64_t resourcePriceForSpan(std::int64_t centsPer30Days, db::Time from, db::Time to);

// The times the server holds: db::Time counts nanoseconds from 1970 and ends on 11 April 2262, so
// every time it reads or computes lies within whole UTC days 1678-01-01 to 2262-04-10 (which a
// DATETIME column also holds). A time outside is refused, never wrapped round.
extern const db::Time kEarliestTime;  // 1678-01-01T00:00:00Z
extern const db::Time kLatestTime;    // 2262-04-10T23:59:59Z
inline constexpr std::string_view kTimeRangeText = "1678-01-01 至 2262-04-10";
// The refusal of a typed time outside the range (400).
std::string timeOutOfRangeText();

// t + d when the result lies within the range; nullopt otherwise. Worked in whole seconds.
std::optional<db::Time> addWithinRange(db::Time t, std::chrono::seconds d);
// t + n days, for a count read from a setting or a table (any int64), the same way.
std::optional<db::Time> addDaysWithinRange(db::Time t, std::int64_t days);
// How many whole steps of `step` fit after `from` without passing kLatestTime; 0 when none does
// (or the step is not positive).
std::int64_t stepsThatFit(db::Time from, std::chrono::seconds step);

// The expiry `cycles` cycles of `cycle` after `from` (a first expiry, a renewal), worked in whole
// seconds so it cannot wrap: 409 (chargedCycle) for a word that is no cycle; 400 "到期时间将超出
// 可保存的范围（至 2262-04-10），最多可计 <n> 个周期" when it would pass kLatestTime, n the most
// cycles that fit (stepsThatFit), before anything is charged.
db::Time expiryAfterCycles(db::Time from, std::string_view cycle, std::int64_t cycles);

// A time read from a calendar date and a time of day: `time` when it is a real date within the
// range, `outOfRange` when the date (checked first, before any conversion) or the instant after
// the offset lies outside it; neither for an impossible date or time.
struct TimeReading {
  std::optional<db::Time> time;
  bool outOfRange = false;
};
TimeReading civilTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                      std::int64_t nanoseconds, std::int64_t offsetSeconds);

// A time a person or a client typed: RFC 3339 (Z or a numeric offset), "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DD HH:MM:SS[.f]" (both UTC). nullopt for a text of none of these shapes or an
// impossible date; HTTPError 400 timeOutOfRangeText() for a date outside the range.
std::optional<db::Time> readTypedTime(std::string_view text);

// An RFC 3339 time with seconds, an optional fraction and "Z" or a numeric offset, in UTC;
// nullopt for anything else (no trimming) and for a time outside the range.
std::optional<db::Time> parseRFC3339(std::string text);
// The same for a time a client typed: a time outside the range is refused, HTTPError 400
// timeOutOfRangeText(), rather than taken for an unreadable one.
std::optional<db::Time> readTypedRFC3339(std::string_view text);

// True for a DCIM cloud node: ServerType, trimmed and lower-cased, "dcimcloud", "dcim_cloud" or "dcim".
bool isDCIMServer(const CloudServer& server);

}  // namespace orv::commerce
