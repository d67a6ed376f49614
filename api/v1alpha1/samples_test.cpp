// Every sample manifest decodes into its kind and encodes back to the same
// JSON (the schemas declare no defaults, so the server stores them as is).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/register.h"
#include "api/v1alpha1/testing/yaml.h"

namespace api::v1alpha1 {
namespace {

using kube::Json;
using RoundTrip = std::function<support::Result<Json>(const Json&)>;

// Builds a round trip for one kind: the JSON is decoded into T and encoded again, and a decode
// failure returns early as the error result instead of an encoding.
template <class T>
RoundTrip Via() {
  return [](const Json& j) -> support::Result<Json> {
    ASSIGN_OR_RETURN(T obj, FromJson<T>(j));
    return ToJson(obj);
  };
}

// Maps each kind name, as written in a manifest's kind field, to its round trip; the map is built
// once, on the first call.
const std::map<std::string, RoundTrip>& ByKind() {
  static const std::map<std::string, RoundTrip> kByKind = {
      {"Agent", Via<Agent>()},
      {"TrustTier", Via<TrustTier>()},
      {"AgentSession", Via<AgentSession>()},
      {"AgentSessionSnapshot", Via<AgentSessionSnapshot>()},
      {"AgentRevocation", Via<AgentRevocation>()},
      {"ToolPolicy", Via<ToolPolicy>()},
      {"MCPServer", Via<MCPServer>()},
      {"MemoryStore", Via<MemoryStore>()},
      {"BudgetPolicy", Via<BudgetPolicy>()},
      {"A2APeer", Via<A2APeer>()},
      {"ConnectedAccount", Via<ConnectedAccount>()},
      {"Tenant", Via<Tenant>()},
      {"SovereigntyPolicy", Via<SovereigntyPolicy>()},
  };
  return kByKind;
}

// Walks config/samples without descending into subdirectories, so the non-compliant agent is never
// reached here; the kustomization and namespace manifests are skipped as not being kinds of the
// group.
TEST(Samples, EverySampleRoundTripsThroughItsKind) {
  const std::string dir = std::string(TAVRIN_SOURCE_DIR) + "/config/samples";
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".yaml" || name == "kustomization.yaml" || name == "namespace.yaml") continue;
    SCOPED_TRACE(name);
    auto text = testing::ReadFile(entry.path().string());
    ASSERT_TRUE(text) << text.error().message;
    // rfind at position 0 is a prefix check: the file text must begin with "# ".
    EXPECT_EQ(text->rfind("# ", 0), 0u) << "a sample starts with a comment saying what it shows";
    auto docs = testing::ParseYamlDocuments(*text);
    ASSERT_TRUE(docs) << docs.error().message;
    // Each sample file holds exactly one YAML document.
    ASSERT_EQ(docs->size(), 1u);
    const Json& doc = (*docs)[0];
    EXPECT_EQ(doc.value("apiVersion", ""), "tavrin.internal/v1alpha1");
    const std::string kind = doc.value("kind", "");
    auto it = ByKind().find(kind);
    ASSERT_NE(it, ByKind().end()) << "unknown kind " << kind;
    // insert reports false for a kind already seen, so two samples of one kind fail here.
    EXPECT_TRUE(seen.insert(kind).second) << "second sample of " << kind;
    const kube::Resource* r = FindResource(kind);
    ASSERT_NE(r, nullptr);
    // A sample carries metadata.namespace exactly when its kind is namespaced.
    EXPECT_EQ(doc["metadata"].contains("namespace"), r->namespaced);
    auto back = it->second(doc);
    ASSERT_TRUE(back) << back.error().message;
    // Comparing with the parsed document means decoding and encoding neither drop nor add any key.
    EXPECT_EQ(*back, doc);
  }
  // With the duplicate check above, an equal count means each kind has exactly one sample.
  EXPECT_EQ(seen.size(), Resources().size()) << "one sample per kind";
}

// The sample in the non-compliant subdirectory is checked on its own: it must still decode as an
// Agent and encode back unchanged.
TEST(Samples, TheNonCompliantAgentDecodes) {
  auto text = testing::ReadFile(std::string(TAVRIN_SOURCE_DIR) + "/config/samples/non-compliant/agent.yaml");
  ASSERT_TRUE(text) << text.error().message;
  auto docs = testing::ParseYamlDocuments(*text);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 1u);
  auto back = ByKind().at("Agent")((*docs)[0]);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (*docs)[0]);
}

}  // namespace
}  // namespace api::v1alpha1
