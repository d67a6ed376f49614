// File: network_policy.h
//
// Keeps the NetworkPolicy that fences a session's sandbox pod (session name
// + "-tavrin") as `BuildNetworkPolicy` describes it: created when missing,
// its labels and whole spec restored when they drifted (a hand edit is undone
// on the next pass), written only when something changed.
//
//   RETURN_IF_ERROR(EnsureNetworkPolicy(env, sandbox_ref, build));
#pragma once

#include "operator/session/build.h"
#include "support/result.h"

namespace op::session {

// Creates or updates the session's policy. In claim mode without a claim
// UID yet it does nothing (the next pass retries). API errors are returned.
support::Status EnsureNetworkPolicy(SessionEnv& env, const SandboxRef& ref, const SessionBuild& build);

}  // namespace op::session
