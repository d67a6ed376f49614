// File: engine_internal.h
//
// The storage engine's private parts, shared by its source files and
// included by nothing else: how each served resource behaves (`Served`),
// the stored objects and their collections, watch subscriptions, and
// `Engine::Impl` with the one lock that guards them all. Each source file
// holds one concern:
//
//   engine.cpp    construction, fault injection, request counters
//   registry.cpp  the built-in kinds, CustomResourceDefinitions, lookups
//   kinds.cpp     per-kind preparation and validation of written objects
//                 (with objectmeta.cpp for the metadata all kinds share and
//                 pods.cpp for Pod defaults, status and checks)
//   write.cpp     the write pipeline: create, update, patch, delete, storage
//   list.cpp      get, and list with selectors and paging (continue tokens)
//   watch.cpp     watch subscriptions and the event history
//   gc.cpp        owner-reference garbage collection, namespace cleanup and
//                 claim protection
//
// Everything below `Engine::Impl::mu` is read and written with `mu` held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "devcluster/engine.h"
#include "devcluster/events.h"
#include "devcluster/objectmeta.h"
#include "kube/selector.h"
#include "support/timefmt.h"

namespace devcluster {

using kube::ApiStatus;
using kube::PropagationPolicy;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kForeground = "foregroundDeletion";
inline constexpr std::string_view kOrphan = "orphan";
// Added to every new claim; the claim goes once no scheduled pod uses it.
inline constexpr std::string_view kPvcProtection = "kubernetes.io/pvc-protection";

// How object names are checked on create.
enum class NameRule {
  kSubdomain,    // a DNS-1123 subdomain (most kinds)
  kLabel,        // a DNS-1123 label (namespaces)
  kPathSegment,  // anything usable in a URL path segment (core events)
};

// Engine-side facts about one served resource beyond what discovery shows.
struct Served {
  ResourceInfo info;
  std::string coll;               // storage key: "group/plural"
  bool storage = true;            // the version objects are stored in
  bool require_rv = false;        // PUT needs metadata.resourceVersion
  bool create_on_update = false;  // PUT creates a missing object
  bool tracks_generation = false;
  bool returns_deleted_object = false;
  bool is_crd = false;
  bool is_namespace = false;
  bool is_secret = false;
  bool is_configmap = false;
  bool is_pod = false;
  bool is_pvc = false;
  NameRule name_rule = NameRule::kSubdomain;
  // The metadata checks the kind's own update validation repeats, after the
  // two every update gets (objectmeta.h): most core kinds check it as on
  // update and again as on create.
  std::vector<MetaPass> meta_update_passes = {MetaPass::kUpdate, MetaPass::kCreate};
  // Events: which of the two views this version serves (stored as core).
  std::optional<EventView> event_view;
};
using ServedPtr = std::shared_ptr<const Served>;

// ---- Small helpers over JSON objects ----------------------------------------

inline bool BoolAt(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

inline std::int64_t IntAt(const Json& j, const char* key, std::int64_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : def;
}

// Serializes without throwing on invalid UTF-8 (replaced by U+FFFD).
inline std::string Text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

inline std::string NowText() { return support::FormatRFC3339(std::chrono::system_clock::now()); }

inline std::string GetStr(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

inline const Json& Meta(const Json& obj) {
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

inline std::vector<std::string> Finalizers(const Json& obj) {
  std::vector<std::string> out;
  const Json& m = Meta(obj);
  if (auto f = m.find("finalizers"); f != m.end() && f->is_array()) {
    for (const Json& e : *f) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Whether j[key] is the string `want`, without copying it.
inline bool SameString(const Json& j, const char* key, const std::string& want) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

inline bool Deleting(const Json& obj) { return !GetStr(Meta(obj), "deletionTimestamp").empty(); }

inline std::uint64_t ParseRv(std::string_view s, bool* ok) {
  std::uint64_t v = 0;
  *ok = !s.empty() && s.size() < 20;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

inline ApiStatus BadRequest(std::string message) { return kube::BadRequestStatus(message); }

// Validation errors name the kind objects are stored as (core Event for both
// event versions), as the server's do.
inline ApiStatus Invalid(const Served& s, std::string_view name, std::vector<kube::StatusCause> causes) {
  if (s.event_view) {
    return kube::InvalidStatus(kube::Resource{"", "v1", "events", "Event", true}, name, std::move(causes));
  }
  return kube::InvalidStatus(s.info.resource, name, std::move(causes));
}

inline ApiStatus NamespaceNotFound(std::string_view ns) {
  return kube::NotFoundStatus(kube::Resource{"", "v1", "namespaces", "Namespace", false}, ns);
}

// The object as a client of `s` sees it: apiVersion of the requested version
// (events: the fields of the requested view).
inline Json View(const Served& s, const Json& obj) {
  if (s.event_view) return EventToView(*s.event_view, obj);
  const std::string want = s.info.resource.ApiVersion();
  if (GetStr(obj, "apiVersion") == want) return obj;
  Json copy = obj;
  copy["apiVersion"] = want;
  return copy;
}

// The field a selector names, as `s` exposes it for selection.
inline std::string SelectableField(const Served& s, const Json& obj, const std::string& label) {
  if (s.event_view) {
    auto stored = EventFieldLabel(*s.event_view, label);
    return stored ? EventFieldValue(obj, *stored) : std::string();
  }
  return kube::FieldValue(obj, label);
}

inline bool FieldsMatch(const Served& s, const kube::FieldSelector& fs, const Json& obj) {
  for (const auto& r : fs.requirements()) {
    if ((SelectableField(s, obj, r.field) == r.value) == r.negate) return false;
  }
  return true;
}

inline bool Selected(const Served& s, const Json& obj, const kube::LabelSelector& ls, const kube::FieldSelector& fs) {
  if (!ls.Empty()) {
    const Json& m = Meta(obj);
    auto l = m.find("labels");
    if (!ls.Matches(l != m.end() ? *l : Json())) return false;
  }
  return fs.Empty() || FieldsMatch(s, fs, obj);
}

// The built-in kinds (registry.cpp).
std::vector<Served> Builtins();

// 404 for a group/version/resource the engine does not serve (engine.cpp).
ApiStatus UnknownResource(const kube::Resource& r);

// Parses the label and field selectors of a request, refusing field labels
// the resource does not support (list.cpp).
std::optional<ApiStatus> ParseSelectors(const Served& s, const kube::ListOptions& opts, kube::LabelSelector* ls,
                                        kube::FieldSelector* fs);

// ---- Watch subscriptions (watch.cpp) ------------------------------------------

class SubImpl : public Subscription {
 public:
  SubImpl(ServedPtr served, std::string ns, kube::LabelSelector ls, kube::FieldSelector fs, bool bookmarks,
          Clock::time_point deadline, std::int64_t cut_after, std::size_t limit,
          std::chrono::milliseconds bookmark_interval, std::shared_ptr<std::atomic<std::uint64_t>> committed);

  bool Matches(const Json& obj) const;
  // Called by writers with the engine lock held. Returns false once the
  // subscription is over, so the engine drops it.
  bool Enqueue(WatchEventPtr ev);
  // Adapts an event to this watcher's selectors and version; nullptr to skip.
  WatchEventPtr Filter(const std::string& type, const std::shared_ptr<const Json>& obj,
                       const std::shared_ptr<const Json>& old, std::uint64_t rv, const WatchEventPtr& common);
  void EndAfterQueued();
  Poll Next(std::chrono::milliseconds timeout, WatchEventPtr* out) override;
  void Stop() override;
  bool Over();

 private:
  const ServedPtr served_;
  const std::string api_version_;
  const std::string kind_;
  const std::string ns_;
  const bool namespaced_;
  const kube::LabelSelector ls_;
  const kube::FieldSelector fs_;
  const bool bookmarks_;
  const Clock::time_point deadline_;
  const std::int64_t cut_after_;
  const std::size_t limit_;
  const std::chrono::milliseconds bookmark_interval_;
  std::shared_ptr<std::atomic<std::uint64_t>> committed_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchEventPtr> queue_;
  bool stopped_ = false;
  bool ended_ = false;  // no new events; hand out the queued ones, then close
  bool cut_ = false;    // fault injection: closed now, queued events dropped
  bool waiting_ = false;  // the reader is blocked in Next
  std::int64_t handed_ = 0;
  Clock::time_point last_sent_;
};

// ---- Stored objects ------------------------------------------------------------

struct Stored {
  std::shared_ptr<const Json> obj;
  std::uint64_t rv = 0;
};

struct Collection {
  std::map<std::string, Stored> objects;  // "ns/name" or "name", in key order
  std::vector<std::shared_ptr<SubImpl>> watchers;
};

struct HistoryEntry {
  std::string coll;
  std::string type;
  std::shared_ptr<const Json> obj;
  std::shared_ptr<const Json> old;
  std::uint64_t rv;
  Clock::time_point at;
};

struct Engine::Impl {
  explicit Impl(EngineOptions o) : options(o), committed(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    std::random_device rd;
    rng.seed((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  }

  EngineOptions options;
  mutable std::mutex mu;
  std::uint64_t rv = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> committed;
  std::uint64_t compacted_rv = 0;  // largest resourceVersion dropped from history
  std::deque<HistoryEntry> history;
  std::map<std::string, Collection> colls;
  std::unordered_set<std::string> uids;  // of every stored object
  std::map<std::string, ServedPtr> by_gvr;   // "group/version/plural"
  std::map<std::string, ServedPtr> by_gvk;   // "group/version/Kind"
  std::map<std::string, ServedPtr> by_coll;  // storage version of each collection
  std::map<std::string, std::vector<std::string>> crd_keys;  // CRD name -> its by_gvr keys
  std::atomic<std::uint64_t> registry_generation{1};
  std::mt19937_64 rng;

  mutable std::mutex stats_mu;
  std::map<std::string, std::int64_t> counts;
  FaultConfig faults;
  std::mt19937_64 fault_rng{12345};

  // Garbage collection thread.
  std::condition_variable gc_cv;
  bool gc_pending = false;
  bool stopping = false;
  std::thread gc_thread;

  static std::string Key(const Served& s, std::string_view ns, std::string_view name) {
    if (!s.info.resource.namespaced) return std::string(name);
    std::string k(ns);
    k += '/';
    k += name;
    return k;
  }

  static Json WithRv(Json obj, std::uint64_t v) {
    obj["metadata"]["resourceVersion"] = std::to_string(v);
    return obj;
  }

  // ---- registry (registry.cpp) ----
  void Register(const Served& s);
  ServedPtr Find(const kube::Resource& r) const;
  support::Status CheckCrd(const Json& crd, std::vector<kube::StatusCause>& causes) const;
  void InstallCrd(const Json& crd);
  void DropCrd(const std::string& name);

  // ---- per-kind hooks (kinds.cpp) ----
  // Kind-specific preparation of an object about to be stored; a failure
  // status (code != 0) refuses the write.
  // `name_causes` are the create's findings about the name, which lead.
  ApiStatus Prepare(const Served& s, Json& obj, const Json* old, bool status_only, const WriteOptions& opts,
                    std::vector<std::string>* warnings, std::vector<kube::StatusCause> name_causes = {});
  static std::optional<ApiStatus> TooLargeToStore(const Served& s, const std::string& key, const Json& obj,
                                                  bool update);
  static std::optional<ApiStatus> UnknownFields(const Served& s, const std::vector<std::string>& unknown,
                                                const WriteOptions& opts, std::vector<std::string>* warnings);

  // ---- writes (write.cpp) ----
  std::string NewUid();
  std::string RandomSuffix();
  // Stores `obj` (already validated) under a new resourceVersion.
  Json Put(const Served& s, const std::string& key, Json obj, bool created);
  // Removes the object: DELETED carries its last state at the delete's RV.
  Json Remove(const Served& s, const std::string& key, Json last);
  Reply Create(const Served& s, std::string_view ns, Json obj, const WriteOptions& opts);
  Reply WriteUpdate(const Served& s, const std::string& key, const Stored& cur, Json next, bool status_only,
                    const WriteOptions& opts);
  Reply WriteChecked(const Served& s, const std::string& key, const Stored& cur, Json out, bool status_only,
                     const WriteOptions& opts);
  Reply DeleteLocked(const Served& s, const std::string& key, PropagationPolicy policy, bool dry_run,
                     const kube::DeleteOptions* preconditions);
  Reply RemoveFinalizer(const Served& s, const std::string& key, std::string_view finalizer);

  // ---- watch and history (watch.cpp) ----
  void Emit(const std::string& coll_key, Collection& c, const std::string& type, std::shared_ptr<const Json> obj,
            std::shared_ptr<const Json> old, std::uint64_t at_rv);

  // ---- garbage collection (gc.cpp) ----
  void NotifyGc();
  bool GcPass();
  // Claim protection: drops the finalizer of deleted claims no pod uses;
  // whether it dropped any.
  bool ReleaseClaims();
  // Whether namespace `ns` has a deleted claim still protected, which a
  // change to its pods may release.
  bool ClaimsWaiting(std::string_view ns) const;
  // The background collector's loop, until `stopping`.
  void RunGc();

  // ---- faults and counters (engine.cpp) ----
  std::optional<Reply> Fault(std::string_view verb, std::string_view resource, bool write);
  void Count(std::string_view verb, std::string_view resource);
};

}  // namespace devcluster
