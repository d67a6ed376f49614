/*
 * Tests the bootstrap template check and sandbox provisioning. Table cases check
 * ValidateBootstrapPodSpec and its parse errors on plain JSON, and SetBootstrapStatus on a fixture
 * build. ProvisionTest runs each case against the fixture API server in both agent-sandbox
 * layouts, "v1beta1" and "v1alpha1". The fixture's fault registry counts creates, updates and
 * patches per resource and can inject errors, so the tests check both the results and how many
 * writes reached the server. PodSpec builds one capable pod shape, and the cases change it one
 * member at a time.
 */
#include "operator/session/provision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kube/errors.h"
#include "operator/session/pod.h"
#include "operator/session/sandbox_api.h"
#include "operator/session/testing/env_fixture.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::EnvFixture;
using testing::kNs;

// The audience that every validation here checks against. PodSpec's audience argument must equal
// it for a case to pass.
constexpr std::string_view kAudience = "tavrin-broker";
// Spelled out instead of taken from kErrTemplateNotBootstrapCapable, so a change to that text
// fails these tests.
constexpr std::string_view kNotCapable = "SandboxTemplate cannot bootstrap warm-pool sessions";

// A pod spec with a projected token volume `vol` of `audience`
// (expirationSeconds when given), mounted by the containers listed in
// `mounted_by` ("containers" or "initContainers").
kube::Json PodSpec(std::optional<bool> automount, std::string audience, std::optional<std::int64_t> expiration,
                   std::vector<std::string> mounted_by = {"containers"}) {
  // The "path" member is not read by the parser; it is there only to make the source look like a
  // real token projection.
  kube::Json token = {{"audience", audience}, {"path", "token"}};
  // Leaving the expiration out tests the rule that an unset expiration is accepted.
  if (expiration) token["expirationSeconds"] = *expiration;
  // The projected volume also carries a configMap source, which the parser must skip. The
  // "scratch" emptyDir volume is a non-projected volume that must not count.
  kube::Json spec = {
      {"containers", kube::Json::array({{{"name", "agent"}, {"image", "registry.example/agent:1"}}})},
      {"volumes", kube::Json::array({{{"name", "boot"},
                                      {"projected", {{"sources", kube::Json::array({{{"serviceAccountToken", token}},
                                                                                   {{"configMap", {{"name", "ca"}}}}})}}}},
                                     {{"name", "scratch"}, {"emptyDir", kube::Json::object()}}})}};
  // With nullopt the member is left out, which is the "automount unset" case rather than an
  // explicit value.
  if (automount) spec["automountServiceAccountToken"] = *automount;
  const kube::Json mount = {{"name", "boot"}, {"mountPath", "/var/run/bootstrap"}};
  // An empty mounted_by leaves the "boot" volume unmounted, which gives the "token volume not
  // mounted" case.
  for (const std::string& where : mounted_by) {
    if (where == "containers") {
      spec["containers"][0]["volumeMounts"] = kube::Json::array({mount});
    } else {
      // This sets initContainers to a single container, so the mount is then present only through
      // an init container.
      spec["initContainers"] =
          kube::Json::array({{{"name", "init"}, {"image", "busybox"}, {"volumeMounts", kube::Json::array({mount})}}});
    }
  }
  return spec;
}

