/*
 * Turns the Builder's collected settings into a Controller. Complete checks that the combination
 * is usable, derives a name, and builds the options from the builder's fields and the manager's
 * metrics. It then asks the manager's cache for one informer per watched kind, attaches each with
 * its enqueue rule and predicates, and finally registers the controller with the manager.
 */
#include "kube/builder.h"

#include <algorithm>
#include <cctype>

namespace kube {

Builder& Builder::ForResource(const Resource& r, std::vector<Predicate> preds) {
  for_ = r.Gvk();
  for_preds_ = std::move(preds);
  return *this;
}

Builder& Builder::ForKind(const GroupVersionKind& gvk, std::vector<Predicate> preds) {
  for_ = gvk;
  for_preds_ = std::move(preds);
  return *this;
}

support::Result<std::shared_ptr<Controller>> Builder::Complete(std::shared_ptr<Reconciler> reconciler) {
  if (!reconciler) return support::Fail("controller: no reconciler");
  // The lambda holds the shared_ptr, so the reconciler stays alive as long as the controller keeps
  // the function.
  return Complete([reconciler](const Context& ctx, const Request& req) { return reconciler->Reconcile(ctx, req); });
}

support::Result<std::shared_ptr<Controller>> Builder::Complete(ReconcileFunc reconcile) {
  if (!for_ && watches_.empty()) {
    return support::Fail("controller: must provide an object for reconciliation (For)");
  }
  // Also guarantees that *for_ is set whenever owns_ is non-empty, which the owner-enqueue loop
  // below depends on.
  if (!for_ && (name_.empty() || !owns_.empty())) {
    return support::Fail("controller: a controller without a primary kind needs a name and owns nothing");
  }
  if (!reconcile) return support::Fail("controller: no reconcile function");
  std::string name = name_;
  if (name.empty()) {
    name = for_->kind;
    // A default name is the primary kind in lower case, e.g. "Secret" gives "secret".
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  Cache& cache = mgr_.GetCache();
  auto with_global = [&](std::vector<Predicate> p) {
    // Filters from WithEventFilter go after each watch's own predicates.
    p.insert(p.end(), global_.begin(), global_.end());
    return p;
  };
  ControllerOptions opts;
  opts.name = name;
  opts.workers = workers_;
  // The limiter is moved out of the builder, so the builder no longer holds one after Complete.
  opts.rate_limiter = std::move(limiter_);
  opts.metrics = &mgr_.GetControllerMetrics();
  opts.queue_metrics = &mgr_.GetQueueMetrics();
  opts.need_leader_election = leader_;
  opts.on_error = on_error_;
  auto ctl = std::make_shared<Controller>(std::move(opts), std::move(reconcile));

  auto informer_for = [&](const GroupVersionKind& gvk) -> support::Result<Informer*> {
    auto inf = cache.GetInformer(gvk);
    // Failures such as a kind missing from the scheme are returned tagged with the controller
    // name, and Complete stops at the first one.
    if (!inf) return support::Wrap(inf.error(), "controller " + name);
    return inf;
  };
  if (for_) {
    ASSIGN_OR_RETURN(Informer * primary, informer_for(*for_));
    ctl->Watch(primary, EnqueueObject(), with_global(for_preds_));
  }
  for (auto& o : owns_) {
    ASSIGN_OR_RETURN(Informer * inf, informer_for(o.gvk));
    // Events on owned objects enqueue their controlling owner of the primary kind, not the owned
    // object itself.
    ctl->Watch(inf, EnqueueControllerOwner(*for_), with_global(o.preds));
  }
  for (auto& w : watches_) {
    ASSIGN_OR_RETURN(Informer * inf, informer_for(w.gvk));
    ctl->Watch(inf, w.map, with_global(w.preds));
  }
  // Registration happens only after every watch has been attached without error.
  mgr_.AddController(ctl);
  return ctl;
}

}  // namespace kube
