// File: standins.h
//
// The stand-ins of the agent-sandbox platform, wired into one manager: the
// Sandbox, SandboxWarmPool and SandboxClaim controllers (the agent-sandbox
// controller) and the pod runner (the kubelet). They are ordinary clients of
// the Kubernetes API, so the same code serves the local cluster and a real
// control plane. README.md in this folder is the contract.
//
//   kube::Scheme scheme;
//   auto mgr = kube::Manager::New(cfg, {.scheme = &scheme, .metrics_bind_address = "0"});
//   ASSIGN_OR_RETURN(auto standins, standins::StandIns::Setup(**mgr, {.version = "v1alpha1"}));
//   (*mgr)->Run(ctx);   // `standins` must outlive the run
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kube/manager.h"
#include "standins/claim.h"
#include "standins/faults.h"
#include "standins/podrunner.h"
#include "standins/sandbox.h"
#include "standins/warmpool.h"

namespace standins {

struct Options {
  std::string version = std::string(kDefaultVersion);  // agent-sandbox API version
  // How long a Sandbox's pod must be ready before the Sandbox reports Ready.
  std::chrono::nanoseconds ready_delay = std::chrono::seconds(1);
  Faults faults;
  std::string pod_selector;  // label selector of the pods the runner serves; "" = all
  std::function<TimePoint()> now;  // default: the system clock
  std::uint64_t seed = 0;          // of the fault dice; 0 = random
};

// Checks the options; the message names the flag's subject.
support::Status Validate(const Options& opts);

class StandIns {
 public:
  // Registers the kinds in the manager's scheme and the four controllers
  // with the manager (none needs leadership).
  static support::Result<std::unique_ptr<StandIns>> Setup(kube::Manager& mgr, Options opts);

  const FaultInjector& faults() const { return *faults_; }

 private:
  StandIns() = default;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<SandboxReconciler> sandboxes_;
  std::unique_ptr<WarmPoolReconciler> pools_;
  std::unique_ptr<ClaimReconciler> claims_;
  std::unique_ptr<PodRunner> runner_;
};

}  // namespace standins
