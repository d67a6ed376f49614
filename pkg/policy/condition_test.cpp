/*
 * Table-driven tests covering condition compiling, regex limits, instruction counting, CIDR
 * parsing, rule compiling, glob checking and trimming. Most tables pair an input with an expected
 * error message, where an empty message means the input must compile. Messages are compared
 * exactly, so changing any error text in condition.cpp, regex_size or text requires updating these
 * tables.
 */
#include "pkg/policy/condition.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/policy/regex_size.h"
#include "pkg/policy/text.h"

namespace policy {
namespace {

struct CondCase {
  std::string_view name;
  Condition cond;
  // An empty error means the case must compile. Otherwise compiling must fail with exactly this
  // message.
  std::string error;  // empty: compiles
};

TEST(CompileCond, OperandRules) {
  const std::vector<std::string> two = {"a", "b"};
  const CondCase cases[] = {
      {"blank arg", {.arg = " ", .op = "eq"}, "arg is required"},
      {"long arg", {.arg = std::string(257, 'a'), .op = "eq"}, "arg longer than 256 bytes"},
      {"arg of 256", {.arg = std::string(256, 'a'), .op = "eq"}, ""},
      {"too many values", {.arg = "a", .op = "in", .values = std::vector<std::string>(257, "x")},
       "at most 256 values"},
      {"no op", {.arg = "a"}, "op is required"},
      {"eq with values", {.arg = "a", .op = "eq", .values = two},
       "values is not allowed (use value, or op in/nin)"},
      {"eq empty value", {.arg = "a", .op = "eq"}, ""},
      {"neq", {.arg = "a", .op = "neq", .value = "x"}, ""},
      {"in without values", {.arg = "a", .op = "in"}, "values is required"},
      {"in with value", {.arg = "a", .op = "in", .value = "x", .values = two}, "value is not allowed (use values)"},
      {"nin", {.arg = "a", .op = "nin", .values = two}, ""},
      {"lt no value", {.arg = "a", .op = "lt"}, "value is required"},
      {"lt with values", {.arg = "a", .op = "lt", .value = "1", .values = two}, "values is not allowed (use value)"},
      {"lt word", {.arg = "a", .op = "lt", .value = "ten"}, "value \"ten\" is not a finite number"},
      {"lt overflow", {.arg = "a", .op = "gte", .value = "1e400"}, "value \"1e400\" is not a finite number"},
      {"lt nan", {.arg = "a", .op = "gt", .value = "NaN"}, "value \"NaN\" is not a finite number"},
      {"lt inf", {.arg = "a", .op = "lte", .value = "Inf"}, "value \"Inf\" is not a finite number"},
      {"len max", {.arg = "a", .op = "len_gt", .value = "1073741824"}, ""},
      {"len over", {.arg = "a", .op = "len_gt", .value = "1073741825"},
       "value \"1073741825\" is not a non-negative integer"},
      {"len negative", {.arg = "a", .op = "len_lt", .value = "-1"}, "value \"-1\" is not a non-negative integer"},
      {"len fraction", {.arg = "a", .op = "len_lt", .value = "1.5"}, "value \"1.5\" is not a non-negative integer"},
      {"glob bad", {.arg = "a", .op = "glob", .value = "[a"}, "bad glob \"[a\": syntax error in pattern"},
      {"glob ok", {.arg = "a", .op = "glob", .value = "*.txt"}, ""},
      {"regex bad", {.arg = "a", .op = "regex", .value = "(a"}, "bad regex \"(a\": missing ): (a"},
      {"regex long", {.arg = "a", .op = "regex", .value = std::string(1025, 'a')}, "regex longer than 1024 bytes"},
      {"cidr both", {.arg = "a", .op = "cidr", .value = "10.0.0.0/8", .values = two}, "use either value or values"},
      {"cidr neither", {.arg = "a", .op = "cidr"}, "value or values is required"},
      {"cidr no length", {.arg = "a", .op = "cidr", .value = "192.168.1.7"}, "bad CIDR \"192.168.1.7\": no '/'"},
      {"cidr second bad", {.arg = "a", .op = "cidr", .values = {"10.0.0.0/8", "::1/129"}},
       "bad CIDR \"::1/129\": prefix length out of range"},
      {"exists with value", {.arg = "a", .op = "exists", .value = "x"}, "value/values are not allowed"},
      {"absent with values", {.arg = "a", .op = "absent", .values = two}, "value/values are not allowed"},
      {"absent", {.arg = "a", .op = "absent"}, ""},
      {"ne", {.arg = "a", .op = "ne"}, "unknown op \"ne\""},
      {"contains", {.arg = "a", .op = "contains", .value = "x"}, "unknown op \"contains\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = CompileCond(c.cond);
    if (c.error.empty()) {
      EXPECT_TRUE(cc) << cc.error().message;
    } else {
      // ASSERT stops the case, so error() is never read from a successful result.
      ASSERT_FALSE(cc);
      EXPECT_EQ(cc.error().message, c.error);
    }
  }
}

TEST(CompileCond, StoresOperands) {
  // The surrounding spaces are trimmed before the number is parsed.
  auto lt = CompileCond({.arg = "a", .op = "lt", .value = " 3.5 "});
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->num, 3.5);
  auto len = CompileCond({.arg = "a", .op = "len_gt", .value = "12"});
  ASSERT_TRUE(len);
  EXPECT_EQ(len->n, 12);
  auto re = CompileCond({.arg = "a", .op = "regex", .value = "^a.c$"});
  ASSERT_TRUE(re);
  ASSERT_NE(re->re, nullptr);
  EXPECT_TRUE(re2::RE2::PartialMatch("abc", *re->re));
  EXPECT_FALSE(re2::RE2::PartialMatch("a\nc", *re->re));  // "." does not match a line feed
  EXPECT_FALSE(re2::RE2::PartialMatch("x\nabc", *re->re));  // "^" only at the start of the text
  auto cidr = CompileCond({.arg = "ip", .op = "cidr", .values = {"192.168.1.7/24", " 10.1.2.3/8 ", "2001:db8::1/32"}});
  ASSERT_TRUE(cidr) << cidr.error().message;
  ASSERT_EQ(cidr->prefix.size(), 3u);
  EXPECT_EQ(cidr->prefix[0].String(), "192.168.1.0/24");
  EXPECT_EQ(cidr->prefix[1].String(), "10.0.0.0/8");
  EXPECT_EQ(cidr->prefix[2].String(), "2001:db8::/32");
}

TEST(CompileRegex, InstructionLimit) {
  // Each copy counts 10 literals plus 2 capture instructions, and the match adds 1: 500 × 12 + 1 =
  // 6001.
  auto big = CompileRegex("(abcdefghij){500}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "regex \"(abcdefghij){500}\" too complex (6001 > 4096 instructions)");
  // Case folding, a class, a lazy repetition and a Unicode class stay well under the limit.
  EXPECT_TRUE(CompileRegex("(?i)[a-z]+\\d*?\\pL"));
}

// The limit counts a program that matches characters: a Unicode class is one
// instruction however many bytes its members take.
TEST(CompileRegex, CountsCharacters) {
  const std::string four_thousand = ".{1000}.{1000}.{1000}.{1000}";
  // Each group adds 2 to its body: 10 + 2 = 12, then 120 + 2 = 122, then 1220 + 2 = 1222. Four
  // copies plus the match give 4889.
  const std::string nested = "(((a{10}){10}){10})";
  const std::pair<std::string, std::string> cases[] = {
      {"\\pL{5}", ""},
      {".{600}", ""},
      {"[^/]{1000}", ""},
      {"(?i)\\p{Greek}{10}\\PL\\pN{3}", ""},
      {four_thousand + ".{95}", ""},  // 4096 with the match
      {four_thousand + ".{96}",
       "regex \"" + four_thousand + ".{96}\" too complex (4097 > 4096 instructions)"},
      {nested + nested + nested + nested,
       "regex \"" + nested + nested + nested + nested + "\" too complex (4889 > 4096 instructions)"},
      // RE2's byte program of this one would need about 700,000 instructions:
      // RE2's memory budget turns it down before it is built.
      {"\\pL{600}", "regex \"\\\\pL{600}\" too complex (compiled form needs more than 1 MiB)"},
      // Syntax errors come before size: RE2 refuses nested repetitions of more
      // than 1000 copies and counts over 1000 while parsing.
      {"(a{100}){100}{100}", "bad regex \"(a{100}){100}{100}\": invalid repetition size: {100}"},
      {"((a{30}){30}){30}", "bad regex \"((a{30}){30}){30}\": invalid repetition size: {30}"},
      {"a{1001}", "bad regex \"a{1001}\": invalid repetition size: {1001}"},
      {".{1000}.{1000}.{1000}.{1000}.{1000}(", "bad regex \".{1000}.{1000}.{1000}.{1000}.{1000}(\": missing ): "
                                              ".{1000}.{1000}.{1000}.{1000}.{1000}("},
  };
  // Each pattern must either compile or fail with exactly the listed message.
  for (const auto& [pattern, error] : cases) {
    SCOPED_TRACE(pattern);
    auto re = CompileRegex(pattern);
    if (error.empty()) {
      EXPECT_TRUE(re) << re.error().message;
    } else {
      ASSERT_FALSE(re);
      EXPECT_EQ(re.error().message, error);
    }
  }
}

// Expected counts include one instruction for the match, as ".{600}" giving 601 shows.
TEST(RegexInstructions, Counts) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"", 2},
      {"a", 2},
      {"abc", 4},
      {"é{3}", 4},
      {"\\pL{5}", 6},
      {".{600}", 601},
      {"\\p{Greek}\\P{^Han}\\pN\\d\\W", 6},
      {"a|b|c", 6},
      {"a|", 4},
      {"(a)", 4},
      {"()", 4},
      {"(?:a)", 2},
      {"(?P<n>a)", 4},
      {"(?i)abc", 4},
      {"(?i:a|b)c", 5},
      {"a*", 4},
      {"a*?", 4},
      {"a+", 3},
      {"a??", 3},
      {"a{2,5}", 9},
      {"a{3,}", 5},
      {"a{0,}", 4},
      {"a{1,}", 3},
      {"a{3}", 4},
      {"a{0}", 2},
      {"a{0,2}", 5},
      {"(ab){2}", 9},
      {"a{,5}", 6},   // not a repetition: five literal characters
      {"x{01}", 6},   // neither (leading zero)
      {"x{2", 4},
      {"^a$", 4},
      {"\\bx\\B\\A\\z\\C", 7},
      {"[a-z\\]]+", 3},
      {"[]a]", 2},
      {"[^]a]*", 4},
      {"[[:alpha:]x-]", 2},
      {"[!-[:alpha:]]", 3},  // the range !-[ then ":alpha:" then a literal ]
      {"[\\p{Greek}\\d\\x{41}-\\x5A]", 2},
      {"\\Qa.b\\E*", 6},
      {"\\Q(a|b)", 6},
      {"\\x{1F600}\\x41\\101\\0\\.", 6},
      {"a\\{2\\}", 5},
      {"(a|b)*c?", 10},
  };
  for (const auto& [pattern, count] : cases) {
    SCOPED_TRACE(pattern);
    // Every pattern is also checked as valid RE2, so the counts only cover syntax that
    // CompileRegex could accept.
    EXPECT_TRUE(re2::RE2(std::string(pattern)).ok());
    EXPECT_EQ(RegexInstructions(pattern), count);
  }
  // Nested repetitions saturate instead of overflowing.
  EXPECT_GT(RegexInstructions("((((a{1000}){1000}){1000}){1000}){1000}"), std::int64_t{1} << 39);
}

