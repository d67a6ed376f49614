/*
 * Checks the operands of rule conditions and turns them into compiled forms. CompileRule enforces
 * the condition count and then compiles each condition in order with CompileCond, followed by the
 * optional schedule. It stops at the first failure and adds the condition index or "schedule" to
 * the message. CompileCond checks arg, op and which of value/values is present, then parses the
 * operand the op needs: a number (ParseNumber), a length (ParseInteger), a glob (CheckPattern), a
 * regex (CompileRegex) or CIDR prefixes (ParsePrefix, which uses the IPv4/IPv6 readers).
 * IpPrefix::String writes a parsed prefix back in canonical text.
 */
#include "pkg/policy/condition.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "pkg/policy/regex_size.h"
#include "pkg/policy/text.h"
#include "support/format.h"

namespace policy {
namespace {

using support::Error;
using support::Quote;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal integer with an optional sign; nullopt on syntax errors or
// overflow.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  // The magnitude is built as a positive value and negated at the end, so it is capped at
  // INT64_MAX and "-9223372036854775808" is rejected along with every larger magnitude.
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // An empty string or a bare sign has no digits and yields nullopt.
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    // Rejects before the multiply can pass INT64_MAX: with v = 922337203685477580 and digit 8,
    // (INT64_MAX - 8) / 10 is 922337203685477579 < v, so nullopt.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// IPv4 dotted quad: exactly four decimal fields 0-255 without leading zeros.
bool ParseIPv4(std::string_view s, std::uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (field < 4) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && IsDigit(s[j]) && j - i < 3) v = v * 10 + (s[j++] - '0');
    // A lone "0" is allowed, but a multi-digit field starting with '0' ("010") is refused, as is
    // an empty field.
    if (j == i || v > 255 || (j - i > 1 && s[i] == '0')) return false;
    out[field++] = static_cast<std::uint8_t>(v);
    if (field < 4) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    }
    i = j;
  }
  // Text left after the fourth field, such as a fifth ".1", makes the whole address invalid.
  return i == s.size();
}

// Returns the hex digit value 0-15, or -1 for anything that is not a hex digit.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 with "::" compression and an optional trailing dotted quad; no zone.
bool ParseIPv6(std::string_view s, std::uint8_t* out) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  std::size_t i = 0;
  // A leading "::" sets the gap at byte 0. "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::copy(ip.begin(), ip.end(), out);
      return true;
    }
  }
  int k = 0;
  while (k < 16) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && HexValue(s[j]) >= 0 && j - i < 4) v = v * 16 + HexValue(s[j++]);
    if (j == i) return false;
    // A fifth hex digit ("12345") would otherwise be split across groups, so it is refused here.
    if (j < s.size() && HexValue(s[j]) >= 0) return false;  // more than 4 digits
    // Digits followed by '.' were the start of a dotted quad, so the text is re-read from i as
    // IPv4. Without "::", the quad must fill bytes 12-15.
    if (j < s.size() && s[j] == '.') {
      if (ellipsis < 0 && k != 12) return false;
      if (k + 4 > 16) return false;
      if (!ParseIPv4(s.substr(i), &ip[k])) return false;
      k += 4;
      // ParseIPv4 has already required that the quad runs to the end of the text.
      i = s.size();
      break;
    }
    ip[k] = static_cast<std::uint8_t>(v >> 8);
    ip[k + 1] = static_cast<std::uint8_t>(v);
    k += 2;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    // A single trailing colon ("1:") is invalid.
    if (i + 1 == s.size()) return false;
    ++i;
    // A second colon right after a separator marks "::". Only one is allowed, and a trailing "::"
    // ends the address.
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = k;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  // Moves the groups after the gap to the end and zeroes the gap. For "1::2", k = 4, ellipsis = 2
  // and n = 12, so bytes 2-3 move to 14-15 and bytes 2-13 become zero.
  if (k < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - k;
    for (int j = k - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  std::copy(ip.begin(), ip.end(), out);
  return true;
}

}  // namespace

