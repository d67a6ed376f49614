// Feeds arbitrary bytes to the protobuf body decoder: it must return a value
// or an error, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devcluster/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto obj = devcluster::DecodeProtobufObject(body);
  if (obj) (void)obj->dump();
  return 0;
}
