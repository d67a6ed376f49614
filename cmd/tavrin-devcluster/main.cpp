// tavrin-devcluster: the local Kubernetes API server. Serves HTTPS with a
// generated CA, requires the bearer token it writes into the kubeconfig,
// loads CRD files, and stops cleanly on SIGINT or SIGTERM. A --data-dir keeps
// the CA, serving certificate and token across restarts (objects are not
// kept), so a kubeconfig written by an earlier run stays valid.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrin-devcluster/manifests.h"
#include "devcluster/engine.h"
#include "devcluster/server.h"
#include "devcluster/tls.h"
#include "support/base64.h"
#include "support/duration.h"
#include "support/flags.h"
#include "support/hostport.h"

namespace {

// --crds may be given several times; each value is kept.
class PathList : public support::FlagValue {
 public:
  // Each Set appends to the caller's vector, so repeated --crds values accumulate in the order
  // given.
  explicit PathList(std::vector<std::string>* out) : out_(out) {}
  support::Status Set(std::string_view text) override {
    out_->emplace_back(text);
    return support::Ok();
  }
  std::string String() const override {
    std::string s;
    // Values are joined with commas; for example, {"a","b"} gives "a,b".
    for (const auto& p : *out_) s += (s.empty() ? "" : ",") + p;
    return s;
  }
  std::string TypeName() const override { return "path"; }

