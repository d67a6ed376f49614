/*
 * Holds the non-template parts of controllerutil: naming operation results, recognising the
 * AlreadyOwned reason, setting a controller owner reference, and naming objects for error
 * messages. SetControllerReferenceFor checks the namespace rules and any existing controller
 * before it touches the object, so a refusal leaves the object's references unchanged.
 */
#include "kube/controllerutil.h"

namespace kube {
namespace {

// "apps/v1" gives "apps". A bare version such as "v1" gives an empty group, the core group.
std::string_view GroupOf(std::string_view api_version) {
  const auto slash = api_version.find('/');
  return slash == std::string_view::npos ? std::string_view() : api_version.substr(0, slash);
}

// Whether two references name the same object. The version is left out: an
// owner read at another version of its group is still the same owner.
bool SameObject(const OwnerReference& a, const OwnerReference& b) {
  // Kind and name must match exactly; the uid is not compared. "stable.example.com/v1beta1" and
  // "stable.example.com/v1" have the same group.
  return GroupOf(a.api_version) == GroupOf(b.api_version) && a.kind == b.kind && a.name == b.name;
}

}  // namespace

std::string_view ToString(OperationResult r) {
  switch (r) {
    case OperationResult::kUnchanged:
      return "unchanged";
    case OperationResult::kCreated:
      return "created";
    case OperationResult::kUpdated:
      return "updated";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

bool IsAlreadyOwned(const support::Error& e) { return e.reason == kAlreadyOwned; }

support::Status SetControllerReferenceFor(const GroupVersionKind& owner_gvk, const ObjectMeta& owner,
                                          ObjectMeta& object) {
  // The garbage collector only follows references within a namespace, or to
  // a cluster-scoped owner.
  if (!owner.namespace_.empty()) {
    if (object.namespace_.empty()) {
      return support::Fail("cluster-scoped resource must not have a namespace-scoped owner, owner's namespace " +
                           owner.namespace_);
    }
    if (object.namespace_ != owner.namespace_) {
      return support::Fail("cross-namespace owner references are disallowed, owner's namespace " + owner.namespace_ +
                           ", obj's namespace " + object.namespace_);
    }
  }

  OwnerReference ref;
  ref.api_version = owner_gvk.ApiVersion();
  ref.kind = owner_gvk.kind;
  ref.name = owner.name;
  ref.uid = owner.uid;
  ref.controller = true;
  ref.block_owner_deletion = true;

  // An existing controller that is this same owner passes here. The loop below then replaces it.
  if (const OwnerReference* existing = object.ControllerOf(); existing != nullptr && !SameObject(*existing, ref)) {
    return support::Fail("Object " + object.namespace_ + "/" + object.name + " is already owned by another " +
                             existing->kind + " controller " + existing->name,
                         0, std::string(kAlreadyOwned));
  }
  for (OwnerReference& r : object.owner_references) {
    // Only the first matching reference is replaced, in its own position. The replacement brings
    // the new version, the new uid and the controller flags.
    if (SameObject(r, ref)) {
      r = ref;
      return support::Ok();
    }
  }
  object.owner_references.push_back(std::move(ref));
  return support::Ok();
}

namespace internal {

std::string Describe(std::string_view kind, const ObjectMeta& meta) {
  std::string out(kind);
  out += ' ';
  // For example "configmap default/x", or "namespace team" for a cluster-scoped object.
  if (!meta.namespace_.empty()) out += meta.namespace_ + "/";
  out += meta.name;
  return out;
}

}  // namespace internal
}  // namespace kube
