/*
 * Describes the sandbox custom resources for one configured API version and reads or edits them as
 * unstructured JSON. Versions starting "v1alpha" count as legacy: they express suspension as
 * spec.replicas 0 or 1 and point a claim at a template. Other versions use spec.operatingMode and
 * point a claim at a warm pool. Reading goes through Find, which gives null on any missing or
 * non-object step. Writing goes through EnsureMap, which creates the maps on the path.
 * ConditionStatus and IsFinished look up the first matching entry in status.conditions.
 */
#include "operator/session/sandbox_api.h"

#include <cstdint>
#include <initializer_list>

#include "kube/resource.h"
#include "kube/scheme.h"

namespace op {
namespace {

using kube::Json;

// The object at `path` under `root`, created (with the maps before it) when
// missing or null. Fails when a value in the way is not an object.
support::Result<Json*> EnsureMap(Json& root, std::initializer_list<std::string_view> path) {
  // A null root, such as an empty object's, becomes an empty map, so callers can build into it.
  if (root.is_null()) root = Json::object();
  if (!root.is_object()) return support::Fail("object: expected a map, got " + std::string(root.type_name()));
  Json* at = &root;
  std::string where;
  for (std::string_view key : path) {
    where += where.empty() ? "" : ".";
    where += key;
    // operator[] inserts a null member when the key is absent; the next line turns it into a map.
    Json& next = (*at)[std::string(key)];
    if (next.is_null()) next = Json::object();
    if (!next.is_object()) return support::Fail(where + ": expected a map, got " + std::string(next.type_name()));
    at = &next;
  }
  return at;
}

// The value at `path`, or null when any step is missing or not an object.
const Json* Find(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* at = &root;
  for (std::string_view key : path) {
    // Lenient: a string or array in the way gives null instead of an error.
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string StringAt(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, {key});
  // Absent or non-string values read as "".
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Entries of status.conditions that are objects, in order.
template <class F>
const Json* FirstCondition(const kube::Unstructured& obj, F&& match) {
  // Only the first entry that matches counts; a missing or non-array list gives none.
  const Json* list = Find(obj.object, {"status", "conditions"});
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& c : *list) {
    if (c.is_object() && match(c)) return &c;
  }
  return nullptr;
}

bool TypeIs(const Json& cond, std::string_view type) {
  const Json* t = Find(cond, {"type"});
  // get_ref compares without copying the string.
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

kube::Resource Make(std::string_view group, const std::string& version, std::string_view plural,
                    std::string_view kind) {
  kube::Resource r;
  r.group = std::string(group);
  r.version = version;
  r.resource = std::string(plural);
  r.kind = std::string(kind);
  // Every kind described here lives in a namespace.
  r.namespaced = true;
  return r;
}

}  // namespace

// For example "v1alpha1" is legacy while "v1beta1" and "v1" are not.
bool SandboxAPI::Legacy() const { return version.size() >= 7 && version.starts_with("v1alpha"); }

kube::Resource SandboxAPI::Sandbox() const { return Make(kSandboxGroup, version, "sandboxes", kKindSandbox); }
kube::Resource SandboxAPI::SandboxClaim() const {
  return Make(kSandboxExtensionsGroup, version, "sandboxclaims", kKindSandboxClaim);
}
kube::Resource SandboxAPI::SandboxWarmPool() const {
  return Make(kSandboxExtensionsGroup, version, "sandboxwarmpools", kKindSandboxWarmPool);
}
kube::Resource SandboxAPI::SandboxTemplate() const {
  return Make(kSandboxExtensionsGroup, version, "sandboxtemplates", kKindSandboxTemplate);
}
kube::GroupVersionKind SandboxAPI::SandboxGvk() const { return Sandbox().Gvk(); }
kube::GroupVersionKind SandboxAPI::SandboxClaimGvk() const { return SandboxClaim().Gvk(); }
kube::GroupVersionKind SandboxAPI::SandboxWarmPoolGvk() const { return SandboxWarmPool().Gvk(); }
kube::GroupVersionKind SandboxAPI::SandboxTemplateGvk() const { return SandboxTemplate().Gvk(); }

void SandboxAPI::AddToScheme(kube::Scheme& scheme) const {
  // All four kinds are registered as unstructured objects.
  for (const kube::Resource& r : {Sandbox(), SandboxClaim(), SandboxWarmPool(), SandboxTemplate()}) {
    scheme.AddUnstructured(r);
  }
}

support::Status SandboxAPI::SetSuspended(kube::Unstructured& obj, bool suspend) const {
  // Creates spec when missing; fails when spec exists but is not a map.
  ASSIGN_OR_RETURN(Json * spec, EnsureMap(obj.object, {"spec"}));
  if (Legacy()) {
    (*spec)["replicas"] = suspend ? 0 : 1;
  } else {
    (*spec)["operatingMode"] = suspend ? "Suspended" : "Running";
  }
  return support::Ok();
}

bool SandboxAPI::IsSuspendRequested(const kube::Unstructured& obj) const {
  if (Legacy()) {
    const Json* replicas = Find(obj.object, {"spec", "replicas"});
    if (replicas == nullptr || !replicas->is_number_integer()) return false;
    // A non-negative JSON integer may be stored as unsigned, so both forms are tested; a float
    // such as 0.0 is not integral and reads as false.
    return replicas->is_number_unsigned() ? replicas->get<std::uint64_t>() == 0 : replicas->get<std::int64_t>() == 0;
  }
  const Json* mode = Find(obj.object, {"spec", "operatingMode"});
  // Any other mode, or no mode, means no suspension was requested.
  return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "Suspended";
}

support::Status SandboxAPI::SetClaimRef(kube::Unstructured& claim, std::string_view tier,
                                        std::string_view template_name) const {
  if (Legacy()) {
    ASSIGN_OR_RETURN(Json * ref, EnsureMap(claim.object, {"spec", "sandboxTemplateRef"}));
    (*ref)["name"] = std::string(template_name);
  } else {
    ASSIGN_OR_RETURN(Json * ref, EnsureMap(claim.object, {"spec", "warmPoolRef"}));
    (*ref)["name"] = std::string(kWarmPoolPrefix) + std::string(tier);
  }
  return support::Ok();
}

SandboxCondition ConditionStatus(const kube::Unstructured& obj, std::string_view type) {
  SandboxCondition out;
  const Json* c = FirstCondition(obj, [&](const Json& e) { return TypeIs(e, type); });
  // No condition of that type gives empty status, reason and message.
  if (c == nullptr) return out;
  out.status = StringAt(*c, "status");
  out.reason = StringAt(*c, "reason");
  out.message = StringAt(*c, "message");
  return out;
}

FinishState IsFinished(const kube::Unstructured& obj) {
  FinishState out;
  const Json* c = FirstCondition(obj, [](const Json& e) {
    const Json* status = Find(e, {"status"});
    // Only a "Finished" entry whose status is "True" is considered.
    return TypeIs(e, "Finished") && status != nullptr && status->is_string() &&
           status->get_ref<const std::string&>() == "True";
  });
  if (c == nullptr) return out;
  if (const Json* og = Find(*c, {"observedGeneration"}); og != nullptr && og->is_number_integer()) {
    // A negative value or one beyond int64 cannot be "above 0 and below the
    // generation" of a real object, so it does not make the condition stale.
    if (!og->is_number_unsigned() || og->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      const std::int64_t observed = og->get<std::int64_t>();
      // For example, generation 3 with observedGeneration 2 is stale and reads as not finished; 0
      // or an absent value never counts as stale.
      if (observed > 0 && observed < obj.metadata.generation) return out;
    }
  }
  out.finished = true;
  // The ": " is always written, even when reason and message are both empty.
  out.message = StringAt(*c, "reason") + ": " + StringAt(*c, "message");
  return out;
}

}  // namespace op
