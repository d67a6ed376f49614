// File: events.h
//
// The event recorder of the events.k8s.io/v1 API. Recording only queues the
// event; a background thread writes it with its own rate limit, so a
// reconcile is never blocked or failed by events. A repeat of the same event
// (type, action, reason, reporting controller and instance, regarding and
// related) within 6 minutes becomes a `series` count on the first event
// object instead of a new object. Failed writes are logged and dropped; so
// is an event whose write raised an exception, which never ends the sender.
//
//   kube::EventRecorder& rec = mgr.GetEventRecorderFor("tavrin-operator");
//   rec.Eventf(kube::ReferenceTo(session, res), std::nullopt, "Normal", "Created", "Create",
//              "created sandbox " + name);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kube/client.h"
#include "kube/kinds.h"
#include "kube/workqueue.h"
#include "support/clock.h"

namespace kube {

inline constexpr std::string_view kEventTypeNormal = "Normal";
inline constexpr std::string_view kEventTypeWarning = "Warning";
// The longest note the API accepts, in bytes.
inline constexpr std::size_t kMaxEventNoteBytes = 1024;

// A reference to `meta` of kind `r`.
ObjectReference ReferenceTo(const ObjectMeta& meta, const Resource& r);

struct EventRecorderOptions {
  std::string reporting_controller;  // "tavrin-operator"
  std::string reporting_instance;    // default: <controller>-<hostname>
  double qps = 10;                   // writes per second
  int burst = 25;
  std::size_t queue_limit = 1000;    // events beyond it are dropped
  std::chrono::seconds series_window{360};
  // Event times (wall) and series windows (steady); null: the real clock.
  // It must outlive the recorder.
  const support::Clock* clock = nullptr;
};

class EventRecorder {
 public:
  EventRecorder(ApiClient& api, EventRecorderOptions opts);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Queues one event and returns at once. `type` is "Normal" or "Warning";
  // the note is cut to kMaxEventNoteBytes as the API requires, at a
  // character boundary.
  void Eventf(const ObjectReference& regarding, const std::optional<ObjectReference>& related, std::string_view type,
              std::string_view reason, std::string_view action, std::string_view note);

  // Waits until the queue is empty or `timeout` passes (tests, shutdown).
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the sender; queued events are dropped.
  void Stop();

  // Events left out: queue overflow, queued at a stop, or a write that
  // raised an exception.
  std::size_t Dropped() const;

 private:
  struct Pending {
    Event event;
    std::string key;
  };
  struct Series {
    std::string name;
    std::string namespace_;
    std::int32_t count = 1;
    support::Clock::SteadyTime last{};
  };
  void Loop();
  void Send(Pending p);

  ApiClient& api_;
  EventRecorderOptions opts_;
  TokenBucket limiter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::size_t dropped_ = 0;
  std::map<std::string, Series> series_;  // sender thread only
  std::thread thread_;
};

}  // namespace kube
