/*
 * Turns AgentRevocation objects into changes to a session. MatchingRevocation lists revocations in
 * the session's namespace and in the gateway namespace, and keeps the strongest valid entry that
 * matches the session now. ApplyRevocations builds on that result: it sets or clears conditions,
 * records events, suspends or fails the session, and picks the next requeue. SuspendSandbox
 * follows a claim to its bound Sandbox and asks it to suspend. TerminatingRevocation reduces the
 * lookup to a yes or no, and SessionsForRevocation maps a changed revocation to the sessions to
 * reconcile.
 */
#include "operator/session/revoke.h"

#include <algorithm>
#include <string>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "operator/gateway/revocations.h"
#include "operator/session/outcome.h"
#include "support/log.h"

namespace op::session {
namespace {

using std::chrono::nanoseconds;

// How often a revoked session is checked again when no sooner deadline applies.
constexpr std::chrono::seconds kRevokedRequeue{30};

// For example, id "team/stop-a", action "block" and reason "leaked key" give "revoked by
// team/stop-a (block): leaked key"; with an empty reason the colon part is left out.
std::string RevokedMessage(const revocation::Entry& e) {
  std::string out = "revoked by " + e.id + " (" + e.action + ")";
  if (!e.reason.empty()) out += ": " + e.reason;
  return out;
}

// The smallest positive of the delays.
nanoseconds SmallestPositive(std::initializer_list<nanoseconds> delays) {
  // Stays zero when no delay is positive; for example {0, 30s, 5s} gives 5s.
  nanoseconds out{0};
  for (nanoseconds d : delays) {
    if (d > nanoseconds::zero() && (out == nanoseconds::zero() || d < out)) out = d;
  }
  return out;
}

}  // namespace

support::Result<std::optional<revocation::Entry>> MatchingRevocation(SessionEnv& env,
                                                                     const v1::AgentSession& session) {
  const revocation::TimePoint now = env.Now();
  const std::string& gateway_ns = env.options->gateway_namespace;
  std::vector<std::string> namespaces{session.metadata.namespace_};
  // The gateway namespace is added only when it is set and differs, so no namespace is listed
  // twice.
  if (!gateway_ns.empty() && gateway_ns != session.metadata.namespace_) namespaces.push_back(gateway_ns);

  const revocation::Subject subject = gateway::SessionSubject(session);
  std::optional<revocation::Entry> kept;
  for (const std::string& ns : namespaces) {
    kube::ClientListOptions in;
    in.namespace_ = ns;
    auto listed = env.client->List<v1::AgentRevocation>(in);
    if (!listed) {
      // An uninstalled kind returns "none" at once, whatever an earlier namespace had found.
      if (kube::IsNoMatch(listed.error())) return std::optional<revocation::Entry>();
      return support::Wrap(std::move(listed).error(), "list AgentRevocations in " + ns);
    }
    for (const v1::AgentRevocation& obj : *listed) {
      // Objects already being deleted no longer govern.
      if (obj.metadata.IsDeleting()) continue;
      revocation::Entry e = gateway::RevocationEntry(obj, gateway_ns);
      // Entries with a validation problem (such as an unknown action) are skipped, and so are
      // entries that do not match this session at `now` (for example expired ones).
      if (!gateway::RevocationProblem(obj, e).empty() || !e.Matches(now, subject)) continue;
      // The strict ">" keeps the earlier entry on a tie, so the session's namespace wins over the
      // gateway namespace, then list order decides.
      if (!kept || revocation::ActionRank(e.action) > revocation::ActionRank(kept->action)) kept = std::move(e);
    }
  }
  return kept;
}

support::Result<GovernStep> ApplyRevocations(SessionEnv& env, v1::AgentSession& s, nanoseconds remaining) {
  ASSIGN_OR_RETURN(std::optional<revocation::Entry> entry, MatchingRevocation(env, s));
  auto& st = s.status;
  const support::Clock::WallTime now = env.Now();
  GovernStep out;
  if (!entry) {
    // The event fires only on the move from True, and removing an absent condition changes
    // nothing, so later passes add no more events.
    if (v1::IsCondTrue(st.conditions, "Revoked")) {
      RecordEvent(env, s, kube::kEventTypeNormal, "RevocationLifted", "RevocationLifted",
                  "no AgentRevocation matches this session any more");
    }
    v1::RemoveCond(st.conditions, "Revoked");
    return out;
  }

  const std::string message = RevokedMessage(*entry);
  // The condition is still the old value here, so the warning is recorded once per episode.
  if (!v1::IsCondTrue(st.conditions, "Revoked")) {
    RecordEvent(env, s, kube::kEventTypeWarning, "Revoked", "Revoked", message);
  }
  out.done = true;
  // Read before any suspend patch, which may raise the generation; the conditions record the
  // generation this pass saw.
  const std::int64_t gen = s.metadata.generation;
  v1::SetCond(st.conditions, gen, "Revoked", true, "Revoked", message, now);
  if (entry->action == revocation::kActionTerminate) {
    // Terminate hands over to Fail and stops, with done set and no requeue of its own.
    RETURN_IF_ERROR(Fail(env, s, "Revoked", "Revoked", message));
    return out;
  }
  v1::SetCond(st.conditions, gen, v1::kConditionReady, false, "Revoked", message, now);
  st.message = message;

  if (entry->action == revocation::kActionSuspend) {
    if (!s.spec.suspend) {
      // Patch a copy: the answer carries the server's status, and the pass
      // keeps its own until it writes it.
      v1::AgentSession patched = s;
      // A merge patch that touches only spec.suspend leaves the rest of the spec as it is.
      const kube::Json patch = {{"spec", {{"suspend", true}}}};
      if (support::Status p = env.client->Patch(patched, kube::PatchType::kMerge, patch); !p) {
        return support::Wrap(std::move(p).error(), "suspend AgentSession " + s.metadata.namespace_ + "/" +
                                                       s.metadata.name);
      }
      // Only the patched field and the server's version and generation are copied back, so the
      // pass's own status stays in place for its later write.
      s.spec.suspend = true;
      s.metadata.resource_version = patched.metadata.resource_version;
      s.metadata.generation = patched.metadata.generation;
    }
    RETURN_IF_ERROR(SuspendSandbox(env, s));
    // A session with no sandbox yet keeps its phase, for example Pending.
    if (!st.sandbox_name.empty()) {
      st.phase = std::string(v1::kPhaseSuspended);
      v1::SetCond(st.conditions, gen, "SandboxReady", false, "Revoked", message, now);
    }
  }

  nanoseconds until_expiry{0};
  if (entry->expires_at) {
    // The delay never drops below 1s, even when expiry is already past or within a second; expiry
    // 5s ahead gives 5s.
    until_expiry = std::max<nanoseconds>(*entry->expires_at - now, std::chrono::seconds(1));
  }
  // For example, 1h remaining, 30s and expiry in 5s give a requeue after 5s.
  out.result = kube::ReconcileResult::Requeue(SmallestPositive({remaining, kRevokedRequeue, until_expiry}));
  return out;
}

support::Status SuspendSandbox(SessionEnv& env, const v1::AgentSession& session) {
  const auto& st = session.status;
  // Nothing to suspend yet.
  if (st.sandbox_name.empty()) return support::Ok();
  const SandboxAPI& api = env.options->sandbox;
  const std::string& ns = session.metadata.namespace_;
  std::string sandbox_name = st.sandbox_name;
  // In claim mode the name to suspend is the one in the claim's status.sandbox.name, not the
  // claim's own name.
  if (st.sandbox_kind == v1::kSandboxKindClaim) {
    auto claim = env.SandboxReader().Get(api.SandboxClaimGvk(), ns, st.sandbox_name);
    if (!claim) {
      // A claim that no longer exists means there is nothing to suspend.
      if (kube::IsNotFound(claim.error())) return support::Ok();
      return support::Wrap(std::move(claim).error(), "get SandboxClaim " + ns + "/" + st.sandbox_name);
    }
    sandbox_name.clear();
    const kube::Json& obj = claim->object;
    if (auto status = obj.find("status"); status != obj.end() && status->is_object()) {
      if (auto sb = status->find("sandbox"); sb != status->end() && sb->is_object()) {
        if (auto name = sb->find("name"); name != sb->end() && name->is_string()) {
          sandbox_name = name->get<std::string>();
        }
      }
    }
    // A claim that is not bound yet has no sandbox to suspend.
    if (sandbox_name.empty()) return support::Ok();
  }
  auto sandbox = env.SandboxReader().Get(api.SandboxGvk(), ns, sandbox_name);
  if (!sandbox) {
    // A missing Sandbox, or a Sandbox kind that is not installed, is not an error.
    if (kube::IsNotFound(sandbox.error()) || kube::IsNoMatch(sandbox.error())) return support::Ok();
    return support::Wrap(std::move(sandbox).error(), "get Sandbox " + ns + "/" + sandbox_name);
  }
  // Already asked to suspend: no update and no second "Suspending" event.
  if (api.IsSuspendRequested(*sandbox)) return support::Ok();
  // SetSuspended only edits the object in memory; the Update below writes it to the server.
  RETURN_IF_ERROR(api.SetSuspended(*sandbox, true));
  if (support::Status up = env.client->Update(*sandbox); !up) {
    return support::Wrap(std::move(up).error(), "suspend Sandbox " + ns + "/" + sandbox_name);
  }
  RecordEvent(env, session, kube::kEventTypeNormal, "Suspending", "Suspending",
              "sandbox " + sandbox_name + " suspending (revoked)");
  return support::Ok();
}

bool TerminatingRevocation(SessionEnv& env, const v1::AgentSession& session) {
  auto entry = MatchingRevocation(env, session);
  // A lookup failure is logged, not returned, and counts as "not terminating".
  if (!entry) {
    support::Log().WithName("agentsession").Error(entry.error(), "cannot look up revocations", "session",
                                                   session.metadata.namespace_ + "/" + session.metadata.name);
    return false;
  }
  // Ranks are compared rather than action strings.
  return *entry && revocation::ActionRank((*entry)->action) == revocation::ActionRank(revocation::kActionTerminate);
}

std::vector<kube::Request> SessionsForRevocation(kube::Client& client, const Options& options,
                                                 const v1::AgentRevocation& revocation) {
  kube::ClientListOptions in;
  // A revocation in the gateway namespace leaves the namespace unset, which lists sessions in
  // every namespace.
  if (revocation.metadata.namespace_ != options.gateway_namespace) in.namespace_ = revocation.metadata.namespace_;
  auto sessions = client.List<v1::AgentSession>(in);
  // Listing errors give no requests at all.
  if (!sessions) return {};
  std::vector<kube::Request> out;
  for (const v1::AgentSession& s : *sessions) {
    // Sessions in Completed or Failed are not reconciled again.
    if (s.status.phase == v1::kPhaseCompleted || s.status.phase == v1::kPhaseFailed) continue;
    out.push_back(kube::Request{s.metadata.namespace_, s.metadata.name});
  }
  return out;
}

}  // namespace op::session
