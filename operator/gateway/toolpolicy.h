// File: toolpolicy.h
//
// The tool-policy document: every ToolPolicy of the cluster becomes one
// record of "policies.json" in the ConfigMap tavrin-policies of the gateway
// namespace. Each record is validated on its own with the gateway's reader
// (policy::Parse); an invalid policy is left out and reported on its status,
// never blocking the others.
//
//   RenderResult r = RenderToolPolicies(policies);   // pure
//   r->document   // {"policies":[...]}, HTML-safe escaped, no trailing newline
//   r->errors     // "ns/name" -> the reader's message
//
// `ToolPolicyReconciler` runs that as a render pass of the controller
// "toolpolicy" (trigger key "__all__").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/metrics/metrics.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::gateway {

struct RenderedPolicies {
  std::string document;
  std::map<std::string, std::string> errors;  // "namespace/name" -> message
};

// Renders the document from `policies` (any order; objects being deleted are
// left out). Fails only when the document cannot be serialised.
support::Result<RenderedPolicies> RenderToolPolicies(const std::vector<api::v1alpha1::ToolPolicy>& policies);

class ToolPolicyReconciler {
 public:
  kube::Client* client = nullptr;                // cached reads, server writes
  const op::metrics::Metrics* metrics = nullptr;  // size gauge; none when null
  std::string gateway_namespace = "tavrin-system";
  const support::Clock* clock = nullptr;          // the real clock when null

  // One render pass; the request is ignored.
  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Registers the controller "toolpolicy" with the manager.
  support::Status SetupWithManager(kube::Manager& mgr);
};

}  // namespace op::gateway
