/*
 * Checks the window parser and the schedule compiler against expected spans and full error
 * messages. The ParseWindow cases cover each syntax form, wrapping past Sunday, 24:00 ends,
 * duplicate days and a Unicode space separator. The CompileSchedule cases cover the combined entry
 * limit, except-only schedules, trimming, and which zone names the embedded database accepts or
 * refuses.
 */
#include "pkg/policy/schedule.h"

#include <gtest/gtest.h>

namespace policy {
namespace {

// Builds one span per day, Monday first, for a daily range that does not cross midnight.
std::vector<Span> EveryDay(int start, int end) {
  std::vector<Span> out;
  for (int d = 0; d < 7; ++d) out.push_back({d * 1440 + start, d * 1440 + end});
  return out;
}

TEST(ParseWindow, Spans) {
  struct Case {
    std::string_view window;
    std::vector<Span> spans;
  };
  // Spans are listed in the order the parser emits them: days in list order, and a wrapped span's
  // piece before Sunday midnight ahead of its piece from minute 0.
  const Case cases[] = {
      {"mon-fri 09:00-17:00", {{540, 1020}, {1980, 2460}, {3420, 3900}, {4860, 5340}, {6300, 6780}}},
      {"sat,sun", {{7200, 8640}, {8640, 10080}}},
      {"fri 18:00-mon 08:00", {{6840, 10080}, {0, 480}}},
      {"sun 22:00-06:00", {{9960, 10080}, {0, 360}}},
      {"00:00-24:00", EveryDay(0, 1440)},
      {"22:00-24:00", EveryDay(1320, 1440)},
      {"  MON  ", {{0, 1440}}},
      {"mon,mon-tue", {{0, 1440}, {1440, 2880}}},
      {"fri-mon", {{5760, 7200}, {7200, 8640}, {8640, 10080}, {0, 1440}}},
      {"wed-wed", {{2880, 4320}}},
      {"sun 24:00-mon 01:00", {{0, 60}}},
      {"mon 10:00-mon 09:00", {{600, 10080}, {0, 540}}},
      {"tue\u00a009:00-10:00", {{1980, 2040}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto spans = ParseWindow(c.window);
    ASSERT_TRUE(spans) << spans.error().message;
    EXPECT_EQ(*spans, c.spans);
  }
  // "tue-mon" wraps through all seven days, one whole-day span for each.
  auto week = ParseWindow("tue-mon");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->size(), 7u);
}

TEST(ParseWindow, Errors) {
  // Each expected message is the full text, including the window prefix. Where a text has several
  // faults, the one quoted is the one the parser reaches first.
  const std::pair<std::string_view, std::string> cases[] = {
      {"  ", "window \"  \": empty"},
      {"fri 18:00 mon 08:00", "window \"fri 18:00 mon 08:00\": unrecognised window syntax"},
      {"mon 09:00-09:00", "window \"mon 09:00-09:00\": empty time range \"09:00-09:00\""},
      {"fri 18:00/mon 08:00", "window \"fri 18:00/mon 08:00\": expected \"DAY HH:MM-DAY HH:MM\""},
      {"24:00-08:00", "window \"24:00-08:00\": start time \"24:00\" must be before 24:00"},
      {"09:60-10:00", "window \"09:60-10:00\": bad time \"09:60\" (HH:MM)"},
      {"9:00-10:00", "window \"9:00-10:00\": bad time \"9:00\" (HH:MM)"},
      {"10:00-24:01", "window \"10:00-24:01\": bad time \"24:01\" (HH:MM)"},
      {"mon 0900", "window \"mon 0900\": bad time range \"0900\" (HH:MM-HH:MM)"},
      {"monday", "window \"monday\": unknown day \"monday\" (Mon..Sun)"},
      {"mon,,tue", "window \"mon,,tue\": unknown day \"\" (Mon..Sun)"},
      {"mon-xyz 09:00-10:00", "window \"mon-xyz 09:00-10:00\": unknown day \"xyz\" (Mon..Sun)"},
      {"mon 09:00-mon 09:00", "window \"mon 09:00-mon 09:00\": empty window"},
      {"xyz 09:00-mon 10:00", "window \"xyz 09:00-mon 10:00\": unknown day \"xyz\" (Mon..Sun)"},
      {"mon 09:00-xyz 10:00", "window \"mon 09:00-xyz 10:00\": unknown day \"xyz\" (Mon..Sun)"},
      {"mon 9:00-tue 10:00", "window \"mon 9:00-tue 10:00\": bad time \"9:00\" (HH:MM)"},
  };
  for (const auto& [window, error] : cases) {
    SCOPED_TRACE(window);
    auto spans = ParseWindow(window);
    ASSERT_FALSE(spans);
    EXPECT_EQ(spans.error().message, error);
  }
}

TEST(CompileSchedule, ZonesAndLimits) {
  // An empty schedule fails before any zone or window is looked at.
  auto none = CompileSchedule({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "windows or exceptWindows is required");

  // 40 plus 24 entries is exactly kMaxWindows. Each text here gives one span, so the span counts
  // equal the entry counts.
  Schedule many;
  many.windows.assign(40, "mon");
  many.except_windows.assign(24, "tue 01:00-02:00");
  auto max = CompileSchedule(many);
  ASSERT_TRUE(max) << max.error().message;
  EXPECT_EQ(max->windows.size(), 40u);
  EXPECT_EQ(max->except.size(), 24u);
  // A 65th entry fails, since windows and exceptions are counted together.
  many.windows.push_back("wed");
  auto over = CompileSchedule(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "at most 64 windows");

  // Exceptions alone satisfy the requirement; the window list stays empty.
  auto except_only = CompileSchedule({.except_windows = {"sat,sun"}});
  ASSERT_TRUE(except_only);
  EXPECT_TRUE(except_only->windows.empty());

  // "Local" is refused by name, before any database lookup.
  auto local = CompileSchedule({.timezone = "Local", .windows = {"mon"}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "timezone \"Local\" is not allowed; use an IANA name");

  // Surrounding spaces are trimmed, and UTC is kept as abseil's built-in zone.
  auto utc = CompileSchedule({.timezone = " UTC ", .windows = {"mon"}});
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->loc, absl::UTCTimeZone());
  EXPECT_EQ(utc->zone_name, "UTC");

  auto berlin = CompileSchedule({.timezone = "Europe/Berlin", .windows = {"mon-fri 09:00-17:00"}});
  ASSERT_TRUE(berlin) << berlin.error().message;
  EXPECT_EQ(berlin->loc.name(), "Europe/Berlin");
  EXPECT_EQ(berlin->zone_name, "Europe/Berlin");

  // Only the start of the message is compared, because it ends with the release of the embedded
  // database.
  auto unknown = CompileSchedule({.timezone = "Mars/Olympus", .windows = {"mon"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("timezone \"Mars/Olympus\": unknown time zone (IANA database 20", 0), 0u)
      << unknown.error().message;

  // The except list is parsed after the windows, and its second entry fails. The error carries
  // only the window prefix, with no zone wrapping.
  auto bad_except = CompileSchedule({.windows = {"mon"}, .except_windows = {"mon", "nope"}});
  ASSERT_FALSE(bad_except);
  EXPECT_EQ(bad_except.error().message, "window \"nope\": unknown day \"nope\" (Mon..Sun)");
}

// Zones come from the IANA database the binary carries: its names and links
// only, never a file of the host or a path.
TEST(CompileSchedule, ZoneNames) {
  // Links and legacy names load, and each keeps the name it was asked for; surrounding white space
  // is trimmed before the lookup.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {" Asia/Kolkata\t", "Asia/Kolkata"},
      {"Asia/Calcutta", "Asia/Calcutta"},  // backward link
      {"US/Eastern", "US/Eastern"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"Etc/UTC", "Etc/UTC"},
      {"EST5EDT", "EST5EDT"},
  };
  for (const auto& [zone, name] : accepted) {
    SCOPED_TRACE(zone);
    auto s = CompileSchedule({.timezone = std::string(zone), .windows = {"mon"}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->zone_name, name);
    EXPECT_EQ(s->loc.name(), name);
  }
  // Host-only files, wrong case, a trailing slash, paths, prefixed names and abseil's Fixed names
  // must all fail with the unknown-zone message, quoting the zone as given.
  for (std::string_view zone : {"localtime", "posixrules", "Factory", "europe/berlin", "Europe/Berlin/",
                                "/usr/share/zoneinfo/Europe/Berlin", "../zoneinfo/Europe/Berlin",
                                "Europe/../Europe/Berlin", "file:Europe/Berlin", "posix/Europe/Berlin",
                                "right/UTC", "Fixed/UTC+01:00:00", "zone.tab", "tzdata.zi"}) {
    SCOPED_TRACE(zone);
    auto s = CompileSchedule({.timezone = std::string(zone), .windows = {"mon"}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind("timezone \"" + std::string(zone) + "\": unknown time zone (", 0), 0u)
        << s.error().message;
  }
}

}  // namespace
}  // namespace policy
