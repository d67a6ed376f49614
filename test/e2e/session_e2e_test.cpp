// End to end: agent sessions driven with kubectl through the real binaries.
// The cluster (local or real control plane), tavrin-standins (agent-sandbox
// controller, pod runner, identity broker, attestation service) and
// tavrin-operator run as separate processes; the tests act as a user would
// and read back what the operator wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/harness.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

// Every per-session object in these tests lives in this namespace, which SetUp creates.
constexpr const char* kNs = "team";
// Full resource.group names, so kubectl resolves these kinds without ambiguity.
constexpr const char* kSandboxes = "sandboxes.agents.x-k8s.io";
constexpr const char* kClaims = "sandboxclaims.extensions.agents.x-k8s.io";
constexpr const char* kPools = "sandboxwarmpools.extensions.agents.x-k8s.io";

// An agent without a model endpoint, so its scopes are exactly its tools'.
constexpr const char* kAgent = R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: helper
  namespace: team
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: direct
  tools:
  - name: calculator
    upstreamURL: https://tools.example.eu/calculator/mcp
  - name: search
    upstreamURL: https://tools.example.eu/search/mcp
  maxSessionTTL: 2h
)";

// A tier without a template: the operator builds the whole pod.
constexpr const char* kDirectTier = R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata:
  name: direct
spec:
  isolation: gvisor
  egress: gateway
  maxSessionTTL: 1h
)";

std::string Session(const std::string& name, const std::string& extra_spec, const std::string& agent = "helper") {
  return "apiVersion: tavrin.internal/v1alpha1\nkind: AgentSession\nmetadata:\n  name: " + name +
         "\n  namespace: team\nspec:\n  agentRef: " + agent + "\n  user: alice@example.com\n" + extra_spec;
}

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    if (!std::filesystem::exists(e2e::BinDir() + "/tavrin-standins")) FAIL() << "no tavrin-standins in " << e2e::BinDir();
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("session-" + test));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
    ASSERT_EQ(cluster_->CreateNamespace(kNs), 0);
    // The selector excludes the gated session's pod, so it stays pending.
    e2e::Process& standins =
        cluster_->StartStandins({"--install-crds", "--identity-broker", "--attestation-service", "--usage-endpoint",
                                 // The pod of the gated session stays pending: its
                                 // attest-agent would wait for a release the test fails.
                                 "--pod-selector", "agents.x-k8s.io/sandbox-name!=gated"});
    ASSERT_FALSE(cluster_->broker_url().empty()) << standins.Err();
    ASSERT_TRUE(e2e::Eventually([&] { return Kubectl({"get", kPools, "-n", kNs}) == 0 || !standins.Running(); },
                                seconds(60), std::chrono::milliseconds(250)));
    ASSERT_TRUE(standins.Running()) << standins.Err();
    // op_ is kept so the usage test can stop this operator and start another.
    op_ = &cluster_->StartOperator("op-a", {"--watch-sandboxes=true"});
    // The operator must hold leadership before the Agent and tier are applied, so they are handled
    // at once.
    ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << cluster_->Logs();
    ASSERT_EQ(cluster_->Apply(kAgent), 0) << last_error_;
    ASSERT_EQ(cluster_->Apply(kDirectTier), 0) << last_error_;
  }
  void TearDown() override {
    // Logs are printed only for a failed test, before the cluster is released.
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // Keeps kubectl's stderr from the last failing call, for use in assertion messages.
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::string err;
    const int rc = cluster_->Kubectl(std::move(args), out, &err);
    if (rc != 0) last_error_ = err;
    return rc;
  }
  // nullopt when the object does not exist, so !Get(...) is how the tests check that something is
  // gone.
  std::optional<json> Get(const std::string& kind, const std::string& name) {
    return cluster_->GetJson({"-n", kNs, "get", kind, name});
  }
  std::optional<json> GetSession(const std::string& name) { return Get("agentsession", name); }
  // Returns the first condition of that type, or null when the object or the condition is absent.
  static json Cond(const std::optional<json>& obj, const std::string& type) {
    if (!obj) return nullptr;
    for (const auto& c : obj->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }
  // Returns "" for an absent session or one without a phase yet.
  static std::string Phase(const std::optional<json>& s) {
    return s ? s->value("/status/phase"_json_pointer, std::string()) : std::string();
  }
  // Polls every 250 ms. On timeout it adds a non-fatal failure showing the session's current
  // state, and returns false so callers can ASSERT on it.
  bool WaitPhase(const std::string& name, const std::string& phase, e2e::Clock::duration limit = seconds(60)) {
    const bool ok = e2e::Eventually([&] { return Phase(GetSession(name)) == phase; }, limit,
                                    std::chrono::milliseconds(250));
    if (!ok) {
      auto s = GetSession(name);
      ADD_FAILURE() << "session " << name << " never reached " << phase << "; now: " << (s ? s->dump(1) : "absent");
    }
    return ok;
  }
  // The events of the namespace about one session, as "Type Reason: note".
  std::vector<std::string> Events(const std::string& session) {
    std::vector<std::string> out;
    auto list = cluster_->GetJson({"-n", kNs, "get", "events.events.k8s.io"});
    if (!list) return out;
    for (const auto& e : list->value("items", json::array())) {
      if (e.value("/regarding/name"_json_pointer, std::string()) != session) continue;
      out.push_back(e.value("type", "") + " " + e.value("reason", "") + ": " + e.value("note", ""));
    }
    return out;
  }
  // A prefix match, so events whose note ends in a time or an id can be checked by their fixed
  // start.
  static bool Has(const std::vector<std::string>& events, const std::string& prefix) {
    for (const auto& e : events) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  }
  // Every per-session object carries the session's labels and a controller
  // owner reference to it.
  void ExpectOwned(const json& obj, const json& session) {
    const std::string name = session.value("/metadata/name"_json_pointer, std::string());
    const json labels = obj.value("/metadata/labels"_json_pointer, json::object());
    EXPECT_EQ(labels.value("app.kubernetes.io/managed-by", ""), "tavrin-operator") << obj.dump();
    EXPECT_EQ(labels.value("tavrin.internal/session", ""), name) << obj.dump();
    EXPECT_EQ(labels.value("tavrin.internal/agent", ""), "helper") << obj.dump();
    EXPECT_EQ(labels.value("tavrin.internal/tier", ""), "direct") << obj.dump();
    bool owned = false;
    for (const auto& ref : obj.value("/metadata/ownerReferences"_json_pointer, json::array())) {
      if (ref.value("kind", "") == "AgentSession" && ref.value("name", "") == name &&
          ref.value("uid", "") == session.value("/metadata/uid"_json_pointer, std::string()) &&
          ref.value("controller", false) && ref.value("blockOwnerDeletion", false)) {
        owned = true;
      }
    }
    EXPECT_TRUE(owned) << obj.dump();
  }

  std::unique_ptr<e2e::Cluster> cluster_;
  e2e::Cluster::Operator* op_ = nullptr;
  std::string last_error_;
};

