/*
 * Table-driven checks of format.h: each test lists inputs with expected outputs and compares them
 * one by one, with SCOPED_TRACE naming the failing case. The cases pin the Go-style escaping of
 * Quote, the printable set of IsPrint and the notations of FormatFloat. Further tests cover
 * white-space trimming, UTF-8 encoding, byte-limited prefixes, list layout, and the Error and
 * Result helpers of result.h.
 */
#include "support/format.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/result.h"

namespace support {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // surrogate: invalid UTF-8
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},           // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},           // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Names the input in any failure message, since the table loop would otherwise report only the
    // line of EXPECT_EQ.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Pairs code points with the expected IsPrint result across ASCII, the C1 block, separators,
// format and private-use characters, surrogates, noncharacters, emoji, and code points at and
// beyond the top of the range.
TEST(IsPrint, LettersMarksNumbersPunctuationAndSymbolsOnly) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {U' ', true},       {U'a', true},       {U'~', true},       {0x1F, false},
      {0x7F, false},      {0x85, false},      {0xA0, false},      {0xA1, true},
      {0xAD, false},      {0xFF, true},       {0x0378, false},    {0x0300, true},   // unassigned; combining mark
      {0x2028, false},    {0x200B, false},    {0x3000, false},    {0x4E2D, true},
      {0xD800, false},    {0xE000, false},    {0xFEFF, false},    {0xFFFD, true},
      {0xFFFE, false},    {0x1F600, true},    {0x1FAE8, true},    {0x1FAE9, false},  // Unicode 15.0 emoji
      {0x11F00, true},    {0x13439, false},   {0x31350, true},    {0x323B0, false},
      {0xE0001, false},   {0xE0100, true},    {0x10FFFD, false},  {0x110000, false},
  };
  for (const auto& c : cases) {
    // Cast so the trace prints the code point as a number rather than as a char32_t.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
  // Expects Quote to escape U+0378 with four hex digits.
  EXPECT_EQ(Quote("\xcd\xb8"), R"("\u0378")");
}

// Each case gives the value, the notation and the exact text expected. Together they cover zero in
// both notations, negative zero, exponents of one, two and three digits, and the three special
// values.
TEST(FormatFloat, ShortestRoundTripInGoNotation) {
  struct Case {
    double in;
    char fmt;
    std::string want;
  } cases[] = {
      {50, 'g', "50"},           {0.5, 'g', "0.5"},         {1e6, 'g', "1e+06"},
      {123456, 'g', "123456"},   {1e-5, 'g', "1e-05"},      {0.0001, 'g', "0.0001"},
      {-2.25, 'g', "-2.25"},     {0, 'g', "0"},             {1e100, 'e', "1e+100"},
      {1.5e-7, 'e', "1.5e-07"},  {0, 'e', "0e+00"},         {1e21, 'f', "1000000000000000000000"},
      {1e-7, 'f', "0.0000001"},  {123.456, 'f', "123.456"}, {-0.0, 'f', "-0"},
      {std::numeric_limits<double>::infinity(), 'g', "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'e', "NaN"},
  };
  for (const auto& c : cases) {
    // Traces by the expected text, which identifies the case more readably than the double.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in, c.fmt), c.want);
  }
}

// Expects no-break space, ideographic space, line separator, U+0085 and thin space to be trimmed,
// but not a truncated byte or the zero-width space U+200B.
TEST(TrimSpace, AsciiAndUnicodeSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t a b \n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2028\u0085x\u2009", "x"},
      {"   ", ""},
      {"\xc2", "\xc2"},          // a truncated sequence is not space
      {"x\u200b", "x\u200b"},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
  std::string out;
  // Encodes code points of one to four bytes with AppendRune and compares the result with the
  // compiler's UTF-8 literal.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600");
}

// The table cuts inside characters of two, three and four bytes and at their edges. It also feeds
// stray continuation bytes, a truncated sequence and an invalid lead byte, each of which counts as
// a single byte.
TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string e_acute = "\xc3\xa9";             // 2 bytes
  const std::string euro = "\xe2\x82\xac";           // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";     // 4 bytes
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short text stays whole", "abc", 10, "abc"},
      {"exact length stays whole", "ab" + e_acute, 4, "ab" + e_acute},
      {"ascii is cut at the byte", "abcdef", 4, "abcd"},
      {"zero keeps nothing", e_acute, 0, ""},
      {"cut after a whole character", "a" + e_acute + "b", 3, "a" + e_acute},
      {"cut inside a 2-byte character", "a" + e_acute + e_acute, 4, "a" + e_acute},
      {"cut inside a 3-byte character after 1 byte", "ab" + euro, 3, "ab"},
      {"cut inside a 3-byte character after 2 bytes", "ab" + euro, 4, "ab"},
      {"cut inside a 4-byte character after 3 bytes", "a" + smile + "z", 4, "a"},
      {"cut right after a 4-byte character", "a" + smile + "z", 5, "a" + smile},
      {"stray continuation bytes are single bytes", "ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"a truncated sequence is not a character", "ab\xe2\x82z", 3, "ab\xe2"},
      {"invalid lead byte is a single byte", "a\xff\x80\x80", 2, "a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8Prefix(c.in, c.max), c.want);
  }
  // A long run of two-byte characters cut at every length stays valid UTF-8.
  std::string many;
  // 600 copies of a two-byte character make 1200 bytes, so every limit below lies inside the text.
  for (int i = 0; i < 600; ++i) many += e_acute;
  for (std::size_t max = 0; max < 40; ++max) {
    const std::string_view cut = Utf8Prefix(many, 1000 + max);
    // An odd limit drops the half character: 1001 keeps 1000 bytes, while 1002 keeps 1002.
    EXPECT_EQ(cut.size(), (1000 + max) / 2 * 2);
  }
}

// Covers List on two entries and on none, and QuoteList on an entry holding a space.
TEST(List, PrintsSpaceSeparatedInBrackets) {
  EXPECT_EQ(List(std::vector<std::string>{"EU", "EEA"}), "[EU EEA]");
  EXPECT_EQ(List(std::vector<std::string>{}), "[]");
  EXPECT_EQ(QuoteList(std::vector<std::string>{"a", "b c"}), R"(["a" "b c"])");
}

TEST(Result, WrapKeepsCodeAndReason) {
  // Wrap prefixes the message with its context and a colon; the code and reason pass through
  // unchanged.
  Error e = Wrap(Error("not found", 404, "NotFound"), "get tier gold");
  EXPECT_EQ(e.message, "get tier gold: not found");
  EXPECT_EQ(e.code, 404);
  EXPECT_EQ(e.reason, "NotFound");

  // Fails on odd input; the plain int returns convert to a successful Result<int>.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail("odd");
    return x / 2;
  };
  // ASSIGN_OR_RETURN returns the first error from quarter: 8 halves to 4 then 2, while 6 halves to
  // 3 and the second call fails with "odd".
  auto quarter = [&](int x) -> Result<int> {
    ASSIGN_OR_RETURN(int h, half(x));
    ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message, "odd");
  // RETURN_IF_ERROR does the same for a call whose value is unused; a Status tests true when it is
  // Ok.
  auto check = [&](int x) -> Status {
    RETURN_IF_ERROR(half(x));
    return Ok();
  };
  EXPECT_TRUE(check(2));
  EXPECT_FALSE(check(3));
}

}  // namespace
}  // namespace support
