// The client runtime end to end: the local cluster over HTTPS, a toy operator
// built on the runtime (runtime_toy_manager), and kubectl as the user.
// The cluster cuts every watch stream after a few events, so the informers'
// resume/relist path runs all the time.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/e2e/harness.h"

#include "kube/config.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/rest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using e2e::Eventually;

// Widget CRD shared by every test in the suite. With the status subresource on, a status write
// does not change metadata.generation, which the generation filter test depends on. The
// preserve-unknown-fields schemas let spec.color and the toy's status fields through without
// declaring them.
constexpr const char* kWidgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.e2e.example.com}
spec:
  group: e2e.example.com
  names: {kind: Widget, plural: widgets, singular: widget}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
          status: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// One cluster serves the whole suite, so objects from earlier tests stay around. Each test starts
// its own manager processes, which are kept in managers_.
class RuntimeE2E : public ::testing::Test {
 protected:
  // A suite setup cannot fail tests, so the reason is kept in missing_ and SetUp reports it for
  // each test. The CRD file is written before Start so the cluster is started with it through
  // options.crds.
  static void SetUpTestSuite() {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) {
      missing_ = missing;
      return;
    }
    const fs::path dir = e2e::TempDir("runtime");
    fs::create_directories(dir / "crds");
    std::ofstream(dir / "crds" / "widget.yaml") << kWidgetCrd;
    // Owned through the raw pointer until TearDownTestSuite deletes it, also when Start fails.
    cluster_ = new e2e::Cluster(dir);
    e2e::Cluster::Options options;
    options.crds = {(dir / "crds").string()};
    // Every watch stream is cut after a few events on the local cluster, so
    // the informers' resume and relist paths run all the time.
    options.local_flags = {"--fault-watch-cut-after", "3"};
    std::string why;
    // On a failed start only missing_ is set; the helpers below are never reached, because SetUp
    // fails first.
    if (!cluster_->Start(&why, options)) missing_ = "the cluster did not start: " + why;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // Fails every test of the suite while missing_ holds a reason, so no test body runs against a
  // cluster that is not up.
  void SetUp() override {
    if (!missing_.empty()) FAIL() << missing_;
  }
  // Drops this test's Process objects, so the next test starts with an empty list.
  void TearDown() override { managers_.clear(); }

  static const fs::path& dir() { return cluster_->dir(); }
  // Prints kubectl's stderr only when the exit code is non-zero, and passes the code through.
  static int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::string err;
    const int rc = cluster_->Kubectl(std::move(args), out, &err);
    if (rc != 0) std::cerr << "kubectl: " << err;
    return rc;
  }
  static int Apply(const std::string& yaml) { return cluster_->Apply(yaml); }
  // Log reads <id>.out and <id>.err from dir(), so each id names one manager's output for the
  // whole suite; the tests use distinct ids. The returned reference stays valid when managers_
  // grows, because the Process lives behind a unique_ptr.
  e2e::Process& StartManager(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {e2e::BinDir() + "/runtime_toy_manager", "--kubeconfig",
                                     cluster_->kubeconfig().string(), "--id", id};
    argv.insert(argv.end(), extra.begin(), extra.end());
    managers_.push_back(std::make_unique<e2e::Process>(argv, dir(), id));
    return *managers_.back();
  }
  // Re-reads both files on every call, stdout first, so polling lambdas see lines written since
  // the last poll.
  static std::string Log(const std::string& id) {
    return e2e::ReadFile(dir() / (id + ".out")) + e2e::ReadFile(dir() / (id + ".err"));
  }
  // A missing object or a failed get gives a null Json rather than an error, which is why callers
  // test is_object first.
  static Json Get(std::vector<std::string> what) {
    what.insert(what.begin(), "get");
    return cluster_->GetJson(std::move(what)).value_or(Json());
  }
  // Returns 0 while the widget or its status is absent. A new widget has generation 1, so Observed
  // == 1 means the first pass has written its status.
  static std::int64_t Observed(const std::string& widget) {
    Json w = Get({"widget", widget});
    if (!w.is_object() || !w.contains("status")) return 0;
    return w["status"].value("observedGeneration", std::int64_t{0});
  }
  // Passes of the toy's reconcile over `widget`, from its log.
  static int Passes(const std::string& id, const std::string& widget) {
    // The needle ends in a newline, so "RECONCILE w1\n" is not counted inside "RECONCILE w10\n".
    // Searching again from at + 1 counts each logged pass once.
    const std::string log = Log(id), needle = "RECONCILE " + widget + "\n";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // Returns "" when the owned ConfigMap does not exist yet or has no data.
  static std::string OutColor(const std::string& widget) {
    Json cm = Get({"configmap", widget + "-out"});
    if (!cm.is_object() || !cm.contains("data")) return "";
    return cm["data"].value("color", "");
  }
  // Builds a client config from the cluster's kubeconfig, for tests that talk to the API server
  // directly instead of through kubectl.
  static kube::RestConfig Config() {
    kube::LoadOptions o;
    o.kubeconfig = cluster_->kubeconfig().string();
    return *kube::LoadConfig(o);
  }

  // Shared by all tests of the suite, like cluster_: an empty value means the cluster is up.
  static inline std::string missing_;
  static inline e2e::Cluster* cluster_ = nullptr;
  std::vector<std::unique_ptr<e2e::Process>> managers_;
};

