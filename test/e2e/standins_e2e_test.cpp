// End to end: tavrin-standins against the target cluster, in both layouts of
// the agent-sandbox API, driven with kubectl the way the operator and a user
// would. A Sandbox gets a running pod and becomes Ready; it suspends and
// resumes; it finishes when its shutdown time passes or its pod ends; a warm
// pool keeps its ready Sandboxes, a claim adopts one (owner, pod label,
// status) and the pool refills; deleting the objects leaves nothing behind
// (owner references and the cluster's garbage collector). The identity
// broker and the attestation service answer over HTTP with their bearer
// token; the broker bootstraps a claim's adopted pod into its session's
// status; the operator gets their URLs as flags and the token only through
// its environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/timefmt.h"
#include "test/e2e/harness.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

// Full plural.group resource names make kubectl resolve each kind without ambiguity. Sandboxes sit
// in the core agents group; claims, templates and warm pools sit in the extensions group, matching
// the apiVersion prefixes that ApplySandbox and ApplyExtension write.
constexpr const char* kSandboxes = "sandboxes.agents.x-k8s.io";
constexpr const char* kClaims = "sandboxclaims.extensions.agents.x-k8s.io";
constexpr const char* kTemplates = "sandboxtemplates.extensions.agents.x-k8s.io";
constexpr const char* kPools = "sandboxwarmpools.extensions.agents.x-k8s.io";
// The garbage collector of a real control plane learns of kinds installed
// after it started at its next discovery pass.
constexpr auto kCollected = seconds(90);

// Shutdown times go into Sandbox and claim specs in RFC 3339 form. The tests build them relative
// to now, e.g. now plus one hour for a long-lived Sandbox, or now minus one minute for one that
// has already expired.
std::string Rfc3339(std::chrono::system_clock::time_point t) { return support::FormatRFC3339(t); }

