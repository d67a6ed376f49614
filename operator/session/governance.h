// File: governance.h
//
// The session-governance steps a session pass calls: principal binding,
// forks and workspaces. (Revocations: revoke.h; concurrency admission and
// the wake-up of waiting sessions: quota.h; usage reports: usage.h.)
//
// This operator does not provide these features yet. Each function below
// does exactly what a cluster without the feature needs, which is nothing,
// except where going on would give a session something other than what it
// asked for: a fork (spec.fork) or a workspace volume (the agent's
// spec.workspace) fails the session with a message saying so, rather than
// starting it from scratch or without its volume.
//
//   ASSIGN_OR_RETURN(GovernStep p, ReconcilePrincipal(env, session));
//   if (p.done) return p.result;
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/cache.h"
#include "kube/controller.h"
#include "operator/session/build.h"
#include "support/result.h"

namespace op::session {

// What a governance step tells the pass: stop here (`done`) with `result`,
// or go on.
struct GovernStep {
  kube::ReconcileResult result;
  bool done = false;
};

// A fork step additionally hands over how the session restores its state.
struct ForkStep {
  GovernStep step;
  std::optional<ForkRestore> restore;
};

// Principal binding: records nothing; the session's principal stays unset,
// so its token request carries neither groups nor a verification mode.
support::Result<GovernStep> ReconcilePrincipal(SessionEnv& env, v1::AgentSession& session);

// Forks: a session without spec.fork goes on with no restore; a session
// asking for a fork fails ("ForkReady", "ForkUnsupported").
support::Result<ForkStep> ReconcileFork(SessionEnv& env, v1::AgentSession& session,
                                        std::chrono::nanoseconds remaining);

// Workspace volumes: nothing for an agent without spec.workspace; an agent
// asking for one fails the session ("WorkspaceReady",
// "WorkspaceUnsupported") and returns true (the pass ends).
support::Result<bool> EnsureWorkspace(SessionEnv& env, v1::AgentSession& session, const SessionBuild& build);

}  // namespace op::session
