// File: schedule.h
//
// Time windows of a rule ("schedule") and their compiled form: lists of spans,
// half-open intervals of minutes of the week (minute 0 is Monday 00:00, the
// week ends at 10080) in the schedule's time zone.
//
//   Schedule s{.timezone = "Europe/Berlin", .windows = {"mon-fri 09:00-17:00"}};
//   Result<CompiledSchedule> c = CompileSchedule(s);
//
// Compiled schedules are immutable and may be shared between threads.
#pragma once

#include <absl/time/time.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace policy {

inline constexpr int kMinutesPerDay = 1440;
inline constexpr int kMinutesPerWeek = 7 * kMinutesPerDay;
inline constexpr std::size_t kMaxWindows = 64;

struct Schedule {
  std::string timezone{};
  std::vector<std::string> windows{};
  std::vector<std::string> except_windows{};
};

// Minutes [start, end) of the week; 0 <= start < end <= 10080.
struct Span {
  int start = 0;
  int end = 0;
  bool operator==(const Span&) const = default;
};

struct CompiledSchedule {
  // The time zone, from the database embedded in the binary (zoneinfo.h).
  absl::TimeZone loc = absl::UTCTimeZone();
  std::string zone_name{};  // "UTC" or the IANA name
  std::vector<Span> windows{};
  std::vector<Span> except{};
};

// Compiles a schedule; fails with the messages of the schedule language.
support::Result<CompiledSchedule> CompileSchedule(const Schedule& schedule);

// Spans of one window text; fails with `window "<text>": <reason>`.
support::Result<std::vector<Span>> ParseWindow(std::string_view text);

// Day number (Monday 0 .. Sunday 6) of a day name, or -1.
int ParseDay(std::string_view name);

// Day numbers of a day list ("mon,wed-fri"), in order of first appearance.
support::Result<std::vector<int>> ParseDays(std::string_view list);

// Minute of the day of "HH:MM" (0 to 1440).
support::Result<int> ParseClock(std::string_view text);

// Spans of a time range "HH:MM-HH:MM" on each of `days`.
support::Result<std::vector<Span>> DailySpans(const std::vector<int>& days, std::string_view range);

}  // namespace policy
