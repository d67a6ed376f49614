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

#include "kube/config.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/rest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Out {
  int code = -1;
  std::string text;
};

Out Sh(const std::string& cmd) {
  Out r;
  FILE* p = popen(("timeout 60 sh -c " + ShellQuote(cmd) + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
  const int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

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

class RuntimeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* bin = std::getenv("TAVRIN_BIN_DIR");
    if (!bin || Sh("command -v kubectl").code != 0) {
      skip_ = true;
      return;
    }
    bin_ = bin;
    char tmpl[] = "/tmp/runtime-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "crds");
    std::ofstream(dir_ / "crds" / "widget.yaml") << kWidgetCrd;
    kubeconfig_ = (dir_ / "kubeconfig").string();
    server_pid_ = Spawn({bin_ + "/tavrin-devcluster", "--listen", "127.0.0.1:0", "--kubeconfig-out", kubeconfig_,
                         "--data-dir", (dir_ / "data").string(), "--crds", (dir_ / "crds").string(),
                         "--fault-watch-cut-after", "3"},
                        dir_ / "server.log");
    ASSERT_TRUE(Eventually([] { return fs::exists(kubeconfig_) && fs::file_size(kubeconfig_) > 0; }, 30s))
        << ReadFile(dir_ / "server.log");
    std::this_thread::sleep_for(200ms);
  }
  static void TearDownTestSuite() {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      if (WaitExit(server_pid_, 10s) < 0) kill(server_pid_, SIGKILL);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "kubectl or TAVRIN_BIN_DIR missing";
  }
  void TearDown() override {
    for (pid_t p : managers_) {
      kill(p, SIGKILL);
      WaitExit(p, 5s);
    }
  }

  static Out Kubectl(const std::string& args) {
    return Sh("KUBECACHEDIR=" + ShellQuote((dir_ / "cache").string()) + " kubectl --kubeconfig " +
              ShellQuote(kubeconfig_) + " " + args);
  }
  static Out Apply(const std::string& yaml) {
    const fs::path f = dir_ / ("apply-" + std::to_string(++applies_) + ".yaml");
    std::ofstream(f) << yaml;
    return Kubectl("apply -f " + ShellQuote(f.string()));
  }
  pid_t StartManager(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {bin_ + "/runtime_toy_manager", "--kubeconfig", kubeconfig_, "--id", id};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t p = Spawn(argv, dir_ / (id + ".log"));
    managers_.push_back(p);
    return p;
  }
  static std::string Log(const std::string& id) { return ReadFile(dir_ / (id + ".log")); }
  static Json Get(const std::string& what) {
    Out r = Kubectl("get " + what + " -o json");
    if (r.code != 0) return Json();
    Json j = Json::parse(r.text, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  static std::int64_t Observed(const std::string& widget) {
    Json w = Get("widget " + widget);
    if (!w.is_object() || !w.contains("status")) return 0;
    return w["status"].value("observedGeneration", std::int64_t{0});
  }
  // Passes of the toy's reconcile over `widget`, from its log.
  static int Passes(const std::string& id, const std::string& widget) {
    const std::string log = Log(id), needle = "RECONCILE " + widget + "\n";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  static std::string OutColor(const std::string& widget) {
    Json cm = Get("configmap " + widget + "-out");
    if (!cm.is_object() || !cm.contains("data")) return "";
    return cm["data"].value("color", "");
  }
  // The kubeconfig's fields (the local cluster writes them inline).
  static kube::RestConfig Config() {
    kube::LoadOptions o;
    o.kubeconfig = kubeconfig_;
    return *kube::LoadConfig(o);
  }

  static inline bool skip_ = false;
  static inline std::string bin_;
  static inline fs::path dir_;
  static inline std::string kubeconfig_;
  static inline pid_t server_pid_ = -1;
  static inline int applies_ = 0;
  std::vector<pid_t> managers_;
};

TEST_F(RuntimeE2E, ToyControllerReconcilesOwnsAndFiltersStatusEdits) {
  StartManager("solo", {"--metrics", "127.0.0.1:0"});
  ASSERT_EQ(Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: w1, namespace: default}\n"
                  "spec: {color: red}\n").code, 0);
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "red" && Observed("w1") == 1; })) << Log("solo");
  std::this_thread::sleep_for(1s);  // settle: the owned ConfigMap's own events
  const int settled = Passes("solo", "w1");
  EXPECT_GE(settled, 1);

  // A status-only edit keeps the generation: no new pass.
  ASSERT_EQ(Kubectl("patch widget w1 --subresource=status --type=merge -p '{\"status\":{\"note\":\"x\"}}'").code, 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Passes("solo", "w1"), settled);

  // A spec edit is reconciled.
  ASSERT_EQ(Kubectl("patch widget w1 --type=merge -p '{\"spec\":{\"color\":\"blue\"}}'").code, 0);
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "blue" && Observed("w1") == 2; })) << Log("solo");
  EXPECT_GT(Passes("solo", "w1"), settled);

  // Tampering with the owned ConfigMap enqueues its owner, which restores it.
  ASSERT_EQ(Kubectl("patch configmap w1-out --type=merge -p '{\"data\":{\"color\":\"green\"}}'").code, 0);
  ASSERT_TRUE(Eventually([] { return OutColor("w1") == "blue"; })) << Log("solo");
}

