// Fuzzes ParseDuration: no crash, and every accepted duration prints to a
// text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = support::ParseDuration(text);
  if (d) {
    auto back = support::ParseDuration(support::FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    auto again = support::ParseDuration(support::FormatDuration(std::chrono::nanoseconds(n)));
    if (!again || again->count() != n) std::abort();
  }
  return 0;
}
