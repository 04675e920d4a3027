/*
 * Renders times, decimals and raw JSON columns as JSON values; FieldJSON in the header picks the
 * function by field type, and ToJSON and ToColumnJSON collect the results.
 */
#include "db/record_json.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "db/time_convert.h"
#include "http/json_body.h"

namespace orv::db {

std::string FormatRFC3339(Time t) {
  detail::Civil c = detail::ToCivil(t);
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch gives 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::floor<std::chrono::seconds>(t)).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    char frac[16];
    // Padding to nine digits preserves leading zeros: 5 ms becomes "005000000", then ".005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string FormatLocalRFC3339(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is written separately, so an offset of -12600 seconds gives 210 minutes and "-03:30".
  const long minutes = std::labs(off) / 60 % (100 * 60);  // keeps the zone text to "+hh:mm"
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

OrderedJSON DecimalJSON(const Decimal& d) {
  // Whole amounts go out as JSON integers, so 5 prints as 5 and not 5.0.
  if (d.IsInteger()) return OrderedJSON(d.raw() / Decimal::kUnit);
  return OrderedJSON(d.ToDouble());
}

OrderedJSON JSONRawJSON(const JSONRaw& raw) {
  if (raw.empty()) return OrderedJSON(nullptr);
  OrderedJSON parsed = http::ParseJSONOrDiscarded<OrderedJSON>(raw.bytes());
  if (!parsed.is_discarded()) return parsed;
  return OrderedJSON(raw.bytes());
}

}  // namespace orv::db
