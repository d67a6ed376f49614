// End to end, on both targets: behaviour a real API server has of its own,
// driven with kubectl through the shared harness.
// Events written through events.k8s.io/v1 show in `kubectl get events` and
// in `kubectl describe` of the object they are about, the operator's own
// included; a restart with the same data folder keeps the kubeconfig of the
// earlier run working.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Substring test behind every output check in this file; an empty needle always matches, because
// `find("")` returns 0.
bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Each test gets its own cluster in a fresh temporary directory, so objects and events from one
// test never show up in another.
class DevclusterFidelityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing tools fail the test instead of skipping it, so a misconfigured machine cannot pass
    // silently.
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    // The directory name carries the test name, e.g. "devcluster-fidelity-" followed by
    // "EventsWrittenThroughEventsApiShowInGetAndDescribe", which keeps each test's files apart.
    cluster_ = std::make_unique<e2e::Cluster>(
        e2e::TempDir(std::string("devcluster-fidelity-") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string why;
    // ASSERT inside SetUp keeps the test body from running against a cluster that never came up;
    // `why` carries the reason into the failure message.
    ASSERT_TRUE(cluster_->Start(&why)) << why;
  }
  void TearDown() override {
    // The cluster's logs are printed only when something failed, and before `reset`, which
    // destroys the cluster; `cluster_` can still be null if the prerequisite check failed first.
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // kubectl's standard output; fails the test on a non-zero exit.
  std::string Out(std::vector<std::string> args) {
    std::string out, err;
    const int rc = cluster_->Kubectl(args, &out, &err);
    // EXPECT rather than ASSERT lets the test go on; the caller's Contains checks then fail on the
    // partial or empty output, with stderr already reported here.
    EXPECT_EQ(rc, 0) << err;
    return out;
  }

  std::unique_ptr<e2e::Cluster> cluster_;
};

TEST_F(DevclusterFidelityE2E, EventsWrittenThroughEventsApiShowInGetAndDescribe) {
  ASSERT_EQ(cluster_->Kubectl({"create", "configmap", "cm1"}), 0);
  auto cm = cluster_->GetJson({"get", "configmap", "cm1"});
  ASSERT_TRUE(cm);
  // The uid goes into the event's `regarding` reference so the event points at this exact object;
  // the core view checked below must report the same uid.
  const std::string uid = (*cm)["metadata"]["uid"];
  // Written through the newer API with its field names (`note`, `regarding`,
  // `reportingController`); the core view below must show them as `message` and `involvedObject`.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: events.k8s.io/v1
kind: Event
metadata: {name: cm1.abc, namespace: default}
eventTime: "2024-05-01T12:00:00.000000Z"
reportingController: tavrin.internal/test
reportingInstance: test-1
action: Check
reason: DataChecked
type: Warning
note: the data was checked
regarding: {apiVersion: v1, kind: ConfigMap, namespace: default, name: cm1, uid: )" + uid + "}\n"),
            0);

  // `-A` lists every namespace; the table must have the LAST SEEN header, the reason, the object
  // as kind/name and the note text.
  const std::string all = Out({"get", "events", "-A"});
  EXPECT_TRUE(Contains(all, "LAST SEEN")) << all;
  EXPECT_TRUE(Contains(all, "DataChecked")) << all;
  EXPECT_TRUE(Contains(all, "configmap/cm1")) << all;
  EXPECT_TRUE(Contains(all, "the data was checked")) << all;

  const std::string described = Out({"describe", "configmap", "cm1"});
  EXPECT_TRUE(Contains(described, "Events:")) << described;
  EXPECT_FALSE(Contains(described, "Events:  <none>")) << described;
  EXPECT_TRUE(Contains(described, "DataChecked")) << described;
  EXPECT_TRUE(Contains(described, "tavrin.internal/test")) << described;
  EXPECT_TRUE(Contains(described, "the data was checked")) << described;

  // The core view is the same object.
  auto core = nlohmann::json::parse(Out({"get", "--raw", "/api/v1/namespaces/default/events/cm1.abc"}), nullptr, false);
  ASSERT_TRUE(core.is_object());
  EXPECT_EQ(core["message"], "the data was checked");
  EXPECT_EQ(core["involvedObject"]["uid"], uid);
  // The fully qualified resource name forces kubectl to read through the events.k8s.io group
  // rather than the core events resource.
  auto as_new = cluster_->GetJson({"get", "events.v1.events.k8s.io", "cm1.abc"});
  ASSERT_TRUE(as_new);
  // An equal resourceVersion from both groups shows they read one stored object, not two copies.
  EXPECT_EQ((*as_new)["metadata"]["resourceVersion"], core["metadata"]["resourceVersion"]);
}

