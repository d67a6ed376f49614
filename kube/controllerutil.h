// File: controllerutil.h
//
// Helpers every reconciler needs on the objects it owns, for typed kinds and
// Unstructured alike (anything with `ObjectMeta metadata`):
//
// - CreateOrUpdate: read the object; create it when it is absent; otherwise
//   apply the caller's changes to the stored copy and write it back only when
//   that changed it. Returns what it did.
// - Finalizers: ContainsFinalizer / AddFinalizer / RemoveFinalizer change the
//   object in memory and say whether it changed; the caller writes it.
// - SetControllerReference: make `owner` the controller of `object`, so the
//   garbage collector deletes `object` with its owner and owned-object watches
//   enqueue the owner.
//
//   kube::Secret s;
//   s.metadata.namespace_ = "team";
//   s.metadata.name = "run-1-tavrin-token";
//   ASSIGN_OR_RETURN(kube::OperationResult op, kube::CreateOrUpdate(client, s, [&](kube::Secret& cur) {
//     cur.data = want;
//     return kube::SetControllerReference(session, cur, scheme);
//   }));
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kube/errors.h"
#include "kube/meta.h"
#include "kube/resource.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "support/result.h"

namespace kube {

enum class OperationResult { kUnchanged, kCreated, kUpdated };

// "unchanged", "created", "updated".
std::string_view ToString(OperationResult r);

// --- Finalizers --------------------------------------------------------------

template <class T>
bool ContainsFinalizer(const T& obj, std::string_view finalizer) {
  return obj.metadata.HasFinalizer(finalizer);
}
// Appends `finalizer` unless present; returns whether the list changed.
template <class T>
bool AddFinalizer(T& obj, std::string_view finalizer) {
  return obj.metadata.AddFinalizer(finalizer);
}
// Removes every copy of `finalizer`; returns whether the list changed.
template <class T>
bool RemoveFinalizer(T& obj, std::string_view finalizer) {
  return obj.metadata.RemoveFinalizer(finalizer);
}

// --- Owner references --------------------------------------------------------

// Reason of the error SetControllerReference returns when another object
// already controls the target.
inline constexpr std::string_view kAlreadyOwned = "AlreadyOwned";
bool IsAlreadyOwned(const support::Error& e);

// Makes the object described by `owner_gvk` and `owner` the controller of
// `object`: an owner reference with the owner's apiVersion, kind, name and
// uid, controller=true and blockOwnerDeletion=true. A reference to the same
// owner (same group, kind and name; any version) is replaced in place, other
// references stay. Fails, changing nothing, when
// - another owner is already the controller (reason kAlreadyOwned),
// - a namespaced owner would own a cluster-scoped object or one in another
//   namespace (the API server's garbage collector would not honour it).
support::Status SetControllerReferenceFor(const GroupVersionKind& owner_gvk, const ObjectMeta& owner,
                                          ObjectMeta& object);

// The owner's group, version and kind: a typed owner's from its Resource,
// which must be registered in `scheme`; an Unstructured owner's from its
// apiVersion and kind, which must be set.
template <class O>
support::Result<GroupVersionKind> OwnerGvk(const O& owner, const Scheme& scheme) {
  if constexpr (TypedKind<O>) {
    (void)owner;
    const GroupVersionKind gvk = O::GetResource().Gvk();
    if (scheme.Find(gvk) == nullptr) {
      return support::Fail("kind " + gvk.kind + " of version " + gvk.ApiVersion() + " is not registered in the scheme");
    }
    return gvk;
  } else {
    GroupVersionKind gvk = owner.Gvk();
    if (gvk.kind.empty() || gvk.version.empty()) {
      return support::Fail("owner " + owner.metadata.name + " has no apiVersion or kind");
    }
    return gvk;
  }
}

template <class O, class T>
support::Status SetControllerReference(const O& owner, T& object, const Scheme& scheme) {
  ASSIGN_OR_RETURN(GroupVersionKind gvk, OwnerGvk(owner, scheme));
  return SetControllerReferenceFor(gvk, owner.metadata, object.metadata);
}

// --- Create or update --------------------------------------------------------

namespace internal {

// "configmap ns/name" or "namespace name": the object as error messages name it.
std::string Describe(std::string_view kind, const ObjectMeta& meta);

template <class T>
std::string KindOf(const T& obj) {
  if constexpr (TypedKind<T>) {
    (void)obj;
    return T::GetResource().kind;
  } else {
    return obj.Gvk().kind;
  }
}

template <class T>
support::Result<T> GetLike(Client& client, const T& obj) {
  if constexpr (TypedKind<T>) {
    return client.Get<T>(obj.metadata.namespace_, obj.metadata.name);
  } else {
    const GroupVersionKind gvk = obj.Gvk();
    ASSIGN_OR_RETURN(T current, client.Get(gvk, obj.metadata.namespace_, obj.metadata.name));
    if (current.Gvk().kind.empty()) current.SetGvk(gvk);
    return current;
  }
}

// Runs `mutate(obj)`, which returns void or a Status, and checks that it kept
// the object's name and namespace.
template <class T, class F>
support::Status Mutate(F& mutate, T& obj, std::string_view what) {
  const std::string ns = obj.metadata.namespace_;
  const std::string name = obj.metadata.name;
  if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
    mutate(obj);
  } else {
    support::Status st = mutate(obj);
    if (!st) return st;
  }
  if (obj.metadata.namespace_ != ns || obj.metadata.name != name) {
    return support::Fail("create or update " + std::string(what) + ": the change must not alter the name or namespace");
  }
  return support::Ok();
}

}  // namespace internal

// Reads the object named by obj.metadata (namespace, name; Unstructured also
// needs apiVersion and kind).
// - Absent: runs `mutate(obj)` and creates `obj`: kCreated.
// - Present: `obj` becomes the stored object, `mutate(obj)` applies the
//   wanted state to it, and the result is compared with what was read (as the
//   API would store it: the JSON encodings). Equal: nothing is written,
//   kUnchanged. Different: `obj` is updated (optimistic concurrency on the
//   resourceVersion read): kUpdated.
// So fields set on `obj` before the call reach a new object only; whatever
// must also hold for an existing one belongs in `mutate`.
//
// `mutate` takes T& and returns void or support::Status; an error from it
// stops everything and is returned as is. It must not change the name or the
// namespace. API errors come back wrapped with the verb and the object
// ("update secret team/x: ..."), keeping their code and reason; a Conflict or
// AlreadyExists means another writer came first and the pass should retry.
// On success `obj` holds the object as stored (or as read when unchanged).
template <class T, class F>
support::Result<OperationResult> CreateOrUpdate(Client& client, T& obj, F&& mutate) {
  std::string kind = internal::KindOf(obj);
  for (char& c : kind) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string what = internal::Describe(kind, obj.metadata);

  support::Result<T> current = internal::GetLike(client, obj);
  if (!current) {
    if (!IsNotFound(current.error())) return support::Wrap(std::move(current).error(), "get " + what);
    RETURN_IF_ERROR(internal::Mutate(mutate, obj, what));
    if (support::Status st = client.Create(obj); !st) return support::Wrap(std::move(st).error(), "create " + what);
    return OperationResult::kCreated;
  }
  const Json before = *current;
  obj = std::move(*current);
  RETURN_IF_ERROR(internal::Mutate(mutate, obj, what));
  if (Json(obj) == before) return OperationResult::kUnchanged;
  if (support::Status st = client.Update(obj); !st) return support::Wrap(std::move(st).error(), "update " + what);
  return OperationResult::kUpdated;
}

}  // namespace kube
