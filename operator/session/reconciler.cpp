/*
 * Reconciles AgentSession objects by running one ordered pass per request. The pass checks the
 * agent, trust tier, principal, sovereignty policy, scopes, TTL, attestation outcome, revocations,
 * quota, input and fork, in that order, and any step can end it. It then gets a token or an
 * attestation release, ensures the input secret, workspace, sandbox and network policy, and
 * derives phase and readiness from the sandbox. All status changes are made in memory on the Pass;
 * Reconcile writes status once, only when it differs from the snapshot taken first, and records
 * deferred events only after that write. Deleting sessions go through Finalize with hooks for
 * metrics, usage and forgetting, and a mutex-guarded first-seen map supplies start times for
 * readiness timing.
 */
#include "operator/session/reconciler.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/builder.h"
#include "kube/errors.h"
#include "operator/session/governance.h"
#include "operator/session/input.h"
#include "operator/session/model_route.h"
#include "operator/session/network_policy.h"
#include "operator/session/outcome.h"
#include "operator/session/provision.h"
#include "operator/session/quota.h"
#include "operator/session/revoke.h"
#include "operator/session/sandbox_api.h"
#include "operator/session/token.h"
#include "operator/session/usage.h"
#include "support/duration.h"
#include "support/format.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Completed and Failed are the ended phases; SessionsForAgent skips sessions in either.
bool Terminal(std::string_view phase) { return phase == v1::kPhaseCompleted || phase == v1::kPhaseFailed; }

// A duration field that is set, parses and is positive; zero otherwise.
nanoseconds PositiveDuration(const std::optional<v1::Duration>& d) {
  // Unset, empty, unparseable, zero and negative values all collapse to zero, so callers can treat
  // zero as "no limit".
  if (!d || d->empty()) return nanoseconds::zero();
  auto parsed = d->Parse();
  if (!parsed || *parsed <= nanoseconds::zero()) return nanoseconds::zero();
  return *parsed;
}

// The smaller of two delays where zero (or less) means "none".
nanoseconds Sooner(nanoseconds a, nanoseconds b) {
  // When both are non-positive the result is zero. Examples: Sooner(0, 5s) is 5s, Sooner(3s, 0) is
  // 3s, Sooner(3s, 5s) is 3s.
  if (a <= nanoseconds::zero()) return std::max(b, nanoseconds::zero());
  if (b <= nanoseconds::zero()) return a;
  return std::min(a, b);
}

// An RFC 3339 time with its fraction of a second kept (status.bootstrap
// times carry microseconds); none when it does not parse.
std::optional<TimePoint> PreciseTime(std::string_view text) {
  auto whole = support::ParseRFC3339(text);
  if (!whole) return std::nullopt;
  TimePoint t(*whole);
  // Index 19 is the character right after the seconds field, so a '.' there starts the fraction;
  // without it the whole-second time is returned.
  if (text.size() > 20 && text[19] == '.') {
    nanoseconds frac{0};
    // Each digit is weighted from 100ms downwards, so ".25" adds 2*100000000 + 5*10000000 =
    // 250000000ns. After nine digits scale reaches zero and any further digits are ignored.
    std::int64_t scale = 100'000'000;
    for (std::size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && scale > 0;
         ++i, scale /= 10) {
      frac += nanoseconds((text[i] - '0') * scale);
    }
    // A negative offset moves the whole seconds; the fraction adds on top.
    t += frac;
  }
  return t;
}


// Findings become one condition and event message.
std::string JoinFindings(const std::vector<std::string>& items) { return support::Join(items, "; "); }

// The cluster's SovereigntyPolicy through the cached client; none when it
// does not exist or its kind is not installed.
support::Result<std::optional<v1::SovereigntyPolicy>> ReadSovereigntyPolicy(kube::Client& client) {
  // SovereigntyPolicy is cluster-scoped, hence the empty namespace.
  auto got = client.Get<v1::SovereigntyPolicy>("", compliance::kSovereigntyPolicyName);
  if (got) return std::optional<v1::SovereigntyPolicy>(std::move(*got));
  // IsNoMatch means the kind is not installed; both cases mean "no policy", and RunPass then drops
  // the SovereigntyCompliant condition instead of erroring.
  if (kube::IsNotFound(got.error()) || kube::IsNoMatch(got.error())) {
    return std::optional<v1::SovereigntyPolicy>();
  }
  // Any other read error aborts the pass and is retried.
  return support::Wrap(std::move(got).error(), "get SovereigntyPolicy \"default\"");
}

template <class T>
support::Result<std::optional<T>> GetOptional(kube::Client& client, const std::string& ns, const std::string& name) {
  // An empty reference returns none without an API call, and callers treat that the same as not
  // found.
  if (name.empty()) return std::optional<T>();
  auto got = client.Get<T>(ns, name);
  if (got) return std::optional<T>(std::move(*got));
  // Only not-found becomes none; every other error propagates unchanged.
  if (kube::IsNotFound(got.error())) return std::optional<T>();
  return support::Fail(std::move(got).error());
}

