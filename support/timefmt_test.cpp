/*
 * Checks formatting against hand-built instants, including truncation before 1970 and years
 * outside 0000-9999. Also covers the microsecond and local-time forms, how parsing converts
 * offsets and drops fractions, the exact message for each kind of malformed text, and that
 * formatted times parse back unchanged.
 */
#include "support/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace support {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields, with no layout or range check of its own.
sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(FormatRFC3339, WritesUtcWithWholeSeconds) {
  EXPECT_EQ(FormatRFC3339(sys_seconds(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 2, 28, 23, 59, 59)), "2026-02-28T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 2, 29, 7, 5, 3)), "2024-02-29T07:05:03Z");
  EXPECT_EQ(FormatRFC3339(At(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
  // Sub-second time points truncate to the earlier second, also before 1970.
  const system_clock::time_point t = At(2026, 1, 2, 3, 4, 5) + milliseconds(999);
  EXPECT_EQ(FormatRFC3339(t), "2026-01-02T03:04:05Z");
  // 1 ms before the epoch floors to the last second of 1969, not up to the epoch.
  const system_clock::time_point before = sys_seconds(seconds(0)) - milliseconds(1);
  EXPECT_EQ(FormatRFC3339(before), "1969-12-31T23:59:59Z");
  // An offset can carry a time out of the four-digit years.
  auto early = ParseRFC3339("0000-01-01T00:30:00+01:00");
  ASSERT_TRUE(early);
  // 00:30 at +01:00 is 23:30 UTC on the day before year 0000, in year -1. The text fails to
  // reparse because index 4 of "-0001-..." is '1', not '-'.
  EXPECT_EQ(FormatRFC3339(*early), "-0001-12-31T23:30:00Z");
  EXPECT_FALSE(ParseRFC3339(FormatRFC3339(*early)));
  EXPECT_EQ(FormatRFC3339(At(10000, 1, 1, 0, 0, 0)), "10000-01-01T00:00:00Z");
}

TEST(FormatMicroTime, WritesSixFractionalDigits) {
  const system_clock::time_point t = At(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(FormatMicroTime(t), "2026-01-02T03:04:05.000000Z");
  // The 999 extra nanoseconds are dropped, not rounded.
  EXPECT_EQ(FormatMicroTime(t + microseconds(123456) + nanoseconds(999)), "2026-01-02T03:04:05.123456Z");
  // One microsecond before the epoch gives the last microsecond of 1969.
  EXPECT_EQ(FormatMicroTime(sys_seconds(seconds(0)) - microseconds(1)), "1969-12-31T23:59:59.999999Z");
}

// Fractions of any length vanish, offsets move the time to UTC (01:00+02:00 crosses into the
// previous year), and "-00:00" counts as UTC.
TEST(ParseRFC3339, ConvertsToUtcAndDropsFractions) {
  struct Case {
    std::string in;
    sys_seconds want;
  } cases[] = {
      {"2026-01-02T15:04:05Z", At(2026, 1, 2, 15, 4, 5)},
      {"2026-01-02T15:04:05.999999999Z", At(2026, 1, 2, 15, 4, 5)},
      {"2026-01-02T15:04:05.1234567890123Z", At(2026, 1, 2, 15, 4, 5)},
      {"2026-01-02T17:04:05+02:00", At(2026, 1, 2, 15, 4, 5)},
      {"2026-01-02T08:34:05.5-06:30", At(2026, 1, 2, 15, 4, 5)},
      {"2026-01-01T01:00:00+02:00", At(2025, 12, 31, 23, 0, 0)},
      {"2024-02-29T00:00:00-00:00", At(2024, 2, 29, 0, 0, 0)},
      {"0000-01-01T00:00:00Z", At(0, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Each case pins the first failing check. A space instead of 'T' fails the form check before any
// field is range-checked, and "Z " fails because the zone text must be exactly "Z".
TEST(ParseRFC3339, RejectsMalformedTimes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(invalid RFC 3339 time "": want the form 2006-01-02T15:04:05Z)"},
      {"2026-01-02", R"(invalid RFC 3339 time "2026-01-02": want the form 2006-01-02T15:04:05Z)"},
      {"2026-01-02 15:04:05Z", R"(invalid RFC 3339 time "2026-01-02 15:04:05Z": want the form 2006-01-02T15:04:05Z)"},
      {"2026-1-02T15:04:05Z", R"(invalid RFC 3339 time "2026-1-02T15:04:05Z": want the form 2006-01-02T15:04:05Z)"},
      {"2026-01-02T15:04:05", R"(invalid RFC 3339 time "2026-01-02T15:04:05": missing time zone (Z or an offset like +02:00))"},
      {"2026-13-02T15:04:05Z", R"(invalid RFC 3339 time "2026-13-02T15:04:05Z": month out of range)"},
      {"2025-02-29T15:04:05Z", R"(invalid RFC 3339 time "2025-02-29T15:04:05Z": day out of range)"},
      {"2026-04-31T15:04:05Z", R"(invalid RFC 3339 time "2026-04-31T15:04:05Z": day out of range)"},
      {"2026-01-00T15:04:05Z", R"(invalid RFC 3339 time "2026-01-00T15:04:05Z": day out of range)"},
      {"2026-01-02T24:00:00Z", R"(invalid RFC 3339 time "2026-01-02T24:00:00Z": hour out of range)"},
      {"2026-01-02T15:60:05Z", R"(invalid RFC 3339 time "2026-01-02T15:60:05Z": minute out of range)"},
      {"2026-01-02T15:04:60Z", R"(invalid RFC 3339 time "2026-01-02T15:04:60Z": second out of range)"},
      {"2026-01-02T15:04:05.Z", R"(invalid RFC 3339 time "2026-01-02T15:04:05.Z": fraction without digits)"},
      {"2026-01-02T15:04:05z", R"(invalid RFC 3339 time "2026-01-02T15:04:05z": bad time zone "z")"},
      {"2026-01-02T15:04:05+0200", R"(invalid RFC 3339 time "2026-01-02T15:04:05+0200": bad time zone "+0200")"},
      {"2026-01-02T15:04:05+24:00", R"(invalid RFC 3339 time "2026-01-02T15:04:05+24:00": time zone offset hour out of range)"},
      {"2026-01-02T15:04:05+02:x0", R"(invalid RFC 3339 time "2026-01-02T15:04:05+02:x0": bad time zone offset)"},
      {"2026-01-02T15:04:05Z ", R"(invalid RFC 3339 time "2026-01-02T15:04:05Z ": bad time zone "Z ")"},
      {"+026-01-02T15:04:05Z", R"(invalid RFC 3339 time "+026-01-02T15:04:05Z": want the form 2006-01-02T15:04:05Z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ParseRFC3339, RoundTripsFormattedTimes) {
  // Year 1 round-trips too, printed with leading zeros as "0001".
  for (sys_seconds t : {At(1970, 1, 1, 0, 0, 0), At(2000, 2, 29, 12, 0, 1), At(1, 1, 1, 0, 0, 0)}) {
    auto back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace support

namespace support {
namespace {

TEST(FormatRFC3339NanoLocal, WritesTheLocalOffsetAndOnlyANonZeroFraction) {
  // TZ is copied into a string before setenv, which may invalidate the pointer getenv returned; it
  // is restored at the end so later tests see the process's own zone.
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  const NanoTime t = *ParseRFC3339Nano("2026-01-02T15:04:05.500Z");
  struct Case {
    const char* tz;
    NanoTime t;
    const char* want;
  };
  // POSIX TZ strings count hours west as positive: "EST5" is -05:00 and "IST-5:30" is +05:30. The
  // last case, 03:00 UTC at -05:00, crosses back to the previous day and writes no zero fraction.
  const Case cases[] = {
      {"UTC0", t, "2026-01-02T15:04:05.5Z"},
      {"EST5", t, "2026-01-02T10:04:05.5-05:00"},
      {"IST-5:30", t, "2026-01-02T20:34:05.5+05:30"},
      {"EST5", *ParseRFC3339Nano("2026-01-02T03:00:00Z"), "2026-01-01T22:00:00-05:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes localtime_r pick up the new TZ value.
    tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want) << c.tz;
  }
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The 12 fraction digits are truncated to nine and the +02:00 offset is removed.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339Nano("2026-01-02T17:04:05.123456789123+02:00")),
            "2026-01-02T15:04:05.123456789Z");
}

}  // namespace
}  // namespace support
