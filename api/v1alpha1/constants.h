// File: constants.h
//
// The shared vocabulary on the objects the operator reads and creates: label
// and annotation keys, the session finalizer, condition types and the fixed
// words of the kinds' fields.
#pragma once

#include <string_view>

namespace api::v1alpha1 {

// Labels ---------------------------------------------------------------------

// On every object the operator creates; the Secret cache selects on it.
inline constexpr std::string_view kLabelManagedBy = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "tavrin-operator";
// On gateway documents and the build-information ConfigMap.
inline constexpr std::string_view kLabelPartOf = "app.kubernetes.io/part-of";
inline constexpr std::string_view kPartOfValue = "tavrin";
// Per-session objects: session, agent and trust-tier names.
inline constexpr std::string_view kLabelSession = "tavrin.internal/session";
inline constexpr std::string_view kLabelAgent = "tavrin.internal/agent";
inline constexpr std::string_view kLabelTier = "tavrin.internal/tier";
// Namespaces owned by a tenant and the tenant's budget policy.
inline constexpr std::string_view kLabelTenant = "tavrin.internal/tenant";
// Sandbox pods registered with SPIRE.
inline constexpr std::string_view kLabelSpiffe = "tavrin.internal/spiffe";
inline constexpr std::string_view kSpiffeEnabled = "enabled";

// Annotations ----------------------------------------------------------------

inline constexpr std::string_view kAnnotationLastActivity = "tavrin.internal/last-activity";
inline constexpr std::string_view kAnnotationResult = "tavrin.internal/result";
inline constexpr std::string_view kAnnotationTaints = "tavrin.internal/taints";
inline constexpr std::string_view kAnnotationRestoreFromSnapshot =
    "tavrin.internal/restore-from-snapshot";
inline constexpr std::string_view kAnnotationToolPins = "tavrin.internal/tool-pins";
inline constexpr std::string_view kAnnotationSpiffeID = "tavrin.internal/spiffe-id";

// Finalizer on every AgentSession.
inline constexpr std::string_view kFinalizerCleanup = "tavrin.internal/cleanup";

// Conditions -----------------------------------------------------------------

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";
inline constexpr std::string_view kConditionReady = "Ready";

// Session phases -------------------------------------------------------------

inline constexpr std::string_view kPhasePending = "Pending";
inline constexpr std::string_view kPhaseProvisioning = "Provisioning";
inline constexpr std::string_view kPhaseRunning = "Running";
inline constexpr std::string_view kPhaseSuspended = "Suspended";
inline constexpr std::string_view kPhaseCompleted = "Completed";
inline constexpr std::string_view kPhaseFailed = "Failed";

// Sandbox kinds a session records in status.sandboxKind.
inline constexpr std::string_view kSandboxKindSandbox = "Sandbox";
inline constexpr std::string_view kSandboxKindClaim = "SandboxClaim";

// Session outcomes (status.outcome.result).
inline constexpr std::string_view kOutcomeSucceeded = "Succeeded";
inline constexpr std::string_view kOutcomeFailed = "Failed";
inline constexpr std::string_view kOutcomeExpired = "Expired";
inline constexpr std::string_view kOutcomeRevoked = "Revoked";
inline constexpr std::string_view kOutcomeCancelled = "Cancelled";

// Snapshot phases and strategies.
inline constexpr std::string_view kSnapshotPending = "Pending";
inline constexpr std::string_view kSnapshotCapturing = "Capturing";
inline constexpr std::string_view kSnapshotReady = "Ready";
inline constexpr std::string_view kSnapshotFailed = "Failed";
inline constexpr std::string_view kStrategyAuto = "Auto";
inline constexpr std::string_view kStrategyVolumeSnapshot = "VolumeSnapshot";
inline constexpr std::string_view kStrategySandboxSnapshot = "SandboxSnapshot";

// Revocation actions.
inline constexpr std::string_view kRevocationBlock = "block";
inline constexpr std::string_view kRevocationSuspend = "suspend";
inline constexpr std::string_view kRevocationTerminate = "terminate";

// Agent profiles and the scopes they add.
inline constexpr std::string_view kProfileDefault = "default";
inline constexpr std::string_view kProfileBrowser = "browser";
inline constexpr std::string_view kProfileCodeInterpreter = "codeInterpreter";
inline constexpr std::string_view kScopeEgress = "tools:tavrin-egress";
inline constexpr std::string_view kScopeExec = "tools:tavrin-exec";

// Sovereignty policy: the one enforced object, and the audit-only mode.
inline constexpr std::string_view kSovereigntyPolicyName = "default";
inline constexpr std::string_view kEnforcementAudit = "audit";
inline constexpr std::string_view kEnforcementEnforce = "enforce";

}  // namespace api::v1alpha1
