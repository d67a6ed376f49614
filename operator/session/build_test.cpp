/*
 * Tests the build.h helpers: object names, the claim-mode decision, labels, owner references and
 * SetSessionOwner's add, refresh and refuse cases, plus SessionEnv's fallbacks. Session() makes a
 * minimal AgentSession in namespace "team" that the cases share. The last test runs over an
 * in-memory devcluster engine and counts event creates to show that events reach the API only once
 * a recorder is set.
 */
#include "operator/session/build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/events.h"
#include "kube/scheme.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;

// The default uid "uid-1" matches the uid that `want` is built with in the SetSessionOwner cases.
v1::AgentSession Session(std::string name, std::string uid = "uid-1") {
  v1::AgentSession s;
  s.metadata.name = std::move(name);
  s.metadata.namespace_ = "team";
  s.metadata.uid = std::move(uid);
  s.spec.agent_ref = "coder";
  s.spec.user = "alice";
  return s;
}

TEST(SessionNames, EveryObjectIsNamedAfterTheSession) {
  EXPECT_EQ(SandboxName("s1"), "s1");
  EXPECT_EQ(TokenSecretName("s1"), "s1-tavrin-token");
  EXPECT_EQ(InputSecretName("s1"), "s1-tavrin-input");
  EXPECT_EQ(NetworkPolicyName("s1"), "s1-tavrin");
  EXPECT_EQ(WorkspaceClaimName("s1"), "s1-tavrin-workspace");
}