// The path most sessions take: accepted, token minted, input delivered,
// sandbox and fence made, running; suspended and resumed on request; the
// agent's exit code becomes the outcome and the session is torn down;
// deleting the session removes the rest and the finalizer.
TEST_F(SessionE2E, DirectSessionRunsSuspendsResumesEndsAndIsDeleted) {
  // calculator is one of helper's tools, so the scopes are a subset. 30m is under the agent's 2h
  // and the tier's 1h.
  ASSERT_EQ(cluster_->Apply(Session("s1", "  scopes: [tools:calculator]\n  ttl: 30m\n  input:\n    task: add two numbers\n")),
            0)
      << last_error_;
  ASSERT_TRUE(WaitPhase("s1", "Running"));
  auto s = GetSession("s1");
  ASSERT_TRUE(s);
  // Each condition must read "True/<reason>"; a missing one reads "absent", so the failure names
  // it.
  for (const auto& [type, reason] : std::vector<std::pair<std::string, std::string>>{
           {"AgentFound", "Found"},
           {"TierFound", "Found"},
           {"ScopesValid", "Subset"},
           {"InputReady", "Materialized"},
           {"TokenReady", "Minted"},
           {"SandboxReady", "Ready"},
           {"Ready", "Running"}}) {
    const json c = Cond(s, type);
    EXPECT_EQ(c.is_object() ? c.value("status", "") + "/" + c.value("reason", "") : "absent", "True/" + reason)
        << type;
  }
  EXPECT_TRUE(Cond(s, "TTLClamped").is_null()) << "30m is under both caps";
  EXPECT_EQ(s->value("/status/scopes"_json_pointer, json::array()), json::array({"tools:calculator"}));
  EXPECT_EQ(s->value("/status/tokenSecretName"_json_pointer, std::string()), "s1-tavrin-token");
  EXPECT_FALSE(s->value("/status/readyAt"_json_pointer, std::string()).empty());
  EXPECT_FALSE(s->value("/status/expiresAt"_json_pointer, std::string()).empty());
  // The cleanup finalizer must be the only one on the session.
  const std::vector<std::string> finalizers = s->value("/metadata/finalizers"_json_pointer, std::vector<std::string>());
  EXPECT_EQ(finalizers, std::vector<std::string>{"tavrin.internal/cleanup"});

  auto token = Get("secret", "s1-tavrin-token");
  ASSERT_TRUE(token) << last_error_;
  ExpectOwned(*token, *s);
  // Each of the three keys must be present and non-empty in the token Secret's data.
  for (const char* key : {"token", "expiresAt", "spiffeId"}) {
    EXPECT_FALSE(token->value("/data"_json_pointer, json::object()).value(key, "").empty()) << key;
  }
  auto input = Get("secret", "s1-tavrin-input");
  ASSERT_TRUE(input) << last_error_;
  ExpectOwned(*input, *s);
  auto fence = Get("networkpolicy", "s1-tavrin");
  ASSERT_TRUE(fence) << last_error_;
  ExpectOwned(*fence, *s);
  auto sandbox = Get(kSandboxes, "s1");
  ASSERT_TRUE(sandbox) << last_error_;
  ExpectOwned(*sandbox, *s);
  // The sandbox runs in Running mode while the session is active.
  EXPECT_EQ(sandbox->value("/spec/operatingMode"_json_pointer, std::string()), "Running");
  const auto events = Events("s1");
  EXPECT_TRUE(Has(events, "Normal Accepted: session accepted for agent helper on behalf of alice@example.com"))
      << json(events).dump(1);
  // Prefix only: the note goes on with the expiry time.
  EXPECT_TRUE(Has(events, "Normal TokenMinted: session token issued, expires ")) << json(events).dump(1);
  EXPECT_TRUE(Has(events, "Normal Running: session is Running")) << json(events).dump(1);

  // Suspend on request, then resume.
  ASSERT_EQ(Kubectl({"-n", kNs, "patch", "agentsession", "s1", "--type=merge", "-p", R"({"spec":{"suspend":true}})"}), 0)
      << last_error_;
  // Suspension is asked for through spec.suspend and shows in the phase, the Ready reason, the
  // message and the sandbox's operatingMode.
  ASSERT_TRUE(WaitPhase("s1", "Suspended"));
  s = GetSession("s1");
  EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "Suspended");
  EXPECT_EQ(s->value("/status/message"_json_pointer, std::string()), "suspended by request");
  EXPECT_EQ(Get(kSandboxes, "s1")->value("/spec/operatingMode"_json_pointer, std::string()), "Suspended");
  ASSERT_EQ(Kubectl({"-n", kNs, "patch", "agentsession", "s1", "--type=merge", "-p", R"({"spec":{"suspend":false}})"}), 0)
      << last_error_;
  ASSERT_TRUE(WaitPhase("s1", "Running"));

  // The agent ends with exit code 3: the session completes with that outcome
  // and keeps its sandbox for reading.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto pod = Get("pod", "s1");
    return pod && pod->value("/status/phase"_json_pointer, std::string()) == "Running";
  }, seconds(30)));
  ASSERT_EQ(Kubectl({"-n", kNs, "annotate", "pod", "s1", "standins.tavrin.internal/exit=3",
                     "standins.tavrin.internal/termination-message=out of patience"}),
            0)
      << last_error_;
  ASSERT_TRUE(WaitPhase("s1", "Completed"));
  s = GetSession("s1");
  // A non-zero exit code gives result Failed with reason ExitCode, while the phase is still
  // Completed.
  EXPECT_EQ(s->value("/status/outcome/result"_json_pointer, std::string()), "Failed") << s->dump(1);
  EXPECT_EQ(s->value("/status/outcome/reason"_json_pointer, std::string()), "ExitCode");
  EXPECT_EQ(s->value("/status/outcome/exitCode"_json_pointer, -1), 3);
  EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "Finished");
  EXPECT_TRUE(s->value("/status/message"_json_pointer, std::string()).starts_with("sandbox finished: PodFailed"))
      << s->value("/status/message"_json_pointer, std::string());
  // A completed session is torn down: token and sandbox go, the session stays.
  EXPECT_TRUE(e2e::Eventually([&] { return !Get("secret", "s1-tavrin-token") && !Get(kSandboxes, "s1"); },
                              seconds(30)));
  EXPECT_EQ(Phase(GetSession("s1")), "Completed");

  // Deleting the session removes the rest and then the session itself.
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentsession", "s1", "--wait=false"}), 0) << last_error_;
  // The session disappears only after the cleanup finalizer has been removed.
  EXPECT_TRUE(e2e::Eventually([&] { return !GetSession("s1"); }, seconds(30))) << GetSession("s1")->dump(1);
  // The remaining per-session objects get a longer limit than the session itself.
  EXPECT_TRUE(e2e::Eventually([&] { return !Get(kSandboxes, "s1") && !Get("networkpolicy", "s1-tavrin") &&
                                           !Get("secret", "s1-tavrin-input"); },
                              seconds(90)));
}

