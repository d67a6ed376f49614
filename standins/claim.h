// File: claim.h
//
// The SandboxClaim controller: hands one Sandbox to each claim.
//   - Which Sandbox: the current layout names a pool (spec.warmPoolRef.name);
//     the legacy layout names a template (spec.sandboxTemplateRef.name) and
//     the claim draws from a pool of that template in its namespace (the
//     first by name), or, when there is none, gets a Sandbox made from the
//     template directly, named after the claim.
//   - Adoption: a member of the pool whose "Ready" is True (else any member
//     not finished; the oldest first) becomes the claim's: its controller
//     owner reference and kClaimUidLabel name the claim, the pool's owner
//     reference and kWarmPoolLabel go, and spec.shutdownTime takes the
//     claim's spec.lifecycle.shutdownTime. Then status.sandbox.name names it
//     and the pod carries kClaimUidLabel = the claim's UID.
//   - Conditions: "Ready" is the Sandbox's (same status, reason, message).
//     When spec.lifecycle.shutdownTime has passed, "Finished" True
//     "SandboxExpired"; otherwise the Sandbox's "Finished" when it is True.
//     Without a Sandbox, "Ready" False says what the claim waits for.
// A claim keeps its Sandbox: when that Sandbox is gone the claim reports
// "SandboxMissing" rather than taking another.
#pragma once

#include <optional>

#include "kube/controller.h"
#include "kube/manager.h"
#include "standins/env.h"

namespace standins {

class ClaimReconciler {
 public:
  explicit ClaimReconciler(Env env) : env_(std::move(env)) {}

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "sandboxclaim": claims, their Sandboxes, and the pools,
  // templates and pool members that unbound claims wait for.
  support::Status SetupWithManager(kube::Manager& mgr);

 private:
  using MaybeSandbox = std::optional<kube::Unstructured>;
  // The Sandbox this claim controls although its status does not name it
  // yet (an adoption whose status write failed).
  support::Result<MaybeSandbox> Owned(const kube::Unstructured& claim);
  // Finds and adopts (or makes) a Sandbox; without one, `*waiting` says why.
  support::Result<MaybeSandbox> Acquire(const kube::Unstructured& claim, const std::optional<TimePoint>& shutdown,
                                        Condition* waiting);
  support::Result<MaybeSandbox> Adopt(const kube::Unstructured& claim, const std::string& pool_name,
                                      const std::optional<TimePoint>& shutdown, Condition* waiting);
  support::Result<MaybeSandbox> MakeFromTemplate(const kube::Unstructured& claim, const std::string& template_name,
                                                 const std::optional<TimePoint>& shutdown, Condition* waiting);
  // Keeps the Sandbox's shutdown time at the claim's and its pod labelled.
  support::Status Sync(const kube::Unstructured& claim, kube::Unstructured& sandbox,
                       const std::optional<TimePoint>& shutdown);

  Env env_;
};

}  // namespace standins
