// Shared pieces of the end-to-end tests: child processes with their output in
// files, kubectl against a local cluster, polling with a deadline, and a
// fixture that starts tavrin-devcluster (port 0, temp dir) plus the real
// tavrin-operator.
//
//   e2e::ClusterFixture f;  // in a test fixture: StartCluster(), StartOperator()
//   f.Kubectl({"apply", "-f", path});
//   e2e::Eventually([&] { return ...; }, std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name, std::string fallback = {});
std::string BinDir();
std::string SourceDir();
// The kubectl the tests drive: the one `make k8s` built (TAVRIN_K8S_BIN_DIR),
// else the first on PATH; "" when there is none.
std::string KubectlPath();
std::string ReadFile(const std::filesystem::path& p);
// Why the end-to-end tests cannot run here ("" when they can): the operator
// and local-cluster binaries and kubectl must exist. Tests fail with it.
std::string MissingPrerequisites();

// A child process in its own process group with stdout/stderr in files;
// killed (SIGKILL) when the handle goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& out_dir, std::string name,
          std::vector<std::string> env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  void Kill(int sig);
  // The exit status (or 128+signal) once it ended within `limit`.
  std::optional<int> Wait(Clock::duration limit);
  bool Running();
  std::string Out() const;
  std::string Err() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs to completion (at most 60 s); returns the exit status, -1 on time-out.
int RunToEnd(std::vector<std::string> argv, const std::filesystem::path& dir,
             std::string* out = nullptr, std::string* err = nullptr,
             std::vector<std::string> env = {});

// Polls `f` every `step` until it holds or `limit` has passed.
bool Eventually(const std::function<bool()>& f, Clock::duration limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// A free TCP port on 127.0.0.1 (for servers that cannot report the port they bound).
int FreePort();

// A fresh, empty directory under the system temp dir, unique per process.
std::filesystem::path TempDir(const std::string& name);

// A local cluster plus operator replicas; everything is killed on destruction.
class Cluster {
 public:
  explicit Cluster(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~Cluster();

  // Starts tavrin-devcluster on 127.0.0.1:0 and waits for its kubeconfig.
  bool Start(std::string* why);
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr);
  std::optional<nlohmann::json> GetJson(std::vector<std::string> args);
  // Applies YAML text through a file in the fixture's directory.
  int Apply(const std::string& yaml);

  struct Operator {
    std::unique_ptr<Process> proc;
    int metrics_port = 0;
    int probe_port = 0;
  };
  // Starts tavrin-operator with leader election on; `name` is its HOSTNAME.
  Operator& StartOperator(const std::string& name, std::vector<std::string> extra = {});
  // Stops an operator with SIGTERM and waits for it to exit.
  void StopOperator(Operator& op);
  // GET of 127.0.0.1:port/path; the body on 200.
  static std::optional<std::string> HttpGet(int port, const std::string& path);
  // The value of one sample (name with its {labels} exactly as exposed) in /metrics.
  std::optional<double> Metric(const Operator& op, const std::string& sample);
  // Waits until the operator holds the leader lease.
  bool WaitLeader(const std::string& name, Clock::duration limit);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& kubeconfig() const { return kubeconfig_; }
  Process* cluster() { return cluster_.get(); }
  // Everything the processes printed on stderr, for failure messages.
  std::string Logs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path kubeconfig_;
  std::unique_ptr<Process> cluster_;
  std::vector<std::unique_ptr<Operator>> operators_;
  int applies_ = 0;
};

}  // namespace e2e
