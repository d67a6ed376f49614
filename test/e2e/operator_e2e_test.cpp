// End-to-end tests of the tavrin-operator binary: the command line on its
// own, then the process against a tavrin-devcluster started on a free port:
// probes, /metrics (parsed by the Prometheus client library's parser),
// /version, the build-information ConfigMap, leader election between two
// replicas and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test/e2e/harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::Eventually;
using e2e::FreePort;
using e2e::Process;
using e2e::RunToEnd;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string OperatorBin() { return e2e::BinDir() + "/tavrin-operator"; }

// ---------------------------------------------------------------------------
// The command line alone.

class OperatorCommandLine : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no case runs without the binary.
  void SetUp() override {
    if (!fs::exists(OperatorBin())) FAIL() << "no " << OperatorBin();
  }
  // dir_ binds to the path of dir_holder_, so dir_holder_ must stay declared first: members are
  // built in declaration order, and swapping them would bind dir_ to an object not yet
  // constructed. The directory is named after the running test.
  e2e::TestDir dir_holder_{e2e::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  const fs::path& dir_ = dir_holder_.path();
};

TEST_F(OperatorCommandLine, VersionQueryPrintsTheVersionAndExitsZero) {
  // All three spellings of the version query must print exactly "v0.1.0\n" on stdout with status
  // 0.
  for (std::string arg : {"version", "--version", "-version"}) {
    SCOPED_TRACE(arg);
    std::string out, err;
    EXPECT_EQ(RunToEnd({OperatorBin(), arg}, dir_, &out, &err), 0) << err;
    EXPECT_EQ(out, "v0.1.0\n");
  }
}

// Every bad command line must exit 2. want_err is checked as a prefix of stderr. usage states
// whether the "Usage of " text must appear: flag-parse errors print it and checks made after
// parsing do not. The last case shows that a bad flag value still exits 2 even though "version"
// follows it.
TEST_F(OperatorCommandLine, BadCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
    bool usage;
  } cases[] = {
      {{"--workspace-size=0"}, "--workspace-size: invalid quantity \"0\"\n", false},
      {{"--workspace-size=-1Gi"}, "--workspace-size: invalid quantity \"-1Gi\"\n", false},
      {{"--principal-binding=Requester"},
       "--principal-binding must be off, requester or trustedCreators\n", false},
      {{"--user-oidc-issuer=https://idp.example"},
       "--user-oidc-audience is required with --user-oidc-issuer\n", false},
      {{"--attest-response-pubkey-file=/nonexistent/k.pem"},
       "--attest-response-pubkey-file: open /nonexistent/k.pem: no such file or directory\n",
       false},
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag\n", true},
      {{"--session-workers=x"}, "invalid value \"x\" for flag -session-workers: parse error\n",
       true},
      {{"--leader-elect=maybe", "version"},
       "invalid boolean value \"maybe\" for -leader-elect: parse error\n", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {OperatorBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Each case is labelled by its last argument, so the leader-elect case shows up as "version"
    // in failure traces.
    SCOPED_TRACE(argv.back());
    std::string out, err;
    EXPECT_EQ(RunToEnd(argv, dir_, &out, &err), 2) << err;
    // An empty want_err would skip the prefix check and test only the exit status and the usage
    // text.
    if (!c.want_err.empty()) {
      // Only the leading part is compared, so usage text printed after the message does not break
      // the match.
      EXPECT_EQ(err.substr(0, c.want_err.size()), c.want_err) << err;
    }
    // Both directions are checked: usage text must appear exactly when c.usage is true.
    EXPECT_EQ(err.find("Usage of ") != std::string::npos, c.usage) << err;
  }
}

// ---------------------------------------------------------------------------
// Against the local cluster.

class OperatorAgainstCluster : public ::testing::Test {
 protected:
  // MissingPrerequisites returns an empty string when nothing is missing. The cluster's directory
  // is named after the test. dir_ is copied only after Start succeeds, because ASSERT_TRUE returns
  // from SetUp on failure.
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    cluster_ = std::make_unique<e2e::Cluster>(
        e2e::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    dir_ = cluster_->dir();
  }
  void TearDown() override {
    // Cluster logs are dumped only for failed tests, before the cluster is destroyed.
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // Returns kubectl's exit status and prints its stderr only when that status is nonzero; out may
  // be null.
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::string err;
    int rc = cluster_->Kubectl(std::move(args), out, &err);
    if (rc != 0) std::cerr << "kubectl failed: " << err;
    return rc;
  }
  std::optional<nlohmann::json> GetJson(std::vector<std::string> args) {
    return cluster_->GetJson(std::move(args));
  }

  using Replica = e2e::Cluster::Operator;
  // An operator replica without leader election unless `extra` asks for it.
  Replica& StartOperator(const std::string& name, std::vector<std::string> extra = {}) {
    // The ports are chosen here so they can be passed as flags and then recorded on the replica.
    // Both listeners bind to loopback.
    const int metrics_port = FreePort(), probe_port = FreePort();
    std::vector<std::string> flags = {
        "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics_port),
        "--health-probe-bind-address", "127.0.0.1:" + std::to_string(probe_port),
        "--watch-sandboxes=false",
    };
    // extra is appended after the fixed flags, so a test adds --leader-elect this way.
    flags.insert(flags.end(), extra.begin(), extra.end());
    Replica& r = cluster_->StartOperatorRaw(name, std::move(flags));
    r.metrics_port = metrics_port;
    r.probe_port = probe_port;
    // replicas_ keeps the replicas in start order; StandbyTakesOverWhenTheLeaderIsKilled relies on
    // index 0 being the first one started.
    replicas_.push_back(&r);
    return r;
  }
  // A new client is made on each call, with a 2 s connect and a 5 s read timeout. A refused
  // connection gives a Result that tests false.
  static httplib::Result Get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c.Get(path);
  }
  static bool Ready(const Replica& r) {
    auto res = Get(r.probe_port, "/readyz");
    // Ready is true only for an HTTP 200 from /readyz; a failed connection counts as not ready.
    return res && res->status == 200;
  }
  std::optional<std::string> LeaseHolder() { return cluster_->LeaseHolder(); }

  std::unique_ptr<e2e::Cluster> cluster_;
  fs::path dir_;
  // These are pointers to replicas returned by StartOperatorRaw and are not owned by the fixture.
  std::vector<Replica*> replicas_;
};

