// The upstream registry at scale: rendering 1,000 MCPServers (bearer tokens
// read from Secrets through the API) and 1,000 Agents with three tool
// bindings each, and one full pass of the controller over unchanged objects
// against the in-memory API server (counter "writes"; the aim is zero).
#include <benchmark/benchmark.h>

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
#include "operator/gateway/mcpserver.h"

namespace {

namespace v1 = api::v1alpha1;

constexpr int kNamespaces = 20;

// Object i lives in team-(i%20), so 1000 objects put 50 of each kind in every namespace.
std::string Namespace(int i) { return "team-" + std::to_string(i % kNamespaces); }

// Aborts instead of returning, so a failed setup or pass stops the run rather than timing error
// paths.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "upstreams_bench: %s failed\n", what);
    std::abort();
  }
}

// Even-indexed servers are shared with the next two team namespaces. Each authenticates with the
// bearer token in Secret token-i of its own namespace and carries two enforced tool pins.
v1::MCPServer MakeServer(int i) {
  v1::MCPServer s;
  s.metadata.namespace_ = Namespace(i);
  s.metadata.name = "server-" + std::to_string(i);
  s.spec.url = "https://mcp-" + std::to_string(i) + ".example.eu/mcp";
  s.spec.shared = i % 2 == 0;
  s.spec.allowed_namespaces = {Namespace(i + 1), Namespace(i + 2)};
  s.spec.auth.emplace();
  s.spec.auth->type = "bearerSecret";
  v1::SecretKeyRef ref;
  ref.name = "token-" + std::to_string(i);
  ref.key = "token";
  s.spec.auth->secret_ref = ref;
  v1::MCPToolPins pins;
  pins.mode = "enforce";
  pins.pins = {{"search", "sha256:1"}, {"fetch", "sha256:2"}};
  s.spec.tool_pins = pins;
  return s;
}

kube::Secret MakeSecret(int i) {
  kube::Secret s;
  s.metadata.namespace_ = Namespace(i);
  s.metadata.name = "token-" + std::to_string(i);
  s.data = {{"token", "token-value-" + std::to_string(i) + "\n"}};
  return s;
}

// Three kinds of binding: the agent's own server by name only (empty namespace), server i+1 in
// namespace i+1's team, and an inline upstream URL.
v1::Agent MakeAgent(int i) {
  v1::Agent a;
  a.metadata.namespace_ = Namespace(i);
  a.metadata.name = "agent-" + std::to_string(i);
  a.spec.image = "registry.example.eu/agent:1";
  v1::ToolSpec own;
  own.name = "own";
  own.server_ref = v1::ServerRef{"server-" + std::to_string(i), ""};
  v1::ToolSpec shared;
  shared.name = "shared";
  shared.server_ref = v1::ServerRef{"server-" + std::to_string(i + 1), Namespace(i + 1)};
  v1::ToolSpec inline_tool;
  inline_tool.name = "calc";
  inline_tool.upstream_url = "https://calc.example.eu/mcp";
  a.spec.tools = {own, shared, inline_tool};
  a.spec.web = v1::WebSpec{{"example.eu"}, {}};
  return a;
}

// The in-memory API server holding `n` servers, their Secrets and `n` agents.
class Cluster {
 public:
  // Order matters here. CRDs and namespaces go straight into the engine, objects go through the
  // memory client, and reconciler_.client must be set before the first Pass. That Pass brings
  // everything to the reconciled state, so later passes see unchanged objects.
  explicit Cluster(int n) {
    for (const kube::Resource* r : {&v1::MCPServer::GetResource(), &v1::Agent::GetResource(),
                                    &v1::SovereigntyPolicy::GetResource()}) {
      (void)engine_.Apply(kube::Json::parse(v1::Crd(*r).dump()));
    }
    std::vector<std::string> names = {"tavrin-system"};
    for (int i = 0; i < kNamespaces; ++i) names.push_back(Namespace(i));
    for (const std::string& ns : names) {
      kube::Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      (void)engine_.Apply(obj);
    }
    for (int i = 0; i < n; ++i) {
      servers_.push_back(MakeServer(i));
      agents_.push_back(MakeAgent(i));
      Check(api_.Create(v1::MCPServer::GetResource(), Namespace(i), v1::ToJson(servers_.back())).has_value(),
            "create server");
      Check(api_.Create(v1::Agent::GetResource(), Namespace(i), v1::ToJson(agents_.back())).has_value(),
            "create agent");
      Check(api_.Create(kube::Secret::GetResource(), Namespace(i), kube::Json(MakeSecret(i))).has_value(),
            "create secret");
    }
    reconciler_.client = &client_;
    Pass();
  }
  // Reconciles the fixed key "__upstreams__" with an empty namespace, aborting if the pass returns
  // an error.
  void Pass() { Check(reconciler_.Reconcile({"", "__upstreams__"}).has_value(), "pass"); }
  kube::Client& client() { return client_; }
  const std::vector<v1::MCPServer>& servers() const { return servers_; }
  const std::vector<v1::Agent>& agents() const { return agents_; }
  // Counts create, update, patch and delete requests recorded by the engine; reads of any kind are
  // left out.
  std::int64_t Writes() const {
    std::int64_t w = 0;
    for (const auto& [key, count] : engine_.RequestCounts()) {
      if (key.starts_with("create ") || key.starts_with("update ") || key.starts_with("patch ") ||
          key.starts_with("delete ")) {
        w += count;
      }
    }
    return w;
  }

 private:
  // Members initialise in declaration order, and api_ needs engine_ while client_ needs api_ and
  // scheme_, so these declarations must keep their order.
  devcluster::Engine engine_{devcluster::EngineOptions{.background_gc = false}};
  devcluster::MemoryClient api_{engine_};
  kube::Scheme scheme_;
  kube::Client client_{api_, scheme_};
  op::gateway::MCPServerReconciler reconciler_;
  std::vector<v1::MCPServer> servers_;
  std::vector<v1::Agent> agents_;
};

void BM_RenderUpstreams(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The render runs on its own, outside the reconciler: Secret reads go through the client, and
    // nothing is written.
    auto r = op::gateway::RenderUpstreams(cluster.servers(), cluster.agents(), nullptr, cluster.client(), {});
    Check(r.has_value(), "render");
    bytes = r->data.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  // Items are servers rendered: range(0) per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderUpstreams)->Arg(1000)->Unit(benchmark::kMillisecond);

// One full pass over unchanged objects: lists, Secret reads, render, no writes.
void BM_UpstreamsPassUnchanged(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  // The baseline is taken after the constructor's first pass, so the counter is the writes per
  // later pass. For example, 2000 writes over 1000 iterations report 2.
  const std::int64_t before = cluster.Writes();
  for (auto _ : state) cluster.Pass();
  state.counters["writes"] = static_cast<double>(cluster.Writes() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpstreamsPassUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
