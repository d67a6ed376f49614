/*
 * Parses and prints durations in hours-minutes-seconds notation. ParseDuration reads an optional
 * sign, then repeated number-and-unit pairs, and adds the nanoseconds into an unsigned magnitude
 * capped at 2^63, so the most negative int64 can still be reached. FormatDuration builds its text
 * right to left in a fixed buffer. Below a second it uses one small unit; from a second up it
 * splits into h, m and s. FormatFrac and FormatInt write the digits backwards.
 */
#include "support/duration.h"

#include <cstdint>

#include "support/format.h"

namespace support {
namespace {

// A negative total may reach this bound, but a positive one must stay at least one below it.
constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // |INT64_MIN|

Error Invalid(std::string_view orig, std::string_view why) {
  return Error("invalid duration " + Quote(orig) + ": " + std::string(why));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the unit's length in nanoseconds, or 0 when unknown.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" /* µ micro sign */ || u == "\xce\xbcs" /* μ mu */) return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000ull * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is accepted only whole after the sign; "00" or "0.0" still need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig, "empty");

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig, "expected a number");
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before multiplying keeps v*10 from wrapping; the second check catches the digit
      // just added.
      if (v > kMax / 10) return Invalid(orig, "overflows");
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return Invalid(orig, "overflows");
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold are ignored.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once another digit could pass the bound, the rest are skipped and scale stops growing,
        // so frac/scale keeps the value of the leading digits: "1.5" gives frac 5, scale 10.
        if (frac > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "." alone has neither part and is rejected, while "5." and ".5" pass.
    if (!pre && !post) return Invalid(orig, "expected a number");
    // Unit: everything up to the next number.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Invalid(orig, "missing unit");
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Invalid(orig, "unknown unit " + Quote(unit_text) +
                               " (valid units are ns, us, ms, s, m, h)");
    }
    // v may be at most kMax/unit here, which is about 2.56 million for hours.
    if (v > kMax / unit) return Invalid(orig, "overflows");
    v *= unit;
    if (frac > 0) {
      // A double is exact enough here: frac/scale < 1, times at most 3.6e12.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(orig, "overflows");
    }
    total += v;
    if (total > kMax) return Invalid(orig, "overflows");
  }
  if (neg) {
    // -2^63 is representable; build it without signed overflow.
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(~total + 1));
  }
  if (total > kMax - 1) return Invalid(orig, "overflows");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction of v (prec digits) without trailing zeros, then the
// point, in front of *w; returns v with those digits removed.
std::uint64_t FormatFrac(char* buf, int& w, std::uint64_t v, int prec) {
  // Digits come lowest first and printing starts at the first nonzero one, so trailing zeros are
  // dropped; if all are zero, no point is written either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating as unsigned keeps the magnitude 2^63 of INT64_MIN.
  if (neg) u = ~u + 1;
  constexpr std::uint64_t kSecond = 1000ull * 1000 * 1000;
  // Below a second, prec is the number of fraction digits of the chosen unit: 1500 ns gives
  // "1.5µs" with prec 3, and 300000000 ns gives "300ms" with prec 6.
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xb5';  // µ, U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits leave whole seconds. For 1.5 h (5.4e12 ns) that is 5400 s: "0s", then
    // 90 minutes written as "30m", then "1h", which gives "1h30m0s".
    u = FormatFrac(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    // Higher units are written only when a count remains, so 90 s gives "1m30s" while 2 h gives
    // "2h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The text is the written tail, from w to the end of the buffer.
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

}  // namespace support
