#include "pkg/policy/regex_size.h"

#include <algorithm>
#include <vector>

#include "support/format.h"

namespace policy {
namespace {

constexpr std::int64_t kCap = std::int64_t{1} << 40;

std::int64_t Add(std::int64_t a, std::int64_t b) { return std::min(kCap, a + b); }

std::int64_t Mul(std::int64_t a, std::int64_t n) {
  if (n <= 0) return 0;
  return a > kCap / n ? kCap : std::min(kCap, a * n);
}

// One open group of the pattern: its closed branches and the concatenation
// being read.
struct Group {
  bool capture = false;
  std::int64_t branches = 0;  // sum of the closed branches
  std::int64_t branch_count = 0;
  std::int64_t concat = 0;
  std::int64_t last = -1;  // size of the item a repetition would apply to; -1: none
  bool empty = true;

  void Push(std::int64_t n) {
    concat = Add(concat, n);
    last = n;
    empty = false;
  }
  void Repeat(std::int64_t n) {
    if (last < 0) return;  // nothing to repeat: a syntax error RE2 reports
    concat = Add(concat - last, n);
    last = n;
  }
  void CloseBranch() {
    branches = Add(branches, empty ? 1 : concat);  // an empty branch matches the empty text
    ++branch_count;
    concat = 0;
    last = -1;
    empty = true;
  }
  std::int64_t Close() {
    CloseBranch();
    const std::int64_t n = Add(branches, branch_count - 1);  // one split per extra branch
    return capture ? Add(n, 2) : n;
  }
};

// x{lo,hi} (hi -1: no upper bound), expanded as RE2 simplifies it:
// x{0,} = x*, x{1,} = x+, x{n,} = x…x x+, x{n,m} = n copies and m-n nested x?.
std::int64_t Repeated(std::int64_t x, std::int64_t lo, std::int64_t hi) {
  if (hi < 0) {
    if (lo == 0) return Add(x, 2);
    return Add(Mul(x, lo), 1);
  }
  hi = std::max(hi, lo);
  if (hi == 0) return 1;
  return Add(Mul(x, lo), Mul(Add(x, 1), hi - lo));
}

std::size_t RuneLength(std::string_view s) { return s.empty() ? 0 : support::DecodeRune(s).size; }

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer without leading zeros, below 10^9, as RE2 reads repeat
// counts; its length, or 0.
std::size_t ParseCount(std::string_view s, std::int64_t& n) {
  if (s.empty() || !IsDigit(s[0])) return 0;
  if (s.size() >= 2 && s[0] == '0' && IsDigit(s[1])) return 0;
  std::size_t i = 0;
  n = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (n >= 100000000) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return i;
}

// "{n}", "{n,}" or "{n,m}" at the start of `s`: its length, or 0 when there is
// none (the "{" is then a literal character).
std::size_t ParseRepeat(std::string_view s, std::int64_t& lo, std::int64_t& hi) {
  std::size_t i = 1;
  const std::size_t a = ParseCount(s.substr(i), lo);
  if (a == 0) return 0;
  i += a;
  if (i >= s.size()) return 0;
  if (s[i] == ',') {
    ++i;
    if (i >= s.size()) return 0;
    if (s[i] == '}') {
      hi = -1;
    } else {
      const std::size_t b = ParseCount(s.substr(i), hi);
      if (b == 0) return 0;
      i += b;
    }
  } else {
    hi = lo;
  }
  if (i >= s.size() || s[i] != '}') return 0;
  return i + 1;
}

// Length of an escape that stands for one character (s[0] is the backslash):
// octal \0 \12 \123, hex \x41 \x{1F600}, or a backslash and one character.
std::size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (IsOctal(s[1])) {
    std::size_t i = 2;
    while (i < s.size() && i < 4 && IsOctal(s[i])) ++i;
    return i;
  }
  if (s[1] == 'x') {
    if (s.size() > 2 && s[2] == '{') {
      const std::size_t end = s.find('}', 3);
      return end == std::string_view::npos ? s.size() : end + 1;
    }
    return std::min<std::size_t>(4, s.size());
  }
  return 1 + RuneLength(s.substr(1));
}

// Length of a Unicode class \pL, \p{Greek}, \PL or \P{^Greek}.
std::size_t UnicodeClassLength(std::string_view s) {
  if (s.size() <= 2) return s.size();
  if (s[2] == '{') {
    const std::size_t end = s.find('}', 3);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  return 2 + RuneLength(s.substr(2));
}

bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool IsPerlClass(char c) { return IsOneOf(c, "dDsSwW"); }

// Length of a bracketed class starting at s[0] == '[', read as RE2 reads it:
// "]" right after "[" or "[^" is a member; [:alpha:], \p{..}, \d, escapes and
// ranges a-z are items.
std::size_t ClassLength(std::string_view s) {
  std::size_t i = 1;
  if (i < s.size() && s[i] == '^') ++i;
  bool first = true;
  while (i < s.size() && (s[i] != ']' || first)) {
    first = false;
    const std::string_view t = s.substr(i);
    if (t.size() > 2 && t[0] == '[' && t[1] == ':') {
      const std::size_t end = t.find(":]", 2);
      if (end != std::string_view::npos) {
        i += end + 2;
        continue;
      }
    }
    if (t.size() > 2 && t[0] == '\\' && (t[1] == 'p' || t[1] == 'P')) {
      i += UnicodeClassLength(t);
      continue;
    }
    if (t.size() >= 2 && t[0] == '\\' && IsPerlClass(t[1])) {
      i += 2;
      continue;
    }
    i += t[0] == '\\' ? EscapeLength(t) : RuneLength(t);
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
      ++i;
      const std::string_view hi = s.substr(i);
      i += hi[0] == '\\' ? EscapeLength(hi) : RuneLength(hi);
    }
  }
  return std::min(i + 1, s.size());
}

}  // namespace

