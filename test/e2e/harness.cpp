/*
 * Runs end-to-end tests against a local devcluster or, when TAVRIN_E2E_CLUSTER is "real", a real
 * control plane. The cluster, operators and standins run as child processes, each writing its
 * stdout and stderr to its own files in the test folder, and the cluster is driven with kubectl.
 * Cluster::Start must run first: it writes and reads the kubeconfig that Kubectl, GetJson, Apply
 * and the operators rely on. StartStandins with service flags sets the URLs and token that
 * StartOperator later passes on, so it has to come before it. Waiting is done by polling with
 * Eventually, and folders are removed on destruction only when their owner passed.
 */
#include "test/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An unset variable and one set to the empty string both give the fallback.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string BinDir() { return Env("TAVRIN_BIN_DIR", "build/bin"); }

// Only the exact value "real" selects the real control plane; any other value means the
// devcluster.
bool RealCluster() { return Env("TAVRIN_E2E_CLUSTER") == "real"; }

namespace {
std::string K8sBinDir() { return Env("TAVRIN_K8S_BIN_DIR", "build/k8s/bin"); }
}  // namespace

// Returns a message naming the first missing binary, or "" when everything is present. The real
// control-plane binaries are checked only in real mode, and kubectl is checked in both modes.
std::string MissingPrerequisites() {
  for (const char* bin : {"/tavrin-operator", "/tavrin-devcluster", "/k8s-control-plane"}) {
    if (!fs::exists(BinDir() + bin)) return "no " + BinDir() + bin;
  }
  if (RealCluster()) {
    for (const char* bin : {"/etcd", "/kube-apiserver", "/kube-controller-manager", "/kubectl"}) {
      if (!fs::exists(K8sBinDir() + bin)) {
        return "no " + K8sBinDir() + bin + ": run `make k8s` to build the real control plane";
      }
    }
  }
  if (KubectlPath().empty()) {
    return "no kubectl: run `make k8s` (it builds one into build/k8s/bin) or put one on PATH";
  }
  return "";
}

std::string KubectlPath() {
  // Resolved once per process and cached. The kubectl in the k8s build directory wins over any
  // kubectl on PATH.
  static const std::string path = [] {
    if (const std::string dir = K8sBinDir(); fs::exists(dir + "/kubectl")) return dir + "/kubectl";
    std::string path_env = Env("PATH");
    // The loop runs while start <= size so that the segment after the last ':' is visited. Empty
    // segments are skipped: for PATH "/a::/b" it checks /a/kubectl and then /b/kubectl.
    for (std::size_t start = 0; start <= path_env.size();) {
      std::size_t end = path_env.find(':', start);
      if (end == std::string::npos) end = path_env.size();
      const fs::path candidate = fs::path(path_env.substr(start, end - start)) / "kubectl";
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    // The empty path is what MissingPrerequisites reports as "no kubectl".
    return std::string();
  }();
  return path;
}
std::string SourceDir() { return Env("TAVRIN_SOURCE_DIR", "."); }

std::string ReadFile(const fs::path& p) {
  // Binary mode, so the bytes come back exactly as written.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Forks. The child sends its stdout and stderr to <name>.out and <name>.err in out_dir, adds env
// to the inherited environment and runs argv. The parent returns at once without waiting for the
// child.
Process::Process(std::vector<std::string> argv, const fs::path& out_dir, std::string name,
                 std::vector<std::string> env)
    : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
  // Taken before fork so the child can tell whether its parent died before the death signal was
  // set up.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads its own process group.
    setpgid(0, 0);
    // Nothing outlives a test process that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the death signal would never come, so the child
    // quits.
    if (getppid() != parent) _exit(127);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps pointers into the child's copies of the strings, which stay valid until exec
    // replaces the image.
    for (std::string& kv : env) putenv(kv.data());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path to the binary.
    execv(args[0], args.data());
    // Reached only when exec fails; Wait then reports 127 as the exit status.
    _exit(127);
  }
}

// Kills the process and reaps it, waiting up to 10 seconds.
Process::~Process() { Kill(SIGKILL); }

void Process::Kill(int sig) {
  // A process already reaped is not signalled again. Only SIGKILL waits; SIGTERM returns at once
  // so the caller can choose its own grace period.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, sig);
    if (sig == SIGKILL) Wait(seconds(10));
  }
}

// Polls waitpid every 20 ms until the child exits or the deadline passes. The status is cached, so
// later calls return at once.
std::optional<int> Process::Wait(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_ && pid_ > 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Shell-style status: the exit code, or 128 plus the signal number, so death by SIGKILL
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return status_;
}

