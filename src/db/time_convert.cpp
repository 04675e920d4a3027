#include "db/time_convert.h"

#include <charconv>
#include <cstdio>

namespace orv::db::detail {

using namespace std::chrono;

Civil ToCivil(Time t) {
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(hms.hours().count());
  c.minute = static_cast<unsigned>(hms.minutes().count());
  c.second = static_cast<unsigned>(hms.seconds().count());
  c.micros = static_cast<unsigned long>(hms.subseconds().count());
  return c;
}

Time FromCivil(const Civil& c) {
  year_month_day ymd{year{c.year}, month{c.month}, day{c.day}};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59 || c.micros > 999999) {
    throw Error("db: invalid date-time value");
  }
  const sys_time<microseconds> us =
      sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second) + microseconds(c.micros);
  // A DATETIME reaches the year 9999, the clock only April 2262 (and back to 1677): a stored date
  // beyond it reads as the clock's last (first) instant, later (earlier) than every time the server
  // computes, never wrapped round to another century.
  if (us > floor<microseconds>(Time::max())) return Time::max();
  if (us < ceil<microseconds>(Time::min())) return Time::min();
  return time_point_cast<Time::duration>(us);
}

std::string FormatDateTime(Time t) {
  Civil c = ToCivil(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  if (c.micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lu", c.micros);
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

bool ReadNumber(std::string_view s, std::size_t pos, std::size_t len, unsigned& out) {
  if (pos + len > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return ec == std::errc() && p == s.data() + pos + len;
}

}  // namespace

std::optional<Time> ParseDateTime(std::string_view s) {
  unsigned y = 0, mo = 0, d = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !ReadNumber(s, 0, 4, y) || !ReadNumber(s, 5, 2, mo) ||
      !ReadNumber(s, 8, 2, d)) {
    return std::nullopt;
  }
  Civil c;
  c.year = static_cast<int>(y);
  c.month = mo;
  c.day = d;
  if (s.size() > 10) {
    if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':' ||
        !ReadNumber(s, 11, 2, c.hour) || !ReadNumber(s, 14, 2, c.minute) || !ReadNumber(s, 17, 2, c.second)) {
      return std::nullopt;
    }
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() == 20) return std::nullopt;
      std::string_view frac = s.substr(20);
      if (frac.size() > 6) frac = frac.substr(0, 6);
      unsigned v = 0;
      if (!ReadNumber(frac, 0, frac.size(), v)) return std::nullopt;
      for (std::size_t i = frac.size(); i < 6; ++i) v *= 10;
      c.micros = v;
    }
  }
  try {
    return FromCivil(c);
  } catch (const Error&) {
    return std::nullopt;  // the zero date and other impossible dates
  }
}

}  // namespace orv::db::detail