// The TTL expiry completes the session as expired and deletes its sandbox; a
// session deleted while it runs is cancelled and leaves nothing behind.
TEST_F(SessionE2E, ExpiryCompletesAndDeletionCleansUp) {
  // short expires 6 s after it starts; doomed's 20m cannot expire during the test.
  ASSERT_EQ(cluster_->Apply(Session("short", "  ttl: 6s\n")), 0) << last_error_;
  ASSERT_EQ(cluster_->Apply(Session("doomed", "  ttl: 20m\n")), 0) << last_error_;
  // The 60 s limit covers provisioning plus the 6 s TTL.
  ASSERT_TRUE(WaitPhase("short", "Completed", seconds(60)));
  auto s = GetSession("short");
  EXPECT_EQ(s->value("/status/outcome/result"_json_pointer, std::string()), "Expired") << s->dump(1);
  EXPECT_EQ(s->value("/status/outcome/reason"_json_pointer, std::string()), "TTLExpired");
  EXPECT_EQ(s->value("/status/message"_json_pointer, std::string()), "session TTL expired");
  EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "Expired");
  EXPECT_TRUE(Has(Events("short"), "Normal Expired: session TTL expired; sandbox deleted"));
  // Expiry removes both the sandbox and the token.
  EXPECT_TRUE(e2e::Eventually([&] { return !Get(kSandboxes, "short") && !Get("secret", "short-tavrin-token"); },
                              seconds(30)));

  ASSERT_TRUE(WaitPhase("doomed", "Running"));
  // Deleting a session while it runs must also remove its sandbox, token and fence.
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentsession", "doomed", "--wait=false"}), 0) << last_error_;
  EXPECT_TRUE(e2e::Eventually([&] { return !GetSession("doomed"); }, seconds(30)));
  EXPECT_TRUE(e2e::Eventually([&] { return !Get(kSandboxes, "doomed") && !Get("secret", "doomed-tavrin-token") &&
                                           !Get("networkpolicy", "doomed-tavrin"); },
                              seconds(90)));
}

