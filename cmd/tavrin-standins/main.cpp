// tavrin-standins: runs the stand-ins of the agent-sandbox platform (the
// Sandbox, SandboxWarmPool and SandboxClaim controllers and the pod runner)
// against the cluster of a kubeconfig, optionally installing the
// agent-sandbox CRDs first, until SIGINT or SIGTERM.
//
//   tavrin-standins --kubeconfig F [--sandbox-api-version v1beta1|v1alpha1]
//       [--install-crds] [--ready-delay 1s] [--pod-selector SEL]
//       [--fault-never-ready] [--fault-error-rate 0.2]
//       [--metrics-bind-address ADDR] [--health-probe-bind-address ADDR]
//
// Exit status: 0 after a signal, 1 on a failure, 2 on a usage error.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "kube/config.h"
#include "kube/manager.h"
#include "kube/scheme.h"
#include "standins/crds.h"
#include "standins/standins.h"
#include "support/flags.h"
#include "support/log.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Main(const std::vector<std::string>& args) {
  support::FlagSet fs("tavrin-standins");
  support::LogOptions log_options;
  support::BindLogFlags(fs, &log_options);
  std::string kubeconfig, version, pod_selector, metrics_addr, probe_addr;
  bool install_crds = false;
  std::chrono::nanoseconds ready_delay{0};
  standins::Faults faults;
  fs.StringVar(&kubeconfig, "kubeconfig", "", "Path to a kubeconfig. Only required if out-of-cluster.");
  fs.StringVar(&version, "sandbox-api-version", standins::kDefaultVersion,
               "API version of the agent-sandbox kinds (v1alpha* versions use the legacy field layout).");
  fs.BoolVar(&install_crds, "install-crds", false,
             "Create or update the agent-sandbox CRDs of that version and wait until they are established.");
  fs.DurationVar(&ready_delay, "ready-delay", std::chrono::seconds(1),
                 "How long a Sandbox's pod must be ready before the Sandbox reports Ready.");
  fs.StringVar(&pod_selector, "pod-selector", "",
               "Label selector of the pods the pod runner moves to Running (empty: every pod).");
  fs.BoolVar(&faults.never_ready, "fault-never-ready", false, "Fault: Sandboxes never report Ready.");
  fs.Float64Var(&faults.error_rate, "fault-error-rate", 0,
                "Fault: the fraction (0..1) of reconciles that fail and are retried with back-off.");
  fs.StringVar(&metrics_addr, "metrics-bind-address", "0",
               "The address the metric endpoint binds to. Use 0 to disable it.");
  fs.StringVar(&probe_addr, "health-probe-bind-address", "0",
               "The address the probe endpoint binds to. Use 0 to disable it.");
  if (std::optional<int> exit = support::RunFlagParse(fs, args, std::cerr)) return *exit;
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument " << fs.Args().front() << "\n" << fs.Usage();
    return kExitUsage;
  }

  standins::Options opts;
  opts.version = version;
  opts.ready_delay = ready_delay;
  opts.faults = faults;
  opts.pod_selector = pod_selector;
  if (support::Status st = standins::Validate(opts); !st) {
    std::cerr << st.error().message << "\n";
    return kExitUsage;
  }

  support::SetLogger(support::Logger::New(log_options, std::make_shared<support::LogSink>()));
  const support::Logger setup = support::Log().WithName("setup");
  const kube::Context ctx = kube::SetupSignalHandler();

  kube::LoadOptions load;
  load.kubeconfig = kubeconfig;
  support::Result<kube::RestConfig> rest = kube::LoadConfig(load);
  if (!rest) {
    setup.Error(rest.error(), "unable to get kubeconfig");
    return kExitFailure;
  }
  rest->qps = 50;
  rest->burst = 100;
  rest->user_agent = "tavrin-standins";

  kube::Scheme scheme;
  kube::ManagerOptions mo;
  mo.scheme = &scheme;
  mo.metrics_bind_address = metrics_addr;
  mo.health_probe_bind_address = probe_addr;
  support::Result<std::unique_ptr<kube::Manager>> created = kube::Manager::New(*rest, mo);
  if (!created) {
    setup.Error(created.error(), "unable to create manager");
    return kExitFailure;
  }
  kube::Manager& mgr = **created;

  const standins::Layout layout(version);
  if (install_crds) {
    setup.Info("installing the agent-sandbox CRDs", "version", version);
    if (support::Status st = standins::InstallCrds(mgr.GetApi(), layout, ctx, std::chrono::seconds(60)); !st) {
      setup.Error(st.error(), "unable to install the agent-sandbox CRDs");
      return kExitFailure;
    }
  }
  support::Result<std::unique_ptr<standins::StandIns>> standins = standins::StandIns::Setup(mgr, opts);
  if (!standins) {
    setup.Error(standins.error(), "unable to set up the stand-ins");
    return kExitFailure;
  }
  if (support::Status st = mgr.AddHealthzCheck("healthz", kube::Ping); !st) {
    setup.Error(st.error(), "unable to set up health check");
    return kExitFailure;
  }
  if (support::Status st = mgr.AddReadyzCheck("readyz", kube::Ping); !st) {
    setup.Error(st.error(), "unable to set up ready check");
    return kExitFailure;
  }
  setup.Info("starting tavrin-standins", "sandboxAPIVersion", version, "legacyLayout", layout.Legacy(), "readyDelay",
             ready_delay, "podSelector", pod_selector, "faultNeverReady", faults.never_ready, "faultErrorRate",
             faults.error_rate);
  if (support::Status st = mgr.Run(ctx); !st) {
    setup.Error(st.error(), "manager exited");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
