/*
 * Implements the Agent and SovereigntyPolicy controllers. Each Reconcile reads its object, builds
 * the new status on a copy from related objects and writes the status back only when it differs.
 * SetupWithManager registers watches that map events on related kinds to the requests to rerun.
 * Measured adapts each Reconcile to the controller signature and instruments it when metrics are
 * given. Successful passes return AwaitChange, so reruns come only from watch events or returned
 * errors.
 */
#include "operator/compliance/reconcilers.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "kube/builder.h"
#include "kube/errors.h"
#include "support/format.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace op::compliance {
namespace {

// Any other phase counts as active, including an empty phase on a session whose status was never
// set.
bool IsActivePhase(const std::string& phase) { return phase != "Completed" && phase != "Failed"; }

kube::ClientListOptions InNamespace(const std::string& ns) {
  kube::ClientListOptions opts;
  opts.namespace_ = ns;
  return opts;
}

// Requests for every Agent, in `ns` or in all namespaces; none when listing fails.
std::vector<kube::Request> AllAgents(kube::Client& client, const std::string& ns) {
  std::vector<kube::Request> out;
  auto agents = client.List<v1::Agent>(InNamespace(ns));
  if (!agents) return out;
  for (const auto& a : *agents) out.push_back({a.metadata.namespace_, a.metadata.name});
  return out;
}

template <class F>
kube::ReconcileFunc Measured(const op::metrics::Metrics* metrics, std::string name, F reconcile) {
  // Drops the context, because the reconcilers take only the request.
  auto call = [reconcile](const kube::Context&, const kube::Request& req) { return reconcile(req); };
  // Without metrics the plain adapter is used; with metrics the same adapter is wrapped under the
  // controller name.
  if (metrics == nullptr) return call;
  return op::metrics::Instrument(*metrics, std::move(name), call);
}

}  // namespace

support::Result<std::optional<v1::SovereigntyPolicy>> GetSovereigntyPolicy(kube::Client& client) {
  // The empty namespace is used because the policy is looked up as a cluster-wide object.
  auto got = client.Get<v1::SovereigntyPolicy>("", kSovereigntyPolicyName);
  if (!got) {
    // NoMatch covers a cluster where the policy kind is not installed. Both cases yield an empty
    // optional, so callers treat them as "no policy in force".
    if (kube::IsNotFound(got.error()) || kube::IsNoMatch(got.error())) {
      return std::optional<v1::SovereigntyPolicy>();
    }
    return support::Wrap(std::move(got).error(), "get SovereigntyPolicy \"default\"");
  }
  return std::optional<v1::SovereigntyPolicy>(std::move(*got));
}

// ---- Agent ----------------------------------------------------------------------

