// The committed CRD manifests, their installation, the two layouts and the
// condition helpers.
#include "standins/crds.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "standins/object.h"
#include "standins/testing/fixture.h"

namespace standins {
namespace {

// The manifests hold only maps, lists, strings and booleans.
Json YamlToJson(const YAML::Node& node) {
  // Converts a parsed manifest into the same JSON shape SandboxCrds returns, so the two compare
  // with ==; map keys are taken as plain scalars.
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : node) o[kv.first.Scalar()] = YamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : node) a.push_back(YamlToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!", so a quoted true or false stays a string while a plain
      // one becomes a boolean; every other scalar, numbers included, stays a string.
      if (node.Tag() != "!" && (node.Scalar() == "true" || node.Scalar() == "false")) return node.Scalar() == "true";
      return node.Scalar();
    // Null and undefined nodes become JSON null.
    default:
      return nullptr;
  }
}

// A missing file reads as an empty string, which LoadAll turns into no documents, so the size
// assertion below reports it.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Crds, CommittedManifestsAreTheInstalledDefinitions) {
  // Both layouts must have their manifests committed, one directory per version.
  for (const char* version : {"v1beta1", "v1alpha1"}) {
    SCOPED_TRACE(version);
    const Layout layout(version);
    const std::filesystem::path dir =
        std::filesystem::path(TAVRIN_SOURCE_DIR) / "deploy/testing/agent-sandbox" / version;
    std::set<std::string> expected;
    // Listed in the same order SandboxCrds returns its definitions, so index i pairs a kind with
    // its definition.
    const std::vector<kube::Resource> kinds = {layout.Sandbox(), layout.SandboxClaim(), layout.SandboxTemplate(),
                                               layout.SandboxWarmPool()};
    const std::vector<Json> crds = SandboxCrds(layout);
    ASSERT_EQ(crds.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string file = CrdFileName(kinds[i]);
      SCOPED_TRACE(file);
      expected.insert(file);
      // Each manifest file holds exactly one YAML document, and it must equal the generated
      // definition.
      const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText(dir / file));
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(YamlToJson(docs[0]), crds[i]) << "want:\n" << crds[i].dump(2);
      EXPECT_EQ(StringAt(crds[i], {"spec", "names", "kind"}), kinds[i].kind);
      EXPECT_EQ(StringAt(crds[i], {"spec", "names", "listKind"}), kinds[i].kind + "List");
      EXPECT_EQ(StringAt(crds[i], {"spec", "scope"}), "Namespaced");
    }
    // The Kustomization must list exactly the four definition files, no more and no fewer.
    const Json kustomization = YamlToJson(YAML::Load(ReadText(dir / "Kustomization")));
    std::set<std::string> listed;
    for (const Json& f : kustomization.at("resources")) listed.insert(f.get<std::string>());
    EXPECT_EQ(listed, expected);
  }
}

// Runs against the in-memory engine, so being Established and answering a list come from it, not
// from a real API server.
TEST(Crds, InstallCreatesUpdatesAndServesTheKinds) {
  devcluster::Engine engine({.background_gc = false});
  devcluster::MemoryClient api(engine);
  kube::Context ctx;
  const Layout layout("v1alpha1");
  // A first install on an empty cluster creates the four definitions and waits until each kind can
  // be listed.
  ASSERT_TRUE(InstallCrds(api, layout, ctx, std::chrono::seconds(5)));
  for (const kube::Resource& r : {layout.Sandbox(), layout.SandboxClaim(), layout.SandboxTemplate(),
                                  layout.SandboxWarmPool()}) {
    EXPECT_TRUE(api.List(r, "", {})) << r.GroupResource();
  }
  // A definition changed by hand is put back; an unchanged one is left alone.
  Json crd = *api.Get(CrdResource(), "", "sandboxes.agents.x-k8s.io");
  // Emptying the printer columns makes the stored spec differ from the generated one.
  crd["spec"]["versions"][0]["additionalPrinterColumns"] = Json::array();
  ASSERT_TRUE(api.Update(CrdResource(), "", crd));
  ASSERT_TRUE(InstallCrds(api, layout, ctx, std::chrono::seconds(5)));
  // The second install replaced the whole spec with the generated one.
  EXPECT_EQ((*api.Get(CrdResource(), "", "sandboxes.agents.x-k8s.io"))["spec"], SandboxCrds(layout)[0]["spec"]);
  // Counting updates before and after a third install shows that an unchanged definition is not
  // written again.
  const std::int64_t updates = engine.RequestCount("update", "customresourcedefinitions");
  ASSERT_TRUE(InstallCrds(api, layout, ctx, std::chrono::seconds(5)));
  EXPECT_EQ(engine.RequestCount("update", "customresourcedefinitions"), updates);
}

