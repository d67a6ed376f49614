/*
 * Decides whether a session may go on to get a sandbox, given per-agent and per-namespace
 * concurrency limits. EnforceQuota reads the namespace limit from BudgetPolicies, takes the
 * admission lock, lists the namespace's sessions and counts those for which HoldsSlot is true. It
 * then either clears QuotaExceeded or parks the session in Pending and requeues it. Because
 * waiting sessions count only older waiters, admission follows OlderThan order. SlotFreedPredicate
 * and SessionsWaitingForSlot wake the waiters when a session ends or is deleted.
 */
#include "operator/session/quota.h"

#include <algorithm>
#include <utility>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "operator/session/reconciler.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

// Only Completed and Failed count as ended; the slot count and the wake-up predicate both rely on
// this same test.
bool Ended(std::string_view phase) { return phase == v1::kPhaseCompleted || phase == v1::kPhaseFailed; }

// Empty and "Pending" are the phases before admission; a sandbox means the
// session is past it whatever its phase says.
bool PastAdmission(const v1::AgentSession& s) {
  return (!s.status.phase.empty() && s.status.phase != v1::kPhasePending) || !s.status.sandbox_name.empty();
}

std::chrono::sys_seconds Created(const v1::AgentSession& s) {
  auto t = support::ParseRFC3339(s.metadata.creation_timestamp);
  // min() puts a missing or unparsable timestamp ahead of every parsed one in OlderThan.
  return t ? *t : std::chrono::sys_seconds::min();
}

void RemoveQuotaExceeded(v1::AgentSession& s) {
  // Loops until RemoveCond reports nothing removed, so duplicate entries of the condition all go.
  while (v1::RemoveCond(s.status.conditions, kConditionQuotaExceeded)) {
  }
}

}  // namespace

bool OlderThan(const v1::AgentSession& a, const v1::AgentSession& b) {
  const auto ta = Created(a);
  const auto tb = Created(b);
  if (ta != tb) return ta < tb;
  // The name tiebreak gives a strict order, so two waiters never both count each other as ahead.
  // For example, "a-older" and "b-younger" created in the same second resolve to a-older.
  return a.metadata.name < b.metadata.name;
}

bool HoldsSlot(const v1::AgentSession& other, const v1::AgentSession& session) {
  if (other.metadata.name == session.metadata.name) return false;
  if (other.metadata.IsDeleting() || Ended(other.status.phase)) return false;
  if (PastAdmission(other)) return true;
  // A waiter that has not yet been refused holds no slot, and a younger waiter never blocks an
  // older one.
  return v1::IsCondTrue(other.status.conditions, kConditionQuotaExceeded) && OlderThan(other, session);
}

std::int32_t NamespaceLimitOf(const std::vector<v1::BudgetPolicy>& policies, std::string_view ns) {
  std::int32_t limit = 0;
  for (const v1::BudgetPolicy& p : policies) {
    auto entry = p.spec.namespaces.find(std::string(ns));
    // Within one policy, the namespace's own entry wins even over a smaller "*". For example,
    // {"*":5, team:2} gives 2 for team.
    if (entry == p.spec.namespaces.end()) entry = p.spec.namespaces.find("*");
    if (entry == p.spec.namespaces.end()) continue;
    const std::optional<std::int32_t>& max = entry->second.max_concurrent_sessions;
    if (!max || *max <= 0) continue;
    // Takes the minimum across policies. For example, team:4 in one policy and "*":3 in another
    // yield 3.
    if (limit == 0 || *max < limit) limit = *max;
  }
  return limit;
}

support::Result<std::int32_t> NamespaceSessionLimit(SessionEnv& env, const std::string& ns) {
  auto policies = env.client->List<v1::BudgetPolicy>();
  if (!policies) {
    // A list answered 404 means the kind is not served: no namespace limit.
    if (kube::IsNoMatch(policies.error()) || kube::IsNotFound(policies.error())) return 0;
    return support::Wrap(std::move(policies).error(), "list BudgetPolicies");
  }
  return NamespaceLimitOf(*policies, ns);
}