support::Result<kube::ReconcileResult> AgentReconciler::Reconcile(const kube::Request& req) {
  auto got = client->Get<v1::Agent>(req.namespace_, req.name);
  if (!got) {
    // A deleted Agent is not an error; there is no status left to write.
    if (kube::IsNotFound(got.error())) return kube::ReconcileResult::AwaitChange();
    return support::Wrap(std::move(got).error(), "get Agent " + req.String());
  }
  v1::Agent agent = std::move(*got);
  // A snapshot of the incoming status; comparing against it at the end skips writes that would
  // change nothing.
  const v1::AgentStatus before = agent.status;
  const auto now = support::ClockOr(clock).Now();
  const std::int64_t gen = agent.metadata.generation;
  auto& conds = agent.status.conditions;

  // A failed session list aborts the pass with no status write, so the controller retries.
  ASSIGN_OR_RETURN(auto sessions,
                   client->List<v1::AgentSession>(InNamespace(agent.metadata.namespace_)));
  std::int32_t active = 0;
  for (const auto& s : sessions) {
    if (s.spec.agent_ref == agent.metadata.name && IsActivePhase(s.status.phase)) ++active;
  }
  agent.status.active_sessions = active;
  agent.status.observed_generation = gen;

  bool valid = true;
  std::optional<v1::TrustTier> tier;
  {
    // An empty tier becomes a synthesized 404 NotFound error. It therefore takes the not-found
    // branch below: TierFound false and Ready false.
    auto t = agent.spec.tier.empty()
                 ? support::Result<v1::TrustTier>(support::Error("no tier", 404, "NotFound"))
                 : client->Get<v1::TrustTier>("", agent.spec.tier);
    if (t) {
      tier = std::move(*t);
      v1::SetCond(conds, gen, "TierFound", true, "Found", "", now);
    } else if (kube::IsNotFound(t.error())) {
      valid = false;
      v1::SetCond(conds, gen, "TierFound", false, "TierNotFound",
                  "trust tier " + support::Quote(agent.spec.tier) + " not found", now);
    } else {
      return support::Wrap(std::move(t).error(), "get TrustTier " + agent.spec.tier);
    }
  }

  // Without a policy_ref the condition is dropped rather than set, so an Agent that never named a
  // policy shows no PolicyFound.
  if (agent.spec.policy_ref.empty()) {
    v1::RemoveCond(conds, "PolicyFound");
  } else {
    auto p = client->Get<v1::ToolPolicy>(agent.metadata.namespace_, agent.spec.policy_ref);
    if (p) {
      v1::SetCond(conds, gen, "PolicyFound", true, "Found", "", now);
    } else if (kube::IsNotFound(p.error())) {
      valid = false;
      v1::SetCond(conds, gen, "PolicyFound", false, "PolicyNotFound",
                  "tool policy " + support::Quote(agent.spec.policy_ref) + " not found", now);
    } else {
      return support::Wrap(std::move(p).error(), "get ToolPolicy " + agent.spec.policy_ref);
    }
  }

  // Errors other than absent or not-installed abort the pass. When the policy is absent, the
  // compliance condition is removed, so deleting the policy clears it on the next pass.
  ASSIGN_OR_RETURN(auto policy, GetSovereigntyPolicy(*client));
  std::optional<std::string> violation_note;
  if (!policy) {
    v1::RemoveCond(conds, "SovereigntyCompliant");
  } else {
    const auto findings = CheckerOrDefault(checker).Check(policy->spec, agent.spec,
                                                          tier ? &tier->spec : nullptr);
    if (findings.empty()) {
      v1::SetCond(conds, gen, "SovereigntyCompliant", true, "Compliant", "", now);
    } else {
      const bool audit = IsAudit(policy->spec);
      const std::string mode = audit ? "audit" : "enforce";
      // Audit mode only reports: the condition goes False but Ready is not affected.
      if (!audit) valid = false;
      const std::string joined = support::Join(findings, "; ");
      const v1::Condition* present = v1::FindCond(conds, "SovereigntyCompliant");
      // The event marks the transition; it is recorded once the status that
      // records the transition is written, so a failed write (a conflict
      // after a stale cached read) and its retry do not record it twice.
      if ((present == nullptr || present->status != "False") && recorder != nullptr) {
        // The note carries the findings in the same order as the message, with a different prefix
        // ("audit mode: " or "enforce mode: ").
        violation_note = mode + " mode: " + joined;
      }
      std::string message = mode + ": " + joined;
      // The extra clause appears only when enforcement blocks an agent that has a model endpoint.
      if (!audit && !agent.spec.model.endpoint.empty()) {
        message += "; model route not published to the gateway";
      }
      v1::SetCond(conds, gen, "SovereigntyCompliant", false, "SovereigntyViolation", message, now);
    }
  }

  // valid is still true only if the tier was found, a named tool policy exists, and no
  // enforce-mode finding was reported.
  v1::SetCond(conds, gen, "Ready", valid, valid ? "Valid" : "Invalid", "", now);

  if (!(agent.status == before)) {
    // A failed write returns here, before the event below, so a retry that reaches the transition
    // again records it only then.
    RETURN_IF_ERROR(client->UpdateStatus(agent));
  }
  if (violation_note) {
    recorder->Eventf(kube::ReferenceTo(agent.metadata, v1::Agent::GetResource()), std::nullopt,
                     kube::kEventTypeWarning, "SovereigntyViolation", "Validate", *violation_note);
  }
  return kube::ReconcileResult::AwaitChange();
}

