// Fuzzes ParseRFC3339: no crash, and every accepted time formats to a text
// that parses back to the same second.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = support::ParseRFC3339(text);
  if (!t) return 0;
  const auto formatted = support::FormatRFC3339(*t);
  auto back = support::ParseRFC3339(formatted);
  // Offsets can move a time just outside years 0000-9999 ("-0001-...",
  // "10000-..."); only those may fail to read back.
  const bool four_digit_year = formatted.size() == 20 && formatted[0] != '-';
  if (back ? *back != *t : four_digit_year) std::abort();
  return 0;
}
