#include "devcluster/engine.h"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "devcluster/codec.h"
#include "devcluster/events.h"
#include "devcluster/limits.h"
#include "devcluster/patch.h"
#include "devcluster/schema.h"
#include "kube/selector.h"
#include "support/timefmt.h"

namespace devcluster {

using kube::ApiStatus;
using kube::PropagationPolicy;
using Clock = std::chrono::steady_clock;

support::Error Reply::ToError() const {
  std::string message;
  std::string why;
  int c = code;
  if (body.is_object()) {
    if (auto m = body.find("message"); m != body.end() && m->is_string()) message = m->get<std::string>();
    if (auto r = body.find("reason"); r != body.end() && r->is_string()) why = r->get<std::string>();
  }
  if (message.empty()) message = "the server responded with status " + std::to_string(c);
  return support::Error(std::move(message), c, std::move(why));
}

WatchEventData::WatchEventData(std::string type, std::shared_ptr<const Json> object, std::uint64_t rv)
    : type_(std::move(type)), object_(std::move(object)), rv_(rv) {}

const std::string& WatchEventData::Line() const {
  std::call_once(once_, [this] {
    line_ = "{\"type\":\"" + type_ + "\",\"object\":" + object_->dump(-1, ' ', false, Json::error_handler_t::replace) +
            "}";
  });
  return line_;
}

namespace {

constexpr std::string_view kForeground = "foregroundDeletion";
constexpr std::string_view kOrphan = "orphan";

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
  NameRule name_rule = NameRule::kSubdomain;
  // Events: which of the two views this version serves (stored as core).
  std::optional<EventView> event_view;
};
using ServedPtr = std::shared_ptr<const Served>;

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                            "watch"};

