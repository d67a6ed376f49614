// File: text.h
//
// Text helpers of the sovereignty checks: white-space trimming, case mapping of
// host names, registries and jurisdictions, and path-glob matching of host
// patterns.
//
//   std::string host = sovereignty::ToLower(sovereignty::TrimSpace(raw));
//   bool ok = sovereignty::GlobMatch("api-?.example.org", host);
//
// Case mapping covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. It
// never maps a non-ASCII letter to an ASCII one (dotted capital I, Kelvin sign,
// long s): such a mapping would let a look-alike name compare equal to a plain
// ASCII host that resolves elsewhere. Bytes that are not valid UTF-8 are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sovereignty {

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Lower-cases / upper-cases `s` (see the file comment for the coverage).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when `s` holds a letter that ToLower changes.
bool HasUpper(std::string_view s);

// A compiled path glob (syntax below), matched against whole strings.
class Glob {
 public:
  // None when `pattern` is malformed.
  static std::optional<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view text) const;

 private:
  struct Token {
    enum Kind : std::uint8_t { kLiteral, kAny, kStar, kClass };
    Token(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
    Kind kind;
    char32_t rune = 0;                                   // kLiteral
    bool negated = false;                                // kClass
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  };
  static bool Matches(const Token& t, char32_t r);
  std::vector<Token> tokens_;
};

// Path-glob match of the whole `text`: "*" matches any run of characters other
// than "/", "?" one such character, "[...]" one character of a class (ranges
// "a-z", negated by a leading "^"), "\" makes the next character literal. A
// malformed pattern (unclosed or empty class, bad range, trailing backslash)
// matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);

// True when `pattern` is a well-formed glob.
bool ValidGlob(std::string_view pattern);

}  // namespace sovereignty
