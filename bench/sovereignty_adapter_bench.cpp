// Cost of the default sovereignty checker on the resource kinds: 10,000
// agents against a policy of 50 registries, 200 egress host patterns and 50
// address ranges, as the SovereigntyPolicy reconciler checks them. The
// counter "per_agent" is the time of one check, including the mapping of the
// kinds and the comparison that decides whether the compiled policy can be
// reused.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "operator/compliance/sovereignty_adapter.h"

namespace {

namespace v1 = api::v1alpha1;
constexpr int kAgents = 10'000;

v1::SovereigntyPolicySpec LargePolicy() {
  v1::SovereigntyPolicySpec p;
  for (int i = 0; i < 50; ++i) {
    p.allowed_registries.push_back("registry-" + std::to_string(i) + ".example.eu/team-" +
                                   std::to_string(i));
    p.allowed_egress_cidrs.push_back(i % 2 == 0 ? "10." + std::to_string(i) + ".0.0/16"
                                                : "2001:db8:" + std::to_string(i) + "::/48");
  }
  for (int i = 0; i < 200; ++i) {
    p.allowed_egress_hosts.push_back(i % 10 == 0 ? "*.zone-" + std::to_string(i) + ".example.eu"
                                                 : "host-" + std::to_string(i) + ".example.eu");
  }
  p.allowed_jurisdictions = {"EU", "EEA", "CH"};
  return p;
}

std::vector<v1::AgentSpec> Agents() {
  std::vector<v1::AgentSpec> agents(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    auto& a = agents[i];
    const int r = i % 50;
    a.image = i % 8 == 3 ? "ghcr.io/outside/agent:v1"
                         : "registry-" + std::to_string(r) + ".example.eu/team-" + std::to_string(r) +
                               "/agent:v1";
    a.model.endpoint = "https://host-" + std::to_string(1 + i % 9) + ".example.eu/v1/chat";
    a.model.fallbacks.resize(2);
    a.model.fallbacks[0].endpoint = "https://a.b.zone-" + std::to_string(10 * (i % 20)) + ".example.eu/v1";
    a.model.fallbacks[1].endpoint = "http://10." + std::to_string(2 * (i % 25)) + ".3.4:8080/v1";
    a.tools.resize(2);
    a.tools[0].name = "search";
    a.tools[0].upstream_url = "https://host-3.example.eu/mcp";
    a.tools[1].name = "db";
    a.tools[1].upstream_url = i % 8 == 5 ? "https://outside.example.com/" : "http://[2001:db8:1::5]/mcp";
  }
  return agents;
}

void BM_DefaultCheckerOnKinds(benchmark::State& state) {
  const auto policy = LargePolicy();
  const auto agents = Agents();
  v1::TrustTierSpec tier;
  tier.jurisdiction = "EU-DE";
  const auto& checker = op::compliance::DefaultChecker();
  std::size_t findings = 0;
  for (auto _ : state) {
    for (const auto& a : agents) findings += checker.Check(policy, a, &tier).size();
  }
  benchmark::DoNotOptimize(findings);
  state.counters["per_agent"] = benchmark::Counter(
      kAgents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DefaultCheckerOnKinds)->Unit(benchmark::kMillisecond);

}  // namespace