TEST_F(RuntimeE2E, CutWatchesLoseNoEvent) {
  StartManager("burst");
  std::string yaml;
  for (int i = 0; i < 25; ++i) {
    yaml += "---\napiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: b" + std::to_string(i) +
            ", namespace: default}\nspec: {color: c" + std::to_string(i) + "}\n";
  }
  ASSERT_EQ(Apply(yaml).code, 0);
  ASSERT_TRUE(Eventually(
      [] {
        Json list = Get("configmaps");
        if (!list.is_object()) return false;
        int n = 0;
        for (const auto& cm : list["items"]) {
          const std::string name = cm["metadata"]["name"];
          if (name.size() > 4 && name[0] == 'b' && name.substr(name.size() - 4) == "-out") ++n;
        }
        return n == 25;
      },
      40s))
      << Log("burst");
  for (int i = 0; i < 25; i += 6) EXPECT_EQ(OutColor("b" + std::to_string(i)), "c" + std::to_string(i));
}

TEST_F(RuntimeE2E, OneLeaderAndTakeoverAfterKill) {
  const std::vector<std::string> le = {"--leader-elect", "--lease-ms", "3000", "--renew-ms", "2000", "--retry-ms", "500"};
  pid_t a = StartManager("le-a", le);
  ASSERT_TRUE(Eventually([] { return Log("le-a").find("LEADING le-a") != std::string::npos; })) << Log("le-a");
  StartManager("le-b", le);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Log("le-b").find("LEADING"), std::string::npos) << "two leaders";
  kill(a, SIGKILL);  // no release: the other waits for the lease to expire
  WaitExit(a, 5s);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([] { return Log("le-b").find("LEADING le-b") != std::string::npos; }, 15s)) << Log("le-b");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  // Lease 3 s plus one retry period with jitter (up to 2.2 x 0.5 s) and polling.
  EXPECT_LE(took.count(), 3000 + 1100 + 600) << took.count();
}

TEST_F(RuntimeE2E, SigtermStopsCleanlyAndReleasesTheLease) {
  const std::vector<std::string> le = {"--leader-elect", "--lease-ms", "15000", "--renew-ms", "10000", "--retry-ms",
                                       "500"};
  pid_t a = StartManager("term-a", le);
  ASSERT_TRUE(Eventually([] { return Log("term-a").find("LEADING term-a") != std::string::npos; })) << Log("term-a");
  StartManager("term-b", le);
  std::this_thread::sleep_for(1s);
  const auto t0 = std::chrono::steady_clock::now();
  kill(a, SIGTERM);
  EXPECT_EQ(WaitExit(a, 10s), 0) << Log("term-a");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(Log("term-a").find("STOPPED term-a"), std::string::npos);
  // The released lease is taken well before its 15 s would run out.
  ASSERT_TRUE(Eventually([] { return Log("term-b").find("LEADING term-b") != std::string::npos; }, 5s))
      << Log("term-b");
}

TEST_F(RuntimeE2E, MetricsParseWithPrometheusParser) {
  StartManager("metrics", {"--metrics", "127.0.0.1:0", "--probe", "127.0.0.1:0"});
  ASSERT_EQ(Apply("apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata: {name: m1, namespace: default}\n"
                  "spec: {color: red}\n").code, 0);
  ASSERT_TRUE(Eventually([] { return Observed("m1") >= 1; })) << Log("metrics");
  // The port is in the manager's log line "Serving metrics server".
  std::string log = Log("metrics");
  auto at = log.find("Serving metrics server");
  ASSERT_NE(at, std::string::npos) << log;
  auto port_at = log.find("\"port\":", at);
  ASSERT_NE(port_at, std::string::npos) << log;
  const int port = std::atoi(log.c_str() + port_at + 7);
  const fs::path text = dir_ / "metrics.txt";
  ASSERT_EQ(Sh("curl -sf http://127.0.0.1:" + std::to_string(port) + "/metrics -o " + ShellQuote(text.string())).code,
            0);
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
  std::ofstream(dir_ / "parse.py") << script;
  Out r = Sh("/usr/bin/python3 " + ShellQuote((dir_ / "parse.py").string()) + " " + ShellQuote(text.string()));
  EXPECT_EQ(r.code, 0) << r.text << "\n" << ReadFile(text);
}

TEST_F(RuntimeE2E, WrongCaIsRefusedAndMissingTokenIsUnauthorized) {
  kube::RestConfig good = Config();
  {
    auto client = kube::RestClient::New(good);
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->Get(kube::Namespace::GetResource(), "", "default"));
  }
  kube::RestConfig wrong_ca = good;
  wrong_ca.ca_data.clear();
  wrong_ca.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // public roots, not the cluster's CA
  auto refused = kube::RestClient::New(wrong_ca);
  ASSERT_TRUE(refused) << refused.error().message;
  auto r = (*refused)->Get(kube::Namespace::GetResource(), "", "default");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;

  kube::RestConfig no_token = good;
  no_token.bearer_token.clear();
  no_token.bearer_token_file.clear();
  auto anon = kube::RestClient::New(no_token);
  ASSERT_TRUE(anon);
  auto denied = (*anon)->Get(kube::Namespace::GetResource(), "", "default");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(kube::IsUnauthorized(denied.error())) << denied.error().message;
  EXPECT_EQ(denied.error().code, 401);
  EXPECT_FALSE(denied.error().message.empty());
}

}  // namespace
