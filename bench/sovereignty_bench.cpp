// Cost of the sovereignty checks: 10,000 agents checked against a policy of 50
// registries, 200 egress host patterns and 50 address ranges. The counter
// "per_agent" is the time of one agent check.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/sovereignty/sovereignty.h"

namespace {

// Agents per benchmark iteration. SetPerAgent divides the iteration time by this count.
constexpr int kAgents = 10'000;

sovereignty::PolicyFields LargePolicy() {
  sovereignty::PolicyFields f;
  for (int i = 0; i < 50; ++i) {
    // Every fifth registry (i = 0, 5, 10, ...) is a capitalised bare host with a trailing slash;
    // the others are host plus a team path.
    f.allowed_registries.push_back(i % 5 == 0 ? "Registry-" + std::to_string(i) + ".example.eu/"
                                              : "registry-" + std::to_string(i) + ".example.eu/team-" +
                                                    std::to_string(i));
  }
  for (int i = 0; i < 200; ++i) {
    // Multiples of 10 become wildcard zone patterns. i%25==1 (1, 26, 51, 76, 101, 126, 151, 176,
    // none of them multiples of 10) gives eight single-character "api-?" patterns, and the rest
    // are plain hosts.
    if (i % 10 == 0) {
      f.allowed_egress_hosts.push_back("*.zone-" + std::to_string(i) + ".example.eu");
    } else if (i % 25 == 1) {
      f.allowed_egress_hosts.push_back("api-?.svc-" + std::to_string(i) + ".example.eu");
    } else {
      f.allowed_egress_hosts.push_back("host-" + std::to_string(i) + ".example.eu");
    }
  }
  for (int i = 0; i < 50; ++i) {
    // The ranges alternate between even-indexed IPv4 /16 ranges and odd-indexed IPv6 /48 ranges.
    f.allowed_egress_cidrs.push_back(i % 2 == 0 ? "10." + std::to_string(i) + ".0.0/16"
                                                : "2001:db8:" + std::to_string(i) + "::/48");
  }
  f.allowed_jurisdictions = {"EU", "EEA", "CH"};
  f.enforcement = "enforce";
  return f;
}

// Mostly compliant agents, one in eight with a finding somewhere.
std::vector<sovereignty::AgentFields> Agents() {
  std::vector<sovereignty::AgentFields> agents;
  agents.reserve(kAgents);
  // Images point outside when i%8==3. Otherwise registry index r = i%50 names the same host and
  // team as policy entry r, which for multiples of 5 is the capitalised bare-host entry. Fallback
  // zones 10*(i%20) run 0 to 190, the numbers of the wildcard zone patterns. Fallback IPv4 second
  // octets 2*(i%25) run 0 to 48, all even, like the IPv4 ranges. The search tool's svc number
  // 1+25*(i%8) runs 1 to 176, the same numbers as the "api-?" patterns, and db points outside when
  // i%8==5.
  for (int i = 0; i < kAgents; ++i) {
    const int r = i % 50;
    sovereignty::AgentFields a;
    a.image = i % 8 == 3 ? "ghcr.io/outside/agent:v" + std::to_string(i)
                         : "registry-" + std::to_string(r) + ".example.eu/team-" + std::to_string(r) +
                               "/agent:v" + std::to_string(i % 7);
    a.model_endpoint = "https://host-" + std::to_string(1 + i % 9) + ".example.eu/v1/chat";
    a.fallback_endpoints = {"https://a.b.zone-" + std::to_string(10 * (i % 20)) + ".example.eu/v1",
                            "http://10." + std::to_string(2 * (i % 25)) + ".3.4:8080/v1"};
    a.tools = {{"search", "https://api-1.svc-" + std::to_string(1 + 25 * (i % 8)) + ".example.eu/mcp"},
               {"files", ""},
               {"db", i % 8 == 5 ? "https://outside.example.com/" : "http://[2001:db8:1::5]/mcp"}};
    agents.push_back(std::move(a));
  }
  return agents;
}

void SetPerAgent(benchmark::State& state) {
  // kIsIterationInvariantRate multiplies kAgents by the iteration count and divides by elapsed
  // time, which gives agents per second. kInvert turns that into seconds per agent.
  state.counters["per_agent"] = benchmark::Counter(
      kAgents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The policy compiled once and shared by every check.
void BM_CheckAgentsCompiledPolicy(benchmark::State& state) {
  // Compiled once, before the timed loop.
  const sovereignty::Policy policy(LargePolicy());
  const auto agents = Agents();
  const sovereignty::TierFields tier{"EU-DE", "gvisor"};
  std::size_t findings = 0;
  for (auto _ : state) {
    for (const auto& a : agents) findings += sovereignty::CheckAgent(policy, a, &tier).size();
  }
  benchmark::DoNotOptimize(findings);
  SetPerAgent(state);
}
BENCHMARK(BM_CheckAgentsCompiledPolicy)->Unit(benchmark::kMillisecond);

// The policy compiled again for every agent, as a checker called with the raw
// policy fields does.
void BM_CheckAgentsPolicyPerCall(benchmark::State& state) {
  const auto fields = LargePolicy();
  const auto agents = Agents();
  const sovereignty::TierFields tier{"EU-DE", "gvisor"};
  std::size_t findings = 0;
  for (auto _ : state) {
    for (const auto& a : agents) {
      // A temporary Policy is built inside the loop, so each of the 10,000 checks in an iteration
      // pays a full compile. BM_CompilePolicy gives the compile cost on its own.
      findings += sovereignty::CheckAgent(sovereignty::Policy(fields), a, &tier).size();
    }
  }
  benchmark::DoNotOptimize(findings);
  SetPerAgent(state);
}
BENCHMARK(BM_CheckAgentsPolicyPerCall)->Unit(benchmark::kMillisecond);

void BM_CompilePolicy(benchmark::State& state) {
  const auto fields = LargePolicy();
  for (auto _ : state) {
    sovereignty::Policy policy(fields);
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_CompilePolicy)->Unit(benchmark::kMicrosecond);

}  // namespace