TEST(ValidateBootstrapPodSpec, NeedsNoAutomountAndAShortLivedProjectedToken) {
  // The expected texts include the quoted audience and the 3600 limit from
  // kMaxBootstrapTokenSeconds.
  const std::string no_automount = "automountServiceAccountToken must be false";
  const std::string no_token =
      "no mounted projected serviceAccountToken with audience \"tavrin-broker\" and expirationSeconds <= 3600";
  kube::Json token_in_a_secret = PodSpec(false, "tavrin-broker", 600);
  // Replaces the projected volume with a secret volume of the same name. It is still mounted, but
  // it is not projected, so no token is found.
  token_in_a_secret["volumes"][0] = {{"name", "boot"}, {"secret", {{"secretName", "boot"}}}};

  struct Case {
    const char* name;
    kube::Json spec;
    std::string problems;  // "" when it passes
  };
  // The limit is tested on both sides: 3600 passes and 7200 fails. An empty object and a null spec
  // both give the two problems joined by "; ", with the automount problem first.
  const Case cases[] = {
      {"good, one hour", PodSpec(false, "tavrin-broker", 3600), ""},
      {"good, no expiration", PodSpec(false, "tavrin-broker", std::nullopt), ""},
      {"good, mounted by an init container", PodSpec(false, "tavrin-broker", 600, {"initContainers"}), ""},
      {"two hours", PodSpec(false, "tavrin-broker", 7200), no_token},
      {"another audience", PodSpec(false, "kubernetes", 600), no_token},
      {"token volume not mounted", PodSpec(false, "tavrin-broker", 600, {}), no_token},
      {"not projected", token_in_a_secret, no_token},
      {"automount unset", PodSpec(std::nullopt, "tavrin-broker", 600), no_automount},
      {"automount on", PodSpec(true, "tavrin-broker", 600), no_automount},
      {"automount unset and no token", kube::Json::object(), no_automount + "; " + no_token},
      {"null spec", kube::Json(), no_automount + "; " + no_token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Status st = ValidateBootstrapPodSpec(c.spec, kAudience);
    if (c.problems.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      continue;
    }
    ASSERT_FALSE(st);
    // The whole message is compared, so both the wording of each problem and the order of joining
    // are fixed.
    EXPECT_EQ(st.error().message, std::string(kNotCapable) + ": " + c.problems);
    EXPECT_TRUE(IsTemplateNotBootstrapCapable(st.error()));
    // Wrapping adds outer text but keeps the reason, so the test for the kind of error still
    // holds.
    EXPECT_TRUE(IsTemplateNotBootstrapCapable(support::Wrap(st.error(), "outer")));
  }
}

TEST(ValidateBootstrapPodSpec, ASpecThatCannotBeReadIsATemplateProblem) {
  kube::Json bad_expiry = PodSpec(false, "tavrin-broker", 600);
  // A string where an integer belongs; the error must name the full path down to
  // expirationSeconds.
  bad_expiry["volumes"][0]["projected"]["sources"][0]["serviceAccountToken"]["expirationSeconds"] = "600";
  kube::Json bad_mount = PodSpec(false, "tavrin-broker", 600);
  // A number where a mount name belongs; the error must name the container's mount path.
  bad_mount["containers"][0]["volumeMounts"][0]["name"] = 7;

  struct Case {
    const char* name;
    kube::Json spec;
    std::string why;
  };
  // Each case breaks one member and expects its dotted path. "not an object" has no path because
  // the root itself is wrong.
  const Case cases[] = {
      {"not an object", "pod", "expected an object"},
      {"volumes not a list", {{"volumes", {{"name", "v"}}}}, "volumes: expected an array"},
      {"automount not a boolean", {{"automountServiceAccountToken", "false"}},
       "automountServiceAccountToken: expected a boolean"},
      {"expiration not an integer", bad_expiry,
       "volumes[0].projected.sources[0].serviceAccountToken.expirationSeconds: expected an integer"},
      {"mount name not a string", bad_mount, "containers[0].volumeMounts[0].name: expected a string"},
      {"container not an object", {{"initContainers", kube::Json::array({"init"})}},
       "initContainers[0]: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser itself must fail too, not only the validation that wraps it.
    EXPECT_FALSE(ParseBootstrapPodSpec(c.spec));
    support::Status st = ValidateBootstrapPodSpec(c.spec, kAudience);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, std::string(kNotCapable) + ": pod spec: " + c.why);
    EXPECT_TRUE(IsTemplateNotBootstrapCapable(st.error()));
  }
}

TEST(SetBootstrapStatus, ReplacesTierAndEnvironmentAndKeepsWhatTheBootstrapperWrote) {
  // Passing a template name gives a claim-mode build whose tier, in the fixture, is "standard".
  SessionBuild b = EnvFixture().Build(EnvFixture::Session("s1"), "coder-template");
  b.task = "fix the build";
  // Converts BootstrapEnv output to the status's name/value pairs, so the two can be compared as a
  // whole.
  auto pairs = [](const std::vector<kube::core::EnvVar>& env) {
    std::vector<v1::BootstrapEnvVar> out;
    for (const auto& e : env) out.push_back({e.name, e.value});
    return out;
  };

  v1::AgentSession s = b.session;
  SetBootstrapStatus(s, b);
  ASSERT_TRUE(s.status.bootstrap);
  EXPECT_EQ(s.status.bootstrap->tier, "standard");
  EXPECT_EQ(s.status.bootstrap->env, pairs(BootstrapEnv(b)));
  bool has_task = false;
  // The build's task must appear in the bootstrap environment under TAVRIN_TASK.
  for (const auto& e : s.status.bootstrap->env) has_task |= e.name == "TAVRIN_TASK" && e.value == "fix the build";
  EXPECT_TRUE(has_task);

  // The bootstrapper's fields stay; tier and environment follow the build.
  s.status.bootstrap->pod = "pool-abc";
  s.status.bootstrap->pod_uid = "uid-9";
  s.status.bootstrap->bootstrapped_at = v1::Time{"2027-01-15T08:00:00.123456Z"};
  s.status.bootstrap->env.push_back({"STALE", "x"});
  b.tier.metadata.name = "gold";
  b.task = "";
  // The second call changes the tier and clears the task; it must not touch the bootstrapper's
  // fields.
  SetBootstrapStatus(s, b);
  EXPECT_EQ(s.status.bootstrap->tier, "gold");
  // The entry "STALE" is gone because the environment is rebuilt from the build, not merged.
  EXPECT_EQ(s.status.bootstrap->env, pairs(BootstrapEnv(b)));
  EXPECT_EQ(s.status.bootstrap->pod, "pool-abc");
  EXPECT_EQ(s.status.bootstrap->pod_uid, "uid-9");
  EXPECT_EQ(s.status.bootstrap->bootstrapped_at, v1::Time{"2027-01-15T08:00:00.123456Z"});
}

// ---- Against the API server, in both layouts of the agent-sandbox API ----

class ProvisionTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The fixture is built for the layout version this instance of the suite runs.
  ProvisionTest() : f(GetParam()) {}

  // Both "v1alpha" versions use the legacy layout; only that prefix is tested.
  bool Legacy() const { return GetParam().starts_with("v1alpha"); }
  const SandboxAPI& Api() const { return f.options.sandbox; }

  static kube::Json AgentPod() {
    return {{"containers", kube::Json::array({{{"name", "agent"}, {"image", "registry.example/coder:1"}}})}};
  }
  // The suspension field of the layout, as stored.
  kube::Json Suspension(const kube::Json& obj) const {
    // The legacy layout stores suspension as replicas, the newer one as operatingMode.
    const char* key = Legacy() ? "replicas" : "operatingMode";
    return obj.at("spec").value(key, kube::Json());
  }
  kube::Json Suspended(bool yes) const {
    // Legacy: 0 replicas means suspended and 1 means running. Newer: the strings "Suspended" and
    // "Running".
    if (Legacy()) return yes ? 0 : 1;
    return yes ? "Suspended" : "Running";
  }
  support::Result<SandboxRef> Ensure(v1::AgentSession& s, bool suspend, support::Clock::WallTime expiry,
                                     const SessionBuild& b) {
    return EnsureSandbox(f.env, s, suspend, expiry, b);
  }
  // Creates, updates and patches are summed, so any kind of write to the resource counts.
  int Writes(const std::string& resource) {
    return f.faults.Count("create", resource) + f.faults.Count("update", resource) +
           f.faults.Count("patch", resource);
  }
  // Stores a SandboxTemplate whose spec.podTemplate.spec is the given pod spec, the path that
  // CheckSandboxTemplate walks.
  void CreateTemplate(const std::string& name, kube::Json pod_spec) {
    f.CreateJson(Api().SandboxTemplate(), {{"apiVersion", Api().SandboxTemplate().ApiVersion()},
                                           {"kind", "SandboxTemplate"},
                                           {"metadata", {{"name", name}, {"namespace", kNs}}},
                                           {"spec", {{"podTemplate", {{"spec", std::move(pod_spec)}}}}}});
  }

  EnvFixture f;
};

