// The RBAC manifests grant exactly what the operator's code uses (uses.h):
// every used (group, resource, verb) is allowed by a rule of the right role,
// every granted triple is used, and no rule holds a wildcard.
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "operator/rbac/uses.h"

namespace op::rbac {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;  // group, resource, verb

// Formats a triple for failure messages; the core group prints empty, e.g. ("", "pods", "get")
// gives "(, pods, get)".
std::string Describe(const Triple& t) {
  return "(" + std::get<0>(t) + ", " + std::get<1>(t) + ", " + std::get<2>(t) + ")";
}

// Splits on whitespace, so "get list watch" gives three words. An empty or blank string gives an
// empty vector, which UsesAreWellFormed rejects.
std::vector<std::string> Words(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Expands every kUses row of `scope` into one triple per verb. For example, {"", "pods", "get
// list"} yields ("", "pods", "get") and ("", "pods", "list"). The set merges repeats.
std::set<Triple> UsedIn(Scope scope) {
  std::set<Triple> out;
  for (const Use& u : kUses) {
    if (u.scope != scope) continue;
    for (const auto& verb : Words(u.verbs)) {
      out.emplace(std::string(u.group), std::string(u.resource), verb);
    }
  }
  return out;
}

// `namespace_` stays empty when the manifest has no metadata.namespace. `granted` holds the
// expanded triples of all rules.
struct Role {
  std::string kind;
  std::string name;
  std::string namespace_;
  std::set<Triple> granted;
};

Role LoadRole(const std::string& file) {
  Role role;
  YAML::Node doc = YAML::LoadFile(std::string(TAVRIN_SOURCE_DIR) + "/deploy/rbac/" + file);
  role.kind = doc["kind"].as<std::string>();
  role.name = doc["metadata"]["name"].as<std::string>();
  if (doc["metadata"]["namespace"]) role.namespace_ = doc["metadata"]["namespace"].as<std::string>();
  // Each rule contributes the full cross product of its apiGroups, resources and verbs.
  for (const auto& rule : doc["rules"]) {
    // A rule limited to named objects could not cover creates, so such rules are flagged rather
    // than expanded differently.
    EXPECT_FALSE(rule["resourceNames"]) << "resourceNames would not cover creates";
    EXPECT_FALSE(rule["nonResourceURLs"]);
    for (const auto& g : rule["apiGroups"]) {
      for (const auto& r : rule["resources"]) {
        for (const auto& v : rule["verbs"]) {
          Triple t{g.as<std::string>(), r.as<std::string>(), v.as<std::string>()};
          // Searches each part for '*' anywhere, so both "*" and partial wildcards fail. The
          // triple is still inserted, so the exactness check reports it too.
          for (const auto* part : {&std::get<0>(t), &std::get<1>(t), &std::get<2>(t)}) {
            EXPECT_EQ(part->find('*'), std::string::npos) << "wildcard in " << file << " "
                                                          << Describe(t);
          }
          role.granted.insert(t);
        }
      }
    }
  }
  return role;
}

// Checks both directions separately, so each failure names one triple: the first loop catches a
// missing grant, the second an unneeded one.
void ExpectExactly(const std::set<Triple>& used, const std::set<Triple>& granted,
                   const std::string& role) {
  for (const auto& t : used) {
    EXPECT_TRUE(granted.count(t)) << role << " does not grant " << Describe(t)
                                  << ", which the operator uses";
  }
  for (const auto& t : granted) {
    EXPECT_TRUE(used.count(t)) << role << " grants " << Describe(t)
                               << ", which no entry of uses.h needs";
  }
}

TEST(Rbac, ClusterRoleGrantsExactlyTheClusterWideUses) {
  Role role = LoadRole("role.yaml");
  EXPECT_EQ(role.kind, "ClusterRole");
  EXPECT_EQ(role.name, "tavrin-operator");
  // For example, adding "delete" to a kUses row without changing role.yaml fails the first loop of
  // ExpectExactly.
  ExpectExactly(UsedIn(Scope::kCluster), role.granted, "ClusterRole tavrin-operator");
}

TEST(Rbac, LeaderElectionRoleIsNamespacedToTheOperator) {
  Role role = LoadRole("leader_election_role.yaml");
  EXPECT_EQ(role.kind, "Role");
  EXPECT_EQ(role.namespace_, "tavrin-system");
  // The role's name is not asserted here; it comes from the manifest only for the message. The
  // binding test pins the name.
  ExpectExactly(UsedIn(Scope::kOperatorNamespace), role.granted, "Role " + role.name);
}

TEST(Rbac, BindingsNameTheRolesAndTheServiceAccount) {
  const std::string dir = std::string(TAVRIN_SOURCE_DIR) + "/deploy/rbac/";
  struct Case {
    const char* file;
    const char* kind;
    const char* role;
  };
  const Case cases[] = {
      {"role_binding.yaml", "ClusterRole", "tavrin-operator"},
      {"leader_election_role_binding.yaml", "Role", "tavrin-operator-leader-election"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    YAML::Node doc = YAML::LoadFile(dir + c.file);
    EXPECT_EQ(doc["roleRef"]["kind"].as<std::string>(), c.kind);
    EXPECT_EQ(doc["roleRef"]["name"].as<std::string>(), c.role);
    // ASSERT so that subjects[0] below is never read on an empty or longer list. SCOPED_TRACE tags
    // each failure with its file.
    ASSERT_EQ(doc["subjects"].size(), 1u);
    EXPECT_EQ(doc["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
    EXPECT_EQ(doc["subjects"][0]["name"].as<std::string>(), "tavrin-operator");
    EXPECT_EQ(doc["subjects"][0]["namespace"].as<std::string>(), "tavrin-system");
  }
}

TEST(Rbac, UsesAreWellFormed) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Use& u : kUses) {
    SCOPED_TRACE(std::string(u.group) + " " + std::string(u.resource));
    // emplace reports false on a repeated (group, resource), so all verbs of a pair must sit in
    // one row. Scope is not part of the key.
    EXPECT_TRUE(seen.emplace(u.group, u.resource).second) << "listed twice";
    EXPECT_FALSE(Words(u.verbs).empty());
    EXPECT_FALSE(u.why.empty());
    for (const auto& v : Words(u.verbs)) {
      // Built once on first use. Any verb outside this set fails, so typos in kUses are caught.
      static const std::set<std::string> kVerbs = {"get",    "list",  "watch", "create",
                                                   "update", "patch", "delete", "deletecollection"};
      EXPECT_TRUE(kVerbs.count(v)) << "unknown verb " << v;
    }
  }
}

}  // namespace
}  // namespace op::rbac
