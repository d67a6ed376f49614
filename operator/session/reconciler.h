// File: reconciler.h
//
// `AgentSessionReconciler` drives one AgentSession from creation to its end.
// Every pass resolves the session's Agent and TrustTier, checks sovereignty
// and scopes, computes the lifetime, lets the governance steps (attestation
// outcome, revocations, concurrency admission) stop the pass, delivers the
// task input, obtains the session token or registers an attestation-gated
// release, creates or updates the sandbox and its network fence, and then
// decides the phase from what the sandbox reports: still provisioning,
// running, suspended, finished or expired. The status is written once, at the
// end of the pass, and only when it changed.
//
//   op::session::AgentSessionReconciler sessions;
//   sessions.client = &mgr.GetClient();
//   sessions.api_reader = &mgr.GetAPIReader();
//   sessions.scheme = &mgr.GetScheme();
//   sessions.recorder = &recorder;
//   sessions.minter = minter.get();
//   sessions.releases = registrar.get();
//   sessions.opts = options;
//   sessions.metrics = &catalogue;
//   sessions.workers = flags.session_workers;
//   RETURN_IF_ERROR(sessions.SetupWithManager(mgr, flags.watch_sandboxes));
//
// Two provisioning modes exist, chosen by the tier: direct mode (no sandbox
// template: the operator builds the pod, creates a Sandbox and mints the
// token into a Secret) and claim mode (the tier names a template: a
// SandboxClaim against a warm pool whose pod obtains its token at
// bootstrap). Independently, a session is attestation-gated when its tier or
// the sovereignty policy demands it: its token is then released by the
// attestation service to the pod, never seen by the operator.
//
// Passes for different sessions run in parallel (up to `workers`); the work
// queue never runs two passes of one session at once. The fields are set
// before SetupWithManager and not changed afterwards.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/events.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/compliance/sovereignty_adapter.h"
#include "operator/metrics/metrics.h"
#include "operator/options.h"
#include "operator/session/build.h"
#include "operator/session/minter.h"
#include "operator/session/registrar.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::session {

// The name the controller is registered and measured under.
inline constexpr std::string_view kControllerName = "agentsession";

// Fixed intervals of a pass.
inline constexpr std::chrono::seconds kProvisioningRequeue{15};
inline constexpr std::chrono::seconds kUsageRetryRequeue{30};
inline constexpr std::chrono::minutes kDefaultIdleTimeout{15};
// A claim-mode pod receives its task only as TAVRIN_TASK, limited to this.
inline constexpr std::size_t kMaxClaimTaskBytes = 4096;

// A session's lifetime: the TTL it gets, whether a requested TTL was cut
// down, and the cap that applied (0: none).
struct SessionLifetime {
  std::chrono::nanoseconds ttl{0};
  bool clamped = false;
  std::chrono::nanoseconds cap{0};
  bool operator==(const SessionLifetime&) const = default;
};

// The lifetime of `session`: the cap is the smallest positive of the tier's
// and the agent's maxSessionTTL; a positive spec.ttl above the cap is
// clamped to it; without one, `default_ttl` applies, lowered to the cap
// without counting as clamped. A duration that does not parse counts as
// unset.
SessionLifetime EffectiveTTL(const v1::AgentSession& session, const v1::Agent& agent,
                             const v1::TrustTier& tier, std::chrono::nanoseconds default_ttl);

// The scopes a session asks for (spec.scopes, or the agent's effective
// scopes) that the agent does not grant; "models:" + `route` is always
// granted when the route is non-empty. In request order.
std::vector<std::string> UngrantedScopes(const std::vector<std::string>& requested,
                                         const std::vector<std::string>& granted,
                                         const std::string& route);

// The scopes the session holds: the requested ones plus "models:" + `route`
// when there is a route, sorted by bytes, without duplicates.
std::vector<std::string> HeldScopes(std::vector<std::string> requested, const std::string& route);

