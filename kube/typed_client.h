// File: typed_client.h
//
// The typed client the reconcilers use, shaped like controller-runtime's:
// Get/List read (from the informer cache for the cached client, from the
// server for the API reader); Create/Update/UpdateStatus/Patch/Delete always
// go to the server and write the server's answer back into the object.
//
//   kube::Client client(api, scheme, &cache);   // cached reads
//   kube::Client reader(api, scheme);           // uncached reads
//   ASSIGN_OR_RETURN(kube::ConfigMap cm, client.Get<kube::ConfigMap>("ns", "x"));
//   cm.data["k"] = "v";
//   RETURN_IF_ERROR(client.Update(cm));
//
// Unstructured kinds name their kind through `object` (apiVersion, kind) or
// a GroupVersionKind; the scheme gives their resource. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/cache.h"
#include "kube/client.h"
#include "kube/scheme.h"

namespace kube {

struct ClientListOptions {
  std::string namespace_;                           // "" = all namespaces
  std::map<std::string, std::string> match_labels;  // all must match
  std::string field_selector;                       // uncached reads only
};

class Client {
 public:
  // `cache` null: every read goes to the server.
  Client(ApiClient& api, const Scheme& scheme, Cache* cache = nullptr) : api_(api), scheme_(scheme), cache_(cache) {}

  template <TypedKind T>
  support::Result<T> Get(std::string_view ns, std::string_view name) {
    if (cache_) {
      ASSIGN_OR_RETURN(std::shared_ptr<const T> p, cache_->Get<T>(ns, name));
      return T(*p);
    }
    ASSIGN_OR_RETURN(Json j, api_.Get(T::GetResource(), ns, name));
    return Decode<T>(j);
  }

  template <TypedKind T>
  support::Result<std::vector<T>> List(const ClientListOptions& opts = {}) {
    std::vector<T> out;
    if (cache_ && opts.field_selector.empty()) {
      ASSIGN_OR_RETURN(auto items, cache_->List<T>(opts.namespace_, opts.match_labels));
      out.reserve(items.size());
      for (const auto& p : items) out.push_back(*p);
      return out;
    }
    ASSIGN_OR_RETURN(std::vector<Json> items, ListJson(T::GetResource(), opts));
    out.reserve(items.size());
    for (const Json& j : items) {
      ASSIGN_OR_RETURN(T v, Decode<T>(j));
      out.push_back(std::move(v));
    }
    return out;
  }

  support::Result<Unstructured> Get(const GroupVersionKind& gvk, std::string_view ns, std::string_view name);
  support::Result<std::vector<Unstructured>> List(const GroupVersionKind& gvk, const ClientListOptions& opts = {});

  // Writes; on success `obj` holds the server's answer.
  template <class T>
  support::Status Create(T& obj) {
    return Write(obj, [&](const Resource& r, const Json& j) { return api_.Create(r, obj.metadata.namespace_, j); });
  }
  template <class T>
  support::Status Update(T& obj) {
    return Write(obj, [&](const Resource& r, const Json& j) { return api_.Update(r, obj.metadata.namespace_, j); });
  }
  template <class T>
  support::Status UpdateStatus(T& obj) {
    return Write(obj,
                 [&](const Resource& r, const Json& j) { return api_.UpdateStatus(r, obj.metadata.namespace_, j); });
  }
  // Patches the object named by obj.metadata; `subresource` "" or "status".
  template <class T>
  support::Status Patch(T& obj, PatchType type, const Json& patch, std::string_view subresource = {}) {
    return Write(obj, [&](const Resource& r, const Json&) {
      return api_.Patch(r, obj.metadata.namespace_, obj.metadata.name, type, patch, subresource);
    });
  }
  template <class T>
  support::Status Delete(const T& obj, const DeleteOptions& opts = {}) {
    ASSIGN_OR_RETURN(Resource r, ResourceOf(obj));
    auto res = api_.Delete(r, obj.metadata.namespace_, obj.metadata.name, opts);
    if (!res) return support::Fail(std::move(res).error());
    return support::Ok();
  }

  ApiClient& api() { return api_; }
  const Scheme& scheme() const { return scheme_; }
  Cache* cache() { return cache_; }

  template <class T>
  support::Result<Resource> ResourceOf(const T& obj) const {
    if constexpr (TypedKind<T>) {
      (void)obj;
      return T::GetResource();
    } else {
      return scheme_.ResourceFor(obj.Gvk());
    }
  }

 private:
  template <class T, class F>
  support::Status Write(T& obj, F&& call) {
    ASSIGN_OR_RETURN(Resource r, ResourceOf(obj));
    const Json body = obj;
    ASSIGN_OR_RETURN(Json out, call(r, body));
    ASSIGN_OR_RETURN(obj, Decode<T>(out));
    return support::Ok();
  }
  support::Result<std::vector<Json>> ListJson(const Resource& r, const ClientListOptions& opts);

  ApiClient& api_;
  const Scheme& scheme_;
  Cache* cache_;
};

}  // namespace kube
