// tavrin-operator: parses the command line, sets up logging, the client
// configuration, the manager and the controllers, and runs until SIGINT or
// SIGTERM.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "api/v1alpha1/register.h"
#include "cmd/tavrin-operator/config.h"
#include "http/handler.h"
#include "kube/config.h"
#include "kube/kinds.h"
#include "kube/manager.h"
#include "kube/scheme.h"
#include "operator/buildinfo/buildinfo.h"
#include "operator/buildinfo/publisher.h"
#include "operator/compliance/reconcilers.h"
#include "operator/gateway/mcpserver.h"
#include "operator/gateway/revocations.h"
#include "operator/gateway/toolpolicy.h"
#include "operator/metrics/metrics.h"
#include "operator/session/minter.h"
#include "operator/session/reconciler.h"
#include "operator/session/registrar.h"
#include "operator/session/usage.h"
#include "pkg/policy/cedar/compile.h"
#include "support/flags.h"
#include "support/log.h"

namespace {

using tavrin_operator::Config;

// Exit statuses.
constexpr int kExitOk = 0;
// Setup or runtime failure after the command line was accepted.
constexpr int kExitFailure = 1;
// Rejected command line, both flag-set and validation errors.
constexpr int kExitUsage = 2;

// The Lease name for leader election; replicas must share it to compete for the same Lease.
constexpr std::string_view kLeaseName = "tavrin-operator.tavrin.internal";

// "<host>_<random hex>": the pod name (HOSTNAME) in a cluster, so the Lease
// names the replica.
std::string LeaderIdentity() {
  // The host comes from HOSTNAME, falls back to gethostname, and then falls back to "unknown".
  std::string host;
  if (const char* h = std::getenv("HOSTNAME"); h != nullptr && *h != '\0') {
    host = h;
  } else {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the result stays
    // null-terminated even if truncated.
    char buf[256] = {};
    host = gethostname(buf, sizeof buf - 1) == 0 ? buf : "unknown";
  }
  std::random_device rd;
  char suffix[33];
  // Four 32-bit values at 8 hex digits each give 32 characters plus the terminator, which fills
  // the 33-byte buffer. The suffix keeps identities distinct when two processes share a host name.
  std::snprintf(suffix, sizeof suffix, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return host + "_" + suffix;
}

// The build record on every surface: the tavrin_build_info gauge, "/version"
// on the metrics server, and the ConfigMap publisher, which runs on every
// replica.
support::Status SetupBuildInfo(kube::Manager& mgr, const op::buildinfo::Info& info, const std::string& ns) {
  // The gauge's value is always 1; the build data travels in its labels.
  support::Result<kube::metrics::GaugeFamily*> gauge = mgr.GetMetricsRegistry().AddGauge(
      "tavrin_build_info", "Build information of the TAVRIN component (always 1).",
      {"component", "version", "commit", "goversion", "tags"});
  if (!gauge) return support::Fail(std::move(gauge).error());
  (*gauge)->WithLabels({info.component, info.version, info.commit, info.go_version, info.JoinedTags()})
      .Set(1);
  // The handler captures `info` by value, so it outlives this function; Serve chooses the answer
  // from the request method.
  RETURN_IF_ERROR(mgr.AddMetricsHandler("/version", [info](const http::ServerRequest& req) {
    const op::buildinfo::HttpAnswer a = info.Serve(req.method);
    return http::ServerResponse{.status = a.status, .headers = a.headers, .body = a.body};
  }));
  // Without HOSTNAME the publisher gets an empty pod name.
  const char* pod = std::getenv("HOSTNAME");
  auto publisher = std::make_shared<op::buildinfo::InfoPublisher>(
      mgr.GetApi(), info, ns, pod != nullptr ? pod : "", support::Log());
  // The publisher is held by shared_ptr inside the runnable. Cancelling the manager context
  // requests a stop on a token that Run observes.
  mgr.Add(
      [publisher](const kube::Context& ctx) {
        std::stop_source stop;
        ctx.OnCancel([stop]() mutable { stop.request_stop(); });
        publisher->Run(stop.get_token());
        return support::Ok();
      },
      /*leader=*/false);
  return support::Ok();
}

int Main(const std::vector<std::string>& args) {
  const op::buildinfo::Info build =
      op::buildinfo::New("operator", op::buildinfo::BuildVersion(), op::buildinfo::BuildCommit(),
                         op::buildinfo::BuildDate());
  // This check runs before any flag is registered or parsed, so a lone version argument prints the
  // version and exits 0.
  if (tavrin_operator::IsVersionQuery(args)) {
    std::cout << build.version << "\n";
    return kExitOk;
  }

  support::FlagSet fs("tavrin-operator");
  support::LogOptions log_options;
  // Log flags go on the same flag set before parsing, so they parse alongside the operator's flags
  // and appear in the usage.
  support::BindLogFlags(fs, &log_options);
  support::Result<Config> cfg = tavrin_operator::ParseFlags(fs, args);
  if (!cfg) {
    if (support::IsHelpRequested(cfg.error())) {
      std::cerr << fs.Usage();
      return kExitOk;
    }
    std::cerr << cfg.error().message << "\n";
    // Usage follows only flag-set errors; validation errors print just their message. Both exit
    // with 2.
    if (tavrin_operator::IsFlagSetError(cfg.error())) std::cerr << fs.Usage();
    return kExitUsage;
  }

  // The logger is installed only after parsing, because its options come from flags.
  support::SetLogger(support::Logger::New(log_options, std::make_shared<support::LogSink>()));
  const support::Logger setup = support::Log().WithName("setup");
  // Cancelled on SIGINT or SIGTERM; set before any thread starts.
  const kube::Context ctx = kube::SetupSignalHandler();
  op::Options options = cfg->BuildOptions();
  // BuildOptions leaves the usage reporter unset; it is attached here only when a report URL is
  // given.
  if (!cfg->usage_report_url.empty()) {
    auto reporter = op::session::HTTPUsageReporter::New(cfg->usage_report_url, cfg->usage_report_token_file);
    if (!reporter) {
      setup.Error(reporter.error(), "unable to set up usage reporting");
      return kExitFailure;
    }
    options.usage_reporter = std::move(*reporter);
  }

  const char* token_env = std::getenv("TAVRIN_BROKER_TOKEN");
  const std::string broker_token = token_env != nullptr ? token_env : "";
  // An empty token does not stop start-up; it is only logged.
  if (broker_token.empty()) {
    setup.Info("TAVRIN_BROKER_TOKEN is empty; broker/attest calls will be unauthenticated");
  }

  kube::LoadOptions load;
  load.kubeconfig = cfg->kubeconfig;
  support::Result<kube::RestConfig> rest = kube::LoadConfig(load);
  if (!rest) {
    setup.Error(rest.error(), "unable to get kubeconfig");
    return kExitFailure;
  }
  // Flag values for qps and burst override whatever the loaded config carried.
  rest->qps = cfg->kube_qps;
  rest->burst = cfg->kube_burst;
  rest->user_agent = "tavrin-operator/" + build.version;

  // The type registry: standard kinds, our kinds, the agent-sandbox kinds.
  kube::Scheme scheme;
  scheme.Add<kube::Namespace>();
  scheme.Add<kube::ConfigMap>();
  scheme.Add<kube::Secret>();
  scheme.Add<kube::Lease>();
  scheme.Add<kube::Event>();
  // Kinds without a struct of their own: the sessions' network policies and
  // pods (read for the agent's exit code).
  scheme.AddUnstructured({"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true});
  scheme.AddUnstructured({"", "v1", "pods", "Pod", true});
  api::v1alpha1::AddToScheme(scheme);
  // The sandbox kinds registered depend on the configured sandbox API version.
  options.sandbox.AddToScheme(scheme);

  kube::ManagerOptions mo;
  mo.scheme = &scheme;
  mo.metrics_bind_address = cfg->metrics_addr;
  mo.health_probe_bind_address = cfg->probe_addr;
  mo.leader_election = cfg->leader_elect;
  mo.leader_election_id = std::string(kLeaseName);
  // In a cluster the Lease lives in the operator's own namespace.
  mo.leader_election_namespace =
      rest->source == "in-cluster" && !rest->namespace_.empty() ? rest->namespace_
                                                                : cfg->leader_election_namespace;
  // The identity is computed once per process, with a new random suffix on every start.
  mo.leader_identity = LeaderIdentity();
  // Secrets are cached only by label, across all namespaces (empty namespace); config maps are
  // cached only in the gateway namespace.
  mo.cache.by_object["secrets"] = {.label_selector = "app.kubernetes.io/managed-by=tavrin-operator",
                                   .namespace_ = ""};
  mo.cache.by_object["configmaps"] = {.label_selector = "", .namespace_ = options.gateway_namespace};
  support::Result<std::unique_ptr<kube::Manager>> created = kube::Manager::New(*rest, mo);
  if (!created) {
    setup.Error(created.error(), "unable to create manager");
    return kExitFailure;
  }
  // The manager stays owned by `created` until Main returns; the reconcilers below hold pointers
  // into it.
  kube::Manager& mgr = **created;
  support::Result<op::metrics::Metrics> catalogue = op::metrics::Register(mgr.GetMetricsRegistry());
  if (!catalogue) {
    setup.Error(catalogue.error(), "unable to register metrics");
    return kExitFailure;
  }

  // One recorder shared by every reconciler that records events.
  kube::EventRecorder& recorder = mgr.GetEventRecorderFor("tavrin-operator");
  // Tool policies may carry Cedar text; validation compiles it.
  cedar::Register();

  // The session reconciler's two services, each call bounded by 10 seconds.
  op::session::ServiceClientOptions broker;
  broker.base_url = cfg->broker_url;
  broker.bearer_token = broker_token;
  support::Result<std::unique_ptr<op::session::HTTPTokenMinter>> minter =
      op::session::HTTPTokenMinter::New(broker);
  // The attest client copies the broker options, bearer token included; only the base URL differs.
  op::session::ServiceClientOptions attest = broker;
  attest.base_url = cfg->attest_url;
  support::Result<std::unique_ptr<op::session::HTTPReleaseRegistrar>> registrar =
      op::session::HTTPReleaseRegistrar::New(attest);
  // Both clients are built before checking, and the minter's error is reported if both failed.
  if (!minter || !registrar) {
    setup.Error(!minter ? minter.error() : registrar.error(), "unable to set up AgentSession controller");
    return kExitFailure;
  }

  // Reconcilers, constructed and set up in their fixed order; the first
  // failure stops the start-up. They live until the manager returns.
  op::session::AgentSessionReconciler sessions;
  sessions.client = &mgr.GetClient();
  sessions.api_reader = &mgr.GetAPIReader();
  sessions.scheme = &scheme;
  sessions.recorder = &recorder;
  // These are raw pointers into unique_ptrs owned by Main's frame, valid while mgr.Run executes.
  sessions.minter = minter->get();
  sessions.releases = registrar->get();
  // The options are copied, so changes made to `options` after this line do not reach the
  // reconciler.
  sessions.opts = options;
  // With the sandbox kinds watched, their reads come from the manager's cache.
  sessions.cache = cfg->watch_sandboxes ? &mgr.GetClient() : nullptr;
  // A worker count of 0 or less becomes 1.
  sessions.workers = std::max(1, cfg->session_workers);
  // This points into `catalogue`, which lives in Main's frame for as long as the manager runs.
  sessions.metrics = &*catalogue;
  if (support::Status st = sessions.SetupWithManager(mgr, cfg->watch_sandboxes); !st) {
    setup.Error(st.error(), "unable to set up AgentSession controller");
    return kExitFailure;
  }
  op::compliance::AgentReconciler agents;
  agents.client = &mgr.GetClient();
  agents.recorder = &recorder;
  if (support::Status st = agents.SetupWithManager(mgr, &*catalogue); !st) {
    setup.Error(st.error(), "unable to set up Agent controller");
    return kExitFailure;
  }
  op::gateway::ToolPolicyReconciler tool_policies;
  tool_policies.client = &mgr.GetClient();
  tool_policies.metrics = &*catalogue;
  tool_policies.gateway_namespace = options.gateway_namespace;
  if (support::Status st = tool_policies.SetupWithManager(mgr); !st) {
    setup.Error(st.error(), "unable to set up ToolPolicy controller");
    return kExitFailure;
  }
  op::gateway::MCPServerReconciler mcp_servers;
  mcp_servers.client = &mgr.GetClient();
  mcp_servers.api_reader = &mgr.GetAPIReader();
  mcp_servers.metrics = &*catalogue;
  mcp_servers.gateway_namespace = options.gateway_namespace;
  // The comma-separated flag is split once here.
  mcp_servers.shared_namespaces = cfg->SharedNamespaces();
  mcp_servers.resync = cfg->credential_resync;
  if (support::Status st = mcp_servers.SetupWithManager(mgr); !st) {
    setup.Error(st.error(), "unable to set up MCPServer controller");
    return kExitFailure;
  }
  op::gateway::AgentRevocationReconciler revocations;
  revocations.client = &mgr.GetClient();
  revocations.recorder = &recorder;
  revocations.metrics = &*catalogue;
  revocations.gateway_namespace = options.gateway_namespace;
  if (support::Status st = revocations.SetupWithManager(mgr); !st) {
    setup.Error(st.error(), "unable to set up AgentRevocation controller");
    return kExitFailure;
  }
  op::compliance::SovereigntyPolicyReconciler sovereignty_policies;
  sovereignty_policies.client = &mgr.GetClient();
  if (support::Status st = sovereignty_policies.SetupWithManager(mgr, &*catalogue); !st) {
    setup.Error(st.error(), "unable to set up SovereigntyPolicy controller");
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
  // The build record is published into the gateway namespace, the same namespace the config-map
  // cache covers.
  if (support::Status st = SetupBuildInfo(mgr, build, options.gateway_namespace);
      !st) {
    setup.Error(st.error(), "unable to set up build info");
    return kExitFailure;
  }

  setup.Info("starting tavrin-operator", "sandboxAPIVersion", options.sandbox.version, "gateway",
             options.gateway_url);
  // Run blocks until the signal context is cancelled or the manager fails; a failure exits with 1.
  if (support::Status st = mgr.Run(ctx); !st) {
    setup.Error(st.error(), "manager exited");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, as ParseFlags and IsVersionQuery expect.
  std::vector<std::string> args(argv + 1, argv + argc);
  return Main(args);
}
