#include "pkg/sovereignty/text.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "support/format.h"

namespace sovereignty {
namespace {

// Simple lower-case mapping; letters outside the covered blocks stay.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if (r == 0x178) return 0xFF;
    const bool even_upper = (r <= 0x137) || (r >= 0x14A && r <= 0x177);
    const bool is_upper = even_upper ? (r % 2 == 0) : (r % 2 == 1);
    return is_upper ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F || r == 0x178) {
      return r;
    }
    const bool even_upper = (r <= 0x137) || (r >= 0x14A && r <= 0x177);
    const bool is_lower = even_upper ? (r % 2 == 1) : (r % 2 == 0);
    return is_lower ? r - 1 : r;
  }
  if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 0x20;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    const auto d = support::DecodeRune(s.substr(i));
    if (!d.valid) {
      out.push_back(s[i]);  // keep bytes that are not UTF-8 as they are
      ++i;
      continue;
    }
    support::AppendRune(out, map(d.rune));
    i += d.size;
  }
  return out;
}

// One character of a pattern or text. Bytes that are not valid UTF-8 are
// carried as values above the Unicode range so that they only equal themselves.
constexpr char32_t kRawByteBase = 0x110000;

char32_t NextRune(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const auto d = support::DecodeRune(s.substr(i));
  if (!d.valid) {
    ++i;
    return kRawByteBase + c;
  }
  i += d.size;
  return d.rune;
}

// Reads one class character (possibly escaped); false when malformed.
bool ClassRune(std::string_view p, std::size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  out = NextRune(p, i);
  return i < p.size();  // a class must be closed
}

template <class Token>
bool Tokenize(std::string_view p, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.push_back({Token::kStar});
    } else if (c == '?') {
      ++i;
      tokens.push_back({Token::kAny});
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return false;
      Token t{Token::kLiteral};
      t.rune = NextRune(p, i);
      tokens.push_back(std::move(t));
    } else if (c == '[') {
      ++i;
      Token t{Token::kClass};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        if (i >= p.size()) return false;
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!ClassRune(p, i, lo)) return false;
        char32_t hi = lo;
        if (p[i] == '-') {
          ++i;
          if (!ClassRune(p, i, hi)) return false;
          if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(t));
    } else {
      Token t{Token::kLiteral};
      t.rune = NextRune(p, i);
      tokens.push_back(std::move(t));
    }
  }
  return true;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return support::TrimSpace(s); }

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

bool HasUpper(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t r = NextRune(s, i);
    if (r < kRawByteBase && LowerRune(r) != r) return true;
  }
  return false;
}

bool ValidGlob(std::string_view pattern) { return Glob::Compile(pattern).has_value(); }

std::optional<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  if (!Tokenize(pattern, g.tokens_)) return std::nullopt;
  return g;
}

bool Glob::Matches(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.rune == r;
    case Token::kAny:
      return r != '/';
    case Token::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    case Token::kStar:
      return false;
  }
  return false;
}

bool Glob::Match(std::string_view text) const {
  const std::vector<Token>& tokens = tokens_;
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) runes.push_back(NextRune(text, i));

  // Greedy matching that backtracks to the most recent star only. Stars never
  // cross "/", so the text splits into segments at each "/" and within one
  // segment the classic last-star argument holds.
  std::size_t t = 0, r = 0;
  std::size_t star_t = SIZE_MAX, star_r = 0;
  while (r < runes.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      star_t = t++;
      star_r = r;
      continue;
    }
    if (t < tokens.size() && Matches(tokens[t], runes[r])) {
      ++t;
      ++r;
      continue;
    }
    if (star_t != SIZE_MAX && runes[star_r] != '/') {
      t = star_t + 1;
      r = ++star_r;
      continue;
    }
    return false;
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  return t == tokens.size();
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  const auto glob = Glob::Compile(pattern);
  return glob && glob->Match(text);
}

}  // namespace sovereignty