TEST(SessionBuildRecord, ClaimModeFollowsTheTemplateNameOnly) {
  struct Case {
    std::string name;
    std::string template_name;
    std::int32_t warm_pool_size;
    std::vector<std::string> warm_pool_namespaces;
    bool claim;
  };
  // The second case carries warm-pool settings without a template and still expects direct mode.
  const std::vector<Case> cases = {
      {"plain tier", "", 0, {}, false},
      {"warm-pool settings without a template", "", 3, {"team"}, false},
      {"template", "gold-template", 0, {}, true},
      {"template and pool", "gold-template", 2, {"team"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b;
    b.tier.spec.sandbox_template_name = c.template_name;
    b.tier.spec.warm_pool_size = c.warm_pool_size;
    b.tier.spec.warm_pool_namespaces = c.warm_pool_namespaces;
    EXPECT_EQ(ClaimMode(b.tier), c.claim);
    EXPECT_EQ(b.ClaimMode(), c.claim);
  }
}

TEST(SessionBuildRecord, LabelsNameSessionAgentAndTier) {
  SessionBuild b;
  b.session = Session("s1");
  b.agent.metadata.name = "coder";
  b.tier.metadata.name = "gold";
  const std::map<std::string, std::string> want = {
      {"app.kubernetes.io/managed-by", "tavrin-operator"},
      {"tavrin.internal/session", "s1"},
      {"tavrin.internal/agent", "coder"},
      {"tavrin.internal/tier", "gold"},
  };
  EXPECT_EQ(SessionLabels(b), want);

  kube::ObjectMeta m;
  m.labels = want;
  EXPECT_TRUE(LabelledForSession(m, "s1"));
  EXPECT_FALSE(LabelledForSession(m, "s2"));
  // "s" is a prefix of "s1" and must not match.
  EXPECT_FALSE(LabelledForSession(m, "s"));
  m.labels.erase("tavrin.internal/session");
  EXPECT_FALSE(LabelledForSession(m, "s1"));
  // With the label erased, no name matches, including the empty one.
  EXPECT_FALSE(LabelledForSession(m, ""));
}

TEST(SessionOwner, ReferenceIsAControllingOwnerThatBlocksDeletion) {
  const kube::OwnerReference ref = SessionOwnerReference(Session("s1", "u-42"));
  EXPECT_EQ(ref.api_version, "tavrin.internal/v1alpha1");
  EXPECT_EQ(ref.kind, "AgentSession");
  EXPECT_EQ(ref.name, "s1");
  EXPECT_EQ(ref.uid, "u-42");
  EXPECT_EQ(ref.controller, std::optional<bool>(true));
  EXPECT_EQ(ref.block_owner_deletion, std::optional<bool>(true));
}

TEST(SessionOwner, SetSessionOwnerAddsOrRefreshesAndRefusesAnotherController) {
  kube::OwnerReference other;
  other.api_version = "v1";
  other.kind = "ConfigMap";
  other.name = "cm";
  other.uid = "u-cm";

  // Same session name but an old uid, controller false and no block flag; SetSessionOwner must
  // overwrite it with `want` at index 0.
  kube::OwnerReference stale = SessionOwnerReference(Session("s1", "old-uid"));
  stale.controller = false;
  stale.block_owner_deletion.reset();

  // An AgentSession named s2 shares group and kind with the target, so only the name differs, and
  // that is enough to refuse.
  kube::OwnerReference foreign_controller = SessionOwnerReference(Session("s2", "u-s2"));

  struct Case {
    std::string name;
    std::vector<kube::OwnerReference> before;
    bool ok;
    std::vector<kube::OwnerReference> after;
  };
  const kube::OwnerReference want = SessionOwnerReference(Session("s1"));
  // "already the controller" checks that no duplicate is appended. "another controller" checks
  // that nothing changes on refusal.
  const std::vector<Case> cases = {
      {"no owners", {}, true, {want}},
      {"a plain owner is kept", {other}, true, {other, want}},
      {"the session's own reference is refreshed in place", {stale, other}, true, {want, other}},
      {"already the controller", {want}, true, {want}},
      {"another controller", {other, foreign_controller}, false, {other, foreign_controller}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::ObjectMeta m;
    m.name = "s1-tavrin";
    m.namespace_ = "team";
    m.owner_references = c.before;
    auto st = SetSessionOwner(m, Session("s1"));
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      // The message is built from m's namespace and name and from the foreign reference's kind and
      // name.
      EXPECT_EQ(st.error().message, "object team/s1-tavrin is already owned by another AgentSession controller s2");
    }
    EXPECT_EQ(m.owner_references, c.after);
  }
}

TEST(SessionEnvTest, EventsGoToTheRecorderOnlyWhenThereIsOne) {
  // GC runs off in the background so the request counts stay exact. Namespace "team", where
  // Session() places the session, is created first.
  devcluster::Engine engine{devcluster::EngineOptions{.background_gc = false}};
  (void)engine.Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  devcluster::MemoryClient api{engine};
  kube::Scheme scheme;
  kube::Client client{api, scheme};
  Options opts;
  support::FakeClock clock;

  SessionEnv env(client, client, opts);
  // With no sandbox_reader set, SandboxReader falls back to `client`.
  EXPECT_EQ(&env.SandboxReader(), &client);
  kube::Client sandboxes{api, scheme};
  env.sandbox_reader = &sandboxes;
  EXPECT_EQ(&env.SandboxReader(), &sandboxes);

  env.clock = &clock;
  EXPECT_EQ(env.Now(), clock.Now());
  // Now() follows the fake clock after Advance, so the env reads its clock on every call.
  clock.Advance(90s);
  EXPECT_EQ(env.Now(), clock.Now());

  const v1::AgentSession s = Session("s1");
  // No recorder is set, so this event is dropped; the single create counted below proves it never
  // reached the API.
  RecordEvent(env, s, kube::kEventTypeNormal, "Accepted", "Reconcile", "no recorder: dropped");

  kube::EventRecorderOptions ro;
  ro.reporting_controller = "tavrin-operator";
  kube::EventRecorder recorder{api, ro};
  env.recorder = &recorder;
  RecordEvent(env, s, kube::kEventTypeWarning, "SandboxError", "Reconcile", "sandbox failed");
  // The recorder sends events only once flushed, so the count is taken after a successful flush.
  ASSERT_TRUE(recorder.Flush(5s));
  EXPECT_EQ(engine.RequestCount("create", "events"), 1);
}

}  // namespace
}  // namespace op::session
