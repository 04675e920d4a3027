#include "domain/commerce/core/time_words.h"

#include <date/date.h>
#include <date/tz.h>

#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "domain/commerce/core/values.h"

namespace orv::commerce {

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

}  // namespace

db::Time todayStartUTC(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (const date::time_zone* zone = ShanghaiZone()) {
    auto local = zone->to_local(now);
    auto midnight = date::floor<date::days>(local);
    return time_point_cast<db::Time::duration>(zone->to_sys(midnight, date::choose::earliest));
  }
  constexpr auto offset = seconds(28800);
  auto local_midnight = floor<days>(now + offset);
  return time_point_cast<db::Time::duration>(local_midnight - offset);
}

db::Time todayStartUTC() { return todayStartUTC(std::chrono::system_clock::now()); }

db::Time currentQuarterStart(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto quarterStart = [](date::local_days day) {
    const date::year_month_day ymd{day};
    const unsigned firstMonth = (static_cast<unsigned>(ymd.month()) - 1) / 3 * 3 + 1;
    return date::local_days{ymd.year() / date::month{firstMonth} / 1};
  };
  if (const date::time_zone* zone = ShanghaiZone()) {
    auto start = quarterStart(date::floor<date::days>(zone->to_local(now)));
    return time_point_cast<db::Time::duration>(zone->to_sys(start, date::choose::earliest));
  }
  constexpr auto offset = seconds(28800);
  auto start = quarterStart(date::local_days{floor<days>(now + offset).time_since_epoch()});
  return time_point_cast<db::Time::duration>(sys_days{start.time_since_epoch()} - offset);
}

std::string shanghaiMinuteText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto minutes = floor<std::chrono::minutes>(t);
  if (const date::time_zone* zone = ShanghaiZone()) return date::format("%Y-%m-%d %H:%M", zone->to_local(minutes));
  return date::format("%Y-%m-%d %H:%M", minutes + hours(8));
}

std::chrono::seconds cycleDuration(std::string_view cycle) {
  using std::chrono::days;
  using std::chrono::hours;
  const std::string c = ToLowerASCII(TrimSpace(cycle));
  if (c == "hourly") return hours(1);
  if (c == "daily") return days(1);
  if (c == "weekly") return days(7);
  if (c == "quarterly") return days(90);
  if (c == "semiannually" || c == "semi_annually") return days(180);
  if (c == "yearly" || c == "annually") return days(365);
  if (c == "biennially") return days(730);
  if (c == "triennially") return days(1095);
  if (c == "one_time") return days(3650);
  return days(30);
}

std::optional<std::int64_t> resourcePriceForCycle(std::int64_t centsPer30Days, std::string_view cycle) {
  if (centsPer30Days <= 0) return 0;
  constexpr __int128 kThirtyDays = 30 * 86400;
  const __int128 cycleSeconds = cycleDuration(cycle).count();
  const __int128 cents = (static_cast<__int128>(centsPer30Days) * cycleSeconds + kThirtyDays - 1) / kThirtyDays;
  if (cents > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(cents);
}

bool isDCIMServer(const CloudServer& server) {
  std::string t = ToLowerASCII(TrimSpace(server.ServerType));
  return t == "dcimcloud" || t == "dcim_cloud" || t == "dcim";
}

std::optional<db::Time> parseRFC3339(std::string text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    text.pop_back();
    text += "+00:00";
  }
  // date::parse reads a missing seconds field as NaN and converts it (undefined behaviour), so the
  // shape is checked first: date, time with seconds and an optional fraction, numeric offset.
  static const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?[+-]\d{2}:\d{2})");
  if (!std::regex_match(text, shape)) return std::nullopt;
  std::istringstream in(text);
  date::sys_time<std::chrono::microseconds> tp;
  in >> date::parse("%FT%T%Ez", tp);
  if (in.fail()) return std::nullopt;
  in.peek();
  if (!in.eof()) return std::nullopt;
  return std::chrono::time_point_cast<db::Time::duration>(tp);
}

}  // namespace orv::commerce
