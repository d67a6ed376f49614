// File: uses.h
//
// Every API call the operator makes, as (API group, resource, verbs): the
// single list the RBAC manifests under deploy/rbac are checked against. A
// reconciler that starts reading or writing a new kind, subresource or verb
// adds a row here, and the RBAC test then fails until the ClusterRole (or
// the leader-election Role) grants it; a rule that no row needs fails too,
// so the roles stay least-privilege.
//
// Reads through the informer cache need get, list and watch; uncached reads
// need get (and list where they list). Writing status needs the "status"
// subresource, and setting blockOwnerDeletion on an owner reference needs
// update on the owner's "finalizers" subresource.
#pragma once

#include <string_view>

namespace op::rbac {

enum class Scope {
  kCluster,            // ClusterRole tavrin-operator
  kOperatorNamespace,  // Role tavrin-operator-leader-election in the operator's namespace
};

struct Use {
  std::string_view group;     // "" for the core group
  std::string_view resource;  // plural, "resource/subresource" for subresources
  std::string_view verbs;     // space-separated
  Scope scope;
  std::string_view why;
};

inline constexpr Use kUses[] = {
    // tavrin.internal: every kind is cached; each reconciler writes its status.
    {"tavrin.internal", "agents", "get list watch", Scope::kCluster,
     "sessions, renderers and the Agent reconciler read agents"},
    {"tavrin.internal", "agents/status", "get update patch", Scope::kCluster,
     "Agent reconciler writes status"},
    {"tavrin.internal", "trusttiers", "get list watch", Scope::kCluster,
     "sessions, model routes and the TrustTier reconciler read tiers"},
    {"tavrin.internal", "trusttiers/status", "get update patch", Scope::kCluster,
     "TrustTier reconciler writes status"},
    {"tavrin.internal", "trusttiers/finalizers", "update", Scope::kCluster,
     "warm pools carry a blocking owner reference to their tier"},
    {"tavrin.internal", "agentsessions", "get list watch update patch", Scope::kCluster,
     "session reconciler adds and removes its finalizer; quotas list sessions"},
    {"tavrin.internal", "agentsessions/status", "get update patch", Scope::kCluster,
     "session reconciler writes status"},
    {"tavrin.internal", "agentsessions/finalizers", "update", Scope::kCluster,
     "per-session objects carry a blocking owner reference to their session"},
    {"tavrin.internal", "agentsessionsnapshots", "get list watch create", Scope::kCluster,
     "forks create the snapshot of their parent"},
    {"tavrin.internal", "agentsessionsnapshots/status", "get update patch", Scope::kCluster,
     "snapshot reconciler writes status; forks count themselves"},
    {"tavrin.internal", "agentsessionsnapshots/finalizers", "update", Scope::kCluster,
     "volume snapshots and snapshot triggers are owned by their snapshot"},
    {"tavrin.internal", "agentrevocations", "get list watch", Scope::kCluster,
     "revocation document and session enforcement"},
    {"tavrin.internal", "agentrevocations/status", "get update patch", Scope::kCluster,
     "revocation reconciler writes status"},
    {"tavrin.internal", "toolpolicies", "get list watch", Scope::kCluster,
     "policy bundle and Agent reconciler"},
    {"tavrin.internal", "toolpolicies/status", "get update patch", Scope::kCluster,
     "ToolPolicy reconciler writes status"},
    {"tavrin.internal", "mcpservers", "get list watch", Scope::kCluster,
     "upstream registry and tenant isolation checks"},
    {"tavrin.internal", "mcpservers/status", "get update patch", Scope::kCluster,
     "MCPServer reconciler writes status"},
    {"tavrin.internal", "memorystores", "get list watch", Scope::kCluster, "memory document"},
    {"tavrin.internal", "memorystores/status", "get update patch", Scope::kCluster,
     "MemoryStore reconciler writes status"},
    {"tavrin.internal", "budgetpolicies", "get list watch create update patch delete",
     Scope::kCluster, "budgets document, admission limits, tenant budget policies"},
    {"tavrin.internal", "budgetpolicies/status", "get update patch", Scope::kCluster,
     "budget reconciler writes status"},
    {"tavrin.internal", "a2apeers", "get list watch", Scope::kCluster, "A2A routes document"},
    {"tavrin.internal", "a2apeers/status", "get update patch", Scope::kCluster,
     "A2A reconciler writes status"},
    {"tavrin.internal", "tenants", "get list watch", Scope::kCluster, "tenants document"},
    {"tavrin.internal", "tenants/status", "get update patch", Scope::kCluster,
     "Tenant reconciler writes status"},
    {"tavrin.internal", "tenants/finalizers", "update", Scope::kCluster,
     "tenant budget policies carry a blocking owner reference to their tenant"},
    {"tavrin.internal", "sovereigntypolicies", "get list watch", Scope::kCluster,
     "every sovereignty check reads the default policy"},
    {"tavrin.internal", "sovereigntypolicies/status", "get update patch", Scope::kCluster,
     "SovereigntyPolicy reconciler writes status"},

    // Core kinds.
    {"", "secrets", "get list watch create update patch delete", Scope::kCluster,
     "token and input Secrets, gateway credentials, tenant keys; users' Secrets read uncached"},
    {"", "configmaps", "get list watch create update patch", Scope::kCluster,
     "gateway documents, build information; task input and CA bundles read uncached"},
    {"", "pods", "get list", Scope::kCluster, "exit code of a finished sandbox pod (uncached)"},
    {"", "namespaces", "get list watch patch", Scope::kCluster,
     "tenant ownership labels on namespaces"},
    {"", "persistentvolumeclaims", "get list watch create delete", Scope::kCluster,
     "session workspace claims"},
    {"networking.k8s.io", "networkpolicies", "get list watch create update patch delete",
     Scope::kCluster, "session network fence"},
    {"node.k8s.io", "runtimeclasses", "get list watch", Scope::kCluster,
     "TrustTier checks its RuntimeClass"},
    {"events.k8s.io", "events", "create patch", Scope::kCluster,
     "event recorder (new events and series updates)"},

    // agent-sandbox and CSI snapshots, handled as unstructured objects.
    {"agents.x-k8s.io", "sandboxes", "get list watch create update patch delete",
     Scope::kCluster, "session sandboxes (direct mode)"},
    {"extensions.agents.x-k8s.io", "sandboxclaims", "get list watch create update patch delete",
     Scope::kCluster, "session sandboxes (warm-pool mode)"},
    {"extensions.agents.x-k8s.io", "sandboxwarmpools",
     "get list watch create update patch delete", Scope::kCluster, "TrustTier warm pools"},
    {"extensions.agents.x-k8s.io", "sandboxtemplates", "get list watch", Scope::kCluster,
     "bootstrap check of warm-pool templates"},
    {"snapshot.storage.k8s.io", "volumesnapshots", "get list watch create delete",
     Scope::kCluster, "VolumeSnapshot strategy of session snapshots"},

    // Leader election, in the operator's own namespace only.
    {"coordination.k8s.io", "leases", "get create update", Scope::kOperatorNamespace,
     "leader-election lease tavrin-operator.tavrin.internal"},
};

}  // namespace op::rbac
