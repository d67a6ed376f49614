// File: manager.h
//
// The manager runs everything of an operator process: the informer cache,
// the controllers and other runnables, leader election, the probe server
// (/healthz, /readyz with named checks) and the metrics server (/metrics plus
// extra handlers such as /version).
//
//   auto mgr = kube::Manager::New(cfg, {.scheme = &scheme, .leader_election = true,
//                                       .leader_election_id = "my-ctrl.example"});
//   kube::Builder(**mgr).Named("x").For<kube::ConfigMap>().Complete(reconcile);
//   (*mgr)->AddHealthzCheck("healthz", kube::Ping);
//   support::Status st = (*mgr)->Run(kube::SetupSignalHandler());
//
// Runnables that need leadership (controllers by default) start only after
// this replica wins the Lease; losing it makes Run return an error. The others
// start at once. On cancellation, Run stops intake, lets running reconciles
// finish within the graceful-shutdown timeout, releases the Lease, and returns.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/handler.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/context.h"
#include "kube/controller.h"
#include "kube/events.h"
#include "kube/leaderelection.h"
#include "kube/metrics.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "kube/workqueue.h"

namespace kube {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until `ctx` is cancelled; an error stops the manager.
  virtual support::Status Start(const Context& ctx) = 0;
  virtual bool NeedLeaderElection() const { return true; }
};

using Check = std::function<support::Status()>;
// The check that always passes.
support::Status Ping();

struct ManagerOptions {
  Scheme* scheme = nullptr;                       // required
  std::string metrics_bind_address = ":8080";     // "0" or "": no metrics server
  std::string health_probe_bind_address;          // "" or "0": no probe server
  bool leader_election = false;
  std::string leader_election_id;                 // the Lease name
  std::string leader_election_namespace;          // default: the config's namespace
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  std::string leader_identity;                    // default: <hostname>_<uuid>
  std::chrono::milliseconds graceful_shutdown_timeout{30000};
  CacheOptions cache;
  metrics::Registry* registry = nullptr;          // default: the manager's own
};

class Manager {
 public:
  // Builds the REST client from `cfg`.
  static support::Result<std::unique_ptr<Manager>> New(const RestConfig& cfg, ManagerOptions opts);
  // Uses `api` (not owned), e.g. an in-memory client in tests.
  static support::Result<std::unique_ptr<Manager>> NewWithClient(ApiClient& api, ManagerOptions opts,
                                                                 std::string default_namespace = {});
  ~Manager();

  Client& GetClient() { return *client_; }        // cached reads, server writes
  Client& GetAPIReader() { return *reader_; }     // uncached
  Cache& GetCache() { return *cache_; }
  Scheme& GetScheme() { return *opts_.scheme; }
  ApiClient& GetApi() { return *api_; }
  metrics::Registry& GetMetricsRegistry() { return *registry_; }
  const ControllerMetrics& GetControllerMetrics() const { return controller_metrics_; }
  const QueueMetrics& GetQueueMetrics() const { return queue_metrics_; }
  // The recorder reporting as `controller` (one per name, shared).
  EventRecorder& GetEventRecorderFor(const std::string& controller);

  void Add(std::shared_ptr<Runnable> r);
  // A function runnable; `leader` says whether it needs leadership.
  void Add(std::function<support::Status(const Context&)> fn, bool leader);
  void AddController(std::shared_ptr<Controller> c);
  support::Status AddHealthzCheck(const std::string& name, Check check);
  support::Status AddReadyzCheck(const std::string& name, Check check);
  // An extra handler on the metrics server (e.g. "/version"; a pattern
  // ending in "/" serves its subtree, see kube/http_server.h). It sees every
  // method and sets status, headers and body. Before Run; "/metrics" is the
  // manager's own.
  support::Status AddMetricsHandler(const std::string& path, http::Handler handler);

  // Blocks until `ctx` is cancelled (Ok) or something fails (error).
  support::Status Run(const Context& ctx);

  bool IsLeader() const;
  // Cancelled when this replica starts leading (or when leader election is off).
  Context Elected() const { return elected_; }
  // The bound ports (after Run started the servers); 0 when not serving.
  int MetricsPort() const { return metrics_port_.load(); }
  int ProbePort() const { return probe_port_.load(); }
  const std::string& LeaderIdentity() const { return identity_; }

  struct Servers;

 private:
  Manager() = default;
  support::Status Init(ApiClient* api, ManagerOptions opts, const std::string& default_namespace);
  http::ServerResponse RunChecks(bool ready, const std::string& only);

  ManagerOptions opts_;
  std::unique_ptr<ApiClient> owned_api_;
  ApiClient* api_ = nullptr;
  std::unique_ptr<metrics::Registry> owned_registry_;
  metrics::Registry* registry_ = nullptr;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Client> reader_;
  ControllerMetrics controller_metrics_;
  QueueMetrics queue_metrics_;
  metrics::GaugeFamily* master_status_ = nullptr;
  std::string le_namespace_;
  std::string identity_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::vector<std::pair<std::string, Check>> healthz_, readyz_;
  std::map<std::string, http::Handler> extra_handlers_;
  std::map<std::string, std::unique_ptr<EventRecorder>> recorders_;
  std::unique_ptr<LeaderElector> elector_;
  Context elected_;
  std::atomic<int> metrics_port_{0}, probe_port_{0};
  std::unique_ptr<Servers> servers_;
};

// A context cancelled on the first SIGINT or SIGTERM; a second signal ends
// the process with status 1. Call once, early in main, before starting
// threads (it blocks the signals so only its own thread receives them).
Context SetupSignalHandler();

}  // namespace kube
