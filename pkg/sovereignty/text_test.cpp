#include "pkg/sovereignty/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sovereignty {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000EU\u2009"), "EU");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(CaseMapping, CoversCommonScriptsWithoutFoldingIntoAscii) {
  EXPECT_EQ(ToLower("API.Example.ORG"), "api.example.org");
  EXPECT_EQ(ToLower("MÜNCHEN.DE"), "münchen.de");
  EXPECT_EQ(ToLower("ŁÓDŹ.PL"), "łódź.pl");
  EXPECT_EQ(ToLower("ΑΘΗΝΑ"), "αθηνα");
  EXPECT_EQ(ToLower("МОСКВА.ЁЖ"), "москва.ёж");
  // Dotted capital I and the Kelvin sign must not turn into ASCII letters.
  EXPECT_EQ(ToLower("\u0130X"), "\u0130x");
  EXPECT_EQ(ToLower("\u212a"), "\u212a");
  EXPECT_EQ(ToUpper("eu-de"), "EU-DE");
  EXPECT_EQ(ToUpper("ÿ"), "Ÿ");
  EXPECT_EQ(ToUpper("\u0131"), "\u0131");  // dotless i stays
  EXPECT_EQ(ToLower(std::string("a\xff") + "B"), std::string("a\xff") + "b");
  EXPECT_TRUE(HasUpper("abC"));
  EXPECT_TRUE(HasUpper("äÖ"));
  EXPECT_FALSE(HasUpper("abc-1.2_ä"));
}

struct GlobCase {
  std::string_view pattern;
  std::string_view text;
  bool match;
};

TEST(Glob, MatchesPathGlobSyntax) {
  const GlobCase cases[] = {
      {"api-?.example.org", "api-1.example.org", true},
      {"api-?.example.org", "api-12.example.org", false},
      {"a*.example.org", "a.b.c.example.org", true},
      {"a*.example.org", "b.example.org", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "a/b", false},  // "*" does not cross "/"
      {"a?b", "a/b", false},
      {"[ab]x", "bx", true},
      {"[^ab]x", "bx", false},
      {"[^ab]x", "cx", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[\\]]", "]", true},
      {"m[ü]nchen", "münchen", true},
      {"m?nchen", "münchen", true},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"[]", "]", false},
      {"[a", "a", false},
      {"[c-a]", "b", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"x\\", "x\\", false},
      {"[^]", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match);
  }
  EXPECT_FALSE(ValidGlob("[z-a]"));
  EXPECT_TRUE(ValidGlob("a*[bc]?\\["));
}

TEST(Glob, BacktracksWithoutBlowingUp) {
  const std::string text(4000, 'a');
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(GlobMatch("*a*a*a*a*a*a*a*a*a", text));
}

}  // namespace
}  // namespace sovereignty
