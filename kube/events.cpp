/*
 * Queues events from any thread and writes them to the API from one background thread, folding
 * repeats into a `series` count on the first event object. Eventf builds the event and its
 * identity key without the lock, then appends it under `mu_`. Loop takes one entry at a time and
 * waits on the token bucket and Send with the lock released. `mu_` guards the queue, `busy_`,
 * `stopped_` and `dropped_`, while `series_` is touched only inside Send on the sender thread.
 * Flush and Loop meet on the same condition variable. The thread captures `this`, so Stop (also
 * run by the destructor) must join it before the members go away.
 */
#include "kube/events.h"

#include <unistd.h>

#include <cstdio>

#include "kube/errors.h"
#include "support/format.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace kube {
namespace {

std::string Hostname() {
  char host[256] = {};
  // Passing one byte less than the array keeps its last byte zero, so the result is terminated
  // even when a long name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return "unknown";
  return host;
}

// The resource version and field path are left out of the key, so events about the same object at
// a newer resource version still continue one series.
std::string RefKey(const ObjectReference& r) {
  return r.api_version + "|" + r.kind + "|" + r.namespace_ + "|" + r.name + "|" + r.uid;
}

}  // namespace

ObjectReference ReferenceTo(const ObjectMeta& meta, const Resource& r) {
  ObjectReference ref;
  ref.api_version = r.ApiVersion();
  ref.kind = r.kind;
  ref.namespace_ = meta.namespace_;
  ref.name = meta.name;
  ref.uid = meta.uid;
  ref.resource_version = meta.resource_version;
  return ref;
}

// `limiter_` reads `opts_` after it has been moved in; this relies on `opts_` being declared
// before `limiter_`.
EventRecorder::EventRecorder(ApiClient& api, EventRecorderOptions opts)
    : api_(api), opts_(std::move(opts)), limiter_(opts_.qps, opts_.burst) {
  // For example controller "tavrin-operator" on host "node1" reports as "tavrin-operator-node1".
  if (opts_.reporting_instance.empty()) opts_.reporting_instance = opts_.reporting_controller + "-" + Hostname();
  // The thread starts last, once every member it uses is ready.
  thread_ = std::thread([this] { Loop(); });
}

EventRecorder::~EventRecorder() { Stop(); }

// Loop returns as soon as it wakes and sees `stopped_`, so queued events are never sent. A send
// already in progress finishes before `join` returns. A second call only sets the flag again,
// because the joined thread is no longer joinable.
void EventRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t EventRecorder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void EventRecorder::Eventf(const ObjectReference& regarding, const std::optional<ObjectReference>& related,
                           std::string_view type, std::string_view reason, std::string_view action,
                           std::string_view note) {
  Pending p;
  Event& e = p.event;
  e.regarding = regarding;
  e.related = related;
  e.type = std::string(type);
  e.reason = std::string(reason);
  e.action = std::string(action);
  e.note = std::string(support::Utf8Prefix(note, kMaxEventNoteBytes));
  e.reporting_controller = opts_.reporting_controller;
  e.reporting_instance = opts_.reporting_instance;
  // The key joins every identity field. Two events differing only in note, or a later repeat of
  // the same event, share a key and so share a series.
  p.key = e.type + "|" + e.action + "|" + e.reason + "|" + e.reporting_controller + "|" + e.reporting_instance + "|" +
          RefKey(regarding) + "|" + (related ? RefKey(*related) : "");
  std::lock_guard lock(mu_);
  // With the default limit of 1000, the 1001st event still waiting is counted and discarded; after
  // Stop every new event is.
  if (stopped_ || queue_.size() >= opts_.queue_limit) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(p));
  cv_.notify_all();
}

bool EventRecorder::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // `busy_` matters because Loop pops an entry before writing it: the queue is already empty while
  // the last event is still being sent. Returns false only on timeout.
  return cv_.wait_for(lock, timeout, [&] { return (queue_.empty() && !busy_) || stopped_; });
}

void EventRecorder::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
    // The stop check comes before the pop, so entries still queued at a stop are abandoned rather
    // than sent.
    if (stopped_) return;
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    // `busy_` is set before the unlock so a Flush waking in between does not see an idle, empty
    // recorder.
    busy_ = true;
    lock.unlock();
    // The rate-limit wait runs without the lock, so Eventf never blocks behind it.
    limiter_.Wait();
    // Events carry user text; nothing in one may end the sender (and with
    // it the process).
    bool failed = false;
    try {
      Send(std::move(p));
    } catch (const std::exception& e) {
      failed = true;
      support::Log().WithName("events").Error(support::Error(e.what()), "unable to write event");
    } catch (...) {
      failed = true;
      support::Log().WithName("events").Error(support::Error("unknown exception"), "unable to write event");
    }
    lock.lock();
    // Only exceptions count here; API errors returned by Send are logged there and not counted.
    if (failed) ++dropped_;
    busy_ = false;
    cv_.notify_all();
  }
}

void EventRecorder::Send(Pending p) {
  const Resource& res = Event::GetResource();
  const support::Clock& clock = support::ClockOr(opts_.clock);
  const auto now = clock.SteadyNow();
  const std::string now_text = support::FormatMicroTime(clock.Now());
  auto log = support::Log().WithName("events");
  // Forget series that ended.
  for (auto it = series_.begin(); it != series_.end();) {
    // Series age is measured on the steady clock from their last successful write, so each repeat
    // extends its window.
    if (now - it->second.last > opts_.series_window) {
      it = series_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = series_.find(p.key); it != series_.end()) {
    Series& s = it->second;
    const std::int32_t count = s.count + 1;
    // For a series at count 3, the merge patch sets count 4 and the current time, and the local
    // count becomes 4 only if the patch succeeds.
    const Json patch = {{"series", {{"count", count}, {"lastObservedTime", now_text}}}};
    auto r = api_.Patch(res, s.namespace_, s.name, PatchType::kMerge, patch);
    if (r) {
      s.count = count;
      s.last = now;
      return;
    }
    // Any error other than NotFound keeps the series and loses only this repeat.
    if (!IsNotFound(r.error())) {
      log.Error(r.error(), "unable to update event series", "event", s.namespace_ + "/" + s.name);
      return;
    }
    // Erasing here makes the code below create a fresh event object for this repeat.
    series_.erase(it);  // the event is gone: start a new one
  }
  Event& e = p.event;
  // A regarding object with no namespace gets its event in "default".
  e.metadata.namespace_ = e.regarding.namespace_.empty() ? "default" : e.regarding.namespace_;
  // Named after the real time, which tells events apart also when the
  // clock of the recorder stands still.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%llx", static_cast<unsigned long long>(nanos));
  e.metadata.name = (e.regarding.name.empty() ? std::string("event") : e.regarding.name) + suffix;
  e.event_time = now_text;
  auto r = api_.Create(res, e.metadata.namespace_, Json(e));
  if (!r) {
    log.Error(r.error(), "unable to write event", "reason", e.reason, "regarding",
              e.regarding.namespace_ + "/" + e.regarding.name);
    return;
  }
  // A series begins only after a successful create, so a failed create lets the next repeat try a
  // new object again.
  series_[p.key] = Series{e.metadata.name, e.metadata.namespace_, 1, now};
}

}  // namespace kube
