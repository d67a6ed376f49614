/*
 * Turns every AgentRevocation in the cluster into one revocation document in the gateway
 * namespace, then writes each object's status. Reconcile lists the revocations and renders them
 * through RenderRevocations, which builds each entry with RevocationEntry and vets it with
 * RevocationProblem. It publishes the document before any status write, then lists the sessions to
 * count the ones each active entry affects. The render's invalid messages are matched back to
 * objects by their id prefix. The pass requeues after the resync period, or sooner when an active
 * entry expires.
 */
#include "operator/gateway/revocations.h"

#include <algorithm>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "operator/gateway/publish.h"
#include "support/format.h"
#include "support/timefmt.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Gives ids such as "team/alpha". The status loop finds the render's invalid messages by this id
// followed by ": ".
std::string IdOf(const kube::ObjectMeta& m) { return m.namespace_ + "/" + m.name; }

// Sessions in either end phase are not counted as affected, so a Completed session never raises
// affected_sessions.
bool Ended(const v1::AgentSession& s) {
  return s.status.phase == v1::kPhaseCompleted || s.status.phase == v1::kPhaseFailed;
}

// The word the "Published" event uses for what the entry cuts off.
std::string_view ScopeWord(const revocation::Entry& e) {
  // The first non-empty field in this order wins, so an entry with both jtis and users reads
  // "jti". An entry with only `all` set falls through to "all".
  if (!e.jtis.empty()) return "jti";
  if (!e.sessions.empty()) return "session";
  if (!e.users.empty()) return "user";
  if (!e.agents.empty()) return "agent";
  if (!e.namespace_.empty()) return "namespace";
  return "all";
}

// Equal for the purpose of writing: counts, generation, whether appliedAt is
// set, and each condition's type, status, reason and message.
bool StatusEqual(const v1::AgentRevocationStatus& a, const v1::AgentRevocationStatus& b) {
  // Condition times are not compared, so a pass that changes nothing but timestamps writes
  // nothing. applied_at is compared only by presence, and it is set only when absent.
  if (a.affected_sessions != b.affected_sessions || a.observed_generation != b.observed_generation) return false;
  if (a.applied_at.has_value() != b.applied_at.has_value()) return false;
  if (a.conditions.size() != b.conditions.size()) return false;
  for (const v1::Condition& c : b.conditions) {
    const v1::Condition* old = v1::FindCond(a.conditions, c.type);
    if (old == nullptr || old->status != c.status || old->reason != c.reason || old->message != c.message) {
      return false;
    }
  }
  return true;
}

}  // namespace

revocation::Entry RevocationEntry(const v1::AgentRevocation& obj, std::string_view gateway_namespace) {
  revocation::Entry e;
  e.id = IdOf(obj.metadata);
  // An object in the gateway namespace gets an empty namespace_, which makes the entry
  // cluster-wide. Any other object confines its entry to its own namespace.
  if (obj.metadata.namespace_ != gateway_namespace) e.namespace_ = obj.metadata.namespace_;
  const v1::RevocationMatch& m = obj.spec.match;
  e.sessions = m.sessions;
  e.agents = m.agents;
  e.users = m.users;
  e.jtis = m.jtis;
  e.all = m.all;
  e.action = obj.spec.action.empty() ? std::string(revocation::kActionBlock) : obj.spec.action;
  e.reason = obj.spec.reason;
  // An empty expiresAt means no expiry. A non-empty one that fails to parse leaves expires_at
  // unset, and RevocationProblem turns that into an error.
  if (obj.spec.expires_at && !obj.spec.expires_at->empty()) {
    if (auto t = revocation::ParseTime(obj.spec.expires_at->text)) e.expires_at = *t;
  }
  if (auto t = revocation::ParseTime(obj.metadata.creation_timestamp)) e.created_at = *t;
  return e;
}

std::string RevocationProblem(const v1::AgentRevocation& obj, const revocation::Entry& entry) {
  // Validation runs first, so its message takes precedence over the expiry message when both
  // apply.
  if (support::Status st = entry.Validate(); !st) return st.error().message;
  // An expiry that is not a time cannot be honoured: publishing the entry
  // without it would revoke for good what was meant to end.
  if (obj.spec.expires_at && !obj.spec.expires_at->empty() && !entry.expires_at) {
    return "revocation " + entry.id + ": expiresAt " + support::Quote(obj.spec.expires_at->text) +
           " is not an RFC 3339 time";
  }
  return "";
}

support::Result<RenderedRevocations> RenderRevocations(const std::vector<v1::AgentRevocation>& list,
                                                       std::string_view gateway_namespace,
                                                       revocation::TimePoint now) {
  RenderedRevocations out;
  std::vector<revocation::Entry> included;
  for (const v1::AgentRevocation& obj : list) {
    // Objects being deleted are skipped entirely: they appear neither in the document nor in
    // `invalid`.
    if (obj.metadata.IsDeleting()) continue;
    revocation::Entry e = RevocationEntry(obj, gateway_namespace);
    if (std::string problem = RevocationProblem(obj, e); !problem.empty()) {
      out.invalid.push_back(e.id + ": " + problem);
      continue;
    }
    // Valid but expired entries are dropped without a message. The status loop repeats this check
    // at the same `now` to report Expired.
    if (e.ExpiredAt(now)) continue;
    included.push_back(std::move(e));
  }
  ASSIGN_OR_RETURN(out.document, revocation::Encode(std::move(included)));
  return out;
}

// No token identifiers are set, so an entry matched only by jtis counts no sessions (team/jti
// reports 0).
revocation::Subject SessionSubject(const v1::AgentSession& session) {
  revocation::Subject s;
  s.namespace_ = session.metadata.namespace_;
  s.agent = session.spec.agent_ref;
  s.session = session.metadata.name;
  s.user = session.spec.user;
  return s;
}

