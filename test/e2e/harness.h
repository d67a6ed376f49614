// Shared pieces of the end-to-end tests: child processes with their output in
// files, kubectl, polling with a deadline, and a cluster fixture that starts
// the target cluster plus the real tavrin-operator.
//
// Every end-to-end test runs against two targets: the local cluster
// (tavrin-devcluster, the default) and the real Kubernetes control plane
// (etcd, kube-apiserver and kube-controller-manager built by `make k8s`,
// started by k8s-control-plane), chosen by TAVRIN_E2E_CLUSTER=real. On the
// real control plane the operator runs as its own service account, bound by
// deploy/rbac, so the shipped RBAC is checked by the real authorizer.
//
//   e2e::Cluster c(e2e::TempDir("my-test"));
//   ASSERT_TRUE(c.Start(&why)) << why;
//   c.CreateNamespace("tavrin-system");
//   c.StartOperator("op-a");
//   c.Kubectl({"apply", "-f", path});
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
std::string ReadFile(const std::filesystem::path& p);
// The kubectl the tests drive: the one `make k8s` built (TAVRIN_K8S_BIN_DIR),
// else the first on PATH; "" when there is none.
std::string KubectlPath();
// True when the tests run against the real control plane (TAVRIN_E2E_CLUSTER=real).
bool RealCluster();

enum class Target { kLocal, kReal };
// The target this run's tests use (TAVRIN_E2E_CLUSTER).
inline Target DefaultTarget() { return RealCluster() ? Target::kReal : Target::kLocal; }
// Why the end-to-end tests cannot run here ("" when they can): the operator
// and cluster binaries and kubectl must exist. Tests fail with it.
std::string MissingPrerequisites();

// For a case that exercises tavrin-devcluster itself (its flags, its fault
// injection), not behaviour both servers share.
#define E2E_LOCAL_CLUSTER_ONLY()                                                  \
  do {                                                                            \
    if (::e2e::RealCluster()) GTEST_SKIP() << "exercises tavrin-devcluster itself"; \
  } while (0)

// A child process in its own process group with stdout/stderr in files;
// killed (SIGKILL) when the handle goes, and when the test process dies.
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

// Runs to completion (at most `limit`); returns the exit status, -1 on time-out.
int RunToEnd(std::vector<std::string> argv, const std::filesystem::path& dir,
             std::string* out = nullptr, std::string* err = nullptr,
             std::vector<std::string> env = {}, Clock::duration limit = std::chrono::seconds(60));