// The parameter is the agent-sandbox API version string. Each TEST_P runs once per instantiated
// value, and each run gets a fresh cluster with its own tavrin-standins process.
class StandinsE2E : public ::testing::TestWithParam<const char*> {
 protected:
  // The order matters. Prerequisites and the binary are checked before any cluster exists. Then
  // come the cluster and the "team" namespace every helper uses. Last, standins starts with
  // --install-crds, so the kinds exist before any apply.
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    if (!std::filesystem::exists(e2e::BinDir() + "/tavrin-standins")) FAIL() << "no tavrin-standins in " << e2e::BinDir();
    // The running test's name keys the temp directory, so each test works in its own directory.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("standins-" + test));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("team"), 0);
    // Version() comes from the instantiation, and ExtraFlags lets a subclass append flags after
    // the version.
    std::vector<std::string> flags = {"--install-crds", "--sandbox-api-version", Version()};
    for (const std::string& f : ExtraFlags()) flags.push_back(f);
    e2e::Process& standins = cluster_->StartStandins(flags);
    // Listing warm pools succeeds only once that CRD is installed and served. The loop also stops
    // if standins exits, so a crash ends the wait early and the next assertion prints its stderr.
    ASSERT_TRUE(e2e::Eventually([&] { return Kubectl({"get", kPools, "-n", "team"}) == 0 || !standins.Running(); },
                                seconds(60), std::chrono::milliseconds(250)));
    ASSERT_TRUE(standins.Running()) << standins.Err();
  }
  void TearDown() override {
    // Logs are dumped only on failure, and before reset destroys the cluster that holds them.
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // A hook for subclasses to add standins flags; the base fixture adds none.
  virtual std::vector<std::string> ExtraFlags() const { return {}; }
  std::string Version() const { return GetParam(); }
  // v1alpha versions use the legacy layout. Suspension goes through replicas, and claims name a
  // template rather than a warm pool.
  bool Legacy() const { return Version().starts_with("v1alpha"); }
  // A failing call stores its stderr in last_error_, which assertions print. A successful call
  // leaves the previous error in place.
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::string err;
    const int rc = cluster_->Kubectl(std::move(args), out, &err);
    if (rc != 0) last_error_ = err;
    return rc;
  }
  // Reads one object in the team namespace as JSON. An empty optional is treated by callers as
  // absent.
  std::optional<json> Get(const std::string& kind, const std::string& name) {
    return cluster_->GetJson({"-n", "team", "get", kind, name});
  }
  // Returns the list's items, or an empty vector when the list can't be read. A selector uses
  // kubectl -l syntax, e.g. "agents.x-k8s.io/warm-pool=tavrin-gold".
  std::vector<json> List(const std::string& kind, const std::string& selector = "") {
    std::vector<std::string> args = {"-n", "team", "get", kind};
    if (!selector.empty()) args.insert(args.end(), {"-l", selector});
    auto list = cluster_->GetJson(args);
    return list ? list->value("items", json::array()).get<std::vector<json>>() : std::vector<json>{};
  }
  // Returns the first condition of the given type. It returns JSON null when the object is
  // missing, has no conditions, or has none of that type.
  static json Cond(const std::optional<json>& obj, const std::string& type) {
    if (!obj) return nullptr;
    for (const auto& c : obj->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }
  // Waits until the object's condition has this status (and reason, when given).
  bool WaitCond(const std::string& kind, const std::string& name, const std::string& type, const std::string& status,
                const std::string& reason = "", e2e::Clock::duration limit = seconds(30)) {
    // Polls every 250 ms up to the limit. An empty reason accepts any reason, so
    // WaitCond(kSandboxes, "s1", "Ready", "False", "Suspended") also pins why the Sandbox is not
    // ready.
    return e2e::Eventually(
        [&] {
          json c = Cond(Get(kind, name), type);
          return c.is_object() && c.value("status", "") == status && (reason.empty() || c.value("reason", "") == reason);
        },
        limit, std::chrono::milliseconds(250));
  }
  // With --ignore-not-found, a missing object yields exit 0 and empty output. A kubectl failure
  // therefore counts as not yet gone. The default limit is kCollected because removal often waits
  // on the garbage collector.
  bool Gone(const std::string& kind, const std::string& name, e2e::Clock::duration limit = kCollected) {
    return e2e::Eventually(
        [&] {
          std::string out;
          return Kubectl({"-n", "team", "get", kind, name, "--ignore-not-found", "-o", "name"}, &out) == 0 &&
                 out.empty();
        },
        limit, std::chrono::milliseconds(500));
  }
  // Returns an empty string when the pod is missing or reports no phase.
  std::string PodPhase(const std::string& name) {
    auto pod = Get("pod", name);
    return pod ? pod->value("/status/phase"_json_pointer, std::string()) : "";
  }
  // With a merge patch, only the fields given are replaced, so a patch such as {"spec":
  // Suspension(true)} leaves the rest of the spec as it was.
  int Patch(const std::string& kind, const std::string& name, const json& patch) {
    return Kubectl({"-n", "team", "patch", kind, name, "--type", "merge", "-p", patch.dump()});
  }
  // The two layouts express suspension differently. The legacy one sets replicas to 0 or 1; the
  // newer one sets operatingMode to Suspended or Running.
  json Suspension(bool suspended) const {
    return Legacy() ? json{{"replicas", suspended ? 0 : 1}}
                    : json{{"operatingMode", suspended ? "Suspended" : "Running"}};
  }
  // The pod template the operator writes, in short.
  static json PodTemplate(const std::string& session) {
    // The session label ties the pod to its session. restartPolicy Never lets the agent's exit end
    // the pod. Port 6080 named liveview is what the headless service exposes. The init container
    // with restartPolicy Always runs alongside the agent as a sidecar.
    return {{"metadata", {{"labels", {{"tavrin.internal/session", session}}}}},
            {"spec",
             {{"restartPolicy", "Never"},
              {"automountServiceAccountToken", false},
              {"containers", json::array({{{"name", "agent"},
                                           {"image", "registry.example/agent:1"},
                                           {"ports", json::array({{{"name", "liveview"}, {"containerPort", 6080}}})}}})},
              {"initContainers", json::array({{{"name", "egress-relay"},
                                               {"image", "registry.example/relay:1"},
                                               {"restartPolicy", "Always"}}})}}}};
  }
  // A Sandbox as the operator builds it in direct mode.
  int ApplySandbox(const std::string& name, const std::string& shutdown, json extra = json::object()) {
    // shutdownPolicy Delete asks for the Sandbox's workload to be removed at its shutdown time.
    json spec = {{"podTemplate", PodTemplate(name)}, {"shutdownTime", shutdown}, {"shutdownPolicy", "Delete"}};
    const json running = Suspension(false);
    // The running state is merged first and extra second, so extra can override any key, including
    // the suspension fields or podTemplate.
    for (const auto& [k, v] : running.items()) spec[k] = v;
    for (auto& [k, v] : extra.items()) spec[k] = v;
    // The apiVersion follows the parameter, so the same object is exercised in both layouts.
    json obj = {{"apiVersion", "agents.x-k8s.io/" + Version()},
                {"kind", "Sandbox"},
                {"metadata",
                 {{"name", name},
                  {"namespace", "team"},
                  {"labels", {{"app.kubernetes.io/managed-by", "tavrin-operator"}, {"tavrin.internal/session", name}}}}},
                {"spec", spec}};
    return cluster_->Apply(obj.dump());
  }
  // Builds an extension object (template, warm pool or claim) in the team namespace for the
  // current version.
  int ApplyExtension(const std::string& kind, const std::string& name, const json& spec) {
    json obj = {{"apiVersion", "extensions.agents.x-k8s.io/" + Version()},
                {"kind", kind},
                {"metadata", {{"name", name}, {"namespace", "team"}}},
                {"spec", spec}};
    return cluster_->Apply(obj.dump());
  }

  // Owns the cluster for the test; TearDown resets it.
  std::unique_ptr<e2e::Cluster> cluster_;
  std::string last_error_;
};