std::string LayoutName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }
// Each test of the suite runs once per layout and is named after the version.
INSTANTIATE_TEST_SUITE_P(Layouts, ProvisionTest, ::testing::Values("v1beta1", "v1alpha1"), LayoutName);

TEST_P(ProvisionTest, BuildsTheSandboxOfADirectSession) {
  v1::AgentSession s = EnvFixture::Session("s1");
  s.metadata.uid = "uid-s1";
  SessionBuild b = f.Build(s);
  // The extra 400 ms must be dropped, because shutdown times are written in whole seconds.
  const auto expiry = f.clock.Now() + 90min + 400ms;

  // The object must be the same for both values except for the suspension field.
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend);
    auto built = BuildSandbox(suspend, expiry, b);
    ASSERT_TRUE(built) << built.error().message;
    const kube::Json j = *built;
    EXPECT_EQ(j.at("apiVersion"), "agents.x-k8s.io/" + GetParam());
    EXPECT_EQ(j.at("kind"), "Sandbox");
    const kube::Json labels = {{"app.kubernetes.io/managed-by", "tavrin-operator"},
                               {"tavrin.internal/session", "s1"},
                               {"tavrin.internal/agent", "coder"},
                               {"tavrin.internal/tier", "standard"}};
    EXPECT_EQ(j.at("metadata").at("name"), "s1");
    EXPECT_EQ(j.at("metadata").at("namespace"), kNs);
    EXPECT_EQ(j.at("metadata").at("labels"), labels);
    EXPECT_EQ(j.at("metadata").at("ownerReferences"),
              kube::Json::array({{{"apiVersion", "tavrin.internal/v1alpha1"},
                                  {"kind", "AgentSession"},
                                  {"name", "s1"},
                                  {"uid", "uid-s1"},
                                  {"controller", true},
                                  {"blockOwnerDeletion", true}}}));
    // The Sandbox's own metadata has no annotations; the restore and identity annotations go only
    // on the pod template.
    EXPECT_FALSE(j.at("metadata").contains("annotations"));
    // With no fork and no identity registration, the pod template holds just the session labels
    // and the pod from BuildPodSpec.
    EXPECT_EQ(j.at("spec").at("podTemplate"), (kube::Json{{"metadata", {{"labels", labels}}}, {"spec", *BuildPodSpec(b)}}));
    // The default profile adds neither a service nor volumeClaimTemplates.
    EXPECT_FALSE(j.at("spec").contains("service"));
    EXPECT_FALSE(j.at("spec").contains("volumeClaimTemplates"));
    // The expected time is the expiry with its sub-second part dropped and written in UTC.
    EXPECT_EQ(j.at("spec").at("shutdownTime"), "2027-01-15T09:30:00Z");
    EXPECT_EQ(j.at("spec").at("shutdownPolicy"), "Delete");
    EXPECT_EQ(Suspension(j), Suspended(suspend));
  }
}

