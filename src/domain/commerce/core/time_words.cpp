/*
 * Works out Shanghai calendar boundaries, billing-cycle lengths, resource prices and typed times,
 * with db::Time values kept inside a fixed range. Cycle words are resolved through one table, and
 * the prices and expiries build on the lengths found there. Arithmetic runs on whole seconds, with
 * overflow checks or 128-bit integers, before a result becomes a db::Time. Typed texts go through
 * scanTime, which checks the shape, and then civilTime, which checks the date and the range; the
 * public readers differ in how they report a time outside it.
 */
#include "domain/commerce/core/time_words.h"

#include <date/date.h>
#include <date/tz.h>

#include <iterator>
#include <limits>
#include <string>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// The zone database is read once; nullptr when it does not know the zone.
const date::time_zone* ShanghaiZone() {
  // Initialised once, even when several threads call first. A failed lookup is remembered as well,
  // so callers then use the fixed UTC+8 offset for the life of the process.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("Asia/Shanghai");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

}  // namespace

db::Time todayStartUTC(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (const date::time_zone* zone = ShanghaiZone()) {
    auto local = zone->to_local(now);
    auto midnight = date::floor<date::days>(local);
    // Choosing the earliest settles a midnight that a clock change repeats or skips; without a
    // choice to_sys would throw for it.
    return time_point_cast<db::Time::duration>(zone->to_sys(midnight, date::choose::earliest));
  }
  // Eight hours. Shifting forward, flooring to the day and shifting back gives local midnight:
  // 17:00 UTC becomes 01:00 the next day, then 00:00, then 16:00 UTC.
  constexpr auto offset = seconds(28800);
  auto local_midnight = floor<days>(now + offset);
  return time_point_cast<db::Time::duration>(local_midnight - offset);
}

db::Time todayStartUTC() { return todayStartUTC(std::chrono::system_clock::now()); }

db::Time currentQuarterStart(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto quarterStart = [](date::local_days day) {
    const date::year_month_day ymd{day};
    // Integer division groups the months by three: May gives (5 - 1) / 3 * 3 + 1 = 4, December
    // gives 11 / 3 * 3 + 1 = 10.
    const unsigned firstMonth = (static_cast<unsigned>(ymd.month()) - 1) / 3 * 3 + 1;
    return date::local_days{ymd.year() / date::month{firstMonth} / 1};
  };
  if (const date::time_zone* zone = ShanghaiZone()) {
    auto start = quarterStart(date::floor<date::days>(zone->to_local(now)));
    return time_point_cast<db::Time::duration>(zone->to_sys(start, date::choose::earliest));
  }
  constexpr auto offset = seconds(28800);
  // The shifted UTC day is relabelled as a local day so that the same lambda serves both branches;
  // the offset comes off again after the way back.
  auto start = quarterStart(date::local_days{floor<days>(now + offset).time_since_epoch()});
  return time_point_cast<db::Time::duration>(sys_days{start.time_since_epoch()} - offset);
}

std::string shanghaiMinuteText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor rounds down for times before 1970 too, where a plain cast would round towards zero.
  const auto minutes = floor<std::chrono::minutes>(t);
  if (const date::time_zone* zone = ShanghaiZone()) return date::format("%Y-%m-%d %H:%M", zone->to_local(minutes));
  return date::format("%Y-%m-%d %H:%M", minutes + hours(8));
}