TEST_F(RuntimeE2E, ToyControllerReconcilesOwnsAndFiltersStatusEdits) {
  // Port 0 lets the system pick a free port, so managers started in one suite do not clash.
  StartManager("solo", {"--metrics", "127.0.0.1:0"});
  ASSERT_EQ(Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: w1, namespace: default}\n"
                  "spec: {color: red}\n"), 0);
  // Both must hold: the ConfigMap carries the color and the first pass recorded generation 1 in
  // status.
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "red" && Observed("w1") == 1; })) << Log("solo");
  std::this_thread::sleep_for(1s);  // settle: the owned ConfigMap's own events
  // Counted only after the settle sleep, so later checks compare against a stable baseline and not
  // against passes still caused by the ConfigMap's creation.
  const int settled = Passes("solo", "w1");
  EXPECT_GE(settled, 1);

  // A status-only edit keeps the generation: no new pass.
  ASSERT_EQ(Kubectl({"patch", "widget", "w1", "--subresource=status", "--type=merge", "-p",
                     R"({"status":{"note":"x"}})"}),
            0);
  // A status patch leaves the generation at 1, so GenerationChangedPredicate drops its event.
  // After 1.5 s the count must still equal the baseline.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Passes("solo", "w1"), settled);

  // A spec edit is reconciled.
  ASSERT_EQ(Kubectl({"patch", "widget", "w1", "--type=merge", "-p", R"({"spec":{"color":"blue"}})"}), 0);
  // The spec patch raises the generation to 2, which passes the predicate and is recorded as
  // observedGeneration 2.
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "blue" && Observed("w1") == 2; })) << Log("solo");
  EXPECT_GT(Passes("solo", "w1"), settled);

  // Tampering with the owned ConfigMap enqueues its owner, which restores it.
  ASSERT_EQ(Kubectl({"patch", "configmap", "w1-out", "--type=merge", "-p", R"({"data":{"color":"green"}})"}), 0);
  // The ConfigMap's event is not filtered by the Widget predicate. Owns maps it to the Widget,
  // whose pass writes "blue" back over "green".
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "blue"; })) << Log("solo");
}

TEST_F(RuntimeE2E, CutWatchesLoseNoEvent) {
  // Watches are cut after 3 events, so 25 creates, plus the 25 ConfigMaps they cause, force many
  // resumes or relists while the burst is handled.
  StartManager("burst");
  std::string yaml;
  for (int i = 0; i < 25; ++i) {
    yaml += "---\napiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: b" + std::to_string(i) +
            ", namespace: default}\nspec: {color: c" + std::to_string(i) + "}\n";
  }
  // All 25 widgets go in one apply, as documents separated by "---".
  ASSERT_EQ(Apply(yaml), 0);
  ASSERT_TRUE(Eventually(
      [] {
        Json list = Get({"configmaps"});
        if (!list.is_object()) return false;
        int n = 0;
        for (const auto& cm : list["items"]) {
          const std::string name = cm["metadata"]["name"];
          // Counts only ConfigMaps named b*-out, so w1-out or m1-out left by other tests on the
          // shared cluster are not counted.
          if (name.size() > 4 && name[0] == 'b' && name.substr(name.size() - 4) == "-out") ++n;
        }
        return n == 25;
      },
      40s))
      << Log("burst");
  // Samples every sixth widget: b0, b6, b12, b18 and b24.
  for (int i = 0; i < 25; i += 6) EXPECT_EQ(OutColor("b" + std::to_string(i)), "c" + std::to_string(i));
}

