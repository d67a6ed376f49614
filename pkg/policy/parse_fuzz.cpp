// Fuzz target: the policy reader with validation of every document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto docs = policy::Parse(text);
  if (docs) {
    for (auto& d : *docs) (void)d.Validate();
  }
  return 0;
}
