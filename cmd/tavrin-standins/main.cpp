// tavrin-standins: runs the stand-ins of the agent-sandbox platform (the
// Sandbox, SandboxWarmPool and SandboxClaim controllers and the pod runner)
// against the cluster of a kubeconfig, optionally installing the
// agent-sandbox CRDs first, and, when asked, the identity broker, the
// attestation service and the gateway's usage endpoint on loopback ports,
// until SIGINT or SIGTERM.
//
//   tavrin-standins --kubeconfig F [--sandbox-api-version v1beta1|v1alpha1]
//       [--install-crds] [--ready-delay 1s] [--pod-selector SEL]
//       [--fault-never-ready] [--fault-error-rate 0.2]
//       [--identity-broker] [--attestation-service] [--usage-endpoint] [--service-token-file F]
//       [--services-file F] [--broker-* / --attest-* / --usage-* settings and faults]
//       [--metrics-bind-address ADDR] [--health-probe-bind-address ADDR]
//
// The services' URLs are logged and written to the services file
// (standins-services.env next to the kubeconfig unless --services-file says
// otherwise) as TAVRIN_BROKER_URL=..., TAVRIN_ATTEST_URL=... and
// TAVRIN_USAGE_URL=... lines.
//
// Exit status: 0 after a signal, 1 on a failure, 2 on a usage error.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/config.h"
#include "kube/http_server.h"
#include "kube/manager.h"
#include "kube/scheme.h"
#include "standins/attest.h"
#include "standins/usage.h"
#include "standins/broker.h"
#include "standins/crds.h"
#include "standins/standins.h"
#include "support/flags.h"
#include "support/hostport.h"
#include "support/log.h"