TEST(ParsePrefix, Forms) {
  struct Case {
    std::string_view in;
    std::string out;  // empty: error
  };
  const Case cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"10.0.0.1/33", ""},
      {"010.0.0.1/8", ""},
      {"10.0.0/8", ""},
      {"10.0.0.1/08", ""},
      {"::/0", "::/0"},
      {"fe80::1%eth0/64", ""},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8/128"},
      {"1:2:3:4:5:6:7:8:9/128", ""},
      {"1::2::3/64", ""},
      {"12345::/16", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p) << p.error().message;
      EXPECT_EQ(p->String(), c.out);
    }
  }
}

// 32 conditions is the largest count accepted, and the 33rd is refused before compiling.
TEST(CompileRule, LimitsAndPrefixes) {
  std::vector<Condition> when(32, Condition{.arg = "a", .op = "exists"});
  EXPECT_TRUE(CompileRule(when, std::nullopt));
  when.push_back(Condition{.arg = "a", .op = "exists"});
  auto too_many = CompileRule(when, std::nullopt);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "when: at most 32 conditions");

  // The second condition fails, so the message is prefixed with its index, arg and op.
  auto bad = CompileRule({{.arg = "x", .op = "exists"}, {.arg = "amount", .op = "lt", .value = "ten"}},
                         std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "when[1] (amount lt): value \"ten\" is not a finite number");

  // Schedule failures are prefixed with "schedule: ".
  auto sched = CompileRule({}, Schedule{.windows = {"funday"}});
  ASSERT_FALSE(sched);
  EXPECT_EQ(sched.error().message, "schedule: window \"funday\": unknown day \"funday\" (Mon..Sun)");
}

TEST(CheckPattern, Globs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},        {"*", true},       {"a*b?c", true},    {"[abc]", true},
      {"[^a-z]x", true}, {"\\*", true},     {"[\\]]", true},    {"[a-]", false},
      {"[]", false},     {"[^]", false},    {"[a", false},      {"x\\", false},
      {"[-a]", false},   {"[a-\\", false},  {"ab]", true},      {"[\xff]", false},
  };
  for (const auto& [pattern, ok] : cases) {
    SCOPED_TRACE(pattern);
    // A status converts to true when the pattern is accepted.
    EXPECT_EQ(static_cast<bool>(CheckPattern(pattern)), ok);
  }
}

// Non-ASCII space characters are trimmed as well as ASCII whitespace, and all-space text becomes
// empty.
TEST(TrimSpace, AsciiAndUnicode) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace policy
