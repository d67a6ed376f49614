/*
 * Formats an instant by splitting it into a calendar date and a time of day and printing
 * fixed-width fields. The nano and micro forms insert a fraction before the trailing "Z" of that
 * text, and the local form shifts the instant by the zone offset first. Parsing checks the fixed
 * layout field by field, skips any fraction and applies the offset. ParseRFC3339Nano rereads the
 * fraction once ParseRFC3339 has accepted the text.
 */
#include "support/timefmt.h"

#include <cstdio>
#include <ctime>

#include "support/format.h"

namespace support {

std::string FormatRFC3339(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor, not truncation, so a time before 1970 falls on the earlier day and the time of day
  // stays non-negative: one second before the epoch is 1969-12-31, 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(t - day);
  // Years outside 0000-9999 (reachable only through offsets or arithmetic)
  // print as "-0001" and "10000"; they do not parse back.
  const int y = static_cast<int>(ymd.year());
  char buf[64];
  // The sign is printed apart so %04d pads the magnitude: year -1 gives "-0001", while year 10000
  // simply takes five digits.
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02dZ", y < 0 ? "-" : "", y < 0 ? -y : y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

namespace {

// ".123" for the nanoseconds `nanos` (1..999999999), without trailing zeros.
std::string Fraction(long long nanos) {
  char buf[16];
  // Nine digits with leading zeros keep the place value: 500000000 gives ".500000000", trimmed to
  // ".5". Trimming stops at a non-zero digit, which the 1..999999999 range guarantees.
  std::snprintf(buf, sizeof buf, ".%09lld", nanos);
  std::string f(buf);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::string FormatRFC3339Nano(NanoTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = FormatRFC3339(std::chrono::sys_seconds(secs));
  // The remainder after flooring is 0..999999999 ns, even before 1970; it goes in before the last
  // character, the "Z".
  if (const auto nanos = (t - secs).count(); nanos != 0) out.insert(out.size() - 1, Fraction(nanos));
  return out;
}

std::string FormatRFC3339NanoLocal(NanoTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  long offset = 0;
  // tm_gmtoff is seconds east of UTC; if localtime_r fails, the offset stays 0 and the text ends
  // in "Z".
  if (localtime_r(&tt, &local) != nullptr) offset = local.tm_gmtoff;
  // Adding the offset and printing as UTC yields the local wall clock; an offset of -18000 turns
  // 15:04:05 into 10:04:05.
  std::string out = FormatRFC3339(std::chrono::sys_seconds(secs + std::chrono::seconds(offset)));
  out.pop_back();  // the "Z"
  if (const auto nanos = (t - secs).count(); nanos != 0) out += Fraction(nanos);
  if (offset == 0) return out + "Z";
  // Seconds beyond whole minutes are dropped; 19800 s is 330 minutes, printed "+05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

Result<NanoTime> ParseRFC3339Nano(std::string_view s) {
  ASSIGN_OR_RETURN(std::chrono::sys_seconds secs, ParseRFC3339(s));
  NanoTime out = secs;
  // ParseRFC3339 has checked the layout: a fraction follows the seconds.
  if (s.size() > 20 && s[19] == '.') {
    long long nanos = 0;
    int digits = 0;
    for (std::size_t i = 20; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Digits past the ninth are skipped, so the fraction is truncated, not rounded.
      if (digits == 9) continue;
      nanos = nanos * 10 + (s[i] - '0');
      ++digits;
    }
    // Scales a short fraction to nanoseconds: ".5" reads 5 with one digit, then becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    out += std::chrono::nanoseconds(nanos);
  }
  return out;
}

std::string FormatMicroTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring to microseconds first makes the remainder 0..999999, which %06d prints in full with
  // trailing zeros, unlike the nano form.
  const auto us = floor<microseconds>(t);
  const sys_seconds secs = floor<seconds>(us);
  std::string out = FormatRFC3339(secs);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>((us - secs).count()));
  out.insert(out.size() - 1, frac);
  return out;
}

namespace {

// Parses exactly the digits of s; -1 when any is not a digit.
int Digits(std::string_view s) {
  // Callers pass fixed 2- or 4-character slices, so the value stays small; a sign, as in "+026",
  // counts as a non-digit.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error Bad(std::string_view s, std::string_view why) {
  return Error("invalid RFC 3339 time " + Quote(s) + ": " + std::string(why));
}

}  // namespace

Result<std::chrono::sys_seconds> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  constexpr std::string_view kLayout = "2006-01-02T15:04:05";
  if (s.size() < kLayout.size()) return Bad(s, "want the form 2006-01-02T15:04:05Z");
  // A short field shifts the separators: in "2026-1-02" index 7 is '0', not '-'.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Bad(s, "want the form 2006-01-02T15:04:05Z");
  }
  const int yy = Digits(s.substr(0, 4)), mo = Digits(s.substr(5, 2)), dd = Digits(s.substr(8, 2));
  const int hh = Digits(s.substr(11, 2)), mi = Digits(s.substr(14, 2)), ss = Digits(s.substr(17, 2));
  if (yy < 0 || mo < 0 || dd < 0 || hh < 0 || mi < 0 || ss < 0) {
    return Bad(s, "want the form 2006-01-02T15:04:05Z");
  }
  if (mo < 1 || mo > 12) return Bad(s, "month out of range");
  const year_month_day ymd{year(yy), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(dd))};
  // ok() checks that the day exists in that month and year: 2024-02-29 passes, while 2025-02-29
  // and 2026-04-31 do not.
  if (dd < 1 || !ymd.ok()) return Bad(s, "day out of range");
  if (hh > 23) return Bad(s, "hour out of range");
  if (mi > 59) return Bad(s, "minute out of range");
  if (ss > 59) return Bad(s, "second out of range");

  std::string_view rest = s.substr(kLayout.size());
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return Bad(s, "fraction without digits");
    rest.remove_prefix(n);
  }
  int offset_minutes = 0;
  if (rest == "Z") {
    // UTC.
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int oh = Digits(rest.substr(1, 2)), om = Digits(rest.substr(4, 2));
    if (oh < 0 || om < 0) return Bad(s, "bad time zone offset");
    if (oh > 23) return Bad(s, "time zone offset hour out of range");
    if (om > 59) return Bad(s, "time zone offset minute out of range");
    offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else if (rest.empty()) {
    return Bad(s, "missing time zone (Z or an offset like +02:00)");
  } else {
    return Bad(s, "bad time zone " + Quote(rest));
  }
  const sys_seconds local =
      sys_days(ymd) + hours(hh) + minutes(mi) + seconds(ss);
  // Local time minus the signed offset is UTC: 17:04:05+02:00 becomes 15:04:05, and 08:34:05-06:30
  // (offset -390) becomes 15:04:05.
  return local - minutes(offset_minutes);
}

}  // namespace support
