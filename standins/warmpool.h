// File: warmpool.h
//
// The SandboxWarmPool controller: keeps spec.replicas Sandboxes made from
// the SandboxTemplate named by spec.sandboxTemplateRef.name (its
// spec.podTemplate), each controlled by the pool and labelled
// kWarmPoolLabel = the pool's name. A Sandbox a claim adopts stops being the
// pool's (its owner reference and label go) and the pool makes another;
// finished members are replaced; surplus ones go, not-ready and newest
// first. status.replicas counts the members, status.readyReplicas those
// whose "Ready" is True; "Ready" is True ("PoolReady") once readyReplicas
// reaches spec.replicas. A change of the template does not replace
// existing members.
#pragma once

#include "kube/controller.h"
#include "kube/manager.h"
#include "standins/env.h"

namespace standins {

// A running Sandbox made from `tmpl` (which must hold spec.podTemplate),
// controlled by `owner` of kind `owner_resource`, labelled with the
// template's name; no name is set.
kube::Unstructured SandboxFromTemplate(const Layout& layout, const kube::Unstructured& tmpl,
                                       const kube::ObjectMeta& owner, const kube::Resource& owner_resource);

class WarmPoolReconciler {
 public:
  explicit WarmPoolReconciler(Env env) : env_(std::move(env)) {}

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "sandboxwarmpool": pools, their Sandboxes, and the templates
  // they name.
  support::Status SetupWithManager(kube::Manager& mgr);

 private:
  Env env_;
};

}  // namespace standins
