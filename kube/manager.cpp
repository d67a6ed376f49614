/*
 * Assembles the operator runtime. New or NewWithClient validate the options and build the metrics
 * registry, cache and clients; callers then register runnables, controllers, health checks and
 * metrics handlers. Run starts the metrics and probe servers, the cache and the runnables that
 * need no leadership, then, once elected, those that do. It waits for cancellation or the first
 * error and shuts down in order: leader runnables drain before the lease is released, and event
 * recorders are flushed before the cache and servers stop. Shared lists are guarded by mu_, which
 * Run holds only while copying them.
 */
#include "kube/manager.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "kube/http_server.h"
#include "kube/rest.h"
#include "support/hostport.h"
#include "support/log.h"

namespace kube {
namespace {

// The address a server of `what` binds: nullopt when "0" or "" turn it off;
// ":8080" binds every interface.
support::Result<std::optional<support::HostPort>> BindAddress(const std::string& addr, std::string_view what) {
  auto hp = support::ParseBindAddress(addr);
  if (!hp) return support::Wrap(std::move(hp).error(), "invalid " + std::string(what) + " bind address");
  if (*hp && (*hp)->host.empty()) (*hp)->host = "0.0.0.0";
  return hp;
}

}  // namespace

support::Status Ping() { return support::Ok(); }

// Both HTTP servers are kept together so Run's failure paths and the destructor stop them with one
// call.
struct Manager::Servers {
  HttpServer metrics;
  HttpServer probes;

  void Stop() {
    metrics.Stop();
    probes.Stop();
  }
};

namespace {

// Adapts a plain function to Runnable; `leader` decides whether it waits for the lease.
class FuncRunnable : public Runnable {
 public:
  FuncRunnable(std::function<support::Status(const Context&)> fn, bool leader) : fn_(std::move(fn)), leader_(leader) {}
  support::Status Start(const Context& ctx) override { return fn_(ctx); }
  bool NeedLeaderElection() const override { return leader_; }

 private:
  std::function<support::Status(const Context&)> fn_;
  bool leader_;
};

class ControllerRunnable : public Runnable {
 public:
  explicit ControllerRunnable(std::shared_ptr<Controller> c) : c_(std::move(c)) {}
  support::Status Start(const Context& ctx) override { return c_->Start(ctx); }
  bool NeedLeaderElection() const override { return c_->NeedLeaderElection(); }

 private:
  std::shared_ptr<Controller> c_;
};

// Runs a group of runnables on their own threads; the first error cancels
// `failed`.
class Group {
 public:
  void Start(const std::vector<std::shared_ptr<Runnable>>& rs, const Context& ctx,
             const std::function<void(support::Error)>& on_error) {
    for (const auto& r : rs) {
      // A promise per runnable lets Wait give up at a deadline, which a plain join cannot do.
      auto done = std::make_shared<std::promise<void>>();
      futures_.push_back(done->get_future());
      threads_.emplace_back([r, ctx, on_error, done] {
        auto st = r->Start(ctx);
        if (!st) on_error(st.error());
        // Set after on_error, so a runnable's error is recorded before Wait sees it as finished.
        done->set_value();
      });
    }
  }
  // Waits for every runnable until `deadline`; detaches those still running
  // (they hold only shared state) and returns how many did not finish.
  int Wait(std::chrono::steady_clock::time_point deadline) {
    int late = 0;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      // Every future is waited against the same deadline, so the whole wait is bounded by it
      // rather than by one timeout per runnable.
      if (futures_[i].wait_until(deadline) == std::future_status::ready) {
        threads_[i].join();
      } else {
        threads_[i].detach();
        ++late;
      }
    }
    threads_.clear();
    futures_.clear();
    return late;
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::future<void>> futures_;
};

}  // namespace

support::Result<std::unique_ptr<Manager>> Manager::New(const RestConfig& cfg, ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager());
  metrics::Registry* reg = opts.registry;
  // Without a caller registry the manager owns one and writes it back into opts, so the REST
  // client and Init share it instead of Init creating a second.
  if (!reg) {
    m->owned_registry_ = std::make_unique<metrics::Registry>();
    reg = m->owned_registry_.get();
    opts.registry = reg;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<RestClient> rest, RestClient::New(cfg, reg));
  m->owned_api_ = std::move(rest);
  // Here the manager owns the REST client; NewWithClient borrows `api`, which must outlive the
  // manager.
  RETURN_IF_ERROR(m->Init(m->owned_api_.get(), std::move(opts), cfg.namespace_));
  return m;
}

support::Result<std::unique_ptr<Manager>> Manager::NewWithClient(ApiClient& api, ManagerOptions opts,
                                                                 std::string default_namespace) {
  std::unique_ptr<Manager> m(new Manager());
  RETURN_IF_ERROR(m->Init(&api, std::move(opts), default_namespace));
  return m;
}

