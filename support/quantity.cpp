/*
 * Parses quantity strings into an exact signed count of nano-units together with a display format,
 * and formats that count back as canonical text. `ParseQuantity` splits the input into sign,
 * digits, fraction and suffix, looks the suffix up with `InterpretSuffix`, and builds the exact
 * value from a decimal digit string; binary suffixes are applied by repeated `DoubleDigits`. Only
 * then is the value scaled to nanos, rounding any finer remainder away from zero. Magnitudes stay
 * below 10^38 nanos, the arithmetic saturates rather than wrapping, and `Value` and `MilliValue`
 * round away from zero before clamping to int64.
 */
#include "support/quantity.h"

#include <algorithm>
#include <limits>

namespace support {
namespace {

using Int128 = Quantity::Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr std::int64_t kNanosPerUnit = 1000 * 1000 * 1000;
constexpr Int128 kMaxNanos = static_cast<Int128>(~UInt128{0} >> 1);  // ~1.7e38
constexpr Int128 Pow10(int n) { return n == 0 ? Int128{1} : 10 * Pow10(n - 1); }
constexpr Int128 kLimitNanos = Pow10(38);  // 10^29 units
// Binary-SI results are clamped to the int64 maximum in whole units, expressed in nanos.
constexpr Int128 kBinaryCap = Int128{std::numeric_limits<std::int64_t>::max()} * kNanosPerUnit;

constexpr char kErrFormat[] =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr char kErrSuffix[] = "unable to parse quantity's suffix";
constexpr char kErrTooLarge[] = "quantity is too large (the magnitude must stay below 10^29)";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Suffix {
  QuantityFormat format;
  int base;  // 10 or 2
  std::int64_t exponent;
};

// The decimal table is checked first, so "" is a plain number and "E" means exa, while "e" or "E"
// followed by digits is an exponent; "e" alone and "E+" are rejected.
bool InterpretSuffix(std::string_view s, Suffix& out) {
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3},
      {"M", 6},  {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18},
  };
  static constexpr std::pair<std::string_view, int> kBinary[] = {
      {"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60},
  };
  for (const auto& [text, exp] : kDecimal) {
    if (s == text) {
      out = {QuantityFormat::kDecimalSI, 10, exp};
      return true;
    }
  }
  for (const auto& [text, exp] : kBinary) {
    if (s == text) {
      out = {QuantityFormat::kBinarySI, 2, exp};
      return true;
    }
  }
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return false;
  std::string_view digits = s.substr(1);
  bool neg = false;
  // Indexing is safe here because the size check above leaves at least one character after the
  // 'e'.
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::int64_t exp = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    // Exponents this large only matter for zero; clamp instead of overflowing.
    exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
  }
  out = {QuantityFormat::kDecimalExponent, 10, neg ? -exp : exp};
  return true;
}

// Multiplies the decimal digit string by two in place.
void DoubleDigits(std::string& d) {
  int carry = 0;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    const int v = (*it - '0') * 2 + carry;
    *it = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  if (carry) d.insert(d.begin(), static_cast<char>('0' + carry));
}

