// File: reconcilers.h
//
// The two controllers that turn sovereignty checks into visible status:
//
// - `AgentReconciler` validates each Agent: its trust tier and tool policy
//   exist, how many of its sessions are active, and whether it complies with
//   the cluster's SovereigntyPolicy (conditions TierFound, PolicyFound,
//   SovereigntyCompliant, Ready; one Warning event on entering
//   non-compliance).
// - `SovereigntyPolicyReconciler` reports on each SovereigntyPolicy how many
//   agents violate it, whether it is the one in force, and whether its audit
//   retention meets the EU AI Act minimum.
//
//   AgentReconciler agents{&mgr.GetClient(), &mgr.GetEventRecorderFor("agent")};
//   RETURN_IF_ERROR(agents.SetupWithManager(mgr, &metrics));
//
// Neither keeps state; both read other objects and write only their own
// object's status, once per pass and only when it changed.
#pragma once

#include <optional>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/events.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/compliance/sovereignty_adapter.h"
#include "operator/metrics/metrics.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::compliance {

// The audit retention the EU AI Act asks for (Art. 19/26(6)), in days.
inline constexpr int kMinAuditRetentionDays = 183;

// Reads the SovereigntyPolicy named "default" through a typed client (from
// its cache when it has one); none when absent or its kind is not installed.
support::Result<std::optional<v1::SovereigntyPolicy>> GetSovereigntyPolicy(kube::Client& client);

class AgentReconciler {
 public:
  kube::Client* client = nullptr;
  kube::EventRecorder* recorder = nullptr;      // no events when null
  const SovereigntyChecker* checker = nullptr;  // the default checker when null
  const support::Clock* clock = nullptr;        // the real clock when null

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "agent" on Agent, with watches on AgentSession, TrustTier,
  // ToolPolicy and SovereigntyPolicy; measured when `metrics` is given.
  support::Status SetupWithManager(kube::Manager& mgr, const op::metrics::Metrics* metrics);
};

class SovereigntyPolicyReconciler {
 public:
  kube::Client* client = nullptr;
  const SovereigntyChecker* checker = nullptr;  // the default checker when null
  const support::Clock* clock = nullptr;        // the real clock when null

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "sovereigntypolicy" on SovereigntyPolicy; every Agent and
  // TrustTier event requests the policy named "default".
  support::Status SetupWithManager(kube::Manager& mgr, const op::metrics::Metrics* metrics);
};

}  // namespace op::compliance
