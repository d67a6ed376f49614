// The tool-policy document at scale: rendering 1,000 ToolPolicies, one full
// render pass of the controller against the in-memory API server, and the API
// writes a pass makes after one policy changed (counters "configmap_writes",
// "status_writes", "writes"; the aim is one of each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/crd.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/kinds.h"
#include "kube/scheme.h"
#include "operator/gateway/toolpolicy.h"

namespace {

namespace v1 = api::v1alpha1;

constexpr int kNamespaces = 20;

std::string Namespace(int i) { return "team-" + std::to_string(i % kNamespaces); }

// A realistic policy: a search allowance with a rate limit and arguments, a
// deny rule with a reason, an approval rule, and a tool label.
v1::ToolPolicy MakePolicy(int i, const std::string& version = "v1") {
  v1::ToolPolicy p;
  p.metadata.namespace_ = Namespace(i);
  p.metadata.name = "policy-" + std::to_string(i);
  p.spec.agents = {"research-*", "agent-" + std::to_string(i)};
  p.spec.enforcement = "enforce";
  v1::ToolPolicyRule search;
  search.name = "allow-search-" + version;
  search.servers = {"web-search"};
  search.tools = {"search", "fetch"};
  search.action = "allow";
  search.max_calls_per_minute = 30;
  search.arg_match = {{"region", "eu"}, {"safe", "true"}};
  search.scopes = {"tools:web-search"};
  v1::ToolPolicyRule deny;
  deny.name = "deny-delete";
  deny.tools = {"delete_*", "drop_*"};
  deny.action = "deny";
  deny.reason = "Agents never delete <files> & tables.";
  v1::ToolPolicyRule pay;
  pay.name = "approve-payments";
  pay.servers = {"payments"};
  pay.action = "require_approval";
  v1::ApprovalRequirement approval;
  approval.min_approvers = 1;
  approval.approver_groups = {"finance"};
  pay.approval = approval;
  p.spec.rules = {search, deny, pay};
  v1::ToolLabel label;
  label.servers = {"web-search"};
  label.taints = {"untrusted-web"};
  p.spec.tool_labels = {label};
  return p;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "gateway_bench: %s failed\n", what);
    std::abort();
  }
}

void BM_RenderToolPolicies(benchmark::State& state) {
  std::vector<v1::ToolPolicy> policies;
  for (int i = 0; i < state.range(0); ++i) policies.push_back(MakePolicy(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = op::gateway::RenderToolPolicies(policies);
    Check(r.has_value() && r->errors.empty(), "render");
    bytes = r->document.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderToolPolicies)->Arg(1000)->Unit(benchmark::kMillisecond);

// The in-memory API server holding `n` ToolPolicies, after a first pass.
class Cluster {
 public:
  explicit Cluster(int n) {
    (void)engine_.Apply(kube::Json::parse(v1::Crd(v1::ToolPolicy::GetResource()).dump()));
    std::vector<std::string> names = {"tavrin-system"};
    for (int i = 0; i < kNamespaces; ++i) names.push_back(Namespace(i));
    for (const std::string& ns : names) {
      kube::Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      (void)engine_.Apply(obj);
    }
    for (int i = 0; i < n; ++i) {
      v1::ToolPolicy p = MakePolicy(i);
      Check(api_.Create(v1::ToolPolicy::GetResource(), p.metadata.namespace_, v1::ToJson(p)).has_value(),
            "create");
    }
    reconciler_.client = &client_;
    Pass();
  }
  void Pass() { Check(reconciler_.Reconcile({"", "__all__"}).has_value(), "pass"); }
  // Changes the spec of policy `i` (a new generation).
  void Change(int i, int round) {
    auto p = client_.Get<v1::ToolPolicy>(Namespace(i), "policy-" + std::to_string(i));
    Check(p.has_value(), "get");
    p->spec.rules[0].name = "allow-search-v" + std::to_string(round);
    Check(client_.Update(*p).has_value(), "update");
  }
  std::map<std::string, std::int64_t> Counts() const { return engine_.RequestCounts(); }

 private:
  devcluster::Engine engine_{devcluster::EngineOptions{.background_gc = false}};
  devcluster::MemoryClient api_{engine_};
  kube::Scheme scheme_;
  kube::Client client_{api_, scheme_};
  op::gateway::ToolPolicyReconciler reconciler_;
};

struct Writes {
  std::int64_t configmap = 0, status = 0, total = 0;
};

bool IsWrite(const std::string& key) {
  return key.starts_with("create ") || key.starts_with("update ") || key.starts_with("patch ") ||
         key.starts_with("delete ");
}

Writes Delta(const std::map<std::string, std::int64_t>& before,
             const std::map<std::string, std::int64_t>& after) {
  Writes w;
  for (const auto& [key, count] : after) {
    auto it = before.find(key);
    const std::int64_t d = count - (it == before.end() ? 0 : it->second);
    if (d == 0 || !IsWrite(key)) continue;
    w.total += d;
    if (key.find("configmaps") != std::string::npos) w.configmap += d;
    // The controller writes ToolPolicies only through their status (the
    // engine counts the subresource under the resource).
    if (key.find("toolpolicies") != std::string::npos) w.status += d;
  }
  return w;
}

void Report(benchmark::State& state, const Writes& w, std::int64_t passes) {
  const double n = passes == 0 ? 1.0 : static_cast<double>(passes);
  state.counters["configmap_writes"] = static_cast<double>(w.configmap) / n;
  state.counters["status_writes"] = static_cast<double>(w.status) / n;
  state.counters["writes"] = static_cast<double>(w.total) / n;
}

// One full pass over unchanged objects: list, render, compare, no writes.
void BM_ReconcilePassUnchanged(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  const auto before = cluster.Counts();
  for (auto _ : state) cluster.Pass();
  Report(state, Delta(before, cluster.Counts()), state.iterations());
}
BENCHMARK(BM_ReconcilePassUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond);

// One full pass after one policy's spec changed: the document and that
// policy's status are rewritten.
void BM_ReconcilePassAfterOneChange(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  Writes total;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cluster.Change(round % static_cast<int>(state.range(0)), round + 2);
    ++round;
    const auto before = cluster.Counts();
    state.ResumeTiming();
    cluster.Pass();
    state.PauseTiming();
    const Writes w = Delta(before, cluster.Counts());
    total.configmap += w.configmap;
    total.status += w.status;
    total.total += w.total;
    state.ResumeTiming();
  }
  Report(state, total, state.iterations());
}
BENCHMARK(BM_ReconcilePassAfterOneChange)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
