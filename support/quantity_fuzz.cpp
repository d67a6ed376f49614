// Fuzzes ParseQuantity: no crash, and the canonical text of every accepted
// quantity parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = support::ParseQuantity(text);
  if (!q) {
    if (q.error().message.empty()) std::abort();
    return 0;
  }
  const std::string canonical = q->String();
  auto back = support::ParseQuantity(canonical);
  if (!back || *back != *q) std::abort();
  // As in Kubernetes, a binary-SI value that needs no suffix prints as a plain
  // number, which reads back as decimal SI and may print shorter ("680640k");
  // from then on the text is stable.
  const std::string again = back->String();
  auto third = support::ParseQuantity(again);
  if (!third || *third != *q || third->String() != again) std::abort();
  // Rounding away from zero: Value() is never smaller in magnitude.
  const std::int64_t v = q->Value();
  if ((q->Sign() > 0 && v <= 0) || (q->Sign() < 0 && v >= 0) || (q->IsZero() && v != 0)) {
    std::abort();
  }
  (void)q->MilliValue();
  return 0;
}