TEST_P(ProvisionTest, OnlyAForkFromASandboxSnapshotCarriesTheRestoreAnnotation) {
  struct Case {
    const char* name;
    std::optional<ForkRestore> restore;
    bool annotated;
  };
  // The annotation needs both the SandboxSnapshot strategy and a snapshot name. A VolumeSnapshot
  // fork gets none even when a snapshot name is set.
  const Case cases[] = {
      {"no fork", std::nullopt, false},
      {"sandbox snapshot", ForkRestore{"SandboxSnapshot", "", "snap-1"}, true},
      {"sandbox snapshot without a name", ForkRestore{"SandboxSnapshot", "", ""}, false},
      {"volume snapshot", ForkRestore{"VolumeSnapshot", "vs-1", "snap-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = f.Build(EnvFixture::Session("s1"));
    b.fork_restore = c.restore;
    // The expiry does not matter here; only the pod template's metadata is checked.
    auto built = BuildSandbox(false, f.clock.Now(), b);
    ASSERT_TRUE(built);
    const kube::Json j = *built;
    const kube::Json& meta = j.at("spec").at("podTemplate").at("metadata");
    if (c.annotated) {
      EXPECT_EQ(meta.at("annotations"), (kube::Json{{"tavrin.internal/restore-from-snapshot", "snap-1"}}));
    } else {
      EXPECT_FALSE(meta.contains("annotations"));
    }
    EXPECT_FALSE(j.at("metadata").contains("annotations"));
  }
}

TEST_P(ProvisionTest, SandboxCarriesWorkloadIdentityAndProfileFields) {
  SessionBuild b = f.Build(EnvFixture::Session("s1"));
  // Identity registration is on, the build is a snapshot fork and the profile is codeInterpreter,
  // so all three sources add to the object at once.
  b.session.status.spiffe_id = "spiffe://tavrin.local/ns/team/agent/coder/session/s1";
  b.options.spire.enabled = true;
  b.fork_restore = ForkRestore{"SandboxSnapshot", "", "snap-1"};
  b.agent.spec.profile = "codeInterpreter";
  auto built = BuildSandbox(false, f.clock.Now(), b);
  ASSERT_TRUE(built) << built.error().message;
  kube::Json j = *built;
  const kube::Json& meta = j.at("spec").at("podTemplate").at("metadata");
  EXPECT_EQ(meta.at("labels").at("tavrin.internal/spiffe"), "enabled");
  EXPECT_EQ(meta.at("annotations"),
            (kube::Json{{"tavrin.internal/restore-from-snapshot", "snap-1"},
                        {"tavrin.internal/spiffe-id", "spiffe://tavrin.local/ns/team/agent/coder/session/s1"}}));
  // The identity label goes only on the pod template, never on the Sandbox's own labels.
  EXPECT_FALSE(j.at("metadata").at("labels").contains("tavrin.internal/spiffe"));
  // The codeInterpreter profile adds a service and a "workspace" volume claim template.
  EXPECT_EQ(j.at("spec").at("service"), true);
  ASSERT_TRUE(j.at("spec").contains("volumeClaimTemplates"));
  EXPECT_EQ(j.at("spec").at("volumeClaimTemplates")[0].at("metadata").at("name"), "workspace");
  EXPECT_EQ(Suspension(j), Suspended(false));

  // With registration off nothing of the identity is written.
  b.options.spire.enabled = false;
  built = BuildSandbox(false, f.clock.Now(), b);
  ASSERT_TRUE(built);
  j = *built;
  EXPECT_FALSE(j.at("spec").at("podTemplate").at("metadata").at("labels").contains("tavrin.internal/spiffe"));
  // With registration off only the restore annotation remains, so the map has exactly one entry.
  EXPECT_EQ(j.at("spec").at("podTemplate").at("metadata").at("annotations").size(), 1u);
}

TEST_P(ProvisionTest, AnAgentThePodCannotExpressCreatesNothing) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  SessionBuild b = f.Build(s);
  b.agent.spec.profile = "codeInterpreter";
  b.agent.spec.code_interpreter.emplace();
  // A quantity that cannot be parsed makes BuildPodSpec fail, so BuildSandbox fails before
  // anything is written.
  b.agent.spec.code_interpreter->workspace_size = v1::Quantity{"lots"};
  EXPECT_FALSE(BuildSandbox(false, f.clock.Now(), b));
  auto ref = Ensure(s, false, f.clock.Now() + 1h, b);
  ASSERT_FALSE(ref);
  // The error names the agent field at fault, so the caller's event points at the input.
  EXPECT_NE(ref.error().message.find("spec.codeInterpreter.workspaceSize"), std::string::npos) << ref.error().message;
  // No create reached the server, and status and events stayed untouched.
  EXPECT_EQ(f.faults.Count("create", "sandboxes"), 0);
  EXPECT_EQ(s.status.sandbox_name, "");
  EXPECT_EQ(f.EventCount("SandboxCreated"), 0);
}

TEST_P(ProvisionTest, BuildsTheClaimOfAWarmPoolSession) {
  v1::AgentSession s = EnvFixture::Session("s1");
  s.metadata.uid = "uid-s1";
  // A template name makes this a claim-mode build; its lifecycle ends one hour after the fixture's
  // clock.
  auto built = BuildClaim(f.clock.Now() + 1h, f.Build(s, "coder-template"));
  ASSERT_TRUE(built) << built.error().message;
  const kube::Json j = *built;
  EXPECT_EQ(j.at("apiVersion"), "extensions.agents.x-k8s.io/" + GetParam());
  EXPECT_EQ(j.at("kind"), "SandboxClaim");
  EXPECT_EQ(j.at("metadata").at("name"), "s1");
  EXPECT_EQ(j.at("metadata").at("labels").at("tavrin.internal/tier"), "standard");
  EXPECT_EQ(j.at("metadata").at("ownerReferences")[0].at("uid"), "uid-s1");
  kube::Json spec = {{"lifecycle", {{"shutdownTime", "2027-01-15T09:00:00Z"}, {"shutdownPolicy", "Delete"}}}};
  // The legacy layout refers to the template by name, the newer one to the warm pool.
  if (Legacy()) {
    spec["sandboxTemplateRef"] = {{"name", "coder-template"}};
  } else {
    spec["warmPoolRef"] = {{"name", "tavrin-standard"}};
  }
  EXPECT_EQ(j.at("spec"), spec);
}

TEST_P(ProvisionTest, DirectSandboxIsCreatedOnceAndFollowsTheSession) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  SessionBuild b = f.Build(s);
  const auto expiry = f.clock.Now() + 1h;

  // The first pass creates the Sandbox and fills in the session's status.
  auto ref = Ensure(s, false, expiry, b);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_FALSE(ref->claim);
  EXPECT_EQ(ref->obj.metadata.name, "s1");
  EXPECT_FALSE(ref->claim_uid.empty());
  // In direct mode claim_uid is the uid of the Sandbox itself.
  EXPECT_EQ(ref->claim_uid, ref->obj.metadata.uid);
  EXPECT_EQ(s.status.sandbox_name, "s1");
  EXPECT_EQ(s.status.sandbox_kind, "Sandbox");
  kube::Json stored = f.GetJson(Api().Sandbox(), "s1");
  EXPECT_EQ(stored.at("spec").at("podTemplate").at("spec"), *BuildPodSpec(b));
  EXPECT_EQ(stored.at("spec").at("shutdownTime"), support::FormatRFC3339(expiry));
  EXPECT_EQ(Suspension(stored), Suspended(false));
  EXPECT_EQ(stored.at("metadata").at("ownerReferences")[0].at("uid"), s.metadata.uid);

  // The same pass again writes nothing.
  const int writes = Writes("sandboxes");
  // An identical pass finds the spec unchanged and writes nothing.
  ASSERT_TRUE(Ensure(s, false, expiry, b));
  EXPECT_EQ(Writes("sandboxes"), writes);

  // A longer TTL moves the shutdown time, without a suspension event.
  ASSERT_TRUE(Ensure(s, false, expiry + 30min, b));
  EXPECT_EQ(Writes("sandboxes"), writes + 1);
  EXPECT_EQ(f.GetJson(Api().Sandbox(), "s1").at("spec").at("shutdownTime"), support::FormatRFC3339(expiry + 30min));

  // Suspending updates once and tells once; resuming too.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ensure(s, true, expiry + 30min, b));
  EXPECT_EQ(Writes("sandboxes"), writes + 2);
  EXPECT_EQ(Suspension(f.GetJson(Api().Sandbox(), "s1")), Suspended(true));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ensure(s, false, expiry + 30min, b));
  EXPECT_EQ(Writes("sandboxes"), writes + 3);
  EXPECT_EQ(Suspension(f.GetJson(Api().Sandbox(), "s1")), Suspended(false));

  std::vector<std::string> events;
  for (const testing::SeenEvent& e : f.Events()) {
    for (int i = 0; i < e.count; ++i) events.push_back(e.type + " " + e.reason + ": " + e.note);
  }
  // Exactly three events: the longer TTL and the repeated passes recorded none.
  EXPECT_EQ(events, (std::vector<std::string>{"Normal SandboxCreated: created Sandbox s1 (runtimeClass gvisor)",
                                              "Normal Suspending: sandbox s1 suspending",
                                              "Normal Resumed: sandbox s1 resumed"}));
}

