// File: duration.h
//
// Durations in the hours-minutes-seconds notation used by every message and
// flag of the operator:
//
//   Result<std::chrono::nanoseconds> ttl = ParseDuration("1h30m");
//   FormatDuration(*ttl) == "1h30m0s"
//
// ParseDuration accepts a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit suffix: "300ms", "-1.5h", "2h45m".
// Units are "ns", "us" (or "µs"), "ms", "s", "m", "h". "0" alone needs no
// unit. Values beyond roughly 292 years overflow and are rejected.
//
// FormatDuration prints the shortest exact form: hours, minutes and seconds
// with a fractional second for values of one second or more ("2h0m0s",
// "1m30s", "1.5s"), and a single smaller unit below one second ("300ms",
// "1µs", "20ns"); zero is "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace support
