#pragma once
// UTC calendar conversions of db::Time, free of the host's time zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"

namespace orv::db::detail {

struct Civil {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  unsigned long micros = 0;
};

Civil ToCivil(Time t);
// Throws db::Error when a field is out of its calendar range. A date beyond what Time holds
// (after April 2262, before September 1677) gives Time::max() (Time::min()).
Time FromCivil(const Civil& c);

// "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the microseconds are not zero.
std::string FormatDateTime(Time t);
// Reads "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.f...]" (as MySQL writes them). The zero date and
// anything else unreadable give nullopt.
std::optional<Time> ParseDateTime(std::string_view text);

}  // namespace orv::db::detail
