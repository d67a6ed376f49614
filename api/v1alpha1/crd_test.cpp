/*
 * Checks the generated CRDs in four ways. The committed files under deploy/crds must equal CrdYaml
 * byte for byte, and the Kustomization must list exactly those files. The YAML must parse back to
 * the same value as Crd. Every kind keeps its names and columns. For each kind, the codec's output
 * of a filled object and the schema's declared properties must cover each other. That last check
 * walks both trees with one path naming: ".spec.x" for properties, "[]" for array items and "[*]"
 * for map values, so the two path sets compare directly.
 */
#include "api/v1alpha1/crd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/register.h"
#include "api/v1alpha1/testing/fill.h"
#include "api/v1alpha1/testing/kinds.h"
#include "api/v1alpha1/testing/yaml.h"

namespace api::v1alpha1 {
namespace {

using kube::Json;

// The manifests are read from the source tree, so the build must define TAVRIN_SOURCE_DIR. A
// missing file makes the test fail rather than skip.
const std::string kCrdDir = std::string(TAVRIN_SOURCE_DIR) + "/deploy/crds";

TEST(Crd, CommittedManifestsAreTheGeneratedOnes) {
  std::set<std::string> expected;
  for (const auto& r : Resources()) {
    SCOPED_TRACE(r.kind);
    const std::string name = CrdFileName(r);
    expected.insert(name);
    auto text = testing::ReadFile(kCrdDir + "/" + name);
    ASSERT_TRUE(text) << text.error().message;
    // The whole text is compared, including the generated header line. Any change to the field
    // tables, the names, the columns or the YAML emitter fails here until the manifests are
    // written again.
    EXPECT_EQ(*text, CrdYaml(r)) << name
                                 << " differs from the field tables; regenerate it with "
                                    "tavrin-crdgen deploy/crds";
  }
  auto kustomization = testing::ReadFile(kCrdDir + "/Kustomization");
  ASSERT_TRUE(kustomization) << kustomization.error().message;
  auto docs = testing::ParseYamlDocuments(*kustomization);
  ASSERT_TRUE(docs && docs->size() == 1u);
  std::set<std::string> listed;
  for (const auto& f : (*docs)[0]["resources"]) listed.insert(f.get<std::string>());
  EXPECT_EQ(listed, expected) << "deploy/crds/Kustomization lists every CRD";
  // Every other file in the directory must be one the generator would write, so a manifest left
  // behind for a kind no longer in Resources() fails as stale.
  for (const auto& entry : std::filesystem::directory_iterator(kCrdDir)) {
    const std::string name = entry.path().filename().string();
    if (name == "Kustomization") continue;
    EXPECT_TRUE(expected.count(name)) << "stale manifest " << name;
  }
}

TEST(Crd, YamlReadsBackAsTheDefinition) {
  for (const auto& r : Resources()) {
    SCOPED_TRACE(r.kind);
    auto docs = testing::ParseYamlDocuments(CrdYaml(r));
    ASSERT_TRUE(docs) << docs.error().message;
    ASSERT_EQ(docs->size(), 1u);
    // Both sides are compared as unordered kube::Json, so key order does not matter but types do.
    // A string such as "true" written without quotes would read back as a boolean and fail.
    EXPECT_EQ((*docs)[0], Json::parse(Crd(r).dump()));
  }
  // Written plain, each value would read back as something else: "true" as a boolean, "1.5" as a
  // number (leading digit), "x: y" as a nested mapping and "" as null. All four come out in JSON
  // quotes.
  EXPECT_EQ(ToYaml(OrderedJson{{"a", "true"}, {"b", "1.5"}, {"c", "x: y"}, {"d", ""}}),
            "a: \"true\"\nb: \"1.5\"\nc: \"x: y\"\nd: \"\"\n");
}

TEST(Crd, ScopeNamesCategoryStatusAndColumns) {
  for (const auto& r : Resources()) {
    SCOPED_TRACE(r.kind);
    OrderedJson crd = Crd(r);
    EXPECT_EQ(crd["metadata"]["name"], r.resource + ".tavrin.internal");
    EXPECT_EQ(crd["spec"]["scope"], r.namespaced ? "Namespaced" : "Cluster");
    EXPECT_EQ(crd["spec"]["names"]["listKind"], r.kind + "List");
    EXPECT_EQ(crd["spec"]["names"]["categories"], OrderedJson::array({"tavrin"}));
    EXPECT_FALSE(crd["spec"]["names"]["shortNames"].empty());
    const OrderedJson& v = crd["spec"]["versions"][0];
    EXPECT_EQ(v["subresources"], (OrderedJson{{"status", OrderedJson::object()}}));
    EXPECT_EQ(v["additionalPrinterColumns"].back()["name"], "Age");
  }
  std::set<std::string> short_names;
  for (const auto& r : Resources()) {
    for (const auto& s : NamesOf(r).short_names) {
      // insert(...).second is false for a name already seen, whether it came from another kind or
      // from the same kind twice.
      EXPECT_TRUE(short_names.insert(s).second) << "short name used twice: " << s;
    }
  }
  auto columns = [](const kube::Resource& r) {
    std::vector<std::string> names;
    for (const auto& c : NamesOf(r).columns) names.push_back(c.name);
    return names;
  };
  // These lists come from NamesOf and so never include "Age", which Crd appends after them.
  EXPECT_EQ(columns(AgentSession::GetResource()),
            (std::vector<std::string>{"Agent", "User", "Phase"}));
  EXPECT_EQ(columns(ToolPolicy::GetResource()).back(), "Ready");
  EXPECT_EQ(columns(TrustTier::GetResource()).front(), "Isolation");
  EXPECT_EQ(columns(TrustTier::GetResource()).back(), "Ready");
}

// Walks an encoded object along its schema: every value must have the type
// the schema declares, and every declared property is recorded as reached.
void CheckAgainstSchema(const Json& value, const Json& schema, const std::string& path,
                        std::set<std::string>& reached) {
  // The path is recorded before any type check, so a node of the wrong type still counts as
  // reached; its type failure is reported on its own.
  reached.insert(path);
  if (schema.value("x-kubernetes-int-or-string", false)) {
    EXPECT_TRUE(value.is_string() || value.is_number_integer()) << path;
    return;
  }
  const std::string type = schema.value("type", "");
  if (type == "object") {
    ASSERT_TRUE(value.is_object()) << path;
    if (schema.contains("properties")) {
      for (const auto& [k, v] : value.items()) {
        // ASSERT returns only from this recursive call, so an unknown key ends the walk of this
        // object while the callers above carry on.
        ASSERT_TRUE(schema["properties"].contains(k)) << path << "." << k << " is not in the schema";
        CheckAgainstSchema(v, schema["properties"][k], path + "." + k, reached);
      }
    } else if (schema.contains("additionalProperties")) {
      for (const auto& [k, v] : value.items()) {
        // All values of a map share the path "[*]", and all array elements share "[]". One entry
        // is therefore enough to reach the value schema.
        CheckAgainstSchema(v, schema["additionalProperties"], path + "[*]", reached);
      }
    }
  } else if (type == "array") {
    ASSERT_TRUE(value.is_array()) << path;
    for (const auto& e : value) CheckAgainstSchema(e, schema["items"], path + "[]", reached);
  } else if (type == "string") {
    EXPECT_TRUE(value.is_string()) << path;
  } else if (type == "integer") {
    EXPECT_TRUE(value.is_number_integer()) << path;
  } else if (type == "boolean") {
    EXPECT_TRUE(value.is_boolean()) << path;
  } else {
    ADD_FAILURE() << path << ": schema node without a type";
  }
}

void CollectSchemaPaths(const Json& schema, const std::string& path, std::set<std::string>& out) {
  out.insert(path);
  // int-or-string nodes are leaves here, just as in CheckAgainstSchema, so the two path sets line
  // up.
  if (schema.value("x-kubernetes-int-or-string", false)) return;
  if (schema.contains("properties")) {
    for (const auto& [k, v] : schema["properties"].items()) {
      CollectSchemaPaths(v, path + "." + k, out);
    }
  }
  if (schema.contains("additionalProperties")) {
    CollectSchemaPaths(schema["additionalProperties"], path + "[*]", out);
  }
  if (schema.contains("items")) CollectSchemaPaths(schema["items"], path + "[]", out);
}

template <class T>
class CrdAgreementTest : public ::testing::Test {};
TYPED_TEST_SUITE(CrdAgreementTest, testing::AllKinds);

// The schema types every field the codec writes, and the codec writes every
// field the schema declares (metadata is the API's own and not walked).
TYPED_TEST(CrdAgreementTest, EncodedFieldsAndSchemaPropertiesMatch) {
  const kube::Resource& r = TypeParam::GetResource();
  Json schema = Json::parse(KindSchema(r).dump());
  // The "never written" check passes only if the filled object gives every Opt field a non-empty
  // value and every container at least one element, since empty Opt values are left out of the
  // JSON.
  Json object = ToJson(testing::Filled<TypeParam>());
  // The schema types metadata only as "object" with no properties, so an empty object passes and
  // the API's own fields are never walked.
  object["metadata"] = Json::object();

  std::set<std::string> reached;
  CheckAgainstSchema(object, schema, "", reached);
  std::set<std::string> declared;
  CollectSchemaPaths(schema, "", declared);
  for (const auto& p : declared) EXPECT_TRUE(reached.count(p)) << "never written: " << p;
}

}  // namespace
}  // namespace api::v1alpha1
