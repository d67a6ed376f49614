// File: strings.h
//
// Splitting text at a separator, once for every list the project reads:
// comma lists in flags and build records, Accept headers, day lists; and
// joining a list back into one message.
//
//   Split("a,,b", ',')              // "a", "", "b"
//   SplitCommaList(" a, b,,c ")     // "a", "b", "c"
//   Join({"x", "y"}, "; ")          // "x; y"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

// The pieces of `s` between the `sep`s, kept as they are: n separators give
// n + 1 pieces ("" gives one empty piece). The views point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// A comma-separated list as flags and build records write it: each item
// trimmed of white space (TrimSpace), empty items dropped.
std::vector<std::string> SplitCommaList(std::string_view s);

// The items with `sep` between them ("" for none).
std::string Join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace support