Served Builtin(std::string group, std::string version, std::string plural, std::string kind, bool namespaced,
               std::vector<std::string> short_names, bool has_status) {
  Served s;
  s.info.resource = {group, version, plural, kind, namespaced};
  s.info.singular = kind;
  std::transform(s.info.singular.begin(), s.info.singular.end(), s.info.singular.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  s.info.list_kind = kind + "List";
  s.info.short_names = std::move(short_names);
  s.info.verbs = kAllVerbs;
  s.info.has_status = has_status;
  s.info.schema = Json();
  s.coll = group + "/" + plural;
  return s;
}

std::vector<Served> Builtins() {
  std::vector<Served> out;
  Served ns = Builtin("", "v1", "namespaces", "Namespace", false, {"ns"}, true);
  ns.is_namespace = true;
  ns.name_rule = NameRule::kLabel;
  ns.info.field_labels = {"status.phase"};
  ns.info.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  out.push_back(ns);
  Served secret = Builtin("", "v1", "secrets", "Secret", true, {}, false);
  secret.is_secret = true;
  secret.info.field_labels = {"type"};
  out.push_back(secret);
  Served cm = Builtin("", "v1", "configmaps", "ConfigMap", true, {"cm"}, false);
  cm.is_configmap = true;
  out.push_back(cm);
  Served pod = Builtin("", "v1", "pods", "Pod", true, {"po"}, true);
  pod.returns_deleted_object = true;
  pod.info.categories = {"all"};
  pod.info.field_labels = {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
                           "status.phase", "status.podIP", "status.nominatedNodeName"};
  out.push_back(pod);
  out.push_back(Builtin("", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}, false));
  out.push_back(Builtin("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, true));
  Served svc = Builtin("", "v1", "services", "Service", true, {"svc"}, true);
  svc.info.categories = {"all"};
  out.push_back(svc);
  // Events: one store, two versions. PUT creates a missing event.
  Served ev = Builtin("", "v1", "events", "Event", true, {"ev"}, false);
  ev.info.field_labels = {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                          "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
                          "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"};
  ev.event_view = EventView::kCore;
  ev.create_on_update = true;
  ev.name_rule = NameRule::kPathSegment;
  out.push_back(ev);
  Served np = Builtin("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, {"netpol"}, false);
  np.tracks_generation = true;
  out.push_back(np);
  out.push_back(Builtin("node.k8s.io", "v1", "runtimeclasses", "RuntimeClass", false, {}, false));
  Served lease = Builtin("coordination.k8s.io", "v1", "leases", "Lease", true, {}, false);
  lease.require_rv = true;
  lease.create_on_update = true;
  out.push_back(lease);
  Served ev2 = Builtin("events.k8s.io", "v1", "events", "Event", true, {"ev"}, false);
  ev2.info.field_labels = {"regarding.kind", "regarding.namespace", "regarding.name", "regarding.uid",
                           "regarding.apiVersion", "regarding.resourceVersion", "regarding.fieldPath",
                           "reason", "reportingController", "type"};
  ev2.event_view = EventView::kEventsV1;
  ev2.coll = ev.coll;
  ev2.storage = false;
  ev2.create_on_update = true;
  out.push_back(ev2);
  Served crd = Builtin("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false,
                       {"crd", "crds"}, true);
  crd.is_crd = true;
  crd.require_rv = true;
  crd.tracks_generation = true;
  crd.info.categories = {"api-extensions"};
  out.push_back(crd);
  Served deploy = Builtin("apps", "v1", "deployments", "Deployment", true, {"deploy"}, true);
  deploy.tracks_generation = true;
  deploy.info.categories = {"all"};
  out.push_back(deploy);
  return out;
}

bool BoolAt(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::int64_t IntAt(const Json& j, const char* key, std::int64_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : def;
}

// Serializes without throwing on invalid UTF-8 (replaced by U+FFFD).
std::string Text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string NowText() { return support::FormatRFC3339(std::chrono::system_clock::now()); }

std::string GetStr(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const Json& Meta(const Json& obj) {
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

std::vector<std::string> Finalizers(const Json& obj) {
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
bool SameString(const Json& j, const char* key, const std::string& want) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool Deleting(const Json& obj) { return !GetStr(Meta(obj), "deletionTimestamp").empty(); }

std::uint64_t ParseRv(std::string_view s, bool* ok) {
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

ApiStatus BadRequest(std::string message) { return kube::BadRequestStatus(message); }

// Validation errors name the kind objects are stored as (core Event for both
// event versions), as the server's do.
ApiStatus Invalid(const Served& s, std::string_view name, std::vector<kube::StatusCause> causes) {
  if (s.event_view) {
    return kube::InvalidStatus(kube::Resource{"", "v1", "events", "Event", true}, name, std::move(causes));
  }
  return kube::InvalidStatus(s.info.resource, name, std::move(causes));
}

ApiStatus NamespaceNotFound(std::string_view ns) {
  return kube::NotFoundStatus(kube::Resource{"", "v1", "namespaces", "Namespace", false}, ns);
}

// The object as a client of `s` sees it: apiVersion of the requested version
// (events: the fields of the requested view).
Json View(const Served& s, const Json& obj) {
  if (s.event_view) return EventToView(*s.event_view, obj);
  const std::string want = s.info.resource.ApiVersion();
  if (GetStr(obj, "apiVersion") == want) return obj;
  Json copy = obj;
  copy["apiVersion"] = want;
  return copy;
}

// The field a selector names, as `s` exposes it for selection.
std::string SelectableField(const Served& s, const Json& obj, const std::string& label) {
  if (s.event_view) {
    auto stored = EventFieldLabel(*s.event_view, label);
    return stored ? EventFieldValue(obj, *stored) : std::string();
  }
  return kube::FieldValue(obj, label);
}

bool FieldsMatch(const Served& s, const kube::FieldSelector& fs, const Json& obj) {
  for (const auto& r : fs.requirements()) {
    if ((SelectableField(s, obj, r.field) == r.value) == r.negate) return false;
  }
  return true;
}

bool Selected(const Served& s, const Json& obj, const kube::LabelSelector& ls, const kube::FieldSelector& fs) {
  if (!ls.Empty()) {
    const Json& m = Meta(obj);
    auto l = m.find("labels");
    if (!ls.Matches(l != m.end() ? *l : Json())) return false;
  }
  return fs.Empty() || FieldsMatch(s, fs, obj);
}

}  // namespace

// ---------------------------------------------------------------------------
// Subscriptions

namespace {

class SubImpl : public Subscription {
 public:
  SubImpl(ServedPtr served, std::string ns, kube::LabelSelector ls, kube::FieldSelector fs, bool bookmarks,
          Clock::time_point deadline, std::int64_t cut_after, std::size_t limit,
          std::chrono::milliseconds bookmark_interval, std::shared_ptr<std::atomic<std::uint64_t>> committed)
      : served_(std::move(served)),
        api_version_(served_->info.resource.ApiVersion()),
        kind_(served_->info.resource.kind),
        ns_(std::move(ns)),
        namespaced_(served_->info.resource.namespaced),
        ls_(std::move(ls)),
        fs_(std::move(fs)),
        bookmarks_(bookmarks),
        deadline_(deadline),
        cut_after_(cut_after),
        limit_(limit),
        bookmark_interval_(bookmark_interval),
        committed_(std::move(committed)),
        last_sent_(Clock::now()) {}

  bool Matches(const Json& obj) const {
    if (namespaced_ && !ns_.empty() && !SameString(Meta(obj), "namespace", ns_)) return false;
    return Selected(*served_, obj, ls_, fs_);
  }

  // Called by writers with the engine lock held. Returns false once the
  // subscription is over, so the engine drops it.
  bool Enqueue(WatchEventPtr ev) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || ended_ || cut_) return false;
    if (queue_.size() >= limit_) {
      // Too slow a reader: the stream ends after what it has; the client
      // re-watches from the last resourceVersion it saw.
      ended_ = true;
      cv_.notify_all();
      return false;
    }
    queue_.push_back(std::move(ev));
    if (waiting_) cv_.notify_one();  // a busy reader finds it without a wake-up
    return true;
  }

  // Adapts an event to this watcher's selectors and version; nullptr to skip.
  WatchEventPtr Filter(const std::string& type, const std::shared_ptr<const Json>& obj,
                       const std::shared_ptr<const Json>& old, std::uint64_t rv, const WatchEventPtr& common) {
    const bool now_match = Matches(*obj);
    std::string out_type = type;
    if (type == "MODIFIED" && (!ls_.Empty() || !fs_.Empty())) {
      // Only selectors can make an object enter or leave the watch: its
      // namespace never changes.
      const bool was = old != nullptr && Matches(*old);
      if (!now_match && !was) return nullptr;
      if (now_match && !was) out_type = "ADDED";
      if (!now_match && was) out_type = "DELETED";
    } else if (!now_match) {
      return nullptr;
    }
    const bool version_ok = !served_->event_view && SameString(*obj, "apiVersion", api_version_);
    if (out_type == type && version_ok) return common;
    std::shared_ptr<const Json> o = obj;
    if (!version_ok) o = std::make_shared<const Json>(View(*served_, *obj));
    return std::make_shared<WatchEventData>(out_type, std::move(o), rv);
  }

  void EndAfterQueued() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Poll Next(std::chrono::milliseconds timeout, WatchEventPtr* out) override {
    std::unique_lock<std::mutex> lock(mu_);
    const Clock::time_point call_deadline = Clock::now() + timeout;
    while (true) {
      if (stopped_ || cut_) return Poll::kClosed;
      if (!queue_.empty()) {
        *out = std::move(queue_.front());
        queue_.pop_front();
        last_sent_ = Clock::now();
        if (cut_after_ > 0 && ++handed_ >= cut_after_) cut_ = true;
        return Poll::kEvent;
      }
      if (ended_) return Poll::kClosed;
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) return Poll::kClosed;
      if (bookmarks_ && now >= last_sent_ + bookmark_interval_) {
        Json o = {{"kind", kind_}, {"apiVersion", api_version_},
                  {"metadata", {{"resourceVersion", std::to_string(committed_->load())}}}};
        *out = std::make_shared<WatchEventData>("BOOKMARK", std::make_shared<const Json>(std::move(o)),
                                                committed_->load());
        last_sent_ = now;
        return Poll::kEvent;
      }
      if (now >= call_deadline) return Poll::kTimeout;
      Clock::time_point until = std::min(call_deadline, deadline_);
      if (bookmarks_) until = std::min(until, last_sent_ + bookmark_interval_);
      waiting_ = true;
      cv_.wait_until(lock, until);
      waiting_ = false;
    }
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  bool Over() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_ || ended_ || cut_;
  }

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

}  // namespace

// ---------------------------------------------------------------------------
// Engine internals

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

  // ---- registry ----
  void Register(const Served& s) {
    auto p = std::make_shared<const Served>(s);
    const auto& r = s.info.resource;
    by_gvr[r.group + "/" + r.version + "/" + r.resource] = p;
    by_gvk[r.group + "/" + r.version + "/" + r.kind] = p;
    colls[s.coll];
  }

  ServedPtr Find(const kube::Resource& r) const {
    auto it = by_gvr.find(r.group + "/" + r.version + "/" + r.resource);
    return it == by_gvr.end() ? nullptr : it->second;
  }

  // ---- helpers used under `mu` ----
  std::string NewUid() {
    std::uint64_t a = rng(), b = rng();
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(a >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += hex[bytes[i] >> 4];
      out += hex[bytes[i] & 15];
    }
    return out;
  }

  std::string RandomSuffix() {
    static constexpr std::string_view kChars = "bcdfghjklmnpqrstvwxz2456789";
    std::string out;
    for (int i = 0; i < 5; ++i) out += kChars[rng() % kChars.size()];
    return out;
  }

  static std::string Key(const Served& s, std::string_view ns, std::string_view name) {
    if (!s.info.resource.namespaced) return std::string(name);
    std::string k(ns);
    k += '/';
    k += name;
    return k;
  }

  void Emit(const std::string& coll_key, Collection& c, const std::string& type, std::shared_ptr<const Json> obj,
            std::shared_ptr<const Json> old, std::uint64_t at_rv) {
    history.push_back({coll_key, type, obj, old, at_rv, Clock::now()});
    const Clock::time_point cutoff = Clock::now() - options.history_age;
    while (!history.empty() && (history.size() > options.history_limit || history.front().at < cutoff)) {
      compacted_rv = history.front().rv;
      history.pop_front();
    }
    if (!c.watchers.empty()) {
      auto common = std::make_shared<const WatchEventData>(type, obj, at_rv);
      std::erase_if(c.watchers, [&](const std::shared_ptr<SubImpl>& w) {
        WatchEventPtr ev = w->Filter(type, obj, old, at_rv, common);
        if (ev == nullptr) return w->Over();
        return !w->Enqueue(std::move(ev));
      });
    }
    committed->store(at_rv);
  }

  static Json WithRv(Json obj, std::uint64_t v) {
    obj["metadata"]["resourceVersion"] = std::to_string(v);
    return obj;
  }

  // Stores `obj` (already validated) under a new resourceVersion.
  Json Put(const Served& s, const std::string& key, Json obj, bool created) {
    Collection& c = colls[s.coll];
    const std::uint64_t v = ++rv;
    obj = WithRv(std::move(obj), v);
    auto shared = std::make_shared<const Json>(std::move(obj));
    std::shared_ptr<const Json> old;
    auto it = c.objects.find(key);
    if (it != c.objects.end()) {
      old = it->second.obj;
      it->second = {shared, v};
    } else {
      c.objects.emplace(key, Stored{shared, v});
      uids.insert(GetStr(Meta(*shared), "uid"));
      // An object created with an owner that is already gone is collected.
      const Json& m = Meta(*shared);
      if (auto refs = m.find("ownerReferences"); refs != m.end() && refs->is_array()) {
        for (const Json& r : *refs) {
          if (!uids.contains(GetStr(r, "uid"))) NotifyGc();
        }
      }
    }
    Emit(s.coll, c, created ? "ADDED" : "MODIFIED", shared, old, v);
    return *shared;
  }

  // Removes the object: DELETED carries its last state at the delete's RV.
  Json Remove(const Served& s, const std::string& key, Json last) {
    Collection& c = colls[s.coll];
    const std::uint64_t v = ++rv;
    last = WithRv(std::move(last), v);
    auto shared = std::make_shared<const Json>(last);
    c.objects.erase(key);
    uids.erase(GetStr(Meta(*shared), "uid"));
    Emit(s.coll, c, "DELETED", shared, nullptr, v);
    if (s.is_crd) DropCrd(GetStr(Meta(last), "name"));
    NotifyGc();
    return last;
  }

  void NotifyGc() {
    gc_pending = true;
    gc_cv.notify_one();
  }

  // ---- CRDs ----
  support::Status CheckCrd(const Json& crd, std::vector<kube::StatusCause>& causes) const;
  void InstallCrd(const Json& crd);
  void DropCrd(const std::string& name);

  // ---- writes ----
  Reply Create(const Served& s, std::string_view ns, Json obj, const WriteOptions& opts);
  Reply WriteUpdate(const Served& s, const std::string& key, const Stored& cur, Json next, bool status_only,
                    const WriteOptions& opts);
  Reply WriteChecked(const Served& s, const std::string& key, const Stored& cur, Json out, bool status_only,
                     const WriteOptions& opts);
  Reply DeleteLocked(const Served& s, const std::string& key, PropagationPolicy policy, bool dry_run,
                     const kube::DeleteOptions* preconditions);
  Reply RemoveFinalizer(const Served& s, const std::string& key, std::string_view finalizer);
  ApiStatus Prepare(const Served& s, Json& obj, const Json* old, bool status_only, const WriteOptions& opts,
                    std::vector<std::string>* warnings);
  static std::optional<ApiStatus> TooLargeToStore(const Served& s, const std::string& key, const Json& obj,
                                                  bool update);
  static std::optional<ApiStatus> UnknownFields(const Served& s, const std::vector<std::string>& unknown,
                                                const WriteOptions& opts, std::vector<std::string>* warnings);
  bool GcPass();
  std::optional<Reply> Fault(std::string_view verb, std::string_view resource, bool write);
  void Count(std::string_view verb, std::string_view resource);
};

// A real server's etcd refuses requests beyond its size limits; the key is
// the one the server stores the object under.
std::optional<ApiStatus> Engine::Impl::TooLargeToStore(const Served& s, const std::string& key, const Json& obj,
                                                       bool update) {
  std::string etcd_key = "/registry/";
  if (s.info.custom || s.is_crd) etcd_key += s.info.resource.group + "/";
  etcd_key += s.info.resource.resource + "/" + key;
  return StorageLimitStatus(etcd_key, obj, s.info.custom ? StorageEncoding::kJson : StorageEncoding::kProtobuf,
                            update);
}

// Fields a body had that its type does not: an error under
// fieldValidation=Strict, else warnings (none under Ignore).
std::optional<ApiStatus> Engine::Impl::UnknownFields(const Served& s, const std::vector<std::string>& unknown,
                                                     const WriteOptions& opts, std::vector<std::string>* warnings) {
  if (unknown.empty()) return std::nullopt;
  if (opts.field_validation == "Strict") {
    std::string msg = s.info.resource.kind + " in version \"" + s.info.resource.version + "\" cannot be handled as a " +
                      s.info.resource.kind + ": strict decoding error: ";
    for (std::size_t i = 0; i < unknown.size(); ++i) msg += (i ? ", " : "") + ("unknown field \"" + unknown[i] + "\"");
    return BadRequest(msg);
  }
  if (opts.field_validation != "Ignore") {
    for (const std::string& f : unknown) warnings->push_back("unknown field \"" + f + "\"");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Kind-specific preparation of an object about to be stored: defaults,
// server-managed fields, CR schemas. Returns a failure status (code != 0).

ApiStatus Engine::Impl::Prepare(const Served& s, Json& obj, const Json* old, bool status_only,
                                const WriteOptions& opts, std::vector<std::string>* warnings) {
  const std::string name = GetStr(Meta(obj), "name");
  if (s.event_view) {
    // Read as the typed object of the view, stored in the core form.
    Json stored;
    std::vector<std::string> unknown;
    if (auto bad = EventFromView(*s.event_view, obj, &stored, &unknown)) return *bad;
    if (auto bad = UnknownFields(s, unknown, opts, warnings)) return *bad;
    obj = std::move(stored);
  }
  // ObjectMeta limits of every kind, reported before the kind's own errors.
  const std::vector<kube::StatusCause> meta_causes = AnnotationLimitCauses(obj);
  auto invalid = [&](std::vector<kube::StatusCause> causes) {
    causes.insert(causes.begin(), meta_causes.begin(), meta_causes.end());
    return Invalid(s, name, std::move(causes));
  };
  if (s.event_view) {
    auto causes = ValidateEvent(*s.event_view, obj, old);
    if (!causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_secret) {
    if (auto sd = obj.find("stringData"); sd != obj.end()) {
      if (sd->is_object()) {
        Json& data = obj["data"];
        if (!data.is_object()) data = Json::object();
        for (auto it = sd->begin(); it != sd->end(); ++it) {
          if (it.value().is_string()) data[it.key()] = Base64Encode(it.value().get<std::string>());
        }
      }
      obj.erase("stringData");
    }
    if (!obj.contains("type")) obj["type"] = "Opaque";
    if (auto d = obj.find("data"); d != obj.end() && d->is_object()) {
      for (auto it = d->begin(); it != d->end(); ++it) {
        if (!it.value().is_string() || !Base64Decode(it.value().get<std::string>())) {
          return invalid({{"FieldValueInvalid", "Invalid value: \"<secret contents redacted>\": illegal base64 data",
                           "data[" + it.key() + "]"}});
        }
      }
    }
    if (auto causes = SecretDataCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_configmap) {
    if (auto causes = ConfigMapDataCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_namespace) {
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
    if (!obj.contains("spec") || !obj["spec"].is_object()) obj["spec"] = Json::object();
    if (!obj["spec"].contains("finalizers")) obj["spec"]["finalizers"] = Json::array({"kubernetes"});
    if (old == nullptr) obj["status"] = {{"phase", "Active"}};
  }
  if (s.info.custom) {
    const Json& schema = s.info.schema;
    std::vector<std::string> pruned = PruneObject(obj, schema);
    if (auto bad = UnknownFields(s, pruned, opts, warnings)) return *bad;
    DefaultObject(obj, schema);
    auto causes = ValidateObject(obj, schema, status_only);
    if (!causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_crd) {
    std::vector<kube::StatusCause> causes;
    (void)CheckCrd(obj, causes);
    if (!causes.empty()) return invalid(std::move(causes));
    // Server-managed status: names accepted and established at once.
    const Json* prev = old != nullptr && old->contains("status") ? &(*old)["status"] : nullptr;
    Json status = prev != nullptr ? *prev : Json::object();
    if (!status.contains("conditions")) {
      const std::string now = NowText();
      status["conditions"] = Json::array(
          {{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
            {"message", "no conflicts found"}, {"lastTransitionTime", now}},
           {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
            {"message", "the initial names have been accepted"}, {"lastTransitionTime", now}}});
    }
    status["acceptedNames"] = obj["spec"]["names"];
    Json stored = status.contains("storedVersions") && status["storedVersions"].is_array() ? status["storedVersions"]
                                                                                            : Json::array();
    for (const Json& v : obj["spec"]["versions"]) {
      if (BoolAt(v, "storage", false) && std::find(stored.begin(), stored.end(), v["name"]) == stored.end()) {
        stored.push_back(v["name"]);
      }
    }
    status["storedVersions"] = stored;
    obj["status"] = status;
  }
  // ownerReferences: required fields and at most one controller.
  const Json& m = Meta(obj);
  if (auto refs = m.find("ownerReferences"); refs != m.end() && !refs->is_null()) {
    if (!refs->is_array()) {
      return invalid({{"FieldValueInvalid", "Invalid value: \"object\": must be a list",
                                "metadata.ownerReferences"}});
    }
    std::vector<std::string> controllers;
    for (const Json& r : *refs) {
      for (const char* f : {"apiVersion", "kind", "name", "uid"}) {
        if (GetStr(r, f).empty()) {
          return invalid({{"FieldValueRequired", "Required value",
                                    std::string("metadata.ownerReferences.") + f}});
        }
      }
      if (r.contains("controller") && r["controller"].is_boolean() && r["controller"].get<bool>()) {
        controllers.push_back(GetStr(r, "kind") + "/" + GetStr(r, "name"));
      }
    }
    if (controllers.size() > 1) {
      return Invalid(s, name,
                     {{"FieldValueInvalid",
                       "Invalid value: \"array\": Only one reference can have Controller set to true. Found \"true\" "
                       "in references for " + controllers[0] + " and " + controllers[1],
                       "metadata.ownerReferences"}});
    }
  }
  if (!meta_causes.empty()) return invalid({});
  return {};
}

// ---------------------------------------------------------------------------
// CRDs

support::Status Engine::Impl::CheckCrd(const Json& crd, std::vector<kube::StatusCause>& causes) const {
  const Json spec = crd.contains("spec") && crd["spec"].is_object() ? crd["spec"] : Json::object();
  const std::string group = GetStr(spec, "group");
  const Json names = spec.contains("names") && spec["names"].is_object() ? spec["names"] : Json::object();
  const std::string plural = GetStr(names, "plural");
  const std::string kind = GetStr(names, "kind");
  if (group.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.group"});
  if (plural.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.names.plural"});
  if (kind.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.names.kind"});
  const std::string scope = GetStr(spec, "scope");
  if (scope != "Namespaced" && scope != "Cluster") {
    causes.push_back({"FieldValueNotSupported",
                      "Unsupported value: " + Text(Json(scope)) + ": supported values: \"Cluster\", \"Namespaced\"",
                      "spec.scope"});
  }
  const std::string name = GetStr(Meta(crd), "name");
  if (!group.empty() && !plural.empty() && name != plural + "." + group) {
    causes.push_back({"FieldValueInvalid", "Invalid value: " + Text(Json(name)) + ": must be spec.names.plural+\".\"+spec.group",
                      "metadata.name"});
  }
  auto versions = spec.find("versions");
  if (versions == spec.end() || !versions->is_array() || versions->empty()) {
    causes.push_back({"FieldValueRequired", "Required value", "spec.versions"});
  } else {
    int storage = 0;
    for (const Json& v : *versions) {
      if (!v.is_object() || GetStr(v, "name").empty()) {
        causes.push_back({"FieldValueRequired", "Required value", "spec.versions.name"});
        continue;
      }
      if (BoolAt(v, "storage", false)) ++storage;
    }
    if (storage != 1) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + std::to_string(storage) + ": must have exactly one version marked as storage version",
                        "spec.versions"});
    }
  }
  return support::Ok();
}

void Engine::Impl::InstallCrd(const Json& crd) {
  const std::string name = GetStr(Meta(crd), "name");
  for (const std::string& k : crd_keys[name]) {
    auto it = by_gvr.find(k);
    if (it != by_gvr.end()) {
      const auto& r = it->second->info.resource;
      by_gvk.erase(r.group + "/" + r.version + "/" + r.kind);
      by_gvr.erase(it);
    }
  }
  crd_keys[name].clear();
  const Json& spec = crd["spec"];
  const Json& names = spec["names"];
  const std::string group = GetStr(spec, "group");
  for (const Json& v : spec["versions"]) {
    if (!BoolAt(v, "served", true)) continue;
    Served s;
    s.info.resource = {group, GetStr(v, "name"), GetStr(names, "plural"), GetStr(names, "kind"),
                       GetStr(spec, "scope") == "Namespaced"};
    s.info.singular = GetStr(names, "singular");
    if (s.info.singular.empty()) {
      s.info.singular = s.info.resource.kind;
      std::transform(s.info.singular.begin(), s.info.singular.end(), s.info.singular.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    s.info.list_kind = GetStr(names, "listKind");
    if (s.info.list_kind.empty()) s.info.list_kind = s.info.resource.kind + "List";
    for (const char* f : {"shortNames", "categories"}) {
      if (auto a = names.find(f); a != names.end() && a->is_array()) {
        for (const Json& e : *a) {
          if (!e.is_string()) continue;
          (std::string_view(f) == "shortNames" ? s.info.short_names : s.info.categories).push_back(e.get<std::string>());
        }
      }
    }
    s.info.verbs = kAllVerbs;
    s.info.custom = true;
    if (auto sub = v.find("subresources"); sub != v.end() && sub->is_object() && sub->contains("status")) {
      s.info.has_status = true;
    }
    if (auto cols = v.find("additionalPrinterColumns"); cols != v.end() && cols->is_array()) {
      for (const Json& c : *cols) {
        PrinterColumn pc;
        pc.name = GetStr(c, "name");
        pc.type = GetStr(c, "type");
        pc.format = GetStr(c, "format");
        pc.description = GetStr(c, "description");
        pc.json_path = GetStr(c, "jsonPath");
        pc.priority = static_cast<int>(IntAt(c, "priority", 0));
        s.info.printer_columns.push_back(std::move(pc));
      }
    }
    if (auto sch = v.find("schema"); sch != v.end() && sch->is_object()) {
      if (auto o = sch->find("openAPIV3Schema"); o != sch->end()) s.info.schema = *o;
    }
    s.coll = group + "/" + s.info.resource.resource;
    s.require_rv = true;
    s.tracks_generation = true;
    Register(s);
    const auto& r = s.info.resource;
    crd_keys[name].push_back(r.group + "/" + r.version + "/" + r.resource);
    if (BoolAt(v, "storage", false)) by_coll[s.coll] = by_gvr[crd_keys[name].back()];
  }
  registry_generation.fetch_add(1);
}

void Engine::Impl::DropCrd(const std::string& name) {
  auto keys = crd_keys.find(name);
  if (keys == crd_keys.end()) return;
  std::string coll;
  for (const std::string& k : keys->second) {
    auto it = by_gvr.find(k);
    if (it == by_gvr.end()) continue;
    coll = it->second->coll;
    const auto& r = it->second->info.resource;
    by_gvk.erase(r.group + "/" + r.version + "/" + r.kind);
    by_gvr.erase(it);
  }
  crd_keys.erase(keys);
  if (!coll.empty()) {
    // Deleting the definition deletes every object of it.
    auto served = by_coll[coll];
    Collection& c = colls[coll];
    std::vector<std::pair<std::string, Json>> gone;
    for (const auto& [key, st] : c.objects) gone.emplace_back(key, *st.obj);
    for (auto& [key, obj] : gone) {
      const std::uint64_t v = ++rv;
      auto shared = std::make_shared<const Json>(WithRv(std::move(obj), v));
      c.objects.erase(key);
      uids.erase(GetStr(Meta(*shared), "uid"));
      Emit(coll, c, "DELETED", shared, nullptr, v);
    }
    for (auto& w : c.watchers) w->EndAfterQueued();
    c.watchers.clear();
    by_coll.erase(coll);
    colls.erase(coll);
  }
  registry_generation.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Writes (all under `mu`)

namespace {

ApiStatus InvalidName(const Served& s, std::string_view name, const std::string& msg) {
  return Invalid(s, name, {{"FieldValueInvalid", "Invalid value: " + Text(Json(std::string(name))) + ": " + msg,
                            "metadata.name"}});
}

std::string GoStringList(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Text(Json(v[i]));
  return out + "}";
}

// Everything outside metadata (and status, when it is a subresource).
bool SpecChanged(const Json& a, const Json& b, bool skip_status) {
  if (!a.is_object() || !b.is_object()) return a != b;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.key() == "metadata" || (skip_status && it.key() == "status")) continue;
    auto o = b.find(it.key());
    if (o == b.end() || *o != it.value()) return true;
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (it.key() == "metadata" || (skip_status && it.key() == "status")) continue;
    if (!a.contains(it.key())) return true;
  }
  return false;
}

}  // namespace

Reply Engine::Impl::Create(const Served& s, std::string_view ns_in, Json obj, const WriteOptions& opts) {
  Json& meta = obj["metadata"];
  const std::string ns = s.info.resource.namespaced ? std::string(ns_in) : std::string();
  if (s.info.resource.namespaced) {
    meta["namespace"] = ns;
    auto& nsc = colls["/namespaces"];
    auto n = nsc.objects.find(ns);
    if (n == nsc.objects.end()) return Reply::Error(NamespaceNotFound(ns));
    if (Deleting(*n->second.obj)) {
      ApiStatus st = kube::SimpleStatus(
          403, kube::reason::kForbidden,
          "unable to create new content in namespace " + ns + " because it is being terminated");
      st.details_name = ns;
      st.details_kind = "namespaces";
      st.causes.push_back({"NamespaceTerminating", "namespace " + ns + " is being terminated", "metadata.namespace"});
      return Reply::Error(st);
    }
  } else {
    meta.erase("namespace");
  }
  Collection& c = colls[s.coll];
  std::string name = GetStr(meta, "name");
  if (name.empty()) {
    const std::string prefix = GetStr(meta, "generateName");
    if (prefix.empty()) {
      return Reply::Error(Invalid(s, "", {{"FieldValueRequired", "Required value: name or generateName is required",
                                           "metadata.name"}}));
    }
    bool found = false;
    for (int attempt = 0; attempt < 8 && !found; ++attempt) {
      name = prefix.substr(0, 58) + RandomSuffix();
      found = !c.objects.contains(Key(s, ns, name));
    }
    if (!found) {
      ApiStatus st = kube::AlreadyExistsStatus(s.info.resource, name);
      st.message += ", the server was not able to generate a unique name for the object";
      st.retry_after_seconds = 1;
      return Reply::Error(st);
    }
    meta["name"] = name;
  }
  std::string bad;
  switch (s.name_rule) {
    case NameRule::kSubdomain: bad = CheckDnsSubdomain(name); break;
    case NameRule::kLabel: bad = CheckDnsLabel(name); break;
    case NameRule::kPathSegment: bad = CheckPathSegment(name); break;
  }
  if (!bad.empty()) return Reply::Error(InvalidName(s, name, bad));
  const std::string key = Key(s, ns, name);
  if (c.objects.contains(key)) return Reply::Error(kube::AlreadyExistsStatus(s.info.resource, name));
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowText();
  meta.erase("resourceVersion");
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("selfLink");
  if (s.tracks_generation) {
    meta["generation"] = 1;
  } else {
    meta.erase("generation");
  }
  if (s.info.has_status && (s.info.custom || s.is_crd)) obj.erase("status");
  std::vector<std::string> warnings;
  ApiStatus bad_obj = Prepare(s, obj, nullptr, false, opts, &warnings);
  if (bad_obj.code != 0) return Reply::Error(bad_obj);
  if (!opts.dry_run) {
    if (auto big = TooLargeToStore(s, key, obj, false)) return Reply::Error(*big);
  }
  Reply out = Reply::Of(201, View(s, obj));
  if (!opts.dry_run) {
    Json stored = Put(s, key, std::move(obj), true);
    if (s.is_crd) InstallCrd(stored);
    out.body = View(s, stored);
  }
  out.warnings = std::move(warnings);
  return out;
}

Reply Engine::Impl::WriteUpdate(const Served& s, const std::string& key, const Stored& cur, Json next,
                                bool status_only, const WriteOptions& opts) {
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  Json out;
  if (status_only) {
    out = old;
    if (next.contains("status")) {
      out["status"] = next["status"];
    } else {
      out.erase("status");
    }
  } else {
    out = std::move(next);
    Json& m = out["metadata"];
    for (const char* f : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation"}) {
      if (auto o = old_meta.find(f); o != old_meta.end()) {
        m[f] = *o;
      } else {
        m.erase(f);
      }
    }
    if (s.info.has_status) {
      if (old.contains("status")) {
        out["status"] = old["status"];
      } else {
        out.erase("status");
      }
    }
  }
  const std::string name = GetStr(old_meta, "name");
  if (Deleting(old)) {
    std::vector<std::string> before = Finalizers(old), added;
    for (const std::string& f : Finalizers(out)) {
      if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
    }
    if (!added.empty()) {
      return Reply::Error(Invalid(
          s, name,
          {{"FieldValueForbidden",
            "Forbidden: no new finalizers can be added if the object is being deleted, found new finalizers " +
                GoStringList(added),
            "metadata.finalizers"}}));
    }
  }
  std::vector<std::string> warnings;
  ApiStatus bad = Prepare(s, out, &old, status_only, opts, &warnings);
  if (bad.code != 0) return Reply::Error(bad);
  Reply reply = WriteChecked(s, key, cur, std::move(out), status_only, opts);
  reply.warnings = std::move(warnings);
  return reply;
}

// The part of an update after validation: generation, no-op detection, the
// last finalizer going, the write.
Reply Engine::Impl::WriteChecked(const Served& s, const std::string& key, const Stored& cur, Json out,
                                 bool status_only, const WriteOptions& opts) {
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  if (s.tracks_generation && !status_only && SpecChanged(out, old, s.info.has_status)) {
    out["metadata"]["generation"] = IntAt(old_meta, "generation", 0) + 1;
  }
  out["metadata"]["resourceVersion"] = std::to_string(cur.rv);
  if (out == old) return Reply::Of(200, View(s, old));  // no-op: no new version, no event
  if (Deleting(out) && Finalizers(out).empty()) {
    if (opts.dry_run) return Reply::Of(200, View(s, out));
    return Reply::Of(200, View(s, Remove(s, key, std::move(out))));
  }
  if (opts.dry_run) return Reply::Of(200, View(s, out));
  if (auto big = TooLargeToStore(s, key, out, true)) return Reply::Error(*big);
  Json stored = Put(s, key, std::move(out), false);
  if (s.is_crd) InstallCrd(stored);
  return Reply::Of(200, View(s, stored));
}

Reply Engine::Impl::DeleteLocked(const Served& s, const std::string& key, PropagationPolicy policy, bool dry_run,
                                 const kube::DeleteOptions* pre) {
  Collection& c = colls[s.coll];
  auto it = c.objects.find(key);
  const std::string name = s.info.resource.namespaced ? key.substr(key.find('/') + 1) : key;
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s.info.resource, name));
  const Stored cur = it->second;
  const Json& old = *cur.obj;
  const Json& old_meta = Meta(old);
  if (pre != nullptr) {
    if (pre->precondition_uid && *pre->precondition_uid != GetStr(old_meta, "uid")) {
      return Reply::Error(kube::ConflictStatus(s.info.resource, name,
                                               "Precondition failed: UID in precondition: " + *pre->precondition_uid +
                                                   ", UID in object meta: " + GetStr(old_meta, "uid")));
    }
    if (pre->precondition_resource_version &&
        *pre->precondition_resource_version != std::to_string(cur.rv)) {
      return Reply::Error(kube::ConflictStatus(
          s.info.resource, name,
          "Precondition failed: ResourceVersion in precondition: " + *pre->precondition_resource_version +
              ", ResourceVersion in object meta: " + std::to_string(cur.rv)));
    }
  }
  if (s.is_namespace) {
    if (name == "default" || name == "kube-system" || name == "kube-public") {
      ApiStatus st = kube::SimpleStatus(403, kube::reason::kForbidden,
                                        "namespaces \"" + name + "\" is forbidden: this namespace may not be deleted");
      st.details_name = name;
      st.details_kind = "namespaces";
      return Reply::Error(st);
    }
    if (Deleting(old)) return Reply::Of(200, old);
    Json out = old;
    out["metadata"]["deletionTimestamp"] = NowText();
    out["status"]["phase"] = "Terminating";
    if (dry_run) return Reply::Of(200, out);
    Json stored = Put(s, key, std::move(out), false);
    NotifyGc();
    return Reply::Of(200, stored);
  }
  if (Deleting(old)) return Reply::Of(200, View(s, old));
  std::vector<std::string> fins = Finalizers(old);
  Json out = old;
  if (policy == PropagationPolicy::kForeground || policy == PropagationPolicy::kOrphan) {
    const std::string f(policy == PropagationPolicy::kForeground ? kForeground : kOrphan);
    if (std::find(fins.begin(), fins.end(), f) == fins.end()) {
      fins.push_back(f);
      out["metadata"]["finalizers"].push_back(f);
    }
  }
  if (!fins.empty()) {
    Json& m = out["metadata"];
    m["deletionTimestamp"] = NowText();
    m["deletionGracePeriodSeconds"] = 0;
    if (IntAt(m, "generation", 0) > 0) m["generation"] = IntAt(m, "generation", 0) + 1;
    if (dry_run) return Reply::Of(200, out);
    Json stored = Put(s, key, std::move(out), false);
    NotifyGc();
    return Reply::Of(200, View(s, stored));
  }
  Json last = dry_run ? old : Remove(s, key, old);
  if (s.returns_deleted_object) return Reply::Of(200, View(s, last));
  ApiStatus st;
  st.status = "Success";
  st.details_name = name;
  st.details_group = s.info.resource.group;
  st.details_kind = s.info.resource.resource;
  st.details_uid = GetStr(old_meta, "uid");
  return Reply::Of(200, st.ToJson());
}

Reply Engine::Impl::RemoveFinalizer(const Served& s, const std::string& key, std::string_view finalizer) {
  Collection& c = colls[s.coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) return Reply::Of(404, Json());
  Json out = *it->second.obj;
  Json& fins = out["metadata"]["finalizers"];
  Json kept = Json::array();
  for (const Json& f : fins) {
    if (f != finalizer) kept.push_back(f);
  }
  if (kept.empty()) {
    out["metadata"].erase("finalizers");
  } else {
    fins = kept;
  }
  if (Deleting(out) && kept.empty()) return Reply::Of(200, Remove(s, key, std::move(out)));
  return Reply::Of(200, Put(s, key, std::move(out), false));
}

// One pass of the garbage collector and the namespace controller. Returns
// whether it changed anything (callers repeat until it does not).
bool Engine::Impl::GcPass() {
  struct Loc {
    ServedPtr served;
    std::string key;
    std::shared_ptr<const Json> obj;
  };
  std::unordered_map<std::string, Loc> by_uid;
  std::unordered_map<std::string, std::vector<Loc>> dependents;  // owner uid -> dependents
  for (auto& [coll_key, c] : colls) {
    auto sp = by_coll.find(coll_key);
    if (sp == by_coll.end()) continue;
    for (const auto& [key, st] : c.objects) {
      by_uid[GetStr(Meta(*st.obj), "uid")] = {sp->second, key, st.obj};
      const Json& m = Meta(*st.obj);
      if (auto refs = m.find("ownerReferences"); refs != m.end() && refs->is_array()) {
        for (const Json& r : *refs) dependents[GetStr(r, "uid")].push_back({sp->second, key, st.obj});
      }
    }
  }
  bool changed = false;
  // Dependents: orphaned ones lose the reference; those without a live owner go.
  std::vector<Loc> to_delete;
  std::vector<std::pair<Loc, Json>> to_rewrite;
  for (auto& [uid, loc] : by_uid) {
    const Json& m = Meta(*loc.obj);
    auto refs = m.find("ownerReferences");
    if (refs == m.end() || !refs->is_array() || refs->empty()) continue;
    const std::string ns = GetStr(m, "namespace");
    int alive = 0, absent = 0;
    Json kept = Json::array();
    for (const Json& r : *refs) {
      auto owner = by_uid.find(GetStr(r, "uid"));
      bool present = owner != by_uid.end();
      if (present && owner->second.served->info.resource.namespaced && GetStr(Meta(*owner->second.obj), "namespace") != ns) {
        present = false;
      }
      if (!present) {
        ++absent;
        kept.push_back(r);
        continue;
      }
      std::vector<std::string> owner_fins = Finalizers(*owner->second.obj);
      const bool owner_deleting = Deleting(*owner->second.obj);
      if (owner_deleting && std::find(owner_fins.begin(), owner_fins.end(), kOrphan) != owner_fins.end()) {
        continue;  // dropped from the list
      }
      if (owner_deleting && std::find(owner_fins.begin(), owner_fins.end(), kForeground) != owner_fins.end()) {
        ++absent;
        kept.push_back(r);
        continue;
      }
      ++alive;
      kept.push_back(r);
    }
    if (kept.size() != refs->size()) {
      Json out = *loc.obj;
      if (kept.empty()) {
        out["metadata"].erase("ownerReferences");
      } else {
        out["metadata"]["ownerReferences"] = kept;
      }
      to_rewrite.emplace_back(loc, std::move(out));
    } else if (alive == 0 && absent > 0 && !Deleting(*loc.obj)) {
      to_delete.push_back(loc);
    }
  }
  for (auto& [loc, out] : to_rewrite) {
    Put(*loc.served, loc.key, std::move(out), false);
    changed = true;
  }
  for (const Loc& loc : to_delete) {
    DeleteLocked(*loc.served, loc.key, PropagationPolicy::kBackground, false, nullptr);
    changed = true;
  }
  if (changed) return true;
  // Owners waiting on their dependents (orphan, foreground).
  for (auto& [uid, loc] : by_uid) {
    if (!Deleting(*loc.obj)) continue;
    std::vector<std::string> fins = Finalizers(*loc.obj);
    auto deps = dependents.find(uid);
    if (std::find(fins.begin(), fins.end(), kOrphan) != fins.end()) {
      if (deps == dependents.end()) {
        RemoveFinalizer(*loc.served, loc.key, kOrphan);
        changed = true;
      }
    } else if (std::find(fins.begin(), fins.end(), kForeground) != fins.end()) {
      bool blocked = false;
      if (deps != dependents.end()) {
        for (const Loc& d : deps->second) {
          const Json& dm = Meta(*d.obj);
          auto refs = dm.find("ownerReferences");
          if (refs == dm.end() || !refs->is_array()) continue;
          for (const Json& r : *refs) {
            if (GetStr(r, "uid") == uid && BoolAt(r, "blockOwnerDeletion", false)) blocked = true;
          }
        }
      }
      if (!blocked) {
        RemoveFinalizer(*loc.served, loc.key, kForeground);
        changed = true;
      }
    }
  }
  if (changed) return true;
  // Terminating namespaces: delete what they hold, then the namespace.
  auto ns_served = by_coll.find("/namespaces");
  std::vector<std::string> terminating;
  for (const auto& [key, st] : colls["/namespaces"].objects) {
    if (Deleting(*st.obj)) terminating.push_back(key);
  }
  for (const std::string& ns : terminating) {
    bool empty = true;
    for (auto& [coll_key, c] : colls) {
      auto sp = by_coll.find(coll_key);
      if (sp == by_coll.end() || !sp->second->info.resource.namespaced) continue;
      std::vector<std::string> keys;
      for (auto it = c.objects.lower_bound(ns + "/"); it != c.objects.end() && it->first.starts_with(ns + "/"); ++it) {
        empty = false;
        if (!Deleting(*it->second.obj)) keys.push_back(it->first);
      }
      for (const std::string& k : keys) {
        DeleteLocked(*sp->second, k, PropagationPolicy::kBackground, false, nullptr);
        changed = true;
      }
    }
    if (empty && ns_served != by_coll.end()) {
      auto& nsc = colls["/namespaces"];
      auto it = nsc.objects.find(ns);
      if (it != nsc.objects.end() && Finalizers(*it->second.obj).empty()) {
        Json last = *it->second.obj;
        last["spec"]["finalizers"] = Json::array();
        Remove(*ns_served->second, ns, std::move(last));
        changed = true;
      }
    }
  }
  return changed;
}

void Engine::Impl::Count(std::string_view verb, std::string_view resource) {
  std::lock_guard<std::mutex> lock(stats_mu);
  std::string k(verb);
  k += ' ';
  k += resource;
  ++counts[k];
}

std::optional<Reply> Engine::Impl::Fault(std::string_view verb, std::string_view resource, bool write) {
  Count(verb, resource);
  FaultConfig f;
  double roll = 0, pick = 0, conflict = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu);
    f = faults;
    std::uniform_real_distribution<double> d(0, 1);
    roll = d(fault_rng);
    pick = d(fault_rng);
    conflict = d(fault_rng);
  }
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  if (f.error_rate > 0 && roll < f.error_rate) {
    if (pick < 0.5) {
      return Reply::Error(kube::SimpleStatus(500, kube::reason::kInternalError,
                                             "Internal error occurred: injected fault"));
    }
    ApiStatus st = kube::SimpleStatus(429, kube::reason::kTooManyRequests,
                                      "Too many requests, please try again later.");
    st.retry_after_seconds = 1;
    return Reply::Error(st);
  }
  if (write && f.conflict_rate > 0 && conflict < f.conflict_rate) {
    return Reply::Of(409, Json());  // filled in by the caller, which knows the object
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Public surface

namespace {

ApiStatus UnknownResource(const kube::Resource& r) {
  ApiStatus st = kube::SimpleStatus(404, kube::reason::kNotFound, "the server could not find the requested resource");
  st.details_group = r.group;
  st.details_kind = r.resource;
  return st;
}

// Checks a request body against the collection and fills in apiVersion and
// kind when absent.
std::optional<ApiStatus> CheckBody(const Served& s, Json& body, std::string_view url_ns) {
  if (!body.is_object()) return BadRequest("the body of the request must be a JSON object");
  const std::string want_av = s.info.resource.ApiVersion();
  const std::string av = GetStr(body, "apiVersion");
  const std::string kind = GetStr(body, "kind");
  if (body.contains("apiVersion") && !body["apiVersion"].is_string()) return BadRequest("apiVersion must be a string");
  if (body.contains("kind") && !body["kind"].is_string()) return BadRequest("kind must be a string");
  if (!kind.empty() && kind != s.info.resource.kind) {
    return BadRequest("the kind in the data (" + kind + ") does not match the expected kind (" + s.info.resource.kind +
                      ")");
  }
  if (!av.empty() && av != want_av) {
    return BadRequest("the API version in the data (" + av + ") does not match the expected API version (" + want_av +
                      ")");
  }
  body["apiVersion"] = want_av;
  body["kind"] = s.info.resource.kind;
  if (!body.contains("metadata") || body["metadata"].is_null()) body["metadata"] = Json::object();
  if (!body["metadata"].is_object()) return BadRequest("metadata must be an object");
  auto decoded = kube::Decode<kube::ObjectMeta>(body["metadata"]);
  if (!decoded) return BadRequest("metadata: " + decoded.error().message);
  const std::string body_ns = GetStr(body["metadata"], "namespace");
  if (s.info.resource.namespaced && !body_ns.empty() && body_ns != url_ns) {
    return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
  }
  return std::nullopt;
}

kube::PropagationPolicy Effective(kube::PropagationPolicy p) {
  return p == kube::PropagationPolicy::kDefault ? kube::PropagationPolicy::kBackground : p;
}

}  // namespace

std::optional<kube::ApiStatus> ParseRequestBody(std::string_view text, Json* out) {
  if (text.size() > kMaxBodyBytes) {
    return kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                              "Request entity too large: limit is " + std::to_string(kMaxBodyBytes));
  }
  *out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out->is_discarded()) {
    return kube::BadRequestStatus("couldn't get version/kind; json parse error: invalid JSON in the request body");
  }
  if (!out->is_object()) {
    return kube::BadRequestStatus("couldn't get version/kind; json parse error: the request body is not a JSON object");
  }
  return std::nullopt;
}

Engine::Engine() : Engine(EngineOptions{}) {}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {
  for (const Served& s : Builtins()) {
    impl_->Register(s);
    if (s.storage) impl_->by_coll[s.coll] = impl_->Find(s.info.resource);
  }
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    std::lock_guard<std::mutex> lock(impl_->mu);
    (void)impl_->Create(*impl_->by_coll["/namespaces"], "", obj, {});
  }
  if (options.background_gc) {
    impl_->gc_thread = std::thread([impl = impl_.get()] {
      std::unique_lock<std::mutex> lock(impl->mu);
      while (!impl->stopping) {
        impl->gc_cv.wait(lock, [impl] { return impl->gc_pending || impl->stopping; });
        if (impl->stopping) break;
        // Let a burst of deletes land before walking every object once.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
        if (impl->stopping) break;
        impl->gc_pending = false;
        for (int i = 0; i < 1000 && impl->GcPass(); ++i) {
        }
      }
    });
  }
}

Engine::~Engine() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->gc_cv.notify_all();
    for (auto& [k, c] : impl_->colls) {
      for (auto& w : c.watchers) w->EndAfterQueued();
    }
  }
  if (impl_->gc_thread.joinable()) impl_->gc_thread.join();
}

std::vector<ResourceInfo> Engine::Resources() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<ResourceInfo> out;
  for (const auto& [k, s] : impl_->by_gvr) out.push_back(s->info);
  return out;
}

std::optional<ResourceInfo> Engine::Lookup(std::string_view group, std::string_view version,
                                           std::string_view plural) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->by_gvr.find(std::string(group) + "/" + std::string(version) + "/" + std::string(plural));
  if (it == impl_->by_gvr.end()) return std::nullopt;
  return it->second->info;
}

std::optional<ResourceInfo> Engine::LookupKind(std::string_view group, std::string_view version,
                                               std::string_view kind) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->by_gvk.find(std::string(group) + "/" + std::string(version) + "/" + std::string(kind));
  if (it == impl_->by_gvk.end()) return std::nullopt;
  return it->second->info;
}

std::uint64_t Engine::RegistryGeneration() const { return impl_->registry_generation.load(); }

Reply Engine::Apply(const Json& object) {
  if (!object.is_object()) return Reply::Error(BadRequest("the object must be a JSON object"));
  auto gvk = kube::GroupVersionKind::FromApiVersion(GetStr(object, "apiVersion"), GetStr(object, "kind"));
  auto info = LookupKind(gvk.group, gvk.version, gvk.kind);
  if (!info) {
    return Reply::Error(kube::SimpleStatus(404, kube::reason::kNotFound,
                                           "no matches for kind \"" + gvk.kind + "\" in version \"" +
                                               gvk.ApiVersion() + "\""));
  }
  std::string ns = GetStr(Meta(object), "namespace");
  if (info->resource.namespaced && ns.empty()) ns = "default";
  const std::string name = GetStr(Meta(object), "name");
  Reply cur = name.empty() ? Reply::Of(404, Json()) : Get(info->resource, ns, name);
  if (cur.code == 404) return Create(info->resource, ns, object, {});
  if (!cur.ok()) return cur;
  Json body = object;
  body["metadata"]["resourceVersion"] = GetStr(Meta(cur.body), "resourceVersion");
  return Update(info->resource, ns, name, body, {});
}

Reply Engine::Get(const kube::Resource& r, std::string_view ns, std::string_view name) {
  if (auto f = impl_->Fault("get", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  const Collection& c = impl_->colls[s->coll];
  auto it = c.objects.find(Impl::Key(*s, ns, name));
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  return Reply::Of(200, View(*s, *it->second.obj));
}

namespace {

struct ContinueToken {
  std::uint64_t rv = 0;
  std::string start;
};

std::string EncodeContinue(std::uint64_t rv, const std::string& start) {
  Json j = {{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", start}};
  return Base64Encode(Text(j), true);
}

std::optional<ContinueToken> DecodeContinue(std::string_view token) {
  auto raw = Base64Decode(token, true);
  if (!raw) return std::nullopt;
  Json j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("rv") || !j["rv"].is_number_unsigned() ||
      !j.contains("start") || !j["start"].is_string()) {
    return std::nullopt;
  }
  return ContinueToken{j["rv"].get<std::uint64_t>(), j["start"].get<std::string>()};
}

std::optional<ApiStatus> ParseSelectors(const Served& s, const kube::ListOptions& opts, kube::LabelSelector* ls,
                                        kube::FieldSelector* fs) {
  auto l = kube::LabelSelector::Parse(opts.label_selector);
  if (!l) return BadRequest(l.error().message);
  auto f = kube::FieldSelector::Parse(opts.field_selector);
  if (!f) return BadRequest(f.error().message);
  for (const auto& req : f->requirements()) {
    if (req.field == "metadata.name" || req.field == "metadata.namespace") continue;
    if (s.event_view) {
      if (EventFieldLabel(*s.event_view, req.field)) continue;
      return BadRequest("field label not supported: " + req.field);
    }
    if (std::find(s.info.field_labels.begin(), s.info.field_labels.end(), req.field) != s.info.field_labels.end()) {
      continue;
    }
    return BadRequest("field label not supported: " + req.field);
  }
  *ls = std::move(*l);
  *fs = std::move(*f);
  return std::nullopt;
}

}  // namespace

Reply Engine::List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) {
  if (auto f = impl_->Fault("list", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto bad = ParseSelectors(*s, opts, &ls, &fs)) return Reply::Error(*bad);
  if (!opts.resource_version_match.empty() && opts.resource_version.empty()) {
    ApiStatus st = kube::SimpleStatus(
        422, kube::reason::kInvalid,
        "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden "
        "unless resourceVersion is provided");
    st.details_group = "meta.k8s.io";
    st.details_kind = "ListOptions";
    return Reply::Error(st);
  }
  std::uint64_t list_rv = impl_->rv;
  std::string start;
  if (!opts.continue_token.empty()) {
    auto tok = DecodeContinue(opts.continue_token);
    if (!tok) return Reply::Error(BadRequest("continue key is not valid: incorrect encoded start resourceVersion"));
    if (tok->rv < impl_->compacted_rv) {
      return Reply::Error(kube::GoneStatus(
          "The provided continue parameter is too old to display a consistent list result. You can start a new list "
          "without the continue parameter."));
    }
    list_rv = tok->rv;
    start = tok->start;
  }
  const Collection& c = impl_->colls[s->coll];
  std::string prefix;
  if (s->info.resource.namespaced && !ns.empty()) prefix = std::string(ns) + "/";
  auto it = c.objects.lower_bound(std::max(prefix, start));
  Json items = Json::array();
  const bool strip = !s->info.custom;
  std::string last_key;
  bool more = false;
  std::int64_t remaining = 0;
  const bool selecting = !ls.Empty() || !fs.Empty();
  for (; it != c.objects.end() && it->first.starts_with(prefix); ++it) {
    if (!Selected(*s, *it->second.obj, ls, fs)) continue;
    if (opts.limit > 0 && static_cast<std::int64_t>(items.size()) >= opts.limit) {
      more = true;
      if (selecting) break;
      ++remaining;
      continue;
    }
    Json item = View(*s, *it->second.obj);
    if (strip) {
      item.erase("apiVersion");
      item.erase("kind");
    }
    items.push_back(std::move(item));
    last_key = it->first;
  }
  Json meta = {{"resourceVersion", std::to_string(list_rv)}};
  if (more) {
    meta["continue"] = EncodeContinue(list_rv, last_key + std::string(1, '\0'));
    if (!selecting) meta["remainingItemCount"] = remaining;
  }
  return Reply::Of(200, Json{{"kind", s->info.list_kind},
                             {"apiVersion", s->info.resource.ApiVersion()},
                             {"metadata", std::move(meta)},
                             {"items", std::move(items)}});
}

Reply Engine::Create(const kube::Resource& r, std::string_view ns, const Json& body, const WriteOptions& opts) {
  if (auto f = impl_->Fault("create", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  Json obj = body;
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  return impl_->Create(*s, ns, std::move(obj), opts);
}

namespace {

ApiStatus MissingRv(const Served& s, std::string_view name) {
  ApiStatus st = kube::SimpleStatus(422, kube::reason::kInvalid,
                                    s.info.resource.GroupResource() + " \"" + std::string(name) +
                                        "\" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be "
                                        "specified for an update");
  st.details_name = std::string(name);
  st.details_group = s.info.resource.group;
  st.details_kind = s.info.resource.resource;
  st.causes.push_back({"FieldValueInvalid", "Invalid value: 0x0: must be specified for an update",
                       "metadata.resourceVersion"});
  return st;
}

}  // namespace

// Shared by PUT and PUT /status.
static Reply UpdateImpl(Engine::Impl& impl, const kube::Resource& r, std::string_view ns, std::string_view name,
                        const Json& body, const WriteOptions& opts, bool status_only) {
  auto fault = impl.Fault("update", r.resource, true);
  if (fault && fault->code != 409) return *fault;
  std::lock_guard<std::mutex> lock(impl.mu);
  ServedPtr s = impl.Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  if (status_only && !s->info.has_status) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  Json obj = body;
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  const std::string body_name = GetStr(obj["metadata"], "name");
  if (body_name != name) {
    return Reply::Error(BadRequest("the name of the object (" + body_name + ") does not match the name on the URL (" +
                                   std::string(name) + ")"));
  }
  const std::string key = Engine::Impl::Key(*s, ns, name);
  Collection& c = impl.colls[s->coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) {
    if (s->create_on_update && !status_only) return impl.Create(*s, ns, std::move(obj), opts);
    return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  }
  const Stored cur = it->second;
  const std::string body_rv = GetStr(obj["metadata"], "resourceVersion");
  if (body_rv.empty()) {
    if (s->require_rv) return Reply::Error(MissingRv(*s, name));
  } else if (body_rv != std::to_string(cur.rv)) {
    return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  }
  if (fault) return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  const std::string body_uid = GetStr(obj["metadata"], "uid");
  const std::string cur_uid = GetStr(Meta(*cur.obj), "uid");
  if (!body_uid.empty() && body_uid != cur_uid) {
    return Reply::Error(kube::ConflictStatus(s->info.resource, name,
                                             "Precondition failed: UID in precondition: " + body_uid +
                                                 ", UID in object meta: " + cur_uid));
  }
  return impl.WriteUpdate(*s, key, cur, std::move(obj), status_only, opts);
}

Reply Engine::Update(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
                     const WriteOptions& opts) {
  return UpdateImpl(*impl_, r, ns, name, body, opts, false);
}

Reply Engine::UpdateStatus(const kube::Resource& r, std::string_view ns, std::string_view name, const Json& body,
                           const WriteOptions& opts) {
  return UpdateImpl(*impl_, r, ns, name, body, opts, true);
}

Reply Engine::Patch(const kube::Resource& r, std::string_view ns, std::string_view name, kube::PatchType type,
                    std::string_view patch, std::string_view subresource, const WriteOptions& opts) {
  auto fault = impl_->Fault("patch", r.resource, true);
  if (fault && fault->code != 409) return *fault;
  if (patch.size() > kMaxBodyBytes) {
    return Reply::Error(kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                                           "Request entity too large: limit is " + std::to_string(kMaxBodyBytes)));
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  const bool status_only = subresource == "status";
  if (!subresource.empty() && !status_only) return Reply::Error(UnknownResource(r));
  if (status_only && !s->info.has_status) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  if (type == kube::PatchType::kStrategicMerge && s->info.custom) {
    return Reply::Error(kube::SimpleStatus(
        415, kube::reason::kUnsupportedMediaType,
        "the body of the request was in an unknown format - accepted media types include: "
        "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"));
  }
  const std::string key = Impl::Key(*s, ns, name);
  Collection& c = impl_->colls[s->coll];
  auto it = c.objects.find(key);
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  const Stored cur = it->second;
  const Json current = View(*s, *cur.obj);
  PatchOutcome po;
  switch (type) {
    case kube::PatchType::kMerge: po = ApplyMergePatch(current, patch); break;
    case kube::PatchType::kJson: po = ApplyJsonPatch(current, patch); break;
    case kube::PatchType::kStrategicMerge: po = ApplyStrategicMergePatch(current, patch); break;
  }
  if (!po.ok) {
    ApiStatus st = po.status;
    if (st.code == 422) {
      st.details_name = std::string(name);
      st.details_group = s->info.resource.group;
      st.details_kind = s->info.resource.kind;
    }
    return Reply::Error(st);
  }
  Json obj = std::move(po.result);
  if (auto bad = CheckBody(*s, obj, ns)) return Reply::Error(*bad);
  if (GetStr(obj["metadata"], "name") != name) {
    return Reply::Error(BadRequest("the name of the object (" + GetStr(obj["metadata"], "name") +
                                   ") does not match the name on the URL (" + std::string(name) + ")"));
  }
  // A patch applies to the current object; only a resourceVersion written by
  // the patch itself makes it conditional.
  const std::string patched_rv = GetStr(obj["metadata"], "resourceVersion");
  if (!patched_rv.empty() && patched_rv != std::to_string(cur.rv)) {
    return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  }
  if (fault) return Reply::Error(kube::StaleConflictStatus(s->info.resource, name));
  return impl_->WriteUpdate(*s, key, cur, std::move(obj), status_only, opts);
}

Reply Engine::Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                     const kube::DeleteOptions& opts, bool dry_run) {
  if (auto f = impl_->Fault("delete", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  return impl_->DeleteLocked(*s, Impl::Key(*s, ns, name), Effective(opts.propagation), dry_run, &opts);
}

Reply Engine::DeleteCollection(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts,
                               const kube::DeleteOptions& del) {
  if (auto f = impl_->Fault("deletecollection", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto bad = ParseSelectors(*s, opts, &ls, &fs)) return Reply::Error(*bad);
  const Collection& c = impl_->colls[s->coll];
  std::string prefix;
  if (s->info.resource.namespaced && !ns.empty()) prefix = std::string(ns) + "/";
  std::vector<std::string> keys;
  for (auto it = c.objects.lower_bound(prefix); it != c.objects.end() && it->first.starts_with(prefix); ++it) {
    if (Selected(*s, *it->second.obj, ls, fs)) keys.push_back(it->first);
  }
  Json items = Json::array();
  for (const std::string& k : keys) {
    Reply rep = impl_->DeleteLocked(*s, k, Effective(del.propagation), false, nullptr);
    if (!rep.ok()) continue;
    if (GetStr(rep.body, "kind") != "Status") items.push_back(rep.body);
  }
  return Reply::Of(200, Json{{"kind", s->info.list_kind},
                             {"apiVersion", s->info.resource.ApiVersion()},
                             {"metadata", {{"resourceVersion", std::to_string(impl_->rv)}}},
                             {"items", std::move(items)}});
}

WatchReply Engine::Watch(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) {
  WatchReply out;
  if (auto f = impl_->Fault("watch", r.resource, false)) {
    out.error = *f;
    return out;
  }
  FaultConfig faults = Faults();
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) {
    out.error = Reply::Error(UnknownResource(r));
    return out;
  }
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto bad = ParseSelectors(*s, opts, &ls, &fs)) {
    out.error = Reply::Error(*bad);
    return out;
  }
  if (opts.send_initial_events && opts.resource_version_match != "NotOlderThan") {
    ApiStatus st = kube::SimpleStatus(
        422, kube::reason::kInvalid,
        "ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: sendInitialEvents requires setting "
        "resourceVersionMatch to NotOlderThan");
    st.details_group = "meta.k8s.io";
    st.details_kind = "ListOptions";
    out.error = Reply::Error(st);
    return out;
  }
  std::uint64_t from = 0;
  const bool initial = opts.resource_version.empty() || opts.resource_version == "0" || opts.send_initial_events;
  if (!opts.resource_version.empty()) {
    bool ok = false;
    from = ParseRv(opts.resource_version, &ok);
    if (!ok) {
      out.error = Reply::Error(BadRequest("resourceVersion: Invalid value: \"" + opts.resource_version +
                                          "\": must be a non-negative integer"));
      return out;
    }
  }
  const auto timeout = opts.timeout_seconds > 0 ? std::chrono::seconds(opts.timeout_seconds)
                                                : impl_->options.default_watch_timeout;
  auto sub = std::make_shared<SubImpl>(s, s->info.resource.namespaced ? std::string(ns) : std::string(), ls, fs,
                                       opts.allow_watch_bookmarks, Clock::now() + timeout, faults.watch_cut_after,
                                       impl_->options.watch_queue_limit, impl_->options.bookmark_interval,
                                       impl_->committed);
  out.subscription = sub;
  Collection& c = impl_->colls[s->coll];
  if (initial) {
    for (const auto& [key, st] : c.objects) {
      auto ev = std::make_shared<const WatchEventData>("ADDED", st.obj, st.rv);
      WatchEventPtr adapted = sub->Filter("ADDED", st.obj, nullptr, st.rv, ev);
      if (adapted) sub->Enqueue(std::move(adapted));
    }
    if (opts.send_initial_events) {
      Json o = {{"kind", s->info.resource.kind},
                {"apiVersion", s->info.resource.ApiVersion()},
                {"metadata",
                 {{"resourceVersion", std::to_string(impl_->rv)},
                  {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      sub->Enqueue(std::make_shared<const WatchEventData>("BOOKMARK", std::make_shared<const Json>(std::move(o)),
                                                          impl_->rv));
    }
  } else {
    if (from < impl_->compacted_rv) {
      ApiStatus st = kube::GoneStatus("too old resource version: " + std::to_string(from) + " (" +
                                      std::to_string(impl_->compacted_rv + 1) + ")");
      sub->Enqueue(std::make_shared<const WatchEventData>("ERROR", std::make_shared<const Json>(st.ToJson()), 0));
      sub->EndAfterQueued();
      return out;
    }
    for (const HistoryEntry& h : impl_->history) {
      if (h.rv <= from || h.coll != s->coll) continue;
      auto ev = std::make_shared<const WatchEventData>(h.type, h.obj, h.rv);
      WatchEventPtr adapted = sub->Filter(h.type, h.obj, h.old, h.rv, ev);
      if (adapted) sub->Enqueue(std::move(adapted));
    }
  }
  std::erase_if(c.watchers, [](const std::shared_ptr<SubImpl>& w) { return w->Over(); });
  c.watchers.push_back(sub);
  return out;
}

void Engine::Flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < 10000 && impl_->GcPass(); ++i) {
  }
}

void Engine::SetFaults(const FaultConfig& faults) {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  impl_->faults = faults;
}

FaultConfig Engine::Faults() const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  return impl_->faults;
}

std::int64_t Engine::RequestCount(std::string_view verb, std::string_view resource) const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  auto it = impl_->counts.find(std::string(verb) + " " + std::string(resource));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, std::int64_t> Engine::RequestCounts() const {
  std::lock_guard<std::mutex> lock(impl_->stats_mu);
  return impl_->counts;
}

std::uint64_t Engine::CurrentResourceVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->rv;
}

}  // namespace devcluster
