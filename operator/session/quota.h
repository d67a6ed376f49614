// File: quota.h
//
// Concurrency admission of sessions. A session consumes a sandbox, so the
// sessions that hold or are getting one are limited per agent
// (Agent.spec.maxConcurrentSessions) and per namespace (the strictest
// maxConcurrentSessions the BudgetPolicies give the namespace). A session
// over a limit is not refused: it waits in phase "Pending" with the condition
// "QuotaExceeded" until a slot frees up, and waiting sessions are admitted in
// the order they were created (`OlderThan`), because every waiting session
// counts the older waiting ones as holding a slot.
//
//   ASSIGN_OR_RETURN(QuotaStep admitted, EnforceQuota(env, session, agent, remaining, admission));
//   if (admitted.event) defer(admitted.event);   // recorded once the status is written
//   if (admitted.step.done) return admitted.step.result;
//
// Decisions of parallel passes are serialized by the reconciler's admission
// lock: `EnforceQuota` takes it (`Admission::Hold`) only when a limit
// applies, and the reconciler releases it after the pass's status write, so
// the next decision's uncached list already sees this one. Sessions without
// limits and sessions past admission never touch the lock or the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/typed_client.h"
#include "operator/session/build.h"
#include "operator/session/governance.h"
#include "support/result.h"

namespace op::session {

class Admission;

inline constexpr std::string_view kConditionQuotaExceeded = "QuotaExceeded";
// A waiting session re-checks on its own this often.
inline constexpr std::chrono::seconds kQuotaRecheck{5};

// Whether `a` was created before `b`: the earlier creation timestamp, or with
// equal timestamps (they have whole seconds) the name that sorts first by
// bytes. A timestamp that is missing or does not parse counts as the
// earliest.
bool OlderThan(const v1::AgentSession& a, const v1::AgentSession& b);

// Whether `other`, a session of `session`'s namespace, holds a slot against
// `session`: it is another session, not being deleted, not ended, and either
// past admission (a phase other than "" and "Pending", or a sandbox) or
// waiting itself ("QuotaExceeded" True) and older.
bool HoldsSlot(const v1::AgentSession& other, const v1::AgentSession& session);

// The namespace limit the policies give `ns`: per policy the entry for `ns`,
// else the entry "*"; the smallest positive maxConcurrentSessions among them;
// 0 for none.
std::int32_t NamespaceLimitOf(const std::vector<v1::BudgetPolicy>& policies, std::string_view ns);

// The session limit of namespace `ns` from the BudgetPolicies, read through
// the cached client; 0 (no limit) when the kind is not installed.
support::Result<std::int32_t> NamespaceSessionLimit(SessionEnv& env, const std::string& ns);

// A Normal event of the admission step, recorded by the caller once the
// status that records the decision is written (so a failed write and its
// retry do not record it twice). Its action is its reason.
struct QuotaEvent {
  std::string reason;
  std::string message;
};

struct QuotaStep {
  GovernStep step;
  std::optional<QuotaEvent> event;
};

// The admission step: with a free slot (or no limit) the pass goes on and
// "QuotaExceeded" is removed; without one the session waits ("Pending",
// "QuotaExceeded" and "Ready" False with reason "QuotaExceeded") and the
// pass stops, requeued after the smaller of `remaining` and 5 seconds.
// Errors reading the policies or listing the sessions are returned.
support::Result<QuotaStep> EnforceQuota(SessionEnv& env, v1::AgentSession& session, const v1::Agent& agent,
                                        std::chrono::nanoseconds remaining, Admission& admission);

// The event filter of the watch that wakes waiting sessions: a session that
// ended (an update from a phase other than "Completed" and "Failed" into one
// of them) or was deleted; creations never.
kube::Predicate SlotFreedPredicate();

// The sessions to wake when `freed` gave up its slot: every other session of
// its namespace with "QuotaExceeded" True, listed through the cached
// `client`; none when listing fails.
std::vector<kube::Request> SessionsWaitingForSlot(kube::Client& client, const v1::AgentSession& freed);

}  // namespace op::session