// Polls `f` every `step` until it holds or `limit` has passed.
bool Eventually(const std::function<bool()>& f, Clock::duration limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// A free TCP port on 127.0.0.1 (for servers that cannot report the port they bound).
int FreePort();

// A fresh, empty directory under the system temp dir, unique per process,
// named on stderr (so even a test killed on a timeout points to it).
std::filesystem::path TempDir(const std::string& name);

// The folder of a test: removed when it goes if the running test passed,
// kept (and named on stderr) when it failed, for its logs and kubeconfigs.
// A folder that goes in a suite's teardown belongs to the suite: kept when
// any of its tests, or its set-up or teardown, failed.
class TestDir {
 public:
  explicit TestDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The target cluster plus operator replicas; everything is stopped on
// destruction and the folder is removed unless the test failed.
class Cluster {
 public:
  explicit Cluster(std::filesystem::path dir, Target target = DefaultTarget());
  ~Cluster();

  struct Options {
    // CRD files or folders loaded at start.
    std::vector<std::string> crds = {SourceDir() + "/deploy/crds"};
    // Extra flags for tavrin-devcluster (fault injection, history); ignored
    // on the real control plane.
    std::vector<std::string> local_flags;
  };
  // Starts the target cluster on free loopback ports and waits for it.
  bool Start(std::string* why) { return Start(why, Options()); }
  bool Start(std::string* why, const Options& options);
  int Kubectl(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr);
  // kubectl with the operator's own credentials (see operator_kubeconfig()).
  int KubectlAsOperator(std::vector<std::string> args, std::string* out = nullptr,
                        std::string* err = nullptr);
  std::optional<nlohmann::json> GetJson(std::vector<std::string> args);
  // Applies YAML text through a file in the fixture's directory.
  int Apply(const std::string& yaml);
  // Creates a namespace. On the real control plane, creating "tavrin-system"
  // also installs the operator's namespaced RBAC (service account, leader
  // election Role and binding) from deploy/rbac.
  int CreateNamespace(const std::string& name);

  struct Operator {
    std::unique_ptr<Process> proc;
    int metrics_port = 0;
    int probe_port = 0;
  };
  // Starts tavrin-operator with leader election on; `name` is its HOSTNAME.
  // When the stand-ins serve the identity broker or the attestation service,
  // the operator gets --broker-url / --attest-url (ServiceFlags(), before
  // `extra`, which may override them) and the services' bearer token in
  // TAVRIN_BROKER_TOKEN.
  Operator& StartOperator(const std::string& name, std::vector<std::string> extra = {});
  // Starts tavrin-operator with exactly these flags after --kubeconfig (no
  // ports, leader election or service URLs added; the token is still in its
  // environment when the services run).
  Operator& StartOperatorRaw(const std::string& name, std::vector<std::string> flags);
  // Stops an operator with SIGTERM and waits for it to exit.
  void StopOperator(Operator& op);
  // Starts tavrin-standins (the agent-sandbox controller and the pod runner)
  // against the cluster with the admin's credentials and these flags after
  // --kubeconfig (e.g. {"--install-crds", "--sandbox-api-version",
  // "v1alpha1"}). Stopped with the fixture; its log is part of Logs().
  //
  // With --identity-broker, --attestation-service and/or --usage-endpoint
  // among the flags it also serves those services on free loopback ports: the fixture adds a
  // bearer token (a file in its folder) and a services file, and waits (up
  // to a minute) until their URLs are known (broker_url(), attest_url(),
  // usage_url());
  // they stay empty when the process ended first.
  // {"--agent-sandbox=false", "--identity-broker", "--attestation-service"}
  // runs the services alone.
  Process& StartStandins(std::vector<std::string> flags = {"--install-crds"});
  // The services of the last StartStandins that served them ("" when none).
  const std::string& broker_url() const { return broker_url_; }
  const std::string& attest_url() const { return attest_url_; }
  const std::string& usage_url() const { return usage_url_; }
  // The bearer token both services ask for and the operator presents.
  const std::string& service_token() const { return service_token_; }
  // {"--broker-url", URL, "--attest-url", URL} for the services that run;
  // with the usage endpoint also --usage-report-url and its token file.
  std::vector<std::string> ServiceFlags() const;
  // One call to a service (base URL + path) with the bearer token unless
  // `with_token` is false; status 0 when no answer came.
  struct HttpAnswer {
    int status = 0;
    std::string body;
  };
  HttpAnswer ServiceCall(const std::string& base_url, const std::string& method, const std::string& path,
                         const std::string& body = "", bool with_token = true);
  // GET of 127.0.0.1:port/path; the body on 200.
  static std::optional<std::string> HttpGet(int port, const std::string& path);
  // The value of one sample (name with its {labels} exactly as exposed) in /metrics.
  std::optional<double> Metric(const Operator& op, const std::string& sample);
  // Waits until the operator holds the leader lease.
  bool WaitLeader(const std::string& name, Clock::duration limit);
  // The holder of the operator's lease, if the lease exists.
  std::optional<std::string> LeaseHolder();
  // Stops the cluster (SIGTERM) and returns its exit status.
  std::optional<int> Stop();

  const std::filesystem::path& dir() const { return dir_; }
  // The cluster admin's kubeconfig.
  const std::filesystem::path& kubeconfig() const { return kubeconfig_; }
  // What the operator runs with: the admin's on the local cluster, the
  // operator service account's on the real control plane.
  const std::filesystem::path& operator_kubeconfig() const { return operator_kubeconfig_; }
  // The API server's URL, the admin's bearer token and the CA file, for raw HTTP.
  const std::string& server() const { return server_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  Process* cluster() { return cluster_.get(); }
  bool real() const { return target_ == Target::kReal; }
  // Everything the processes printed on stderr, for failure messages.
  std::string Logs() const;

 private:
  std::filesystem::path dir_;
  Target target_;
  std::filesystem::path kubeconfig_;
  std::filesystem::path operator_kubeconfig_;
  std::string server_, token_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Process> cluster_;
  std::vector<std::unique_ptr<Operator>> operators_;
  std::vector<std::unique_ptr<Process>> standins_;
  std::string broker_url_, attest_url_, usage_url_, service_token_;
  int applies_ = 0;
};

}  // namespace e2e