support::Status AgentReconciler::SetupWithManager(kube::Manager& mgr,
                                                  const op::metrics::Metrics* metrics) {
  kube::Client& c = *client;
  // Captures the client by reference. TrustTier and SovereigntyPolicy events requeue every Agent
  // in all namespaces, because either can change any Agent's outcome.
  auto all_agents = [&c](const kube::CachedObject&) { return AllAgents(c, ""); };
  auto ctl = kube::Builder(mgr)
                 .Named("agent")
                 .For<v1::Agent>()
                 .Watches<v1::AgentSession>([](const kube::CachedObject& o) {
                   const auto s = o.As<v1::AgentSession>();
                   // A session event requeues only the Agent it names, in the session's own
                   // namespace.
                   return std::vector<kube::Request>{{s->metadata.namespace_, s->spec.agent_ref}};
                 })
                 .Watches<v1::TrustTier>(all_agents)
                 .Watches<v1::ToolPolicy>([&c](const kube::CachedObject& o) {
                   // A tool policy is namespaced, so only Agents in the same namespace can refer
                   // to it.
                   return AllAgents(c, o.meta->namespace_);
                 })
                 .Watches<v1::SovereigntyPolicy>(all_agents)
                 .Complete(Measured(metrics, "agent",
                                    [this](const kube::Request& r) { return Reconcile(r); }));
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

// ---- SovereigntyPolicy ------------------------------------------------------------

support::Result<kube::ReconcileResult> SovereigntyPolicyReconciler::Reconcile(
    const kube::Request& req) {
  auto got = client->Get<v1::SovereigntyPolicy>("", req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return kube::ReconcileResult::AwaitChange();
    return support::Wrap(std::move(got).error(), "get SovereigntyPolicy " + req.name);
  }
  v1::SovereigntyPolicy policy = std::move(*got);
  // Every Agent and every TrustTier is read on each pass; either list failing aborts it without a
  // status write.
  ASSIGN_OR_RETURN(auto agents, client->List<v1::Agent>());
  ASSIGN_OR_RETURN(auto tiers, client->List<v1::TrustTier>());
  std::map<std::string, const v1::TrustTierSpec*> tier_by_name;
  // These pointers point into tiers, which outlives the loop that reads them.
  for (const auto& t : tiers) tier_by_name[t.metadata.name] = &t.spec;

  const SovereigntyChecker& check = CheckerOrDefault(checker);
  std::int32_t violations = 0;
  for (const auto& a : agents) {
    const auto it = tier_by_name.find(a.spec.tier);
    // An Agent whose tier does not exist is checked with a null tier, as in AgentReconciler.
    const v1::TrustTierSpec* tier = it == tier_by_name.end() ? nullptr : it->second;
    // An Agent counts once however many findings it has.
    if (!check.Check(policy.spec, a.spec, tier).empty()) ++violations;
  }

  const auto now = support::ClockOr(clock).Now();
  const std::int64_t gen = policy.metadata.generation;
  auto& st = policy.status;
  // changed accumulates the count comparison and each SetCond result, so one write covers all
  // updates.
  bool changed = st.violations != violations;
  st.violations = violations;
  // Other policies are still evaluated and counted, but are marked Ignored.
  const bool active = policy.metadata.name == kSovereigntyPolicyName;
  changed |= v1::SetCond(st.conditions, gen, "Active", active, active ? "Active" : "Ignored",
                         active ? "" : "only the policy named " +
                                           support::Quote(kSovereigntyPolicyName) + " is enforced",
                         now);
  changed |= v1::SetCond(st.conditions, gen, "Compliant", violations == 0, "Evaluated",
                         std::to_string(violations) + " agent(s) in violation", now);
  const std::int32_t days = policy.spec.audit_retention_days;
  // With the minimum of 183, a value of 182 is too short and 183 is sufficient.
  const bool too_short = days < kMinAuditRetentionDays;
  changed |= v1::SetCond(st.conditions, gen, "RetentionBelowAIAct", too_short,
                         too_short ? "RetentionTooShort" : "RetentionSufficient",
                         "auditRetentionDays=" + std::to_string(days) +
                             " (EU AI Act Art. 19/26(6) minimum: " +
                             std::to_string(kMinAuditRetentionDays) + " days)",
                         now);
  // last_evaluated moves only when something is written, so repeated identical passes keep the
  // first time. The first pass always writes, because the value is unset.
  if (changed || !st.last_evaluated) {
    st.last_evaluated = v1::Time{support::FormatRFC3339(now)};
    RETURN_IF_ERROR(client->UpdateStatus(policy));
  }
  return kube::ReconcileResult::AwaitChange();
}

support::Status SovereigntyPolicyReconciler::SetupWithManager(kube::Manager& mgr,
                                                              const op::metrics::Metrics* metrics) {
  // Agent and TrustTier events requeue only the policy named by kSovereigntyPolicyName; any other
  // policy is recomputed only on its own events.
  auto to_default = [](const kube::CachedObject&) {
    return std::vector<kube::Request>{{"", std::string(kSovereigntyPolicyName)}};
  };
  auto ctl = kube::Builder(mgr)
                 .Named("sovereigntypolicy")
                 .For<v1::SovereigntyPolicy>()
                 .Watches<v1::Agent>(to_default)
                 .Watches<v1::TrustTier>(to_default)
                 .Complete(Measured(metrics, "sovereigntypolicy",
                                    [this](const kube::Request& r) { return Reconcile(r); }));
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace op::compliance