TEST_P(ProvisionTest, ClaimSteersTheSandboxThePoolHandedIt) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  SessionBuild b = f.Build(s, "coder-template");
  const auto expiry = f.clock.Now() + 1h;

  // In claim mode the first pass creates the SandboxClaim with the one-hour lifecycle.
  auto ref = Ensure(s, false, expiry, b);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_TRUE(ref->claim);
  EXPECT_EQ(ref->obj.Gvk().kind, "SandboxClaim");
  EXPECT_EQ(ref->claim_uid, f.GetJson(Api().SandboxClaim(), "s1").at("metadata").at("uid"));
  EXPECT_EQ(s.status.sandbox_name, "s1");
  EXPECT_EQ(s.status.sandbox_kind, "SandboxClaim");
  EXPECT_EQ(f.GetJson(Api().SandboxClaim(), "s1").at("spec").at("lifecycle").at("shutdownTime"),
            support::FormatRFC3339(expiry));
  EXPECT_EQ(f.EventCount("SandboxCreated"), 1);
  // No Sandbox is created under the session's name in claim mode; the Sandbox comes from the pool.
  EXPECT_FALSE(f.Exists(Api().Sandbox(), "s1"));

  // Until the claim names its Sandbox, and while that Sandbox does not
  // exist, a suspension waits and nothing is written.
  const int writes = Writes("sandboxes") + Writes("sandboxclaims");
  // The claim's status does not yet name a Sandbox, so the suspension waits.
  ref = Ensure(s, true, expiry + 1h, b);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_TRUE(ref->claim);
  kube::Json claim = f.GetJson(Api().SandboxClaim(), "s1");
  // Simulates the pool handing over "pool-x7" by writing the claim's status through the status
  // subresource.
  claim["status"] = {{"sandbox", {{"name", "pool-x7"}}}};
  ASSERT_TRUE(f.api.UpdateStatus(Api().SandboxClaim(), kNs, claim));
  // The Sandbox is named but does not exist yet, so the pass returns the claim and still writes
  // nothing.
  ref = Ensure(s, true, expiry + 1h, b);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->obj.metadata.name, "s1");
  EXPECT_EQ(Writes("sandboxes") + Writes("sandboxclaims"), writes);

  kube::Json pooled = {{"apiVersion", Api().Sandbox().ApiVersion()},
                       {"kind", "Sandbox"},
                       {"metadata", {{"name", "pool-x7"}, {"namespace", kNs}}},
                       {"spec", {{"podTemplate", {{"spec", AgentPod()}}}}}};
  f.CreateJson(Api().Sandbox(), pooled);
  // The first pass suspends "pool-x7" with one update; the second finds it already suspended.
  for (int i = 0; i < 2; ++i) {
    ref = Ensure(s, true, expiry + 2h, b);
    ASSERT_TRUE(ref) << ref.error().message;
    EXPECT_EQ(ref->obj.Gvk().kind, "SandboxClaim");
  }
  const kube::Json steered = f.GetJson(Api().Sandbox(), "pool-x7");
  EXPECT_EQ(Suspension(steered), Suspended(true));
  // The pool Sandbox has no shutdown time written, though the expiry moved to two hours.
  EXPECT_FALSE(steered.at("spec").contains("shutdownTime")) << "claim mode leaves the pool's shutdown alone";
  EXPECT_EQ(f.GetJson(Api().SandboxClaim(), "s1").at("spec").at("lifecycle").at("shutdownTime"),
            support::FormatRFC3339(expiry))
      << "the claim's lifecycle is written only at creation";
  // Only the single suspension update counts, with no write to the claim.
  EXPECT_EQ(Writes("sandboxes") + Writes("sandboxclaims"), writes + 1);
  EXPECT_EQ(f.EventCount("Suspending"), 1);

  // Resuming with an earlier expiry updates only the suspension of the pool Sandbox.
  ASSERT_TRUE(Ensure(s, false, expiry, b));
  EXPECT_EQ(Suspension(f.GetJson(Api().Sandbox(), "pool-x7")), Suspended(false));
  EXPECT_EQ(f.EventCount("Resumed"), 1);
}

