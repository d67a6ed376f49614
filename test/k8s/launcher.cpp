// k8s-control-plane: the real Kubernetes control plane for the end-to-end
// tests' second target. Starts etcd, kube-apiserver and kube-controller-manager
// (garbage collector, namespace, service-account and the volume-protection
// controllers, which let deleted claims and volumes go once unused) from the
// binaries `make k8s` builds, on free loopback ports, with generated
// certificates, a static token file, RBAC authorization and a service-account
// key pair. Once the server is ready and the CRDs are established it writes a
// kubeconfig for the cluster admin and one for the operator's service account
// (system:serviceaccount:tavrin-system:tavrin-operator in the groups such a
// token carries), like tavrin-devcluster writes its own. SIGINT or SIGTERM
// stops everything it started and removes its data folder; so does the end of
// any of its children.
//
//   k8s-control-plane --bin-dir build/k8s/bin --data-dir D --crds deploy/crds
//       --kubeconfig-out admin.kubeconfig --operator-kubeconfig-out operator.kubeconfig
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/tls.h"
#include "support/flags.h"
#include "support/result.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The user name kube-apiserver gives a token for the tavrin-operator service account in
// tavrin-system. The static token gets this name, so RBAC bindings for that account apply to it.
constexpr char kOperatorUser[] = "system:serviceaccount:tavrin-system:tavrin-operator";
// The groups such a token carries, comma-joined. tokens.csv wraps them in double quotes because
// the list itself contains commas.
constexpr char kOperatorGroups[] =
    "system:serviceaccounts,system:serviceaccounts:tavrin-system,system:authenticated";

// A repeatable flag: each --crds occurrence appends one entry to the caller's vector. The vector
// is owned by the caller and must outlive the flag.
class PathList : public support::FlagValue {
 public:
  explicit PathList(std::vector<std::string>* out) : out_(out) {}
  support::Status Set(std::string_view text) override {
    out_->emplace_back(text);
    return support::Ok();
  }
  // Shows the collected paths comma-joined. For example, {a, b} gives "a,b", and no paths give an
  // empty string.
  std::string String() const override {
    std::string s;
    for (const auto& p : *out_) s += (s.empty() ? "" : ",") + p;
    return s;
  }
  std::string TypeName() const override { return "path"; }

 private:
  std::vector<std::string>* out_;
};

// Every line is prefixed with the program name and written straight to stderr, so it mixes cleanly
// with the children's own logs in the caller's output.
void Log(const std::string& line) {
  const std::string s = "k8s-control-plane: " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Writes to path.tmp, sets the mode, then renames over the target. A reader polling for the file
// (such as the kubeconfig outputs) sees either nothing or the complete content, never a partial
// write. The default mode 0600 suits keys and tokens.
support::Status WriteFile(const fs::path& path, const std::string& data, mode_t mode = 0600) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) return support::Fail("write " + tmp.string() + " failed");
  }
  ::chmod(tmp.c_str(), mode);
  std::error_code ec;
  // The rename is the step that makes the file visible under its final name. It happens only after
  // the content is flushed and the mode set.
  fs::rename(tmp, path, ec);
  if (ec) return support::Fail("rename " + tmp.string() + ": " + ec.message());
  return support::Ok();
}

// Each random byte becomes two lowercase hex digits, high nibble first. So RandomHex(24) yields a
// 48-character token, and a byte of 0xa5 becomes "a5".
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : buf) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The key pair that signs and verifies service-account tokens (P-256).
support::Status WriteServiceAccountKeys(const fs::path& dir) {
  // EVP_EC_gen creates a P-256 EC key. The unique_ptr frees it on every return path through the
  // deleter.
  std::unique_ptr<EVP_PKEY, devcluster::PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return support::Fail("generate the service-account key");
  // Encodes the key as PEM into a memory BIO. priv selects the unencrypted private key (no cipher,
  // no passphrase) or the public key. An encoding failure yields an empty string rather than an
  // error.
  auto pem = [&](bool priv) {
    std::string out;
    BIO* bio = BIO_new(BIO_s_mem());
    const int ok = priv ? PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (ok == 1 && len > 0) out.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  // kube-apiserver signs tokens with sa.key and verifies them with sa.pub. The private key stays
  // 0600; the public key may be world-readable.
  const std::string priv = pem(true), pub = pem(false);
  if (priv.empty() || pub.empty()) return support::Fail("encode the service-account key");
  RETURN_IF_ERROR(WriteFile(dir / "sa.key", priv));
  return WriteFile(dir / "sa.pub", pub, 0644);
}

// Binding to port 0 on loopback makes the kernel pick an unused port, and getsockname reads which
// one. The socket is closed before the port is handed to a child, which binds it later.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // sin_port is in network byte order; ntohs turns it into the host number used in the URLs.
  return ntohs(a.sin_port);
}

