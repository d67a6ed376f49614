// File: metrics.h
//
// The operator's own Prometheus metrics, registered once at start-up in the
// manager's registry before any controller runs:
//
//   support::Result<op::metrics::Metrics> m = op::metrics::Register(registry);
//   if (!m) exit(1);
//   auto reconcile = op::metrics::Instrument(*m, "toolpolicy",
//                                            [&](const Request& r) { return rec.Reconcile(r); });
//
// `Instrument` measures every reconcile of every controller (latency, and
// errors by API reason); `SessionTracker` reports the sessions this replica's
// session reconciler has seen (so only the leader reports any);
// `RecordSessionMetrics` counts each phase transition, readiness and outcome
// once, on the reconcile that first wrote it; `ObserveConfigMapSize` records
// the size of a just-published gateway document.
//
// Every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/errors.h"
#include "kube/metrics.h"
#include "support/result.h"

namespace op::metrics {

// Metric names.
inline constexpr std::string_view kSessionReadySeconds = "tavrin_session_ready_seconds";
inline constexpr std::string_view kSessionPhaseTransitions = "tavrin_session_phase_transitions_total";
inline constexpr std::string_view kSessionOutcomes = "tavrin_session_outcomes_total";
inline constexpr std::string_view kTokenMintSeconds = "tavrin_token_mint_seconds";
inline constexpr std::string_view kWarmPoolReady = "tavrin_warm_pool_ready";
inline constexpr std::string_view kReconcileErrors = "tavrin_reconcile_errors_total";
inline constexpr std::string_view kReconcileDuration = "tavrin_reconcile_duration_seconds";
inline constexpr std::string_view kRenderedConfigMapBytes = "tavrin_rendered_configmap_bytes";
inline constexpr std::string_view kSessions = "tavrin_sessions";

// Controller names: the "controller" label and the name each controller is
// registered under with the manager.
namespace controller {
inline constexpr std::string_view kAgentSession = "agentsession";
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kTrustTier = "trusttier";
inline constexpr std::string_view kSovereigntyPolicy = "sovereigntypolicy";
inline constexpr std::string_view kAgentRevocation = "agentrevocation";
inline constexpr std::string_view kAgentSessionSnapshot = "agentsessionsnapshot";
inline constexpr std::string_view kToolPolicy = "toolpolicy";
inline constexpr std::string_view kMCPServers = "mcpservers";
inline constexpr std::string_view kModelRoutes = "modelroutes";
inline constexpr std::string_view kMemoryStores = "memorystores";
inline constexpr std::string_view kBudgets = "budgets";
inline constexpr std::string_view kA2ARoutes = "a2aroutes";
inline constexpr std::string_view kTenants = "tenants";
}  // namespace controller

// Reasons of errors that are not API errors but ends of the request's
// context (code 0): a deadline expiry and a cancellation, as the REST client
// reports them.
inline constexpr std::string_view kReasonDeadlineExceeded = kube::reason::kDeadlineExceeded;
inline constexpr std::string_view kReasonCanceled = kube::reason::kCanceled;

// The state behind `tavrin_sessions`: session (namespace, name) -> (namespace,
// tier, phase), counted per key at scrape time.
class SessionTracker : public kube::metrics::Collector {
 public:
  // Records the session's tier and phase; an empty phase leaves the previous
  // entry as it was.
  void Set(std::string_view ns, std::string_view name, std::string_view tier,
           std::string_view phase);
  // Drops the session.
  void Forget(std::string_view ns, std::string_view name);
  // One gauge sample per (namespace, tier, phase) with at least one session,
  // sorted by namespace, tier, phase.
  std::vector<kube::metrics::Sample> Collect() override;

 private:
  struct Key {
    std::string ns;
    std::string tier;
    std::string phase;
    auto operator<=>(const Key&) const = default;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Key, std::less<>> sessions_;
};

// The families of the catalogue; pointers into the registry they were
// registered with, which must outlive every copy of this record.
struct Metrics {
  kube::metrics::HistogramFamily* session_ready_seconds = nullptr;  // tier, mode
  kube::metrics::CounterFamily* session_phase_transitions = nullptr;  // from, to, reason
  kube::metrics::CounterFamily* session_outcomes = nullptr;  // tier, result
  kube::metrics::HistogramFamily* token_mint_seconds = nullptr;  // no labels
  kube::metrics::GaugeFamily* warm_pool_ready = nullptr;  // tier
  kube::metrics::CounterFamily* reconcile_errors = nullptr;  // controller, reason
  kube::metrics::HistogramFamily* reconcile_duration = nullptr;  // controller
  kube::metrics::GaugeFamily* rendered_configmap_bytes = nullptr;  // name
  std::shared_ptr<SessionTracker> sessions;
};

// Registers the catalogue in its fixed order; fails on the first
// registration error (a name taken already).
support::Result<Metrics> Register(kube::metrics::Registry& registry);

// The label value of a reconcile error: the API status reason it carries
// (also when wrapped), else "Timeout" for a deadline expiry, "Canceled" for a
// cancellation and "Other" for anything else.
std::string ErrorReason(const support::Error& err);

// Records one reconcile of controller `name` that took `elapsed` and failed
// with `err` (null: success).
void ObserveReconcile(const Metrics& m, std::string_view name, std::chrono::nanoseconds elapsed,
                      const support::Error* err);

// Wraps a reconcile function: each call is timed into
// tavrin_reconcile_duration_seconds and a returned error is counted in
// tavrin_reconcile_errors_total; the result passes through unchanged.
// `reconcile` returns a support::Result<...>.
template <class Reconcile>
auto Instrument(const Metrics& m, std::string name, Reconcile reconcile) {
  return [m, name = std::move(name), reconcile = std::move(reconcile)](auto&&... args) {
    const auto start = std::chrono::steady_clock::now();
    auto result = reconcile(std::forward<decltype(args)>(args)...);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ObserveReconcile(m, name, elapsed, result ? nullptr : &result.error());
    return result;
  };
}

// What RecordSessionMetrics reads of a session's status.
struct SessionStatusView {
  std::string phase;
  std::string ready_reason;                     // reason of the "Ready" condition, "" if none
  std::optional<std::chrono::nanoseconds> ready_in;  // status.readyIn
  std::string sandbox_kind;                     // "Sandbox" | "SandboxClaim"
  std::optional<std::string> outcome_result;    // status.outcome.result when there is an outcome
};

// After a reconcile whose status write succeeded or was not needed: updates
// the tracker and counts what this reconcile first wrote (phase transition,
// readiness, outcome) by comparing with the status as it was read.
void RecordSessionMetrics(const Metrics& m, std::string_view ns, std::string_view name,
                          std::string_view tier, const SessionStatusView& old_status,
                          const SessionStatusView& new_status);

// Sets tavrin_rendered_configmap_bytes{name} to the sum of key and value
// lengths over `data` and `binary_data` (decoded bytes).
void ObserveConfigMapSize(const Metrics& m, std::string_view name,
                          const std::map<std::string, std::string>& data,
                          const std::map<std::string, std::string>& binary_data);

}  // namespace op::metrics
