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
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string BinDir() { return Env("TAVRIN_BIN_DIR", "build/bin"); }
std::string SourceDir() { return Env("TAVRIN_SOURCE_DIR", "."); }
std::string OperatorBin() { return BinDir() + "/tavrin-operator"; }
std::string DevclusterBin() { return BinDir() + "/tavrin-devcluster"; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its output in files; killed when the handle goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& out_dir, std::string name,
          std::vector<std::string> env = {})
      : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  Process(const Process&) = delete;
  ~Process() { Kill(SIGKILL); }

  void Kill(int sig) {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, sig);
      if (sig == SIGKILL) Wait(seconds(10));
    }
  }
  // The exit status (or 128+signal) once it ended within `limit`.
  std::optional<int> Wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return status_;
  }
  bool Running() { return !Wait(Clock::duration::zero()).has_value(); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs to completion; returns the exit status and fills the outputs.
int RunToEnd(std::vector<std::string> argv, const fs::path& dir, std::string* out = nullptr,
        std::string* err = nullptr, std::vector<std::string> env = {}) {
  static int n = 0;
  Process p(std::move(argv), dir, "run" + std::to_string(++n), std::move(env));
  std::optional<int> st = p.Wait(seconds(60));
  if (out) *out = p.Out();
  if (err) *err = p.Err();
  return st.value_or(-1);
}

bool Eventually(const std::function<bool()>& f, Clock::duration limit,
                milliseconds step = milliseconds(100)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

fs::path TempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("tavrin-e2e-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// ---------------------------------------------------------------------------
// The command line alone.

class OperatorCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(OperatorBin())) GTEST_SKIP() << "no " << OperatorBin();
    dir_ = TempDir("cmdline");
  }
  fs::path dir_;
};

TEST_F(OperatorCommandLine, VersionQueryPrintsTheVersionAndExitsZero) {
  for (std::string arg : {"version", "--version", "-version"}) {
    SCOPED_TRACE(arg);
    std::string out, err;
    EXPECT_EQ(RunToEnd({OperatorBin(), arg}, dir_, &out, &err), 0) << err;
    EXPECT_EQ(out, "v0.1.0\n");
  }
}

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
    SCOPED_TRACE(argv.back());
    std::string out, err;
    EXPECT_EQ(RunToEnd(argv, dir_, &out, &err), 2) << err;
    if (!c.want_err.empty()) {
      EXPECT_EQ(err.substr(0, c.want_err.size()), c.want_err) << err;
    }
    EXPECT_EQ(err.find("Usage of ") != std::string::npos, c.usage) << err;
  }
}

// ---------------------------------------------------------------------------
// Against the local cluster.

class OperatorAgainstCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(OperatorBin())) GTEST_SKIP() << "no " << OperatorBin();
    if (!fs::exists(DevclusterBin())) GTEST_SKIP() << "no " << DevclusterBin();
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    kubeconfig_ = dir_ / "kubeconfig";
    cluster_port_ = FreePort();
    cluster_ = std::make_unique<Process>(
        std::vector<std::string>{DevclusterBin(), "--listen", "127.0.0.1:" + std::to_string(cluster_port_),
                                 "--crds", SourceDir() + "/deploy/crds", "--kubeconfig-out",
                                 kubeconfig_.string(), "--data-dir", (dir_ / "cluster").string()},
        dir_, "devcluster");
    ASSERT_TRUE(Eventually([&] { return fs::exists(kubeconfig_); }, seconds(30)))
        << cluster_->Err();
  }
  void TearDown() override {
    operators_.clear();
    if (cluster_) {
      cluster_->Kill(SIGTERM);
      cluster_->Wait(seconds(10));
    }
  }

  int Kubectl(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/kubectl", "--kubeconfig", kubeconfig_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    int rc = RunToEnd(argv, dir_, out, &err);
    if (rc != 0) std::cerr << "kubectl failed: " << err;
    return rc;
  }
  std::optional<nlohmann::json> GetJson(std::vector<std::string> args) {
    std::string out;
    args.insert(args.end(), {"-o", "json"});
    if (Kubectl(args, &out) != 0) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  struct Replica {
    std::unique_ptr<Process> proc;
    int metrics_port;
    int probe_port;
    std::string name;
  };
  Replica& StartOperator(std::string name, std::vector<std::string> extra = {}) {
    Replica r;
    r.name = name;
    r.metrics_port = FreePort();
    r.probe_port = FreePort();
    std::vector<std::string> argv = {
        OperatorBin(),
        "--kubeconfig", kubeconfig_.string(),
        "--metrics-bind-address", "127.0.0.1:" + std::to_string(r.metrics_port),
        "--health-probe-bind-address", "127.0.0.1:" + std::to_string(r.probe_port),
        "--watch-sandboxes=false",
    };
    argv.insert(argv.end(), extra.begin(), extra.end());
    r.proc = std::make_unique<Process>(argv, dir_, name,
                                       std::vector<std::string>{"HOSTNAME=" + name});
    operators_.push_back(std::move(r));
    return operators_.back();
  }
  static httplib::Result Get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c.Get(path);
  }
  static bool Ready(const Replica& r) {
    auto res = Get(r.probe_port, "/readyz");
    return res && res->status == 200;
  }
  std::optional<std::string> LeaseHolder() {
    auto lease = GetJson({"-n", "tavrin-system", "get", "lease", "tavrin-operator.tavrin.internal"});
    if (!lease) return std::nullopt;
    return lease->value("/spec/holderIdentity"_json_pointer, std::string());
  }

  fs::path dir_;
  fs::path kubeconfig_;
  int cluster_port_ = 0;
  std::unique_ptr<Process> cluster_;
  std::vector<Replica> operators_;
};

