// File: sandbox_api.h
//
// `SandboxAPI`: the one place that knows how the agent-sandbox API lays out
// its objects. The operator does not compile that project in; it handles its
// kinds (Sandbox, SandboxClaim, SandboxWarmPool, SandboxTemplate) as
// unstructured JSON at the API version chosen on the command line, and two
// releases of that API keep the same ideas under different field paths:
//
// | Meaning                    | legacy ("v1alpha...", >= 7 chars) | current (anything else)      |
// |----------------------------|-----------------------------------|------------------------------|
// | Sandbox suspended/running  | spec.replicas 0 / 1               | spec.operatingMode "Suspended" / "Running" |
// | SandboxClaim's warm pool   | spec.sandboxTemplateRef.name = the tier's template | spec.warmPoolRef.name = "tavrin-" + tier |
//
//   const op::SandboxAPI& api = options.sandbox;  // or op::SandboxAPI{"v1alpha1"}
//   api.AddToScheme(scheme);                      // once, at start-up
//   RETURN_IF_ERROR(api.SetSuspended(sandbox, true));
//   auto [done, why] = op::IsFinished(sandbox);   // "SandboxExpired: ttl reached"
//
// Reading the conditions is the same in both layouts, so `ConditionStatus`
// and `IsFinished` are free functions. None of these throw, whatever the JSON
// holds; a `SandboxAPI` is an immutable value, safe to share.
//
// Options carries its `SandboxAPI` (options.h includes this header); the
// member functions are defined in the session library.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace kube {
struct Unstructured;
struct GroupVersionKind;
struct Resource;
class Scheme;
}  // namespace kube

namespace op {

inline constexpr std::string_view kSandboxGroup = "agents.x-k8s.io";
inline constexpr std::string_view kSandboxExtensionsGroup = "extensions.agents.x-k8s.io";
inline constexpr std::string_view kKindSandbox = "Sandbox";
inline constexpr std::string_view kKindSandboxClaim = "SandboxClaim";
inline constexpr std::string_view kKindSandboxWarmPool = "SandboxWarmPool";
inline constexpr std::string_view kKindSandboxTemplate = "SandboxTemplate";
// The warm pool of a tier is "tavrin-" + the tier name.
inline constexpr std::string_view kWarmPoolPrefix = "tavrin-";

// The agent-sandbox API in use; its version decides the field layout.
struct SandboxAPI {
  std::string version;

  // "v1alpha" followed by anything (at least 7 characters in all).
  bool Legacy() const;

  // The four kinds at `version`.
  kube::Resource Sandbox() const;
  kube::Resource SandboxClaim() const;
  kube::Resource SandboxWarmPool() const;
  kube::Resource SandboxTemplate() const;
  kube::GroupVersionKind SandboxGvk() const;
  kube::GroupVersionKind SandboxClaimGvk() const;
  kube::GroupVersionKind SandboxWarmPoolGvk() const;
  kube::GroupVersionKind SandboxTemplateGvk() const;

  // Registers the four kinds as unstructured kinds at `version`. Their list
  // kinds ("SandboxList", ...) are served through the same resources, so
  // listing needs nothing more.
  void AddToScheme(kube::Scheme& scheme) const;

  // Writes the suspension field of the layout: legacy spec.replicas 0
  // (suspend) or 1; current spec.operatingMode "Suspended" or "Running".
  // A missing (or null) "spec" is created; the only error is a value that is
  // not an object where an object has to be.
  support::Status SetSuspended(kube::Unstructured& obj, bool suspend) const;

  // Whether the object asks to be suspended: legacy spec.replicas is an
  // integer equal to 0; current spec.operatingMode is exactly "Suspended".
  // Anything else (missing, another type, another spelling) is false.
  bool IsSuspendRequested(const kube::Unstructured& obj) const;

  // Points a SandboxClaim at the tier's warm pool: legacy
  // spec.sandboxTemplateRef.name = `template_name`, current
  // spec.warmPoolRef.name = "tavrin-" + `tier`. Errors as SetSuspended.
  support::Status SetClaimRef(kube::Unstructured& claim, std::string_view tier, std::string_view template_name) const;

  bool operator==(const SandboxAPI&) const = default;
};

// One condition of status.conditions; every field is "" when absent or not
// a string.
struct SandboxCondition {
  std::string status;
  std::string reason;
  std::string message;
  bool operator==(const SandboxCondition&) const = default;
};

// The first entry of status.conditions that is an object whose "type" is the
// string `type`. Entries of another shape are skipped; no match (or no list)
// gives three empty strings.
SandboxCondition ConditionStatus(const kube::Unstructured& obj, std::string_view type);

struct FinishState {
  bool finished = false;
  std::string message;  // reason + ": " + message of the Finished condition
  bool operator==(const FinishState&) const = default;
};

// Whether the sandbox or claim reports it has finished: the first "Finished"
// condition with status "True" counts, unless its observedGeneration is an
// integer above 0 and below metadata.generation (it describes an older
// spec). The message is that condition's reason, ": " and its message.
FinishState IsFinished(const kube::Unstructured& obj);

}  // namespace op
