// File: env.h
//
// What every stand-in reconciler works with: the clients, the API layout,
// the clock and the fault switches. The manager's clients in a process; an
// uncached client and a fake clock in controller tests.
#pragma once

#include <chrono>
#include <functional>

#include "kube/controller.h"
#include "kube/typed_client.h"
#include "standins/faults.h"
#include "standins/layout.h"
#include "standins/object.h"

namespace standins {

struct Env {
  kube::Client* client = nullptr;  // reads (the cache in a process), writes
  kube::Client* reader = nullptr;  // uncached reads, where a stale answer would double work
  Layout layout;
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  FaultInjector* faults = nullptr;  // null: no faults
};

// Runs the fault switch of `controller`.
inline support::Status CheckFaults(const Env& env, std::string_view controller) {
  return env.faults != nullptr ? env.faults->Check(controller) : support::Ok();
}

// The object, or nullopt when it does not exist; other errors are returned.
support::Result<std::optional<kube::Unstructured>> GetOptional(kube::Client& client, const kube::Resource& r,
                                                               std::string_view ns, std::string_view name);

// Writes `object`'s status when it differs from `before` (the status read
// at the start of the pass).
support::Status WriteStatusIfChanged(kube::Client& client, kube::Unstructured& object, const Json& before);

// The requeue delay of a pass: the smallest positive of the candidates.
kube::ReconcileResult RequeueAfterSmallest(std::initializer_list<std::chrono::nanoseconds> delays);

}  // namespace standins
