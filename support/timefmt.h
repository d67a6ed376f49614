// File: timefmt.h
//
// RFC 3339 timestamps as written in objects, Secrets and request bodies: UTC
// with whole seconds, "2026-01-02T15:04:05Z".
//
//   FormatRFC3339(std::chrono::system_clock::now())  // "2026-...Z"
//   Result<std::chrono::sys_seconds> t = ParseRFC3339("2026-01-02T17:04:05.5+02:00");
//   FormatRFC3339(*t) == "2026-01-02T15:04:05Z"
//
// Parsing accepts any offset ("Z", "+02:00", "-07:30") and a fraction of any
// length after the seconds; the result is converted to UTC and the fraction
// dropped. Years run from 0000 to 9999; the date must exist in the calendar.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

std::string FormatRFC3339(std::chrono::sys_seconds t);

// Truncates towards the earlier whole second (also before 1970).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

Result<std::chrono::sys_seconds> ParseRFC3339(std::string_view s);

// Times to the nanosecond: RFC 3339 with the fraction written only when it
// is not zero, without trailing zeros ("2026-01-02T15:04:05.25Z").
using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;
std::string FormatRFC3339Nano(NanoTime t);
// The same in the process's local time zone, with its offset ("+01:00", or
// "Z" where the offset is zero).
std::string FormatRFC3339NanoLocal(NanoTime t);
// Parses like ParseRFC3339 and keeps up to nine digits of the fraction
// (further digits are dropped).
Result<NanoTime> ParseRFC3339Nano(std::string_view s);

// A Kubernetes MicroTime (event times, lease renewals): UTC with six
// fractional digits, "2026-01-02T15:04:05.123456Z"; truncated to the
// microsecond.
std::string FormatMicroTime(std::chrono::system_clock::time_point t);

}  // namespace support
