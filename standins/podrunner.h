// File: podrunner.h
//
// The pod runner: the stand-in of the kubelet. There is no node, so nothing
// runs; the runner only writes, through the pods/status subresource, the
// status a kubelet would report:
//   - a pod that is new (phase empty or "Pending") becomes "Running": the
//     conditions PodReadyToStartContainers, Initialized, Ready,
//     ContainersReady and PodScheduled True, a start time, a fake pod IP in
//     10.0.0.0/8, every container running and ready, init containers with
//     restartPolicy Always (sidecars) running, other init containers
//     terminated with exit code 0;
//   - a pod annotated with kExitAnnotation (contract.h) ends: its agent
//     container is terminated with that exit code, reason "Completed" (0) or
//     "Error", and the message of kTerminationMessageAnnotation; the other
//     containers are terminated with 0; the phase becomes "Succeeded" (0) or
//     "Failed"; Ready and ContainersReady turn False ("PodCompleted").
// Ended pods are never touched again. Pods are never bound to a node: a real
// API server would then wait for that node's kubelet, and deletes unbound
// pods at once, as the stand-ins want.
//
// The runner serves every pod of the cluster, or those matching a label
// selector (`--pod-selector`).
#pragma once

#include <optional>
#include <string>

#include "kube/manager.h"
#include "kube/selector.h"
#include "standins/env.h"

namespace standins {

struct ExitRequest {
  int code = 0;
  std::string message;
  bool operator==(const ExitRequest&) const = default;
};

// The exit the pod's annotations ask for. nullopt when there is none, or
// when the exit annotation is not a decimal 32-bit integer (then `*why`
// says so). The message is cut to 4096 bytes, as a kubelet cuts it.
std::optional<ExitRequest> ExitRequested(const std::map<std::string, std::string>& annotations, std::string* why);

// The status of a pod that runs, built on its current status.
Json RunningStatus(const kube::Unstructured& pod, TimePoint now);
// The status of a pod whose agent container ended as `exit` asks.
Json EndedStatus(const kube::Unstructured& pod, const ExitRequest& exit, TimePoint now);

class PodRunner {
 public:
  PodRunner(Env env, kube::LabelSelector selector) : env_(std::move(env)), selector_(std::move(selector)) {}

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "podrunner": the pods the selector matches.
  support::Status SetupWithManager(kube::Manager& mgr);

 private:
  Env env_;
  kube::LabelSelector selector_;
};

}  // namespace standins
