// Watches: subscriptions with their selectors, queues, bookmarks and
// time-outs, the bounded event history they resume from, and `Emit`, which
// records each change and hands it to the watchers of its collection.
#include <algorithm>

#include "devcluster/engine_internal.h"

namespace devcluster {

WatchEventData::WatchEventData(std::string type, std::shared_ptr<const Json> object, std::uint64_t rv)
    : type_(std::move(type)), object_(std::move(object)), rv_(rv) {}

// Serializes the event on first use and caches the text. call_once makes concurrent readers of a
// shared event wait for a single serialization. The dump is compact, keeps non-ASCII characters
// and replaces invalid UTF-8 instead of throwing.
const std::string& WatchEventData::Line() const {
  std::call_once(once_, [this] {
    line_ = "{\"type\":\"" + type_ + "\",\"object\":" + object_->dump(-1, ' ', false, Json::error_handler_t::replace) +
            "}";
  });
  return line_;
}

// ---------------------------------------------------------------------------
// Subscriptions

SubImpl::SubImpl(ServedPtr served, std::string ns, kube::LabelSelector ls, kube::FieldSelector fs, bool bookmarks,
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

bool SubImpl::Matches(const Json& obj) const {
  // An empty ns_ (all namespaces, or a cluster-scoped resource) skips the namespace test before
  // the selectors are applied.
  if (namespaced_ && !ns_.empty() && !SameString(Meta(obj), "namespace", ns_)) return false;
  return Selected(*served_, obj, ls_, fs_);
}

// A false return means the subscription takes no more events, and Emit then drops it from the
// watcher list.
bool SubImpl::Enqueue(WatchEventPtr ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || ended_ || cut_) return false;
  // Example: with limit_ 3 and three events unread, a fourth is refused and the stream closes once
  // those three are read.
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

// Returns null when this watcher should not see the change, the shared `common` event when nothing
// about it differs, or a new event with another type or a converted object.
WatchEventPtr SubImpl::Filter(const std::string& type, const std::shared_ptr<const Json>& obj,
                              const std::shared_ptr<const Json>& old, std::uint64_t rv, const WatchEventPtr& common) {
  const bool now_match = Matches(*obj);
  std::string out_type = type;
  // Example: with a label selector, a MODIFIED whose old object matched but whose new one does not
  // becomes DELETED for this watcher, and the reverse becomes ADDED.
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
  // `common` can be shared only when the type is unchanged and the object is already in this
  // watcher's apiVersion; resources served with event_view always get an object converted by View.
  const bool version_ok = !served_->event_view && SameString(*obj, "apiVersion", api_version_);
  if (out_type == type && version_ok) return common;
  std::shared_ptr<const Json> o = obj;
  if (!version_ok) o = std::make_shared<const Json>(View(*served_, *obj));
  return std::make_shared<WatchEventData>(out_type, std::move(o), rv);
}

// Unlike Stop, queued events are still handed out; Next reports closed only after the queue is
// empty.
void SubImpl::EndAfterQueued() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Subscription::Poll SubImpl::Next(std::chrono::milliseconds timeout, WatchEventPtr* out) {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point call_deadline = Clock::now() + timeout;
  while (true) {
    // Order of the loop: stop or cut closes at once, then queued events, then the end of the
    // stream, the watch deadline, a due bookmark, and last this call's own timeout.
    if (stopped_ || cut_) return Poll::kClosed;
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      last_sent_ = Clock::now();
      // cut_after_ comes from the fault configuration: after that many events, the next call
      // reports closed even if events remain queued.
      if (cut_after_ > 0 && ++handed_ >= cut_after_) cut_ = true;
      return Poll::kEvent;
    }
    if (ended_) return Poll::kClosed;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) return Poll::kClosed;
    // An idle watch gets a bookmark carrying the last committed resourceVersion so the client can
    // resume from it; sending it resets the bookmark timer like a real event.
    if (bookmarks_ && now >= last_sent_ + bookmark_interval_) {
      Json o = {{"kind", kind_}, {"apiVersion", api_version_},
                {"metadata", {{"resourceVersion", std::to_string(committed_->load())}}}};
      *out = std::make_shared<WatchEventData>("BOOKMARK", std::make_shared<const Json>(std::move(o)),
                                              committed_->load());
      last_sent_ = now;
      return Poll::kEvent;
    }
    if (now >= call_deadline) return Poll::kTimeout;
    // Sleeps until the earliest of this call's timeout, the watch deadline and the next bookmark;
    // Enqueue signals only while waiting_ is set.
    Clock::time_point until = std::min(call_deadline, deadline_);
    if (bookmarks_) until = std::min(until, last_sent_ + bookmark_interval_);
    waiting_ = true;
    cv_.wait_until(lock, until);
    waiting_ = false;
  }
}

void SubImpl::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool SubImpl::Over() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_ || ended_ || cut_;
}

// Records the change in history and drops entries beyond history_limit or older than history_age.
// The newest dropped rv becomes compacted_rv, below which watches get a Gone error. Each watcher
// then filters the event, and a watcher is removed when it refuses the event or, when it is not
// interested, once it is already over. committed is updated last, so bookmarks do not name a
// version before its event has been offered.
void Engine::Impl::Emit(const std::string& coll_key, Collection& c, const std::string& type,
                        std::shared_ptr<const Json> obj, std::shared_ptr<const Json> old, std::uint64_t at_rv) {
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

WatchReply Engine::Watch(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) {
  WatchReply out;
  // Fault injection and the fault settings are read before the engine lock is taken.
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
  // No version, version 0 or sendInitialEvents means replaying the current objects as ADDED.
  // Otherwise only the history after `from` is replayed.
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
  // A non-positive timeoutSeconds falls back to the engine's default watch timeout.
  const auto timeout = opts.timeout_seconds > 0 ? std::chrono::seconds(opts.timeout_seconds)
                                                : impl_->options.default_watch_timeout;
  // Cluster-scoped resources ignore the request namespace, so Matches never filters them by it.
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
    // The bookmark with the initial-events-end annotation tells the client the replay is done; it
    // is enqueued even when bookmarks were not requested.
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
    // Example: with compacted_rv 40, a watch from 39 gets an ERROR event reading "too old resource
    // version: 39 (41)", and the stream ends after it.
    if (from < impl_->compacted_rv) {
      ApiStatus st = kube::GoneStatus("too old resource version: " + std::to_string(from) + " (" +
                                      std::to_string(impl_->compacted_rv + 1) + ")");
      sub->Enqueue(std::make_shared<const WatchEventData>("ERROR", std::make_shared<const Json>(st.ToJson()), 0));
      sub->EndAfterQueued();
      return out;
    }
    for (const HistoryEntry& h : impl_->history) {
      // Entries of other collections, and those at or before `from`, are skipped; the stored old
      // object lets Filter apply selector transitions.
      if (h.rv <= from || h.coll != s->coll) continue;
      auto ev = std::make_shared<const WatchEventData>(h.type, h.obj, h.rv);
      WatchEventPtr adapted = sub->Filter(h.type, h.obj, h.old, h.rv, ev);
      if (adapted) sub->Enqueue(std::move(adapted));
    }
  }
  // Finished subscriptions are pruned, and the new one joins the watcher list only after its
  // replay has been queued.
  std::erase_if(c.watchers, [](const std::shared_ptr<SubImpl>& w) { return w->Over(); });
  c.watchers.push_back(sub);
  return out;
}

}  // namespace devcluster