support::Status Manager::Init(ApiClient* api, ManagerOptions opts, const std::string& default_namespace) {
  if (!opts.scheme) return support::Fail("manager: a scheme is required");
  opts_ = std::move(opts);
  api_ = api;
  if (opts_.registry) {
    registry_ = opts_.registry;
  } else {
    owned_registry_ = std::make_unique<metrics::Registry>();
    registry_ = owned_registry_.get();
  }
  ASSIGN_OR_RETURN(controller_metrics_, ControllerMetrics::Register(*registry_));
  ASSIGN_OR_RETURN(queue_metrics_, QueueMetrics::Register(*registry_));
  // Handed to the elector, which sets it to 1 while leading and 0 otherwise, labelled by the lease
  // name.
  ASSIGN_OR_RETURN(master_status_, registry_->GetOrAddGauge(
                                       "leader_election_master_status",
                                       "Gauge of if the reporting system is master of the relevant lease, 0 indicates "
                                       "backup, 1 indicates master. 'name' is the string used to identify the lease. "
                                       "Please make sure to group by name.",
                                       {"name"}));
  if (opts_.leader_election) {
    if (opts_.leader_election_id.empty()) return support::Fail("manager: leader election needs a lease name");
    // The explicit namespace wins, then the config's default namespace; an empty result fails
    // construction.
    le_namespace_ = opts_.leader_election_namespace.empty() ? default_namespace : opts_.leader_election_namespace;
    if (le_namespace_.empty()) {
      return support::Fail("manager: unable to find leader election namespace: not running in-cluster, please "
                           "specify LeaderElectionNamespace");
    }
    identity_ = opts_.leader_identity.empty() ? DefaultLeaderIdentity() : opts_.leader_identity;
  }
  // Addresses are only validated here, so a bad one fails construction; Run parses them again.
  RETURN_IF_ERROR(BindAddress(opts_.metrics_bind_address, "metrics"));
  RETURN_IF_ERROR(BindAddress(opts_.health_probe_bind_address, "health probe"));
  cache_ = std::make_unique<Cache>(*api_, *opts_.scheme, opts_.cache);
  // client_ is given the cache and reader_ gets none; that is the only difference in how they are
  // built.
  client_ = std::make_unique<Client>(*api_, *opts_.scheme, cache_.get());
  reader_ = std::make_unique<Client>(*api_, *opts_.scheme, nullptr);
  return support::Ok();
}

// servers_ is null when Run never ran, and cache_ is null when Init failed early, so each is
// checked before stopping.
Manager::~Manager() {
  if (servers_) servers_->Stop();
  for (auto& [name, r] : recorders_) r->Stop();
  if (cache_) cache_->Stop();
}

EventRecorder& Manager::GetEventRecorderFor(const std::string& controller) {
  std::lock_guard lock(mu_);
  // One recorder per controller name, created on first request; later calls get the same object,
  // whose address stays fixed because it is held by unique_ptr.
  auto& slot = recorders_[controller];
  if (!slot) {
    EventRecorderOptions o;
    o.reporting_controller = controller;
    slot = std::make_unique<EventRecorder>(*api_, std::move(o));
  }
  return *slot;
}

void Manager::Add(std::shared_ptr<Runnable> r) {
  std::lock_guard lock(mu_);
  runnables_.push_back(std::move(r));
}

void Manager::Add(std::function<support::Status(const Context&)> fn, bool leader) {
  Add(std::make_shared<FuncRunnable>(std::move(fn), leader));
}

void Manager::AddController(std::shared_ptr<Controller> c) { Add(std::make_shared<ControllerRunnable>(std::move(c))); }

// Names must be unique within healthz and, separately, within readyz; a duplicate fails and the
// first check stays.
support::Status Manager::AddHealthzCheck(const std::string& name, Check check) {
  std::lock_guard lock(mu_);
  for (const auto& [n, c] : healthz_) {
    if (n == name) return support::Fail("healthz check " + name + " already exists");
  }
  healthz_.emplace_back(name, std::move(check));
  return support::Ok();
}

support::Status Manager::AddReadyzCheck(const std::string& name, Check check) {
  std::lock_guard lock(mu_);
  for (const auto& [n, c] : readyz_) {
    if (n == name) return support::Fail("readyz check " + name + " already exists");
  }
  readyz_.emplace_back(name, std::move(check));
  return support::Ok();
}

support::Status Manager::AddMetricsHandler(const std::string& path, http::Handler handler) {
  // "/metrics" is reserved for the registry; handlers are copied into the server when Run starts,
  // so only those added before Run are served.
  if (path.empty() || path[0] != '/' || path == "/metrics") return support::Fail("invalid metrics handler path " + path);
  std::lock_guard lock(mu_);
  if (!extra_handlers_.emplace(path, std::move(handler)).second) {
    return support::Fail("metrics handler for " + path + " already exists");
  }
  return support::Ok();
}