// A single-cluster, single-user kubeconfig that authenticates with a bearer token and trusts the
// given CA file. The user name serves as both the user entry and the context's user, and the
// context's default namespace is "default".
std::string Kubeconfig(const std::string& server, const fs::path& ca, const std::string& user,
                       const std::string& token) {
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- cluster:\n"
         "    certificate-authority: " + ca.string() + "\n"
         "    server: " + server + "\n"
         "  name: k8s\n"
         "contexts:\n"
         "- context:\n"
         "    cluster: k8s\n"
         "    namespace: default\n"
         "    user: " + user + "\n"
         "  name: k8s\n"
         "current-context: k8s\n"
         "preferences: {}\n"
         "users:\n"
         "- name: " + user + "\n"
         "  user:\n"
         "    token: " + token + "\n";
}

// A child with its output in `log_dir`/<name>.log; it dies with this process.
class Child {
 public:
  // Forks at construction; there is no separate start call. The child's stdout and stderr go to
  // <log_dir>/<name>.log (truncated each run), and stdin is /dev/null.
  Child(std::string name, std::vector<std::string> argv, const fs::path& log_dir)
      : name_(std::move(name)), log_(log_dir / (name_ + ".log")) {
    // The parent's pid is read before fork, so the child can detect that the parent already died
    // between fork and prctl.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // PR_SET_PDEATHSIG only covers parent deaths after it is set. If the parent is already gone,
      // getppid no longer matches and the child exits instead of running orphaned.
      if (::getppid() != parent) _exit(127);
      // Main blocks SIGINT and SIGTERM before any child is forked, and the mask is inherited.
      // Clearing it lets Stop's SIGTERM end the child normally instead of staying pending until
      // SIGKILL.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // execv needs argv[0] to be a full path, since it does no PATH lookup. The pointers point
      // into argv, which lives until exec replaces the process.
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      // Reached only when execv fails. Status 127 shows up in Describe as "exited with status
      // 127".
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  const std::string& name() const { return name_; }
  // True while it runs; records its end otherwise.
  bool Running() {
    // Once reaped, the status is cached in status_ and ended_. A later waitpid on the same pid
    // would fail, or hit a reused one.
    if (pid_ <= 0 || ended_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      ended_ = true;
      status_ = st;
    }
    return !ended_;
  }
  // Meaningful after Running has returned false: it reads the exit code or terminating signal from
  // the cached wait status.
  std::string Describe() const {
    if (!ended_) return name_ + " is running";
    if (WIFEXITED(status_)) return name_ + " exited with status " + std::to_string(WEXITSTATUS(status_));
    return name_ + " ended by signal " + std::to_string(WTERMSIG(status_));
  }
  // The end of its log, for messages.
  std::string Tail(std::size_t bytes = 4000) const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    // Keeps only the last `bytes` bytes. A 10,000-byte log with the default 4000 returns bytes
    // 6000 to 9999.
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
  }
  // SIGTERM, then SIGKILL after `grace`.
  void Stop(Clock::duration grace = seconds(10)) {
    // Running both checks and reaps, so a child that already ended is not signalled. Stop can be
    // called again, and the destructor calls it too.
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    // After the grace period, SIGKILL is followed by a blocking waitpid, so the child is always
    // reaped before Stop returns.
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      ended_ = true;
      status_ = st;
    }
  }

 private:
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Runs a command to its end (output discarded unless `out`); its exit status.
int Run(std::vector<std::string> argv, std::string* out = nullptr) {
  // Builds a shell command with each argument single-quoted. An embedded quote closes the quote,
  // adds an escaped quote and reopens, so it's becomes 'it'\''s'.
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  // stderr is merged into the captured text, so error output appears in `out` and in the failure
  // messages that print it.
  cmd += "2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::string text;
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = ::pclose(p);
  if (out) *out = text;
  // A nonzero exit code passes through unchanged. A signal death or a failed pclose gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// SIGINT and SIGTERM: blocked in Main and collected only through sigtimedwait, so a stop request
// always runs the normal shutdown and cleanup.
sigset_t StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

// Waits until `ready` holds, a stop signal arrives (false) or a child ends (false).
bool WaitFor(const std::function<bool()>& ready, std::vector<Child*> children, Clock::duration limit,
             const std::string& what) {
  // Each round first checks every child, so a crashed component is reported with its log tail
  // instead of as a timeout. It then tests readiness, and then waits up to 200 ms for a stop
  // signal.
  const sigset_t stop = StopSignals();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (Child* c : children) {
      if (!c->Running()) {
        Log(what + ": " + c->Describe() + "; its log ends with:\n" + c->Tail());
        return false;
      }
    }
    if (ready()) return true;
    timespec ts{0, 200 * 1000 * 1000};
    // sigtimedwait doubles as the 200 ms sleep. It returns a signal number above zero only when
    // SIGINT or SIGTERM is pending, and -1 on timeout.
    if (::sigtimedwait(&stop, nullptr, &ts) > 0) {
      Log(what + ": stopped by a signal");
      return false;
    }
  }
  Log(what + ": not ready after " +
      std::to_string(std::chrono::duration_cast<seconds>(limit).count()) + " s");
  return false;
}

