// File: layout.h
//
// The agent-sandbox API as the stand-ins serve it: the four kinds at one
// version, and the two layouts of the fields that moved between releases.
// A version of at least 7 characters starting with "v1alpha" uses the
// legacy layout; every other version (the default "v1beta1") the current one.
//
//   standins::Layout layout("v1alpha1");
//   layout.AddToScheme(scheme);
//   bool suspended = layout.IsSuspended(sandbox.object["spec"]);  // spec.replicas == 0
//
// | Meaning                         | legacy                         | current                       |
// |---------------------------------|--------------------------------|-------------------------------|
// | Sandbox suspended / running     | spec.replicas 0 / 1            | spec.operatingMode "Suspended" / "Running" |
// | what a SandboxClaim draws from  | spec.sandboxTemplateRef.name (a template) | spec.warmPoolRef.name (a pool) |
#pragma once

#include <string>

#include "kube/meta.h"
#include "kube/resource.h"
#include "kube/scheme.h"

namespace standins {

inline constexpr std::string_view kSandboxGroup = "agents.x-k8s.io";
inline constexpr std::string_view kExtensionsGroup = "extensions.agents.x-k8s.io";
inline constexpr std::string_view kDefaultVersion = "v1beta1";

// The core kinds the stand-ins handle as unstructured objects.
const kube::Resource& PodResource();
const kube::Resource& ServiceResource();
const kube::Resource& PersistentVolumeClaimResource();
const kube::Resource& CrdResource();

class Layout {
 public:
  explicit Layout(std::string version = std::string(kDefaultVersion)) : version_(std::move(version)) {}

  const std::string& version() const { return version_; }
  bool Legacy() const { return version_.size() >= 7 && version_.starts_with("v1alpha"); }

  kube::Resource Sandbox() const;
  kube::Resource SandboxClaim() const;
  kube::Resource SandboxWarmPool() const;
  kube::Resource SandboxTemplate() const;

  // Registers the four kinds and the core kinds above as unstructured kinds.
  void AddToScheme(kube::Scheme& scheme) const;

  // Whether a Sandbox spec asks to be suspended: legacy spec.replicas is the
  // integer 0; current spec.operatingMode is exactly "Suspended". Anything
  // else (missing, another type) runs.
  bool IsSuspended(const kube::Json& spec) const;
  // Writes the field of the layout that says the Sandbox runs.
  void SetRunning(kube::Json& spec) const;

  // What a SandboxClaim names: the pool (current layout) or the template
  // (legacy layout); "" when absent or not a string.
  std::string ClaimWarmPool(const kube::Json& spec) const;
  std::string ClaimTemplate(const kube::Json& spec) const;

 private:
  std::string version_;
};

}  // namespace standins
