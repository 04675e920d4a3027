#pragma once
// Calendar and catalogue words: the start of the current day and quarter in Asia/Shanghai, the time a
// billing cycle grants, and the kind of an upstream server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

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

// The time one cycle of a billing cycle word (trimmed, any case) grants: hourly one hour, daily
// one day, weekly 7 days, quarterly 90, semiannually / semi_annually 180, yearly / annually 365,
// biennially 730, triennially 1095, one_time 3650; anything else (monthly included) 30 days.
// Every expiry, renewal and pro-rata period is counted by it, so a price is worth exactly the
// time it buys (an hourly price is charged per hour, and upstreams bill it by the hour).
std::chrono::seconds cycleDuration(std::string_view cycle);

// A resource price (a GB of disk, a slider unit) is a price per 30 days. What one cycle of `cycle`
// costs of it: centsPer30Days x cycleDuration(cycle) / 30 days, rounded up to a whole cent, so a
// monthly price is unchanged, an annual one is 365/30 of it and an hourly one 1/720. 0 for an
// amount not above 0; nullopt when the result does not fit in 64 bits.
std::optional<std::int64_t> resourcePriceForCycle(std::int64_t centsPer30Days, std::string_view cycle);

// An RFC 3339 time with seconds, an optional fraction and "Z" or a numeric offset, in UTC;
// nullopt for anything else (no trimming).
std::optional<db::Time> parseRFC3339(std::string text);

// True for a DCIM cloud node: ServerType, trimmed and lower-cased, "dcimcloud", "dcim_cloud" or "dcim".
bool isDCIMServer(const CloudServer& server);

}  // namespace orv::commerce
