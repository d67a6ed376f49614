/*
 * Records the session-governance steps, and never starts a fork or a workspace. Principal binding
 * changes nothing and lets the pass go on. A fork request, or an agent asking for a workspace,
 * fails the session through Fail and tells the pass to stop.
 */
#include "operator/session/governance.h"

#include <string>

#include "operator/session/outcome.h"
#include "support/format.h"

namespace op::session {

support::Result<GovernStep> ReconcilePrincipal(SessionEnv&, v1::AgentSession&) { return GovernStep{}; }

support::Result<ForkStep> ReconcileFork(SessionEnv& env, v1::AgentSession& session, std::chrono::nanoseconds) {
  ForkStep out;
  // Without a fork the step is not done and restore stays empty, so the pass goes on.
  if (!session.spec.fork) return out;
  // If Fail cannot record the failure, its error is returned in place of this step.
  out.step.done = true;
  RETURN_IF_ERROR(Fail(env, session, "ForkReady", "ForkUnsupported",
                       "spec.fork is set but this operator cannot start a session from another session or "
                       "snapshot"));
  return out;
}

support::Result<bool> EnsureWorkspace(SessionEnv& env, v1::AgentSession& session, const SessionBuild& build) {
  // Returns false when no workspace is asked for, so the pass goes on.
  if (!build.agent.spec.workspace) return false;
  RETURN_IF_ERROR(Fail(env, session, "WorkspaceReady", "WorkspaceUnsupported",
                       "agent " + support::Quote(build.agent.metadata.name) +
                           " asks for a workspace volume, which this operator cannot provide"));
  return true;
}

}  // namespace op::session