namespace {

struct knownCycle {
  std::string_view word;
  std::int64_t seconds;
};

constexpr std::int64_t kDaySeconds = 86400;
// Kept in order of length, which billingCycleWords passes on. A BillingCycle holds an index into
// this table, so yearly and annually are unequal under == although they last equally long.
constexpr knownCycle kCycles[] = {
    {"hourly", 3600},
    {"daily", kDaySeconds},
    {"weekly", 7 * kDaySeconds},
    {"monthly", 30 * kDaySeconds},
    {"quarterly", 90 * kDaySeconds},
    {"semiannually", 180 * kDaySeconds},
    {"semi_annually", 180 * kDaySeconds},
    {"yearly", 365 * kDaySeconds},
    {"annually", 365 * kDaySeconds},
    {"biennially", 730 * kDaySeconds},
    {"triennially", 1095 * kDaySeconds},
    {"one_time", 3650 * kDaySeconds},
};

constexpr std::int64_t kThirtyDays = 30 * kDaySeconds;

// Floors, so half a second before 1970 is -1 and not 0. Range checks and span prices share this
// rounding.
std::int64_t wholeSecondsOf(db::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// ceil(a / b) for b > 0, also for a negative a.
__int128 ceilDiv(__int128 a, __int128 b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Held as calendar days so that civilTime can compare a date with them before converting it to
// nanoseconds.
constexpr std::chrono::sys_days kFirstDay{std::chrono::year{1678} / 1 / 1};
constexpr std::chrono::sys_days kLastDay{std::chrono::year{2262} / 4 / 10};

}  // namespace

// The only place that makes a BillingCycle from an index, so index_ always points inside the
// table.
std::optional<BillingCycle> BillingCycle::Parse(std::string_view word) {
  const std::string_view w = TrimSpace(word);
  for (unsigned i = 0; i < std::size(kCycles); ++i) {
    if (kCycles[i].word == w) return BillingCycle(i);
  }
  return std::nullopt;
}

std::string_view BillingCycle::Word() const { return kCycles[index_].word; }

std::chrono::seconds BillingCycle::Length() const { return std::chrono::seconds(kCycles[index_].seconds); }

std::string billingCycleWords() {
  std::string out;
  for (const knownCycle& c : kCycles) {
    if (!out.empty()) out += ", ";
    out += c.word;
  }
  return out;
}

std::optional<std::chrono::seconds> cycleDuration(std::string_view cycle) {
  if (auto c = BillingCycle::Parse(cycle)) return c->Length();
  return std::nullopt;
}

BillingCycle chargedCycle(std::string_view cycle) {
  if (auto c = BillingCycle::Parse(cycle)) return *c;
  throw HTTPError(409, "计费周期「" + std::string(cycle) + "」未知，无法按周期计费");
}

std::optional<std::int64_t> resourcePriceForCycle(std::int64_t centsPer30Days, std::string_view cycle) {
  const std::optional<std::chrono::seconds> length = cycleDuration(cycle);
  // The word is checked before the amount, so an unknown cycle gives nullopt even for a free
  // resource.
  if (!length) return std::nullopt;
  if (centsPer30Days <= 0) return 0;
  // The product can exceed 64 bits, hence the 128-bit type. 1000 cents hourly is 1000 * 3600 /
  // 2592000 = 1.39, charged as 2.
  const __int128 cents = ceilDiv(static_cast<__int128>(centsPer30Days) * length->count(), kThirtyDays);
  if (cents > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(cents);
}

std::int64_t resourcePriceForSpan(std::int64_t centsPer30Days, db::Time from, db::Time to) {
  if (centsPer30Days <= 0 || to <= from) return 0;
  const __int128 p = centsPer30Days;
  // Accrual counts from 1970, so neighbouring spans share a rounded end that cancels out. At 1000
  // cents, seconds 0 to 3600 cost 2 - 0 = 2 and 3600 to 7200 cost 3 - 2 = 1; together 3, the same
  // as one span of two hours.
  const __int128 cents = ceilDiv(p * wholeSecondsOf(to), kThirtyDays) - ceilDiv(p * wholeSecondsOf(from), kThirtyDays);
  // Beyond int64 no balance pays it; the balance check refuses the largest amount alike.
  if (cents > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return cents < 0 ? 0 : static_cast<std::int64_t>(cents);
}

const db::Time kEarliestTime = std::chrono::time_point_cast<db::Time::duration>(kFirstDay);
// Adding 86399 seconds admits the whole of the last day.
const db::Time kLatestTime =
    std::chrono::time_point_cast<db::Time::duration>(kLastDay + std::chrono::seconds(kDaySeconds - 1));

std::string timeOutOfRangeText() { return "日期超出可保存的范围（" + std::string(kTimeRangeText) + "）"; }

std::optional<db::Time> addWithinRange(db::Time t, std::chrono::seconds d) {
  std::int64_t secs = 0;
  // The sum is tested in seconds first, because adding a large d directly to a nanosecond count
  // could overflow. The value returned still carries the fraction of t.
  if (__builtin_add_overflow(wholeSecondsOf(t), d.count(), &secs)) return std::nullopt;
  if (secs < wholeSecondsOf(kEarliestTime) || secs > wholeSecondsOf(kLatestTime)) return std::nullopt;
  // Within the range the sum cannot leave the clock's.
  return t + d;
}

std::optional<db::Time> addDaysWithinRange(db::Time t, std::int64_t days) {
  std::int64_t secs = 0;
  // A count near the int64 limits would overflow once multiplied by 86400. Negative counts are
  // allowed and move the time back.
  if (__builtin_mul_overflow(days, kDaySeconds, &secs)) return std::nullopt;
  return addWithinRange(t, std::chrono::seconds(secs));
}

std::int64_t stepsThatFit(db::Time from, std::chrono::seconds step) {
  const std::int64_t start = wholeSecondsOf(from), last = wholeSecondsOf(kLatestTime);
  if (step.count() <= 0 || start >= last) return 0;
  // Rounds down: with 100 days left, a 30-day step fits 3 times.
  return (last - start) / step.count();
}

db::Time expiryAfterCycles(db::Time from, std::string_view cycle, std::int64_t cycles) {
  const std::chrono::seconds length = chargedCycle(cycle).Length();
  std::int64_t span = 0;
  std::optional<db::Time> out;
  // An overflowing product leaves out empty and so meets the same refusal as a sum outside the
  // range.
  if (!__builtin_mul_overflow(length.count(), cycles, &span)) out = addWithinRange(from, std::chrono::seconds(span));
  // A negative cycle count yields a time before from and is refused here; zero cycles returns from
  // unchanged.
  if (!out || *out < from) {
    throw HTTPError(400, "到期时间将超出可保存的范围（至 2262-04-10），最多可计 " +
                             std::to_string(stepsThatFit(from, length)) + " 个周期");
  }
  return *out;
}

TimeReading civilTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                      std::int64_t nanoseconds, std::int64_t offsetSeconds) {
  using namespace std::chrono;
  TimeReading out;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // An impossible date such as 30 February, or a second of 60, leaves both result fields unset,
  // which callers see as unreadable and not as out of range.
  if (year < -9999 || year > 9999 || !date.ok() || hour > 23 || minute > 59 || second > 59 || nanoseconds < 0 ||
      nanoseconds > 999'999'999) {
    return out;
  }
  // The calendar date first: a day the clock cannot count is never converted.
  const sys_days days{date};
  if (days < kFirstDay || days > kLastDay) {
    out.outOfRange = true;
    return out;
  }
  // The offset is local minus UTC, so it is subtracted: 17:05 at +08:00 becomes 09:05 UTC.
  const std::int64_t secs = static_cast<std::int64_t>(days.time_since_epoch().count()) * kDaySeconds +
                            hour * 3600 + minute * 60 + second - offsetSeconds;
  // The offset can push an accepted date over the edge: 1678-01-01T00:00:00+08:00 is 16:00 UTC on
  // the day before the range starts.
  if (secs < wholeSecondsOf(kEarliestTime) || secs > wholeSecondsOf(kLatestTime)) {
    out.outOfRange = true;
    return out;
  }
  out.time = db::Time(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanoseconds);
  return out;
}

namespace {

// Reads exactly n digits, with no sign or space accepted. On false, out may hold a partial number.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The shapes a time is written in.
enum class TimeShape {
  RFC3339,          // YYYY-MM-DDTHH:MM:SS[.f]Z or ±HH:MM
  MinutesUTC,       // YYYY-MM-DDTHH:MM
  SpacedSecondsUTC  // YYYY-MM-DD HH:MM:SS[.f]
};

std::optional<TimeReading> scanTime(std::string_view t, TimeShape shape) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const char sep = shape == TimeShape::SpacedSecondsUTC ? ' ' : 'T';
  // The length test comes before the first indexed access, so positions up to 15 exist; digitsAt
  // checks its own bounds.
  if (!digitsAt(t, 0, 4, y) || t.size() < 16 || t[4] != '-' || !digitsAt(t, 5, 2, mo) || t[7] != '-' ||
      !digitsAt(t, 8, 2, d) || t[10] != sep || !digitsAt(t, 11, 2, h) || t[13] != ':' || !digitsAt(t, 14, 2, mi)) {
    return std::nullopt;
  }
  std::size_t at = 16;
  std::int64_t nanos = 0, offset = 0;
  if (shape != TimeShape::MinutesUTC) {
    if (t.size() < 19 || t[16] != ':' || !digitsAt(t, 17, 2, sec)) return std::nullopt;
    at = 19;
    if (at < t.size() && t[at] == '.') {
      std::size_t n = 0;
      std::int64_t scale = 100'000'000;
      // Each digit is worth a tenth of the one before, so ".5" gives 500,000,000 ns. A tenth digit
      // stays unread and makes the text fail below as a bad zone or trailing text.
      while (at + 1 + n < t.size() && t[at + 1 + n] >= '0' && t[at + 1 + n] <= '9' && n < 9) {
        nanos += (t[at + 1 + n] - '0') * scale;
        scale /= 10;
        ++n;
      }
      if (n == 0) return std::nullopt;
      at += 1 + n;
    }
  }
  if (shape == TimeShape::RFC3339) {
    const std::string_view zone = t.substr(at);
    int zh = 0, zm = 0;
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digitsAt(zone, 1, 2, zh) && zone[3] == ':' &&
               digitsAt(zone, 4, 2, zm) && zh <= 23 && zm <= 59) {
      // "-05:30" gives -(18000 + 1800) = -19800, which civilTime subtracts, moving the UTC time
      // later.
      offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  } else if (at != t.size()) {
    // Shapes without a zone must end here, so trailing text, even a "Z", rejects them.
    return std::nullopt;
  }
  return civilTime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                   static_cast<unsigned>(mi), static_cast<unsigned>(sec), nanos, offset);
}

}  // namespace

std::optional<db::Time> readTypedTime(std::string_view text) {
  // No text fits two of these shapes, so their order does not affect the result. Once one fits, an
  // impossible date returns nullopt without trying the rest.
  for (TimeShape shape : {TimeShape::RFC3339, TimeShape::MinutesUTC, TimeShape::SpacedSecondsUTC}) {
    const std::optional<TimeReading> r = scanTime(text, shape);
    if (!r) continue;
    if (r->outOfRange) throw HTTPError(400, timeOutOfRangeText());
    return r->time;
  }
  return std::nullopt;
}

bool isDCIMServer(const CloudServer& server) {
  std::string t = ToLowerASCII(TrimSpace(server.ServerType));
  return t == "dcimcloud" || t == "dcim_cloud" || t == "dcim";
}

std::optional<db::Time> parseRFC3339(std::string text) {
  const std::optional<TimeReading> r = scanTime(text, TimeShape::RFC3339);
  // The time is also empty for an out-of-range reading, so that case and an unreadable text look
  // alike to the caller.
  return r ? r->time : std::nullopt;
}

std::optional<db::Time> readTypedRFC3339(std::string_view text) {
  const std::optional<TimeReading> r = scanTime(text, TimeShape::RFC3339);
  if (r && r->outOfRange) throw HTTPError(400, timeOutOfRangeText());
  return r ? r->time : std::nullopt;
}

}  // namespace orv::commerce