TEST_P(ProvisionTest, ErrorsAreReturnedAndNothingIsClaimedOnFailure) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  SessionBuild b = f.Build(s);
  const auto expiry = f.clock.Now() + 1h;

  // A one-shot read error with code 500 must come back as the error, never as a reason to create.
  f.faults.Add("get", "sandboxes", "s1", support::Error("etcd timeout", 500, "InternalError"), 1);
  auto ref = Ensure(s, false, expiry, b);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().code, 500);
  EXPECT_EQ(f.faults.Count("create", "sandboxes"), 0);

  // A failing create must leave the status empty and record no SandboxCreated event.
  f.faults.Add("create", "sandboxes", "s1", support::Error("quota", 403, "Forbidden"), 1);
  ref = Ensure(s, false, expiry, b);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().code, 403);
  EXPECT_EQ(s.status.sandbox_name, "");
  EXPECT_EQ(f.EventCount("SandboxCreated"), 0);

  // With no faults left, this pass creates the Sandbox, so the next pass has something to suspend.
  ASSERT_TRUE(Ensure(s, false, expiry, b));
  // A conflict on the suspension update is returned, no event is recorded and the stored object
  // stays running.
  f.faults.Add("update", "sandboxes", "s1", support::Error("conflict", 409, "Conflict"), 1);
  ref = Ensure(s, true, expiry, b);
  ASSERT_FALSE(ref);
  EXPECT_TRUE(kube::IsConflict(ref.error()));
  EXPECT_EQ(f.EventCount("Suspending"), 0);
  EXPECT_EQ(Suspension(f.GetJson(Api().Sandbox(), "s1")), Suspended(false));
}