// Sessions that cannot run end "Failed" with the written condition, reason
// and message, and a Warning event; the operator keeps serving the others.
TEST_F(SessionE2E, InvalidSessionsFailWithTheirReasons) {
  // An agent that names a tier that does not exist, for the no-tier case.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: orphan
  namespace: team
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: missing-tier
)"), 0) << last_error_;
  struct Case {
    std::string name, spec, agent, condition, reason, message;
  };
  const std::vector<Case> cases = {
      {"no-agent", "", "nobody", "AgentFound", "AgentNotFound", "agent \"nobody\" not found"},
      {"no-tier", "", "orphan", "TierFound", "TierNotFound", "trust tier \"missing-tier\" not found"},
      {"escalates", "  scopes: [tools:calculator, tools:shell, tools:admin]\n", "helper", "ScopesValid",
       "ScopeEscalation", "requested scopes [tools:shell tools:admin] are not granted to agent \"helper\""},
  };
  // All sessions are applied before any wait, so the operator handles them side by side; their
  // failures do not hold up "long".
  for (const auto& c : cases) ASSERT_EQ(cluster_->Apply(Session(c.name, c.spec, c.agent)), 0) << last_error_;
  // A TTL above both caps is clamped to the smaller one and the session runs.
  ASSERT_EQ(cluster_->Apply(Session("long", "  ttl: 3h\n")), 0) << last_error_;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitPhase(c.name, "Failed"));
    auto s = GetSession(c.name);
    const json cond = Cond(s, c.condition);
    EXPECT_EQ(cond.value("status", ""), "False");
    EXPECT_EQ(cond.value("reason", ""), c.reason);
    EXPECT_EQ(cond.value("message", ""), c.message);
    // The Ready condition takes the failing condition's reason.
    EXPECT_EQ(Cond(s, "Ready").value("reason", ""), c.reason);
    EXPECT_EQ(s->value("/status/message"_json_pointer, std::string()), c.message);
    EXPECT_TRUE(Has(Events(c.name), "Warning " + c.reason)) << json(Events(c.name)).dump(1);
    // Failure comes before provisioning, so no sandbox is ever made.
    EXPECT_FALSE(Get(kSandboxes, c.name)) << "a failed session has no sandbox";
  }
  ASSERT_TRUE(WaitPhase("long", "Running"));
  auto s = GetSession("long");
  EXPECT_EQ(Cond(s, "TTLClamped").value("message", ""), "ttl clamped to 1h0m0s");
  EXPECT_EQ(Cond(s, "TTLClamped").value("reason", ""), "MaxSessionTTL");
}

// An attestation-gated tier registers a release instead of minting a token;
// a release the attestation service marks failed fails the session.
TEST_F(SessionE2E, GatedSessionRegistersAReleaseAndFailsWhenAttestationFails) {
  // attestationRequired on the tier makes every session of its agents gated.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata:
  name: attested
spec:
  isolation: kata
  egress: gateway
  attestationRequired: true
)"), 0) << last_error_;
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: guarded
  namespace: team
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: attested
)"), 0) << last_error_;
  // gated's pod is the one the SetUp pod selector excludes.
  ASSERT_EQ(cluster_->Apply(Session("gated", "  ttl: 20m\n", "guarded")), 0) << last_error_;
  std::string release;
  // Polls until the operator has recorded a release id; release keeps the last value read.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto s = GetSession("gated");
    release = s ? s->value("/status/attestation/releaseId"_json_pointer, std::string()) : "";
    return !release.empty();
  }, seconds(60))) << (GetSession("gated") ? GetSession("gated")->dump(1) : "absent");
  auto s = GetSession("gated");
  EXPECT_EQ(Cond(s, "TokenReady").value("reason", ""), "AttestationGated");
  // The nonce must be 64 characters long.
  EXPECT_EQ(s->value("/status/attestation/nonce"_json_pointer, std::string()).size(), 64u);
  EXPECT_TRUE(s->value("/status/tokenSecretName"_json_pointer, std::string()).empty());
  EXPECT_FALSE(Get("secret", "gated-tavrin-token")) << "the operator never holds a gated token";
  EXPECT_TRUE(Has(Events("gated"), "Normal ReleaseRegistered: attestation-gated token release " + release + " registered"));

  const auto answer = cluster_->ServiceCall(cluster_->attest_url(), "POST", "/testing/releases/" + release,
                                            R"({"state":"failed","reason":"quote mismatch"})");
  // Any 2xx status is accepted.
  ASSERT_EQ(answer.status / 100, 2) << answer.body;
  ASSERT_TRUE(WaitPhase("gated", "Failed", seconds(60)));
  s = GetSession("gated");
  EXPECT_EQ(Cond(s, "TokenReady").value("reason", ""), "AttestationFailed");
  // The message holds the release id and the reason given to the attestation service.
  EXPECT_EQ(Cond(s, "TokenReady").value("message", ""),
            "attestation of release " + release +
                " failed (quote mismatch); the release is burned and the session token was never released");
}