// Every StandinsE2E test runs twice, once for the newer layout and once for the legacy one.
INSTANTIATE_TEST_SUITE_P(Versions, StandinsE2E, ::testing::Values("v1beta1", "v1alpha1"));

TEST_P(StandinsE2E, SandboxRunsSuspendsResumesExpiresAndEnds) {
  const auto now = std::chrono::system_clock::now();
  // service true asks for a headless service named after the Sandbox. The volume claim template
  // "workspace" yields the PVC "workspace-s1" (template name, dash, Sandbox name), which the pod
  // mounts as its first volume.
  json workspace = {{"service", true},
                    {"volumeClaimTemplates",
                     json::array({{{"metadata", {{"name", "workspace"}}},
                                   {"spec", {{"accessModes", {"ReadWriteOnce"}},
                                             {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}})}};
  ASSERT_EQ(ApplySandbox("s1", Rfc3339(now + std::chrono::hours(1)), workspace), 0) << last_error_;

  // A running pod, then Ready.
  ASSERT_TRUE(e2e::Eventually([&] { return PodPhase("s1") == "Running"; }, seconds(30))) << cluster_->Logs();
  // PodReady is the reason given when the pod itself is ready, as opposed to Suspended or other
  // reasons checked later.
  ASSERT_TRUE(WaitCond(kSandboxes, "s1", "Ready", "True", "PodReady"));
  auto pod = Get("pod", "s1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->value("/metadata/labels/tavrin.internal~1session"_json_pointer, std::string()), "s1");
  EXPECT_EQ(pod->value("/metadata/labels/agents.x-k8s.io~1sandbox-name"_json_pointer, std::string()), "s1");
  EXPECT_EQ(pod->value("/metadata/ownerReferences/0/kind"_json_pointer, std::string()), "Sandbox");
  // The pod has no node binding, yet its status is filled in below, running init container
  // included.
  EXPECT_FALSE(pod->contains("/spec/nodeName"_json_pointer));
  // The relay sidecar, whose restartPolicy is Always, must be reported as running next to the
  // agent.
  EXPECT_EQ(pod->value("/status/initContainerStatuses/0/state/running"_json_pointer, json()).is_object(), true);
  auto svc = Get("service", "s1");
  ASSERT_TRUE(svc);
  // clusterIP None makes the service headless, and its port comes from the liveview container
  // port.
  EXPECT_EQ(svc->value("/spec/clusterIP"_json_pointer, std::string()), "None");
  EXPECT_EQ(svc->value("/spec/ports/0/port"_json_pointer, 0), 6080);
  EXPECT_TRUE(Get("pvc", "workspace-s1"));
  EXPECT_EQ(pod->value("/spec/volumes/0/persistentVolumeClaim/claimName"_json_pointer, std::string()), "workspace-s1");

  // Suspend: the pod goes; resume: it comes back and the Sandbox is Ready again.
  ASSERT_EQ(Patch(kSandboxes, "s1", {{"spec", Suspension(true)}}), 0) << last_error_;
  // Suspending clears Ready with reason Suspended and removes the pod; the Sandbox object itself
  // stays.
  ASSERT_TRUE(WaitCond(kSandboxes, "s1", "Ready", "False", "Suspended"));
  ASSERT_TRUE(Gone("pod", "s1", seconds(30)));
  ASSERT_EQ(Patch(kSandboxes, "s1", {{"spec", Suspension(false)}}), 0) << last_error_;
  ASSERT_TRUE(WaitCond(kSandboxes, "s1", "Ready", "True", "PodReady"));
  EXPECT_EQ(PodPhase("s1"), "Running");

  // The agent ends with 3: the pod fails and the Sandbox finishes with it.
  ASSERT_EQ(Kubectl({"-n", "team", "annotate", "pod", "s1", "standins.tavrin.internal/exit=3",
                     "standins.tavrin.internal/termination-message=model quota exhausted"}),
            0)
      << last_error_;
  // The expected message is built from the container name, exit code, the Error reason and the
  // termination message, and Ready must turn False with it.
  ASSERT_TRUE(WaitCond(kSandboxes, "s1", "Finished", "True", "PodFailed"));
  EXPECT_EQ(Cond(Get(kSandboxes, "s1"), "Finished").value("message", ""),
            "container \"agent\" exited with code 3 (Error): model quota exhausted");
  EXPECT_EQ(Cond(Get(kSandboxes, "s1"), "Ready").value("status", ""), "False");
  pod = Get("pod", "s1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->value("/status/phase"_json_pointer, std::string()), "Failed");
  EXPECT_EQ(pod->value("/status/containerStatuses/0/state/terminated/exitCode"_json_pointer, -1), 3);

  // Shutdown times: one passes while the Sandbox runs, one has passed already.
  ASSERT_EQ(ApplySandbox("s2", Rfc3339(std::chrono::system_clock::now() + seconds(15))), 0) << last_error_;
  ASSERT_EQ(ApplySandbox("s3", Rfc3339(now - std::chrono::minutes(1))), 0) << last_error_;
  ASSERT_TRUE(WaitCond(kSandboxes, "s2", "Ready", "True", "PodReady"));
  ASSERT_TRUE(WaitCond(kSandboxes, "s2", "Finished", "True", "SandboxExpired"));
  EXPECT_TRUE(Gone("pod", "s2", seconds(30)));
  ASSERT_TRUE(WaitCond(kSandboxes, "s3", "Finished", "True", "SandboxExpired"));
  EXPECT_FALSE(Get("pod", "s3"));
  // Expiry removes the pod, not the Sandbox, so its Finished condition stays readable.
  EXPECT_TRUE(Get(kSandboxes, "s2")) << "an expired Sandbox stays for its owner to read";

  // Deleting the Sandboxes removes what they made.
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kSandboxes, "--all", "--wait=false"}), 0) << last_error_;
  EXPECT_TRUE(Gone("pod", "s1"));
  EXPECT_TRUE(Gone("service", "s1"));
  // The claim carries the pvc-protection finalizer on both clusters; it goes
  // once its pod (never scheduled to a node) is gone.
  EXPECT_TRUE(Gone("pvc", "workspace-s1"));
}

TEST_P(StandinsE2E, WarmPoolServesAClaimAndRefills) {
  // The template carries the pod spec, and the pool asks for two ready Sandboxes built from it.
  ASSERT_EQ(ApplyExtension("SandboxTemplate", "gold", {{"podTemplate", PodTemplate("pool")}}), 0) << last_error_;
  ASSERT_EQ(ApplyExtension("SandboxWarmPool", "tavrin-gold", {{"replicas", 2}, {"sandboxTemplateRef", {{"name", "gold"}}}}),
            0)
      << last_error_;
  // Yields -1 when the pool can't be read or has no readyReplicas yet, which never matches 2.
  auto ready_replicas = [&] {
    auto pool = Get(kPools, "tavrin-gold");
    return pool ? pool->value("/status/readyReplicas"_json_pointer, -1) : -1;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return ready_replicas() == 2; }, seconds(45))) << cluster_->Logs();
  // Pool members carry the warm-pool label with the pool's name.
  EXPECT_EQ(List(kSandboxes, "agents.x-k8s.io/warm-pool=tavrin-gold").size(), 2u);
  EXPECT_EQ(Cond(Get(kPools, "tavrin-gold"), "Ready").value("status", ""), "True");

  json claim_spec = {{"lifecycle",
                      {{"shutdownTime", Rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))},
                       {"shutdownPolicy", "Delete"}}}};
  // Legacy claims name the template; newer claims name the warm pool directly.
  if (Legacy()) {
    claim_spec["sandboxTemplateRef"] = {{"name", "gold"}};
  } else {
    claim_spec["warmPoolRef"] = {{"name", "tavrin-gold"}};
  }
  ASSERT_EQ(ApplyExtension("SandboxClaim", "c1", claim_spec), 0) << last_error_;
  ASSERT_TRUE(WaitCond(kClaims, "c1", "Ready", "True", "PodReady")) << cluster_->Logs();
  auto claim = Get(kClaims, "c1");
  ASSERT_TRUE(claim);
  const std::string uid = claim->value("/metadata/uid"_json_pointer, std::string());
  // The adopted Sandbox keeps its pool-generated name, which starts with the pool's name.
  const std::string name = claim->value("/status/sandbox/name"_json_pointer, std::string());
  ASSERT_TRUE(name.starts_with("tavrin-gold-")) << name;
  auto sandbox = Get(kSandboxes, name);
  ASSERT_TRUE(sandbox);
  // Adoption leaves exactly one owner reference, the claim, so the pool no longer owns that
  // Sandbox.
  EXPECT_EQ(sandbox->value("/metadata/ownerReferences/0/kind"_json_pointer, std::string()), "SandboxClaim");
  EXPECT_EQ(sandbox->value("/metadata/ownerReferences"_json_pointer, json::array()).size(), 1u);
  // The claim-uid label arrives on the pod after the claim is Ready, so it is polled.
  EXPECT_TRUE(e2e::Eventually([&] {
    auto pod = Get("pod", name);
    return pod && pod->value("/metadata/labels/agents.x-k8s.io~1claim-uid"_json_pointer, std::string()) == uid;
  }));
  // The operator finds the claim's pod by that label.
  EXPECT_EQ(List("pod", "agents.x-k8s.io/claim-uid=" + uid).size(), 1u);

  // The pool is back at two ready Sandboxes, none of them the claimed one.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        // The pool has refilled once two members carry its label, the claimed Sandbox is not among
        // them, and two are ready.
        std::vector<json> members = List(kSandboxes, "agents.x-k8s.io/warm-pool=tavrin-gold");
        bool others = members.size() == 2;
        for (const json& m : members) others = others && m.value("/metadata/name"_json_pointer, std::string()) != name;
        return others && ready_replicas() == 2;
      },
      seconds(45)));

  // Deleting the claim takes its Sandbox and pod; deleting the pool, the rest.
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kClaims, "c1", "--wait=false"}), 0) << last_error_;
  // The claim's owner reference lets its deletion cascade to the Sandbox and then to the pod.
  EXPECT_TRUE(Gone(kSandboxes, name));
  EXPECT_TRUE(Gone("pod", name));
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kPools, "tavrin-gold", "--wait=false"}), 0) << last_error_;
  // After the pool goes, every Sandbox and pod in the namespace must be collected within
  // kCollected, polled every 500 ms.
  EXPECT_TRUE(e2e::Eventually([&] { return List(kSandboxes).empty() && List("pod").empty(); }, kCollected,
                              std::chrono::milliseconds(500)));
  // No owner reference points at the template, so it is deleted by hand.
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kTemplates, "gold"}), 0) << last_error_;
}

}  // namespace