TEST_F(OperatorAgainstCluster, ServesProbesMetricsVersionAndPublishesBuildInfo) {
  // The namespace exists before the operator starts, so publishing the build-information ConfigMap
  // can succeed on the first try.
  ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  Replica& op = StartOperator("op-a", {"--leader-elect"});
  ASSERT_TRUE(Eventually([&] { return Ready(op); }, seconds(30))) << op.proc->Err();
  auto healthz = Get(op.probe_port, "/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);

  // /metrics: parsed by the Prometheus client library; every catalogue family present.
  auto metrics = Get(op.metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  // The body goes to a file in the test directory. The Python script then turns it into a JSON
  // object that maps each family name to its type, help text and samples, each sample being [name,
  // labels, value].
  const fs::path text = dir_ / "metrics.txt";
  std::ofstream(text) << metrics->body;
  const std::string script = R"PY(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
fams = {}
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    fams[f.name] = {"type": f.type, "help": f.documentation,
                    "samples": [[s.name, s.labels, s.value] for s in f.samples]}
print(json.dumps(fams))
)PY";
  std::ofstream(dir_ / "parse.py") << script;
  std::string parsed_text, parse_err;
  ASSERT_EQ(RunToEnd({"/usr/bin/python3", (dir_ / "parse.py").string(), text.string()}, dir_,
                &parsed_text, &parse_err),
            0)
      << parse_err;
  // With exceptions disabled, invalid JSON yields a discarded value instead of throwing, and the
  // next line catches that.
  nlohmann::json fams = nlohmann::json::parse(parsed_text, nullptr, false);
  ASSERT_FALSE(fams.is_discarded());
  // The parser names counters without their "_total" suffix.
  const std::pair<std::string, std::string> want[] = {
      {"tavrin_session_ready_seconds", "histogram"},
      {"tavrin_session_phase_transitions", "counter"},
      {"tavrin_session_outcomes", "counter"},
      {"tavrin_token_mint_seconds", "histogram"},
      {"tavrin_warm_pool_ready", "gauge"},
      {"tavrin_reconcile_errors", "counter"},
      {"tavrin_reconcile_duration_seconds", "histogram"},
      {"tavrin_rendered_configmap_bytes", "gauge"},
      {"tavrin_sessions", "gauge"},
      {"tavrin_build_info", "gauge"},
  };
  // ASSERT stops at the first missing family; a wrong type or an empty help text only records a
  // failure.
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fams.contains(name)) << metrics->body;
    EXPECT_EQ(fams[name]["type"], type);
    EXPECT_FALSE(fams[name]["help"].get<std::string>().empty());
  }
  // This collects the le label of each bucket sample in the order the parser returns them. stod
  // turns "+Inf" into infinity, so the expected list of eleven bounds, ending in infinity, is
  // compared exactly and in order.
  std::vector<double> mint_buckets;
  for (const auto& s : fams["tavrin_token_mint_seconds"]["samples"]) {
    if (s[0] == "tavrin_token_mint_seconds_bucket") {
      mint_buckets.push_back(std::stod(s[1]["le"].get<std::string>()));
    }
  }
  EXPECT_EQ(mint_buckets, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                               std::numeric_limits<double>::infinity()}));
  const auto& build = fams["tavrin_build_info"]["samples"];
  // There must be exactly one build_info sample, labelled operator and v0.1.0, with value 1.
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0][1]["component"], "operator");
  EXPECT_EQ(build[0][1]["version"], "v0.1.0");
  EXPECT_EQ(build[0][2], 1.0);
  EXPECT_EQ(fams["tavrin_build_info"]["help"], "Build information of the TAVRIN component (always 1).");

  // /version.
  auto version = Get(op.metrics_port, "/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(version->get_header_value("Cache-Control"), "no-store");
  nlohmann::json record = nlohmann::json::parse(version->body, nullptr, false);
  ASSERT_FALSE(record.is_discarded()) << version->body;
  EXPECT_EQ(record["component"], "operator");
  EXPECT_EQ(record["version"], "v0.1.0");
  EXPECT_EQ(record["platform"], "linux/amd64");
  EXPECT_EQ(record["goVersion"].get<std::string>().substr(0, 4), "g++ ");
  httplib::Client c("127.0.0.1", op.metrics_port);
  // A POST must be refused with 405 and an Allow header listing only GET and HEAD.
  auto post = c.Post("/version", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");

  // The ConfigMap, with every key.
  std::optional<nlohmann::json> cm;
  // The ConfigMap is published asynchronously, so it is polled for up to 20 s. cm keeps the last
  // lookup and is non-empty once the assertion passes.
  ASSERT_TRUE(Eventually([&] {
    cm = GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-operator-info"});
    return cm.has_value();
  }, seconds(20)));
  for (const char* key : {"component", "version", "commit", "buildDate", "goVersion", "platform",
                          "tags", "pod", "updatedAt"}) {
    EXPECT_TRUE((*cm)["data"].contains(key)) << key;
  }
  EXPECT_EQ((*cm)["data"]["pod"], "op-a");
  EXPECT_EQ((*cm)["data"]["version"], "v0.1.0");
  EXPECT_EQ((*cm)["metadata"]["labels"]["app.kubernetes.io/part-of"], "tavrin");

  // The lease names this replica.
  ASSERT_TRUE(Eventually([&] {
    // rfind(x, 0) == 0 is a prefix test; the holder only has to begin with the replica name.
    auto h = LeaseHolder();
    return h && h->rfind("op-a", 0) == 0;
  }, seconds(20)));
}

TEST_F(OperatorAgainstCluster, PublishesBuildInfoOnceTheNamespaceAppears) {
  Replica& op = StartOperator("op-late");
  ASSERT_TRUE(Eventually([&] { return Ready(op); }, seconds(30))) << op.proc->Err();
  // Waiting 2 s before creating the namespace lets at least one publish attempt fail, and the log
  // check at the end relies on that.
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  // Retries come at 1, 2, 4, 8 ... s: within 20 s the next one has succeeded.
  EXPECT_TRUE(Eventually([&] {
    return GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-operator-info"}).has_value();
  }, seconds(20))) << op.proc->Err();
  // The log must show an early failure, proving that the ConfigMap came from a retry.
  EXPECT_NE(op.proc->Err().find("cannot publish build info yet"), std::string::npos);
}

TEST_F(OperatorAgainstCluster, StandbyTakesOverWhenTheLeaderIsKilled) {
  ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  Replica& a = StartOperator("op-a", {"--leader-elect"});
  // b starts only after a lease holder exists, so a has won the election before b competes.
  ASSERT_TRUE(Eventually([&] { auto h = LeaseHolder(); return h && !h->empty(); }, seconds(30)))
      << a.proc->Err();
  Replica& b = StartOperator("op-b", {"--leader-elect"});
  Replica* first = replicas_[0];
  Replica* second = replicas_[1];
  // b must become ready while a holds the lease, so readiness here does not wait for leadership.
  ASSERT_TRUE(Eventually([&] { return Ready(*second); }, seconds(30))) << b.proc->Err();
  const std::string leader = LeaseHolder().value_or("");
  ASSERT_EQ(leader.rfind("op-a", 0), 0u) << leader;
  // After 3 s the holder must still be op-a; the standby must not take the lease while the leader
  // is alive.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(LeaseHolder().value_or("").rfind("op-a", 0), 0u);  // still one leader

  // SIGKILL gives a no chance to release the lease, so b can only take it over through the
  // election, within 20 s.
  first->proc->Kill(SIGKILL);
  const auto killed = Clock::now();
  EXPECT_TRUE(Eventually([&] {
    auto h = LeaseHolder();
    return h && h->rfind("op-b", 0) == 0;
  }, seconds(20))) << second->proc->Err();
  // The takeover time is only logged, never asserted.
  std::cerr << "takeover after "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - killed).count() << " ms\n";
}

