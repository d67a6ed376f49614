// End to end: tavrin-standins against the target cluster, in both layouts of
// the agent-sandbox API, driven with kubectl the way the operator and a user
// would. A Sandbox gets a running pod and becomes Ready; it suspends and
// resumes; it finishes when its shutdown time passes or its pod ends; a warm
// pool keeps its ready Sandboxes, a claim adopts one (owner, pod label,
// status) and the pool refills; deleting the objects leaves nothing behind
// (owner references and the cluster's garbage collector).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/timefmt.h"
#include "test/e2e/harness.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSandboxes = "sandboxes.agents.x-k8s.io";
constexpr const char* kClaims = "sandboxclaims.extensions.agents.x-k8s.io";
constexpr const char* kTemplates = "sandboxtemplates.extensions.agents.x-k8s.io";
constexpr const char* kPools = "sandboxwarmpools.extensions.agents.x-k8s.io";
// The garbage collector of a real control plane learns of kinds installed
// after it started at its next discovery pass.
constexpr auto kCollected = seconds(90);

std::string Rfc3339(std::chrono::system_clock::time_point t) { return support::FormatRFC3339(t); }

class StandinsE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    if (!std::filesystem::exists(e2e::BinDir() + "/tavrin-standins")) FAIL() << "no tavrin-standins in " << e2e::BinDir();
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("standins-" + test));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("team"), 0);
    e2e::Process& standins =
        cluster_->StartStandins({"--install-crds", "--sandbox-api-version", Version()});
    ASSERT_TRUE(e2e::Eventually([&] { return Kubectl({"get", kPools, "-n", "team"}) == 0 || !standins.Running(); },
                                seconds(60), std::chrono::milliseconds(250)));
    ASSERT_TRUE(standins.Running()) << standins.Err();
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  std::string Version() const { return GetParam(); }
  bool Legacy() const { return Version().starts_with("v1alpha"); }
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::string err;
    const int rc = cluster_->Kubectl(std::move(args), out, &err);
    if (rc != 0) last_error_ = err;
    return rc;
  }
  std::optional<json> Get(const std::string& kind, const std::string& name) {
    return cluster_->GetJson({"-n", "team", "get", kind, name});
  }
  std::vector<json> List(const std::string& kind, const std::string& selector = "") {
    std::vector<std::string> args = {"-n", "team", "get", kind};
    if (!selector.empty()) args.insert(args.end(), {"-l", selector});
    auto list = cluster_->GetJson(args);
    return list ? list->value("items", json::array()).get<std::vector<json>>() : std::vector<json>{};
  }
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
    return e2e::Eventually(
        [&] {
          json c = Cond(Get(kind, name), type);
          return c.is_object() && c.value("status", "") == status && (reason.empty() || c.value("reason", "") == reason);
        },
        limit, std::chrono::milliseconds(250));
  }
  bool Gone(const std::string& kind, const std::string& name, e2e::Clock::duration limit = kCollected) {
    return e2e::Eventually(
        [&] {
          std::string out;
          return Kubectl({"-n", "team", "get", kind, name, "--ignore-not-found", "-o", "name"}, &out) == 0 &&
                 out.empty();
        },
        limit, std::chrono::milliseconds(500));
  }
  std::string PodPhase(const std::string& name) {
    auto pod = Get("pod", name);
    return pod ? pod->value("/status/phase"_json_pointer, std::string()) : "";
  }
  int Patch(const std::string& kind, const std::string& name, const json& patch) {
    return Kubectl({"-n", "team", "patch", kind, name, "--type", "merge", "-p", patch.dump()});
  }
  json Suspension(bool suspended) const {
    return Legacy() ? json{{"replicas", suspended ? 0 : 1}}
                    : json{{"operatingMode", suspended ? "Suspended" : "Running"}};
  }
  // The pod template the operator writes, in short.
  static json PodTemplate(const std::string& session) {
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
    json spec = {{"podTemplate", PodTemplate(name)}, {"shutdownTime", shutdown}, {"shutdownPolicy", "Delete"}};
    const json running = Suspension(false);
    for (const auto& [k, v] : running.items()) spec[k] = v;
    for (auto& [k, v] : extra.items()) spec[k] = v;
    json obj = {{"apiVersion", "agents.x-k8s.io/" + Version()},
                {"kind", "Sandbox"},
                {"metadata",
                 {{"name", name},
                  {"namespace", "team"},
                  {"labels", {{"app.kubernetes.io/managed-by", "tavrin-operator"}, {"tavrin.internal/session", name}}}}},
                {"spec", spec}};
    return cluster_->Apply(obj.dump());
  }
  int ApplyExtension(const std::string& kind, const std::string& name, const json& spec) {
    json obj = {{"apiVersion", "extensions.agents.x-k8s.io/" + Version()},
                {"kind", kind},
                {"metadata", {{"name", name}, {"namespace", "team"}}},
                {"spec", spec}};
    return cluster_->Apply(obj.dump());
  }

  std::unique_ptr<e2e::Cluster> cluster_;
  std::string last_error_;
};

INSTANTIATE_TEST_SUITE_P(Versions, StandinsE2E, ::testing::Values("v1beta1", "v1alpha1"));