TEST(Layout, SuspensionAndClaimReferencesFollowTheVersion) {
  struct Case {
    const char* version;
    bool legacy;
  };
  // v1alpha (exactly 7 characters) and v1alpha2 are legacy; v1al is too short to carry the prefix;
  // v1beta1 and v1 take the current layout.
  for (const Case& c : {Case{"v1alpha1", true}, Case{"v1alpha", true}, Case{"v1alpha2", true}, Case{"v1al", false},
                        Case{"v1beta1", false}, Case{"v1", false}}) {
    SCOPED_TRACE(c.version);
    const Layout l(c.version);
    EXPECT_EQ(l.Legacy(), c.legacy);
    // Only the field of the version's own layout suspends; the other layout's field is ignored.
    EXPECT_EQ(l.IsSuspended({{"replicas", 0}}), c.legacy);
    EXPECT_EQ(l.IsSuspended({{"operatingMode", "Suspended"}}), !c.legacy);
    EXPECT_FALSE(l.IsSuspended({{"replicas", 1}}));
    // A string zero and a lowercase mode do not count: the match is by type and exact value.
    EXPECT_FALSE(l.IsSuspended({{"replicas", "0"}}));
    EXPECT_FALSE(l.IsSuspended({{"operatingMode", "suspended"}}));
    EXPECT_FALSE(l.IsSuspended(Json::object()));
    EXPECT_FALSE(l.IsSuspended(Json()));
    Json spec = {{"replicas", 0}, {"operatingMode", "Suspended"}};
    // With both fields set to suspend, SetRunning rewrites only its layout's field, which is
    // enough for IsSuspended to answer false.
    l.SetRunning(spec);
    EXPECT_FALSE(l.IsSuspended(spec));
    // Both reference readers work in either layout; each only picks which field to read.
    const Json claim = {{"warmPoolRef", {{"name", "tavrin-gold"}}}, {"sandboxTemplateRef", {{"name", "gold"}}}};
    EXPECT_EQ(l.ClaimWarmPool(claim), "tavrin-gold");
    EXPECT_EQ(l.ClaimTemplate(claim), "gold");
    // A reference that is not an object yields an empty name.
    EXPECT_EQ(l.ClaimWarmPool({{"warmPoolRef", "x"}}), "");
    EXPECT_EQ(l.Sandbox().ApiVersion(), std::string("agents.x-k8s.io/") + c.version);
    EXPECT_EQ(l.SandboxWarmPool().ApiVersion(), std::string("extensions.agents.x-k8s.io/") + c.version);
  }
}

TEST(Conditions, TransitionTimeMovesOnlyWithTheStatus) {
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  Json status;
  // Two writes with the same status keep the first transition time, while the message and
  // observedGeneration follow the newer write.
  SetCondition(status, {"Ready", "False", "PodNotReady", "waiting"}, 1, t0);
  SetCondition(status, {"Ready", "False", "PodNotReady", "still waiting"}, 2, t0 + std::chrono::seconds(5));
  Json obj = {{"status", status}};
  // The expected text is t0 formatted as RFC 3339.
  EXPECT_EQ(obj["status"]["conditions"][0]["lastTransitionTime"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(obj["status"]["conditions"][0]["message"], "still waiting");
  EXPECT_EQ(ConditionGeneration(obj, "Ready"), 2);
  // A change from False to True moves the transition time to this call's time, nine seconds after
  // t0; the new Finished type is appended.
  SetCondition(status, {"Ready", "True", "PodReady", ""}, 2, t0 + std::chrono::seconds(9));
  SetCondition(status, {"Finished", "True", "SandboxExpired", "m"}, 2, t0);
  obj = {{"status", status}};
  EXPECT_EQ(obj["status"]["conditions"][0]["lastTransitionTime"], "2027-01-15T08:00:09Z");
  EXPECT_TRUE(IsConditionTrue(obj, "Finished"));
  // Removing a type drops its entry and leaves Ready in place.
  RemoveCondition(status, "Finished");
  EXPECT_FALSE(GetCondition(Json{{"status", status}}, "Finished"));
  // Entries that are not objects are skipped.
  const Json odd = {{"status", {{"conditions", Json::array({"x", {{"type", "Ready"}, {"status", "True"}}})}}}};
  EXPECT_TRUE(IsConditionTrue(odd, "Ready"));
}

}  // namespace
}  // namespace standins