TEST_P(ProvisionTest, AStaleWatchSourceNeverMakesASecondSandbox) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  SessionBuild b = f.Build(s);
  ASSERT_TRUE(Ensure(s, false, f.clock.Now() + 1h, b));

  // A watch source that always answers NotFound for sandboxes, standing for a cache that has not
  // yet seen the object.
  testing::FaultyClient stale(f.api);
  stale.Add("get", "sandboxes", "", support::Error("sandboxes \"s1\" not found", 404, "NotFound"));
  kube::Client watch_source(stale, f.scheme);
  // Setting it as the sandbox reader makes it differ from the live reader, which enables the
  // fallback read.
  f.env.sandbox_reader = &watch_source;
  const int creates = f.faults.Count("create", "sandboxes");
  auto ref = Ensure(s, false, f.clock.Now() + 1h, b);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->obj.metadata.name, "s1");
  // The stale source is asked once; the live read then finds "s1", and no create follows.
  EXPECT_EQ(stale.Count("get", "sandboxes"), 1);
  EXPECT_EQ(f.faults.Count("create", "sandboxes"), creates);
  EXPECT_EQ(f.EventCount("SandboxCreated"), 1);
}

TEST_P(ProvisionTest, ChecksTheWarmPoolTemplate) {
  // "good" passes. "open" has automount unset and a two-hour token. "garbled" has a string
  // podTemplate. "empty" has no podTemplate at all.
  CreateTemplate("good", PodSpec(false, "tavrin-broker", 3600));
  CreateTemplate("open", PodSpec(std::nullopt, "tavrin-broker", 7200));
  f.CreateJson(Api().SandboxTemplate(), {{"apiVersion", Api().SandboxTemplate().ApiVersion()},
                                         {"kind", "SandboxTemplate"},
                                         {"metadata", {{"name", "garbled"}, {"namespace", kNs}}},
                                         {"spec", {{"podTemplate", "pod"}}}});
  f.CreateJson(Api().SandboxTemplate(), {{"apiVersion", Api().SandboxTemplate().ApiVersion()},
                                         {"kind", "SandboxTemplate"},
                                         {"metadata", {{"name", "empty"}, {"namespace", kNs}}},
                                         {"spec", kube::Json::object()}});

  auto check = [&](std::string_view version, std::string_view name) {
    return CheckSandboxTemplate(f.client, version, kNs, name, kAudience);
  };
  auto good = check(GetParam(), "good");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(*good);

  auto missing = check(GetParam(), "absent");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
  // A version whose kinds are not installed is the same as no template.
  auto uninstalled = check("v1alpha9", "good");
  ASSERT_TRUE(uninstalled) << uninstalled.error().message;
  EXPECT_FALSE(*uninstalled);

  struct Case {
    const char* name;
    std::string message;
  };
  // "empty" gives the same two problems as "open", because missing levels are checked as an empty
  // spec. "garbled" names the path where the walk stopped.
  const Case problems[] = {
      {"open", std::string(kNotCapable) + ": automountServiceAccountToken must be false; no mounted projected "
                                          "serviceAccountToken with audience \"tavrin-broker\" and "
                                          "expirationSeconds <= 3600"},
      {"garbled", std::string(kNotCapable) + ": pod spec: spec.podTemplate: expected an object"},
      {"empty", std::string(kNotCapable) + ": automountServiceAccountToken must be false; no mounted projected "
                                           "serviceAccountToken with audience \"tavrin-broker\" and "
                                           "expirationSeconds <= 3600"},
  };
  for (const Case& c : problems) {
    SCOPED_TRACE(c.name);
    auto r = check(GetParam(), c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsTemplateNotBootstrapCapable(r.error()));
    EXPECT_EQ(r.error().message, c.message);
  }

  // Every template read fails; the test expects code 500, and the error must not be taken as a
  // template problem.
  f.faults.Add("get", "sandboxtemplates");
  auto failed = check(GetParam(), "good");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsTemplateNotBootstrapCapable(failed.error()));
  EXPECT_EQ(failed.error().code, 500);
}

}  // namespace
}  // namespace op::session