TEST_F(RuntimeE2E, OneLeaderAndTakeoverAfterKill) {
  // Lease 3 s, renew deadline 2 s, retry every 500 ms: short enough for the takeover to be timed
  // within the test.
  const std::vector<std::string> le = {"--leader-elect", "--lease-ms", "3000", "--renew-ms", "2000", "--retry-ms", "500"};
  e2e::Process& a = StartManager("le-a", le);
  // le-a must hold the lease before le-b starts, so le-b is the candidate that waits.
  ASSERT_TRUE(Eventually([] { return Log("le-a").find("LEADING le-a") != std::string::npos; })) << Log("le-a");
  StartManager("le-b", le);
  // Waits one full lease length while le-a keeps renewing; le-b must not have led in that time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Log("le-b").find("LEADING"), std::string::npos) << "two leaders";
  a.Kill(SIGKILL);  // no release: the other waits for the lease to expire
  const auto killed = std::chrono::steady_clock::now();
  // The lease expired at most 3 s after le-a's last renewal, which came before the kill, so the 15
  // s limit leaves ample room.
  ASSERT_TRUE(Eventually([] { return Log("le-b").find("LEADING le-b") != std::string::npos; }, 15s)) << Log("le-b");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  // Lease 3 s plus one retry period with jitter (up to 2.2 x 0.5 s) and polling.
  EXPECT_LE(took.count(), 3000 + 1100 + 600) << took.count();
}

TEST_F(RuntimeE2E, SigtermStopsCleanlyAndReleasesTheLease) {
  // A 15 s lease: without a release on shutdown, term-b would wait far longer than the 5 s allowed
  // below.
  const std::vector<std::string> le = {"--leader-elect", "--lease-ms", "15000", "--renew-ms", "10000", "--retry-ms",
                                       "500"};
  e2e::Process& a = StartManager("term-a", le);
  ASSERT_TRUE(Eventually([] { return Log("term-a").find("LEADING term-a") != std::string::npos; })) << Log("term-a");
  StartManager("term-b", le);
  // Gives term-b time to start and begin retrying for the lease before term-a stops.
  std::this_thread::sleep_for(1s);
  const auto t0 = std::chrono::steady_clock::now();
  a.Kill(SIGTERM);
  // The toy returns 0 only when Run ends without error. Its 5 s graceful shutdown timeout fits
  // within this 10 s wait.
  EXPECT_EQ(a.Wait(10s), std::optional<int>(0)) << Log("term-a");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // STOPPED is printed only after Run has returned successfully.
  EXPECT_NE(Log("term-a").find("STOPPED term-a"), std::string::npos);
  // The released lease is taken well before its 15 s would run out.
  ASSERT_TRUE(Eventually([] { return Log("term-b").find("LEADING term-b") != std::string::npos; }, 5s))
      << Log("term-b");
}