// A tier with a sandbox template runs sessions in claim mode: the operator
// checks the template can bootstrap, claims a sandbox of the tier's warm pool
// and waits until the adopted pod bootstraps its identity at the broker.
TEST_F(SessionE2E, ClaimModeSessionWaitsForBootstrapThenRuns) {
  // The tier names a template, so its sessions run in claim mode. The template mounts a projected
  // service account token with the tavrin-bootstrap audience. The warm pool keeps one sandbox of
  // that template ready.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata:
  name: pooled
spec:
  isolation: gvisor
  egress: gateway
  sandboxTemplateName: pool-tmpl
---
apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: pooler
  namespace: team
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: pooled
---
apiVersion: extensions.agents.x-k8s.io/v1beta1
kind: SandboxTemplate
metadata:
  name: pool-tmpl
  namespace: team
spec:
  podTemplate:
    spec:
      automountServiceAccountToken: false
      containers:
      - name: agent
        image: registry.example.eu/agents/helper:1.0.0
        volumeMounts:
        - name: bootstrap
          mountPath: /var/run/tavrin
      volumes:
      - name: bootstrap
        projected:
          sources:
          - serviceAccountToken:
              audience: tavrin-bootstrap
              expirationSeconds: 600
              path: token
---
apiVersion: extensions.agents.x-k8s.io/v1beta1
kind: SandboxWarmPool
metadata:
  name: tavrin-pooled
  namespace: team
spec:
  replicas: 1
  sandboxTemplateRef:
    name: pool-tmpl
)"), 0) << last_error_;
  ASSERT_EQ(cluster_->Apply(Session("c1", "  ttl: 20m\n  input:\n    task: short task\n", "pooler")), 0)
      << last_error_;

  // The message the operator shows while the claimed pod has not bootstrapped yet.
  const std::string waiting = "waiting for the adopted pod to bootstrap its session identity";
  ASSERT_TRUE(e2e::Eventually([&] {
    auto s = GetSession("c1");
    return s && s->value("/status/message"_json_pointer, std::string()) == waiting;
  }, seconds(60), std::chrono::milliseconds(250))) << (GetSession("c1") ? GetSession("c1")->dump(1) : "absent");
  auto s = GetSession("c1");
  EXPECT_EQ(Phase(s), "Provisioning");
  EXPECT_EQ(Cond(s, "TokenReady").value("reason", ""), "Bootstrap");
  // The sandbox is ready while the token is still waiting for bootstrap, and the phase stays
  // Provisioning.
  EXPECT_EQ(Cond(s, "SandboxReady").value("status", ""), "True");
  EXPECT_EQ(s->value("/status/bootstrap/tier"_json_pointer, std::string()), "pooled");
  EXPECT_TRUE(s->value("/status/tokenSecretName"_json_pointer, std::string()).empty());
  // No token Secret is written in claim mode.
  EXPECT_FALSE(Get("secret", "c1-tavrin-token")) << "a claim-mode pod gets its token at bootstrap";
  auto claim = Get(kClaims, "c1");
  ASSERT_TRUE(claim) << last_error_;
  // The claim must refer to the warm pool created above.
  EXPECT_EQ(claim->value("/spec/warmPoolRef/name"_json_pointer, std::string()), "tavrin-pooled");
  // The claim's status names the sandbox it adopted; the pod has the same name.
  const std::string sandbox = claim->value("/status/sandbox/name"_json_pointer, std::string());
  ASSERT_FALSE(sandbox.empty()) << claim->dump(1);

  // The adopted pod (named after its sandbox) bootstraps at the broker.
  const auto answer = cluster_->ServiceCall(cluster_->broker_url(), "POST", "/v1/bootstrap",
                                            json{{"namespace", kNs}, {"pod", sandbox}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(WaitPhase("c1", "Running"));
  s = GetSession("c1");
  // After bootstrap the session records which pod bootstrapped and its uid.
  EXPECT_EQ(s->value("/status/bootstrap/pod"_json_pointer, std::string()), sandbox);
  EXPECT_FALSE(s->value("/status/bootstrap/podUID"_json_pointer, std::string()).empty());
  EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "Running");
}

}  // namespace

