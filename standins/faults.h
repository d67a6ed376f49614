// File: faults.h
//
// Fault switches of the stand-ins, so tests can see how their clients cope
// with a platform that is slow, stuck or flaky:
//   - never_ready: Sandboxes never report "Ready" True (their pods still run);
//   - error_rate: that fraction of all reconciles of the stand-in
//     controllers fails before doing anything and is retried with back-off.
// The ready delay itself is an ordinary option (Options::ready_delay).
//
//   standins::FaultInjector faults({.error_rate = 0.2});
//   RETURN_IF_ERROR(faults.Check("sandbox"));   // at the top of a reconcile
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>

#include "support/result.h"

namespace standins {

struct Faults {
  bool never_ready = false;
  double error_rate = 0;  // 0..1
};

class FaultInjector {
 public:
  explicit FaultInjector(Faults faults = {}, std::uint64_t seed = std::random_device{}())
      : faults_(faults), rng_(seed) {}

  const Faults& faults() const { return faults_; }
  // Fails (code 500, reason "InternalError") with the configured probability.
  support::Status Check(std::string_view controller);
  // How many reconciles failed on purpose so far.
  std::int64_t Injected() const;

 private:
  Faults faults_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::int64_t injected_ = 0;
};

}  // namespace standins