 private:
  std::vector<std::string>* out_;
};

// HOST:PORT; an empty host is the loopback address.
support::Result<support::HostPort> ParseListen(const std::string& text) {
  support::Result<support::HostPort> hp = support::SplitHostPort(text);
  if (!hp) return support::Wrap(std::move(hp).error(), "invalid --listen");
  // A listen value such as ":6443" therefore binds on loopback only.
  if (hp->host.empty()) hp->host = "127.0.0.1";
  return hp;
}

// The host clients use: a wildcard listen address is reached on loopback.
std::string ClientHost(const std::string& host) {
  // A client cannot connect to a wildcard address, so the kubeconfig URL uses the loopback address
  // of the same family.
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

support::Status WriteFileAtomically(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target and carries the pid in its name, so rename replaces
  // the target in one step on the same filesystem and readers never see a partial file. Mode 0600
  // applies because the content includes the bearer token.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return support::Fail("create " + tmp + " failed");
  std::size_t off = 0;
  // write may accept only part of the data, so the loop continues from the offset; a zero or
  // negative return removes the temporary file and fails.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return support::Fail("write " + tmp + " failed");
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return support::Fail("rename " + tmp + " to " + path + " failed");
  }
  return support::Ok();
}

// The CA PEM is base64-encoded because certificate-authority-data expects it that way. One name
// serves as cluster, context and user, and the context defaults to the default namespace.
std::string Kubeconfig(const std::string& server, const std::string& ca_pem, const std::string& token) {
  const std::string name = "tavrin-devcluster";
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- cluster:\n"
         "    certificate-authority-data: " + support::Base64Encode(ca_pem) + "\n"
         "    server: " + server + "\n"
         "  name: " + name + "\n"
         "contexts:\n"
         "- context:\n"
         "    cluster: " + name + "\n"
         "    namespace: default\n"
         "    user: " + name + "\n"
         "  name: " + name + "\n"
         "current-context: " + name + "\n"
         "preferences: {}\n"
         "users:\n"
         "- name: " + name + "\n"
         "  user:\n"
         "    token: " + token + "\n";
}

// The newline is appended first so each line goes out in a single fwrite. The same function serves
// as the per-request log callback.
void Log(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Returns the process exit code: 2 for bad flags or arguments, 1 for startup or serving failures,
// 0 after a signal-driven stop.
int Run(int argc, char** argv) {
  support::FlagSet fs("tavrin-devcluster");
  std::string listen, kubeconfig_out, data_dir, log_level;
  std::vector<std::string> crds;
  int verbosity = 0, threads = 0;
  std::int64_t watch_history = 0;
  double error_rate = 0, conflict_rate = 0;
  std::int64_t cut_after = 0;
  std::chrono::nanoseconds latency{0};
  fs.StringVar(&listen, "listen", "127.0.0.1:6443", "Address to serve HTTPS on, HOST:PORT (port 0 picks a free one).");
  fs.Var(std::make_unique<PathList>(&crds), "crds", "CRD manifest file or folder to load at start (repeatable).");
  fs.StringVar(&kubeconfig_out, "kubeconfig-out", "", "Write a kubeconfig for this cluster here once it serves.");
  fs.StringVar(&data_dir, "data-dir", "",
               "Folder for the certificates and token, reused by later runs (default: a new temporary folder).");
  fs.IntVar(&verbosity, "v", 0, "Log verbosity; 4 or more logs every request.");
  fs.StringVar(&log_level, "log-level", "info", "Log level: info or debug (debug logs every request).");
  fs.IntVar(&threads, "threads", 256, "Worker threads (each open watch holds one).");
  fs.Int64Var(&watch_history, "watch-history", 10000,
              "Watch events kept for resuming watches; older resourceVersions get 410 Gone.");
  fs.Float64Var(&error_rate, "fault-error-rate", 0, "Fraction of requests (0 to 1) that fail with 500 or 429.");
  fs.DurationVar(&latency, "fault-latency", std::chrono::nanoseconds(0), "Latency added to every request.");
  fs.Int64Var(&cut_after, "fault-watch-cut-after", 0, "Cut every watch stream after this many events (0: never).");
  fs.Float64Var(&conflict_rate, "fault-conflict-rate", 0, "Fraction of updates (0 to 1) that fail with 409 Conflict.");
  std::vector<std::string> args(argv + 1, argv + argc);
  // A value here means flag parsing ended the run, and that value is the exit code.
  if (auto code = support::RunFlagParse(fs, args, std::cerr)) return *code;
  if (!fs.Args().empty()) {
    std::cerr << "tavrin-devcluster: unexpected argument " << fs.Args().front() << "\n";
    return 2;
  }
  if (error_rate < 0 || error_rate > 1 || conflict_rate < 0 || conflict_rate > 1) {
    std::cerr << "tavrin-devcluster: fault rates must be between 0 and 1\n";
    return 2;
  }
  // --watch-history must be at least 1; 0 is rejected along with negatives.
  if (latency.count() < 0 || cut_after < 0 || watch_history < 1) {
    std::cerr << "tavrin-devcluster: --fault-latency and --fault-watch-cut-after must not be negative, "
                 "--watch-history must be positive\n";
    return 2;
  }
  if (log_level != "info" && log_level != "debug") {
    std::cerr << "tavrin-devcluster: --log-level must be info or debug\n";
    return 2;
  }
  // Either -v 4 or higher, or --log-level debug, turns on per-request logging.
  const bool debug = verbosity >= 4 || log_level == "debug";

  auto hp = ParseListen(listen);
  if (!hp) {
    std::cerr << "tavrin-devcluster: " << hp.error().message << "\n";
    return 2;
  }

  // Signals are taken by a dedicated thread; block them everywhere else
  // before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so SIGINT and SIGTERM stay pending until the waiter's sigwait
  // takes them; setting the mask after the server threads start would let the default handler kill
  // the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignoring SIGPIPE makes a write to a closed client connection fail with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (data_dir.empty()) {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/tavrin-devcluster-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::cerr << "tavrin-devcluster: cannot create a temporary folder\n";
      return 1;
    }
    data_dir = tmpl;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
      std::cerr << "tavrin-devcluster: create " << data_dir << ": " << ec.message() << "\n";
      return 1;
    }
  }

  // What the data folder holds from an earlier run is reused, so kubeconfigs
  // written then keep working; only what is missing or unusable is made.
  std::vector<std::string> made;
  // The listen host is passed as the only host for the serving certificate. Each item that had to
  // be created is described in made.
  auto certs = devcluster::LoadOrGenerateServingCerts(data_dir, {hp->host}, &made);
  if (!certs) {
    std::cerr << "tavrin-devcluster: certificates: " << certs.error().message << "\n";
    return 1;
  }
  auto token = devcluster::LoadOrCreateToken(data_dir, &made);
  if (!token) {
    std::cerr << "tavrin-devcluster: token: " << token.error().message << "\n";
    return 1;
  }
  // Only newly created items are logged; reused ones stay silent.
  for (const std::string& line : made) Log("tavrin-devcluster: " + line + " (in " + data_dir + ")");

  devcluster::EngineOptions engine_options;
  // The cast is sound because watch_history was checked to be at least 1.
  engine_options.history_limit = static_cast<std::size_t>(watch_history);
  devcluster::Engine engine(engine_options);
  // CRDs are applied in flag order, then file order. The first failing document aborts startup
  // before anything is served.
  for (const auto& path : crds) {
    auto docs = devcluster_cmd::ReadManifests(path);
    if (!docs) {
      std::cerr << "tavrin-devcluster: --crds " << path << ": " << docs.error().message << "\n";
      return 1;
    }
    for (const auto& doc : *docs) {
      devcluster::Reply r = engine.Apply(doc);
      if (!r.ok()) {
        // The error shows the reply's "message" field when present, and the whole body as JSON
        // otherwise.
        std::cerr << "tavrin-devcluster: --crds " << path << ": " << r.body.value("message", r.body.dump()) << "\n";
        return 1;
      }
    }
  }
  devcluster::FaultConfig faults;
  faults.error_rate = error_rate;
  faults.conflict_rate = conflict_rate;
  // The latency is truncated to milliseconds; for example, --fault-latency=1500us adds 1ms.
  faults.latency = std::chrono::duration_cast<std::chrono::milliseconds>(latency);
  faults.watch_cut_after = cut_after;
  engine.SetFaults(faults);

  devcluster::ServerOptions opts;
  opts.token = *token;
  opts.threads = threads;
  // Without debug, no request log is set.
  if (debug) opts.request_log = Log;
  devcluster::ApiServer server(engine, *certs, opts);
  // Bind returns the actual port, so with port 0 the URL and kubeconfig carry the port that was
  // picked.
  auto port = server.Bind(hp->host, hp->port);
  if (!port) {
    std::cerr << "tavrin-devcluster: " << port.error().message << "\n";
    return 1;
  }
  const std::string url = "https://" + support::JoinHostPort(ClientHost(hp->host), *port);
  // The socket listens from here on: connections wait in its backlog until
  // the accept loop runs, so the kubeconfig may be published now.
  if (!kubeconfig_out.empty()) {
    // The kubeconfig embeds the CA and token just loaded or made, so clients trust this server's
    // certificate.
    if (auto st = WriteFileAtomically(kubeconfig_out, Kubeconfig(url, certs->ca_pem, opts.token)); !st) {
      std::cerr << "tavrin-devcluster: kubeconfig: " << st.error().message << "\n";
      return 1;
    }
  }
  Log("tavrin-devcluster: serving on " + url + " (certificates in " + data_dir + ")");

  // The waiter captures server and stop_signals by reference; both outlive it because it is joined
  // before Run returns.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Log(std::string("tavrin-devcluster: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + " received, stopping");
    server.Stop();
  });
  // Serve blocks while the server runs.
  const bool served = server.Serve();
  // Serve returns after Stop (signal) or on a listener failure; in the
  // latter case wake the waiter so it can be joined.
  if (!served) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