// Snapshot of the status fields the metrics compare before and after a pass; ready_in stays unset
// when it does not parse.
op::metrics::SessionStatusView ViewOf(const v1::AgentSessionStatus& st) {
  op::metrics::SessionStatusView v;
  v.phase = st.phase;
  if (const v1::Condition* ready = v1::FindCond(st.conditions, v1::kConditionReady)) v.ready_reason = ready->reason;
  if (st.ready_in && !st.ready_in->empty()) {
    if (auto d = st.ready_in->Parse()) v.ready_in = *d;
  }
  v.sandbox_kind = st.sandbox_kind;
  if (st.outcome) v.outcome_result = st.outcome->result;
  return v;
}

// An event of the pass that marks a state change; recorded once the status
// recording that change is written, so a failed write and its retry do not
// record it twice.
struct Deferred {
  std::string type;
  std::string reason;
  std::string message;
};

}  // namespace

// ---- Pure rules -------------------------------------------------------------------

SessionLifetime EffectiveTTL(const v1::AgentSession& session, const v1::Agent& agent, const v1::TrustTier& tier,
                             nanoseconds default_ttl) {
  // cap is the tighter of the tier and agent maxima, where zero means uncapped. Example: requested
  // 2h, tier max 1h, agent unset gives cap 1h, ttl 1h, clamped true.
  SessionLifetime out;
  out.cap = Sooner(PositiveDuration(tier.spec.max_session_ttl), PositiveDuration(agent.spec.max_session_ttl));
  const nanoseconds requested = PositiveDuration(session.spec.ttl);
  if (requested > nanoseconds::zero()) {
    if (out.cap > nanoseconds::zero() && out.cap < requested) {
      out.ttl = out.cap;
      out.clamped = true;
    } else {
      out.ttl = requested;
    }
    return out;
  }
  // With no requested TTL the default applies and is capped silently: clamped stays false, so no
  // TTLClamped condition or event follows.
  out.ttl = default_ttl;
  if (out.cap > nanoseconds::zero() && out.cap < default_ttl) out.ttl = out.cap;
  return out;
}

// The models:<route> scope is always allowed because the route comes from the agent's own
// endpoint. The result keeps the requested order and any duplicates.
std::vector<std::string> UngrantedScopes(const std::vector<std::string>& requested,
                                         const std::vector<std::string>& granted, const std::string& route) {
  std::vector<std::string> out;
  for (const std::string& scope : requested) {
    if (!route.empty() && scope == "models:" + route) continue;
    if (std::find(granted.begin(), granted.end(), scope) == granted.end()) out.push_back(scope);
  }
  return out;
}

// Example: {"b","a","b"} with route "r" gives {"a","b","models:r"}; the sort and dedupe make the
// stored status stable across passes.
std::vector<std::string> HeldScopes(std::vector<std::string> requested, const std::string& route) {
  if (!route.empty()) requested.push_back("models:" + route);
  std::sort(requested.begin(), requested.end());
  requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
  return requested;
}

// ---- Bookkeeping ------------------------------------------------------------------

SessionLifetime AgentSessionReconciler::EffectiveTTL(const v1::AgentSession& session, const v1::Agent& agent,
                                                     const v1::TrustTier& tier) const {
  // Supplies the reconciler's configured default TTL to the free function.
  return op::session::EffectiveTTL(session, agent, tier, opts.default_session_ttl);
}

void AgentSessionReconciler::ObserveFirstSeen(const v1::AgentSession& session, TimePoint now) {
  std::lock_guard lock(seen_mu_);
  // try_emplace keeps the earliest time; later passes never overwrite it.
  seen_.try_emplace({session.metadata.namespace_, session.metadata.name}, now);
}

