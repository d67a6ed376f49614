// File: revoke.h
//
// Revocations as the operator applies them to its own sessions (the gateway
// applies the same entries to every call a sandbox makes). A session pass
// asks `ApplyRevocations` before it provisions anything:
//
//   ASSIGN_OR_RETURN(GovernStep r, ApplyRevocations(env, session, remaining));
//   if (r.done) return r.result;   // blocked, suspended or terminated
//
// Among several matching revocations the strongest action governs
// (terminate > suspend > block); among equals the first found, the session's
// own namespace before the gateway namespace, then list order.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "operator/session/build.h"
#include "operator/session/governance.h"
#include "pkg/revocation/revocation.h"
#include "support/result.h"

namespace op::session {

// The revocation entry that governs `session` now, or none. An uninstalled
// AgentRevocation kind means none; other listing errors are returned.
support::Result<std::optional<revocation::Entry>> MatchingRevocation(SessionEnv& env,
                                                                     const v1::AgentSession& session);

// Marks a governed session revoked ("Revoked" and "Ready" False, one
// "Revoked" event per episode) and stops the pass; "suspend" also sets
// spec.suspend and suspends the sandbox, "terminate" fails the session.
// A session no longer governed gets one "RevocationLifted" event and goes on.
support::Result<GovernStep> ApplyRevocations(SessionEnv& env, v1::AgentSession& session,
                                             std::chrono::nanoseconds remaining);

// Asks the session's sandbox (in claim mode: the Sandbox bound to the claim)
// to suspend, with a "Suspending" event; nothing when there is no sandbox yet.
support::Status SuspendSandbox(SessionEnv& env, const v1::AgentSession& session);

// Whether the revocation governing the session terminates it; false also
// when the lookup fails.
bool TerminatingRevocation(SessionEnv& env, const v1::AgentSession& session);

// The sessions to re-examine when `revocation` changes: those of its
// namespace, or of every namespace for one in the gateway namespace, that
// have not ended. None when listing fails.
std::vector<kube::Request> SessionsForRevocation(kube::Client& client, const Options& options,
                                                 const v1::AgentRevocation& revocation);

}  // namespace op::session