namespace {

// Status 2 covers flag and option errors found before the logger, manager or any listener exists;
// 1 covers failures after that.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One HTTP stand-in service on its own listener.
struct Service {
  // Owns the listener together with the URL callers should use, which Serve derives from the host
  // and the port actually bound.
  kube::HttpServer server;
  std::string url;
};

support::Result<std::unique_ptr<Service>> Serve(const std::string& bind, const std::string& flag,
                                                const std::function<void(kube::HttpServer&)>& handlers) {
  support::Result<std::optional<support::HostPort>> addr = support::ParseBindAddress(bind);
  if (!addr) return support::Fail(support::Wrap(std::move(addr).error(), flag));
  if (!*addr) return support::Fail(flag + ": the service needs an address");
  auto svc = std::make_unique<Service>();
  handlers(svc->server);
  // An empty host such as in ":0" binds loopback only, not every interface.
  const std::string host = (*addr)->host.empty() ? "127.0.0.1" : (*addr)->host;
  ASSIGN_OR_RETURN(int port, svc->server.Listen(host, (*addr)->port));
  svc->url = "http://" + support::JoinHostPort(host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host, port);
  svc->server.Start();
  return svc;
}

int Main(const std::vector<std::string>& args) {
  support::FlagSet fs("tavrin-standins");
  support::LogOptions log_options;
  support::BindLogFlags(fs, &log_options);
  std::string kubeconfig, version, pod_selector, metrics_addr, probe_addr;
  // agent_sandbox defaults to true here and through its flag; install_crds only takes effect when
  // the flag is given.
  bool install_crds = false, agent_sandbox = true;
  std::chrono::nanoseconds ready_delay{0};
  standins::Faults faults;
  fs.StringVar(&kubeconfig, "kubeconfig", "", "Path to a kubeconfig. Only required if out-of-cluster.");
  fs.StringVar(&version, "sandbox-api-version", standins::kDefaultVersion,
               "API version of the agent-sandbox kinds (v1alpha* versions use the legacy field layout).");
  fs.BoolVar(&install_crds, "install-crds", false,
             "Create or update the agent-sandbox CRDs of that version and wait until they are established.");
  fs.BoolVar(&agent_sandbox, "agent-sandbox", true,
             "Run the agent-sandbox stand-ins (Sandbox, SandboxWarmPool and SandboxClaim controllers, pod runner); "
             "false serves only the HTTP services asked for.");
  fs.DurationVar(&ready_delay, "ready-delay", std::chrono::seconds(1),
                 "How long a Sandbox's pod must be ready before the Sandbox reports Ready.");
  fs.StringVar(&pod_selector, "pod-selector", "",
               "Label selector of the pods the pod runner moves to Running (empty: every pod).");
  fs.BoolVar(&faults.never_ready, "fault-never-ready", false, "Fault: Sandboxes never report Ready.");
  fs.Float64Var(&faults.error_rate, "fault-error-rate", 0,
                "Fault: the fraction (0..1) of reconciles that fail and are retried with back-off.");
  bool broker_on = false, attest_on = false, usage_on = false;
  std::string broker_addr, attest_addr, usage_addr, token_file, services_file, trust_domain;
  std::chrono::nanoseconds bootstrap_ttl{0};
  standins::ServiceFaults broker_faults, attest_faults, usage_faults;
  fs.BoolVar(&broker_on, "identity-broker", false,
             "Serve the identity broker stand-in (POST /v1/token, POST /v1/bootstrap).");
  fs.StringVar(&broker_addr, "broker-bind-address", "127.0.0.1:0",
               "Address of the identity broker (port 0: a free port).");
  fs.StringVar(&trust_domain, "broker-trust-domain", "tavrin.local", "Trust domain of the SPIFFE IDs the broker issues.");
  fs.DurationVar(&bootstrap_ttl, "broker-bootstrap-ttl", std::chrono::minutes(15),
                 "Lifetime of the tokens of bootstrapped pods (bounded by the session's expiry).");
  fs.IntVar(&broker_faults.status, "broker-fault-status", 0,
            "Fault: the broker answers every call with this HTTP status (0: off).");
  fs.DurationVar(&broker_faults.delay, "broker-fault-delay", std::chrono::nanoseconds(0),
                 "Fault: the broker waits this long before answering.");
  fs.BoolVar(&broker_faults.empty, "broker-fault-empty-token", false, "Fault: the broker issues empty tokens.");
  fs.BoolVar(&attest_on, "attestation-service", false,
             "Serve the attestation service stand-in (POST /v1/releases, GET /v1/releases/ID).");
  fs.StringVar(&attest_addr, "attest-bind-address", "127.0.0.1:0",
               "Address of the attestation service (port 0: a free port).");
  fs.IntVar(&attest_faults.status, "attest-fault-status", 0,
            "Fault: the attestation service answers every call with this HTTP status (0: off).");
  fs.DurationVar(&attest_faults.delay, "attest-fault-delay", std::chrono::nanoseconds(0),
                 "Fault: the attestation service waits this long before answering.");
  fs.BoolVar(&attest_faults.empty, "attest-fault-empty-release-id", false,
             "Fault: the attestation service registers releases with an empty ID.");
  fs.BoolVar(&usage_on, "usage-endpoint", false,
             "Serve the gateway's usage endpoint stand-in (POST /v1/usage/sandbox).");
  fs.StringVar(&usage_addr, "usage-bind-address", "127.0.0.1:0", "Address of the usage endpoint (port 0: a free port).");
  fs.IntVar(&usage_faults.status, "usage-fault-status", 0,
            "Fault: the usage endpoint refuses every report with this HTTP status (0: off).");
  fs.StringVar(&token_file, "service-token-file", "",
               "File holding the bearer token callers of the broker, attestation service and usage endpoint must present "
               "(the operator's TAVRIN_BROKER_TOKEN); empty: no token is asked for.");
  fs.StringVar(&services_file, "services-file", "",
               "Where to write the services' URLs (default: standins-services.env next to the kubeconfig).");
  fs.StringVar(&metrics_addr, "metrics-bind-address", "0",
               "The address the metric endpoint binds to. Use 0 to disable it.");
  fs.StringVar(&probe_addr, "health-probe-bind-address", "0",
               "The address the probe endpoint binds to. Use 0 to disable it.");
  // RunFlagParse returns an exit status when parsing ends the run (a parse error or a help
  // request), otherwise nullopt.
  if (std::optional<int> exit = support::RunFlagParse(fs, args, std::cerr)) return *exit;
  // Positional arguments are not accepted; the first one is reported with the usage text.
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument " << fs.Args().front() << "\n" << fs.Usage();
    return kExitUsage;
  }

