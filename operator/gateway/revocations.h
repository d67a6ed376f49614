// File: revocations.h
//
// The revocation document: every active AgentRevocation of the cluster
// becomes one entry of "revocations.json" in the ConfigMap
// tavrin-revocations of the gateway namespace; invalid and expired ones are
// left out and say so on their status, which also counts the sessions each
// one affects.
//
//   revocation::Entry e = RevocationEntry(obj, "tavrin-system");
//   RenderedRevocations r = *RenderRevocations(list, "tavrin-system", now);
//   r.document   // {"revocations":[...]}
//   r.invalid    // {"team/r: revocation team/r: invalid action \"kill\"", ...}
//
// `AgentRevocationReconciler` runs that as the pass of the controller
// "agentrevocation" (trigger key "__revocations__"), again at the latest
// every 30 seconds and when the next revocation expires.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/events.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/metrics/metrics.h"
#include "pkg/revocation/revocation.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::gateway {

inline constexpr std::string_view kRevocationsConfigMap = "tavrin-revocations";
inline constexpr std::string_view kRevocationsKey = "revocations.json";
inline constexpr std::string_view kRevocationController = "agentrevocation";
inline constexpr std::string_view kRevocationTrigger = "__revocations__";
// The longest a pass waits before it runs again.
inline constexpr std::chrono::seconds kRevocationResync{30};

// The entry of `obj`: id "<namespace>/<name>", scope confined to the
// object's namespace unless it lives in `gateway_namespace` (cluster-wide),
// action "block" when unset. An expiresAt that does not parse as a time is
// kept out of the entry and reported by RevocationProblem.
revocation::Entry RevocationEntry(const api::v1alpha1::AgentRevocation& obj, std::string_view gateway_namespace);

// What makes `obj` unusable as an entry ("" when nothing): the entry's
// validation message, or an expiresAt that is not a time.
std::string RevocationProblem(const api::v1alpha1::AgentRevocation& obj, const revocation::Entry& entry);

struct RenderedRevocations {
  std::string document;
  // "<id>: <message>" for each invalid revocation, in list order.
  std::vector<std::string> invalid;
};

// The document of the revocations in `list` that are valid and not expired at
// `now` (objects being deleted are left out). Fails only when encoding does.
support::Result<RenderedRevocations> RenderRevocations(const std::vector<api::v1alpha1::AgentRevocation>& list,
                                                       std::string_view gateway_namespace,
                                                       revocation::TimePoint now);

// The subject the operator matches a session as: namespace, agent, name and
// user, without token identifiers.
revocation::Subject SessionSubject(const api::v1alpha1::AgentSession& session);

class AgentRevocationReconciler {
 public:
  kube::Client* client = nullptr;                 // cached reads, server writes
  kube::EventRecorder* recorder = nullptr;        // null: no events
  const op::metrics::Metrics* metrics = nullptr;  // size gauge; none when null
  std::string gateway_namespace = "tavrin-system";
  const support::Clock* clock = nullptr;          // the real clock when null

  // One pass; the request is ignored. Requeues after at most 30 seconds, or
  // when the next active revocation expires (at least 1 second).
  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Registers the controller "agentrevocation" with the manager.
  support::Status SetupWithManager(kube::Manager& mgr);
};

}  // namespace op::gateway
