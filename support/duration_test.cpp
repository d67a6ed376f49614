/*
 * Checks ParseDuration against a table of accepted spellings with their nanosecond counts and a
 * table of rejected inputs with their exact error texts. It checks FormatDuration's output for
 * values from one nanosecond up to both int64 limits, and checks that formatted values parse back
 * unchanged. Each table case runs under SCOPED_TRACE, so a failure names its input.
 */
#include "support/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace support {
namespace {

using std::chrono::nanoseconds;
// One second in nanoseconds; 1000 * 1000 * 1000 still fits in a 32-bit int before it is stored as
// int64.
constexpr std::int64_t kSec = 1000 * 1000 * 1000;

// The mixed case adds up as 3723 s from 1h2m3s, plus 4 ms, 5 µs and 6 ns, giving 3723 * kSec +
// 4005006. Both the micro sign and the Greek mu spell microseconds.
TEST(ParseDuration, AcceptsTheUsualSyntax) {
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"90s", 90 * kSec},
      {"1h30m", 5400 * kSec},
      {"1.5h", 5400 * kSec},
      {"300ms", 300 * 1000 * 1000},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},  // micro sign
      {"1\xce\xbcs", 1000},  // Greek mu
      {"7ns", 7},
      {"-5m", -300 * kSec},
      {"+5s", 5 * kSec},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"1h2m3s4ms5us6ns", 3723 * kSec + 4005006},
      {"2h45m", 9900 * kSec},
      {"0.000000001s", 1},
      {"1.0000000001s", kSec},  // below a nanosecond is dropped
      {"2562047h", 2562047LL * 3600 * kSec},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"0.100000000000000000000h", 360 * kSec},  // long fractions keep precision
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // ASSERT ends the test on a rejected case, so the count below is never read from an error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->count(), c.want);
  }
}

// The unit runs up to the next number, which is why "1h 30m" reports the unit "h ". The int64
// maximum is 2562047h47m16.854775807s, so "2562047h48m" overflows although each part fits alone.
// "9223372036854775807ns1ns" overflows only in the sum.
TEST(ParseDuration, RejectsGarbageAndOverflow) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(invalid duration "": empty)"},
      {"-", R"(invalid duration "-": empty)"},
      {"1", R"(invalid duration "1": missing unit)"},
      {"5", R"(invalid duration "5": missing unit)"},
      {"1x", R"(invalid duration "1x": unknown unit "x" (valid units are ns, us, ms, s, m, h))"},
      {"1d", R"(invalid duration "1d": unknown unit "d" (valid units are ns, us, ms, s, m, h))"},
      {"abc", R"(invalid duration "abc": expected a number)"},
      {".s", R"(invalid duration ".s": expected a number)"},
      {"1h 30m", R"(invalid duration "1h 30m": unknown unit "h " (valid units are ns, us, ms, s, m, h))"},
      {"--5s", R"(invalid duration "--5s": expected a number)"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns": overflows)"},
      {"3000000000h", R"(invalid duration "3000000000h": overflows)"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s": overflows)"},
      {"2562047h48m", R"(invalid duration "2562047h48m": overflows)"},
      {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns": overflows)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // On an unexpected success the parsed count is printed.
    ASSERT_FALSE(got) << got->count();
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Values below a second print in the largest fitting unit with a decimal fraction, so 1100 ns is
// 1.1µs. Larger ones print as hours, minutes and seconds, keeping zero parts after the leading
// one, so 1800 s is 30m0s.
TEST(FormatDuration, PrintsHoursMinutesSeconds) {
  struct Case {
    std::int64_t in;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {1000, "1\xc2\xb5s"},
      {2200 * 1000, "2.2ms"},
      {300 * 1000 * 1000, "300ms"},
      {kSec, "1s"},
      {kSec + kSec / 2, "1.5s"},
      {45 * kSec, "45s"},
      {90 * kSec, "1m30s"},
      {1800 * kSec, "30m0s"},
      {3600 * kSec, "1h0m0s"},
      {7200 * kSec, "2h0m0s"},
      {5400 * kSec + 1, "1h30m0.000000001s"},
      {-60 * kSec, "-1m0s"},
      {-1, "-1ns"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want);
  }
}

// The list includes INT64_MIN, whose magnitude has no positive int64 counterpart.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{999}, std::int64_t{1500},
                         kSec - 1, 61 * kSec + 7, 86400 * kSec, -3 * kSec / 2,
                         std::numeric_limits<std::int64_t>::min()}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace support