std::int64_t RegexInstructions(std::string_view p) {
  std::vector<Group> stack(1);
  auto close_group = [&] {
    const std::int64_t n = stack.back().Close();
    stack.pop_back();
    stack.back().Push(n);
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const std::string_view t = p.substr(i);
    switch (t[0]) {
      case '(': {
        if (t.size() >= 2 && t[1] == '?') {
          const std::string_view rest = t.substr(2);
          // Named captures (?P<name>x) and (?<name>x).
          if (rest.starts_with("P<") || (rest.starts_with("<") && !rest.starts_with("<=") &&
                                         !rest.starts_with("<!"))) {
            const std::size_t end = rest.find('>');
            i = end == std::string_view::npos ? p.size() : i + 2 + end + 1;
            stack.push_back({.capture = true});
            break;
          }
          // Flags: (?i:x) opens a group that captures nothing, (?i) opens none.
          const std::size_t end = rest.find_first_of(":)");
          if (end == std::string_view::npos) {
            i = p.size();
            break;
          }
          if (rest[end] == ':') stack.push_back({});
          i += 2 + end + 1;
          break;
        }
        stack.push_back({.capture = true});
        ++i;
        break;
      }
      case ')':
        if (stack.size() > 1) close_group();
        ++i;
        break;
      case '|':
        stack.back().CloseBranch();
        ++i;
        break;
      case '*':
      case '+':
      case '?': {
        Group& g = stack.back();
        if (g.last >= 0) g.Repeat(Add(g.last, t[0] == '*' ? 2 : 1));
        ++i;
        if (i < p.size() && p[i] == '?') ++i;  // non-greedy
        break;
      }
      case '{': {
        std::int64_t lo = 0, hi = 0;
        const std::size_t n = ParseRepeat(t, lo, hi);
        Group& g = stack.back();
        if (n == 0) {
          g.Push(1);
          ++i;
          break;
        }
        if (g.last >= 0) g.Repeat(Repeated(g.last, lo, hi));
        i += n;
        if (i < p.size() && p[i] == '?') ++i;
        break;
      }
      case '[':
        stack.back().Push(1);
        i += ClassLength(t);
        break;
      case '\\': {
        Group& g = stack.back();
        if (t.size() >= 2 && t[1] == 'Q') {  // \Q...\E: literal characters
          i += 2;
          while (i < p.size() && !p.substr(i).starts_with("\\E")) {
            g.Push(1);
            i += RuneLength(p.substr(i));
          }
          if (i < p.size()) i += 2;
          break;
        }
        g.Push(1);
        if (t.size() >= 2 && (t[1] == 'p' || t[1] == 'P')) {
          i += UnicodeClassLength(t);
        } else if (t.size() >= 2 && IsOneOf(t[1], "dDsSwWbBAzC")) {
          i += 2;  // a class, an empty-width assertion or any byte
        } else {
          i += EscapeLength(t);
        }
        break;
      }
      default:  // a literal character, ".", "^" or "$"
        stack.back().Push(1);
        i += RuneLength(t);
        break;
    }
  }
  while (stack.size() > 1) close_group();  // unbalanced: RE2 reports it
  return Add(stack.back().Close(), 1);
}

}  // namespace policy