namespace {

// The kill switch: revocations reach the gateway document byte for byte and
// govern the sessions they match; an invalid one is reported and left out.
TEST_F(SessionE2E, RevocationsArePublishedAndGovernSessions) {
  // The revocations document is read from its ConfigMap in tavrin-system; "" while the ConfigMap
  // or key is absent.
  auto document = [&] {
    auto cm = cluster_->GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-revocations"});
    return cm ? cm->value("/data/revocations.json"_json_pointer, std::string()) : std::string();
  };
  // With no revocations the document holds an empty list, byte for byte.
  ASSERT_TRUE(e2e::Eventually([&] { return document() == R"({"revocations":[]})"; }, seconds(30))) << document();

  ASSERT_EQ(cluster_->Apply(Session("r1", "  ttl: 30m\n")), 0) << last_error_;
  ASSERT_TRUE(WaitPhase("r1", "Running"));

  // block-helper's agent glob matches helper and gives no action, so the block action applies. bad
  // gives the action "kill", which must be reported as invalid.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: AgentRevocation
metadata:
  name: block-helper
  namespace: team
spec:
  match:
    agents: ["help*"]
  reason: key <leak>
---
apiVersion: tavrin.internal/v1alpha1
kind: AgentRevocation
metadata:
  name: bad
  namespace: team
spec:
  match:
    all: true
  action: kill
)"),
            0)
      << last_error_;
  // The format is "revoked by <namespace>/<name> (<action>): <reason>".
  const std::string message = "revoked by team/block-helper (block): key <leak>";
  ASSERT_TRUE(e2e::Eventually([&] { return Cond(GetSession("r1"), "Revoked").value("message", "") == message; },
                              seconds(30)))
      << GetSession("r1")->dump(1);
  auto s = GetSession("r1");
  EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "Revoked");
  // A block sets the Revoked condition and Ready's reason, but the phase stays Running.
  EXPECT_EQ(Phase(s), "Running") << "a block leaves the sandbox running";
  EXPECT_TRUE(Has(Events("r1"), "Warning Revoked: " + message)) << json(Events("r1")).dump(1);

  auto block = Get("agentrevocation", "block-helper");
  ASSERT_TRUE(block);
  const std::string created = block->value("/metadata/creationTimestamp"_json_pointer, std::string());
  // Compared byte for byte: key order, the unescaped "<leak>", and createdAt equal to the
  // revocation's creationTimestamp. The invalid "bad" is left out.
  EXPECT_EQ(document(), R"({"revocations":[{"id":"team/block-helper","namespace":"team","agents":["help*"],)"
                        R"("action":"block","reason":"key <leak>","createdAt":")" +
                            created + R"("}]})");
  // affectedSessions counts the one matching session, r1.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto r = Get("agentrevocation", "block-helper");
    return r && r->value("/status/affectedSessions"_json_pointer, 0) == 1 &&
           Cond(r, "Ready").value("reason", "") == "Published";
  }, seconds(30))) << Get("agentrevocation", "block-helper")->dump(1);
  EXPECT_EQ(Cond(Get("agentrevocation", "block-helper"), "Ready").value("message", ""),
            "namespace team revocation (block) published to the gateway");
  // Waits until bad has a Ready condition at all, then checks that it says Invalid.
  ASSERT_TRUE(e2e::Eventually([&] { return Cond(Get("agentrevocation", "bad"), "Ready").is_object(); }, seconds(30)));
  const json bad = Cond(Get("agentrevocation", "bad"), "Ready");
  EXPECT_EQ(bad.value("reason", ""), "Invalid");
  EXPECT_EQ(bad.value("message", ""), "revocation team/bad: invalid action \"kill\"");

  // Deleting the revocation lifts the block at once.
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentrevocation", "block-helper"}), 0) << last_error_;
  // Lifting the block removes the Revoked condition and returns Ready's reason to Running.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto now = GetSession("r1");
    return Cond(now, "Revoked").is_null() && Cond(now, "Ready").value("reason", "") == "Running";
  }, seconds(30))) << GetSession("r1")->dump(1);
  EXPECT_TRUE(Has(Events("r1"), "Normal RevocationLifted: no AgentRevocation matches this session any more"));
  // bad is still present but left out, so the document is empty again.
  EXPECT_TRUE(e2e::Eventually([&] { return document() == R"({"revocations":[]})"; }, seconds(30))) << document();

  // A cluster-wide terminate ends the session for good.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: AgentRevocation
metadata:
  name: end-r1
  namespace: tavrin-system
spec:
  match:
    sessions: ["r1"]
  action: terminate
)"),
            0)
      << last_error_;
  ASSERT_TRUE(WaitPhase("r1", "Failed"));
  s = GetSession("r1");
  EXPECT_EQ(s->value("/status/outcome/result"_json_pointer, std::string()), "Revoked") << s->dump(1);
  // No reason was given, so the message ends after the action.
  EXPECT_EQ(s->value("/status/message"_json_pointer, std::string()), "revoked by tavrin-system/end-r1 (terminate)");
  EXPECT_TRUE(e2e::Eventually([&] { return !Get(kSandboxes, "r1"); }, seconds(30)));
  // Only the start is checked. This entry carries sessions after the id and has no namespace key.
  EXPECT_TRUE(document().starts_with(R"({"revocations":[{"id":"tavrin-system/end-r1","sessions":["r1"],)"))
      << document();
}

}  // namespace

