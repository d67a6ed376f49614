// File: leaderelection.h
//
// Leader election on a coordination.k8s.io/v1 Lease, with the client-go
// algorithm: try to acquire every retry period (with jitter) until the lease
// is free or expired by local observation, renew every retry period, and
// count leadership lost when no renewal succeeds within the renew deadline.
// On a clean stop the lease is released (holder cleared, duration 1 s) so
// another replica takes over at once.
//
//   kube::LeaderElector le(api, {.namespace_ = "ops", .name = "my-ctrl.example"});
//   auto st = le.Run(ctx, [&](const kube::Context& lead) { StartLeaderWork(lead); });
//   // st: Ok after ctx was cancelled; an error when leadership was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "kube/client.h"
#include "kube/context.h"
#include "kube/kinds.h"
#include "kube/metrics.h"
#include "support/result.h"

namespace kube {

struct LeaderElectionConfig {
  std::string namespace_;
  std::string name;
  std::string identity;  // default: <hostname>_<uuid>
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  bool release_on_cancel = true;
  metrics::GaugeFamily* master_status = nullptr;  // leader_election_master_status{name}
};

// "<hostname>_<random uuid>".
std::string DefaultLeaderIdentity();

class LeaderElector {
 public:
  LeaderElector(ApiClient& api, LeaderElectionConfig cfg);

  // Blocks: acquires the lease, calls `on_started` once with a context that
  // is cancelled when leadership ends, renews until `ctx` is cancelled (Ok,
  // lease released) or renewal fails past the deadline (error).
  support::Status Run(const Context& ctx, const std::function<void(const Context&)>& on_started);

  bool IsLeader() const { return leader_.load(); }
  const LeaderElectionConfig& config() const { return cfg_; }

  // One attempt to acquire or renew (exposed for tests).
  bool TryAcquireOrRenew();
  // Clears the holder when this replica holds the lease.
  void Release();

 private:
  ApiClient& api_;
  LeaderElectionConfig cfg_;
  std::atomic<bool> leader_{false};
  LeaseSpec observed_;
  std::chrono::steady_clock::time_point observed_time_{};
  bool observed_set_ = false;
};

}  // namespace kube
