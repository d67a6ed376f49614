#include "standins/env.h"

#include "kube/errors.h"

namespace standins {

support::Result<std::optional<kube::Unstructured>> GetOptional(kube::Client& client, const kube::Resource& r,
                                                               std::string_view ns, std::string_view name) {
  auto got = client.Get(r.Gvk(), ns, name);
  if (!got) {
    // A missing object returns an empty optional instead of an error; every other failure is
    // wrapped with the kind, namespace and name.
    if (kube::IsNotFound(got.error())) return std::optional<kube::Unstructured>();
    return support::Wrap(std::move(got).error(), "get " + r.kind + " " + std::string(ns) + "/" + std::string(name));
  }
  // Sets apiVersion and kind from r, since objects from the cache may lack them and a later write
  // needs them.
  EnsureGvk(*got, r);
  return std::optional<kube::Unstructured>(std::move(*got));
}

support::Status WriteStatusIfChanged(kube::Client& client, kube::Unstructured& object, const Json& before) {
  const Json* now = Find(object.object, {"status"});
  if (now != nullptr && *now == before) return support::Ok();
  // A status still absent and a before that was null count as unchanged, so no write is made.
  if (now == nullptr && before.is_null()) return support::Ok();
  if (auto st = client.UpdateStatus(object); !st) {
    return support::Wrap(std::move(st).error(), "update status of " + object.metadata.namespace_ + "/" +
                                                    object.metadata.name);
  }
  return support::Ok();
}

kube::ReconcileResult RequeueAfterSmallest(std::initializer_list<std::chrono::nanoseconds> delays) {
  std::chrono::nanoseconds best{0};
  for (auto d : delays) {
    // Zero and negative delays mean no deadline; e.g. {0s, 30s, 10s} gives 10s, and all zero gives
    // AwaitChange.
    if (d > std::chrono::nanoseconds::zero() && (best == std::chrono::nanoseconds::zero() || d < best)) best = d;
  }
  return best > std::chrono::nanoseconds::zero() ? kube::ReconcileResult::Requeue(best)
                                                 : kube::ReconcileResult::AwaitChange();
}

}  // namespace standins
