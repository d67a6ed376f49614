#include "pkg/policy/text.h"

#include "support/format.h"

namespace policy {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}


// Length of the white-space rune that ends `s`, or 0.
std::size_t SpaceBefore(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const auto d = support::DecodeRune(s.substr(start));
  if (d.valid && start + d.size == s.size() && IsSpaceRune(d.rune)) return d.size;
  return 0;
}

// Reads one class character at `p[i]` (possibly escaped); false when malformed
// or when the class ends with the pattern.
bool ClassChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  const auto d = support::DecodeRune(p.substr(i));
  if (!d.valid) return false;
  i += d.size;
  return i < p.size();
}

support::Error GlobError(std::string_view pattern) {
  return support::Error("bad glob " + support::Quote(pattern) + ": syntax error in pattern");
}

}  // namespace

std::size_t SpaceRuneLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto d = support::DecodeRune(s);
  return d.valid && IsSpaceRune(d.rune) ? d.size : 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = SpaceRuneLength(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

support::Status CheckPattern(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return GlobError(p);
      i += 2;
    } else if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      int nrange = 0;
      while (true) {
        if (i < p.size() && p[i] == ']' && nrange > 0) {
          ++i;
          break;
        }
        if (!ClassChar(p, i)) return GlobError(p);
        if (p[i] == '-') {
          ++i;
          if (!ClassChar(p, i)) return GlobError(p);
        }
        ++nrange;
      }
    } else {
      ++i;
    }
  }
  return support::Ok();
}

support::Status CheckLabel(std::string_view label, bool allow_glob) {
  if (label.empty() || label.size() > kMaxLabelLength) {
    return support::Error("label " + support::Quote(label) + " must be 1-" +
                          std::to_string(kMaxLabelLength) + " characters");
  }
  if (label.find_first_of(", \t\r\n") != std::string_view::npos) {
    return support::Error("label " + support::Quote(label) +
                          " must not contain commas or whitespace");
  }
  if (allow_glob) return CheckPattern(label);
  return support::Ok();
}

support::Status ValidGlobs(std::string_view field, const std::vector<std::string>& globs) {
  for (const auto& g : globs) {
    if (g.empty()) return support::Error(std::string(field) + ": empty pattern");
    if (auto st = CheckPattern(g); !st) return support::Wrap(std::move(st).error(), field);
  }
  return support::Ok();
}

support::Status ValidLabels(std::string_view field, const std::vector<std::string>& labels,
                            bool allow_glob) {
  for (const auto& l : labels) {
    if (auto st = CheckLabel(l, allow_glob); !st) {
      return support::Wrap(std::move(st).error(), field);
    }
  }
  return support::Ok();
}

support::Status JoinErrors(std::initializer_list<support::Status> statuses) {
  std::string msg;
  bool failed = false;
  for (const auto& st : statuses) {
    if (st) continue;
    if (failed) msg.push_back('\n');
    msg += st.error().message;
    failed = true;
  }
  if (failed) return support::Error(std::move(msg));
  return support::Ok();
}

}  // namespace policy
