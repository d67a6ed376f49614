/*
 * Turns the window texts of a schedule into spans of minutes of the week and checks its time zone.
 * CompileSchedule checks the entry count and the zone, then hands each text to ParseWindow.
 * ParseWindow trims the text, splits it into white-space fields and picks a form by the field
 * count: a day list, a daily time range, both, or a start day and time running to an end day and
 * time. Day lists go through ParseDays and ParseDay, and clock times go through ParseClock.
 * AppendSpan cuts any span that runs past Sunday 24:00 in two, so every stored span keeps 0 <=
 * start < end <= 10080.
 */
#include "pkg/policy/schedule.h"

#include <algorithm>
#include <array>

#include "pkg/policy/text.h"
#include "pkg/policy/zoneinfo.h"
#include "support/format.h"
#include "support/strings.h"

namespace policy {
namespace {

using support::Error;
using support::Quote;

// The index is the day number, Monday 0 to Sunday 6; ParseDay compares lowercased names against
// these.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

// Splits at runs of white space, as the window syntax separates its fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of spaces is skipped whole, so leading, trailing or repeated spaces never yield an
    // empty field.
    if (const std::size_t n = SpaceRuneLength(s.substr(i)); n > 0) {
      i += n;
      continue;
    }
    std::size_t j = i;
    // Steps by whole UTF-8 characters so that a multi-byte space such as U+00A0 also separates
    // fields.
    while (j < s.size() && SpaceRuneLength(s.substr(j)) == 0) {
      j += support::DecodeRune(s.substr(j)).size;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A span ending past 10080 crosses Sunday midnight and is stored as two spans: the part up to
// 10080 and the rest from minute 0. For example, s 9960 and e 10440 give [9960,10080) and [0,360).
void AppendSpan(std::vector<Span>& out, int s, int e) {
  if (e > kMinutesPerWeek) {
    out.push_back({s, kMinutesPerWeek});
    out.push_back({0, e - kMinutesPerWeek});
  } else {
    out.push_back({s, e});
  }
}

// f[1] holds the start clock and the end day joined by a dash, so "fri 18:00-mon 08:00" splits
// into "18:00" and "mon".
support::Result<std::vector<Span>> ThreeFieldWindow(const std::vector<std::string_view>& f) {
  const int first = ParseDay(f[0]);
  if (first < 0) return Error("unknown day " + Quote(f[0]) + " (Mon..Sun)");
  const std::size_t dash = f[1].find('-');
  if (dash == std::string_view::npos) {
    return Error("expected \"DAY HH:MM-DAY HH:MM\"");
  }
  const std::string_view start_text = f[1].substr(0, dash);
  const std::string_view end_day_text = f[1].substr(dash + 1);
  const int last = ParseDay(end_day_text);
  if (last < 0) return Error("unknown day " + Quote(end_day_text) + " (Mon..Sun)");
  // Both days are checked before either clock, so a text with a bad day and a bad time reports the
  // day.
  ASSIGN_OR_RETURN(const int start_clock, ParseClock(start_text));
  ASSIGN_OR_RETURN(const int end_clock, ParseClock(f[2]));
  int s = first * kMinutesPerDay + start_clock;
  // Sunday 24:00 is minute 10080, the end of the week, so it moves to Monday 00:00. For example,
  // "sun 24:00-mon 01:00" gives [0,60).
  if (s >= kMinutesPerWeek) s -= kMinutesPerWeek;
  int e = last * kMinutesPerDay + end_clock;
  // Equal ends are rejected rather than read as a whole week; this check runs before the wrap
  // below.
  if (s == e) return Error("empty window");
  // An end earlier in the week than the start runs over Sunday midnight. For "fri 18:00-mon
  // 08:00", s is 6840 and e is 480, which becomes 10560; AppendSpan then stores [6840,10080) and
  // [0,480).
  if (e < s) e += kMinutesPerWeek;
  std::vector<Span> out;
  AppendSpan(out, s, e);
  return out;
}

// Errors returned here carry no window prefix; ParseWindow adds it.
support::Result<std::vector<Span>> WindowSpans(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Error("empty");
  const auto f = Fields(trimmed);
  switch (f.size()) {
    case 1: {
      // A single field with a colon is a time range on all seven days; without one it is a day
      // list.
      if (f[0].find(':') != std::string_view::npos) {
        return DailySpans({0, 1, 2, 3, 4, 5, 6}, f[0]);
      }
      ASSIGN_OR_RETURN(const auto days, ParseDays(f[0]));
      std::vector<Span> out;
      // Each listed day becomes one whole-day span; Wednesday (2) gives [2880,4320).
      for (int d : days) out.push_back({d * kMinutesPerDay, d * kMinutesPerDay + kMinutesPerDay});
      return out;
    }
    case 2: {
      ASSIGN_OR_RETURN(const auto days, ParseDays(f[0]));
      return DailySpans(days, f[1]);
    }
    case 3:
      return ThreeFieldWindow(f);
    default:
      return Error("unrecognised window syntax");
  }
}

}  // namespace

// Only names three bytes long after trimming can match, and letters are lowercased in ASCII only.
// So " MON " gives 0, but "monday" gives -1.
int ParseDay(std::string_view name) {
  const std::string_view t = TrimSpace(name);
  if (t.size() != 3) return -1;
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < kDayNames.size(); ++i) {
    if (lower == kDayNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// Ranges run forward and wrap past Sunday: "fri-mon" gives 4, 5, 6, 0, and "wed-wed" gives just 2.
// Each day is kept once, in order of first appearance, so "mon,mon-tue" gives 0, 1. An empty item,
// as in "mon,,tue", fails as an unknown day.
support::Result<std::vector<int>> ParseDays(std::string_view list) {
  std::vector<int> out;
  auto add = [&](int d) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  for (const std::string_view item : support::Split(list, ',')) {
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      const int d = ParseDay(item);
      if (d < 0) return Error("unknown day " + Quote(item) + " (Mon..Sun)");
      add(d);
    } else {
      const std::string_view a = item.substr(0, dash);
      const std::string_view b = item.substr(dash + 1);
      const int from = ParseDay(a);
      if (from < 0) return Error("unknown day " + Quote(a) + " (Mon..Sun)");
      const int to = ParseDay(b);
      if (to < 0) return Error("unknown day " + Quote(b) + " (Mon..Sun)");
      // The loop always ends, because d steps through all of 0 to 6 and `to` is one of them.
      for (int d = from;; d = (d + 1) % 7) {
        add(d);
        if (d == to) break;
      }
    }
  }
  return out;
}

// Needs two bytes before the first colon and two after it, and allows 24:00 (1440) so that a range
// can end at midnight. For example, "17:30" gives 1050.
support::Result<int> ParseClock(std::string_view text) {
  auto bad = [&] { return Error("bad time " + Quote(text) + " (HH:MM)"); };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view h = text.substr(0, colon);
  const std::string_view m = text.substr(colon + 1);
  if (h.size() != 2 || m.size() != 2) return bad();
  for (char c : text) {
    if (c != ':' && (c < '0' || c > '9')) return bad();
  }
  const int hour = (h[0] - '0') * 10 + (h[1] - '0');
  const int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 24 || minute > 59 || (hour == 24 && minute != 0)) return bad();
  return hour * 60 + minute;
}

support::Result<std::vector<Span>> DailySpans(const std::vector<int>& days, std::string_view range) {
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    return Error("bad time range " + Quote(range) + " (HH:MM-HH:MM)");
  }
  const std::string_view start_text = range.substr(0, dash);
  ASSIGN_OR_RETURN(const int start, ParseClock(start_text));
  ASSIGN_OR_RETURN(const int end, ParseClock(range.substr(dash + 1)));
  // This is checked only after both clocks parse, so a malformed end time is reported first.
  if (start == kMinutesPerDay) {
    return Error("start time " + Quote(start_text) + " must be before 24:00");
  }
  if (start == end) return Error("empty time range " + Quote(range));
  std::vector<Span> out;
  for (int d : days) {
    const int s = d * kMinutesPerDay + start;
    int e = d * kMinutesPerDay + end;
    // An end before the start runs past midnight into the next day. For Sunday "22:00-06:00", s is
    // 9960 and e is 8640 + 360 + 1440 = 10440, which AppendSpan splits.
    if (end < start) e += kMinutesPerDay;
    AppendSpan(out, s, e);
  }
  return out;
}

// The error quotes the text exactly as given, before trimming.
support::Result<std::vector<Span>> ParseWindow(std::string_view text) {
  auto spans = WindowSpans(text);
  if (!spans) return support::Wrap(std::move(spans).error(), "window " + Quote(text));
  return spans;
}

// The limits count window texts, not the spans they produce, and both are checked before the zone
// or any window is parsed.
support::Result<CompiledSchedule> CompileSchedule(const Schedule& schedule) {
  const std::size_t count = schedule.windows.size() + schedule.except_windows.size();
  if (count == 0) return Error("windows or exceptWindows is required");
  if (count > kMaxWindows) return Error("at most " + std::to_string(kMaxWindows) + " windows");
  CompiledSchedule out;
  const std::string_view zone = TrimSpace(schedule.timezone);
  // An empty zone or "UTC" skips the database lookup and keeps the default UTC zone in `loc`.
  if (zone.empty() || zone == "UTC") {
    out.zone_name = "UTC";
  } else if (zone == "Local") {
    return Error("timezone \"Local\" is not allowed; use an IANA name");
  } else {
    // Only names of the embedded IANA database: never a host file such as
    // "localtime", never a path.
    auto loc = zoneinfo::Load(zone);
    if (!loc) return support::Wrap(std::move(loc).error(), "timezone " + Quote(zone));
    out.loc = *loc;
    out.zone_name = std::string(zone);
  }
  // Windows are parsed before exceptions, and the first failing text ends the compile. Spans are
  // appended as parsed, neither sorted nor merged.
  for (const auto& w : schedule.windows) {
    ASSIGN_OR_RETURN(auto spans, ParseWindow(w));
    out.windows.insert(out.windows.end(), spans.begin(), spans.end());
  }
  for (const auto& w : schedule.except_windows) {
    ASSIGN_OR_RETURN(auto spans, ParseWindow(w));
    out.except.insert(out.except.end(), spans.begin(), spans.end());
  }
  return out;
}

}  // namespace policy
