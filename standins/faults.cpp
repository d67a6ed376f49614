/*
 * Decides per reconcile, from the seeded generator and under the mutex, whether to fail on
 * purpose, and counts those failures.
 */
#include "standins/faults.h"

#include <string>

namespace standins {

support::Status FaultInjector::Check(std::string_view controller) {
  if (faults_.error_rate <= 0) return support::Ok();
  std::lock_guard lock(mu_);
  // A rate of 1 or more always fails, since the draw lies in [0, 1).
  if (std::uniform_real_distribution<double>(0, 1)(rng_) >= faults_.error_rate) return support::Ok();
  ++injected_;
  return support::Fail("injected fault in the " + std::string(controller) + " stand-in", 500, "InternalError");
}

std::int64_t FaultInjector::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

}  // namespace standins
