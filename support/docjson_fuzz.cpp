// Fuzzes the document writer: any JSON value is written as valid JSON that
// reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/docjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  for (bool html : {false, true}) {
    auto out = support::EncodeDocument(value, {.escape_html = html, .sort_keys = html});
    if (!out) std::abort();  // parsed JSON never holds NaN or infinities
    auto back = nlohmann::json::parse(*out, nullptr, false);
    if (back.is_discarded() || back != nlohmann::json::parse(text, nullptr, false)) std::abort();
  }
  return 0;
}
