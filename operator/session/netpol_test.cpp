/*
 * Tests the built NetworkPolicy: which egress rules appear for each tier, attestation and mode
 * combination, their exact JSON, the object's name, labels and owner, and the pod selector's wait
 * for a claim UID.
 */
#include "operator/session/netpol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/session/testing/fixtures.h"

namespace op::session {
namespace {

using kube::Json;
using testing::MakeBuild;

// The egress rules as short names: dns, gateway, attest, identity:<port>.
std::vector<std::string> EgressRules(const Json& spec) {
  // Looks only at the first peer of each rule; a kube-dns selector marks the DNS rule, and the
  // identity rule gets its first port appended.
  std::vector<std::string> out;
  if (!spec.contains("egress")) return out;
  for (const Json& rule : spec["egress"]) {
    const Json& to = rule["to"][0];
    std::string name = to["podSelector"]["matchLabels"].contains("k8s-app")
                           ? "dns"
                           : to["podSelector"]["matchLabels"]["app.kubernetes.io/name"].get<std::string>();
    if (name == "tavrin-identity") name += ":" + std::to_string(rule["ports"][0]["port"].get<int>());
    out.push_back(name);
  }
  return out;
}

// The fixture build's gateway namespace is "tavrin-system", which these expectations rely on.
Json Peer(const std::string& app) {
  return {{"podSelector", {{"matchLabels", {{"app.kubernetes.io/name", app}}}}},
          {"namespaceSelector", {{"matchLabels", {{"kubernetes.io/metadata.name", "tavrin-system"}}}}}};
}

TEST(NetworkPolicy, EgressFollowsTierAttestationAndMode) {
  struct Case {
    std::string name;
    std::string egress;  // the tier's egress mode
    bool attest;
    bool claim;
    std::vector<std::string> want;
  };
  // Port 8083 in the claim cases is the fixture's bootstrap port; the first case is the only
  // combination that yields no egress rule at all.
  const std::vector<Case> cases = {
      {"deny-all, direct, not gated: nothing at all", "deny-all", false, false, {}},
      {"deny-all, gated", "deny-all", true, false, {"dns", "tavrin-attest"}},
      {"deny-all, claim mode", "deny-all", false, true, {"dns", "tavrin-identity:8083"}},
      {"default egress", "", false, false, {"dns", "tavrin-gateway"}},
      {"any other mode reaches the gateway", "restricted", false, false, {"dns", "tavrin-gateway"}},
      {"everything", "", true, true, {"dns", "tavrin-gateway", "tavrin-attest", "tavrin-identity:8083"}},
      {"mode names are exact", "Deny-All", false, false, {"dns", "tavrin-gateway"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    b.tier.spec.egress = c.egress;
    b.attest = c.attest;
    // A sandbox template name is what turns the build into claim mode here.
    if (c.claim) b.tier.spec.sandbox_template_name = "gold-template";
    // The selector is passed in directly, so these cases do not depend on mode-specific selection.
    const kube::Unstructured np = BuildNetworkPolicy({{"tavrin.internal/session", "s1"}}, b);
    const Json& spec = np.object.at("spec");
    EXPECT_EQ(EgressRules(spec), c.want);
    // Ingress is always the gateway alone, on every port.
    EXPECT_EQ(spec["ingress"], Json::array({{{"from", Json::array({Peer("tavrin-gateway")})}}}));
    // Egress always appears in policyTypes, even when no egress rule is listed.
    EXPECT_EQ(spec["policyTypes"], Json::array({"Ingress", "Egress"}));
  }
}

// Rules come out in a fixed order, DNS, gateway, attestation, identity, and the identity port
// follows options.bootstrap_port.
TEST(NetworkPolicy, RulesAreExact) {
  SessionBuild b = MakeBuild();
  b.attest = true;
  b.tier.spec.sandbox_template_name = "gold-template";
  b.options.bootstrap_port = 9443;
  const Json spec = BuildNetworkPolicy({{"agents.x-k8s.io/claim-uid", "u-1"}}, b).object.at("spec");
  EXPECT_EQ(spec["podSelector"], Json::parse(R"({"matchLabels":{"agents.x-k8s.io/claim-uid":"u-1"}})"));
  EXPECT_EQ(spec["egress"], Json::array({
                                {{"to", Json::array({{{"podSelector", {{"matchLabels", {{"k8s-app", "kube-dns"}}}}},
                                                      {"namespaceSelector",
                                                       {{"matchLabels", {{"kubernetes.io/metadata.name", "kube-system"}}}}}}})},
                                 {"ports", Json::parse(R"([{"protocol":"UDP","port":53},{"protocol":"TCP","port":53}])")}},
                                {{"to", Json::array({Peer("tavrin-gateway")})}},
                                {{"to", Json::array({Peer("tavrin-attest")})}},
                                {{"to", Json::array({Peer("tavrin-identity")})},
                                 {"ports", Json::parse(R"([{"protocol":"TCP","port":9443}])")}},
                            }));
}

TEST(NetworkPolicy, ObjectIsNamedLabelledAndOwnedBySession) {
  SessionBuild b = MakeBuild();
  const kube::Unstructured np = BuildNetworkPolicy({{"tavrin.internal/session", "s1"}}, b);
  EXPECT_EQ(np.Gvk().ApiVersion(), "networking.k8s.io/v1");
  EXPECT_EQ(np.Gvk().kind, "NetworkPolicy");
  // MakeBuild's session is "s1" in namespace "team", so the name gains the "-tavrin" suffix.
  EXPECT_EQ(np.metadata.name, "s1-tavrin");
  EXPECT_EQ(np.metadata.namespace_, "team");
  EXPECT_EQ(np.metadata.labels, SessionLabels(b));
  ASSERT_EQ(np.metadata.owner_references.size(), 1u);
  // The owner reference must equal the one SessionOwnerReference builds for the session.
  EXPECT_EQ(np.metadata.owner_references[0], SessionOwnerReference(b.session));
  EXPECT_EQ(NetworkPolicyResource().resource, "networkpolicies");
}

TEST(NetworkPolicy, PodSelectorWaitsForTheClaimUID) {
  SessionBuild b = MakeBuild();
  SandboxRef ref;
  // A default SandboxRef in direct mode selects by session name; the ref's claim fields are not
  // consulted.
  EXPECT_EQ(NetworkPolicyPodSelector(ref, b), (std::map<std::string, std::string>{{"tavrin.internal/session", "s1"}}));

  b.tier.spec.sandbox_template_name = "gold-template";
  ref.claim = true;
  // Claim mode without a UID yields no selector at all.
  EXPECT_FALSE(NetworkPolicyPodSelector(ref, b).has_value());
  ref.claim_uid = "u-7";
  EXPECT_EQ(NetworkPolicyPodSelector(ref, b),
            (std::map<std::string, std::string>{{"agents.x-k8s.io/claim-uid", "u-7"}}));
}

}  // namespace
}  // namespace op::session