  standins::Options opts;
  opts.version = version;
  opts.ready_delay = ready_delay;
  opts.faults = faults;
  opts.pod_selector = pod_selector;
  // The sandbox options are checked before logging is configured, so their errors go straight to
  // stderr with usage status.
  if (support::Status st = standins::Validate(opts); !st) {
    std::cerr << st.error().message << "\n";
    return kExitUsage;
  }
  standins::BrokerOptions broker_opts;
  broker_opts.trust_domain = trust_domain;
  // The cast truncates toward zero: a --broker-bootstrap-ttl of 90500ms becomes 90 s, and anything
  // under one second becomes 0.
  broker_opts.bootstrap_ttl = std::chrono::duration_cast<std::chrono::seconds>(bootstrap_ttl);
  broker_opts.faults = broker_faults;
  // The broker uses the same field layout as the controllers, derived from --sandbox-api-version.
  broker_opts.layout = standins::Layout(version);
  standins::AttestOptions attest_opts;
  attest_opts.faults = attest_faults;
  // Each service's options are validated even when that service is not enabled, so a bad fault
  // flag fails start-up regardless.
  if (support::Status st = standins::ValidateBrokerOptions(broker_opts); !st) {
    std::cerr << "identity broker: " << st.error().message << "\n";
    return kExitUsage;
  }
  if (support::Status st = standins::ValidateServiceFaults(attest_faults); !st) {
    std::cerr << "attestation service: " << st.error().message << "\n";
    return kExitUsage;
  }
  standins::UsageOptions usage_opts;
  usage_opts.faults = usage_faults;
  if (support::Status st = standins::ValidateServiceFaults(usage_faults); !st) {
    std::cerr << "usage endpoint: " << st.error().message << "\n";
    return kExitUsage;
  }
  // One token file serves all three services; with no file, the token fields keep their defaults
  // and the startup logs report tokenRequired false.
  if (!token_file.empty()) {
    support::Result<std::string> token = standins::ReadTokenFile(token_file);
    if (!token) {
      std::cerr << "--service-token-file: " << token.error().message << "\n";
      return kExitUsage;
    }
    broker_opts.token = *token;
    attest_opts.token = *token;
    usage_opts.token = *token;
  }
  // With --kubeconfig dir/config and no --services-file, the URLs go to dir/ joined with
  // kServicesFileName; with neither flag the path stays empty and no file is written.
  if (services_file.empty() && !kubeconfig.empty()) {
    services_file = (std::filesystem::path(kubeconfig).parent_path() / standins::kServicesFileName).string();
  }

  // Logging is configured only after all usage checks, so everything before this point reports on
  // std::cerr.
  support::SetLogger(support::Logger::New(log_options, std::make_shared<support::LogSink>()));
  const support::Logger setup = support::Log().WithName("setup");
  // ctx is cancelled by SIGINT or SIGTERM; it ends mgr.Run and is also handed to the CRD
  // installation.
  const kube::Context ctx = kube::SetupSignalHandler();

  kube::LoadOptions load;
  load.kubeconfig = kubeconfig;
  support::Result<kube::RestConfig> rest = kube::LoadConfig(load);
  if (!rest) {
    setup.Error(rest.error(), "unable to get kubeconfig");
    return kExitFailure;
  }
  // Client rate limits for every request the manager's clients make, including the broker's
  // through GetApi.
  rest->qps = 50;
  rest->burst = 100;
  rest->user_agent = "tavrin-standins";

  kube::Scheme scheme;
  kube::ManagerOptions mo;
  mo.scheme = &scheme;
  // Both default to "0", which per the flag help disables the manager's metrics and probe
  // endpoints.
  mo.metrics_bind_address = metrics_addr;
  mo.health_probe_bind_address = probe_addr;
  support::Result<std::unique_ptr<kube::Manager>> created = kube::Manager::New(*rest, mo);
  if (!created) {
    setup.Error(created.error(), "unable to create manager");
    return kExitFailure;
  }
  // mgr refers into created, which outlives every later local, so the broker's API pointer stays
  // valid until Main returns.
  kube::Manager& mgr = **created;

