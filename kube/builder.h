// File: builder.h
//
// Builds a controller and registers it with the manager:
//
//   auto ctl = kube::Builder(mgr)
//                  .Named("agentsession")
//                  .For<Session>({kube::GenerationChangedPredicate()})
//                  .Owns<kube::Secret>()
//                  .Watches<kube::ConfigMap>([](const kube::CachedObject& o) { return KeysFor(o); })
//                  .WithMaxConcurrentReconciles(4)
//                  .Complete(reconcile);                 // Result<std::shared_ptr<Controller>>
//
// Predicates given to WithEventFilter apply to every watch. Unstructured
// kinds are named by GroupVersionKind (ForKind/OwnsKind/WatchesKind).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/controller.h"
#include "kube/manager.h"

namespace kube {

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(mgr) {}

  template <TypedKind T>
  Builder& For(std::vector<Predicate> preds = {}) {
    return ForResource(T::GetResource(), std::move(preds));
  }
  Builder& ForKind(const GroupVersionKind& gvk, std::vector<Predicate> preds = {});

  template <TypedKind T>
  Builder& Owns(std::vector<Predicate> preds = {}) {
    owns_.push_back({T::GetResource().Gvk(), std::move(preds)});
    return *this;
  }
  Builder& OwnsKind(const GroupVersionKind& gvk, std::vector<Predicate> preds = {}) {
    owns_.push_back({gvk, std::move(preds)});
    return *this;
  }

  template <TypedKind T>
  Builder& Watches(MapFunc map, std::vector<Predicate> preds = {}) {
    watches_.push_back({T::GetResource().Gvk(), std::move(map), std::move(preds)});
    return *this;
  }
  Builder& WatchesKind(const GroupVersionKind& gvk, MapFunc map, std::vector<Predicate> preds = {}) {
    watches_.push_back({gvk, std::move(map), std::move(preds)});
    return *this;
  }

  Builder& WithEventFilter(Predicate p) {
    global_.push_back(std::move(p));
    return *this;
  }
  Builder& Named(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  Builder& WithMaxConcurrentReconciles(int n) {
    workers_ = n;
    return *this;
  }
  Builder& WithRateLimiter(std::unique_ptr<RateLimiter> l) {
    limiter_ = std::move(l);
    return *this;
  }
  Builder& NeedLeaderElection(bool b) {
    leader_ = b;
    return *this;
  }
  Builder& OnError(std::function<void(const Request&, const support::Error&)> f) {
    on_error_ = std::move(f);
    return *this;
  }

  // Creates the informers, the controller and registers it with the manager.
  // Fails without a primary kind (unless mapped watches feed it, as for
  // controllers that render one document from whole kinds), or when a kind
  // is not in the scheme.
  support::Result<std::shared_ptr<Controller>> Complete(ReconcileFunc reconcile);
  support::Result<std::shared_ptr<Controller>> Complete(std::shared_ptr<Reconciler> reconciler);

 private:
  Builder& ForResource(const Resource& r, std::vector<Predicate> preds);
  struct Owned {
    GroupVersionKind gvk;
    std::vector<Predicate> preds;
  };
  struct Mapped {
    GroupVersionKind gvk;
    MapFunc map;
    std::vector<Predicate> preds;
  };

  Manager& mgr_;
  std::optional<GroupVersionKind> for_;
  std::vector<Predicate> for_preds_;
  std::vector<Owned> owns_;
  std::vector<Mapped> watches_;
  std::vector<Predicate> global_;
  std::string name_;
  int workers_ = 1;
  std::unique_ptr<RateLimiter> limiter_;
  bool leader_ = true;
  std::function<void(const Request&, const support::Error&)> on_error_;
};

}  // namespace kube
