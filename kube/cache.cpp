/*
 * Keeps an in-memory copy of one resource kind per Informer and hands its changes to registered
 * handlers. Each Informer's thread lists the kind page by page, swaps the result into its store
 * and emits the differences. It then watches from the list's resourceVersion, relisting when that
 * version expires and backing off on errors. Cache creates one Informer per group/resource on
 * demand, starts them with itself, and serves typed reads only after the informer has synced. The
 * store is guarded by a shared mutex, and handler calls are serialized by a separate mutex that is
 * never taken while the store lock is held.
 */
#include "kube/cache.h"

#include <random>
#include <stdexcept>

#include "support/log.h"

namespace kube {
namespace {

// Event codes passed to Emit, which chooses the handler callback from them.
constexpr int kAdd = 0, kUpdate = 1, kDelete = 2;
constexpr std::int64_t kPageSize = 500;

// Returns "" when the object, its metadata or a string resourceVersion is missing, and callers
// treat "" as "no version".
std::string RvOf(const Json& j) {
  if (!j.is_object()) return {};
  auto m = j.find("metadata");
  if (m == j.end() || !m->is_object()) return {};
  auto rv = m->find("resourceVersion");
  return rv != m->end() && rv->is_string() ? rv->get<std::string>() : std::string();
}

// Every wanted label must be present with an equal value; an empty map matches any object.
bool LabelsMatch(const ObjectMeta& m, const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    auto it = m.labels.find(k);
    if (it == m.labels.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

Informer::Informer(ApiClient& client, KindInfo kind, ByObject restrict)
    : client_(client), kind_(std::move(kind)), restrict_(std::move(restrict)) {}

Informer::~Informer() { Stop(); }

// Holding handlers_mu_ for the whole call means no Upsert, Remove or relist can emit between the
// replay and the registration, so a new handler misses no change and sees none twice.
void Informer::AddHandler(EventHandler h) {
  std::lock_guard hl(handlers_mu_);
  std::vector<CachedObject> existing;
  {
    std::shared_lock lock(store_mu_);
    for (const auto& [ns, objs] : store_) {
      for (const auto& [name, o] : objs) existing.push_back(o);
    }
  }
  if (h.on_add) {
    // Objects already in the store are replayed as adds, so a late handler starts with the same
    // view as earlier ones.
    for (const auto& o : existing) h.on_add(o);
  }
  handlers_.push_back(std::move(h));
}

void Informer::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void Informer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Stopping the open stream makes its blocking Next return, so the thread can leave WatchFrom.
    if (watch_) watch_->Stop();
  }
  cv_.notify_all();
  // The thread is not joined when Stop runs on the informer's own thread, since a thread cannot
  // join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Informer::WaitForSync(const Context& ctx, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!synced_.load()) {
    // Polls in 50 ms steps and gives up on cancellation, stop or deadline, returning whatever sync
    // state was reached by then.
    if (ctx.Done() || stopped_.load() || std::chrono::steady_clock::now() >= deadline) return synced_.load();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

bool Informer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Returns false when the wait ended because the informer was stopped, which the run loop treats
  // as the signal to exit.
  return !cv_.wait_for(lock, d, [&] { return stopped_.load(); });
}

std::string Informer::LastResourceVersion() const {
  std::lock_guard lock(mu_);
  return last_rv_;
}

void Informer::Emit(int what, const CachedObject& a, const CachedObject& b) {
  // Called with handlers_mu_ held by every caller. For updates, a is the old object and b the new
  // one.
  for (const auto& h : handlers_) {
    if (what == kAdd && h.on_add) h.on_add(a);
    if (what == kUpdate && h.on_update) h.on_update(a, b);
    if (what == kDelete && h.on_delete) h.on_delete(a);
  }
}

void Informer::Upsert(CachedObject obj) {
  CachedObject old;
  {
    std::unique_lock lock(store_mu_);
    // operator[] creates the slot if needed; an empty old value means the object is new and is
    // reported as an add.
    auto& slot = store_[obj.meta->namespace_][obj.meta->name];
    old = slot;
    slot = obj;
  }
  std::lock_guard hl(handlers_mu_);
  if (old) {
    Emit(kUpdate, old, obj);
  } else {
    Emit(kAdd, obj, {});
  }
}

// The delete is emitted even when the object was not in the store.
void Informer::Remove(const CachedObject& obj) {
  CachedObject old;
  {
    std::unique_lock lock(store_mu_);
    auto ns = store_.find(obj.meta->namespace_);
    if (ns != store_.end()) {
      auto it = ns->second.find(obj.meta->name);
      if (it != ns->second.end()) {
        old = it->second;
        ns->second.erase(it);
        if (ns->second.empty()) store_.erase(ns);
      }
    }
  }
  std::lock_guard hl(handlers_mu_);
  // The delete carries the last state the server sent.
  Emit(kDelete, obj, {});
}

support::Result<std::string> Informer::ListAndReplace() {
  ListOptions opts;
  opts.label_selector = restrict_.label_selector;
  // Lists in pages of 500, following the server's continue token until it comes back empty.
  opts.limit = kPageSize;
  std::map<std::string, std::map<std::string, CachedObject>> fresh;
  std::string rv;
  for (;;) {
    ASSIGN_OR_RETURN(Json list, client_.List(kind_.resource, restrict_.namespace_, opts));
    // The version is taken from the first page only; later pages belong to the same list.
    if (rv.empty()) rv = RvOf(list);
    auto items = list.find("items");
    if (items != list.end() && items->is_array()) {
      for (const Json& item : *items) {
        auto decoded = kind_.decode(item);
        if (!decoded) {
          support::Log().WithName("informer").Error(decoded.error(), "dropping an object that does not decode",
                                                  "resource", kind_.resource.GroupResource());
          continue;
        }
        // The meta pointer is obtained from the decoded object, so CachedObject carries both.
        const ObjectMeta* meta = &kind_.meta(decoded->get());
        fresh[meta->namespace_][meta->name] = CachedObject{std::move(*decoded), meta};
      }
    }
    std::string cont;
    if (auto m = list.find("metadata"); m != list.end() && m->is_object()) {
      if (auto c = m->find("continue"); c != m->end() && c->is_string()) cont = c->get<std::string>();
    }
    if (cont.empty()) break;
    opts.continue_token = cont;
  }
  // Swap the new state in at once, then tell handlers what changed, so a
  // reader never sees a half-listed cache.
  std::vector<std::pair<CachedObject, CachedObject>> updates;
  std::vector<CachedObject> adds, deletes;
  {
    std::unique_lock lock(store_mu_);
    for (const auto& [ns, objs] : fresh) {
      auto old_ns = store_.find(ns);
      for (const auto& [name, o] : objs) {
        if (old_ns != store_.end()) {
          auto it = old_ns->second.find(name);
          if (it != old_ns->second.end()) {
            // A name kept across lists counts as an update only when its resourceVersion changed;
            // unchanged objects emit nothing.
            if (it->second.meta->resource_version != o.meta->resource_version) updates.emplace_back(it->second, o);
            continue;
          }
        }
        adds.push_back(o);
      }
    }
    for (const auto& [ns, objs] : store_) {
      auto new_ns = fresh.find(ns);
      for (const auto& [name, o] : objs) {
        if (new_ns == fresh.end() || !new_ns->second.count(name)) deletes.push_back(o);
      }
    }
    store_ = std::move(fresh);
  }
  std::lock_guard hl(handlers_mu_);
  // Deletes go out first, then updates, then adds.
  for (const auto& o : deletes) Emit(kDelete, o, {});
  for (const auto& [a, b] : updates) Emit(kUpdate, a, b);
  for (const auto& o : adds) Emit(kAdd, o, {});
  return rv;
}

support::Status Informer::WatchFrom(std::string& rv, std::size_t& events) {
  // The timeout is randomized to 300 to 599 seconds so that many watches do not all reconnect at
  // the same moment.
  static thread_local std::mt19937 rng{std::random_device{}()};
  ListOptions opts;
  opts.label_selector = restrict_.label_selector;
  opts.resource_version = rv;
  opts.allow_watch_bookmarks = true;
  opts.timeout_seconds = 300 + static_cast<std::int64_t>(rng() % 300);
  ASSIGN_OR_RETURN(std::unique_ptr<WatchStream> w, client_.Watch(kind_.resource, restrict_.namespace_, opts));
  {
    std::lock_guard lock(mu_);
    // If Stop ran before the stream was stored it could not stop it, so the stream is dropped here
    // and nothing is watched.
    if (stopped_) return support::Ok();
    watch_ = std::move(w);
  }
  support::Status result;
  for (;;) {
    auto ev = watch_->Next();
    if (!ev) {
      result = support::Fail(std::move(ev).error());
      break;
    }
    if (!ev->has_value()) break;  // ended or stopped
    ++events;
    WatchEvent& e = **ev;
    // An ERROR event ends the watch with its code (500 if absent), message and reason, which Run
    // inspects with IsGone.
    if (e.type == "ERROR") {
      ApiStatus st;
      const Json& o = e.object;
      const int code = o.is_object() && o.contains("code") && o["code"].is_number_integer() ? o["code"].get<int>() : 500;
      std::string msg = o.is_object() && o.contains("message") && o["message"].is_string()
                            ? o["message"].get<std::string>()
                            : "watch error";
      std::string why = o.is_object() && o.contains("reason") && o["reason"].is_string() ? o["reason"].get<std::string>()
                                                                                          : "";
      result = support::Fail(msg, code, why);
      break;
    }
    const std::string new_rv = RvOf(e.object);
    if (e.type == "BOOKMARK") {
      // Bookmarks carry no object change; they only advance the version to resume from.
      if (!new_rv.empty()) rv = new_rv;
    } else if (e.type == "ADDED" || e.type == "MODIFIED" || e.type == "DELETED") {
      auto decoded = kind_.decode(e.object);
      if (!decoded) {
        support::Log().WithName("informer").Error(decoded.error(), "dropping an object that does not decode",
                                                  "resource", kind_.resource.GroupResource());
      } else {
        const ObjectMeta* meta = &kind_.meta(decoded->get());
        CachedObject obj{std::move(*decoded), meta};
        if (e.type == "DELETED") {
          Remove(obj);
        } else {
          Upsert(std::move(obj));
        }
      }
      // The version advances even when the object failed to decode, so that event is not delivered
      // again after a reconnect.
      if (!new_rv.empty()) rv = new_rv;
    }
    std::lock_guard lock(mu_);
    // Published for LastResourceVersion after each event; rv itself is shared with Run by
    // reference.
    last_rv_ = rv;
  }
  std::lock_guard lock(mu_);
  watch_.reset();
  return result;
}

void Informer::Run() {
  // Retry delays double from 100 ms up to 30 s: 100, 200, 400 ms and so on, then 30000 once
  // doubling would pass it.
  std::chrono::milliseconds backoff(100);
  const std::chrono::milliseconds max_backoff(30000);
  std::string rv;
  bool need_list = true;
  while (!stopped_.load()) {
    if (need_list) {
      auto listed = ListAndReplace();
      if (!listed) {
        const support::Error& err = listed.error();
        if (err.code == 404) {
          // The kind is not served (yet): reads answer NoMatch, and the
          // informer keeps checking so a later install is picked up.
          if (installed_.exchange(false)) {
            support::Log().WithName("informer").Info("resource is not served; reads fail until it is installed",
                                                     "resource", kind_.resource.GroupResource());
          }
          // Marked synced so that WaitForSync and ReadyInformer do not block on a kind that does
          // not exist; reads fail through installed_ instead.
          synced_.store(true);
          cv_.notify_all();
          if (!Sleep(std::chrono::seconds(10))) break;
          continue;
        }
        support::Log().WithName("informer").Error(err, "list failed", "resource", kind_.resource.GroupResource());
        if (!Sleep(backoff)) break;
        backoff = std::min(backoff * 2, max_backoff);
        continue;
      }
      installed_.store(true);
      rv = *listed;
      {
        std::lock_guard lock(mu_);
        last_rv_ = rv;
      }
      synced_.store(true);
      cv_.notify_all();
      need_list = false;
    }
    const auto started = std::chrono::steady_clock::now();
    std::size_t events = 0;
    auto st = WatchFrom(rv, events);
    if (stopped_.load()) break;
    if (!st) {
      if (IsGone(st.error())) {
        // The version left the server's window: relist, and the diff
        // against the store delivers every change missed meanwhile.
        need_list = true;
        continue;
      }
      support::Log().WithName("informer").Error(st.error(), "watch failed", "resource",
                                                kind_.resource.GroupResource());
      // A 404 on the watch forces a relist, which takes the not-served path if the kind is gone.
      if (st.error().code == 404) need_list = true;
      if (!Sleep(backoff)) break;
      backoff = std::min(backoff * 2, max_backoff);
      continue;
    }
    // A clean end: re-watch from the last version. A stream that ended at
    // once without an event is backed off so a misbehaving server is not
    // hammered.
    if (events == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
      if (!Sleep(backoff)) break;
      backoff = std::min(backoff * 2, max_backoff);
    } else {
      // Only a watch that delivered events or lasted at least a second resets the delay.
      backoff = std::chrono::milliseconds(100);
    }
  }
}

support::Result<CachedObject> Informer::Get(std::string_view ns, std::string_view name) const {
  if (!installed_.load()) return support::Fail(NoMatchError(kind_.resource.Gvk()));
  // Cluster-scoped objects are stored under "", so any namespace the caller passes is ignored for
  // them.
  const std::string key_ns = kind_.resource.namespaced ? std::string(ns) : std::string();
  std::shared_lock lock(store_mu_);
  auto n = store_.find(key_ns);
  if (n != store_.end()) {
    auto it = n->second.find(std::string(name));
    if (it != n->second.end()) return it->second;
  }
  return NotFoundStatus(kind_.resource, name).ToError();
}

support::Result<std::vector<CachedObject>> Informer::List(std::string_view ns,
                                                          const std::map<std::string, std::string>& labels) const {
  if (!installed_.load()) return support::Fail(NoMatchError(kind_.resource.Gvk()));
  std::vector<CachedObject> out;
  std::shared_lock lock(store_mu_);
  auto add_ns = [&](const std::map<std::string, CachedObject>& objs) {
    for (const auto& [name, o] : objs) {
      if (LabelsMatch(*o.meta, labels)) out.push_back(o);
    }
  };
  // An empty namespace, or a cluster-scoped kind, searches every namespace in the store.
  if (ns.empty() || !kind_.resource.namespaced) {
    for (const auto& [n, objs] : store_) add_ns(objs);
  } else if (auto it = store_.find(std::string(ns)); it != store_.end()) {
    add_ns(it->second);
  }
  return out;
}

std::size_t Informer::Size() const {
  std::shared_lock lock(store_mu_);
  std::size_t n = 0;
  for (const auto& [ns, objs] : store_) n += objs.size();
  return n;
}

// ---- Cache ----

Cache::Cache(ApiClient& client, const Scheme& scheme, CacheOptions opts)
    : client_(client), scheme_(scheme), opts_(std::move(opts)) {}

Cache::~Cache() { Stop(); }

support::Result<Informer*> Cache::GetInformer(const Resource& r) {
  const KindInfo* kind = scheme_.FindResource(r);
  if (!kind) return support::Fail(NoMatchError(r.Gvk()));
  // Informers are keyed by group and resource, so versions of the same resource share one
  // informer.
  const std::string key = r.GroupResource();
  std::lock_guard lock(mu_);
  auto& slot = informers_[key];
  if (!slot) {
    ByObject restrict;
    if (auto it = opts_.by_object.find(key); it != opts_.by_object.end()) {
      restrict = it->second;
    } else {
      restrict.namespace_ = opts_.default_namespace;
    }
    // A cluster-scoped kind is never listed within a namespace, even when a namespace came from
    // the options.
    if (!kind->resource.namespaced) restrict.namespace_.clear();
    slot = std::make_unique<Informer>(client_, *kind, restrict);
    // An informer created after Cache::Start starts at once; earlier ones wait for Start.
    if (started_) slot->Start();
  }
  return slot.get();
}

support::Result<Informer*> Cache::GetInformer(const GroupVersionKind& gvk) {
  ASSIGN_OR_RETURN(Resource r, scheme_.ResourceFor(gvk));
  return GetInformer(r);
}

void Cache::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  for (auto& [k, inf] : informers_) inf->Start();
}

void Cache::Stop() {
  // Cancelling first ends any ReadyInformer wait on ctx_ before the informers are stopped.
  ctx_.Cancel();
  std::lock_guard lock(mu_);
  for (auto& [k, inf] : informers_) inf->Stop();
}

bool Cache::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool Cache::WaitForCacheSync(const Context& ctx) {
  // Pointers are copied under the lock and waited on without it, so GetInformer is not blocked
  // during the waits.
  std::vector<Informer*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, inf] : informers_) all.push_back(inf.get());
  }
  for (Informer* inf : all) {
    if (!inf->WaitForSync(ctx)) return false;
  }
  return true;
}

