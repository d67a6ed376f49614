/*
 * Renders text and numbers for messages. DecodeRune reads one UTF-8 sequence and IsPrint
 * classifies the code point; AppendQuoted combines the two to build the double-quoted form that
 * Quote and QuoteList return. List joins entries in brackets without quoting them. FormatFloat
 * takes the shortest digits from std::to_chars and lays them out in plain or exponent notation.
 */
#include "support/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, most significant first and zero-padded; higher digits of v
// beyond that count are dropped. For example, v=0xE9 with digits=2 gives 'e' from (v>>4)&0xF, then
// '9'.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Inclusive bounds: a code point r is in the range when lo <= r <= hi.
struct Range {
  char32_t lo, hi;
};

// Code points that are not printable although they are valid and outside the
// control ranges: separators other than U+0020 (category Z), format characters
// (Cf), private use (Co) and noncharacters. Unassigned code points beyond
// U+323AF are treated as non-printable as well.
constexpr std::array kNonPrint = {
    Range{0x00A0, 0x00A0},   Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},
    Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},   Range{0x1680, 0x1680},
    Range{0x180E, 0x180E},   Range{0x2000, 0x200F},   Range{0x2028, 0x202F},
    Range{0x205F, 0x2064},   Range{0x2066, 0x206F},   Range{0x3000, 0x3000},
    Range{0xD800, 0xF8FF},   Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},
    Range{0xFFF0, 0xFFFB},   Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD},
    Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A}, Range{0x1FFFE, 0x1FFFF}, Range{0x2FFFE, 0x2FFFF},
    Range{0x323B0, 0xE00FF}, Range{0xE01F0, 0x10FFFF},
};

}  // namespace

// Reads s[0] before any length check, so callers must pass a non-empty view. Lead bytes C0, C1 and
// F5–FF, stray continuation bytes, overlong forms, surrogates and values above U+10FFFF all give
// kBad. kBad consumes one byte, so the caller resynchronises at the next byte. Example: C3 A9
// gives (0x03<<6)|0x29 = U+00E9 with size 2.
DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Also guards the end of s, so a truncated sequence fails here instead of reading past it.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    const char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Rejects 3-byte overlong forms (below U+0800) and UTF-16 surrogates; ED A0 80 would otherwise
    // decode to U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    const char32_t r =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // Rejects overlong 4-byte forms and F4 leads that decode past U+10FFFF, such as F4 90 80 80.
    if (r < 0x10000 || r > 0x10FFFF) return kBad;
    return {r, 4, true};
  }
  return kBad;
}

// ASCII and the C1 block are settled by comparisons; only code points from U+00A0 up scan
// kNonPrint.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  return std::none_of(kNonPrint.begin(), kNonPrint.end(),
                      [r](const Range& g) { return r >= g.lo && r <= g.hi; });
}

void AppendQuoted(std::string& out, std::string_view s) {
  // A lower bound only; escapes grow the output beyond it.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Taken before the prefix is removed, so the original bytes can still be copied or escaped.
    const std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    if (!d.valid) {
      out += "\\x";
      // Only the first byte is escaped and the following bytes get their own turn, so ED A0 80
      // becomes \xed\xa0\x80.
      AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    const char32_t r = d.rune;
    // Tested before IsPrint because both characters are printable and would otherwise be copied
    // bare.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    // The continue inside the switch moves on to the next character of the while loop, not just
    // out of the switch.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Remaining C0 controls and DEL use two digits (0x1F gives \x1f). Other code points use four
    // digits up to U+FFFF and eight above, e.g. U+E0001 gives \U000e0001.
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {
// Serves both List overloads, since std::string::append takes either element type.
template <class S>
std::string JoinList(std::span<const S> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}
}  // namespace

std::string List(std::span<const std::string> items) { return JoinList(items); }
std::string List(std::span<const std::string_view> items) { return JoinList(items); }

// Same layout as List, but each entry goes through AppendQuoted, so an entry holding a space stays
// distinguishable: {"a", "b c"} gives ["a" "b c"].
std::string QuoteList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    AppendQuoted(out, items[i]);
  }
  out.push_back(']');
  return out;
}

std::string FormatFloat(double v, char fmt) {
  // NaN and infinities are handled first because to_chars spells them differently from the Go
  // forms.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits from the scientific form "d.ddde[+-]xx".
  char buf[64];
  // Without a precision argument, to_chars yields the shortest digits that read back as v; 64
  // bytes holds any double in scientific form.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string_view mant = sci.substr(0, sci.find('e'));
  // The sign is taken off the mantissa and written back once at the start of the output; -0.0
  // keeps it, giving "-0".
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is skipped: "1e+06"
  // yields exp 6 and "1e-07" yields -7.
  std::from_chars(sci.data() + sci.find('e') + 1 + (sci[sci.find('e') + 1] == '+'),
                  sci.data() + sci.size(), exp);
  // Keeps zero at exponent zero, so it prints as "0" or "0e+00".
  if (digits == "0") exp = 0;
  // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exp+1).
  const int nd = static_cast<int>(digits.size());
  // dp is the count of digits before the decimal point. For 1e-7, digits "1" and dp -6 give "0.",
  // six zeros, then "1". For 1e21, dp 22 pads "1" with 21 zeros. For 123.456, dp 3 splits "123456"
  // into "123.456".
  const int dp = exp + 1;
  // 'g' picks the layout from the exponent alone: 123456 has exp 5 and stays 'f', while 1e6 has
  // exp 6 and becomes 'e'.
  if (fmt == 'g') fmt = (exp < -4 || exp >= 6) ? 'e' : 'f';
  std::string out;
  if (neg) out.push_back('-');
  if (fmt == 'e') {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    // Exponents have at least two digits: 6 gives e+06, 100 gives e+100.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // 'f'
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace support
