#include "operator/compliance/sovereignty_adapter.h"

#include <utility>

#include "api/v1alpha1/codec.h"
#include "kube/errors.h"

namespace op::compliance {
namespace {

// The last policy compiled on this thread, reused while the spec is unchanged:
// a reconcile checks all agents against the same policy.
const sovereignty::Policy& CompiledFor(const v1::SovereigntyPolicySpec& spec) {
  struct Memo {
    v1::SovereigntyPolicySpec spec;
    std::optional<sovereignty::Policy> policy;
  };
  thread_local Memo memo;
  if (!memo.policy || !(memo.spec == spec)) {
    memo.policy.emplace(PolicyFieldsOf(spec));
    memo.spec = spec;
  }
  return *memo.policy;
}

}  // namespace

sovereignty::PolicyFields PolicyFieldsOf(const v1::SovereigntyPolicySpec& spec) {
  sovereignty::PolicyFields f;
  f.jurisdiction = spec.jurisdiction;
  f.allowed_jurisdictions = spec.allowed_jurisdictions;
  f.allowed_registries = spec.allowed_registries;
  f.allowed_egress_hosts = spec.allowed_egress_hosts;
  f.allowed_egress_cidrs = spec.allowed_egress_cidrs;
  f.require_attestation_for = spec.require_attestation_for;
  f.enforcement = spec.enforcement;
  return f;
}

sovereignty::Policy Policy(const v1::SovereigntyPolicySpec& spec) {
  return sovereignty::Policy(PolicyFieldsOf(spec));
}

sovereignty::AgentFields AgentFieldsOf(const v1::AgentSpec& spec) {
  sovereignty::AgentFields a;
  a.image = spec.image;
  a.model_endpoint = spec.model.endpoint;
  a.fallback_endpoints.reserve(spec.model.fallbacks.size());
  for (const auto& f : spec.model.fallbacks) a.fallback_endpoints.push_back(f.endpoint);
  for (const auto& t : spec.tools) {
    if (!t.upstream_url.empty()) a.tools.push_back({t.name, t.upstream_url});
  }
  return a;
}

sovereignty::TierFields TierFieldsOf(const v1::TrustTierSpec& spec) {
  return {spec.jurisdiction, spec.isolation};
}

sovereignty::McpServerFields McpServerFieldsOf(const v1::MCPServerSpec& spec) {
  sovereignty::McpServerFields s;
  s.url = spec.url;
  if (spec.auth && spec.auth->oauth) s.token_url = spec.auth->oauth->token_url;
  s.jurisdiction = spec.jurisdiction;
  return s;
}

sovereignty::A2APeerFields A2APeerFieldsOf(const v1::A2APeerSpec& spec) {
  sovereignty::A2APeerFields p;
  p.url = spec.url;
  p.card_url = spec.card_url;
  if (spec.card_keys) p.jwks_url = spec.card_keys->jwks_url;
  p.jurisdiction = spec.jurisdiction;
  return p;
}

sovereignty::Enforcement EffectiveEnforcement(const v1::SovereigntyPolicySpec& spec) {
  return sovereignty::EffectiveEnforcement(spec.enforcement);
}

bool AttestationRequired(const v1::SovereigntyPolicySpec* policy, const v1::TrustTierSpec& tier) {
  if (tier.attestation_required) return true;
  if (policy == nullptr) return false;
  for (const auto& level : policy->require_attestation_for) {
    if (level == tier.isolation) return true;
  }
  return false;
}

std::vector<std::string> CheckAgentSovereignty(const v1::SovereigntyPolicySpec* policy,
                                               const v1::AgentSpec* agent,
                                               const v1::TrustTierSpec* tier) {
  if (policy == nullptr || agent == nullptr) return {};
  const sovereignty::AgentFields a = AgentFieldsOf(*agent);
  std::optional<sovereignty::TierFields> t;
  if (tier != nullptr) t = TierFieldsOf(*tier);
  return sovereignty::Findings(
      sovereignty::CheckAgent(CompiledFor(*policy), a, t ? &*t : nullptr));
}

std::vector<std::string> CheckMCPServerSovereignty(const v1::SovereigntyPolicySpec* policy,
                                                   const v1::MCPServerSpec* server) {
  if (policy == nullptr || server == nullptr) return {};
  return sovereignty::CheckMcpServer(CompiledFor(*policy), McpServerFieldsOf(*server));
}

std::vector<std::string> CheckA2APeerSovereignty(const v1::SovereigntyPolicySpec* policy,
                                                 const v1::A2APeerSpec* peer) {
  if (policy == nullptr || peer == nullptr) return {};
  return sovereignty::CheckA2APeer(CompiledFor(*policy), A2APeerFieldsOf(*peer));
}

std::vector<sovereignty::Violation> CheckEndpoint(const v1::SovereigntyPolicySpec& policy,
                                                  std::string_view url) {
  return sovereignty::CheckEndpoint(CompiledFor(policy), url);
}

const SovereigntyChecker& DefaultChecker() {
  static const SovereigntyCheckFunc checker(
      [](const v1::SovereigntyPolicySpec& policy, const v1::AgentSpec& agent,
         const v1::TrustTierSpec* tier) { return CheckAgentSovereignty(&policy, &agent, tier); });
  return checker;
}

support::Result<std::optional<v1::SovereigntyPolicy>> GetSovereigntyPolicy(kube::ApiClient& api) {
  auto got = api.Get(v1::SovereigntyPolicy::GetResource(), "", kSovereigntyPolicyName);
  if (!got) {
    if (kube::IsNotFound(got.error()) || kube::IsNoMatch(got.error())) {
      return std::optional<v1::SovereigntyPolicy>();
    }
    return support::Wrap(std::move(got).error(), "get SovereigntyPolicy \"default\"");
  }
  auto policy = v1::FromJson<v1::SovereigntyPolicy>(*got);
  if (!policy) return support::Wrap(std::move(policy).error(), "decode SovereigntyPolicy \"default\"");
  return std::optional<v1::SovereigntyPolicy>(std::move(*policy));
}

}  // namespace op::compliance