int Main(int argc, char** argv) {
  support::FlagSet flags("k8s-control-plane");
  std::string bin_dir, data_dir, log_dir, kubeconfig_out, operator_kubeconfig_out;
  std::vector<std::string> crds;
  flags.StringVar(&bin_dir, "bin-dir", "", "Folder with etcd, kube-apiserver, kube-controller-manager and kubectl.");
  flags.StringVar(&data_dir, "data-dir", "", "Folder for etcd's data, certificates and tokens; removed at exit.");
  flags.StringVar(&log_dir, "log-dir", "", "Folder for the components' logs (default: the data folder).");
  flags.StringVar(&kubeconfig_out, "kubeconfig-out", "", "Write the cluster admin's kubeconfig here once ready.");
  flags.StringVar(&operator_kubeconfig_out, "operator-kubeconfig-out", "",
                  "Write the operator service account's kubeconfig here once ready.");
  flags.Var(std::make_unique<PathList>(&crds), "crds", "CRD manifest file or folder to apply at start (repeatable).");
  std::vector<std::string> args(argv + 1, argv + argc);
  // RunFlagParse gives an exit code when parsing should end the program (errors or help);
  // otherwise parsing continues.
  if (auto code = support::RunFlagParse(flags, args, std::cerr)) return *code;
  if (bin_dir.empty() || data_dir.empty() || kubeconfig_out.empty()) {
    std::cerr << "k8s-control-plane: --bin-dir, --data-dir and --kubeconfig-out are required\n";
    return 2;
  }
  // Each of the four binaries must exist in --bin-dir and be executable before anything is created
  // or started.
  for (const char* b : {"etcd", "kube-apiserver", "kube-controller-manager", "kubectl"}) {
    if (::access((fs::path(bin_dir) / b).c_str(), X_OK) != 0) {
      std::cerr << "k8s-control-plane: no " << b << " in " << bin_dir << " (run `make k8s`)\n";
      return 1;
    }
  }

  // Blocked before any child is forked, so children inherit the block and clear it themselves. A
  // signal here then waits for sigtimedwait instead of killing the process before Cleanup runs.
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  const fs::path data = fs::absolute(data_dir);
  std::error_code ec;
  fs::create_directories(data / "pki", ec);
  if (ec) {
    std::cerr << "k8s-control-plane: create " << data << ": " << ec.message() << "\n";
    return 1;
  }
  // Logs default to the data folder and are then removed at exit with it. A separate --log-dir
  // keeps them afterwards.
  const fs::path logs = log_dir.empty() ? data : fs::absolute(log_dir);
  fs::create_directories(logs, ec);
  // Everything below is removed when the process ends.
  struct Cleanup {
    fs::path dir;
    // Runs on every return from Main after this point, including failures, so the etcd data, keys
    // and tokens never outlive the process. The Child objects are declared later and are destroyed
    // first, so the components stop before their files go.
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{data};

  const fs::path pki = data / "pki";
  // The serving certificate for kube-apiserver and the CA that the kubeconfigs point at (ca.crt)
  // are written into pki.
  auto certs = devcluster::GenerateServingCerts({});
  if (!certs) {
    Log("certificates: " + certs.error().message);
    return 1;
  }
  if (auto st = devcluster::WriteCerts(*certs, pki.string()); !st) {
    Log(st.error().message);
    return 1;
  }
  if (auto st = WriteServiceAccountKeys(pki); !st) {
    Log(st.error().message);
    return 1;
  }
  // Each token is 24 random bytes, i.e. 48 hex characters. Each tokens.csv line is
  // token,user,uid,"groups": the admin is in system:masters, and the operator gets the
  // service-account identity.
  const std::string admin_token = RandomHex(24), operator_token = RandomHex(24);
  if (auto st = WriteFile(pki / "tokens.csv",
                          admin_token + ",admin,admin,\"system:masters\"\n" + operator_token + "," +
                              kOperatorUser + ",tavrin-operator,\"" + kOperatorGroups + "\"\n");
      !st) {
    Log(st.error().message);
    return 1;
  }

  const fs::path bin = fs::absolute(bin_dir);
  // Three separate ports: etcd clients, etcd peers (needed even for a one-member cluster) and the
  // apiserver's HTTPS port.
  const int etcd_port = FreePort(), peer_port = FreePort(), api_port = FreePort();
  const std::string etcd_url = "http://127.0.0.1:" + std::to_string(etcd_port);
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
  const std::string server = "https://127.0.0.1:" + std::to_string(api_port);
  const auto started = Clock::now();

  // A single-member etcd over plain HTTP on loopback. Fsync is disabled for speed, and the backend
  // quota is 2LL << 30, that is 2147483648 bytes (2 GiB).
  Child etcd("etcd",
             {(bin / "etcd").string(), "--name=e2e", "--data-dir=" + (data / "etcd").string(),
              "--listen-client-urls=" + etcd_url, "--advertise-client-urls=" + etcd_url,
              "--listen-peer-urls=" + peer_url, "--initial-advertise-peer-urls=" + peer_url,
              "--initial-cluster=e2e=" + peer_url, "--log-level=warn", "--unsafe-no-fsync=true",
              "--quota-backend-bytes=" + std::to_string(2LL << 30)},
             logs);

  // The apiserver gets static-token authentication, RBAC and the service-account key pair. It also
  // gets a service cluster IP range, which it requires even though nothing here runs pods.
  Child apiserver(
      "kube-apiserver",
      {(bin / "kube-apiserver").string(), "--etcd-servers=" + etcd_url, "--bind-address=127.0.0.1",
       "--advertise-address=127.0.0.1", "--secure-port=" + std::to_string(api_port),
       "--cert-dir=" + (data / "apiserver").string(), "--tls-cert-file=" + (pki / "tls.crt").string(),
       "--tls-private-key-file=" + (pki / "tls.key").string(),
       "--token-auth-file=" + (pki / "tokens.csv").string(), "--authorization-mode=RBAC",
       "--service-account-key-file=" + (pki / "sa.pub").string(),
       "--service-account-signing-key-file=" + (pki / "sa.key").string(),
       "--service-account-issuer=https://kubernetes.default.svc.cluster.local",
       "--service-cluster-ip-range=10.96.0.0/16", "--allow-privileged=true", "--v=0"},
      logs);

  // A private copy inside the data folder for this program's own kubectl calls. The copy for
  // callers is written only once everything is ready.
  const fs::path admin_kubeconfig = data / "admin.kubeconfig";
  if (auto st = WriteFile(admin_kubeconfig, Kubeconfig(server, pki / "ca.crt", "admin", admin_token)); !st) {
    Log(st.error().message);
    return 1;
  }
  const std::string kubectl = (bin / "kubectl").string();
  // Prepends the admin kubeconfig to each kubectl call and reports only success; the output is
  // discarded.
  auto kubectl_ok = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {kubectl, "--kubeconfig", admin_kubeconfig.string()});
    return Run(a) == 0;
  };
  // /readyz answers only once the apiserver and its etcd connection are ready. Allows up to 90 s,
  // and gives up early if etcd or the apiserver exits.
  if (!WaitFor([&] { return kubectl_ok({"get", "--raw", "/readyz"}); }, {&etcd, &apiserver},
               seconds(90), "kube-apiserver")) {
    return 1;
  }

  // Started only after the apiserver is ready, because it connects with the admin kubeconfig. It
  // runs as the only instance, so leader election is off, and --secure-port=0 turns off its own
  // serving port.
  Child kcm("kube-controller-manager",
            {(bin / "kube-controller-manager").string(), "--kubeconfig=" + admin_kubeconfig.string(),
             "--controllers=garbagecollector,namespace,serviceaccount,pvc-protection,pv-protection", "--leader-elect=false",
             "--secure-port=0", "--concurrent-gc-syncs=5", "--v=0"},
            logs);

  // Applied in flag order. Any failure prints kubectl's combined output and ends the program,
  // which stops the children and removes the data folder.
  for (const std::string& path : crds) {
    std::string out;
    if (Run({kubectl, "--kubeconfig", admin_kubeconfig.string(), "apply", "-f", path}, &out) != 0) {
      Log("--crds " + path + ": " + out);
      return 1;
    }
  }
  // Applying a CRD returns before its API is served. Waiting for Established on all CRDs keeps the
  // first custom resource from being rejected.
  if (!crds.empty() &&
      !WaitFor([&] { return kubectl_ok({"wait", "--for=condition=Established", "crd", "--all", "--timeout=20s"}); },
               {&etcd, &apiserver, &kcm}, seconds(60), "CRDs")) {
    return 1;
  }
  // Pods need the namespace's default service account, which the controller
  // manager creates; wait for it so the first test never races it.
  if (!WaitFor([&] { return kubectl_ok({"-n", "default", "get", "serviceaccount", "default"}); },
               {&etcd, &apiserver, &kcm}, seconds(60), "kube-controller-manager")) {
    return 1;
  }

  // Written before the admin kubeconfig, so a caller that waits for --kubeconfig-out finds this
  // file already in place.
  if (!operator_kubeconfig_out.empty()) {
    if (auto st = WriteFile(operator_kubeconfig_out,
                            Kubeconfig(server, pki / "ca.crt", "tavrin-operator", operator_token));
        !st) {
      Log(st.error().message);
      return 1;
    }
  }
  // Written last, so the file appearing means the cluster is fully ready.
  if (auto st = WriteFile(kubeconfig_out, Kubeconfig(server, pki / "ca.crt", "admin", admin_token)); !st) {
    Log(st.error().message);
    return 1;
  }
  Log("serving on " + server + " (ready after " +
      std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - started).count()) + " ms)");

  // Exit status 0 means a stop signal ended the run; 1 means a component ended on its own.
  int status = 0;
  for (;;) {
    timespec ts{0, 200 * 1000 * 1000};
    const int sig = ::sigtimedwait(&stop, nullptr, &ts);
    if (sig > 0) {
      Log(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " received, stopping");
      break;
    }
    Child* dead = nullptr;
    // Every component is checked each round. If more than one has ended, the last one in the list
    // is the one reported.
    for (Child* c : {&etcd, &apiserver, &kcm}) {
      if (!c->Running()) dead = c;
    }
    if (dead != nullptr) {
      Log(dead->Describe() + "; its log ends with:\n" + dead->Tail());
      status = 1;
      break;
    }
  }
  // Stopped in reverse start order, so each component ends before the one it depends on: the
  // controller manager, then the apiserver, then etcd.
  kcm.Stop();
  apiserver.Stop();
  etcd.Stop();
  return status;
}

}  // namespace

// Main returns through normal scope exit, so the Child destructors and Cleanup run. Calling exit
// from inside would skip them.
int main(int argc, char** argv) { return Main(argc, argv); }