// The same fixture, with standins also serving the identity broker and the attestation service.
// Call reaches them over HTTP with or without the bearer token.
class StandinsServicesE2E : public StandinsE2E {
 protected:
  std::vector<std::string> ExtraFlags() const override { return {"--identity-broker", "--attestation-service"}; }

  e2e::Cluster::HttpAnswer Call(const std::string& base, const std::string& method, const std::string& path,
                                const json& body = nullptr, bool with_token = true) {
    // A null body is sent as an empty string. Setting with_token to false leaves out the bearer
    // token, so the 401 paths can be checked.
    return cluster_->ServiceCall(base, method, path, body.is_null() ? "" : body.dump(), with_token);
  }
  static json Parse(const e2e::Cluster::HttpAnswer& a) {
    // Parsing without exceptions means a body that isn't JSON, such as "injected fault", comes
    // back as a JSON string instead of throwing.
    json j = json::parse(a.body, nullptr, false);
    return j.is_discarded() ? json(a.body) : j;
  }
  // The baseline token request. Its ttlSeconds of 600 is checked against the returned expiresAt.
  static json TokenRequest() {
    return {{"namespace", "team"}, {"agent", "research"}, {"session", "s1"}, {"user", "ada@example.com"},
            {"scopes", json::array()}, {"tier", "standard"}, {"ttlSeconds", 600}};
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, StandinsServicesE2E, ::testing::Values("v1beta1", "v1alpha1"));

// Both services must listen on loopback at distinct addresses.
TEST_P(StandinsServicesE2E, BrokerAndAttestationServiceAnswer) {
  const std::string broker = cluster_->broker_url(), attest = cluster_->attest_url();
  ASSERT_TRUE(broker.starts_with("http://127.0.0.1:")) << broker;
  ASSERT_TRUE(attest.starts_with("http://127.0.0.1:")) << attest;
  ASSERT_NE(broker, attest);

  // A token for the requested lifetime and the session's identity.
  auto minted = Call(broker, "POST", "/v1/token", TokenRequest());
  ASSERT_EQ(minted.status, 200) << minted.body;
  json token = Parse(minted);
  EXPECT_FALSE(token.value("token", "").empty());
  EXPECT_EQ(token.value("spiffeId", ""), "spiffe://tavrin.local/ns/team/agent/research/session/s1");
  auto expires = support::ParseRFC3339(token.value("expiresAt", ""));
  ASSERT_TRUE(expires);
  // For a 600 s ttl, the remaining time must fall between 590 and 601 s. The upper bound allows a
  // second of rounding; the lower allows ten seconds for the request and the test.
  const auto left = *expires - std::chrono::system_clock::now();
  EXPECT_GT(left, seconds(590));
  EXPECT_LE(left, seconds(601));
  EXPECT_EQ(Call(broker, "POST", "/v1/token", TokenRequest(), /*with_token=*/false).status, 401);

  // A release: registered, pending, then failed by the test's hand.
  json release_req = TokenRequest();
  // A 64-character nonce and a one-hour ttl turn the token request into a release registration.
  release_req["nonce"] = std::string(64, 'f');
  release_req["ttlSeconds"] = 3600;
  auto registered = Call(attest, "POST", "/v1/releases", release_req);
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string id = Parse(registered).value("releaseId", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Parse(Call(attest, "GET", "/v1/releases/" + id)).value("state", ""), "pending");
  // The /testing endpoint sets a release's state by hand, standing where a real verdict would.
  ASSERT_EQ(Call(attest, "POST", "/testing/releases/" + id, {{"state", "failed"}, {"reason", "quote rejected"}}).status,
            200);
  json status = Parse(Call(attest, "GET", "/v1/releases/" + id));
  EXPECT_EQ(status.value("state", ""), "failed");
  EXPECT_EQ(status.value("reason", ""), "quote rejected");
  EXPECT_EQ(status.value("session", ""), "s1");
  // An unknown id gives 404, and a known id without the token still gives 401.
  EXPECT_EQ(Call(attest, "GET", "/v1/releases/rel-none").status, 404);
  EXPECT_EQ(Call(attest, "GET", "/v1/releases/" + id, nullptr, /*with_token=*/false).status, 401);

  // Fault switches flipped while the services run.
  ASSERT_EQ(Call(broker, "POST", "/testing/faults", {{"status", 503}}).status, 200);
  auto faulted = Call(broker, "POST", "/v1/token", TokenRequest());
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, "injected fault");
  ASSERT_EQ(Call(broker, "POST", "/testing/faults", json::object()).status, 200);
  EXPECT_EQ(Call(broker, "POST", "/v1/token", TokenRequest()).status, 200);
}