namespace {

// Each finished session's sandbox time reaches the usage endpoint exactly
// once: retried while the endpoint refuses, never sent again once recorded,
// also not by a restarted operator.
TEST_F(SessionE2E, UsageIsReportedOnceThroughFailuresAndARestart) {
  ASSERT_FALSE(cluster_->usage_url().empty());
  auto reports = [&] {
    auto answer = cluster_->ServiceCall(cluster_->usage_url(), "GET", "/testing/usage");
    return answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
  };
  // The endpoint answers 503 until the faults are cleared below.
  ASSERT_EQ(cluster_->ServiceCall(cluster_->usage_url(), "POST", "/testing/faults", R"({"status":503})").status, 200);

  ASSERT_EQ(cluster_->Apply(Session("u1", "  ttl: 30m\n")), 0) << last_error_;
  ASSERT_TRUE(WaitPhase("u1", "Running"));
  ASSERT_TRUE(e2e::Eventually([&] {
    auto pod = Get("pod", "u1");
    return pod && pod->value("/status/phase"_json_pointer, std::string()) == "Running";
  }, seconds(30)));
  // Times are whole seconds: a session that ends within the second it became
  // ready used no billable time and is not reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Exit code 0 completes the session normally.
  ASSERT_EQ(Kubectl({"-n", kNs, "annotate", "pod", "u1", "standins.tavrin.internal/exit=0"}), 0) << last_error_;
  ASSERT_TRUE(WaitPhase("u1", "Completed"));
  // Refused: not recorded, retried.
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(GetSession("u1")->value("/status/outcome/usageReport"_json_pointer, std::string()), "");
  // A null Json has size 0, so a failed read also reads as no reports.
  EXPECT_EQ(reports().size(), 0u);

  // An empty fault setting lets the endpoint accept again, and the retry goes through.
  ASSERT_EQ(cluster_->ServiceCall(cluster_->usage_url(), "POST", "/testing/faults", "{}").status, 200);
  ASSERT_TRUE(e2e::Eventually([&] {
    return GetSession("u1")->value("/status/outcome/usageReport"_json_pointer, std::string()) == "Recorded";
  }, seconds(60))) << GetSession("u1")->dump(1);
  // Exactly one report after the retries.
  json got = reports();
  ASSERT_EQ(got.size(), 1u) << got.dump(1);
  auto s = GetSession("u1");
  EXPECT_EQ(got[0].value("namespace", ""), kNs);
  EXPECT_EQ(got[0].value("session", ""), "u1");
  EXPECT_EQ(got[0].value("agent", ""), "helper");
  EXPECT_EQ(got[0].value("user", ""), "alice@example.com");
  EXPECT_EQ(got[0].value("tier", ""), "direct");
  for (const char* key : {"readyAt", "finishedAt"}) EXPECT_FALSE(got[0].value(key, "").empty()) << key;

  // A restarted operator, and the session's deletion, send nothing more.
  cluster_->StopOperator(*op_);
  op_ = &cluster_->StartOperator("op-b", {"--watch-sandboxes=true"});
  ASSERT_TRUE(cluster_->WaitLeader("op-b", seconds(60))) << cluster_->Logs();
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentsession", "u1"}), 0) << last_error_;
  // kubectl delete waits for the session to be gone, so the count is checked after deletion.
  EXPECT_EQ(reports().size(), 1u) << reports().dump(1);
}

}  // namespace

namespace {

// Concurrency admission: sessions over a limit wait in "Pending" with
// "QuotaExceeded" and are admitted oldest first as slots free up, for the
// agent's limit and for a BudgetPolicy's namespace limit.
TEST_F(SessionE2E, ConcurrencyLimitsQueueSessionsAndAdmitThemOldestFirst) {
  // The agent allows two concurrent sessions; further sessions must queue.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: capped
  namespace: team
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: direct
  maxConcurrentSessions: 2
)"),
            0)
      << last_error_;
  std::string five;
  // Five sessions q1 to q5 in one apply, separated by "---".
  for (int i = 1; i <= 5; ++i) five += Session("q" + std::to_string(i), "  ttl: 30m\n", "capped") + "---\n";
  ASSERT_EQ(cluster_->Apply(five), 0) << last_error_;

  auto sessions = [&] {
    std::vector<json> out;
    if (auto list = cluster_->GetJson({"-n", kNs, "get", "agentsessions"})) {
      for (const auto& s : list->value("items", json::array())) out.push_back(s);
    }
    return out;
  };
  // A queued session is Pending with a true QuotaExceeded condition.
  auto waiting = [](const json& s) {
    return Phase(s) == "Pending" && Cond(s, "QuotaExceeded").value("status", "") == "True";
  };
  auto name_of = [](const json& s) { return s.value("/metadata/name"_json_pointer, std::string()); };
  // The names of the sessions of `agent` that run, and of those that wait
  // in queue order (creation time, then name).
  auto state = [&](const std::string& agent, std::vector<std::string>& running, std::vector<std::string>& queue) {
    running.clear();
    queue.clear();
    std::vector<std::pair<std::string, std::string>> queued;
    for (const json& s : sessions()) {
      if (s.value("/spec/agentRef"_json_pointer, std::string()) != agent) continue;
      if (Phase(s) == "Running") running.push_back(name_of(s));
      if (waiting(s)) queued.emplace_back(s.value("/metadata/creationTimestamp"_json_pointer, std::string()), name_of(s));
    }
    std::sort(queued.begin(), queued.end());
    for (const auto& q : queued) queue.push_back(q.second);
  };
  auto message_of = [](const std::optional<json>& s) {
    return s ? s->value("/status/message"_json_pointer, std::string()) : std::string();
  };
  auto dump = [&] {
    std::string out;
    for (const json& s : sessions()) {
      out += name_of(s) + " " + Phase(s) + " " + message_of(s) + "\n";
    }
    return out;
  };

  std::vector<std::string> running, queue;
  // The limit holds: two run and three wait.
  ASSERT_TRUE(e2e::Eventually([&] {
    state("capped", running, queue);
    return running.size() == 2 && queue.size() == 3;
  }, seconds(90), std::chrono::milliseconds(250))) << dump();
  const std::vector<std::string> first_running = running;
  const std::vector<std::string> order = queue;
  // The count is 2 + i: order[0] reads "2 of 2", order[1] "3 of 2" and order[2] "4 of 2".
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // Each waiting session counts the two running ones and the waiting ones
    // ahead of it (once it has re-checked after those started waiting).
    const std::string message = "agent capped is at maxConcurrentSessions (" + std::to_string(2 + i) +
                                " of 2 sessions active or queued ahead); waiting for a slot";
    EXPECT_TRUE(e2e::Eventually([&] { return message_of(GetSession(order[i])) == message; }, seconds(20))) << dump();
    auto s = GetSession(order[i]);
    EXPECT_EQ(Cond(s, "QuotaExceeded").value("reason", ""), "QuotaExceeded");
    EXPECT_EQ(Cond(s, "QuotaExceeded").value("message", ""), message);
    EXPECT_EQ(Cond(s, "Ready").value("status", ""), "False");
    EXPECT_EQ(Cond(s, "Ready").value("reason", ""), "QuotaExceeded");
    EXPECT_TRUE(s->value("/status/sandboxName"_json_pointer, std::string()).empty());
    EXPECT_FALSE(Get(kSandboxes, order[i])) << "a waiting session has no sandbox";
    EXPECT_TRUE(Has(Events(order[i]), "Normal QuotaExceeded: agent capped is at maxConcurrentSessions ("))
        << json(Events(order[i])).dump(1);
  }

  // A running session is deleted: the first in the queue is admitted, the
  // others keep waiting.
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentsession", first_running[0], "--wait=false"}), 0) << last_error_;
  ASSERT_TRUE(WaitPhase(order[0], "Running", seconds(60))) << dump();
  EXPECT_TRUE(Has(Events(order[0]), "Normal Admitted: concurrency slot available; provisioning"))
      << json(Events(order[0])).dump(1);
  // An admitted session loses its QuotaExceeded condition.
  EXPECT_TRUE(Cond(GetSession(order[0]), "QuotaExceeded").is_null());
  EXPECT_TRUE(waiting(*GetSession(order[1]))) << dump();
  EXPECT_TRUE(waiting(*GetSession(order[2]))) << dump();

  // The other first one completes (its agent exits): the next is admitted.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto pod = Get("pod", first_running[1]);
    return pod && pod->value("/status/phase"_json_pointer, std::string()) == "Running";
  }, seconds(30)));
  ASSERT_EQ(Kubectl({"-n", kNs, "annotate", "pod", first_running[1], "standins.tavrin.internal/exit=0"}), 0)
      << last_error_;
  ASSERT_TRUE(WaitPhase(first_running[1], "Completed", seconds(60)));
  ASSERT_TRUE(WaitPhase(order[1], "Running", seconds(60))) << dump();
  EXPECT_TRUE(waiting(*GetSession(order[2]))) << dump();
  // order[2] is now first in line, so it counts only the two running sessions.
  EXPECT_TRUE(e2e::Eventually([&] {
    return message_of(GetSession(order[2])) ==
           "agent capped is at maxConcurrentSessions (2 of 2 sessions active or queued ahead); waiting for a slot";
  }, seconds(20))) << dump();
  // order[0] and order[1] now run.
  state("capped", running, queue);
  EXPECT_EQ(running.size(), 2u) << dump();

  // A BudgetPolicy limits the namespace to 3: sessions of an agent without
  // its own limit queue behind the two running and the one waiting.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: BudgetPolicy