bool Manager::IsLeader() const {
  // Without leader election every manager counts as leader; with it, the answer is false until Run
  // has created the elector and it holds the lease.
  if (!opts_.leader_election) return true;
  std::lock_guard lock(mu_);
  return elector_ && elector_->IsLeader();
}

http::ServerResponse Manager::RunChecks(bool ready, const std::string& only) {
  std::vector<std::pair<std::string, Check>> checks;
  {
    std::lock_guard lock(mu_);
    // Copied so the checks run without mu_ held and a slow check does not block registration.
    checks = ready ? readyz_ : healthz_;
  }
  std::string details;
  bool ok = true;
  // With no filter, found starts true, so an empty list answers 200 "ok"; a filter naming no check
  // answers 404.
  bool found = only.empty();
  for (const auto& [name, check] : checks) {
    if (!only.empty() && name != only) continue;
    found = true;
    auto st = check();
    if (st) {
      details += "[+]" + name + " ok\n";
    } else {
      ok = false;
      details += "[-]" + name + " failed: reason withheld\n";
    }
  }
  if (!found) return http::ServerResponse::NotFound();
  // Example: check a passing and b failing gives 500 with "[+]a ok\n[-]b failed: reason
  // withheld\nhealthz check failed\n"; when all pass, the per-check lines are dropped and the body
  // is just "ok".
  if (ok) return http::ServerResponse::Text(200, "ok");
  return http::ServerResponse::Text(500, details + (ready ? "readyz" : "healthz") + " check failed\n");
}

