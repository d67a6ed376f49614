// File: profiles.h
//
// Ready-made tool environments beside the agent container, chosen by the
// agent's spec.profile (direct mode only; claim-mode pods come from their
// template):
//
// - "browser": an egress relay and a headless browser reachable over the
//   Chrome DevTools Protocol, all web traffic relayed through the gateway;
//   with live view the Sandbox also gets a Service.
// - "codeInterpreter": a code-execution sidecar sharing a persistent
//   "workspace" volume (a claim template of the Sandbox) with the agent.
//
// Any other value, "default" and "" included (and "Browser": the names are
// exact), adds nothing. Sidecars are init containers with restart policy
// "Always", hardened like the agent container.
//
//   RETURN_IF_ERROR(ApplyProfile(pod_spec, build));            // last step of BuildPodSpec
//   RETURN_IF_ERROR(SandboxProfileExtras(sandbox["spec"], build));
#pragma once

#include <string_view>

#include "kube/core/container.h"
#include "kube/meta.h"
#include "operator/session/build.h"
#include "support/quantity.h"
#include "support/result.h"

namespace op::session {

inline constexpr std::string_view kProfileDefault = "default";
inline constexpr std::string_view kProfileBrowser = "browser";
inline constexpr std::string_view kProfileCodeInterpreter = "codeInterpreter";

// Requests {cpu, memory} and limits {cpu, memory} from fixed quantity texts.
kube::core::ResourceRequirements ProfileResources(std::string_view cpu_request, std::string_view memory_request,
                                                  std::string_view cpu_limit, std::string_view memory_limit);

// The code-interpreter workspace size: the agent's
// spec.codeInterpreter.workspaceSize when set and non-zero, else the
// configured default (1Gi unless configured). Fails when the agent's value
// is not a quantity.
support::Result<support::Quantity> WorkspaceSize(const SessionBuild& b);

// Adds the profile's sidecars, volumes, mounts and agent variables to a pod
// spec built by BuildPodSpec (its first container is the agent).
// Profile variables override same-named agent variables and end up last.
support::Status ApplyProfile(kube::Json& pod_spec, const SessionBuild& b);

// Sets the profile's fields of the Sandbox spec: "service" for a browser
// with live view and for the code interpreter, plus the code interpreter's
// "volumeClaimTemplates". Fails when the workspace size is not a quantity
// or `sandbox_spec` is not an object.
support::Status SandboxProfileExtras(kube::Json& sandbox_spec, const SessionBuild& b);

}  // namespace op::session