TEST_F(OperatorAgainstCluster, ServesProbesMetricsVersionAndPublishesBuildInfo) {
  ASSERT_EQ(Kubectl({"create", "namespace", "tavrin-system"}), 0);
  Replica& op = StartOperator("op-a", {"--leader-elect"});
  ASSERT_TRUE(Eventually([&] { return Ready(op); }, seconds(30))) << op.proc->Err();
  auto healthz = Get(op.probe_port, "/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);

  // /metrics: parsed by the Prometheus client library; every catalogue family present.
  auto metrics = Get(op.metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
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
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fams.contains(name)) << metrics->body;
    EXPECT_EQ(fams[name]["type"], type);
    EXPECT_FALSE(fams[name]["help"].get<std::string>().empty());
  }
  std::vector<double> mint_buckets;
  for (const auto& s : fams["tavrin_token_mint_seconds"]["samples"]) {
    if (s[0] == "tavrin_token_mint_seconds_bucket") {
      mint_buckets.push_back(std::stod(s[1]["le"].get<std::string>()));
    }
  }
  EXPECT_EQ(mint_buckets, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                               std::numeric_limits<double>::infinity()}));
  const auto& build = fams["tavrin_build_info"]["samples"];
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
  auto post = c.Post("/version", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");

  // The ConfigMap, with every key.
  std::optional<nlohmann::json> cm;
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
    auto h = LeaseHolder();
    return h && h->rfind("op-a", 0) == 0;
  }, seconds(20)));
}

TEST_F(OperatorAgainstCluster, PublishesBuildInfoOnceTheNamespaceAppears) {
  Replica& op = StartOperator("op-late");
  ASSERT_TRUE(Eventually([&] { return Ready(op); }, seconds(30))) << op.proc->Err();
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(Kubectl({"create", "namespace", "tavrin-system"}), 0);
  // Retries come at 1, 2, 4, 8 ... s: within 20 s the next one has succeeded.
  EXPECT_TRUE(Eventually([&] {
    return GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-operator-info"}).has_value();
  }, seconds(20))) << op.proc->Err();
  EXPECT_NE(op.proc->Err().find("cannot publish build info yet"), std::string::npos);
}

TEST_F(OperatorAgainstCluster, StandbyTakesOverWhenTheLeaderIsKilled) {
  ASSERT_EQ(Kubectl({"create", "namespace", "tavrin-system"}), 0);
  Replica& a = StartOperator("op-a", {"--leader-elect"});
  ASSERT_TRUE(Eventually([&] { auto h = LeaseHolder(); return h && !h->empty(); }, seconds(30)))
      << a.proc->Err();
  Replica& b = StartOperator("op-b", {"--leader-elect"});
  Replica* first = &operators_[0];
  Replica* second = &operators_[1];
  ASSERT_TRUE(Eventually([&] { return Ready(*second); }, seconds(30))) << b.proc->Err();
  const std::string leader = LeaseHolder().value_or("");
  ASSERT_EQ(leader.rfind("op-a", 0), 0u) << leader;
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(LeaseHolder().value_or("").rfind("op-a", 0), 0u);  // still one leader

  first->proc->Kill(SIGKILL);
  const auto killed = Clock::now();
  EXPECT_TRUE(Eventually([&] {
    auto h = LeaseHolder();
    return h && h->rfind("op-b", 0) == 0;
  }, seconds(20))) << second->proc->Err();
  std::cerr << "takeover after "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - killed).count() << " ms\n";
}

TEST_F(OperatorAgainstCluster, SigtermExitsZeroAndReleasesTheLease) {
  ASSERT_EQ(Kubectl({"create", "namespace", "tavrin-system"}), 0);
  Replica& op = StartOperator("op-a", {"--leader-elect"});
  ASSERT_TRUE(Eventually([&] {
    auto h = LeaseHolder();
    return h && h->rfind("op-a", 0) == 0;
  }, seconds(30))) << op.proc->Err();
  op.proc->Kill(SIGTERM);
  std::optional<int> status = op.proc->Wait(seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0) << op.proc->Err();
  EXPECT_EQ(LeaseHolder().value_or("?"), "");
}

TEST_F(OperatorAgainstCluster, PortInUseFailsTheStartWithExitOne) {
  Replica& a = StartOperator("op-a");
  ASSERT_TRUE(Eventually([&] { return Ready(a); }, seconds(30))) << a.proc->Err();
  const int metrics_port = operators_[0].metrics_port;
  const int probe_port = operators_[0].probe_port;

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
    const int status = RunToEnd({OperatorBin(), "--kubeconfig", kubeconfig_.string(), "--metrics-bind-address",
                                 "127.0.0.1:" + std::to_string(c.metrics_port), "--health-probe-bind-address",
                                 "127.0.0.1:" + std::to_string(c.probe_port), "--watch-sandboxes=false"},
                                dir_, &out, &err, {"HOSTNAME=op-b"});
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(listen), std::string::npos) << err;
  }
  // The first one still answers on both, alone.
  EXPECT_TRUE(Ready(operators_[0]));
  auto metrics = Get(metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);

  // So does a second local cluster on the port of the running one.
  std::string out, err;
  EXPECT_EQ(RunToEnd({DevclusterBin(), "--listen", "127.0.0.1:" + std::to_string(cluster_port_), "--crds",
                      SourceDir() + "/deploy/crds", "--kubeconfig-out", (dir_ / "second-kubeconfig").string(),
                      "--data-dir", (dir_ / "second-cluster").string()},
                     dir_, &out, &err),
            1)
      << err;
  EXPECT_NE(err.find("listen on 127.0.0.1:" + std::to_string(cluster_port_) + ": address already in use"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "second-kubeconfig"));
  EXPECT_EQ(Kubectl({"get", "namespaces"}), 0);
}

}  // namespace