// The concurrency-admission lock as one pass holds it. Admission takes it
// (`Hold`) when a limit applies; it is released when the pass's Reconcile
// returns, after the status that records the decision was written, so
// decisions stay serialized across the workers.
class Admission {
 public:
  explicit Admission(std::mutex& mu) : mu_(mu) {}
  ~Admission() {
    if (held_) mu_.unlock();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  void Hold() {
    if (held_) return;
    mu_.lock();
    held_ = true;
  }
  bool held() const { return held_; }

 private:
  std::mutex& mu_;
  bool held_ = false;
};

class AgentSessionReconciler {
 public:
  kube::Client* client = nullptr;        // cached reads, writes to the server
  kube::Client* api_reader = nullptr;    // live reads; `client` when null
  const kube::Scheme* scheme = nullptr;  // the type registry of the manager
  kube::EventRecorder* recorder = nullptr;        // null: no events
  TokenMinter* minter = nullptr;                  // null: no identity broker configured
  ReleaseRegistrar* releases = nullptr;           // null: attestation unavailable
  const compliance::SovereigntyChecker* checker = nullptr;  // null: the default checker
  Options opts;
  const support::Clock* clock = nullptr;     // null: the wall clock
  kube::Client* cache = nullptr;             // the sandbox watch source; null when not watching
  int workers = 1;
  const op::metrics::Metrics* metrics = nullptr;  // null: nothing measured

  // One pass for the named session. The result carries the requeue delay.
  support::Result<kube::ReconcileResult> Reconcile(const kube::Context& ctx, const kube::Request& req);

  // Registers the controller "agentsession": AgentSession events, owned
  // Secrets and NetworkPolicies, Agent events of sessions' agents (creation,
  // deletion and generation changes), revocations, sessions that end (for
  // sessions waiting for a slot), and with `watch_sandboxes` the owned
  // Sandboxes and SandboxClaims; `workers` passes in parallel (at least 1).
  support::Status SetupWithManager(kube::Manager& mgr, bool watch_sandboxes);

  // Requests for the sessions of `agent` (same namespace, spec.agentRef equal
  // to its name) that have not ended; none when listing fails.
  std::vector<kube::Request> SessionsForAgent(const v1::Agent& agent);

  // The session's lifetime under this reconciler's default TTL.
  SessionLifetime EffectiveTTL(const v1::AgentSession& session, const v1::Agent& agent,
                               const v1::TrustTier& tier) const;

  // Sets status.readyAt and status.readyIn once: readyIn runs from the
  // creation timestamp, or from this process's first sight of the session
  // when that is within the creation timestamp's second (or there is no
  // creation timestamp), or else from status.startedAt.
  void MarkReady(v1::AgentSession& session, std::chrono::system_clock::time_point ready) const;

  // First-seen bookkeeping of this process, by namespace and name.
  void ObserveFirstSeen(const v1::AgentSession& session, std::chrono::system_clock::time_point now);
  std::optional<std::chrono::system_clock::time_point> FirstSeen(const v1::AgentSession& session) const;
  // Drops the entry and the session from the session metrics.
  void ForgetSession(const std::string& ns, const std::string& name);

  // The session's trust tier: its agent's spec.tier through the cached
  // client; "" when the agent cannot be read.
  std::string SessionTier(const v1::AgentSession& session);

 private:
  struct Pass;
  support::Result<kube::ReconcileResult> RunPass(const kube::Context& ctx, Pass& pass);
  support::Result<kube::ReconcileResult> Expire(Pass& pass);
  support::Result<kube::ReconcileResult> Govern(const kube::Context& ctx, Pass& pass, bool& done);
  support::Status RegisterRelease(const kube::Context& ctx, Pass& pass, SessionBuild& build, bool& done);
  void RecordSessionMetrics(const v1::AgentSession& session, const v1::AgentSessionStatus& before,
                            const std::string& tier);
  SessionEnv Env();

  mutable std::mutex seen_mu_;
  std::map<std::pair<std::string, std::string>, std::chrono::system_clock::time_point> seen_;
  std::mutex admit_mu_;
};

}  // namespace op::session