support::Status Manager::Run(const Context& ctx) {
  auto log = support::Log().WithName("manager");
  servers_ = std::make_unique<Servers>();
  const std::vector<std::string> get_and_head = {"GET", "HEAD"};
  ASSIGN_OR_RETURN(const auto metrics_addr, BindAddress(opts_.metrics_bind_address, "metrics"));
  if (metrics_addr) {
    HttpServer& srv = servers_->metrics;
    srv.Handle("/metrics", http::AllowMethods(get_and_head, [this](const http::ServerRequest&) {
                 http::ServerResponse r;
                 r.headers.emplace_back("Content-Type", std::string(metrics::Registry::kContentType));
                 r.body = registry_->Expose();
                 return r;
               }));
    {
      std::lock_guard lock(mu_);
      for (const auto& [path, handler] : extra_handlers_) srv.Handle(path, handler);
    }
    auto port = srv.Listen(metrics_addr->host, metrics_addr->port);
    if (!port) return support::Wrap(std::move(port).error(), "failed to start metrics server");
    // Stored so callers can learn the real port when port 0 was configured.
    metrics_port_.store(*port);
    srv.Start();
    log.Info("Serving metrics server", "bindAddress", opts_.metrics_bind_address, "port", *port);
  }
  ASSIGN_OR_RETURN(const auto probe_addr, BindAddress(opts_.health_probe_bind_address, "health probe"));
  if (probe_addr) {
    HttpServer& srv = servers_->probes;
    for (bool ready : {false, true}) {
      const std::string base = ready ? "/readyz" : "/healthz";
      srv.Handle(base, http::AllowMethods(get_and_head, [this, ready](const http::ServerRequest&) {
                   return RunChecks(ready, "");
                 }));
      // "/healthz/<check>": that check alone.
      srv.Handle(base + "/", http::AllowMethods(get_and_head, [this, ready, base](const http::ServerRequest& req) {
                   // Example: "/readyz/informer" gives "informer"; "/readyz/" gives an empty name
                   // and "/readyz/a/b" contains '/', and both answer 404.
                   const std::string name = req.path.substr(base.size() + 1);
                   if (name.empty() || name.find('/') != std::string::npos) return http::ServerResponse::NotFound();
                   return RunChecks(ready, name);
                 }));
    }
    auto port = srv.Listen(probe_addr->host, probe_addr->port);
    if (!port) {
      // The metrics server may already be serving, so it is stopped before returning.
      servers_->Stop();
      return support::Wrap(std::move(port).error(), "failed to start health probe server");
    }
    probe_port_.store(*port);
    srv.Start();
    log.Info("starting server", "name", "health probe", "addr", opts_.health_probe_bind_address, "port", *port);
  }

  // Every runnable sees `run`: cancelled by the caller, by a failure, or by
  // a lost lease.
  Context run = ctx.Child();
  std::mutex err_mu;
  std::optional<support::Error> first_error;
  // Only the first error is kept; later ones are dropped, but each still cancels run.
  auto on_error = [&](support::Error e) {
    {
      std::lock_guard lock(err_mu);
      if (!first_error) first_error = std::move(e);
    }
    run.Cancel();
  };

  std::vector<std::shared_ptr<Runnable>> leader_rs, other_rs;
  {
    std::lock_guard lock(mu_);
    // Split once under mu_; runnables added after this are not started by this Run.
    for (const auto& r : runnables_) (r->NeedLeaderElection() ? leader_rs : other_rs).push_back(r);
  }

  // The cache starts before any runnable so they can read from it.
  cache_->Start();
  Group others, leaders;
  others.Start(other_rs, run, on_error);

  Context leader_ctx = run.Child();  // cancelled after leader runnables drained
  std::thread elector_thread;
  std::mutex leaders_mu;
  bool leaders_started = false;
  // Guarded so leader runnables start at most once; they get leader_ctx, not the elector's
  // context, so a lost lease stops them through on_error cancelling run.
  auto start_leaders = [&](const Context& lead) {
    std::lock_guard lock(leaders_mu);
    if (leaders_started) return;
    leaders_started = true;
    elected_.Cancel();
    leaders.Start(leader_rs, lead, on_error);
  };
  // Leader runnables stop when `run` ends; the lease outlives them so it is
  // released only once they have drained.
  Context le_ctx;
  // le_ctx is derived from neither ctx nor run, so the elector keeps renewing while leader
  // runnables drain and stops only at the explicit cancel after them.
  if (opts_.leader_election) {
    LeaderElectionConfig lc;
    lc.namespace_ = le_namespace_;
    lc.name = opts_.leader_election_id;
    lc.identity = identity_;
    lc.lease_duration = opts_.lease_duration;
    lc.renew_deadline = opts_.renew_deadline;
    lc.retry_period = opts_.retry_period;
    lc.master_status = master_status_;
    {
      std::lock_guard lock(mu_);
      elector_ = std::make_unique<LeaderElector>(*api_, lc);
    }
    // Captures locals by reference; it is joined before Run returns.
    elector_thread = std::thread([&, this] {
      auto st = elector_->Run(le_ctx, [&](const Context&) { start_leaders(leader_ctx); });
      if (!st) on_error(st.error());
    });
  } else {
    start_leaders(leader_ctx);
  }

  // Blocks until run is cancelled by the caller's ctx, the first runnable error or a lost lease.
  run.Wait();
  log.Info("Stopping and waiting for non leader election runnables");
  // One deadline covers both groups, so leaders and others together get graceful_shutdown_timeout,
  // not that much each.
  const auto deadline = std::chrono::steady_clock::now() + opts_.graceful_shutdown_timeout;
  leader_ctx.Cancel();
  int late = 0;
  {
    std::lock_guard lock(leaders_mu);
    // Set under leaders_mu so an election that completes during shutdown finds the flag and starts
    // nothing.
    leaders_started = true;  // no late start
  }
  // Leaders are waited first; those still running at the deadline are detached and counted in
  // late.
  late += leaders.Wait(deadline);
  late += others.Wait(deadline);
  // Drained: now release the lease so another replica takes over at once.
  le_ctx.Cancel();
  if (elector_thread.joinable()) elector_thread.join();
  // Recorders are gathered under mu_ and flushed outside it, each for up to 500 ms.
  std::vector<EventRecorder*> recs;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, r] : recorders_) recs.push_back(r.get());
  }
  for (EventRecorder* r : recs) r->Flush(std::chrono::milliseconds(500));
  cache_->Stop();
  servers_->Stop();
  if (late > 0) {
    log.Info("some runnables did not stop within the graceful shutdown timeout", "count", late);
  }
  std::lock_guard lock(err_mu);
  // A runnable or election error takes precedence over the late count.
  if (first_error) return support::Fail(*first_error);
  if (late > 0) return support::Fail("failed waiting for all runnables to end within grace period of " +
                                     std::to_string(opts_.graceful_shutdown_timeout.count()) + "ms");
  return support::Ok();
}

// Returns a context cancelled by SIGINT or SIGTERM; repeat calls return the same context without
// installing again.
Context SetupSignalHandler() {
  static std::atomic<bool> installed{false};
  static Context ctx;
  if (installed.exchange(true)) return ctx;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set on the calling thread and inherited by threads it creates later, so calling
  // this before other threads start lets the sigwait thread receive the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    int count = 0;
    while (sigwait(&set, &sig) == 0) {
      if (++count == 1) {
        ctx.Cancel();
      } else {
        // _exit skips destructors and atexit handlers, ending the process even while shutdown is
        // stuck.
        _exit(1);  // a second signal: stop at once
      }
    }
  }).detach();
  return ctx;
}

}  // namespace kube