std::optional<TimePoint> AgentSessionReconciler::FirstSeen(const v1::AgentSession& session) const {
  std::lock_guard lock(seen_mu_);
  auto it = seen_.find({session.metadata.namespace_, session.metadata.name});
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

// Called when the session is gone or finalized, so the first-seen entry and per-session metrics do
// not outlive the object.
void AgentSessionReconciler::ForgetSession(const std::string& ns, const std::string& name) {
  {
    std::lock_guard lock(seen_mu_);
    seen_.erase({ns, name});
  }
  if (metrics != nullptr && metrics->sessions) metrics->sessions->Forget(ns, name);
}

void AgentSessionReconciler::MarkReady(v1::AgentSession& session, TimePoint ready) const {
  auto& st = session.status;
  // Only the first readiness is recorded; later passes keep ready_in and ready_at.
  if (st.ready_at && !st.ready_at->empty()) return;
  std::optional<TimePoint> start;
  if (!session.metadata.creation_timestamp.empty()) {
    if (auto created = support::ParseRFC3339(session.metadata.creation_timestamp)) start = TimePoint(*created);
  }
  if (const auto seen = FirstSeen(session)) {
    // creation_timestamp has whole-second resolution, so a first-seen time inside that same second
    // refines it. Example: created at second T and seen at T+0.4s uses the seen time; seen at T+3s
    // keeps the creation time. With no creation stamp the seen time is used alone.
    if (!start || (*seen >= *start && *seen < *start + std::chrono::seconds(1))) start = *seen;
  }
  // started_at is the last fallback; with no start at all, ready_in becomes zero.
  if (!start) start = ParsedTime(st.started_at);
  nanoseconds took = start ? std::chrono::duration_cast<nanoseconds>(ready - *start) : nanoseconds::zero();
  // A ready time before the start, from skew or the bootstrap time, is clamped to zero.
  if (took < nanoseconds::zero()) took = nanoseconds::zero();
  // Rounded half away from zero to the millisecond.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took + std::chrono::microseconds(500));
  // Example: 1234.5ms becomes 1235ms, while 1234.499ms becomes 1234ms.
  st.ready_in = v1::Duration{support::FormatDuration(ms)};
  st.ready_at = TimeOf(ready);
}

// Empty when there is no agent reference or the agent read fails for any reason; the result only
// labels metrics and usage.
std::string AgentSessionReconciler::SessionTier(const v1::AgentSession& session) {
  if (session.spec.agent_ref.empty()) return "";
  auto agent = client->Get<v1::Agent>(session.metadata.namespace_, session.spec.agent_ref);
  return agent ? agent->spec.tier : "";
}

// Maps an Agent change to requests for its non-ended sessions in the same namespace. A list error
// yields no requests rather than an error.
std::vector<kube::Request> AgentSessionReconciler::SessionsForAgent(const v1::Agent& agent) {
  std::vector<kube::Request> out;
  kube::ClientListOptions o;
  o.namespace_ = agent.metadata.namespace_;
  auto sessions = client->List<v1::AgentSession>(o);
  if (!sessions) return out;
  for (const auto& s : *sessions) {
    if (s.spec.agent_ref == agent.metadata.name && !Terminal(s.status.phase)) {
      out.push_back({s.metadata.namespace_, s.metadata.name});
    }
  }
  return out;
}

// Metrics are optional; with none configured this does nothing.
void AgentSessionReconciler::RecordSessionMetrics(const v1::AgentSession& session,
                                                  const v1::AgentSessionStatus& before, const std::string& tier) {
  if (metrics == nullptr) return;
  op::metrics::RecordSessionMetrics(*metrics, session.metadata.namespace_, session.metadata.name, tier,
                                    ViewOf(before), ViewOf(session.status));
}

// Reads fall back to the cached client when no direct API reader is set; sandbox_reader is the
// cache pointer, which may be null.
SessionEnv AgentSessionReconciler::Env() {
  SessionEnv env(*client, api_reader != nullptr ? *api_reader : *client, opts);
  env.sandbox_reader = cache;
  env.recorder = recorder;
  env.clock = clock;
  return env;
}

// ---- Reconcile ----------------------------------------------------------------------

struct AgentSessionReconciler::Pass {
  // The session whose status the pass mutates in place; Reconcile writes it afterwards.
  v1::AgentSession& s;
  SessionEnv& env;
  Admission& admission;
  TimePoint now;
  // Events queued by the pass and recorded by Reconcile only after the status write.
  std::vector<Deferred> deferred;

  void Defer(std::string_view type, std::string_view reason, std::string message) {
    deferred.push_back({std::string(type), std::string(reason), std::move(message)});
  }
  void Set(std::string_view type, bool ok, std::string_view reason, std::string_view message) {
    // Stamps each condition with the object's generation and the single pass time, so every
    // condition set in a pass shares one timestamp.
    v1::SetCond(s.status.conditions, s.metadata.generation, type, ok, reason, message, now);
  }
  // Fails the session (phase "Failed", outcome, event, teardown); the pass
  // ends with the teardown's error.
  support::Result<kube::ReconcileResult> Failed(std::string_view type, std::string_view reason,
                                                const std::string& message) {
    RETURN_IF_ERROR(Fail(env, s, type, reason, message));
    return kube::ReconcileResult::AwaitChange();
  }
};

support::Result<kube::ReconcileResult> AgentSessionReconciler::Reconcile(const kube::Context& ctx,
                                                                          const kube::Request& req) {
  // Each pass starts from a fresh read, so changes held in memory from earlier passes never carry
  // over.
  auto got = client->Get<v1::AgentSession>(req.namespace_, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) {
      // A vanished object needs no cleanup beyond dropping in-process state.
      ForgetSession(req.namespace_, req.name);
      return kube::ReconcileResult::AwaitChange();
    }
    return support::Wrap(std::move(got).error(), "get AgentSession " + req.String());
  }
  v1::AgentSession s = std::move(*got);
  SessionEnv env = Env();
  FinalizeHooks hooks;
  // The hooks capture env and ctx by reference, so they are valid only while this call runs.
  hooks.record_metrics = [this](const v1::AgentSession& session, const v1::AgentSessionStatus& before) {
    RecordSessionMetrics(session, before, SessionTier(session));
  };
  hooks.report_usage = [this, &env, &ctx](v1::AgentSession& session) {
    return ReportUsage(env, ctx, session, SessionTier(session));
  };
  hooks.forget = [this](const v1::AgentSession& session) {
    ForgetSession(session.metadata.namespace_, session.metadata.name);
  };
  // Deleting sessions skip the pass and the status write below; Finalize handles them.
  if (s.metadata.IsDeleting()) {
    RETURN_IF_ERROR(Finalize(env, s, hooks));
    return kube::ReconcileResult::AwaitChange();
  }

  const TimePoint now = env.Now();
  // Recorded before anything can fail, so the first-seen time is the earliest observation even if
  // this pass errors.
  ObserveFirstSeen(s, now);
  // Update runs only when a finalizer was actually added. A failed update aborts before any status
  // change and is retried.
  if (s.metadata.AddFinalizer(v1::kFinalizerCleanup)) {
    if (auto st = client->Update(s); !st) {
      return support::Wrap(std::move(st).error(), "add finalizer to AgentSession " + req.String());
    }
  }
  // The snapshot drives both the change-only status write and the before/after metrics.
  const v1::AgentSessionStatus before = s.status;
  // Admission is built over the shared admit_mu_ and is destroyed only when Reconcile returns,
  // after the status write and event recording.
  Admission admission(admit_mu_);

  Pass pass{s, env, admission, now, {}};
  support::Result<kube::ReconcileResult> result = RunPass(ctx, pass);

  // Usage is reported even after a failed pass. A usage failure on a successful pass shortens the
  // requeue to at most kUsageRetryRequeue; a failed pass keeps its own error.
  if (support::Status usage = ReportUsage(env, ctx, s, SessionTier(s)); !usage && result) {
    result = kube::ReconcileResult::Requeue(Sooner(result->requeue_after, kUsageRetryRequeue));
  }

  // Status is written only when the pass changed it, so quiet passes cost no API write.
  if (!(s.status == before)) {
    if (support::Status st = client->UpdateStatus(s); !st) {
      // The pass error wins over the write error. Either way the deferred events are dropped, so
      // the retry records them exactly once.
      if (!result) return result;
      return support::Wrap(std::move(st).error(), "update status of AgentSession " + req.String());
    }
  }
  // Reached only after a successful write, or when no write was needed.
  for (const Deferred& e : pass.deferred) RecordEvent(env, s, e.type, e.reason, e.reason, e.message);
  RecordSessionMetrics(s, before, SessionTier(s));
  return result;
}

