// File: cache.h
//
// The informer cache. One `Informer` per kind lists the objects, then
// watches from the list's resourceVersion (with bookmarks), and relists after
// a 410 or when the stream breaks, with backoff. It keeps decoded snapshots
// (`std::shared_ptr<const T>`, decoded once) indexed by namespace, and tells
// its handlers of every add, update (old and new) and delete. A kind whose
// resource the server does not serve does not block the cache: the informer
// counts as synced and its reads fail with NoMatch until the kind appears.
//
//   kube::Cache cache(client, scheme, {.by_object = {{"secrets", {.label_selector = "app=x"}}}});
//   cache.Start();
//   cache.WaitForCacheSync(ctx);
//   auto cm = cache.Get<kube::ConfigMap>("ns", "name");     // shared snapshot
//
// Thread-safe. Each informer has one writer (its own thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/client.h"
#include "kube/context.h"
#include "kube/errors.h"
#include "kube/scheme.h"

namespace kube {

// One cached object: the decoded snapshot and its metadata (inside it).
struct CachedObject {
  std::shared_ptr<const void> ptr;
  const ObjectMeta* meta = nullptr;

  explicit operator bool() const { return ptr != nullptr; }
  template <class T>
  std::shared_ptr<const T> As() const {
    return std::static_pointer_cast<const T>(ptr);
  }
};

// What an informer reports. Handlers run on the informer's thread and should
// only enqueue work.
struct EventHandler {
  std::function<void(const CachedObject&)> on_add;
  std::function<void(const CachedObject& old_obj, const CachedObject& new_obj)> on_update;
  std::function<void(const CachedObject&)> on_delete;
};

// Restrictions of one kind's informer.
struct ByObject {
  std::string label_selector;  // server-side selector
  std::string namespace_;      // only this namespace ("" = all)
};

class Informer {
 public:
  Informer(ApiClient& client, KindInfo kind, ByObject restrict);
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Adds a handler; objects already cached are replayed to it as adds.
  void AddHandler(EventHandler h);
  void Start();
  void Stop();
  bool HasSynced() const { return synced_.load(); }
  // Waits until synced, `ctx` is cancelled (false) or `timeout` passes (false).
  bool WaitForSync(const Context& ctx, std::chrono::milliseconds timeout = std::chrono::hours(24)) const;
  // False while the server does not serve the kind (404 on list).
  bool Installed() const { return installed_.load(); }

  // NotFound (API-shaped) when absent; NoMatch when the kind is not served.
  support::Result<CachedObject> Get(std::string_view ns, std::string_view name) const;
  // Objects of `ns` ("" = all), in namespace/name order, optionally filtered
  // by labels that must all be present with these values.
  support::Result<std::vector<CachedObject>> List(std::string_view ns,
                                                  const std::map<std::string, std::string>& match_labels = {}) const;
  std::size_t Size() const;
  const KindInfo& kind() const { return kind_; }
  // The last resourceVersion seen (list, event or bookmark).
  std::string LastResourceVersion() const;

 private:
  void Run();
  // Lists every page; replaces the store; returns the list's resourceVersion.
  support::Result<std::string> ListAndReplace();
  // Watches from `rv` until the stream ends (Ok), breaks (error) or the
  // server says the version is gone (error with code 410).
  // `events` counts the events received.
  support::Status WatchFrom(std::string& rv, std::size_t& events);
  void Upsert(CachedObject obj);
  void Remove(const CachedObject& obj);
  void Emit(int kind, const CachedObject& a, const CachedObject& b);
  bool Sleep(std::chrono::milliseconds d);

  ApiClient& client_;
  KindInfo kind_;
  ByObject restrict_;

  mutable std::shared_mutex store_mu_;
  std::map<std::string, std::map<std::string, CachedObject>> store_;  // namespace -> name -> object

  std::mutex handlers_mu_;  // also serializes event delivery with AddHandler replays
  std::vector<EventHandler> handlers_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> synced_{false};
  std::atomic<bool> installed_{true};
  std::atomic<bool> stopped_{false};
  bool started_ = false;
  std::string last_rv_;
  std::unique_ptr<WatchStream> watch_;  // guarded by mu_, so Stop can cut it
  std::thread thread_;
};

struct CacheOptions {
  // Restrictions per resource, keyed by GroupResource ("secrets",
  // "leases.coordination.k8s.io").
  std::map<std::string, ByObject> by_object;
  // Restricts every kind without its own entry to one namespace ("" = all).
  std::string default_namespace;
};

class Cache {
 public:
  Cache(ApiClient& client, const Scheme& scheme, CacheOptions opts = {});
  ~Cache();

  // The informer of a resource, created on first use (and started when the
  // cache runs). Fails when the scheme does not know the resource.
  support::Result<Informer*> GetInformer(const Resource& r);
  support::Result<Informer*> GetInformer(const GroupVersionKind& gvk);

  void Start();
  void Stop();
  bool Started() const;
  // Waits until every informer created so far has synced.
  bool WaitForCacheSync(const Context& ctx);

  // Typed reads. A read of a kind not yet informed creates its informer and
  // waits for its first sync (up to 30 s).
  template <TypedKind T>
  support::Result<std::shared_ptr<const T>> Get(std::string_view ns, std::string_view name) {
    ASSIGN_OR_RETURN(Informer * inf, ReadyInformer(T::GetResource(), typeid(T)));
    ASSIGN_OR_RETURN(CachedObject o, inf->Get(ns, name));
    return o.As<T>();
  }
  template <TypedKind T>
  support::Result<std::vector<std::shared_ptr<const T>>> List(
      std::string_view ns, const std::map<std::string, std::string>& match_labels = {}) {
    ASSIGN_OR_RETURN(Informer * inf, ReadyInformer(T::GetResource(), typeid(T)));
    ASSIGN_OR_RETURN(std::vector<CachedObject> objs, inf->List(ns, match_labels));
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(objs.size());
    for (auto& o : objs) out.push_back(o.As<T>());
    return out;
  }
  support::Result<std::shared_ptr<const Unstructured>> GetUnstructured(const GroupVersionKind& gvk,
                                                                       std::string_view ns, std::string_view name);
  support::Result<std::vector<std::shared_ptr<const Unstructured>>> ListUnstructured(
      const GroupVersionKind& gvk, std::string_view ns, const std::map<std::string, std::string>& match_labels = {});

  const Scheme& scheme() const { return scheme_; }

 private:
  // The synced informer of `r`, whose snapshots must be of type `type`.
  support::Result<Informer*> ReadyInformer(const Resource& r, const std::type_info& type);

  ApiClient& client_;
  const Scheme& scheme_;
  CacheOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Informer>> informers_;  // by GroupResource
  bool started_ = false;
  Context ctx_;
};

}  // namespace kube
