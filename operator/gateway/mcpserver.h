// File: mcpserver.h
//
// The MCPServer controller "mcpservers" (trigger key "__upstreams__"): each
// pass renders the upstream registry (upstreams.h), publishes the
// credentials Secret tavrin-upstream-credentials and then the ConfigMap
// tavrin-upstreams, and writes every server's status: whether and why it
// reached the gateway ("Ready"), its sovereignty verdict
// ("SovereigntyCompliant"), and the gateway's tool-pin report taken from the
// annotation tavrin.internal/tool-pins ("Pinned", observedTools,
// driftedTools, lastSeen).
//
//   MCPServerReconciler r;
//   r.client = &mgr.GetClient();          // cached lists, writes
//   r.api_reader = &mgr.GetAPIReader();   // users' Secrets and ConfigMaps
//   r.shared_namespaces = cfg.SharedNamespaces();
//   r.resync = cfg.credential_resync;     // rotation reaches the Secret within this
//   RETURN_IF_ERROR(r.SetupWithManager(mgr));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/controller.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/gateway/upstreams.h"
#include "operator/metrics/metrics.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::gateway {

inline constexpr std::string_view kMCPServerController = "mcpservers";
inline constexpr std::string_view kUpstreamsTrigger = "__upstreams__";
inline constexpr std::chrono::seconds kDefaultCredentialResync{60};
// The most tools observedTools reports, and the most drifted names kept.
inline constexpr std::int64_t kMaxObservedTools = std::int64_t{1} << 30;
inline constexpr std::size_t kMaxDriftedTools = 64;

// The gateway's tool-pin report (the annotation's JSON value).
struct ToolPinReport {
  std::int64_t observed_tools = 0;
  bool pinned = false;
  std::string mode;
  std::vector<std::string> drifted_tools;
  std::int64_t unpinned_tools = 0;
  std::int64_t unobserved_tools = 0;
  std::optional<std::chrono::sys_seconds> updated_at;  // none: absent or the zero time
};

// Decodes the annotation value; an error when it is not JSON or a member has
// the wrong type.
support::Result<ToolPinReport> ParseToolPinReport(std::string_view text);

// Passes an update whose annotation tavrin.internal/tool-pins changed (an
// absent annotation counts as ""); lets no create or delete through.
kube::Predicate ToolPinsChangedPredicate();

// The status from the server's outcome, then ApplyPinStatus. `now` stamps
// changed conditions.
void ApplyServerStatus(api::v1alpha1::MCPServer& server, const ServerOutcome& outcome,
                       std::chrono::system_clock::time_point now);
// The tool-pin part of the status from the annotation.
void ApplyPinStatus(api::v1alpha1::MCPServer& server, std::chrono::system_clock::time_point now);

class MCPServerReconciler {
 public:
  kube::Client* client = nullptr;      // cached reads, server writes
  kube::Client* api_reader = nullptr;  // uncached reads of users' Secrets and ConfigMaps; `client` when null
  const op::metrics::Metrics* metrics = nullptr;  // size gauge; none when null
  std::string gateway_namespace = "tavrin-system";
  std::vector<std::string> shared_namespaces;  // empty: shared servers allowed everywhere
  std::chrono::nanoseconds resync{kDefaultCredentialResync};
  const support::Clock* clock = nullptr;  // the real clock when null

  // One render pass; the request is ignored. Requeues after `resync` (60
  // seconds when that is not positive).
  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Registers the controller "mcpservers" with the manager.
  support::Status SetupWithManager(kube::Manager& mgr);
};

}  // namespace op::gateway
