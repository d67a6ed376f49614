/*
 * Keeps the operator's metric families and turns controller events into samples. Register adds
 * each family to a registry in a fixed order and returns the family pointers in one Metrics
 * record. ObserveReconcile, RecordSessionMetrics and ObserveConfigMapSize write through those
 * pointers, and each skips a family whose pointer is null. SessionTracker is the one collector:
 * the session reconciler calls Set and Forget, and the registry calls Collect, which counts the
 * stored entries under the same mutex those calls take.
 */
#include "operator/metrics/metrics.h"

#include <algorithm>

namespace op::metrics {

void SessionTracker::Set(std::string_view ns, std::string_view name, std::string_view tier,
                         std::string_view phase) {
  // Returns before taking the lock, so a status with no phase keeps the session's earlier entry
  // and does not add a new one.
  if (phase.empty()) return;
  std::lock_guard lock(mu_);
  // Keyed by (namespace, name), so each later Set replaces that session's tier and phase and a
  // session is counted only once.
  sessions_[{std::string(ns), std::string(name)}] =
      Key{std::string(ns), std::string(tier), std::string(phase)};
}

void SessionTracker::Forget(std::string_view ns, std::string_view name) {
  std::lock_guard lock(mu_);
  // Erasing a session that was never set does nothing.
  sessions_.erase({std::string(ns), std::string(name)});
}

std::vector<kube::metrics::Sample> SessionTracker::Collect() {
  // The defaulted comparison on Key orders by namespace, then tier, then phase, comparing bytes,
  // so "team-0" sorts before "team-a".
  std::map<Key, int> counts;  // ordered by namespace, tier, phase (bytes)
  {
    std::lock_guard lock(mu_);
    // Counting happens under the lock, but the samples are built after it is released, so Set and
    // Forget wait only for the count.
    for (const auto& [session, key] : sessions_) ++counts[key];
  }
  std::vector<kube::metrics::Sample> out;
  out.reserve(counts.size());
  for (const auto& [key, n] : counts) {
    // The labels stay in the order namespace, tier, phase, matching the sort order.
    out.push_back({"", {{"namespace", key.ns}, {"tier", key.tier}, {"phase", key.phase}},
                   static_cast<double>(n)});
  }
  return out;
}

// The families are exposed in the order of these calls. The first failing registration returns its
// error, so a second Register on the same registry fails at the first name.
support::Result<Metrics> Register(kube::metrics::Registry& reg) {
  Metrics m;
  ASSIGN_OR_RETURN(
      m.session_ready_seconds,
      reg.AddHistogram(std::string(kSessionReadySeconds),
                       "Time from AgentSession creation to its first Running phase (sandbox "
                       "Ready), by trust tier and mode (direct Sandbox or warm-pool claim).",
                       {"tier", "mode"},
                       {0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 7.5, 10, 15, 20, 30, 45, 60}));
  ASSIGN_OR_RETURN(m.session_phase_transitions,
                   reg.AddCounter(std::string(kSessionPhaseTransitions),
                                  "AgentSession phase transitions; reason is the Ready condition "
                                  "reason after the transition.",
                                  {"from", "to", "reason"}));
  ASSIGN_OR_RETURN(m.session_outcomes,
                   reg.AddCounter(std::string(kSessionOutcomes),
                                  "Ended AgentSessions by trust tier and status.outcome.result "
                                  "(Succeeded, Failed, Expired, Revoked, Cancelled).",
                                  {"tier", "result"}));
  ASSIGN_OR_RETURN(m.token_mint_seconds,
                   reg.AddHistogram(std::string(kTokenMintSeconds),
                                    "Latency of session token mints at the identity broker "
                                    "(successful and failed).",
                                    {}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}));
  // Creating the single unlabelled child now makes its zero-count buckets appear before any mint
  // is observed.
  m.token_mint_seconds->WithLabels({});  // unlabelled: exposed from the start
  ASSIGN_OR_RETURN(m.warm_pool_ready,
                   reg.AddGauge(std::string(kWarmPoolReady),
                                "Ready warm sandboxes of a trust tier's SandboxWarmPools (summed "
                                "over warm-pool namespaces); absent when the tier has no warm "
                                "pool.",
                                {"tier"}));
  ASSIGN_OR_RETURN(m.reconcile_errors,
                   reg.AddCounter(std::string(kReconcileErrors),
                                  "Reconcile errors by controller and Kubernetes API status "
                                  "reason (Conflict, NotFound, Forbidden, ...; Other for non-API "
                                  "errors).",
                                  {"controller", "reason"}));
  ASSIGN_OR_RETURN(m.reconcile_duration,
                   reg.AddHistogram(std::string(kReconcileDuration),
                                    "Reconcile latency by controller.", {"controller"},
                                    {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                     10}));
  ASSIGN_OR_RETURN(m.rendered_configmap_bytes,
                   reg.AddGauge(std::string(kRenderedConfigMapBytes),
                                "Size (keys + values) of each gateway ConfigMap the operator "
                                "renders; Kubernetes rejects ConfigMaps over 1 MiB.",
                                {"name"}));
  // Metrics and the registry both refer to this tracker, so Set calls made through Metrics appear
  // in the next scrape.
  m.sessions = std::make_shared<SessionTracker>();
  RETURN_IF_ERROR(reg.AddCollector(std::string(kSessions),
                                   "AgentSessions by namespace, trust tier and phase (reported by "
                                   "the leader operator replica).",
                                   kube::metrics::Type::kGauge, m.sessions));
  return m;
}