TEST_F(DevclusterFidelityE2E, OperatorViolationEventShowsInDescribeOfTheAgent) {
  // Both namespaces must exist before the operator starts and before anything is applied into
  // "team".
  for (const char* ns : {"tavrin-system", "team"}) ASSERT_EQ(cluster_->CreateNamespace(ns), 0);
  e2e::Cluster::Operator& op = cluster_->StartOperator("op-a");
  // Waiting for leadership before applying ensures a running leader handles the objects; on
  // timeout the operator's stderr is printed.
  ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op.proc->Err();
  // The Agent's image comes from a registry that is not in the SovereigntyPolicy's
  // `allowedRegistries`; that mismatch is what the checks below expect to see reported as a
  // Warning event.
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata: {name: standard}
spec: {isolation: gvisor, runtimeClassName: gvisor}
---
apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: tools, namespace: team}
spec:
  rules:
    - {name: r1, tools: [search], action: allow}
---
apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata: {name: a1, namespace: team}
spec:
  image: evil.example.com/agents/a1:1.0
  tier: standard
  policyRef: tools
  model:
    provider: openai-compatible
    endpoint: https://llm.eu.example.com/v1
    name: large
---
apiVersion: tavrin.internal/v1alpha1
kind: SovereigntyPolicy
metadata: {name: default}
spec:
  allowedRegistries: [registry.example.eu]
  auditRetentionDays: 400
  enforcement: audit
)"),
            0);

  // Declared outside the lambda so the last describe output is available for the failure message
  // when the wait times out.
  std::string described;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        // kubectl's exit code is ignored; describe is simply rerun every 500 ms for up to 30
        // seconds until the event appears.
        cluster_->Kubectl({"-n", "team", "describe", "agent", "a1"}, &described);
        return Contains(described, "SovereigntyViolation");
      },
      seconds(30), std::chrono::milliseconds(500)))
      << described;
  EXPECT_TRUE(Contains(described, "Warning")) << described;
  EXPECT_TRUE(Contains(described, "is not from an allowed registry")) << described;

  const std::string all = Out({"get", "events", "-A"});
  EXPECT_TRUE(Contains(all, "SovereigntyViolation")) << all;
  EXPECT_TRUE(Contains(all, "agent/a1")) << all;
  // The field selector keeps only events whose involvedObject is an Agent, proving the operator's
  // event is indexed under that kind in the "team" namespace.
  const std::string in_team = Out({"-n", "team", "get", "events", "--field-selector", "involvedObject.kind=Agent"});
  EXPECT_TRUE(Contains(in_team, "SovereigntyViolation")) << in_team;
}

TEST_F(DevclusterFidelityE2E, ConfigMapOverOneMebibyteIsRefusedAsTheServerRefusesIt) {
  // The payload is kept in the cluster's own directory and overwritten between the two creates.
  const fs::path file = cluster_->dir() / "payload";
  { std::ofstream(file, std::ios::binary) << std::string(1024 * 1024, 'x'); }
  EXPECT_EQ(cluster_->Kubectl({"create", "configmap", "fits", "--from-file=k=" + file.string()}), 0);
  { std::ofstream(file, std::ios::binary) << std::string(1024 * 1024 + 1, 'x'); }
  std::string err;
  // Passing nullptr for stdout captures only stderr, where kubectl prints the server's refusal.
  EXPECT_NE(cluster_->Kubectl({"create", "configmap", "big", "--from-file=k=" + file.string()}, nullptr, &err), 0);
  EXPECT_TRUE(Contains(err, "ConfigMap \"big\" is invalid: []: Too long: may not be more than 1048576 bytes")) << err;
}

