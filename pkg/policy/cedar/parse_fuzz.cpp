// Fuzz target: the Cedar parser and the annotation checks of Compile.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/policy/cedar/compile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cedar::CompileText("fuzz", text);
  return 0;
}
