// File: contract.h
//
// The names that pass between the stand-ins and their clients (the operator
// and the tests): labels, annotations, condition types and reasons. README.md
// in this folder describes what each means; this header is where code takes
// them from.
#pragma once

#include <string_view>

namespace standins {

// ---- Labels ----
// On every pod and headless Service of a Sandbox: the Sandbox's name. The
// Service selects the pod by it.
inline constexpr std::string_view kSandboxNameLabel = "agents.x-k8s.io/sandbox-name";
// On the pod (and the Sandbox) handed to a SandboxClaim: the claim's UID.
inline constexpr std::string_view kClaimUidLabel = "agents.x-k8s.io/claim-uid";
// On the Sandboxes a SandboxWarmPool keeps: the pool's name. Removed when a
// claim adopts the Sandbox.
inline constexpr std::string_view kWarmPoolLabel = "agents.x-k8s.io/warm-pool";
// On Sandboxes made from a SandboxTemplate: the template's name.
inline constexpr std::string_view kTemplateLabel = "agents.x-k8s.io/sandbox-template";

// ---- Pod annotations the pod runner obeys ----
// The exit code of the pod's agent container, as a decimal integer: the
// runner ends that container with it and the pod with phase Succeeded (0) or
// Failed (any other value).
inline constexpr std::string_view kExitAnnotation = "standins.tavrin.internal/exit";
// The termination message of that container (optional).
inline constexpr std::string_view kTerminationMessageAnnotation = "standins.tavrin.internal/termination-message";

// The container the exit annotation ends: the one with this name, else the
// pod's first container.
inline constexpr std::string_view kAgentContainer = "agent";

// ---- Conditions ----
inline constexpr std::string_view kReady = "Ready";
inline constexpr std::string_view kFinished = "Finished";

// Reasons.
inline constexpr std::string_view kReasonPodReady = "PodReady";
inline constexpr std::string_view kReasonPodNotReady = "PodNotReady";
inline constexpr std::string_view kReasonSuspended = "Suspended";
inline constexpr std::string_view kReasonExpired = "SandboxExpired";
inline constexpr std::string_view kReasonPodSucceeded = "PodSucceeded";
inline constexpr std::string_view kReasonPodFailed = "PodFailed";
inline constexpr std::string_view kReasonInvalidSpec = "InvalidSpec";
inline constexpr std::string_view kReasonPodRejected = "PodRejected";
inline constexpr std::string_view kReasonPodConflict = "PodConflict";
inline constexpr std::string_view kReasonPoolReady = "PoolReady";
inline constexpr std::string_view kReasonSandboxesNotReady = "SandboxesNotReady";
inline constexpr std::string_view kReasonTemplateNotFound = "TemplateNotFound";
inline constexpr std::string_view kReasonWarmPoolNotFound = "WarmPoolNotFound";
inline constexpr std::string_view kReasonWaitingForSandbox = "WaitingForSandbox";
inline constexpr std::string_view kReasonSandboxMissing = "SandboxMissing";
inline constexpr std::string_view kReasonSandboxNameTaken = "SandboxNameTaken";

}  // namespace standins
