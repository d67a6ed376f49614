// Scale scenario: N agent sessions created at once against the local cluster
// with the stand-ins (agent-sandbox controller, pod runner, identity broker)
// and the real tavrin-operator, until every one is Running. Reports sessions
// per second, the operator's API writes per session (by method and answer
// code, events apart), the writes of a pass over the Running sessions with
// nothing changed (a fresh operator process reconciling them all), operator
// CPU per session and its peak RSS.
//
//   build/bin/session_bench [--sessions N] [--real]
//
// A program of its own (not a timed test): run it by hand and read the table.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/harness.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

// CPU seconds (user plus system) and peak resident memory of one process, both read from procfs; a
// field stays zero when its file could not be read or parsed.
struct ProcStats {
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
};

// The stat line is split after the last ')' so that a command name holding spaces or parentheses
// cannot move the numeric fields. The substring starts two characters past it, which skips the
// space and lands on the state field. Clock ticks are turned into seconds with
// sysconf(_SC_CLK_TCK): for example, 250 ticks at 100 per second give 2.5 s.
ProcStats Stats(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    // utime and stime are fields 14 and 15 of the line; 12 and 13 after the name.
    if (f.size() > 12) s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB, so dividing by 1024 yields MiB: "VmHWM:  204800 kB" gives 200.0. stod
    // skips the leading blanks and stops at " kB".
    if (line.starts_with("VmHWM:")) s.peak_rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// rest_client_requests_total by "METHOD code".
std::map<std::string, double> Requests(int metrics_port) {
  // An unreachable metrics endpoint gives an empty map, which Delta then treats as a snapshot with
  // no counts at all.
  std::map<std::string, double> out;
  auto body = e2e::Cluster::HttpGet(metrics_port, "/metrics");
  if (!body) return out;
  std::istringstream in(*body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("rest_client_requests_total{")) continue;
    // Returns the quoted value of one label, or an empty string when the label is missing, in
    // which case the key starts with a space.
    auto label = [&](const std::string& name) {
      const auto at = line.find(name + "=\"");
      if (at == std::string::npos) return std::string();
      const auto start = at + name.size() + 2;
      return line.substr(start, line.find('"', start) - start);
    };
    // The sample value is the token after the last space. Using += folds together series that
    // differ only in labels other than method and code.
    out[label("method") + " " + label("code")] += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  }
  return out;
}

// Session passes of every result (success, requeue_after, error, ...).
double Passes(int metrics_port) {
  // Sums every agentsession reconcile series whatever its result label, so requeues and errors
  // count as passes too.
  double n = 0;
  auto body = e2e::Cluster::HttpGet(metrics_port, "/metrics");
  if (!body) return n;
  std::istringstream in(*body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("controller_runtime_reconcile_total{controller=\"agentsession\"")) {
      n += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
  }
  return n;
}

// Keeps the keys whose count changed between two snapshots and drops reads (keys beginning with
// "GET"). A key missing from before counts from zero, and keys that appear only in before are
// ignored. Example: before {"POST 201": 3} and after {"POST 201": 10, "GET 200": 50} give {"POST
// 201": 7}.
std::map<std::string, double> Delta(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after) {
  std::map<std::string, double> d;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    const double x = v - (it == before.end() ? 0 : it->second);
    if (x != 0 && !k.starts_with("GET")) d[k] = x;
  }
  return d;
}

double Sum(const std::map<std::string, double>& m) {
  double s = 0;
  for (const auto& [k, v] : m) s += v;
  return s;
}

// per is the divisor for the per-session figure: 2500 writes over 1000 sessions print 2.50.
// Passing 0 leaves that figure out.
void Print(const std::string& title, const std::map<std::string, double>& writes, double per) {
  std::printf("%s: %.0f writes", title.c_str(), Sum(writes));
  if (per > 0) std::printf(" (%.2f per session)", Sum(writes) / per);
  std::printf("\n");
  for (const auto& [k, v] : writes) std::printf("    %-12s %8.0f\n", k.c_str(), v);
}

int Count(e2e::Cluster& c, const std::vector<std::string>& args) {
  auto list = c.GetJson(args);
  // -1 marks a failed list, so a broken query cannot be mistaken for an empty namespace.
  return list ? static_cast<int>(list->value("items", json::array()).size()) : -1;
}

// A session without a status, or in any phase other than exactly "Running", is not counted. -1 on
// a failed list stays below any positive target, so the wait goes on.
int Running(e2e::Cluster& c) {
  auto list = c.GetJson({"-n", "bench", "get", "agentsessions"});
  if (!list) return -1;
  int n = 0;
  for (const auto& s : list->value("items", json::array())) {
    if (s.value("/status/phase"_json_pointer, std::string()) == "Running") ++n;
  }
  return n;
}

e2e::Cluster::Operator& StartOperator(e2e::Cluster& c, const std::string& name) {
  std::vector<std::string> flags = {"--leader-elect=false", "--watch-sandboxes=true",
                                    "--metrics-bind-address", "127.0.0.1:" + std::to_string(e2e::FreePort()),
                                    "--health-probe-bind-address", "127.0.0.1:0"};
  for (const auto& f : c.ServiceFlags()) flags.push_back(f);
  e2e::Cluster::Operator& op = c.StartOperatorRaw(name, flags);
  op.metrics_port = std::stoi(flags[3].substr(flags[3].rfind(':') + 1));
  return op;
}

