/*
 * Validates the options, then builds one environment and the four reconcilers and registers each
 * with the manager. The fault injector is created first because the environment handed to every
 * reconciler holds a raw pointer to it. The returned object must stay alive while the manager
 * runs.
 */
#include "standins/standins.h"

#include <random>

#include "kube/selector.h"

namespace standins {

support::Status Validate(const Options& opts) {
  if (opts.version.empty()) return support::Fail("the agent-sandbox API version is empty");
  if (opts.ready_delay < std::chrono::nanoseconds::zero()) return support::Fail("the ready delay is negative");
  // The negated form also refuses a value for which both comparisons are false, as NaN is for a
  // floating-point rate.
  if (!(opts.faults.error_rate >= 0 && opts.faults.error_rate <= 1)) {
    return support::Fail("the fault error rate must be between 0 and 1");
  }
  // Parsed here only to check it; Setup parses it again to keep the selector.
  if (auto sel = kube::LabelSelector::Parse(opts.pod_selector); !sel) {
    return support::Wrap(std::move(sel).error(), "pod selector");
  }
  return support::Ok();
}

support::Result<std::unique_ptr<StandIns>> StandIns::Setup(kube::Manager& mgr, Options opts) {
  RETURN_IF_ERROR(Validate(opts));
  ASSIGN_OR_RETURN(kube::LabelSelector selector, kube::LabelSelector::Parse(opts.pod_selector));
  std::unique_ptr<StandIns> s(new StandIns());
  // A zero seed draws one from std::random_device, so only a nonzero seed makes the fault dice
  // repeat between runs.
  s->faults_ = std::make_unique<FaultInjector>(opts.faults, opts.seed != 0 ? opts.seed : std::random_device{}());
  Env env;
  env.client = &mgr.GetClient();
  env.reader = &mgr.GetAPIReader();
  env.layout = Layout(opts.version);
  // An empty function leaves env.now as Env sets it.
  if (opts.now) env.now = opts.now;
  env.faults = s->faults_.get();
  // The kinds of this version go into the manager's scheme before any controller is set up.
  env.layout.AddToScheme(mgr.GetScheme());

  s->sandboxes_ = std::make_unique<SandboxReconciler>(env, opts.ready_delay);
  RETURN_IF_ERROR(s->sandboxes_->SetupWithManager(mgr));
  s->pools_ = std::make_unique<WarmPoolReconciler>(env);
  RETURN_IF_ERROR(s->pools_->SetupWithManager(mgr));
  s->claims_ = std::make_unique<ClaimReconciler>(env);
  RETURN_IF_ERROR(s->claims_->SetupWithManager(mgr));
  s->runner_ = std::make_unique<PodRunner>(env, std::move(selector));
  RETURN_IF_ERROR(s->runner_->SetupWithManager(mgr));
  return s;
}

}  // namespace standins
