// File: controller.h
//
// Controllers: a work queue of Requests fed by watches, drained by N workers
// that call the reconciler. A reconcile returns a requeue delay or an error;
// an error requeues with per-key exponential backoff (5 ms doubling to
// 1000 s) under an overall 10 qps bucket. An exception escaping a reconcile
// is caught, logged and counted as an error, and the worker goes on. Each
// reconcile runs in a RequestScope of the controller's context: when the
// controller stops, its requests in flight end with reason "Canceled".
//
// Watches map an object event to requests:
//   - the primary kind enqueues the object itself;
//   - an owned kind enqueues its controller owner (ownerReferences with
//     controller=true whose group and kind are the primary kind's);
//   - a mapped watch runs a function that returns any list of requests.
// Predicates filter events before mapping (GenerationChanged drops updates
// that changed only status or metadata).
//
// Controllers are built with kube::Builder (builder.h) and run by the
// manager; their Start blocks until the context is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/cache.h"
#include "kube/context.h"
#include "kube/metrics.h"
#include "kube/workqueue.h"
#include "support/result.h"

namespace kube {

// What a reconcile asks for when it succeeds.
struct ReconcileResult {
  Duration requeue_after = Duration::zero();  // > 0: reconcile again after this delay

  static ReconcileResult AwaitChange() { return {}; }
  static ReconcileResult Requeue(Duration d) { return {d}; }
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual support::Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

using ReconcileFunc = std::function<support::Result<ReconcileResult>(const Context&, const Request&)>;

// An event filter; an unset member lets its events through.
struct Predicate {
  std::function<bool(const CachedObject&)> create;
  std::function<bool(const CachedObject& old_obj, const CachedObject& new_obj)> update;
  std::function<bool(const CachedObject&)> del;
};

// Passes updates whose metadata.generation changed (spec edits), and every
// create and delete.
Predicate GenerationChangedPredicate();
// Passes updates whose labels changed.
Predicate LabelChangedPredicate();
// Passes events of objects for which `f` holds (on the new object for updates).
Predicate ObjectPredicate(std::function<bool(const ObjectMeta&)> f);

using MapFunc = std::function<std::vector<Request>(const CachedObject&)>;

// Enqueues the object itself.
MapFunc EnqueueObject();
// Enqueues the controller owner when it is of `owner` group and kind.
MapFunc EnqueueControllerOwner(const GroupVersionKind& owner);

// The controller-runtime metrics of controllers, registered once per registry.
struct ControllerMetrics {
  metrics::CounterFamily* reconcile_total = nullptr;     // {controller,result}
  metrics::CounterFamily* reconcile_errors = nullptr;    // {controller}
  metrics::CounterFamily* reconcile_panics = nullptr;    // {controller}
  metrics::HistogramFamily* reconcile_time = nullptr;    // {controller}
  metrics::GaugeFamily* active_workers = nullptr;        // {controller}
  metrics::GaugeFamily* max_concurrent = nullptr;        // {controller}

  static support::Result<ControllerMetrics> Register(metrics::Registry& registry);
};

struct ControllerOptions {
  std::string name;
  int workers = 1;
  std::unique_ptr<RateLimiter> rate_limiter;  // default: DefaultControllerRateLimiter()
  const ControllerMetrics* metrics = nullptr;
  const QueueMetrics* queue_metrics = nullptr;
  bool need_leader_election = true;
  // Called with every reconcile error (after counting), e.g. for metrics by
  // reason kept by the caller.
  std::function<void(const Request&, const support::Error&)> on_error;
};

class Controller {
 public:
  Controller(ControllerOptions opts, ReconcileFunc reconcile);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Adds a watch, taking effect when the controller starts: events of
  // `informer` passing every predicate are mapped to requests.
  void Watch(Informer* informer, MapFunc map, std::vector<Predicate> predicates = {});
  // Enqueues `req` once the controller has started and its caches synced
  // (on the leader, for leader-elected controllers).
  void EnqueueOnStart(Request req);
  // Enqueues `req` now (ignored before start and after stop).
  void Enqueue(const Request& req);

  // Registers the watches, waits for their informers to sync, runs the
  // workers until `ctx` is cancelled, then stops intake and waits for the
  // running reconciles. Fails when the caches cannot sync.
  support::Status Start(const Context& ctx);

  const std::string& name() const { return opts_.name; }
  bool NeedLeaderElection() const { return opts_.need_leader_election; }
  WorkQueue& queue() { return *queue_; }

 private:
  struct WatchSpec {
    Informer* informer;
    MapFunc map;
    std::vector<Predicate> predicates;
  };
  void Worker(const Context& ctx);
  void ProcessOne(const Context& ctx, const Request& req);
  void EnqueueAll(const std::vector<Request>& reqs);

  ControllerOptions opts_;
  ReconcileFunc reconcile_;
  std::unique_ptr<WorkQueue> queue_;
  std::mutex mu_;
  std::vector<WatchSpec> watches_;
  std::vector<Request> on_start_;
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kube