// Only the first 4 bytes are used for IPv4. The "/bits" suffix is always appended.
std::string IpPrefix::String() const {
  std::string out;
  if (!v6) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(addr[i]);
    }
  } else if (std::all_of(addr.begin(), addr.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             addr[10] == 0xFF && addr[11] == 0xFF) {
    out = "::ffff:" + std::to_string(addr[12]) + "." + std::to_string(addr[13]) + "." +
          std::to_string(addr[14]) + "." + std::to_string(addr[15]);
  } else {
    // Longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 0;
    // Scans the eight 16-bit groups for zero runs. The strict > keeps the first of equally long
    // runs, and a single zero group is never compressed.
    for (int i = 0; i < 8;) {
      if (addr[2 * i] == 0 && addr[2 * i + 1] == 0) {
        int j = i;
        while (j < 8 && addr[2 * j] == 0 && addr[2 * j + 1] == 0) ++j;
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j;
      } else {
        ++i;
      }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      // No ':' is written before the first group or right after "::". For 2001:db8:0:0:0:0:0:0
      // (best = 2, length 6) the output is "2001:db8::".
      if (i > 0 && i != best + best_len) out.push_back(':');
      const int g = addr[2 * i] << 8 | addr[2 * i + 1];
      bool started = false;
      // Drops leading zero digits of a group. The shift == 0 case still prints one "0" for a zero
      // group.
      for (int shift = 12; shift >= 0; shift -= 4) {
        const int d = (g >> shift) & 0xF;
        if (d || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
  }
  return out + "/" + std::to_string(bits);
}

support::Result<IpPrefix> ParsePrefix(std::string_view text) {
  // The last '/' splits the text, so anything before it, including other slashes, must parse as an
  // address.
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error("no '/'");
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits_text = text.substr(slash + 1);
  IpPrefix p;
  // Any ':' selects IPv6. Zone suffixes ("%eth0") are refused outright.
  if (addr.find(':') != std::string_view::npos) {
    if (addr.find('%') != std::string_view::npos) return Error("IPv6 zones cannot be present in a prefix");
    if (!ParseIPv6(addr, p.addr.data())) return Error("ParseAddr(" + Quote(addr) + "): invalid IPv6 address");
    p.v6 = true;
  } else if (!ParseIPv4(addr, p.addr.data())) {
    return Error("ParseAddr(" + Quote(addr) + "): invalid IPv4 address");
  }
  const int max_bits = p.v6 ? 128 : 32;
  // Accepts 1-3 digits without a leading zero, so "08" fails but "0" is allowed. The range is
  // checked after the digits.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return Error("bad bits after slash: " + Quote(bits_text));
  }
  int bits = 0;
  for (char c : bits_text) {
    if (!IsDigit(c)) return Error("bad bits after slash: " + Quote(bits_text));
    bits = bits * 10 + (c - '0');
  }
  if (bits > max_bits) return Error("prefix length out of range");
  p.bits = bits;
  // Clears host bits byte by byte. keep is the number of prefix bits in byte i, and the low byte
  // of 0xFF00 >> keep has the top keep bits set. With bits = 20, byte 2 has keep = 4 and gets the
  // mask 0xF0.
  const int bytes = max_bits / 8;
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    p.addr[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return p;
}

// Checks a strict decimal grammar before calling strtod, so forms strtod would accept (hex, "inf",
// "nan") are refused. digits counts both sides of '.', so ".5" and "5." pass but "." and "+" do
// not.
std::optional<double> ParseNumber(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a NUL-terminated buffer, which a string_view does not guarantee.
  const std::string copy(s);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  // Overflow such as "1e400" gives an infinite value and is refused here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Checks in a fixed order: text length, then the character-program instruction count from
// RegexInstructions, then RE2's own compile under its memory budget.
support::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  if (pattern.size() > kMaxRegexLength) {
    return Error("regex longer than " + std::to_string(kMaxRegexLength) + " bytes");
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Leftmost-first (Perl-like) submatch semantics rather than leftmost-longest.
  opts.set_longest_match(false);
  opts.set_max_mem(kMaxRegexMemory);
  const re2::StringPiece text(pattern.data(), pattern.size());
  auto too_complex = [&](const std::string& why) {
    return Error("regex " + Quote(pattern) + " too complex (" + why + ")");
  };
  // A pattern over the instruction limit is turned down as soon as RE2 has
  // parsed it (syntax errors come first), without building its program.
  const std::int64_t size = RegexInstructions(pattern);
  if (size > kMaxRegexInstructions) {
    // Adding the pattern to a Set only parses it. This lets a syntax error take precedence over
    // the size error without building the program.
    re2::RE2::Set parser(opts, re2::RE2::UNANCHORED);
    std::string error;
    if (parser.Add(text, &error) < 0) return Error("bad regex " + Quote(pattern) + ": " + error);
    return too_complex(std::to_string(size) + " > " + std::to_string(kMaxRegexInstructions) + " instructions");
  }
  // RE2 stops compiling at its memory budget, so a pattern whose byte-level
  // program would be huge costs little to refuse.
  auto re = std::make_shared<re2::RE2>(text, opts);
  // Checked before ok(), because an over-budget pattern also fails ok() and would otherwise be
  // reported as a plain "bad regex".
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
    return too_complex("compiled form needs more than " + std::to_string(kMaxRegexMemory >> 20) + " MiB");
  }
  if (!re->ok()) return Error("bad regex " + Quote(pattern) + ": " + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// The order of these checks decides which message wins when several rules are broken: blank arg,
// arg length, values count, missing op, then the op-specific rules.
support::Result<CompiledCond> CompileCond(const Condition& c) {
  if (IsBlank(c.arg)) return Error("arg is required");
  if (c.arg.size() > kMaxArgLength) {
    return Error("arg longer than " + std::to_string(kMaxArgLength) + " bytes");
  }
  if (c.values.size() > kMaxValues) return Error("at most " + std::to_string(kMaxValues) + " values");
  if (c.op.empty()) return Error("op is required");
  CompiledCond out{.cond = c};
  const std::string& op = c.op;
  // eq and neq accept an empty value, which compares against the empty string.
  if (op == "eq" || op == "neq") {
    if (!c.values.empty()) return Error("values is not allowed (use value, or op in/nin)");
  } else if (op == "in" || op == "nin") {
    if (c.values.empty()) return Error("values is required");
    if (!c.value.empty()) return Error("value is not allowed (use values)");
  } else if (op == "lt" || op == "lte" || op == "gt" || op == "gte" || op == "len_gt" ||
             op == "len_lt" || op == "glob" || op == "regex") {
    if (c.value.empty()) return Error("value is required");
    if (!c.values.empty()) return Error("values is not allowed (use value)");
    if (op == "glob") {
      RETURN_IF_ERROR(CheckPattern(c.value));
    } else if (op == "regex") {
      ASSIGN_OR_RETURN(out.re, CompileRegex(c.value));
    } else if (op == "len_gt" || op == "len_lt") {
      // The operand is trimmed and must be an integer from 0 to kMaxLengthOperand (2^30)
      // inclusive, so "1.5" and "-1" both fail.
      const auto n = ParseInteger(TrimSpace(c.value));
      if (!n || *n < 0 || *n > kMaxLengthOperand) {
        return Error("value " + Quote(c.value) + " is not a non-negative integer");
      }
      out.n = *n;
    } else {
      // lt, lte, gt and gte end up here and store their operand in num.
      const auto num = ParseNumber(c.value);
      if (!num) return Error("value " + Quote(c.value) + " is not a finite number");
      out.num = *num;
    }
  } else if (op == "cidr") {
    // Exactly one of value and values must be set. Each entry is trimmed and parsed in order, and
    // the first bad one ends compilation.
    if (!c.value.empty() && !c.values.empty()) return Error("use either value or values");
    if (c.value.empty() && c.values.empty()) return Error("value or values is required");
    std::vector<std::string_view> entries;
    if (!c.value.empty()) {
      entries.push_back(c.value);
    } else {
      entries.assign(c.values.begin(), c.values.end());
    }
    for (std::string_view e : entries) {
      auto p = ParsePrefix(TrimSpace(e));
      // The message quotes the untrimmed entry.
      if (!p) return Error("bad CIDR " + Quote(e) + ": " + p.error().message);
      out.prefix.push_back(*p);
    }
  } else if (op == "exists" || op == "absent") {
    if (!c.value.empty() || !c.values.empty()) return Error("value/values are not allowed");
  } else {
    return Error("unknown op " + Quote(op));
  }
  return out;
}

// More than kMaxConditions (32) conditions fails before any of them is compiled.
support::Result<CompiledRule> CompileRule(const std::vector<Condition>& when,
                                          const std::optional<Schedule>& schedule) {
  if (when.size() > kMaxConditions) {
    return Error("when: at most " + std::to_string(kMaxConditions) + " conditions");
  }
  CompiledRule out;
  out.conds.reserve(when.size());
  for (std::size_t i = 0; i < when.size(); ++i) {
    auto cc = CompileCond(when[i]);
    if (!cc) {
      // Adds context such as "when[1] (amount lt)" in front of the condition's own message.
      return support::Wrap(std::move(cc).error(), "when[" + std::to_string(i) + "] (" +
                                                      when[i].arg + " " + when[i].op + ")");
    }
    out.conds.push_back(std::move(cc).value());
  }
  if (schedule) {
    auto sched = CompileSchedule(*schedule);
    if (!sched) return support::Wrap(std::move(sched).error(), "schedule");
    out.sched = std::move(sched).value();
  }
  return out;
}

}  // namespace policy