// An error with code 502 and no reason does not take the first branch and ends as "Other". A
// context error has code 0, so even with reason "DeadlineExceeded" it falls through to "Timeout".
std::string ErrorReason(const support::Error& err) {
  // API errors carry the HTTP status as code and the Status reason; wrapping
  // keeps both.
  if (err.code != 0 && !err.reason.empty()) return err.reason;
  if (kube::IsDeadlineExceeded(err)) return "Timeout";
  if (kube::IsCanceled(err)) return "Canceled";
  return "Other";
}

void ObserveReconcile(const Metrics& m, std::string_view name, std::chrono::nanoseconds elapsed,
                      const support::Error* err) {
  // For example, 1,500,000 ns becomes 0.0015 s.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A default-constructed Metrics has only null families, and then this records nothing.
  if (m.reconcile_duration != nullptr) {
    m.reconcile_duration->WithLabels({std::string(name)}).Observe(seconds);
  }
  if (err != nullptr && m.reconcile_errors != nullptr) {
    m.reconcile_errors->WithLabels({std::string(name), ErrorReason(*err)}).Inc();
  }
}

void RecordSessionMetrics(const Metrics& m, std::string_view ns, std::string_view name,
                          std::string_view tier, const SessionStatusView& old_status,
                          const SessionStatusView& new_status) {
  // The tracker is updated on every call, even when nothing changed.
  if (m.sessions) m.sessions->Set(ns, name, tier, new_status.phase);
  // Counted only when the phase is set and differs from the previous one. A first phase is
  // labelled as coming from "None", so an empty phase followed by "Pending" with reason "Accepted"
  // gives {None, Pending, Accepted}.
  if (!new_status.phase.empty() && new_status.phase != old_status.phase &&
      m.session_phase_transitions != nullptr) {
    m.session_phase_transitions
        ->WithLabels({old_status.phase.empty() ? std::string("None") : old_status.phase,
                      new_status.phase, new_status.ready_reason})
        .Inc();
  }
  // ready_in is observed only on the call where it first appears. Any sandbox kind other than
  // "SandboxClaim", including an empty one, is labelled "direct". For example, 2500 ms is recorded
  // as 2.5 s.
  if (!old_status.ready_in && new_status.ready_in && m.session_ready_seconds != nullptr) {
    const std::string mode = new_status.sandbox_kind == "SandboxClaim" ? "claim" : "direct";
    m.session_ready_seconds->WithLabels({std::string(tier), mode})
        .Observe(std::chrono::duration<double>(*new_status.ready_in).count());
  }
  // An outcome is counted once, when it first appears, whatever happens on later calls.
  if (!old_status.outcome_result && new_status.outcome_result && m.session_outcomes != nullptr) {
    m.session_outcomes->WithLabels({std::string(tier), *new_status.outcome_result}).Inc();
  }
}

void ObserveConfigMapSize(const Metrics& m, std::string_view name,
                          const std::map<std::string, std::string>& data,
                          const std::map<std::string, std::string>& binary_data) {
  // For example, key "bin" with a 3-byte value adds 6. Embedded NUL bytes count, because size() is
  // used.
  std::size_t total = 0;
  for (const auto& [k, v] : data) total += k.size() + v.size();
  for (const auto& [k, v] : binary_data) total += k.size() + v.size();
  if (m.rendered_configmap_bytes != nullptr) {
    m.rendered_configmap_bytes->WithLabels({std::string(name)}).Set(static_cast<double>(total));
  }
}

}  // namespace op::metrics
