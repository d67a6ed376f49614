// File: scheme.h
//
// The scheme maps kinds to their REST resource (group, version, kind, plural,
// scope) and knows how to decode them. Typed kinds are value structs with
// `static const Resource& GetResource()`, `ObjectMeta metadata` and
// to_json/from_json; kinds of other projects are `Unstructured` JSON,
// registered at the version chosen at start.
//
//   kube::Scheme scheme;
//   scheme.Add<kube::ConfigMap>();
//   scheme.AddUnstructured({"agents.x-k8s.io", "v1alpha1", "sandboxes", "Sandbox", true});
//   auto r = scheme.ResourceFor({"agents.x-k8s.io", "v1alpha1", "Sandbox"});
//
// Registration happens at start-up; afterwards the scheme is read-only and
// safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kube/meta.h"
#include "kube/resource.h"
#include "support/result.h"

namespace kube {

// An object of a kind this code has no struct for: its JSON plus decoded
// metadata. to_json writes `object` with `metadata` in place.
struct Unstructured {
  ObjectMeta metadata;
  Json object = Json::object();  // the whole object (apiVersion, kind, spec, status, ...)

  GroupVersionKind Gvk() const;
  void SetGvk(const GroupVersionKind& gvk);
  bool operator==(const Unstructured&) const = default;
};
void to_json(Json& j, const Unstructured& u);
void from_json(const Json& j, Unstructured& u);

template <class T>
concept TypedKind = requires(const T& t) {
  { T::GetResource() } -> std::convertible_to<const Resource&>;
  { t.metadata } -> std::convertible_to<const ObjectMeta&>;
};

// How the cache decodes and reads one kind without knowing its type.
struct KindInfo {
  Resource resource;
  // Decodes one object into a heap snapshot of the kind's struct.
  std::function<support::Result<std::shared_ptr<const void>>(const Json&)> decode;
  // The metadata of a decoded snapshot.
  const ObjectMeta& (*meta)(const void*) = nullptr;
  // Encodes a decoded snapshot back to JSON.
  Json (*encode)(const void*) = nullptr;
  // The C++ type of the snapshots (a typed struct or Unstructured).
  const std::type_info* type = nullptr;

  template <class T>
  static KindInfo For(const Resource& r) {
    KindInfo k;
    k.resource = r;
    k.decode = [](const Json& j) -> support::Result<std::shared_ptr<const void>> {
      auto v = Decode<T>(j);
      if (!v) return support::Fail(std::move(v).error());
      return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*v)));
    };
    k.meta = [](const void* p) -> const ObjectMeta& { return static_cast<const T*>(p)->metadata; };
    k.encode = [](const void* p) -> Json { return Json(*static_cast<const T*>(p)); };
    k.type = &typeid(T);
    return k;
  }
};

class Scheme {
 public:
  template <TypedKind T>
  void Add() {
    Register(KindInfo::For<T>(T::GetResource()));
  }
  // An Unstructured kind at the version chosen by the caller.
  void AddUnstructured(const Resource& r) { Register(KindInfo::For<Unstructured>(r)); }

  // The resource of a kind; error reason NoKindMatch when it is unknown.
  support::Result<Resource> ResourceFor(const GroupVersionKind& gvk) const;
  const KindInfo* Find(const GroupVersionKind& gvk) const;
  const KindInfo* FindResource(const Resource& r) const;
  std::vector<Resource> Resources() const;

  void Register(KindInfo info);

 private:
  std::map<std::string, KindInfo> kinds_;  // key "group/version/Kind"
};

// The error for a kind the scheme or the server does not know.
support::Error NoMatchError(const GroupVersionKind& gvk);

}  // namespace kube
