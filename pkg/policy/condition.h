// File: condition.h
//
// Argument conditions of a rule ("when") and the compiled form of a rule:
// its conditions with their parsed operands and its schedule.
//
//   Condition c{.arg = "amount", .op = "lt", .value = "100"};
//   Result<CompiledCond> cc = CompileCond(c);   // cc->num == 100
//
// Compiled forms are immutable after compilation and may be shared between
// threads, the compiled regular expression included.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/policy/schedule.h"
#include "support/result.h"

namespace re2 {
class RE2;
}

namespace policy {

inline constexpr std::size_t kMaxConditions = 32;
inline constexpr std::size_t kMaxValues = 256;
inline constexpr std::size_t kMaxArgLength = 256;
inline constexpr std::size_t kMaxRegexLength = 1024;
// Instructions of the character-level program (regex_size.h).
inline constexpr int kMaxRegexInstructions = 4096;
// RE2's memory budget for one expression. Its program matches bytes, so a
// large Unicode class repeated (\pL{60}) can fit the instruction limit and
// still take a megabyte and tens of milliseconds to build; this bound keeps
// every accepted expression cheap to compile and to hold.
inline constexpr int kMaxRegexMemory = 1 << 20;
inline constexpr std::int64_t kMaxLengthOperand = std::int64_t{1} << 30;

// One entry of a rule's "when" list. Values are text; JSON numbers keep their
// literal text and booleans become "true" or "false".
struct Condition {
  std::string arg{};
  std::string op{};
  std::string value{};
  std::vector<std::string> values{};
};

// An IPv4 or IPv6 prefix with its host bits cleared.
struct IpPrefix {
  std::array<std::uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  bool v6 = false;
  int bits = 0;
  std::string String() const;
  bool operator==(const IpPrefix&) const = default;
};

// Parses CIDR notation ("10.1.2.3/8", "2001:db8::/32") and clears host bits.
support::Result<IpPrefix> ParsePrefix(std::string_view text);

struct CompiledCond {
  Condition cond{};
  double num = 0;                        // lt, lte, gt, gte
  std::int64_t n = 0;                    // len_gt, len_lt
  std::shared_ptr<const re2::RE2> re{};    // regex
  std::vector<IpPrefix> prefix{};          // cidr
};

struct CompiledRule {
  std::vector<CompiledCond> conds{};
  std::optional<CompiledSchedule> sched{};
};

// Reads a finite decimal floating-point number (optional sign and exponent)
// after trimming; nullopt when unreadable, not a number or infinite.
std::optional<double> ParseNumber(std::string_view text);

// Compiles a regular expression in RE2 syntax within the size limits: 1024
// bytes of text, 4096 instructions of a program matching characters, and
// RE2's compiled form within kMaxRegexMemory.
support::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);

// Compiles one condition; fails with the condition's message (no prefix).
support::Result<CompiledCond> CompileCond(const Condition& cond);

// Compiles a rule's conditions and optional schedule.
support::Result<CompiledRule> CompileRule(const std::vector<Condition>& when,
                                          const std::optional<Schedule>& schedule);

}  // namespace policy