metadata:
  name: team-sessions
spec:
  namespaces:
    "*":
      maxConcurrentSessions: 10
    team:
      maxConcurrentSessions: 3
)"),
            0)
      << last_error_;
  // f1 and f2 use helper, which has no limit of its own, so only the namespace limit applies to
  // them.
  ASSERT_EQ(cluster_->Apply(Session("f1", "  ttl: 30m\n") + "---\n" + Session("f2", "  ttl: 30m\n")), 0) << last_error_;
  const std::string ns_full = "namespace team is at its BudgetPolicy maxConcurrentSessions (";
  for (const char* name : {"f1", "f2"}) {
    ASSERT_TRUE(e2e::Eventually([&] { auto s = GetSession(name); return s && waiting(*s); }, seconds(60)))
        << dump();
    EXPECT_TRUE(message_of(GetSession(name)).starts_with(ns_full)) << dump();
  }
  // The waiting session of the capped agent is deleted: that wakes the
  // others, and the older of f1 and f2 takes the namespace's third slot.
  std::vector<std::string> free_queue;
  // f1 and f2 in queue order; the older one is admitted first.
  state("helper", running, free_queue);
  ASSERT_EQ(free_queue.size(), 2u) << dump();
  // Deleting the queued order[2] leaves two counted against the namespace, so free_queue[0] takes
  // the third slot.
  ASSERT_EQ(Kubectl({"-n", kNs, "delete", "agentsession", order[2], "--wait=false"}), 0) << last_error_;
  ASSERT_TRUE(WaitPhase(free_queue[0], "Running", seconds(60))) << dump();
  EXPECT_TRUE(waiting(*GetSession(free_queue[1]))) << dump();
  // free_queue[1] now counts the three active sessions.
  EXPECT_TRUE(e2e::Eventually([&] { return message_of(GetSession(free_queue[1])) == ns_full + "3 of 3); waiting for a slot"; },
                              seconds(20)))
      << dump();

  // Without the policy the last one is admitted at its next check.
  ASSERT_EQ(Kubectl({"delete", "budgetpolicy", "team-sessions"}), 0) << last_error_;
  // With the policy gone, helper's sessions have no limit, and the last session is admitted.
  ASSERT_TRUE(WaitPhase(free_queue[1], "Running", seconds(60))) << dump();
}

}  // namespace
