/*
 * Implements controllers: the stock predicates and map functions, metric registration, and the
 * reconcile loop. Start copies the registered watches and gives each informer a handler that
 * filters events with the predicates and adds the mapped requests to the work queue. It then waits
 * for every informer to sync, flushes the EnqueueOnStart requests and runs the workers until the
 * context is cancelled. Each worker reconciles one request at a time inside a RequestScope.
 * ProcessOne turns the outcome into metrics and a queue action. The shared alive_ flag lets
 * handlers left in informers ignore events once the controller is destroyed.
 */
#include "kube/controller.h"

#include <exception>

#include "support/log.h"

namespace kube {

// Only update is set, so every create and delete passes. An update with an empty old or new object
// is dropped.
Predicate GenerationChangedPredicate() {
  Predicate p;
  p.update = [](const CachedObject& o, const CachedObject& n) {
    if (!o || !n) return false;
    return o.meta->generation != n.meta->generation;
  };
  return p;
}

// Compares the whole label maps, so adding, removing or changing any label passes the update.
Predicate LabelChangedPredicate() {
  Predicate p;
  p.update = [](const CachedObject& o, const CachedObject& n) {
    if (!o || !n) return false;
    return o.meta->labels != n.meta->labels;
  };
  return p;
}

Predicate ObjectPredicate(std::function<bool(const ObjectMeta&)> f) {
  Predicate p;
  p.create = [f](const CachedObject& o) { return f(*o.meta); };
  // Updates are judged on the new object alone; the old object is ignored.
  p.update = [f](const CachedObject&, const CachedObject& n) { return f(*n.meta); };
  p.del = [f](const CachedObject& o) { return f(*o.meta); };
  return p;
}

MapFunc EnqueueObject() {
  // Yields exactly one request, for the object's own namespace and name.
  return [](const CachedObject& o) { return std::vector<Request>{{o.meta->namespace_, o.meta->name}}; };
}

MapFunc EnqueueControllerOwner(const GroupVersionKind& owner) {
  // Yields at most one request: the object's controller owner, in the object's own namespace.
  return [owner](const CachedObject& o) {
    std::vector<Request> out;
    const OwnerReference* ref = o.meta->ControllerOf();
    if (!ref || ref->kind != owner.kind) return out;
    // The version of the reference may differ from the watched one; the
    // group and kind identify the owner.
    const GroupVersionKind ref_gvk = GroupVersionKind::FromApiVersion(ref->api_version, ref->kind);
    if (ref_gvk.group != owner.group) return out;
    out.push_back({o.meta->namespace_, ref->name});
    return out;
  };
}

// Stops at the first family that fails to register and returns that error. The histogram buckets
// run from 5 ms to 60 s.
support::Result<ControllerMetrics> ControllerMetrics::Register(metrics::Registry& reg) {
  ControllerMetrics m;
  const std::vector<std::string> ctl{"controller"};
  ASSIGN_OR_RETURN(m.reconcile_total,
                   reg.GetOrAddCounter("controller_runtime_reconcile_total",
                                       "Total number of reconciliations per controller", {"controller", "result"}));
  ASSIGN_OR_RETURN(m.reconcile_errors, reg.GetOrAddCounter("controller_runtime_reconcile_errors_total",
                                                           "Total number of reconciliation errors per controller", ctl));
  ASSIGN_OR_RETURN(m.reconcile_panics, reg.GetOrAddCounter("controller_runtime_reconcile_panics_total",
                                                           "Total number of reconciliation panics per controller", ctl));
  ASSIGN_OR_RETURN(m.reconcile_time,
                   reg.GetOrAddHistogram("controller_runtime_reconcile_time_seconds",
                                         "Length of time per reconciliation per controller", ctl,
                                         {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
                                          0.7, 0.8, 0.9, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5, 6, 7, 8,
                                          9, 10, 15, 20, 25, 30, 40, 50, 60}));
  ASSIGN_OR_RETURN(m.max_concurrent, reg.GetOrAddGauge("controller_runtime_max_concurrent_reconciles",
                                                       "Maximum number of concurrent reconciles per controller", ctl));
  ASSIGN_OR_RETURN(m.active_workers,
                   reg.GetOrAddGauge("controller_runtime_active_workers",
                                     "Number of currently used workers per controller", ctl));
  return m;
}

Controller::Controller(ControllerOptions opts, ReconcileFunc reconcile)
    : opts_(std::move(opts)), reconcile_(std::move(reconcile)) {
  // A worker count of zero or below is raised to one.
  if (opts_.workers < 1) opts_.workers = 1;
  // The rate limiter is moved into the queue, so opts_.rate_limiter is empty from here on.
  queue_ = std::make_unique<WorkQueue>(opts_.name, std::move(opts_.rate_limiter), opts_.queue_metrics);
  if (opts_.metrics) {
    opts_.metrics->max_concurrent->WithLabels({opts_.name}).Set(opts_.workers);
    opts_.metrics->active_workers->WithLabels({opts_.name}).Set(0);
    // Touching each label set creates its series, so every result shows as zero before the first
    // reconcile.
    for (const char* r : {"success", "error", "requeue", "requeue_after", "panic"}) {
      opts_.metrics->reconcile_total->WithLabels({opts_.name, r});
    }
    opts_.metrics->reconcile_errors->WithLabels({opts_.name});
    opts_.metrics->reconcile_panics->WithLabels({opts_.name});
  }
}

Controller::~Controller() {
  // Cleared before the queue shuts down. Handlers still held by informers share this flag through
  // their own shared_ptr copy, so they stop enqueuing even after the controller is gone.
  alive_->store(false);
  queue_->ShutDown();
}

void Controller::Watch(Informer* informer, MapFunc map, std::vector<Predicate> predicates) {
  std::lock_guard lock(mu_);
  watches_.push_back({informer, std::move(map), std::move(predicates)});
}

void Controller::EnqueueOnStart(Request req) {
  std::lock_guard lock(mu_);
  on_start_.push_back(std::move(req));
  // Holding mu_ here and during the flush in Start means each request either is in on_start_
  // before the flush or sees started_ true. Either way it is queued exactly once.
  if (started_.load()) queue_->Add(on_start_.back());
}

void Controller::Enqueue(const Request& req) {
  // Requests arriving before start are dropped, not buffered.
  if (started_.load()) queue_->Add(req);
}

void Controller::EnqueueAll(const std::vector<Request>& reqs) {
  // Start calls this with mu_ held; it takes no lock itself.
  for (const auto& r : reqs) queue_->Add(r);
}

support::Status Controller::Start(const Context& ctx) {
  std::vector<WatchSpec> watches;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock; a Watch added after this point is never registered.
    watches = watches_;
  }
  // The handlers capture the flag and the raw queue pointer rather than `this`.
  auto alive = alive_;
  WorkQueue* q = queue_.get();
  for (const auto& w : watches) {
    auto map = w.map;
    auto preds = w.predicates;
    EventHandler h;
    h.on_add = [alive, q, map, preds](const CachedObject& o) {
      if (!alive->load()) return;
      for (const auto& p : preds) {
        if (p.create && !p.create(o)) return;
      }
      for (const auto& r : map(o)) q->Add(r);
    };
    h.on_update = [alive, q, map, preds](const CachedObject& old_obj, const CachedObject& new_obj) {
      if (!alive->load()) return;
      for (const auto& p : preds) {
        if (p.update && !p.update(old_obj, new_obj)) return;
      }
      // The old object's mapping matters too: an owner reference removed by
      // the update still names the owner that must notice.
      std::vector<Request> reqs = map(new_obj);
      // Merges the old object's requests into the new one's, skipping duplicates with a linear
      // search. For example, if the update removed an owner reference to A, map(new) is empty and
      // map(old) gives A, so A is still enqueued.
      for (const auto& r : map(old_obj)) {
        if (std::find(reqs.begin(), reqs.end(), r) == reqs.end()) reqs.push_back(r);
      }
      for (const auto& r : reqs) q->Add(r);
    };
    h.on_delete = [alive, q, map, preds](const CachedObject& o) {
      if (!alive->load()) return;
      for (const auto& p : preds) {
        if (p.del && !p.del(o)) return;
      }
      for (const auto& r : map(o)) q->Add(r);
    };
    w.informer->AddHandler(std::move(h));
  }
  for (const auto& w : watches) {
    // A failed sync while the context is done counts as a clean stop. Otherwise it is an error
    // naming the resource.
    if (!w.informer->WaitForSync(ctx)) {
      if (ctx.Done()) return support::Ok();
      return support::Fail("controller " + opts_.name + ": timed out waiting for the cache of " +
                           w.informer->kind().resource.GroupResource() + " to sync");
    }
  }
  {
    std::lock_guard lock(mu_);
    // Set together with the flush under mu_; see EnqueueOnStart.
    started_.store(true);
    EnqueueAll(on_start_);
  }
  support::Log().WithName("controller").Info("starting workers", "controller", opts_.name, "worker count",
                                            opts_.workers);
  std::vector<std::thread> workers;
  // Each worker captures `this` and its own copy of the context.
  for (int i = 0; i < opts_.workers; ++i) workers.emplace_back([this, ctx] { Worker(ctx); });
  // Blocks until the context is cancelled.
  ctx.Wait();
  // Stop intake; workers finish the reconcile they are in and exit.
  queue_->ShutDown();
  for (auto& t : workers) t.join();
  support::Log().WithName("controller").Info("all workers finished", "controller", opts_.name);
  return support::Ok();
}