TEST_F(RuntimeE2E, MetricsParseWithPrometheusParser) {
  StartManager("metrics", {"--metrics", "127.0.0.1:0", "--probe", "127.0.0.1:0"});
  ASSERT_EQ(Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: m1, namespace: default}\n"
                  "spec: {color: red}\n"), 0);
  // Waits for a finished pass, so the reconcile metrics have samples before the scrape.
  ASSERT_TRUE(Eventually([] { return Observed("m1") >= 1; })) << Log("metrics");
  // The port is in the manager's log line "Serving metrics server".
  std::string log = Log("metrics");
  auto at = log.find("Serving metrics server");
  ASSERT_NE(at, std::string::npos) << log;
  // Searches from the "Serving metrics server" line, so an earlier "port" field elsewhere in the
  // log is not taken.
  auto port_at = log.find("\"port\":", at);
  ASSERT_NE(port_at, std::string::npos) << log;
  // Skips the 7 characters of "port": and reads the digits after them; with "port":40123, it reads
  // 40123.
  const int port = std::atoi(log.c_str() + port_at + 7);
  const fs::path text = dir() / "metrics.txt";
  auto body = e2e::Cluster::HttpGet(port, "/metrics");
  ASSERT_TRUE(body);
  std::ofstream(text) << *body;
  // Parses the scraped text with the Prometheus client's text parser and checks that each needed
  // family name is present. It exits 1, after listing the missing names, when any are absent.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "names = {f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())}\n"
      "need = ['controller_runtime_reconcile', 'controller_runtime_reconcile_errors', "
      "'controller_runtime_reconcile_time_seconds', 'workqueue_depth', 'workqueue_adds', "
      "'workqueue_queue_duration_seconds', 'workqueue_retries', 'rest_client_requests', "
      "'rest_client_request_duration_seconds', 'leader_election_master_status']\n"
      "missing = [n for n in need if n not in names]\n"
      "print('missing', missing) if missing else print('ok')\n"
      "sys.exit(1 if missing else 0)\n";
  std::ofstream(dir() / "parse.py") << script;
  std::string out, err;
  // On failure the script's output and the raw scrape body are both printed.
  EXPECT_EQ(e2e::RunToEnd({"/usr/bin/python3", (dir() / "parse.py").string(), text.string()}, dir(), &out, &err),
            0)
      << out << err << "\n" << *body;
}

TEST_F(RuntimeE2E, WrongCaIsRefusedAndMissingTokenIsUnauthorized) {
  kube::RestConfig good = Config();
  {
    auto client = kube::RestClient::New(good);
    ASSERT_TRUE(client);
    // Baseline: the unchanged config reads the default namespace, so the failures below come from
    // the changed field alone.
    EXPECT_TRUE((*client)->Get(kube::Namespace::GetResource(), "", "default"));
  }
  kube::RestConfig wrong_ca = good;
  wrong_ca.ca_data.clear();
  // Clearing ca_data and pointing at the system root bundle makes the server's certificate
  // unverifiable.
  wrong_ca.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // public roots, not the cluster's CA
  auto refused = kube::RestClient::New(wrong_ca);
  // Creating the client does not contact the server; the TLS error appears only on the first
  // request.
  ASSERT_TRUE(refused) << refused.error().message;
  auto r = (*refused)->Get(kube::Namespace::GetResource(), "", "default");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;

  kube::RestConfig no_token = good;
  // Both the inline token and the token file are cleared, so the client sends no credentials at
  // all.
  no_token.bearer_token.clear();
  no_token.bearer_token_file.clear();
  auto anon = kube::RestClient::New(no_token);
  ASSERT_TRUE(anon);
  auto denied = (*anon)->Get(kube::Namespace::GetResource(), "", "default");
  ASSERT_FALSE(denied);
  // A real API server takes a request without credentials as the anonymous
  // user, whom RBAC refuses; the local cluster refuses it outright.
  if (e2e::RealCluster()) {
    EXPECT_TRUE(kube::IsForbidden(denied.error())) << denied.error().message;
    EXPECT_EQ(denied.error().code, 403);
  } else {
    EXPECT_TRUE(kube::IsUnauthorized(denied.error())) << denied.error().message;
    EXPECT_EQ(denied.error().code, 401);
  }
  EXPECT_FALSE(denied.error().message.empty());

  kube::RestConfig wrong_token = good;
  // A token the server does not know is refused as 401 on both a real and the local cluster.
  wrong_token.bearer_token = "not-the-token";
  auto wrong = kube::RestClient::New(wrong_token);
  ASSERT_TRUE(wrong);
  auto refused_token = (*wrong)->Get(kube::Namespace::GetResource(), "", "default");
  ASSERT_FALSE(refused_token);
  EXPECT_TRUE(kube::IsUnauthorized(refused_token.error())) << refused_token.error().message;
}

}  // namespace