support::Result<QuotaStep> EnforceQuota(SessionEnv& env, v1::AgentSession& session, const v1::Agent& agent,
                                        std::chrono::nanoseconds remaining, Admission& admission) {
  QuotaStep out;
  auto& st = session.status;
  // Sessions past admission return before the policy read, the lock and the list, so they are
  // never re-queued.
  if (PastAdmission(session)) {
    RemoveQuotaExceeded(session);
    return out;
  }

  const std::int32_t agent_limit = agent.spec.max_concurrent_sessions.value_or(0);
  const std::string& ns = session.metadata.namespace_;
  ASSIGN_OR_RETURN(const std::int32_t ns_limit, NamespaceSessionLimit(env, ns));
  // With no positive limit, no session list is made and the lock is not taken.
  if (agent_limit <= 0 && ns_limit <= 0) {
    RemoveQuotaExceeded(session);
    return out;
  }

  // Held before listing, so a parallel pass's decision is already written when this list runs.
  admission.Hold();
  kube::ClientListOptions o;
  o.namespace_ = ns;
  auto listed = env.api_reader->List<v1::AgentSession>(o);
  if (!listed) return support::Wrap(std::move(listed).error(), "list AgentSessions in namespace " + ns);
  std::int64_t agent_count = 0;
  std::int64_t ns_count = 0;
  for (const v1::AgentSession& other : *listed) {
    if (!HoldsSlot(other, session)) continue;
    ++ns_count;
    if (other.spec.agent_ref == session.spec.agent_ref) ++agent_count;
  }

  std::string message;
  // Checking the agent first means its message wins when both limits are reached.
  if (agent_limit > 0 && agent_count >= agent_limit) {
    message = "agent " + agent.metadata.name + " is at maxConcurrentSessions (" + std::to_string(agent_count) +
              " of " + std::to_string(agent_limit) + " sessions active or queued ahead); waiting for a slot";
  } else if (ns_limit > 0 && ns_count >= ns_limit) {
    message = "namespace " + ns + " is at its BudgetPolicy maxConcurrentSessions (" + std::to_string(ns_count) +
              " of " + std::to_string(ns_limit) + "); waiting for a slot";
  }

  const bool was_waiting = v1::IsCondTrue(st.conditions, kConditionQuotaExceeded);
  if (message.empty()) {
    // The Admitted event fires only on the step out of waiting, not for sessions that never
    // waited.
    if (was_waiting) out.event = QuotaEvent{"Admitted", "concurrency slot available; provisioning"};
    RemoveQuotaExceeded(session);
    return out;
  }

  // Raised only on entering the wait, so a later change of message records no second event.
  if (!was_waiting) out.event = QuotaEvent{std::string(kConditionQuotaExceeded), message};
  const auto now = env.Now();
  st.phase = std::string(v1::kPhasePending);
  st.message = message;
  v1::SetCond(st.conditions, session.metadata.generation, kConditionQuotaExceeded, true, kConditionQuotaExceeded,
              message, now);
  v1::SetCond(st.conditions, session.metadata.generation, v1::kConditionReady, false, kConditionQuotaExceeded,
              message, now);
  const std::chrono::nanoseconds recheck = kQuotaRecheck;
  out.step.done = true;
  out.step.result =
      kube::ReconcileResult::Requeue(remaining > std::chrono::nanoseconds::zero() ? std::min(remaining, recheck)
                                                                                  : recheck);
  return out;
}

kube::Predicate SlotFreedPredicate() {
  kube::Predicate p;
  // A newly created session frees no slot.
  p.create = [](const kube::CachedObject&) { return false; };
  p.update = [](const kube::CachedObject& old_obj, const kube::CachedObject& new_obj) {
    auto before = old_obj.As<v1::AgentSession>();
    auto after = new_obj.As<v1::AgentSession>();
    // Both objects must decode as sessions; only the transition into an ended phase wakes waiters.
    return before && after && !Ended(before->status.phase) && Ended(after->status.phase);
  };
  p.del = [](const kube::CachedObject&) { return true; };
  return p;
}

std::vector<kube::Request> SessionsWaitingForSlot(kube::Client& client, const v1::AgentSession& freed) {
  std::vector<kube::Request> out;
  kube::ClientListOptions o;
  o.namespace_ = freed.metadata.namespace_;
  auto sessions = client.List<v1::AgentSession>(o);
  // A list failure wakes nobody; waiters still recheck on their own timer.
  if (!sessions) return out;
  for (const v1::AgentSession& s : *sessions) {
    if (s.metadata.name == freed.metadata.name) continue;
    if (v1::IsCondTrue(s.status.conditions, kConditionQuotaExceeded)) {
      out.push_back({s.metadata.namespace_, s.metadata.name});
    }
  }
  return out;
}

}  // namespace op::session
