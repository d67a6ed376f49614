// Decodes arbitrary JSON into every kind: decoding must never crash or throw,
// and whatever decodes must encode and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/v1alpha1/codec.h"

namespace {

template <class T>
void Check(const kube::Json& j) {
  auto obj = api::v1alpha1::FromJson<T>(j);
  if (!obj) return;
  auto again = api::v1alpha1::FromJson<T>(api::v1alpha1::ToJson(*obj));
  if (!again || !(*again == *obj)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kube::Json j = kube::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  using namespace api::v1alpha1;  // NOLINT
  Check<Agent>(j);
  Check<TrustTier>(j);
  Check<AgentSession>(j);
  Check<AgentSessionSnapshot>(j);
  Check<AgentRevocation>(j);
  Check<ToolPolicy>(j);
  Check<MCPServer>(j);
  Check<MemoryStore>(j);
  Check<BudgetPolicy>(j);
  Check<A2APeer>(j);
  Check<ConnectedAccount>(j);
  Check<Tenant>(j);
  Check<SovereigntyPolicy>(j);
  Check<AgentSessionList>(j);
  return 0;
}