int Main(int sessions, bool real) {
  if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) {
    std::cerr << missing << "\n";
    return 1;
  }
  e2e::Cluster c(e2e::TempDir("session-bench"), real ? e2e::Target::kReal : e2e::Target::kLocal);
  std::string why;
  if (!c.Start(&why)) {
    std::cerr << why << "\n";
    return 1;
  }
  c.CreateNamespace("tavrin-system");
  c.CreateNamespace("bench");
  e2e::Process& standins = c.StartStandins({"--install-crds", "--identity-broker", "--ready-delay", "0s"});
  if (c.broker_url().empty() || !e2e::Eventually([&] { return c.Kubectl({"get", "sandboxwarmpools.extensions.agents.x-k8s.io"}) == 0; }, seconds(60))) {
    std::cerr << "stand-ins did not start\n" << standins.Err();
    return 1;
  }
  c.Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata:
  name: bench
spec:
  isolation: gvisor
  egress: gateway
---
apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: worker
  namespace: bench
spec:
  image: registry.example.eu/agents/worker:1.0.0
  tier: bench
  tools:
  - name: calculator
    upstreamURL: https://tools.example.eu/calculator/mcp
)");
  e2e::Cluster::Operator& op = StartOperator(c, "bench-a");
  // Let the operator settle (its other controllers' start-up writes) first.
  std::this_thread::sleep_for(seconds(5));
  // The baseline is taken after the settle pause, so the per-session figures leave out the
  // operator's start-up writes; cpu_before does the same for CPU.
  const auto before = Requests(op.metrics_port);
  Print("start-up writes of an operator (before any session)", Delta({}, before), 0);
  const ProcStats cpu_before = Stats(op.proc->pid());

  std::string yaml;
  // All sessions go into one multi-document YAML with a single Apply, so they are created
  // together. The names run s0 to s(N-1): N=3 gives three documents.
  for (int i = 0; i < sessions; ++i) {
    yaml += "---\napiVersion: tavrin.internal/v1alpha1\nkind: AgentSession\nmetadata:\n  name: s" +
            std::to_string(i) + "\n  namespace: bench\nspec:\n  agentRef: worker\n  user: bench@example.com\n  ttl: 2h\n";
  }
  // The clock starts before Apply, so elapsed includes the creation of the objects.
  const auto start = std::chrono::steady_clock::now();
  if (c.Apply(yaml) != 0) {
    std::cerr << "apply failed\n";
    return 1;
  }
  int running = 0;
  // Polls every 500 ms for up to 30 minutes. It stops early if the operator process exits, so a
  // crash does not wait out the whole timeout. running keeps the last count for the failure
  // message.
  e2e::Eventually([&] { return (running = Running(c)) >= sessions || !op.proc->Running(); }, seconds(1800),
                  std::chrono::milliseconds(500));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (running < sessions) {
    std::cerr << "only " << running << " of " << sessions << " sessions reached Running\n" << c.Logs();
    return 1;
  }
  // Gives writes still in flight when the last session turned Running time to reach the counters
  // before the snapshot.
  std::this_thread::sleep_for(seconds(3));
  const auto writes = Delta(before, Requests(op.metrics_port));
  const ProcStats after = Stats(op.proc->pid());
  // Events are reported as a count of objects in the namespace rather than through the write
  // table.
  const int events = Count(c, {"-n", "bench", "get", "events.events.k8s.io"});

  std::printf("sessions: %d to Running in %.1f s (%.1f sessions/s)\n", sessions, elapsed, sessions / elapsed);
  Print("operator writes", writes, sessions);
  std::printf("event objects in the namespace: %d\n", events);
  // CPU per session comes from the growth of cumulative CPU over the run: 12.0 s more across 1000
  // sessions is 12.0 ms. Peak RSS is the process high-water mark, start-up included.
  std::printf("operator CPU: %.1f ms per session; peak RSS %.1f MiB\n",
              (after.cpu_seconds - cpu_before.cpu_seconds) * 1000.0 / sessions, after.peak_rss_mib);

  // A fresh operator process reconciles every Running session once with
  // nothing changed; its writes beyond its own start-up are redundant.
  c.StopOperator(op);
  // The new process starts with its counters at zero, so Delta({}, ...) below counts every write
  // including start-up, as the printed title says.
  e2e::Cluster::Operator& again = StartOperator(c, "bench-b");
  // Waits for at least one agentsession pass per session, counting every result, polling once a
  // second for up to ten minutes.
  e2e::Eventually([&] { return Passes(again.metrics_port) >= sessions; }, seconds(600), seconds(1));
  std::this_thread::sleep_for(seconds(3));
  const auto idle = Delta({}, Requests(again.metrics_port));
  std::printf("passes of the fresh operator: %.0f\n", Passes(again.metrics_port));
  Print("writes of a fresh operator over the Running sessions (start-up included)", idle, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --sessions N (default 1000) is read with atoi, and --real selects the real target. Any other
  // argument is ignored, as is a trailing --sessions with no value.
  int sessions = 1000;
  bool real = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
    else if (a == "--real") real = true;
  }
  return Main(sessions, real);
}