// Not a fixture test: it drives the binary itself so that both runs can reuse one port and one
// data folder.
TEST(DevclusterRestartE2E, SameDataDirKeepsTheOldKubeconfigWorking) {
  E2E_LOCAL_CLUSTER_ONLY();
  if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
  e2e::TestDir holder(e2e::TempDir("devcluster-restart"));
  const fs::path& dir = holder.path();
  // The port is picked once and shared by both runs, so the address in kubeconfig1 still reaches
  // the second run.
  const std::string listen = "127.0.0.1:" + std::to_string(e2e::FreePort());
  // Both runs get the same `--listen` and `--data-dir`; only the kubeconfig output file differs,
  // which lets the two written files be compared.
  auto start = [&](const std::string& kubeconfig) {
    return std::make_unique<e2e::Process>(
        std::vector<std::string>{e2e::BinDir() + "/tavrin-devcluster", "--listen", listen, "--kubeconfig-out",
                                 (dir / kubeconfig).string(), "--data-dir", (dir / "data").string()},
        dir, kubeconfig);
  };
  // Every call uses the named kubeconfig explicitly; stdout is discarded and stderr is captured
  // only when `err` is given.
  auto kubectl = [&](const std::string& kubeconfig, std::vector<std::string> args, std::string* err = nullptr) {
    std::vector<std::string> argv = {e2e::KubectlPath(), "--kubeconfig", (dir / kubeconfig).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::RunToEnd(argv, dir, nullptr, err);
  };
  // A zero exit from `GET /api` means the server answers and accepts that kubeconfig's
  // credentials; it is polled every 200 ms for up to 30 seconds.
  auto serving = [&](const std::string& kubeconfig) {
    return e2e::Eventually([&] { return kubectl(kubeconfig, {"get", "--raw", "/api"}) == 0; }, seconds(30),
                           std::chrono::milliseconds(200));
  };

  auto first = start("kubeconfig1");
  ASSERT_TRUE(serving("kubeconfig1")) << first->Err();
  // Saved so the second run's kubeconfig can be compared with it byte for byte.
  const std::string written = e2e::ReadFile(dir / "kubeconfig1");
  // The ConfigMap is written into the data folder during the first run.
  ASSERT_EQ(kubectl("kubeconfig1", {"create", "configmap", "before"}), 0);
  // The first run must stop cleanly with exit 0 before the second starts, since the second listens
  // on the same port and opens the same data folder.
  first->Kill(SIGTERM);
  ASSERT_EQ(first->Wait(seconds(10)), 0) << first->Err();

  auto second = start("kubeconfig2");
  ASSERT_TRUE(serving("kubeconfig2")) << second->Err();
  // The client still holding the first run's kubeconfig is let in: same CA,
  // same token, and the new run writes the same kubeconfig.
  std::string err;
  // The old kubeconfig must work for both reading and writing against the new process.
  EXPECT_EQ(kubectl("kubeconfig1", {"get", "namespaces"}, &err), 0) << err;
  EXPECT_EQ(kubectl("kubeconfig1", {"create", "configmap", "after"}, &err), 0) << err;
  EXPECT_EQ(e2e::ReadFile(dir / "kubeconfig2"), written);
  // The second run's stderr must not announce a new CA or a new token, which shows the stored ones
  // were reused.
  EXPECT_EQ(second->Err().find("new certificate authority"), std::string::npos) << second->Err();
  EXPECT_EQ(second->Err().find("new token"), std::string::npos) << second->Err();
  second->Kill(SIGTERM);
  EXPECT_EQ(second->Wait(seconds(10)), 0) << second->Err();
}

}  // namespace
