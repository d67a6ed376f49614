// File: sovereignty_adapter.h
//
// The sovereignty checks applied to the resource kinds: maps
// `SovereigntyPolicy`, `Agent`, `TrustTier`, `MCPServer` and `A2APeer` specs
// onto the records of the check library, reads the cluster's policy, and
// provides `SovereigntyChecker`, the agent check that reconcilers hold.
//
//   ASSIGN_OR_RETURN(auto policy, GetSovereigntyPolicy(api));
//   if (policy) {
//     const SovereigntyChecker& checker = CheckerOrDefault(checker_);
//     std::vector<std::string> found = checker.Check(policy->spec, agent.spec, tier);
//     bool audit = IsAudit(policy->spec);
//   }
//
// Checks are pure and thread-safe. The default checker remembers the last
// policy it compiled on each thread, so checking many agents against one
// policy compiles the policy once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/client.h"
#include "pkg/sovereignty/sovereignty.h"
#include "support/result.h"

namespace op::compliance {

namespace v1 = api::v1alpha1;

// The name of the one enforced SovereigntyPolicy.
inline constexpr std::string_view kSovereigntyPolicyName = "default";

// The check library's view of the kinds.
sovereignty::PolicyFields PolicyFieldsOf(const v1::SovereigntyPolicySpec& spec);
sovereignty::Policy Policy(const v1::SovereigntyPolicySpec& spec);
sovereignty::AgentFields AgentFieldsOf(const v1::AgentSpec& spec);
sovereignty::TierFields TierFieldsOf(const v1::TrustTierSpec& spec);
sovereignty::McpServerFields McpServerFieldsOf(const v1::MCPServerSpec& spec);
sovereignty::A2APeerFields A2APeerFieldsOf(const v1::A2APeerSpec& spec);

// The enforcement rule: audit exactly when `spec.enforcement` is "audit".
sovereignty::Enforcement EffectiveEnforcement(const v1::SovereigntyPolicySpec& spec);
inline bool IsAudit(const v1::SovereigntyPolicySpec& spec) {
  return EffectiveEnforcement(spec) == sovereignty::Enforcement::kAudit;
}

// True when sessions of `tier` are attestation-gated: the tier asks for it, or
// a policy exists and lists the tier's isolation in `requireAttestationFor`.
bool AttestationRequired(const v1::SovereigntyPolicySpec* policy, const v1::TrustTierSpec& tier);

// The agent check: findings as "field: message" strings, in order; empty when
// compliant, and when `policy` or `agent` is null.
std::vector<std::string> CheckAgentSovereignty(const v1::SovereigntyPolicySpec* policy,
                                               const v1::AgentSpec* agent,
                                               const v1::TrustTierSpec* tier);

// The checks of gateway upstreams and peers; empty when either is null.
std::vector<std::string> CheckMCPServerSovereignty(const v1::SovereigntyPolicySpec* policy,
                                                   const v1::MCPServerSpec* server);
std::vector<std::string> CheckA2APeerSovereignty(const v1::SovereigntyPolicySpec* policy,
                                                 const v1::A2APeerSpec* peer);

// The endpoint check of one URL under a policy spec (field "url").
std::vector<sovereignty::Violation> CheckEndpoint(const v1::SovereigntyPolicySpec& policy,
                                                  std::string_view url);

// Measures an agent (under its tier, or none) against a policy.
class SovereigntyChecker {
 public:
  virtual ~SovereigntyChecker() = default;
  virtual std::vector<std::string> Check(const v1::SovereigntyPolicySpec& policy,
                                         const v1::AgentSpec& agent,
                                         const v1::TrustTierSpec* tier) const = 0;
};

// Adapts a plain function to SovereigntyChecker.
class SovereigntyCheckFunc : public SovereigntyChecker {
 public:
  using Fn = std::function<std::vector<std::string>(
      const v1::SovereigntyPolicySpec&, const v1::AgentSpec&, const v1::TrustTierSpec*)>;
  explicit SovereigntyCheckFunc(Fn fn) : fn_(std::move(fn)) {}
  std::vector<std::string> Check(const v1::SovereigntyPolicySpec& policy,
                                 const v1::AgentSpec& agent,
                                 const v1::TrustTierSpec* tier) const override {
    return fn_(policy, agent, tier);
  }

 private:
  Fn fn_;
};

// CheckAgentSovereignty as a SovereigntyChecker.
const SovereigntyChecker& DefaultChecker();
// `checker`, or the default one when it is null.
inline const SovereigntyChecker& CheckerOrDefault(const SovereigntyChecker* checker) {
  return checker != nullptr ? *checker : DefaultChecker();
}

// Reads the cluster-scoped SovereigntyPolicy named "default". None when it
// does not exist or when its kind is not installed; other errors (including
// an object that does not decode) are returned.
support::Result<std::optional<v1::SovereigntyPolicy>> GetSovereigntyPolicy(kube::ApiClient& api);

}  // namespace op::compliance