// Parses digits into a non-negative Int128; false on overflow.
bool DigitsToInt(std::string_view d, Int128& out) {
  Int128 v = 0;
  for (char c : d) {
    // The check runs before multiplying, so `v * 10 + digit` never passes `kMaxNanos`.
    if (v > (kMaxNanos - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string IntToString(Int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The negation is done in unsigned arithmetic, so even the most negative value converts without
  // signed overflow.
  UInt128 u = neg ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// nanos / divisor rounded up in magnitude.
Int128 DivideAway(Int128 nanos, Int128 divisor) {
  // Division truncates toward zero, so -1,500,000 nanos divided by 10^6 gives -1 with a nonzero
  // remainder and becomes -2.
  Int128 q = nanos / divisor;
  if (nanos % divisor != 0) q += nanos < 0 ? -1 : 1;
  return q;
}

}  // namespace

Result<Quantity> ParseQuantity(std::string_view s) {
  // "+5", "-.5" and "5." are accepted, because either the integer part or the fraction may be
  // empty, but not both.
  if (s.empty()) return Fail(kErrFormat);
  std::size_t pos = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    ++pos;
  }
  const std::size_t num_start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  std::string_view num = s.substr(num_start, pos - num_start);
  std::string_view denom;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t denom_start = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    denom = s.substr(denom_start, pos - denom_start);
  }
  // A number needs at least one digit: "-", "." and "Gi" alone are garbage.
  if (num.empty() && denom.empty()) return Fail(kErrFormat);

  // The suffix: letters of the suffix alphabet, then an optional signed integer.
  const std::size_t suffix_start = pos;
  constexpr std::string_view kSuffixChars = "eEinumkKMGTP";
  while (pos < s.size() && kSuffixChars.find(s[pos]) != std::string_view::npos) ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  // Any character outside the allowed pattern is a format error; letters that match the pattern
  // but form no known suffix, such as "iK", give the suffix error below.
  if (pos != s.size()) return Fail(kErrFormat);
  Suffix suffix;
  if (!InterpretSuffix(s.substr(suffix_start), suffix)) return Fail(kErrSuffix);

  // value = digits * 10^exp10 (* 2^exponent for binary SI), exact.
  std::string digits;
  digits.reserve(num.size() + denom.size());
  digits.append(num).append(denom);
  const std::size_t first = digits.find_first_not_of('0');
  // Zero returns early, before any exponent arithmetic, so a huge clamped exponent such as
  // "0e999999999" cannot overflow.
  if (first == std::string::npos) return Quantity(0, suffix.format);
  digits.erase(0, first);
  std::int64_t exp10 = -static_cast<std::int64_t>(denom.size());
  if (suffix.base == 10) {
    exp10 += suffix.exponent;
  } else {
    // Example "1.5Gi": digits "15" and exp10 -1, doubled thirty times to 16106127360, then shifted
    // by 8 to 1610612736 units in nanos.
    for (std::int64_t i = 0; i < suffix.exponent; ++i) DoubleDigits(digits);
  }

  // Scale to nano units, rounding a finer remainder up in magnitude.
  const std::int64_t shift = exp10 + 9;
  Int128 nanos = 0;
  if (shift >= 0) {
    // An Int128 holds at most 39 decimal digits, so this rejects larger results before looping up
    // to a clamped exponent.
    if (static_cast<std::int64_t>(digits.size()) + shift > 39) return Fail(kErrTooLarge);
    if (!DigitsToInt(digits, nanos)) return Fail(kErrTooLarge);
    for (std::int64_t i = 0; i < shift; ++i) {
      if (nanos > kMaxNanos / 10) return Fail(kErrTooLarge);
      nanos *= 10;
    }
  } else {
    // Example "0.1n": exp10 is -10, so one digit is dropped, `whole` is empty and nanos becomes 0,
    // and the nonzero remainder rounds it up to 1.
    const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(
        -shift, static_cast<std::int64_t>(digits.size())));
    const std::string_view whole = std::string_view(digits).substr(0, digits.size() - drop);
    const std::string_view rest = std::string_view(digits).substr(digits.size() - drop);
    if (!DigitsToInt(whole, nanos)) return Fail(kErrTooLarge);
    if (rest.find_first_not_of('0') != std::string_view::npos) {
      if (nanos == kMaxNanos) return Fail(kErrTooLarge);
      ++nanos;
    }
  }
  if (nanos >= kLimitNanos) return Fail(kErrTooLarge);
  if (suffix.format == QuantityFormat::kBinarySI) nanos = std::min(nanos, kBinaryCap);
  // The sign is applied last, so rounding was done on the magnitude and is symmetric around zero.
  return Quantity(negative ? -nanos : nanos, suffix.format);
}

Quantity Quantity::FromValue(std::int64_t units, QuantityFormat format) {
  // Any int64 multiplied by 10^9 fits in Int128, so no check is needed.
  return Quantity(Int128{units} * kNanosPerUnit, format);
}

Quantity Quantity::FromMilli(std::int64_t milli, QuantityFormat format) {
  return Quantity(Int128{milli} * 1000 * 1000, format);
}

Quantity& Quantity::operator+=(const Quantity& other) {
  // Each side stays below 10^38 nanos in magnitude, so only a sum of two
  // large values of the same sign can pass the limit.
  if (nanos_ > 0 && other.nanos_ > kMaxNanos - nanos_) {
    // The result saturates at ±`kMaxNanos` instead of wrapping.
    nanos_ = kMaxNanos;
  } else if (nanos_ < 0 && other.nanos_ < -kMaxNanos - nanos_) {
    nanos_ = -kMaxNanos;
  } else {
    nanos_ += other.nanos_;
  }
  return *this;
}

// 1500m is 1.5 units, which rounds up to 2.
std::int64_t Quantity::Value() const { return Saturate(DivideAway(nanos_, kNanosPerUnit)); }

std::int64_t Quantity::MilliValue() const { return Saturate(DivideAway(nanos_, 1000 * 1000)); }

double Quantity::AsApproximateDouble() const {
  return static_cast<double>(nanos_) / static_cast<double>(kNanosPerUnit);
}

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  QuantityFormat format = format_;
  if (format == QuantityFormat::kBinarySI) {
    const Int128 limit = Int128{1024} * kNanosPerUnit;
    // Below 1024 units, or with a fractional unit, the value falls back to decimal; 1.5Ki is 1536
    // whole units and stays binary, printing as "1536" because 1536 is not a multiple of 1024.
    if ((nanos_ > -limit && nanos_ < limit) || nanos_ % kNanosPerUnit != 0) {
      format = QuantityFormat::kDecimalSI;
    }
  }
  if (format == QuantityFormat::kBinarySI) {
    Int128 units = nanos_ / kNanosPerUnit;
    int exp = 0;
    // 512Mi is 536870912 units; two divisions by 1024 give 512 and "Mi".
    while (exp < 6 && units % 1024 == 0) {
      units /= 1024;
      ++exp;
    }
    static constexpr const char* kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return IntToString(units) + kBinary[exp];
  }

  // Decimal: strip trailing zeros into the exponent, then lower the exponent
  // to a multiple of three (no precision lost, no fraction written).
  Int128 mantissa = nanos_;
  int exp = -9;
  // `nanos_` is nonzero at this point, so the loop ends.
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exp;
  }
  // C++ remainders keep the sign: 1500m gives mantissa 15 with exp -1, then 150 with -2, then 1500
  // with -3, which prints as "1500m".
  while (exp % 3 != 0) {
    mantissa *= 10;
    --exp;
  }
  if (format == QuantityFormat::kDecimalExponent) {
    // "1e3" becomes mantissa 1 with exp 3 and prints as "1e3".
    return exp == 0 ? IntToString(mantissa) : IntToString(mantissa) + "e" + std::to_string(exp);
  }
  // Beyond exa there is no decimal-SI suffix: keep "E" and a larger number.
  while (exp > 18) {
    mantissa *= 1000;
    exp -= 3;
  }
  static constexpr const char* kDecimal[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  // `exp` now lies in [-9, 18] and is a multiple of 3, so `(exp + 9) / 3` indexes from "n" to "E".
  return IntToString(mantissa) + kDecimal[(exp + 9) / 3];
}

}  // namespace support