// A zero limit makes Wait check once without sleeping; a child that has exited is reaped as a side
// effect.
bool Process::Running() { return !Wait(Clock::duration::zero()).has_value(); }
std::string Process::Out() const { return ReadFile(out_); }
std::string Process::Err() const { return ReadFile(err_); }

int RunToEnd(std::vector<std::string> argv, const fs::path& dir, std::string* out,
             std::string* err, std::vector<std::string> env, Clock::duration limit) {
  // Numbered names (run1, run2, ...) give every kubectl run its own output files, so earlier logs
  // are kept.
  static int n = 0;
  Process p(std::move(argv), dir, "run" + std::to_string(++n), std::move(env));
  std::optional<int> st = p.Wait(limit);
  if (out) *out = p.Out();
  if (err) *err = p.Err();
  // -1 when the command did not finish within limit; the Process destructor then kills it.
  return st.value_or(-1);
}

// Calls f until it returns true, sleeping step between calls. After the deadline f gets one last
// call, so a condition that became true during the final sleep still counts, and a zero limit
// still calls f once.
bool Eventually(const std::function<bool()>& f, Clock::duration limit, milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

int FreePort() {
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
  // before the socket is closed.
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
  std::string clean;
  // Every character other than an ASCII letter, digit or '-' becomes '_': "a/b.c" gives "a_b_c".
  for (char c : name) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  fs::path d = fs::temp_directory_path() /
               ("tavrin-e2e-" + clean + (RealCluster() ? "-real-" : "-") + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  // Named up front too: a test killed on a timeout or a crash never gets to
  // say which folder it kept.
  std::cerr << "e2e: folder " << d.string() << "\n";
  return d;
}

namespace {
// Whether whoever owns a folder going away now has failed: inside a test
// (its body, teardown or fixture destructor), that test alone; in a suite's
// teardown, where suite-wide folders go, any test of the suite or the suite's
// own set-up and teardown; after every suite, the whole run.
bool OwnerFailed() {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  // current_test_info is set only while a test runs, and HasFailure then covers that test alone.
  if (unit->current_test_info() != nullptr) return ::testing::Test::HasFailure();
  if (const ::testing::TestSuite* suite = unit->current_test_suite()) return suite->Failed();
  return unit->Failed();
}

// Removes a test's folder when the test passed; names it when it failed.
void RemoveUnlessFailed(const fs::path& dir) {
  // An empty path means there is no folder to remove.
  if (dir.empty()) return;
  if (OwnerFailed()) {
    std::cerr << "e2e: kept " << dir.string() << " (logs, kubeconfigs) of the failed test\n";
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  fs::remove_all(dir, ec);
}

// The value of `key: value` on its first line in a kubeconfig.
std::string KubeconfigValue(const std::string& text, const std::string& key) {
  // Finds the first "key: " anywhere in the text, not only at the start of a line, and returns ""
  // when it is absent.
  const std::size_t at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  const std::size_t begin = at + key.size() + 2;
  // With no newline after the value, find returns npos and substr takes the rest of the text.
  return text.substr(begin, text.find('\n', begin) - begin);
}
}  // namespace

TestDir::~TestDir() { RemoveUnlessFailed(dir_); }

Cluster::Cluster(fs::path dir, Target target) : dir_(std::move(dir)), target_(target) {}

// Operators and standins are killed and reaped, then the cluster is stopped, so no child still
// writes into the folder when it is removed.
Cluster::~Cluster() {
  for (auto& op : operators_) {
    if (op->proc) op->proc->Kill(SIGKILL);
  }
  operators_.clear();
  for (auto& s : standins_) s->Kill(SIGKILL);
  standins_.clear();
  Stop();
  RemoveUnlessFailed(dir_);
}

// SIGTERM with 30 seconds to exit, then SIGKILL with 5 more. nullopt if no cluster was started or
// it still has not exited.
std::optional<int> Cluster::Stop() {
  if (!cluster_) return std::nullopt;
  cluster_->Kill(SIGTERM);
  std::optional<int> status = cluster_->Wait(seconds(30));
  if (!status) {
    cluster_->Kill(SIGKILL);
    status = cluster_->Wait(seconds(5));
  }
  return status;
}

bool Cluster::Start(std::string* why, const Options& options) {
  kubeconfig_ = dir_ / "kubeconfig";
  std::vector<std::string> argv;
  // Real mode writes a separate kubeconfig for the operator. The devcluster listens on a
  // kernel-chosen port and the operator shares the admin kubeconfig.
  if (real()) {
    operator_kubeconfig_ = dir_ / "operator.kubeconfig";
    argv = {BinDir() + "/k8s-control-plane", "--bin-dir", K8sBinDir(), "--data-dir",
            (dir_ / "cluster").string(), "--log-dir", (dir_ / "cluster-logs").string(),
            "--kubeconfig-out", kubeconfig_.string(), "--operator-kubeconfig-out",
            operator_kubeconfig_.string()};
  } else {
    operator_kubeconfig_ = kubeconfig_;
    argv = {BinDir() + "/tavrin-devcluster", "--listen", "127.0.0.1:0", "--kubeconfig-out",
            kubeconfig_.string(), "--data-dir", (dir_ / "cluster").string()};
    // local_flags apply only to the devcluster.
    argv.insert(argv.end(), options.local_flags.begin(), options.local_flags.end());
  }
  // Each CRD is passed as its own --crds pair.
  for (const std::string& crd : options.crds) argv.insert(argv.end(), {"--crds", crd});
  cluster_ = std::make_unique<Process>(argv, dir_, real() ? "control-plane" : "devcluster");
  // The kubeconfig is written once the server is ready.
  const bool written = Eventually([&] { return fs::exists(kubeconfig_) || !cluster_->Running(); },
                                  seconds(120), milliseconds(100));
  // Written but missing means the process died before writing the kubeconfig.
  if (!written || !fs::exists(kubeconfig_)) {
    if (why) *why = "the cluster did not start: " + cluster_->Err();
    return false;
  }
  const std::string text = ReadFile(kubeconfig_);
  server_ = KubeconfigValue(text, "server");
  token_ = KubeconfigValue(text, "token");
  // Real mode reads the CA path from the kubeconfig; the devcluster's CA is taken as ca.crt in its
  // data dir.
  ca_file_ = real() ? fs::path(KubeconfigValue(text, "certificate-authority"))
                           : dir_ / "cluster" / "ca.crt";
  const bool up = Eventually([&] { return Kubectl({"get", "--raw", "/readyz"}) == 0; }, seconds(30),
                             milliseconds(200));
  // On failure the cluster process is left running; the destructor stops it.
  if (!up && why) *why = cluster_->Err();
  if (up && real()) {
    // The operator's cluster-wide permissions; its namespaced ones come with
    // the tavrin-system namespace (CreateNamespace).
    for (const char* file : {"role.yaml", "role_binding.yaml"}) {
      std::string err;
      // Applies role.yaml before role_binding.yaml and stops at the first failure, with kubectl's
      // stderr in why.
      if (Kubectl({"apply", "-f", SourceDir() + "/deploy/rbac/" + file}, nullptr, &err) != 0) {
        if (why) *why = std::string("apply deploy/rbac/") + file + ": " + err;
        return false;
      }
    }
  }
  return up;
}

namespace {
// Returns -1 without running kubectl while the kubeconfig does not exist, as before Start.
int KubectlWith(const fs::path& kubeconfig, const fs::path& dir, std::vector<std::string> args,
                std::string* out, std::string* err) {
  if (!fs::exists(kubeconfig)) return -1;
  std::vector<std::string> argv = {KubectlPath(), "--kubeconfig", kubeconfig.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string e;
  // Each cluster keeps its own discovery cache.
  int rc = RunToEnd(argv, dir, out, &e, {"KUBECACHEDIR=" + (dir / "kube-cache").string()});
  if (err) *err = e;
  return rc;
}
}  // namespace

// Runs kubectl with the admin kubeconfig.
int Cluster::Kubectl(std::vector<std::string> args, std::string* out, std::string* err) {
  return KubectlWith(kubeconfig_, dir_, std::move(args), out, err);
}

// Runs kubectl with the operator's kubeconfig, the same file as the admin one on the devcluster.
int Cluster::KubectlAsOperator(std::vector<std::string> args, std::string* out, std::string* err) {
  return KubectlWith(operator_kubeconfig_, dir_, std::move(args), out, err);
}

// Returns the exit code of the first kubectl step that fails, so an existing namespace gives
// non-zero. In real mode, creating tavrin-system also applies the deploy/rbac kustomization.
int Cluster::CreateNamespace(const std::string& name) {
  std::string err;
  int rc = Kubectl({"create", "namespace", name}, nullptr, &err);
  if (rc != 0) {
    std::cerr << "kubectl create namespace " << name << ": " << err;
    return rc;
  }
  if (real() && name == "tavrin-system") {
    rc = Kubectl({"apply", "-k", SourceDir() + "/deploy/rbac"}, nullptr, &err);
    if (rc != 0) std::cerr << "kubectl apply -k deploy/rbac: " << err;
  }
  return rc;
}

std::optional<nlohmann::json> Cluster::GetJson(std::vector<std::string> args) {
  std::string out;
  args.insert(args.end(), {"-o", "json"});
  if (Kubectl(args, &out) != 0) return std::nullopt;
  // Parsing without exceptions turns bad output into a discarded value, and so into nullopt.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

int Cluster::Apply(const std::string& yaml) {
  // Each call writes a new numbered file, which stays in the folder for later inspection.
  const fs::path file = dir_ / ("apply" + std::to_string(++applies_) + ".yaml");
  std::ofstream(file) << yaml;
  return Kubectl({"apply", "-f", file.string()});
}

Cluster::Operator& Cluster::StartOperator(const std::string& name, std::vector<std::string> extra) {
  // Ports are chosen before the operator starts so Metric and the probes know where to reach it.
  const int metrics_port = FreePort(), probe_port = FreePort();
  std::vector<std::string> flags = {
      "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics_port),
      "--health-probe-bind-address", "127.0.0.1:" + std::to_string(probe_port),
      "--watch-sandboxes=false",
      "--leader-elect",
  };
  // Broker, attestation and usage flags come from an earlier StartStandins; extra is appended
  // after them.
  const std::vector<std::string> services = ServiceFlags();
  flags.insert(flags.end(), services.begin(), services.end());
  flags.insert(flags.end(), extra.begin(), extra.end());
  Operator& op = StartOperatorRaw(name, std::move(flags));
  op.metrics_port = metrics_port;
  op.probe_port = probe_port;
  return op;
}

Cluster::Operator& Cluster::StartOperatorRaw(const std::string& name, std::vector<std::string> flags) {
  auto op = std::make_unique<Operator>();
  std::vector<std::string> argv = {BinDir() + "/tavrin-operator", "--kubeconfig",
                                   operator_kubeconfig_.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // HOSTNAME carries the name, and WaitLeader matches the lease holder by that name as a prefix.
  std::vector<std::string> env = {"HOSTNAME=" + name};
  // The token goes through the environment: a flag would show it in ps.
  if (!service_token_.empty()) env.push_back("TAVRIN_BROKER_TOKEN=" + service_token_);
  // The operator count is appended to the log name, so successive operators (op-a0, op-b1) write
  // to separate files.
  op->proc = std::make_unique<Process>(argv, dir_, name + std::to_string(operators_.size()), std::move(env));
  operators_.push_back(std::move(op));
  // operators_ holds unique_ptrs, so the returned reference stays valid while more operators are
  // added.
  return *operators_.back();
}

// SIGTERM with 15 seconds to exit, then SIGKILL. The operator stays in operators_, so its log
// still shows up in Logs.
void Cluster::StopOperator(Operator& op) {
  op.proc->Kill(SIGTERM);
  if (!op.proc->Wait(seconds(15))) op.proc->Kill(SIGKILL);
}

namespace {

// Matches "--name" and "--name=true" only; "--name=false" and a value passed as the next argument
// do not count.
bool HasFlag(const std::vector<std::string>& flags, const std::string& name) {
  for (const std::string& f : flags) {
    if (f == name || f == name + "=true") return true;
  }
  return false;
}

// KEY=VALUE lines.
std::map<std::string, std::string> ReadEnvFile(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Lines without '=' or starting with '=' are skipped. The value is everything after the first
    // '=', and a repeated key keeps its last value.
    if (eq != std::string::npos && eq > 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// 24 bytes become 48 lowercase hex characters, high nibble first.
std::string RandomToken() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char buf[24] = {};
  in.read(reinterpret_cast<char*>(buf), sizeof(buf));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

Process& Cluster::StartStandins(std::vector<std::string> flags) {
  std::vector<std::string> argv = {BinDir() + "/tavrin-standins", "--kubeconfig", kubeconfig_.string()};
  // Only the three service flags make the standins serve services with a token and report their
  // URLs.
  const bool services = HasFlag(flags, "--identity-broker") || HasFlag(flags, "--attestation-service") ||
                        HasFlag(flags, "--usage-endpoint");
  const fs::path services_file = dir_ / ("standins-services-" + std::to_string(standins_.size()) + ".env");
  if (services) {
    // One token per cluster, shared by every standins process and the operators; its file is
    // readable and writable only by the owner.
    if (service_token_.empty()) {
      service_token_ = RandomToken();
      const fs::path token_file = dir_ / "service-token";
      std::ofstream(token_file) << service_token_ << "\n";
      fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Removed first so the wait below sees a file from this run.
    fs::remove(services_file);
    argv.insert(argv.end(), {"--service-token-file", (dir_ / "service-token").string(), "--services-file",
                             services_file.string()});
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  standins_.push_back(
      std::make_unique<Process>(argv, dir_, "standins" + std::to_string(standins_.size())));
  Process& proc = *standins_.back();
  if (services) {
    // Waits up to 60 seconds for the file or for the process to exit; the result is ignored, and
    // an absent file leaves all URLs empty.
    Eventually([&] { return fs::exists(services_file) || !proc.Running(); }, seconds(60), milliseconds(50));
    const auto urls = ReadEnvFile(services_file);
    auto get = [&](const char* key) {
      auto it = urls.find(key);
      return it == urls.end() ? std::string() : it->second;
    };
    // A missing key leaves that URL empty, and ServiceFlags then leaves out its flags.
    broker_url_ = get("TAVRIN_BROKER_URL");
    attest_url_ = get("TAVRIN_ATTEST_URL");
    usage_url_ = get("TAVRIN_USAGE_URL");
  }
  return proc;
}

// Flags only for URLs that are set. The usage URL gets the sandbox report path appended and shares
// the service token file.
std::vector<std::string> Cluster::ServiceFlags() const {
  std::vector<std::string> flags;
  if (!broker_url_.empty()) flags.insert(flags.end(), {"--broker-url", broker_url_});
  if (!attest_url_.empty()) flags.insert(flags.end(), {"--attest-url", attest_url_});
  if (!usage_url_.empty()) {
    flags.insert(flags.end(), {"--usage-report-url", usage_url_ + "/v1/usage/sandbox", "--usage-report-token-file",
                               (dir_ / "service-token").string()});
  }
  return flags;
}

Cluster::HttpAnswer Cluster::ServiceCall(const std::string& base_url, const std::string& method,
                                         const std::string& path, const std::string& body, bool with_token) {
  HttpAnswer out;
  httplib::Client c(base_url);
  c.set_connection_timeout(2);
  c.set_read_timeout(15);
  httplib::Headers headers;
  if (with_token && !service_token_.empty()) headers.emplace("Authorization", "Bearer " + service_token_);
  // Any method other than "GET" is sent as a POST with a JSON body. The bearer token is added only
  // when asked for and a token exists.
  httplib::Result res = method == "GET" ? c.Get(path, headers) : c.Post(path, headers, body, "application/json");
  // On a connection or read failure the answer is returned unfilled.
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  return out;
}

std::optional<std::string> Cluster::HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto res = c.Get(path);
  // nullopt on a connection failure or any status other than 200.
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::optional<double> Cluster::Metric(const Operator& op, const std::string& sample) {
  auto body = HttpGet(op.metrics_port, "/metrics");
  if (!body) return std::nullopt;
  std::istringstream in(*body);
  std::string line;
  while (std::getline(in, line)) {
    // The line must start with the exact sample text followed by a space, so other labels or
    // another label order do not match. Example: `..._count{controller="toolpolicy"} 3` gives 3.
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 &&
        line[sample.size()] == ' ') {
      // strtod stops at the first character that is not part of the number, so a trailing
      // timestamp is ignored.
      return std::strtod(line.c_str() + sample.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Cluster::LeaseHolder() {
  auto lease = GetJson({"-n", "tavrin-system", "get", "lease", "tavrin-operator.tavrin.internal"});
  if (!lease) return std::nullopt;
  // "" when the lease exists but has no holder.
  return lease->value("/spec/holderIdentity"_json_pointer, std::string());
}

bool Cluster::WaitLeader(const std::string& name, Clock::duration limit) {
  return Eventually(
      [&] {
        auto holder = LeaseHolder();
        // Prefix match, so the holder identity may carry more after the name.
        return holder && holder->rfind(name, 0) == 0;
      },
      limit, milliseconds(200));
}

// Only stderr is collected: the cluster's first, then every operator's and every standins
// process's, each under its own header.
std::string Cluster::Logs() const {
  std::string s;
  if (cluster_) s += std::string("--- ") + (real() ? "control plane" : "devcluster") + "\n" + cluster_->Err();
  for (const auto& op : operators_) s += "--- operator\n" + op->proc->Err();
  for (const auto& st : standins_) s += "--- standins\n" + st->Err();
  return s;
}

}  // namespace e2e
