/*
 * Checks glob and label syntax for the policy reader and joins several failed checks into one
 * message. CheckPattern walks the pattern byte by byte and hands each bracket class to ClassChar
 * one character at a time. CheckLabel and the two list checks build on it, prefixing their errors
 * with the field name.
 */
#include "pkg/policy/text.h"

#include "support/format.h"

namespace policy {
namespace {




// Reads one class character at `p[i]` (possibly escaped); false when malformed
// or when the class ends with the pattern.
bool ClassChar(std::string_view p, std::size_t& i) {
  // A bare '-' or ']' here means a missing range end or an empty item.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  const auto d = support::DecodeRune(p.substr(i));
  // Invalid UTF-8 inside a class fails the pattern.
  if (!d.valid) return false;
  i += d.size;
  // Returning false when the pattern ends right after the character reports an unclosed class, and
  // lets the caller read p[i] without a bounds check.
  return i < p.size();
}

support::Error GlobError(std::string_view pattern) {
  return support::Error("bad glob " + support::Quote(pattern) + ": syntax error in pattern");
}

}  // namespace

support::Status CheckPattern(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      // A trailing backslash has nothing to quote.
      if (i + 1 >= p.size()) return GlobError(p);
      i += 2;
    } else if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      int nrange = 0;
      while (true) {
        // ']' closes the class only after at least one item, so "[]" and "[^]" fail.
        if (i < p.size() && p[i] == ']' && nrange > 0) {
          ++i;
          break;
        }
        if (!ClassChar(p, i)) return GlobError(p);
        // A range such as "a-z" counts as one item.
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
  // The length is counted in bytes, not characters.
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
    // Empty globs are rejected here because CheckPattern accepts an empty pattern.
    if (g.empty()) return support::Error(std::string(field) + ": empty pattern");
    // Only the first bad entry is reported.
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
    // Every failed status is kept, in argument order, each message on its own line; no field
    // prefix is added.
    if (st) continue;
    if (failed) msg.push_back('\n');
    msg += st.error().message;
    failed = true;
  }
  if (failed) return support::Error(std::move(msg));
  return support::Ok();
}

}  // namespace policy