support::Result<Informer*> Cache::ReadyInformer(const Resource& r, const std::type_info& type) {
  ASSIGN_OR_RETURN(Informer * inf, GetInformer(r));
  // Rejects a read whose object type differs from the type the kind was registered with, and also
  // a kind with no registered type.
  if (!inf->kind().type || *inf->kind().type != type) {
    return support::Fail("cache: " + r.GroupResource() + " is registered with another object type");
  }
  if (!inf->HasSynced()) {
    if (!Started()) return support::Fail("cache for " + r.GroupResource() + " is not started");
    // Waits at most 30 s. On timeout the error is 503 with reason ServiceUnavailable, which
    // callers can treat as retryable.
    if (!inf->WaitForSync(ctx_, std::chrono::seconds(30))) {
      return support::Fail("timed out waiting for the cache of " + r.GroupResource() + " to sync", 503,
                           std::string(reason::kServiceUnavailable));
    }
  }
  return inf;
}

support::Result<std::shared_ptr<const Unstructured>> Cache::GetUnstructured(const GroupVersionKind& gvk,
                                                                            std::string_view ns,
                                                                            std::string_view name) {
  ASSIGN_OR_RETURN(Resource r, scheme_.ResourceFor(gvk));
  ASSIGN_OR_RETURN(Informer * inf, ReadyInformer(r, typeid(Unstructured)));
  ASSIGN_OR_RETURN(CachedObject o, inf->Get(ns, name));
  return o.As<Unstructured>();
}

support::Result<std::vector<std::shared_ptr<const Unstructured>>> Cache::ListUnstructured(
    const GroupVersionKind& gvk, std::string_view ns, const std::map<std::string, std::string>& labels) {
  ASSIGN_OR_RETURN(Resource r, scheme_.ResourceFor(gvk));
  ASSIGN_OR_RETURN(Informer * inf, ReadyInformer(r, typeid(Unstructured)));
  ASSIGN_OR_RETURN(std::vector<CachedObject> objs, inf->List(ns, labels));
  std::vector<std::shared_ptr<const Unstructured>> out;
  for (auto& o : objs) out.push_back(o.As<Unstructured>());
  return out;
}

}  // namespace kube