TEST_P(StandinsServicesE2E, BrokerBootstrapsAClaimsPodIntoTheSessionStatus) {
  const std::string broker = cluster_->broker_url();
  ASSERT_FALSE(broker.empty());
  // The session as the operator leaves it before the pod bootstraps.
  ASSERT_EQ(cluster_->Apply(json({{"apiVersion", "tavrin.internal/v1alpha1"},
                                  {"kind", "AgentSession"},
                                  {"metadata", {{"name", "s1"}, {"namespace", "team"}}},
                                  {"spec", {{"agentRef", "research"}, {"user", "ada@example.com"}}}})
                                .dump()),
            0);
  // The bootstrap env the operator leaves on the session; the broker must hand back this exact
  // array.
  const json env = json::array({{{"name", "TAVRIN_SESSION"}, {"value", "s1"}}, {{"name", "TAVRIN_TASK"}, {"value", "hi"}}});
  // Status is changed through its subresource, as the operator does, because a plain patch leaves
  // status alone.
  ASSERT_EQ(Kubectl({"-n", "team", "patch", "agentsession", "s1", "--subresource=status", "--type", "merge", "-p",
                     json({{"status", {{"phase", "Provisioning"}, {"bootstrap", {{"tier", "standard"}, {"env", env}}}}}})
                         .dump()}),
            0)
      << last_error_;
  auto session = Get("agentsession", "s1");
  ASSERT_TRUE(session);
  // The session's UID goes into the claim's controller owner reference.
  const std::string session_uid = session->value("/metadata/uid"_json_pointer, std::string());

  // A pool and a claim controlled by the session.
  ASSERT_EQ(ApplyExtension("SandboxTemplate", "standard", {{"podTemplate", PodTemplate("pool")}}), 0) << last_error_;
  ASSERT_EQ(ApplyExtension("SandboxWarmPool", "tavrin-standard",
                           {{"replicas", 1}, {"sandboxTemplateRef", {{"name", "standard"}}}}),
            0)
      << last_error_;
  json claim_spec = json::object();
  if (Legacy()) {
    claim_spec["sandboxTemplateRef"] = {{"name", "standard"}};
  } else {
    claim_spec["warmPoolRef"] = {{"name", "tavrin-standard"}};
  }
  // The claim is named after the session, carries its session and agent labels, and is controlled
  // by the session. The broker's answer below resolves the pod to session s1 and agent research.
  json claim = {{"apiVersion", "extensions.agents.x-k8s.io/" + Version()},
                {"kind", "SandboxClaim"},
                {"metadata",
                 {{"name", "s1"},
                  {"namespace", "team"},
                  {"labels", {{"tavrin.internal/session", "s1"}, {"tavrin.internal/agent", "research"}}},
                  {"ownerReferences", json::array({{{"apiVersion", "tavrin.internal/v1alpha1"},
                                                    {"kind", "AgentSession"},
                                                    {"name", "s1"},
                                                    {"uid", session_uid},
                                                    {"controller", true},
                                                    {"blockOwnerDeletion", true}}})}}},
                {"spec", claim_spec}};
  ASSERT_EQ(cluster_->Apply(claim.dump()), 0);
  std::string pod_name, claim_uid;
  // Waits for the claim to report its Sandbox and for that pod to carry the claim's UID. The pod
  // is read under the Sandbox's name.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        auto c = Get(kClaims, "s1");
        if (!c) return false;
        claim_uid = c->value("/metadata/uid"_json_pointer, std::string());
        pod_name = c->value("/status/sandbox/name"_json_pointer, std::string());
        if (pod_name.empty()) return false;
        auto pod = Get("pod", pod_name);
        return pod && pod->value("/metadata/labels/agents.x-k8s.io~1claim-uid"_json_pointer, std::string()) == claim_uid;
      },
      seconds(60), std::chrono::milliseconds(250)))
      << cluster_->Logs();
  // The pod's UID is kept to compare with what the broker records.
  const std::string pod_uid = Get("pod", pod_name)->value("/metadata/uid"_json_pointer, std::string());

  // The request names only the namespace and pod, with no UID.
  auto answer = Call(broker, "POST", "/v1/bootstrap", {{"namespace", "team"}, {"pod", pod_name}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json j = Parse(answer);
  EXPECT_FALSE(j.value("token", "").empty());
  EXPECT_EQ(j.value("session", ""), "s1");
  // The env comes back exactly as it was written to the session's status.
  EXPECT_EQ(j["env"], env);
  EXPECT_EQ(j.value("spiffeId", ""), "spiffe://tavrin.local/ns/team/agent/research/session/s1");

  // The record survives the CRD's schema: the pod, its UID and when.
  session = Get("agentsession", "s1");
  ASSERT_TRUE(session);
  // The bootstrap status keeps tier and env and gains the pod's name, its UID and an RFC 3339
  // bootstrappedAt time.
  const json bootstrap = session->value("/status/bootstrap"_json_pointer, json());
  EXPECT_EQ(bootstrap.value("tier", ""), "standard");
  EXPECT_EQ(bootstrap["env"], env);
  EXPECT_EQ(bootstrap.value("pod", ""), pod_name);
  EXPECT_EQ(bootstrap.value("podUID", ""), pod_uid);
  EXPECT_TRUE(support::ParseRFC3339(bootstrap.value("bootstrappedAt", ""))) << bootstrap.dump();

  // Another pod cannot take the session over.
  auto other = Call(broker, "POST", "/v1/bootstrap", {{"namespace", "team"}, {"pod", pod_name}, {"podUID", "x"}});
  EXPECT_EQ(other.status, 409) << other.body;
}

TEST_P(StandinsServicesE2E, OperatorGetsTheUrlsAsFlagsAndTheTokenInItsEnvironment) {
  // Runs once; the v1alpha1 instance is skipped.
  if (Version() != "v1beta1") GTEST_SKIP() << "the operator's wiring does not depend on the agent-sandbox version";
  ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  // The operator runs under the name op-a and is checked only after it wins leadership, so its
  // process and arguments are settled.
  e2e::Cluster::Operator& op = cluster_->StartOperator("op-a");
  ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(60))) << cluster_->Logs();
  ASSERT_TRUE(op.proc->Running()) << op.proc->Err();
  // The /proc cmdline and environ files separate entries with NUL. Swapping NUL for newline and
  // adding a leading newline makes a search for "\nflag\nvalue\n" match whole entries only. For
  // example, "op\0--broker-url\0U\0" becomes "\nop\n--broker-url\nU\n".
  auto read = [](const std::string& path) {
    std::string text = e2e::ReadFile(path);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return "\n" + text;
  };
  const std::string pid = std::to_string(op.proc->pid());
  const std::string cmdline = read("/proc/" + pid + "/cmdline");
  EXPECT_NE(cmdline.find("\n--broker-url\n" + cluster_->broker_url() + "\n"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("\n--attest-url\n" + cluster_->attest_url() + "\n"), std::string::npos) << cmdline;
  // The token must not appear anywhere in the command line, but must be set in the environment as
  // TAVRIN_BROKER_TOKEN.
  EXPECT_EQ(cmdline.find(cluster_->service_token()), std::string::npos);
  EXPECT_NE(read("/proc/" + pid + "/environ").find("\nTAVRIN_BROKER_TOKEN=" + cluster_->service_token() + "\n"),
            std::string::npos);
}