support::Result<kube::ReconcileResult> AgentSessionReconciler::RunPass(const kube::Context& ctx, Pass& p) {
  v1::AgentSession& s = p.s;
  auto& st = s.status;
  SessionEnv& env = p.env;
  const TimePoint now = p.now;
  const std::string& ns = s.metadata.namespace_;

  // Ended sessions: a completed one is torn down again (idempotent), a
  // failed one is left alone.
  if (st.phase == v1::kPhaseCompleted) {
    // Completed sessions run teardown again on every pass. A Failed one ends the pass untouched.
    RETURN_IF_ERROR(Teardown(env, s, /*keep_sandbox=*/false));
    return kube::ReconcileResult::AwaitChange();
  }
  if (st.phase == v1::kPhaseFailed) return kube::ReconcileResult::AwaitChange();

  // An empty phase marks a session's first pass, which moves it to Pending and queues the Accepted
  // event.
  if (st.phase.empty()) {
    st.phase = std::string(v1::kPhasePending);
    p.Defer(kube::kEventTypeNormal, "Accepted",
            "session accepted for agent " + s.spec.agent_ref + " on behalf of " + s.spec.user);
  }
  // started_at is set once and reset only when it does not parse; the TTL expiry is anchored to
  // it.
  if (!st.started_at || !ParsedTime(st.started_at)) st.started_at = TimeOf(now);

  // Agent and trust tier.
  ASSIGN_OR_RETURN(std::optional<v1::Agent> found_agent, GetOptional<v1::Agent>(*client, ns, s.spec.agent_ref));
  // A missing agent fails the session, and no later step runs.
  if (!found_agent) {
    return p.Failed("AgentFound", "AgentNotFound", "agent " + support::Quote(s.spec.agent_ref) + " not found");
  }
  const v1::Agent agent = std::move(*found_agent);
  p.Set("AgentFound", true, "Found", "");
  // Trust tiers are read cluster-wide (empty namespace), by the name in the agent's spec.
  ASSIGN_OR_RETURN(std::optional<v1::TrustTier> found_tier, GetOptional<v1::TrustTier>(*client, "", agent.spec.tier));
  if (!found_tier) {
    return p.Failed("TierFound", "TierNotFound", "trust tier " + support::Quote(agent.spec.tier) + " not found");
  }
  const v1::TrustTier tier = std::move(*found_tier);
  p.Set("TierFound", true, "Found", "");
  // Claim mode is the warm-pool SandboxClaim path. It changes token delivery, task size limits,
  // the template check and the readiness rules below.
  const bool claim_mode = ClaimMode(tier);

  // The principal step may end the pass with its own result.
  ASSIGN_OR_RETURN(GovernStep principal, ReconcilePrincipal(env, s));
  if (principal.done) return principal.result;

  // Sovereignty.
  ASSIGN_OR_RETURN(std::optional<v1::SovereigntyPolicy> policy, ReadSovereigntyPolicy(*client));
  // Without a policy the condition is removed rather than set, so it never shows a stale verdict.
  if (!policy) {
    v1::RemoveCond(st.conditions, "SovereigntyCompliant");
  } else {
    const auto findings = compliance::CheckerOrDefault(checker).Check(policy->spec, agent.spec, &tier.spec);
    if (findings.empty()) {
      p.Set("SovereigntyCompliant", true, "Compliant", "");
    } else {
      const std::string joined = JoinFindings(findings);
      // Enforcing policies fail the session; audit policies only mark the condition false and
      // continue.
      if (!compliance::IsAudit(policy->spec)) {
        return p.Failed("SovereigntyCompliant", "SovereigntyViolation", joined);
      }
      const v1::Condition* present = v1::FindCond(st.conditions, "SovereigntyCompliant");
      // The warning is queued only on the transition into false, so repeated audit passes do not
      // repeat the event.
      if (present == nullptr || present->status != v1::kConditionFalse) {
        p.Defer(kube::kEventTypeWarning, "SovereigntyViolation", "audit mode: " + joined);
      }
      p.Set("SovereigntyCompliant", false, "SovereigntyViolation", "audit: " + joined);
    }
  }

  // Model route and scopes.
  const std::string route =
      agent.spec.model.endpoint.empty() ? "" : ModelRoute(agent.metadata.namespace_, agent.metadata.name);
  const std::vector<std::string> granted = agent.spec.EffectiveScopes();
  // An empty request means the session asks for every scope granted to the agent.
  const std::vector<std::string> requested = s.spec.scopes.empty() ? granted : s.spec.scopes;
  if (const auto missing = UngrantedScopes(requested, granted, route); !missing.empty()) {
    return p.Failed("ScopesValid", "ScopeEscalation",
                    "requested scopes " + support::List(missing) + " are not granted to agent " +
                        support::Quote(agent.metadata.name));
  }
  // Held scopes include the route scope even when it was not requested.
  st.scopes = HeldScopes(requested, route);
  st.model_route = route;
  p.Set("ScopesValid", true, "Subset", "");

  // Lifetime.
  const SessionLifetime life = EffectiveTTL(s, agent, tier);
  if (life.clamped) {
    // As with the audit warning, the event fires only on the transition into clamped.
    if (!v1::IsCondTrue(st.conditions, "TTLClamped")) {
      p.Defer(kube::kEventTypeNormal, "TTLClamped",
              "requested ttl " + support::FormatDuration(PositiveDuration(s.spec.ttl)) + " clamped to " +
                  support::FormatDuration(life.cap));
    }
    p.Set("TTLClamped", true, "MaxSessionTTL", "ttl clamped to " + support::FormatDuration(life.cap));
  } else {
    v1::RemoveCond(st.conditions, "TTLClamped");
  }
  // The parse cannot fail here because started_at was set or reset above. A changed tier or agent
  // maximum moves the expiry on the next pass.
  const TimePoint expires = *ParsedTime(st.started_at) + life.ttl;
  st.expires_at = TimeOf(expires);
  // Expiry is checked before any governance or sandbox work, so an expired session is torn down
  // without minting or provisioning.
  if (now >= expires) return Expire(p);
  // remaining bounds the token lifetime and the requeue, so no later step schedules past the
  // expiry.
  const nanoseconds remaining = std::chrono::duration_cast<nanoseconds>(expires - now);

  // Governance: attestation outcome, revocations, admission.
  const TokenServices services{minter, releases, metrics};
  ASSIGN_OR_RETURN(bool attestation_failed, CheckAttestationOutcome(env, services, ctx, s));
  // Attestation failure has already been handled by CheckAttestationOutcome, so the pass just
  // waits for a change.
  if (attestation_failed) return kube::ReconcileResult::AwaitChange();
  ASSIGN_OR_RETURN(GovernStep revoked, ApplyRevocations(env, s, remaining));
  if (revoked.done) return revoked.result;
  ASSIGN_OR_RETURN(QuotaStep admitted, EnforceQuota(env, s, agent, remaining, p.admission));
  // The admission event is queued even when the quota step ends the pass, so a session left
  // waiting still records it.
  if (admitted.event) p.Defer(kube::kEventTypeNormal, admitted.event->reason, admitted.event->message);
  if (admitted.step.done) return admitted.step.result;

  // Input.
  if (std::string invalid = ValidateInput(s.spec.input); !invalid.empty()) {
    return p.Failed("InputReady", "InputInvalid", invalid);
  }
  ASSIGN_OR_RETURN(ResolvedTask input, ResolveTask(env, s));
  if (!input.invalid.empty()) return p.Failed("InputReady", "InputInvalid", input.invalid);
  // Claim mode hands the task over only as an environment value at bootstrap, so a task over
  // kMaxClaimTaskBytes fails the session.
  if (claim_mode && input.task.size() > kMaxClaimTaskBytes) {
    return p.Failed("InputReady", "TaskTooLargeForClaim",
                    "task is " + std::to_string(input.task.size()) +
                        " bytes; SandboxClaim (warm-pool) mode delivers the task at bootstrap only as "
                        "TAVRIN_TASK, limited to " +
                        std::to_string(kMaxClaimTaskBytes) + " bytes");
  }
  // Pending input holds the session only while no sandbox exists; once sandbox_name is recorded,
  // pending input no longer blocks.
  if (!input.pending.empty() && st.sandbox_name.empty()) {
    st.phase = std::string(v1::kPhaseProvisioning);
    st.message = input.pending;
    p.Set("InputReady", false, "InputPending", input.pending);
    p.Set(v1::kConditionReady, false, "InputPending", input.pending);
    // The poll is at most kProvisioningRequeue, and never later than the expiry.
    return kube::ReconcileResult::Requeue(Sooner(remaining, kProvisioningRequeue));
  }
  if (s.spec.input) {
    p.Set("InputReady", true, "Materialized", "");
  } else {
    v1::RemoveCond(st.conditions, "InputReady");
  }

  ASSIGN_OR_RETURN(ForkStep fork, ReconcileFork(env, s, remaining));
  if (fork.step.done) return fork.step.result;

  const bool gated = compliance::AttestationRequired(policy ? &policy->spec : nullptr, tier.spec);
  SessionBuild build;
  // build carries a copy of the session. It is refreshed before each later step because earlier
  // steps mutate s.status, and the builders must see the latest status.
  build.session = s;
  build.agent = agent;
  build.tier = tier;
  build.options = opts;
  build.attest = gated;
  build.model_route = route;
  build.task = input.task;
  // The input secret is used only outside claim mode and only for a non-empty task.
  build.input_via_secret = !claim_mode && !input.task.empty();
  build.fork_restore = fork.restore;

  // Token, release or bootstrap.
  std::optional<TimePoint> refresh_at;
  if (gated) {
    // A release is registered once; the release_id stored in status stops later passes from
    // registering again.
    if (!st.attestation || st.attestation->release_id.empty()) {
      bool done = false;
      RETURN_IF_ERROR(RegisterRelease(ctx, p, build, done));
      // done is set only when RegisterRelease failed the session.
      if (done) return kube::ReconcileResult::AwaitChange();
    }
    // attestation is present here: it was already set, or RegisterRelease just stored it.
    build.release_id = st.attestation->release_id;
    build.nonce = st.attestation->nonce;
    // The gated and claim paths hold no token secret, so any earlier secret name is cleared.
    st.token_secret_name.clear();
    p.Set("TokenReady", true, "AttestationGated",
          "token is released to the sandbox only after successful attestation and renewed in-pod by "
          "re-attestation");
  } else if (claim_mode) {
    st.token_secret_name.clear();
    p.Set("TokenReady", true, "Bootstrap", "token is minted by the identity broker for the adopted pod at bootstrap");
  } else {
    auto token = EnsureToken(env, services, ctx, s, agent, tier, st.scopes, now, remaining);
    if (!token) {
      const std::string text = token.error().message;
      p.Set("TokenReady", false, "MintFailed", text);
      // Recorded directly rather than deferred, so every mint failure produces a warning. The
      // error return still lets Reconcile write the condition.
      RecordEvent(env, s, kube::kEventTypeWarning, "MintFailed", "MintFailed", "token mint failed: " + text);
      return support::Fail(std::move(token).error());
    }
    p.Set("TokenReady", true, "Minted", "");
    refresh_at = token->refresh_at;
  }
  if (st.phase == v1::kPhasePending) st.phase = std::string(v1::kPhaseProvisioning);

  // Idleness and suspension.
  nanoseconds idle_timeout = PositiveDuration(agent.spec.idle_timeout);
  // A zero or unset idle timeout means kDefaultIdleTimeout, never "no idling".
  if (idle_timeout == nanoseconds::zero()) idle_timeout = kDefaultIdleTimeout;
  if (auto it = s.metadata.annotations.find(std::string(v1::kAnnotationLastActivity));
      it != s.metadata.annotations.end() && !it->second.empty()) {
    // The activity annotation is copied into status only when it parses; otherwise the earlier
    // value stays.
    if (auto activity = support::ParseRFC3339(it->second)) st.last_activity = TimeOf(TimePoint(*activity));
  }
  std::optional<TimePoint> idle_deadline;
  bool idle = false;
  // A session with no recorded activity is never idle and has no idle deadline.
  if (const auto last = ParsedTime(st.last_activity)) {
    idle_deadline = *last + idle_timeout;
    idle = now >= *idle_deadline;
  }
  // Idleness and an explicit suspend request both suspend the sandbox.
  const bool suspend = idle || s.spec.suspend;

  if (build.input_via_secret) {
    build.session = s;
    if (support::Status written = EnsureInputSecret(env, s, agent, tier, input.task); !written) {
      p.Set("InputReady", false, "InputSecretError", written.error().message);
      return support::Fail(std::move(written).error());
    }
  }
  build.session = s;
  ASSIGN_OR_RETURN(bool workspace_failed, EnsureWorkspace(env, s, build));
  if (workspace_failed) return kube::ReconcileResult::AwaitChange();

  // The template check runs only before a sandbox exists. Later passes trust the adopted sandbox.
  if (claim_mode) {
    if (st.sandbox_name.empty()) {
      kube::Client& reader = cache != nullptr ? *cache : *client;
      auto checked = CheckSandboxTemplate(reader, opts.sandbox.version, ns, tier.spec.sandbox_template_name,
                                          opts.bootstrap_audience);
      if (!checked) {
        // A template that cannot bootstrap fails the session; any other check error is retried.
        if (IsTemplateNotBootstrapCapable(checked.error())) {
          return p.Failed("SandboxReady", "TemplateNotBootstrapCapable",
                          "SandboxTemplate " + ns + "/" + tier.spec.sandbox_template_name + ": " +
                              checked.error().message);
        }
        return support::Fail(std::move(checked).error());
      }
    }
    SetBootstrapStatus(s, build);
  }

  build.session = s;
  // Suspension and the expiry are passed in, so the sandbox itself follows the session's state.
  support::Result<SandboxRef> sandbox = EnsureSandbox(env, s, suspend, expires, build);
  if (!sandbox) {
    p.Set("SandboxReady", false, "SandboxError", sandbox.error().message);
    return support::Fail(std::move(sandbox).error());
  }
  build.session = s;
  RETURN_IF_ERROR(EnsureNetworkPolicy(env, *sandbox, build));

  // Readiness.
  const std::string previous_phase = st.phase;
  // Outside claim mode, readiness is just the sandbox Ready condition.
  const bool sandbox_ready = ConditionStatus(sandbox->obj, v1::kConditionReady).status == v1::kConditionTrue;
  bool ready = sandbox_ready;
  bool awaits_bootstrap = false;
  if (claim_mode) {
    const bool bootstrapped = st.bootstrap && !st.bootstrap->pod_uid.empty();
    const bool never_ready = !st.ready_at || st.ready_at->empty();
    // Before the first recorded readiness, a bootstrapped pod counts as ready even if the sandbox
    // is not. After readiness is recorded, the sandbox must be Ready too.
    ready = bootstrapped && (sandbox_ready || never_ready);
    // The sandbox is up but the adopted pod has not yet reported a pod_uid.
    awaits_bootstrap = sandbox_ready && !bootstrapped;
  }
  const FinishState finish = IsFinished(sandbox->obj);

  // Suspension takes precedence over a finished sandbox, so a suspended session is never marked
  // Completed on this pass.
  if (suspend) {
    const std::string reason = s.spec.suspend ? "Suspended" : "Idle";
    const std::string message =
        s.spec.suspend ? "suspended by request" : "suspended after " + support::FormatDuration(idle_timeout) + " idle";
    st.phase = std::string(v1::kPhaseSuspended);
    st.message = message;
    p.Set("SandboxReady", false, reason, message);
    p.Set(v1::kConditionReady, false, reason, message);
  } else if (finish.finished) {
    const std::string reason = FinishedReasonOf(finish.message);
    OutcomeInputs facts;
    facts.expired = reason == kFinishReasonExpired;
    facts.exit_code = AgentExitCode(env, s, *sandbox);
    facts.finish_reason = reason;
    SetOutcome(s, facts, now);
    // The finished sandbox is kept while the rest is torn down. A teardown error leaves the phase
    // unchanged so the next pass retries.
    RETURN_IF_ERROR(Teardown(env, s, /*keep_sandbox=*/true));
    const std::string message = "sandbox finished: " + finish.message;
    st.phase = std::string(v1::kPhaseCompleted);
    st.message = message;
    p.Set(v1::kConditionReady, false, "Finished", message);
    p.Defer(kube::kEventTypeNormal, "Completed", message);
    return kube::ReconcileResult::AwaitChange();
  } else if (ready) {
    TimePoint ready_time = now;
    if (claim_mode && st.bootstrap && st.bootstrap->bootstrapped_at) {
      // The bootstrap time is used only when it is earlier than now, so ready_in measures up to
      // the bootstrap and never into the future.
      if (auto at = PreciseTime(st.bootstrap->bootstrapped_at->text); at && *at < now) ready_time = *at;
    }
    MarkReady(s, ready_time);
    st.phase = std::string(v1::kPhaseRunning);
    st.message.clear();
    p.Set("SandboxReady", true, "Ready", "");
    p.Set(v1::kConditionReady, true, "Running", "");
  } else {
    std::string message;
    // Here SandboxReady is true while Ready stays false, showing the wait is on the pod, not the
    // sandbox.
    if (awaits_bootstrap) {
      message = "waiting for the adopted pod to bootstrap its session identity";
      p.Set("SandboxReady", true, "Ready", "");
    } else {
      message = "waiting for sandbox to become ready";
      p.Set("SandboxReady", false, "NotReady", message);
    }
    st.phase = std::string(v1::kPhaseProvisioning);
    st.message = message;
    p.Set(v1::kConditionReady, false, "Provisioning", message);
  }

  if (st.phase != previous_phase) {
    support::Log().WithName(std::string(kControllerName)).Info("session phase change", "from", previous_phase, "to",
                                                               st.phase);
    // The event reason is the new phase name.
    p.Defer(kube::kEventTypeNormal, st.phase, "session is " + st.phase);
  }

  // The next pass comes at the soonest of expiry, token refresh, idle deadline and provisioning
  // poll. Example: 50m remaining, refresh in 10m and idle in 30s gives 30s.
  nanoseconds requeue = remaining;
  if (refresh_at) {
    // A refresh or idle time already due is floored at one second, not zero; a zero value would
    // mean no deadline to Sooner.
    requeue = Sooner(requeue, std::max<nanoseconds>(*refresh_at - now, std::chrono::seconds(1)));
  }
  if (idle_deadline && !idle) {
    requeue = Sooner(requeue, std::max<nanoseconds>(*idle_deadline - now, std::chrono::seconds(1)));
  }
  if (st.phase == v1::kPhaseProvisioning) requeue = Sooner(requeue, kProvisioningRequeue);
  return kube::ReconcileResult::Requeue(requeue);
}

