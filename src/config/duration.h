#pragma once
// Durations in the notation operators write in flags and environment keys ("30s", "1m30s", "250ms").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv::config {

using Duration = std::chrono::nanoseconds;

// One or more decimal numbers (fractions allowed), each with a unit among ns, us, µs, μs, ms, s, m,
// h, after an optional sign; a bare "0" is zero. Empty, unit-less, unknown units and values beyond
// the range of Duration give nullopt.
std::optional<Duration> ParseDuration(std::string_view text);

// The one reader of duration settings, from flags and environment keys alike: ParseDuration's
// notation, or a bare whole number of seconds ("20" is 20s). Anything else gives nullopt, which
// the caller refuses naming its key; a setting is never silently replaced by its default.
std::optional<Duration> ReadDurationSetting(std::string_view text);

// Shortest form with units, as ParseDuration reads it back: "0s", "250ms", "1.5µs", "10s", "1m0s",
// "1h30m0s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace orv::config
