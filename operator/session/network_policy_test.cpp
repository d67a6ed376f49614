/*
 * Runs EnsureNetworkPolicy against a fake API server: creation with owner and labels, no write
 * when current, undoing hand edits, following tier changes, waiting in claim mode for a UID, and
 * error cases.
 */
#include "operator/session/network_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using testing::kNs;
using testing::SessionFixture;

class EnsureNetworkPolicyTest : public ::testing::Test {
 protected:
  // A gold tier, an agent on it and a session "s" created in the fake server, so the session has a
  // UID for the owner reference.
  EnsureNetworkPolicyTest() {
    build.tier = SessionFixture::Tier("gold");
    build.agent = SessionFixture::Agent("a", "gold");
    build.session = f.Create(SessionFixture::Session("s", "a"));
    build.options = f.opts;
  }
  support::Status Ensure(const SandboxRef& ref) { return EnsureNetworkPolicy(env, ref, build); }
  std::optional<kube::Json> Policy() { return f.Object(f.NetworkPolicies(), "s-tavrin"); }

  SessionFixture f;
  // The same client serves as both the cached client and the direct reader.
  SessionEnv env{f.client, f.client, f.opts};
  SessionBuild build;
  // A default SandboxRef is direct mode.
  SandboxRef direct;
};

TEST_F(EnsureNetworkPolicyTest, CreatesOwnedPolicyAndWritesNothingWhenItIsCurrent) {
  ASSERT_TRUE(Ensure(direct));
  auto p = Policy();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["spec"]["podSelector"]["matchLabels"], kube::Json({{"tavrin.internal/session", "s"}}));
  EXPECT_EQ((*p)["metadata"]["labels"]["tavrin.internal/session"], "s");
  EXPECT_EQ((*p)["metadata"]["labels"]["app.kubernetes.io/managed-by"], "tavrin-operator");
  ASSERT_EQ((*p)["metadata"]["ownerReferences"].size(), 1u);
  // The owner reference carries the created session's UID and is marked as controller.
  EXPECT_EQ((*p)["metadata"]["ownerReferences"][0]["uid"], build.session.metadata.uid);
  EXPECT_EQ((*p)["metadata"]["ownerReferences"][0]["controller"], true);

  const std::int64_t writes = f.Writes();
  ASSERT_TRUE(Ensure(direct));
  // A second pass over an unchanged policy must not write.
  EXPECT_EQ(f.Writes(), writes);
}

TEST_F(EnsureNetworkPolicyTest, RestoresAHandEditedPolicy) {
  ASSERT_TRUE(Ensure(direct));
  const kube::Json original = *Policy();
  // A merge patch adds a label, changes the tier label and adds an empty egress rule; the next
  // pass must bring labels and spec back exactly.
  auto edited = f.api.Patch(f.NetworkPolicies(), kNs, "s-tavrin", kube::PatchType::kMerge,
                            {{"metadata", {{"labels", {{"extra", "x"}, {"tavrin.internal/tier", "bronze"}}}}},
                             {"spec", {{"egress", kube::Json::array({kube::Json::object()})}}}});
  ASSERT_TRUE(edited) << edited.error().message;
  ASSERT_TRUE(Ensure(direct));
  const kube::Json restored = *Policy();
  EXPECT_EQ(restored["spec"], original["spec"]);
  EXPECT_EQ(restored["metadata"]["labels"], original["metadata"]["labels"]);
}

TEST_F(EnsureNetworkPolicyTest, FollowsTheTierOnTheNextPass) {
  build.tier.spec.egress = "deny-all";
  ASSERT_TRUE(Ensure(direct));
  auto p = Policy();
  // With deny-all and no attestation in direct mode the spec has no egress; an empty list is
  // accepted too.
  EXPECT_TRUE(!(*p)["spec"].contains("egress") || (*p)["spec"]["egress"].empty()) << (*p)["spec"].dump();

  build.tier.spec.egress = "";
  ASSERT_TRUE(Ensure(direct));
  p = Policy();
  // Clearing the egress mode brings back the DNS and gateway rules on the next pass.
  ASSERT_TRUE((*p)["spec"].contains("egress"));
  EXPECT_FALSE((*p)["spec"]["egress"].empty());
}

TEST_F(EnsureNetworkPolicyTest, ClaimModeSelectsTheAdoptedPodOnceTheClaimHasAUID) {
  build.tier.spec.sandbox_template_name = "tpl";
  SandboxRef claim;
  claim.claim = true;
  ASSERT_TRUE(Ensure(claim));
  // Claim mode without a UID creates nothing and still succeeds.
  EXPECT_FALSE(Policy()) << "no policy while the claim UID is unknown";

  claim.claim_uid = "0f6c-uid";
  ASSERT_TRUE(Ensure(claim));
  auto p = Policy();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["spec"]["podSelector"]["matchLabels"], kube::Json({{"agents.x-k8s.io/claim-uid", "0f6c-uid"}}));
}

TEST_F(EnsureNetworkPolicyTest, APolicyOwnedByAnotherControllerIsAnError) {
  kube::Json foreign = {{"apiVersion", "networking.k8s.io/v1"},
                        {"kind", "NetworkPolicy"},
                        {"metadata",
                         {{"name", "s-tavrin"},
                          {"namespace", kNs},
                          {"ownerReferences", kube::Json::array({{{"apiVersion", "apps/v1"},
                                                                  {"kind", "Deployment"},
                                                                  {"name", "web"},
                                                                  {"uid", "d-1"},
                                                                  {"controller", true}}})}}},
                        {"spec", {{"podSelector", kube::Json::object()}}}};
  // An existing policy of the same name controlled by a Deployment makes the pass fail instead of
  // taking it over.
  ASSERT_TRUE(f.api.Create(f.NetworkPolicies(), kNs, foreign));
  EXPECT_FALSE(Ensure(direct));
}

TEST_F(EnsureNetworkPolicyTest, APIErrorsAreReturned) {
  f.faulty.SetPicker([](std::string_view verb, std::string_view) -> std::optional<support::Error> {
    if (verb == "create") return testing::ServerError();
    return std::nullopt;
  });
  auto st = Ensure(direct);
  ASSERT_FALSE(st);
  // The injected server error's code survives the wrapping.
  EXPECT_EQ(st.error().code, 500);
}

}  // namespace
}  // namespace op::session