TEST_P(StandinsE2E, SandboxRunsSuspendsResumesExpiresAndEnds) {
  const auto now = std::chrono::system_clock::now();
  json workspace = {{"service", true},
                    {"volumeClaimTemplates",
                     json::array({{{"metadata", {{"name", "workspace"}}},
                                   {"spec", {{"accessModes", {"ReadWriteOnce"}},
                                             {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}})}};
  ASSERT_EQ(ApplySandbox("s1", Rfc3339(now + std::chrono::hours(1)), workspace), 0) << last_error_;

  // A running pod, then Ready.
  ASSERT_TRUE(e2e::Eventually([&] { return PodPhase("s1") == "Running"; }, seconds(30))) << cluster_->Logs();
  ASSERT_TRUE(WaitCond(kSandboxes, "s1", "Ready", "True", "PodReady"));
  auto pod = Get("pod", "s1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->value("/metadata/labels/tavrin.internal~1session"_json_pointer, std::string()), "s1");
  EXPECT_EQ(pod->value("/metadata/labels/agents.x-k8s.io~1sandbox-name"_json_pointer, std::string()), "s1");
  EXPECT_EQ(pod->value("/metadata/ownerReferences/0/kind"_json_pointer, std::string()), "Sandbox");
  EXPECT_FALSE(pod->contains("/spec/nodeName"_json_pointer));
  EXPECT_EQ(pod->value("/status/initContainerStatuses/0/state/running"_json_pointer, json()).is_object(), true);
  auto svc = Get("service", "s1");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->value("/spec/clusterIP"_json_pointer, std::string()), "None");
  EXPECT_EQ(svc->value("/spec/ports/0/port"_json_pointer, 0), 6080);
  EXPECT_TRUE(Get("pvc", "workspace-s1"));
  EXPECT_EQ(pod->value("/spec/volumes/0/persistentVolumeClaim/claimName"_json_pointer, std::string()), "workspace-s1");

  // Suspend: the pod goes; resume: it comes back and the Sandbox is Ready again.
  ASSERT_EQ(Patch(kSandboxes, "s1", {{"spec", Suspension(true)}}), 0) << last_error_;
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
  ASSERT_EQ(ApplyExtension("SandboxTemplate", "gold", {{"podTemplate", PodTemplate("pool")}}), 0) << last_error_;
  ASSERT_EQ(ApplyExtension("SandboxWarmPool", "tavrin-gold", {{"replicas", 2}, {"sandboxTemplateRef", {{"name", "gold"}}}}),
            0)
      << last_error_;
  auto ready_replicas = [&] {
    auto pool = Get(kPools, "tavrin-gold");
    return pool ? pool->value("/status/readyReplicas"_json_pointer, -1) : -1;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return ready_replicas() == 2; }, seconds(45))) << cluster_->Logs();
  EXPECT_EQ(List(kSandboxes, "agents.x-k8s.io/warm-pool=tavrin-gold").size(), 2u);
  EXPECT_EQ(Cond(Get(kPools, "tavrin-gold"), "Ready").value("status", ""), "True");

  json claim_spec = {{"lifecycle",
                      {{"shutdownTime", Rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))},
                       {"shutdownPolicy", "Delete"}}}};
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
  const std::string name = claim->value("/status/sandbox/name"_json_pointer, std::string());
  ASSERT_TRUE(name.starts_with("tavrin-gold-")) << name;
  auto sandbox = Get(kSandboxes, name);
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->value("/metadata/ownerReferences/0/kind"_json_pointer, std::string()), "SandboxClaim");
  EXPECT_EQ(sandbox->value("/metadata/ownerReferences"_json_pointer, json::array()).size(), 1u);
  EXPECT_TRUE(e2e::Eventually([&] {
    auto pod = Get("pod", name);
    return pod && pod->value("/metadata/labels/agents.x-k8s.io~1claim-uid"_json_pointer, std::string()) == uid;
  }));
  // The operator finds the claim's pod by that label.
  EXPECT_EQ(List("pod", "agents.x-k8s.io/claim-uid=" + uid).size(), 1u);

  // The pool is back at two ready Sandboxes, none of them the claimed one.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        std::vector<json> members = List(kSandboxes, "agents.x-k8s.io/warm-pool=tavrin-gold");
        bool others = members.size() == 2;
        for (const json& m : members) others = others && m.value("/metadata/name"_json_pointer, std::string()) != name;
        return others && ready_replicas() == 2;
      },
      seconds(45)));

  // Deleting the claim takes its Sandbox and pod; deleting the pool, the rest.
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kClaims, "c1", "--wait=false"}), 0) << last_error_;
  EXPECT_TRUE(Gone(kSandboxes, name));
  EXPECT_TRUE(Gone("pod", name));
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kPools, "tavrin-gold", "--wait=false"}), 0) << last_error_;
  EXPECT_TRUE(e2e::Eventually([&] { return List(kSandboxes).empty() && List("pod").empty(); }, kCollected,
                              std::chrono::milliseconds(500)));
  ASSERT_EQ(Kubectl({"-n", "team", "delete", kTemplates, "gold"}), 0) << last_error_;
}

}  // namespace
