// File: sandbox.h
//
// The Sandbox controller of the stand-in agent-sandbox platform. For each
// Sandbox it keeps one pod named after it (from spec.podTemplate), the
// claims of spec.volumeClaimTemplates and, with spec.service, a headless
// Service; it follows suspension and spec.shutdownTime and reports the
// conditions "Ready" and "Finished". README.md in this folder lists the
// contract; the rules of one pass, in order:
//   1. an invalid spec: "Ready" False "InvalidSpec", nothing else done;
//   2. the pod ended (phase Succeeded or Failed): "Finished" True
//      "PodSucceeded" / "PodFailed" with the agent container's termination,
//      the pod kept (it holds the exit code); this also holds when the pod
//      is gone later, for the same generation;
//   3. spec.shutdownTime passed: the pod deleted, "Finished" True
//      "SandboxExpired";
//   4. suspended (layout.h): the pod deleted, "Ready" False "Suspended";
//   5. otherwise claims, Service and pod are created as needed, and "Ready"
//      is True "PodReady" once the pod has been Running and Ready for the
//      ready delay.
// The pass is requeued for the shutdown time and for the rest of the ready
// delay. Children carry a controller owner reference to the Sandbox, so the
// garbage collector removes them with it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "kube/controller.h"
#include "kube/manager.h"
#include "standins/env.h"

namespace standins {

// Why a Sandbox spec cannot be served; "" when it can. Names the field.
std::string ValidateSandboxSpec(const Json& spec);

// The pod of a Sandbox whose spec passed validation.
kube::Unstructured BuildSandboxPod(const kube::Unstructured& sandbox, const kube::Resource& sandbox_resource);

// The message of "Finished" for an ended pod: the agent container's
// termination ("container \"agent\" exited with code 3 (Error): out of
// memory"), or the pod's phase when no container reports one.
std::string PodEndMessage(const Json& pod);

class SandboxReconciler {
 public:
  SandboxReconciler(Env env, std::chrono::nanoseconds ready_delay)
      : env_(std::move(env)), ready_delay_(ready_delay) {}

  support::Result<kube::ReconcileResult> Reconcile(const kube::Request& req);
  // Controller "sandbox": Sandboxes, and the pods, Services and claims they
  // control.
  support::Status SetupWithManager(kube::Manager& mgr);

 private:
  struct Verdict {
    Condition ready;
    std::optional<Condition> finished;  // nullopt: no "Finished" condition
    bool keep_finished = false;         // leave the conditions as they are
    std::chrono::nanoseconds requeue{0};
  };
  support::Result<Verdict> Decide(const kube::Unstructured& sandbox, TimePoint now);
  support::Result<Verdict> Run(const kube::Unstructured& sandbox, const std::optional<kube::Unstructured>& pod,
                               TimePoint now);
  support::Status EnsureClaims(const kube::Unstructured& sandbox, std::string* rejected);
  support::Status EnsureService(const kube::Unstructured& sandbox);
  support::Status DeletePod(const std::optional<kube::Unstructured>& pod);
  // When the pod (by UID) was first seen ready.
  TimePoint ReadySince(const std::string& key, const std::string& uid, TimePoint now);
  void ForgetReady(const std::string& key);

  Env env_;
  std::chrono::nanoseconds ready_delay_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, TimePoint>> ready_since_;  // by namespace/name
};

}  // namespace standins