TEST_F(OperatorAgainstCluster, SigtermExitsZeroAndReleasesTheLease) {
  ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  Replica& op = StartOperator("op-a", {"--leader-elect"});
  ASSERT_TRUE(Eventually([&] {
    auto h = LeaseHolder();
    return h && h->rfind("op-a", 0) == 0;
  }, seconds(30))) << op.proc->Err();
  op.proc->Kill(SIGTERM);
  // Wait returns an empty optional if the process has not exited within 10 s.
  std::optional<int> status = op.proc->Wait(seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0) << op.proc->Err();
  // value_or("?") makes a missing lease fail. Only a lease that still exists with an empty holder
  // passes, meaning a released it on exit.
  EXPECT_EQ(LeaseHolder().value_or("?"), "");
}

TEST_F(OperatorAgainstCluster, PortInUseFailsTheStartWithExitOne) {
  // No leader election here: the test is about ports, and only one replica runs long.
  Replica& a = StartOperator("op-a");
  ASSERT_TRUE(Eventually([&] { return Ready(a); }, seconds(30))) << a.proc->Err();
  const int metrics_port = a.metrics_port;
  const int probe_port = a.probe_port;

  // A second operator on either port of the first one stops at once.
  struct Case {
    const char* name;
    int metrics_port;
    int probe_port;
    int taken;
  } cases[] = {
      {"metrics port taken", metrics_port, FreePort(), metrics_port},
      {"probe port taken", FreePort(), probe_port, probe_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listen = "listen on 127.0.0.1:" + std::to_string(c.taken) + ": address already in use";
    std::string out, err;
    // The binary is run directly to completion rather than through StartOperator, so it never
    // joins replicas_. HOSTNAME sets its name to op-b.
    const int status = RunToEnd({OperatorBin(), "--kubeconfig", cluster_->operator_kubeconfig().string(), "--metrics-bind-address",
                                 "127.0.0.1:" + std::to_string(c.metrics_port), "--health-probe-bind-address",
                                 "127.0.0.1:" + std::to_string(c.probe_port), "--watch-sandboxes=false"},
                                dir_, &out, &err, {"HOSTNAME=op-b"});
    // Exit status 1 separates a failed start from a bad command line, which exits 2.
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(listen), std::string::npos) << err;
  }
  // The first one still answers on both, alone.
  EXPECT_TRUE(Ready(a));
  auto metrics = Get(metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);

  // So does a local cluster on the port of the running API server.
  const std::string server = cluster_->server();
  const int cluster_port = std::stoi(server.substr(server.rfind(':') + 1));
  std::string out, err;
  EXPECT_EQ(RunToEnd({e2e::BinDir() + "/tavrin-devcluster", "--listen", "127.0.0.1:" + std::to_string(cluster_port), "--crds",
                      e2e::SourceDir() + "/deploy/crds", "--kubeconfig-out", (dir_ / "second-kubeconfig").string(),
                      "--data-dir", (dir_ / "second-cluster").string()},
                     dir_, &out, &err),
            1)
      << err;
  EXPECT_NE(err.find("listen on 127.0.0.1:" + std::to_string(cluster_port) + ": address already in use"),
            std::string::npos)
      << err;
  // A devcluster that fails to listen must not write its kubeconfig, and the running cluster must
  // still answer kubectl.
  EXPECT_FALSE(fs::exists(dir_ / "second-kubeconfig"));
  EXPECT_EQ(Kubectl({"get", "namespaces"}), 0);
}

}  // namespace