void Controller::Worker(const Context& ctx) {
  // The loop ends when Get yields no request, which follows ShutDown in Start or in the
  // destructor.
  while (auto req = queue_->Get()) {
    if (opts_.metrics) opts_.metrics->active_workers->WithLabels({opts_.name}).Inc();
    ProcessOne(ctx, *req);
    if (opts_.metrics) opts_.metrics->active_workers->WithLabels({opts_.name}).Dec();
    // Done is called only after ProcessOne has already requeued, delayed or forgotten the request.
    queue_->Done(*req);
  }
}

void Controller::ProcessOne(const Context& ctx, const Request& req) {
  const auto start = Clock::now();
  // Set to a failure first, so res always holds a value even if reconcile_ throws before
  // assigning.
  support::Result<ReconcileResult> res = support::Fail("reconcile did not run");
  bool panicked = false;
  try {
    // The reconcile's requests end when the controller stops.
    RequestScope scope(ctx);
    res = reconcile_(ctx, req);
  } catch (const std::exception& e) {
    panicked = true;
    res = support::Fail(std::string("reconcile raised an exception: ") + e.what());
  } catch (...) {
    panicked = true;
    res = support::Fail("reconcile raised an unknown exception");
  }
  // The duration also covers reconciles that threw.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ControllerMetrics* m = opts_.metrics;
  if (m) m->reconcile_time->WithLabels({opts_.name}).Observe(seconds);
  auto log = support::Log().WithName("controller");
  if (!res) {
    if (m) {
      m->reconcile_errors->WithLabels({opts_.name}).Inc();
      // A panic counts in reconcile_errors, in reconcile_panics, and in reconcile_total with the
      // result "panic" instead of "error".
      m->reconcile_total->WithLabels({opts_.name, panicked ? "panic" : "error"}).Inc();
      if (panicked) m->reconcile_panics->WithLabels({opts_.name}).Inc();
    }
    log.Error(res.error(), panicked ? "Observed a panic in reconciler" : "Reconciler error", "controller", opts_.name,
              "namespace", req.namespace_, "name", req.name, "reason",
              res.error().reason.empty() ? std::string("Other") : res.error().reason);
    if (opts_.on_error) opts_.on_error(req, res.error());
    // Forget is not called on this path, so repeated failures of the same request keep growing its
    // backoff.
    queue_->AddRateLimited(req);
    return;
  }
  // A positive delay first resets the backoff with Forget, then schedules the request. A zero
  // delay takes the success path and waits for the next event.
  if (res->requeue_after > Duration::zero()) {
    if (m) m->reconcile_total->WithLabels({opts_.name, "requeue_after"}).Inc();
    queue_->Forget(req);
    queue_->AddAfter(req, res->requeue_after);
    return;
  }
  if (m) m->reconcile_total->WithLabels({opts_.name, "success"}).Inc();
  queue_->Forget(req);
}

}  // namespace kube