support::Status AgentSessionReconciler::RegisterRelease(const kube::Context& ctx, Pass& p, SessionBuild& build,
                                                        bool& done) {
  v1::AgentSession& s = p.s;
  auto& st = s.status;
  // The phase moves out of Pending here because RunPass can return right after registration.
  if (st.phase == v1::kPhasePending) st.phase = std::string(v1::kPhaseProvisioning);
  // A fresh nonce is drawn for each registration attempt.
  ASSIGN_OR_RETURN(std::string nonce, RandomHex(32));
  // With no release service the session fails, and done tells RunPass to stop.
  if (releases == nullptr) {
    done = true;
    return Fail(p.env, s, "TokenReady", "AttestationUnavailable",
                "attestation required but no attestation service configured");
  }
  // expires_at was set by RunPass earlier in the same pass, so the parse holds.
  const TimePoint expires = *ParsedTime(st.expires_at);
  // renew_until is truncated to whole seconds so the request and the stored status agree on the
  // value.
  const auto renew_until = std::chrono::floor<std::chrono::seconds>(expires);
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(expires - p.now);
  ReleaseRequest req;
  // Only the TokenRequest base of the release request is filled from the common builder; nonce and
  // renewal follow.
  static_cast<TokenRequest&>(req) =
      TokenRequestFor(s, build.agent.metadata.name, build.tier.metadata.name, st.scopes, remaining.count());
  req.nonce = nonce;
  req.renew_until = renew_until;
  support::Result<std::string> id = releases->Register(ctx, req);
  // On failure attestation stays unset, so the next pass registers again with a new nonce.
  if (!id) {
    const std::string text = id.error().message;
    p.Set("TokenReady", false, "ReleaseFailed", text);
    RecordEvent(p.env, s, kube::kEventTypeWarning, "ReleaseFailed", "ReleaseFailed",
                "attestation release registration failed: " + text);
    return support::Fail(std::move(id).error());
  }
  v1::AttestationStatus att;
  att.required = true;
  att.release_id = *id;
  att.nonce = nonce;
  att.renew_until = v1::Time{support::FormatRFC3339(renew_until)};
  st.attestation = std::move(att);
  // Recorded immediately, not deferred, unlike the pass's state-change events.
  RecordEvent(p.env, s, kube::kEventTypeNormal, "ReleaseRegistered", "ReleaseRegistered",
              "attestation-gated token release " + *id + " registered");
  return support::Ok();
}