support::Result<kube::ReconcileResult> AgentRevocationReconciler::Reconcile(const kube::Request&) {
  // A single `now` serves both the render and the status pass, so both agree on which entries have
  // expired.
  const support::Clock::WallTime now = support::ClockOr(clock).Now();
  ASSIGN_OR_RETURN(std::vector<v1::AgentRevocation> revocations, client->List<v1::AgentRevocation>());
  ASSIGN_OR_RETURN(RenderedRevocations rendered, RenderRevocations(revocations, gateway_namespace, now));
  // The document is published before any status write, so a failed or vanished status update
  // cannot hold it back.
  ASSIGN_OR_RETURN(kube::ConfigMap cm, PublishDocument(*client, gateway_namespace, kRevocationsConfigMap,
                                                       kRevocationsKey, rendered.document));
  ObserveConfigMapSize(metrics, cm);
  ASSIGN_OR_RETURN(std::vector<v1::AgentSession> sessions, client->List<v1::AgentSession>());

  // Starts at the 30-second resync. Each active entry with an expiry can only shorten the delay.
  nanoseconds delay = kRevocationResync;
  for (v1::AgentRevocation& obj : revocations) {
    if (obj.metadata.IsDeleting()) continue;
    const v1::AgentRevocationStatus before = obj.status;
    v1::AgentRevocationStatus& st = obj.status;
    const revocation::Entry e = RevocationEntry(obj, gateway_namespace);
    // The message the render recorded for this entry, if any (the last one
    // with its id as prefix).
    std::string problem;
    // The ": " suffix keeps "team/r" from claiming a message for "team/r2". The loop does not
    // break, so the last match wins.
    const std::string prefix = e.id + ": ";
    for (const std::string& msg : rendered.invalid) {
      if (msg.starts_with(prefix)) problem = msg.substr(prefix.size());
    }
    const bool valid = problem.empty();
    const bool active = valid && !e.ExpiredAt(now);
    const std::int64_t gen = obj.metadata.generation;

    // The count is reset on every pass and recounted only for active entries, so expiry or
    // invalidity reports 0.
    st.affected_sessions = 0;
    if (active) {
      for (const v1::AgentSession& s : sessions) {
        if (!Ended(s) && e.Matches(now, SessionSubject(s))) ++st.affected_sessions;
      }
    }
    st.observed_generation = gen;

    if (!valid) {
      v1::SetCond(st.conditions, gen, v1::kConditionReady, false, "Invalid", problem, now);
    } else if (!active) {
      // The expiry is floored to whole seconds, so "2020-01-01T00:00:00.5Z" reads "expired at
      // 2020-01-01T00:00:00Z".
      v1::SetCond(st.conditions, gen, v1::kConditionReady, false, "Expired",
                  "expired at " + support::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*e.expires_at)),
                  now);
    } else {
      // applied_at is set only once and survives expiry, so the Published event fires once per
      // object.
      if (!st.applied_at) {
        st.applied_at = v1::Time{support::FormatRFC3339(now)};
        if (recorder != nullptr) {
          recorder->Eventf(kube::ReferenceTo(obj.metadata, v1::AgentRevocation::GetResource()), std::nullopt,
                           kube::kEventTypeWarning, "Published", "Published",
                           "revocation (" + e.action + ", scope " + std::string(ScopeWord(e)) + ") published to " +
                               gateway_namespace + "/" + std::string(kRevocationsConfigMap));
        }
      }
      const std::string scope = e.namespace_.empty() ? "cluster-wide" : "namespace " + obj.metadata.namespace_;
      v1::SetCond(st.conditions, gen, v1::kConditionReady, true, "Published",
                  scope + " revocation (" + e.action + ") published to the gateway", now);
      if (e.expires_at) {
        // The delay is clamped to at least one second. With 10s left it requeues in 10s, with
        // 200ms left in 1s, and with an hour left it stays at 30s.
        const auto left = duration_cast<nanoseconds>(*e.expires_at - now);
        delay = std::min(delay, std::max<nanoseconds>(left, std::chrono::seconds(1)));
      }
    }

    // Skips the write when nothing that StatusEqual compares has changed.
    if (StatusEqual(before, st)) continue;
    if (support::Status written = client->UpdateStatus(obj); !written) {
      // A NotFound means the object vanished since the list. The pass ends without requeue,
      // leaving later objects unwritten. Any other error is wrapped with the id and returned.
      if (kube::IsNotFound(written.error())) return kube::ReconcileResult::AwaitChange();
      return support::Wrap(std::move(written).error(), "update status of AgentRevocation " + e.id);
    }
  }
  return kube::ReconcileResult::Requeue(delay);
}

support::Status AgentRevocationReconciler::SetupWithManager(kube::Manager& mgr) {
  DocumentController spec;
  spec.name = std::string(kRevocationController);
  spec.trigger_key = std::string(kRevocationTrigger);
  spec.gateway_namespace = gateway_namespace;
  spec.configmap = std::string(kRevocationsConfigMap);
  spec.sources.push_back(v1::AgentRevocation::GetResource().Gvk());
  spec.lifecycle_sources.push_back(v1::AgentSession::GetResource().Gvk());
  // AgentSession is a lifecycle source because only session creates and deletes change the
  // affected counts. The manager's context is ignored and an empty request is passed.
  return SetupDocumentController(mgr, spec, metrics,
                                 [this](const kube::Context&) { return Reconcile(kube::Request{}); });
}

}  // namespace op::gateway
