// File: outcome.h
//
// How a session ends: its one recorded outcome, the agent's exit code read
// from its pod, the teardown of everything created for it, the one way any
// step fails a session (`Fail`), and the clean-up that runs when a session
// object is deleted (`Finalize`).
//
//   // the sandbox reports it has finished:
//   OutcomeInputs in;
//   in.finish_reason = FinishedReasonOf(finish.message);        // "PodFailed"
//   in.expired = in.finish_reason == "SandboxExpired";
//   in.exit_code = AgentExitCode(env, session, ref);
//   SetOutcome(session, in, env.Now());
//   RETURN_IF_ERROR(Teardown(env, session, /*keep_sandbox=*/true));
//
//   // any validation step:
//   return Fail(env, session, "AgentFound", "AgentNotFound", "agent \"a\" not found");
//
// The outcome is written once: later calls of SetOutcome leave it alone, so a
// late agent report or a revocation after completion changes nothing.
//
// Teardown deletes only objects labelled as belonging to the session; a
// missing object, or a kind the server does not serve, counts as deleted.
// Every other API error is returned so that the pass is retried; Finalize
// removes the session's finalizer only after all clean-up succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1alpha1/types.h"
#include "kube/resource.h"
#include "operator/session/build.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::session {

// Outcome reasons this file decides itself; the others are the sandbox's
// finish reason or the reason passed to Fail.
inline constexpr std::string_view kOutcomeReasonRevoked = "Revoked";
inline constexpr std::string_view kOutcomeReasonTTLExpired = "TTLExpired";
inline constexpr std::string_view kOutcomeReasonAgentReported = "AgentReported";
inline constexpr std::string_view kOutcomeReasonExitCode = "ExitCode";
inline constexpr std::string_view kOutcomeReasonDeleted = "Deleted";
// The sandbox's finish reasons with a meaning for the outcome.
inline constexpr std::string_view kFinishReasonExpired = "SandboxExpired";
inline constexpr std::string_view kFinishReasonPodSucceeded = "PodSucceeded";

// The agent's report keeps at most this many bytes of its summary.
inline constexpr std::size_t kMaxSummaryBytes = 1024;


// What the agent reported about its own run, from the session annotation
// `tavrin.internal/result`: {"result": "Succeeded"|"Failed", "summary": ...}.
struct ReportedResult {
  std::string result;
  std::string summary;  // at most kMaxSummaryBytes, cut at a character
  bool operator==(const ReportedResult&) const = default;
};

// The report in `text`, or none for blank text, text that is not a JSON
// object of the report's shape, or a result other than exactly "Succeeded"
// or "Failed". Never fails otherwise.
std::optional<ReportedResult> ParseReportedResult(std::string_view text);

// `text` when it has at most `limit` bytes; otherwise its longest prefix of at
// most `limit` bytes that is entirely valid UTF-8 (possibly empty).
std::string TruncateUTF8(std::string_view text, std::size_t limit);

// The reason in a sandbox's finish message ("PodFailed: container ..."): the
// text before the first ":" (all of it when there is none), trimmed.
std::string FinishedReasonOf(std::string_view finish_message);

// Everything known when a session ends. Which caller sets what:
//   Fail(reason R):      revoked = (R == "Revoked"), failure_reason = R
//   sandbox finished:    expired = (finish reason is "SandboxExpired"),
//                        exit_code, finish_reason
//   TTL expired:         expired, revoked when a terminating revocation matches
//   Finalize:            deleted
struct OutcomeInputs {
  bool revoked = false;
  bool expired = false;
  std::optional<ReportedResult> report;  // none: read from the annotation
  std::optional<std::int32_t> exit_code;
  std::string finish_reason;
  std::string failure_reason;
  bool deleted = false;
};

// The outcome: exit code and summary whenever known; result and reason from
// the first rule that applies: revoked, expired, the agent's report, the exit
// code, the finish reason, the failure reason, deleted, else "Failed" with no
// reason. `finishedAt` is `now` in whole seconds.
v1::SessionOutcome DecideOutcome(const OutcomeInputs& in, support::Clock::WallTime now);

// Records the outcome unless the session already has one. Without a report
// in `in`, the session's `tavrin.internal/result` annotation is parsed.
void SetOutcome(v1::AgentSession& session, OutcomeInputs in, support::Clock::WallTime now);

// The exit code of the session's agent container, from its pods (listed live
// through env.api_reader): direct mode selects pods by the session label,
// claim mode by the claim's UID (none when `ref.claim_uid` is empty). Among
// the terminated "agent" containers (current state, else the last
// termination) the one that finished last wins; on equal times the first
// found. None when no pod tells, or when the pods cannot be listed (logged).
std::optional<std::int32_t> AgentExitCode(SessionEnv& env, const v1::AgentSession& session, const SandboxRef& ref);

// Deletes the object of kind `r` named `name` (the session's name when empty)
// in the session's namespace, with background propagation, when it carries
// the label `tavrin.internal/session` = the session's name. Objects without
// that label are left alone. A missing object or an uninstalled kind is
// success; other API errors are returned.
support::Status DeleteOwned(SessionEnv& env, const kube::Resource& r, const v1::AgentSession& session,
                            std::string_view name = {});

// Deletes, stopping at the first error: the Sandbox and the SandboxClaim
// (unless `keep_sandbox`), then the input Secret and the token Secret. The
// network policy goes only in Finalize; the workspace claim goes with the
// session through its owner reference.
support::Status Teardown(SessionEnv& env, const v1::AgentSession& session, bool keep_sandbox);

// Fails the session: phase "Failed", `status.message` and condition `type`
// and "Ready" False with `reason` and `message`, the outcome, a Warning event
// with `reason` and `message`; then a full teardown, whose error is returned.
// Only the in-memory status changes; the caller writes it.
support::Status Fail(SessionEnv& env, v1::AgentSession& session, std::string_view type, std::string_view reason,
                     std::string_view message);

// The reconciler's parts of Finalize. Each may be empty, which means there
// is nothing to do for that step.
struct FinalizeHooks {
  // Records the session metrics of a status change (`previous` is the status
  // before the outcome was set).
  std::function<void(const v1::AgentSession& session, const v1::AgentSessionStatus& previous)> record_metrics;
  // Reports the finished session's sandbox time; may change the status
  // (outcome.usageReport). Its error stops Finalize.
  std::function<support::Status(v1::AgentSession& session)> report_usage;
  // Forgets the session's bookkeeping once its finalizer is gone.
  std::function<void(const v1::AgentSession& session)> forget;
};

// Runs when the session carries a deletion timestamp, and does nothing at all
// unless the session still has the finalizer `tavrin.internal/cleanup`:
//   1. a session that never ended gets the outcome "Cancelled"/"Deleted"
//      (or the agent's own report), written through the status endpoint;
//   2. the usage report, and a status write when it changed the status;
//   3. Teardown, then the NetworkPolicy;
//   4. the finalizer is removed and the session updated;
//   5. the reconciler forgets the session.
// Any error stops it and is returned; the finalizer stays until all of it
// succeeded. `session` holds the server's answer of the last write.
support::Status Finalize(SessionEnv& env, v1::AgentSession& session, const FinalizeHooks& hooks = {});

}  // namespace op::session