support::Result<kube::ReconcileResult> AgentSessionReconciler::Expire(Pass& p) {
  // Teardown runs first. If it fails, the phase is not yet Completed, so the next pass retries the
  // expiry.
  RETURN_IF_ERROR(Teardown(p.env, p.s, /*keep_sandbox=*/false));
  OutcomeInputs facts;
  // A terminating revocation is captured in the outcome alongside expiry.
  facts.revoked = TerminatingRevocation(p.env, p.s);
  facts.expired = true;
  SetOutcome(p.s, facts, p.now);
  const std::string message = "session TTL expired";
  p.s.status.phase = std::string(v1::kPhaseCompleted);
  p.s.status.message = message;
  p.Set(v1::kConditionReady, false, "Expired", message);
  p.Defer(kube::kEventTypeNormal, "Expired", "session TTL expired; sandbox deleted");
  return kube::ReconcileResult::AwaitChange();
}

// ---- Controller -------------------------------------------------------------------

support::Status AgentSessionReconciler::SetupWithManager(kube::Manager& mgr, bool watch_sandboxes) {
  // Agent spec changes (generation only) requeue that agent's active sessions.
  auto agent_sessions = [this](const kube::CachedObject& o) { return SessionsForAgent(*o.As<v1::Agent>()); };
  // Sessions that end free a concurrency slot and wake the waiting ones.
  auto waiting_sessions = [this](const kube::CachedObject& o) {
    // Called on session events that pass SlotFreedPredicate, to requeue the sessions waiting for a
    // slot.
    return SessionsWaitingForSlot(*client, *o.As<v1::AgentSession>());
  };
  const kube::GroupVersionKind network_policy{"networking.k8s.io", "v1", "NetworkPolicy"};

  kube::Builder b(mgr);
  b.Named(std::string(kControllerName))
      .For<v1::AgentSession>()
      .Owns<kube::Secret>()
      .OwnsKind(network_policy)
      .Watches<v1::Agent>(agent_sessions, {kube::GenerationChangedPredicate()})
      .Watches<v1::AgentRevocation>([this](const kube::CachedObject& o) {
        // A revocation requeues the sessions it affects, as chosen by SessionsForRevocation.
        return SessionsForRevocation(*client, opts, *o.As<v1::AgentRevocation>());
      })
      .Watches<v1::AgentSession>(waiting_sessions, {SlotFreedPredicate()})
      .WithMaxConcurrentReconciles(std::max(1, workers));
  // Sandbox and claim kinds are watched only when requested, since the cluster may not serve them.
  if (watch_sandboxes) {
    b.OwnsKind(opts.sandbox.SandboxGvk()).OwnsKind(opts.sandbox.SandboxClaimGvk());
  }
  auto reconcile = [this](const kube::Context& ctx, const kube::Request& req) { return Reconcile(ctx, req); };
  // With metrics configured, every reconcile is wrapped for instrumentation under the controller
  // name.
  support::Result<std::shared_ptr<kube::Controller>> ctl =
      metrics != nullptr ? b.Complete(op::metrics::Instrument(*metrics, std::string(kControllerName), reconcile))
                         : b.Complete(reconcile);
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace op::session
