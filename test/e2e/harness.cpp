#include "test/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string BinDir() { return Env("TAVRIN_BIN_DIR", "build/bin"); }

std::string MissingPrerequisites() {
  for (const char* bin : {"/tavrin-operator", "/tavrin-devcluster"}) {
    if (!fs::exists(BinDir() + bin)) return "no " + BinDir() + bin;
  }
  if (KubectlPath().empty()) {
    return "no kubectl: run `make k8s` (it builds one into build/k8s/bin) or put one on PATH";
  }
  return "";
}

std::string KubectlPath() {
  static const std::string path = [] {
    if (std::string dir = Env("TAVRIN_K8S_BIN_DIR"); !dir.empty() && fs::exists(dir + "/kubectl")) {
      return dir + "/kubectl";
    }
    std::string path_env = Env("PATH");
    for (std::size_t start = 0; start <= path_env.size();) {
      std::size_t end = path_env.find(':', start);
      if (end == std::string::npos) end = path_env.size();
      const fs::path candidate = fs::path(path_env.substr(start, end - start)) / "kubectl";
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    return std::string();
  }();
  return path;
}
std::string SourceDir() { return Env("TAVRIN_SOURCE_DIR", "."); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Process::Process(std::vector<std::string> argv, const fs::path& out_dir, std::string name,
                 std::vector<std::string> env)
    : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (std::string& kv : env) putenv(kv.data());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() { Kill(SIGKILL); }

void Process::Kill(int sig) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, sig);
    if (sig == SIGKILL) Wait(seconds(10));
  }
}

std::optional<int> Process::Wait(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_ && pid_ > 0) {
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

bool Process::Running() { return !Wait(Clock::duration::zero()).has_value(); }
std::string Process::Out() const { return ReadFile(out_); }
std::string Process::Err() const { return ReadFile(err_); }

int RunToEnd(std::vector<std::string> argv, const fs::path& dir, std::string* out,
             std::string* err, std::vector<std::string> env) {
  static int n = 0;
  Process p(std::move(argv), dir, "run" + std::to_string(++n), std::move(env));
  std::optional<int> st = p.Wait(seconds(60));
  if (out) *out = p.Out();
  if (err) *err = p.Err();
  return st.value_or(-1);
}

bool Eventually(const std::function<bool()>& f, Clock::duration limit, milliseconds step) {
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

Cluster::~Cluster() {
  for (auto& op : operators_) {
    if (op->proc) op->proc->Kill(SIGKILL);
  }
  operators_.clear();
  if (cluster_) {
    cluster_->Kill(SIGTERM);
    if (!cluster_->Wait(seconds(10))) cluster_->Kill(SIGKILL);
  }
}

bool Cluster::Start(std::string* why) {
  kubeconfig_ = dir_ / "kubeconfig";
  cluster_ = std::make_unique<Process>(
      std::vector<std::string>{BinDir() + "/tavrin-devcluster", "--listen", "127.0.0.1:0", "--crds",
                               SourceDir() + "/deploy/crds", "--kubeconfig-out",
                               kubeconfig_.string(), "--data-dir", (dir_ / "cluster").string()},
      dir_, "devcluster");
  // The kubeconfig is written once the server listens; wait until it is complete.
  const bool up = Eventually([&] { return Kubectl({"get", "--raw", "/api"}) == 0; }, seconds(30),
                             milliseconds(200));
  if (!up && why) *why = cluster_->Err();
  return up;
}

int Cluster::Kubectl(std::vector<std::string> args, std::string* out, std::string* err) {
  if (!fs::exists(kubeconfig_)) return -1;
  std::vector<std::string> argv = {KubectlPath(), "--kubeconfig", kubeconfig_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string e;
  int rc = RunToEnd(argv, dir_, out, &e);
  if (err) *err = e;
  return rc;
}

std::optional<nlohmann::json> Cluster::GetJson(std::vector<std::string> args) {
  std::string out;
  args.insert(args.end(), {"-o", "json"});
  if (Kubectl(args, &out) != 0) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

int Cluster::Apply(const std::string& yaml) {
  const fs::path file = dir_ / ("apply" + std::to_string(++applies_) + ".yaml");
  std::ofstream(file) << yaml;
  return Kubectl({"apply", "-f", file.string()});
}

Cluster::Operator& Cluster::StartOperator(const std::string& name, std::vector<std::string> extra) {
  auto op = std::make_unique<Operator>();
  op->metrics_port = FreePort();
  op->probe_port = FreePort();
  std::vector<std::string> argv = {
      BinDir() + "/tavrin-operator",
      "--kubeconfig", kubeconfig_.string(),
      "--metrics-bind-address", "127.0.0.1:" + std::to_string(op->metrics_port),
      "--health-probe-bind-address", "127.0.0.1:" + std::to_string(op->probe_port),
      "--watch-sandboxes=false",
      "--leader-elect",
  };
  argv.insert(argv.end(), extra.begin(), extra.end());
  op->proc = std::make_unique<Process>(argv, dir_, name + std::to_string(operators_.size()),
                                       std::vector<std::string>{"HOSTNAME=" + name});
  operators_.push_back(std::move(op));
  return *operators_.back();
}

void Cluster::StopOperator(Operator& op) {
  op.proc->Kill(SIGTERM);
  if (!op.proc->Wait(seconds(15))) op.proc->Kill(SIGKILL);
}

std::optional<std::string> Cluster::HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto res = c.Get(path);
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::optional<double> Cluster::Metric(const Operator& op, const std::string& sample) {
  auto body = HttpGet(op.metrics_port, "/metrics");
  if (!body) return std::nullopt;
  std::istringstream in(*body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 &&
        line[sample.size()] == ' ') {
      return std::strtod(line.c_str() + sample.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

bool Cluster::WaitLeader(const std::string& name, Clock::duration limit) {
  return Eventually(
      [&] {
        auto lease =
            GetJson({"-n", "tavrin-system", "get", "lease", "tavrin-operator.tavrin.internal"});
        if (!lease) return false;
        return lease->value("/spec/holderIdentity"_json_pointer, std::string()).rfind(name, 0) == 0;
      },
      limit, milliseconds(200));
}

std::string Cluster::Logs() const {
  std::string s;
  if (cluster_) s += "--- devcluster\n" + cluster_->Err();
  for (const auto& op : operators_) s += "--- operator\n" + op->proc->Err();
  return s;
}

}  // namespace e2e
