/*
 * Builds the resource descriptions of the agent-sandbox kinds at the layout's version, and reads
 * or writes the spec fields whose place depends on the layout, as Legacy decides.
 */
#include "standins/layout.h"

namespace standins {

// Each core resource is a function-local static built once, so the returned reference stays valid
// for the whole program.
const kube::Resource& PodResource() {
  static const kube::Resource r{"", "v1", "pods", "Pod", true};
  return r;
}
const kube::Resource& ServiceResource() {
  static const kube::Resource r{"", "v1", "services", "Service", true};
  return r;
}
const kube::Resource& PersistentVolumeClaimResource() {
  static const kube::Resource r{"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true};
  return r;
}
const kube::Resource& CrdResource() {
  static const kube::Resource r{"apiextensions.k8s.io", "v1", "customresourcedefinitions",
                                "CustomResourceDefinition", false};
  return r;
}

// Sandbox sits in the main group; the other three kinds sit in the extensions group, all at the
// layout's version.
kube::Resource Layout::Sandbox() const {
  return {std::string(kSandboxGroup), version_, "sandboxes", "Sandbox", true};
}
kube::Resource Layout::SandboxClaim() const {
  return {std::string(kExtensionsGroup), version_, "sandboxclaims", "SandboxClaim", true};
}
kube::Resource Layout::SandboxWarmPool() const {
  return {std::string(kExtensionsGroup), version_, "sandboxwarmpools", "SandboxWarmPool", true};
}
kube::Resource Layout::SandboxTemplate() const {
  return {std::string(kExtensionsGroup), version_, "sandboxtemplates", "SandboxTemplate", true};
}

// Registers the same seven resources on every call; only the four agent-sandbox kinds carry the
// layout's version.
void Layout::AddToScheme(kube::Scheme& scheme) const {
  for (const kube::Resource& r : {Sandbox(), SandboxClaim(), SandboxWarmPool(), SandboxTemplate(), PodResource(),
                                  ServiceResource(), PersistentVolumeClaimResource()}) {
    scheme.AddUnstructured(r);
  }
}

bool Layout::IsSuspended(const kube::Json& spec) const {
  if (!spec.is_object()) return false;
  if (Legacy()) {
    auto it = spec.find("replicas");
    // A floating-point or string zero does not suspend; only an integer 0 does.
    return it != spec.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
  }
  auto it = spec.find("operatingMode");
  return it != spec.end() && it->is_string() && it->get<std::string>() == "Suspended";
}

void Layout::SetRunning(kube::Json& spec) const {
  // A spec that is not an object is replaced, and the other layout's field is left as it is.
  if (!spec.is_object()) spec = kube::Json::object();
  if (Legacy()) {
    spec["replicas"] = 1;
  } else {
    spec["operatingMode"] = "Running";
  }
}

namespace {
std::string NameOf(const kube::Json& spec, const char* ref) {
  if (!spec.is_object()) return {};
  auto r = spec.find(ref);
  // A reference that is missing or not an object, or a name that is missing or not a string,
  // yields an empty string.
  if (r == spec.end() || !r->is_object()) return {};
  auto n = r->find("name");
  return n != r->end() && n->is_string() ? n->get<std::string>() : std::string();
}
}  // namespace

std::string Layout::ClaimWarmPool(const kube::Json& spec) const { return NameOf(spec, "warmPoolRef"); }
std::string Layout::ClaimTemplate(const kube::Json& spec) const { return NameOf(spec, "sandboxTemplateRef"); }

}  // namespace standins
