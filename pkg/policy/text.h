// File: text.h
//
// Small text checks shared by the policy reader: white-space trimming, the
// path-glob syntax check and the label check.
//
//   if (auto st = CheckPattern("mcp-*"); !st) return Wrap(st.error(), "servers");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/format.h"
#include "support/result.h"

namespace policy {

// Length in bytes of the white-space character at the start of `s`, or 0.
inline std::size_t SpaceRuneLength(std::string_view s) { return support::LeadingSpaceLength(s); }

// Removes leading and trailing white space (ASCII and Unicode spaces).
using support::TrimSpace;

// True when `s` is empty after trimming.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Checks that `pattern` is a well-formed glob: "*" matches a run of characters
// other than "/", "?" one such character, "[...]" a class of characters and
// ranges (negated by a leading "^"), "\" quotes the next character. Fails with
// `bad glob "<pattern>": syntax error in pattern`.
support::Status CheckPattern(std::string_view pattern);

// The longest label in bytes.
inline constexpr std::size_t kMaxLabelLength = 63;

// Checks one label (1 to 63 bytes, no comma or white space); with
// `allow_glob` it must also be a well-formed glob.
support::Status CheckLabel(std::string_view label, bool allow_glob);

// Glob list check: fails with "<field>: empty pattern" or "<field>: <glob error>"
// for the first bad entry.
support::Status ValidGlobs(std::string_view field, const std::vector<std::string>& globs);

// Label list check: fails with "<field>: <label error>" for the first bad entry.
support::Status ValidLabels(std::string_view field, const std::vector<std::string>& labels,
                            bool allow_glob);

// Joins the messages of the failed statuses with line feeds; Ok when all passed.
support::Status JoinErrors(std::initializer_list<support::Status> statuses);

}  // namespace policy