  // The HTTP services, stopped (delays first) before the manager's clients go.
  std::unique_ptr<standins::IdentityBroker> broker;
  std::unique_ptr<standins::AttestationService> attest;
  std::unique_ptr<standins::UsageEndpoint> usage;
  std::unique_ptr<Service> broker_svc, attest_svc, usage_svc;
  std::map<std::string, std::string> urls;
  if (broker_on) {
    // The broker reads cluster objects through the manager's API, so it can only be built after
    // the manager exists.
    broker_opts.api = &mgr.GetApi();
    broker = std::make_unique<standins::IdentityBroker>(broker_opts);
    support::Result<std::unique_ptr<Service>> svc =
        Serve(broker_addr, "--broker-bind-address", [&](kube::HttpServer& s) { broker->Register(s); });
    if (!svc) {
      setup.Error(svc.error(), "unable to start the identity broker");
      return kExitFailure;
    }
    broker_svc = std::move(*svc);
    // Each running service adds one key to urls; the file is written once after all requested
    // services are listening.
    urls[std::string(standins::kBrokerUrlKey)] = broker_svc->url;
    setup.Info("identity broker listening", "url", broker_svc->url, "tokenRequired", !broker_opts.token.empty());
  }
  if (attest_on) {
    attest = std::make_unique<standins::AttestationService>(attest_opts);
    support::Result<std::unique_ptr<Service>> svc =
        Serve(attest_addr, "--attest-bind-address", [&](kube::HttpServer& s) { attest->Register(s); });
    if (!svc) {
      setup.Error(svc.error(), "unable to start the attestation service");
      return kExitFailure;
    }
    attest_svc = std::move(*svc);
    urls[std::string(standins::kAttestUrlKey)] = attest_svc->url;
    setup.Info("attestation service listening", "url", attest_svc->url, "tokenRequired", !attest_opts.token.empty());
  }
  if (usage_on) {
    usage = std::make_unique<standins::UsageEndpoint>(usage_opts);
    support::Result<std::unique_ptr<Service>> svc =
        Serve(usage_addr, "--usage-bind-address", [&](kube::HttpServer& s) { usage->Register(s); });
    if (!svc) {
      setup.Error(svc.error(), "unable to start the usage endpoint");
      return kExitFailure;
    }
    usage_svc = std::move(*svc);
    urls[std::string(standins::kUsageUrlKey)] = usage_svc->url;
    setup.Info("usage endpoint listening", "url", usage_svc->url, "tokenRequired", !usage_opts.token.empty());
  }
  // Declared after the services and the manager, so its destructor runs before theirs on every
  // return from here on: the handler objects are stopped first, then the listeners, while the
  // manager they use still exists.
  struct StopServices {
    std::function<void()> f;
    ~StopServices() { f(); }
  } stop_services{[&] {
    if (broker) broker->Stop();
    if (attest) attest->Stop();
    if (usage) usage->Stop();
    if (broker_svc) broker_svc->server.Stop();
    if (usage_svc) usage_svc->server.Stop();
    if (attest_svc) attest_svc->server.Stop();
  }};
  // The file is written only when at least one service is running and a path is known.
  if (!urls.empty() && !services_file.empty()) {
    if (support::Status st = standins::WriteServicesFile(services_file, urls); !st) {
      setup.Error(st.error(), "unable to write the services file");
      return kExitFailure;
    }
    setup.Info("services file written", "path", services_file);
  }
  // The same layout drives the CRDs and the logged legacyLayout value.
  const standins::Layout layout(version);
  if (install_crds) {
    setup.Info("installing the agent-sandbox CRDs", "version", version);
    // Creates or updates the CRDs and waits up to 60 s for them to be established, receiving ctx
    // so a signal is available to it during the wait.
    if (support::Status st = standins::InstallCrds(mgr.GetApi(), layout, ctx, std::chrono::seconds(60)); !st) {
      setup.Error(st.error(), "unable to install the agent-sandbox CRDs");
      return kExitFailure;
    }
  }
  std::unique_ptr<standins::StandIns> sandbox_standins;
  // With --agent-sandbox=false no controllers are registered; the manager still runs so health
  // checks and the HTTP services last until a signal.
  if (agent_sandbox) {
    support::Result<std::unique_ptr<standins::StandIns>> made = standins::StandIns::Setup(mgr, opts);
    if (!made) {
      setup.Error(made.error(), "unable to set up the stand-ins");
      return kExitFailure;
    }
    sandbox_standins = std::move(*made);
  }
  // Both checks use kube::Ping; they are only served when --health-probe-bind-address is not "0".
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
  // Blocks until ctx is cancelled; a clean stop after a signal returns status 0.
  if (support::Status st = mgr.Run(ctx); !st) {
    setup.Error(st.error(), "manager exited");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

// argv[0] is dropped so Main sees only the flags.
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
