// Cache, controllers, manager, leader election and events against the
// in-memory API server.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/builder.h"
#include "kube/cache.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "kube/kinds.h"
#include "kube/testing/crontab.h"
#include "kube/leaderelection.h"
#include "kube/manager.h"
#include "kube/typed_client.h"

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used only by ControllerTest::SetUp to create the CronTab definition, so CronTabs are served
// before the manager starts.
const Resource kCrds{"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false};
using testing::CronTabCrd;
using testing::kCronTabGvk;
using testing::kCronTabs;

// Builds a CronTab in "default". Its apiVersion and kind must match the owner reference written in
// the controller test, or the owned ConfigMap would not map back to it.
Json CronTab(const std::string& name, Json spec) {
  return {{"apiVersion", "stable.example.com/v1"}, {"kind", "CronTab"},
          {"metadata", {{"name", name}, {"namespace", "default"}}}, {"spec", std::move(spec)}};
}

// The labels key is written only when labels is non-empty, so the default call produces a
// ConfigMap with just a name and namespace.
Json Cm(const std::string& ns, const std::string& name, std::map<std::string, std::string> labels = {}) {
  Json j = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  if (!labels.empty()) j["metadata"]["labels"] = labels;
  return j;
}

// Polls f every 10 ms until it returns true or the timeout passes. f is called once more after the
// deadline, so a condition that became true during the last sleep still counts.
template <class F>
bool Eventually(F&& f, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return f();
}

// Each test gets a fresh engine and scheme. Typed kinds and the unstructured CronTab are
// registered in the constructor, before any Cache or Client reads the scheme.
class RuntimeTest : public ::testing::Test {
 protected:
  // engine_ is declared before api_, so it is built first. api_ is bound to engine_ and must not
  // see an unconstructed engine.
  RuntimeTest() : engine_(Options()), api_(engine_) {
    scheme_.Add<ConfigMap>();
    scheme_.Add<Secret>();
    scheme_.Add<Lease>();
    scheme_.Add<Event>();
    scheme_.Add<Namespace>();
    scheme_.AddUnstructured(kCronTabs);
  }
  static devcluster::EngineOptions Options() {
    devcluster::EngineOptions o;
    // Background garbage collection is switched off. Tests that need other engine settings start
    // from these options and change fields.
    o.background_gc = false;
    return o;
  }
  // Creates a cluster-scoped Namespace (empty namespace argument) and discards the result, so
  // calling it for a namespace that already exists has no effect on the test.
  void EnsureNamespace(const std::string& ns) {
    (void)api_.Create(Namespace::GetResource(), "", Json{{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                          {"metadata", {{"name", ns}}}});
  }

  devcluster::Engine engine_;
  devcluster::MemoryClient api_;
  Scheme scheme_;
};

// Handlers can fire on informer threads, so every access takes mu. Get returns a copy, which lets
// Has search without holding the lock.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;  // "add ns/name", "update ns/name rvOld->rvNew", "delete ns/name"
  void Push(std::string s) {
    std::lock_guard lock(mu);
    events.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
  bool Has(const std::string& s) {
    auto e = Get();
    return std::find(e.begin(), e.end(), s) != e.end();
  }
};

// The update entry records the data sizes of the old and new objects: "update default/after 1->2"
// means one key before and two after. The lambdas capture r by reference, so it must outlive any
// handler call.
EventHandler Recorder(Recorded& r) {
  EventHandler h;
  h.on_add = [&r](const CachedObject& o) { r.Push("add " + o.meta->namespace_ + "/" + o.meta->name); };
  h.on_update = [&r](const CachedObject& o, const CachedObject& n) {
    // As<ConfigMap> assumes the informer is for ConfigMaps; attach this handler only to a
    // ConfigMap informer.
    r.Push("update " + n.meta->namespace_ + "/" + n.meta->name + " " +
           std::to_string(o.As<ConfigMap>()->data.size()) + "->" + std::to_string(n.As<ConfigMap>()->data.size()));
  };
  h.on_delete = [&r](const CachedObject& o) { r.Push("delete " + o.meta->namespace_ + "/" + o.meta->name); };
  return h;
}

TEST_F(RuntimeTest, InformerListsWatchesAndReportsOldAndNew) {
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", Cm("default", "before")));
  Cache cache(api_, scheme_);
  auto inf = cache.GetInformer(ConfigMap::GetResource());
  ASSERT_TRUE(inf);
  Recorded rec;
  (*inf)->AddHandler(Recorder(rec));
  cache.Start();
  Context ctx;
  // WaitForCacheSync returns only after the initial list is delivered, so the pre-existing
  // object's add is checked without polling.
  ASSERT_TRUE(cache.WaitForCacheSync(ctx));
  EXPECT_TRUE(rec.Has("add default/before"));

  Json after = Cm("default", "after");
  after["data"] = {{"k", "v"}};
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", after));
  ASSERT_TRUE(Eventually([&] { return rec.Has("add default/after"); }));
  // A merge patch adds k2 while keeping k, which moves the data size from 1 to 2.
  ASSERT_TRUE(api_.Patch(ConfigMap::GetResource(), "default", "after", PatchType::kMerge,
                         Json{{"data", {{"k2", "v2"}}}}));
  ASSERT_TRUE(Eventually([&] { return rec.Has("update default/after 1->2"); }));
  ASSERT_TRUE(api_.Delete(ConfigMap::GetResource(), "default", "before"));
  ASSERT_TRUE(Eventually([&] { return rec.Has("delete default/before"); }));

  auto got = cache.Get<ConfigMap>("default", "after");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->data.size(), 2u);
  auto missing = cache.Get<ConfigMap>("default", "before");
  ASSERT_FALSE(missing);
  // A deleted object comes back as a NotFound error rather than as an empty success.
  EXPECT_TRUE(IsNotFound(missing.error()));
  // Handlers added late see the current objects as adds.
  Recorded late;
  (*inf)->AddHandler(Recorder(late));
  // Checked at once without Eventually: AddHandler replays the current contents before returning.
  // Only "after" remains, because "before" was deleted.
  EXPECT_EQ(late.Get(), std::vector<std::string>{"add default/after"});
}

TEST_F(RuntimeTest, InformerRestrictionsAndNamespaceIndex) {
  EnsureNamespace("gw");
  EnsureNamespace("other");
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "gw", Cm("gw", "a")));
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "other", Cm("other", "b")));
  ASSERT_TRUE(api_.Create(Secret::GetResource(), "other",
                          Json{{"metadata", {{"name", "mine"}, {"labels", {{"managed", "yes"}}}}}}));
  ASSERT_TRUE(api_.Create(Secret::GetResource(), "other", Json{{"metadata", {{"name", "users"}}}}));
  CacheOptions opts;
  // The first field is a label selector and the second a namespace. ConfigMaps are cached only
  // from "gw", and Secrets only when labelled managed=yes.
  opts.by_object["configmaps"] = ByObject{"", "gw"};
  opts.by_object["secrets"] = ByObject{"managed=yes", ""};
  Cache cache(api_, scheme_, opts);
  cache.Start();
  // With a cache pointer, reads are served from the cache's restricted view; reader has none and
  // reads the API server directly.
  Client cached(api_, scheme_, &cache);
  Client reader(api_, scheme_);

  auto cms = cached.List<ConfigMap>();
  ASSERT_TRUE(cms) << cms.error().message;
  ASSERT_EQ(cms->size(), 1u);
  EXPECT_EQ((*cms)[0].metadata.name, "a");
  // "b" lives in "other", outside the namespace restriction, so the cached client cannot see it.
  EXPECT_FALSE(cached.Get<ConfigMap>("other", "b"));
  EXPECT_TRUE(reader.Get<ConfigMap>("other", "b"));  // the uncached reader sees it

  EXPECT_TRUE(cached.Get<Secret>("other", "mine"));
  auto users = cached.Get<Secret>("other", "users");
  ASSERT_FALSE(users);
  EXPECT_TRUE(IsNotFound(users.error()));
  EXPECT_TRUE(reader.Get<Secret>("other", "users"));
  // Scoped to "default", where no Secrets exist. The result is empty even though the cache holds
  // "mine" in another namespace.
  auto by_ns = cached.List<Secret>({"default", {}, ""});
  ASSERT_TRUE(by_ns);
  EXPECT_TRUE(by_ns->empty());
}

// With a history of three versions and watches cut repeatedly, resuming from an old version fails
// with 410 and forces a relist. Deletions that happen between watches must then be found by
// comparing the relist with the cache.
TEST_F(RuntimeTest, InformerResumesCutWatchesAndRelistsAfterGone) {
  devcluster::EngineOptions o = Options();
  o.history_limit = 3;  // a re-watch from an old version gets 410
  // The test uses its own engine and client because its options differ from the fixture's; scheme_
  // is still shared.
  devcluster::Engine engine(o);
  devcluster::MemoryClient api(engine);
  Cache cache(api, scheme_);
  auto inf = cache.GetInformer(ConfigMap::GetResource());
  ASSERT_TRUE(inf);
  std::mutex mu;
  std::set<std::string> seen_deleted;
  EventHandler h;
  h.on_delete = [&](const CachedObject& obj) {
    std::lock_guard lock(mu);
    seen_deleted.insert(obj.meta->name);
  };
  (*inf)->AddHandler(h);
  cache.Start();
  Context ctx;
  ASSERT_TRUE(cache.WaitForCacheSync(ctx));
  // Faults are set only after the initial sync, so the first list is clean. Error, latency and
  // conflict injection stay off, so any missed event can only come from cut watches and relists.
  engine.SetFaults({.error_rate = 0, .latency = milliseconds(0), .watch_cut_after = 2, .conflict_rate = 0});
  for (int i = 0; i < 40; ++i) {
    // Forty writes against a history limit of three push the informer's last version out of
    // history, so resuming fails and a relist is needed.
    ASSERT_TRUE(api.Create(ConfigMap::GetResource(), "default", Cm("default", "cm" + std::to_string(i))));
  }
  // The 20 s limit allows for the many reconnects and relists that cut watches cause.
  ASSERT_TRUE(Eventually([&] { return (*inf)->Size() == 40; }, seconds(20))) << (*inf)->Size();
  // Every object the cache held and that is deleted while its watch keeps
  // being cut (and its version falls out of history) is reported deleted.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(api.Delete(ConfigMap::GetResource(), "default", "cm" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return (*inf)->Size() == 30; }, seconds(20))) << (*inf)->Size();
  // seen_deleted is a set, so a name reported twice counts once. A size of 10 means each deleted
  // name was reported.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen_deleted.size() == 10;
  }, seconds(10)));
}

// The fixture registers CronTab in the scheme but never creates its definition, so the server does
// not serve it. Its informer must not hold back the sync of the ConfigMap informer.
TEST_F(RuntimeTest, KindNotServedDoesNotBlockTheCache) {
  Cache cache(api_, scheme_);
  ASSERT_TRUE(cache.GetInformer(kCronTabGvk));
  ASSERT_TRUE(cache.GetInformer(ConfigMap::GetResource()));
  cache.Start();
  Context ctx;
  ASSERT_TRUE(cache.WaitForCacheSync(ctx));
  auto got = cache.GetUnstructured(kCronTabGvk, "default", "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNoMatch(got.error())) << got.error().message;
  auto list = cache.ListUnstructured(kCronTabGvk, "");
  ASSERT_FALSE(list);
  EXPECT_TRUE(IsNoMatch(list.error()));
  Client reader(api_, scheme_);
  auto direct = reader.Get(kCronTabGvk, "default", "x");
  ASSERT_FALSE(direct);
  // An unserved resource may be reported either way by the direct path, so both reasons are
  // accepted.
  EXPECT_TRUE(IsNoMatch(direct.error()) || IsNotFound(direct.error())) << direct.error().message;
}

// A toy controller over CronTabs owning ConfigMaps.
class ControllerTest : public RuntimeTest {
 protected:
  // The CRD is created before the manager, so the CronTab kind is already served when controllers
  // start watching it.
  void SetUp() override {
    ASSERT_TRUE(api_.Create(kCrds, "", CronTabCrd()));
    ManagerOptions o;
    o.scheme = &scheme_;
    o.metrics_bind_address = "0";
    auto m = Manager::NewWithClient(api_, o);
    ASSERT_TRUE(m) << m.error().message;
    mgr_ = std::move(*m);
  }
  // Cancel must come before join: Run blocks until its context is cancelled, so joining first
  // would hang.
  void TearDown() override {
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
  }
  void Run() {
    // run_status_ is written on the manager thread and may be read only after run_ has been
    // joined.
    run_ = std::thread([this] { run_status_ = mgr_->Run(ctx_); });
  }
  // Names never reconciled read as 0, because operator[] inserts a zero count.
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  // Serves as the reconcile body. It returns AwaitChange, so a name is processed again only when a
  // new event enqueues it, and each increment reflects one processed request.
  support::Result<ReconcileResult> Count(const Request& r) {
    std::lock_guard lock(mu_);
    ++counts_[r.name];
    return ReconcileResult::AwaitChange();
  }

  std::unique_ptr<Manager> mgr_;
  Context ctx_;
  std::thread run_;
  support::Status run_status_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

TEST_F(ControllerTest, OwnedObjectsEnqueueTheirOwnerAndGenerationFilterDropsStatusEdits) {
  auto ctl = Builder(*mgr_)
                 .Named("crontab")
                 .ForKind(kCronTabGvk, {GenerationChangedPredicate()})
                 .Owns<ConfigMap>()
                 .Complete([this](const Context&, const Request& r) { return Count(r); });
  ASSERT_TRUE(ctl) << ctl.error().message;
  auto created = api_.Create(kCronTabs, "default", CronTab("tab", {{"cronSpec", "* * * * *"}}));
  ASSERT_TRUE(created);
  Run();
  ASSERT_TRUE(Eventually([&] { return Count("tab") == 1; }));

  // A status-only edit does not change the generation: filtered out.
  Json with_status = *created;
  with_status["status"] = {{"phase", "Running"}};
  ASSERT_TRUE(api_.UpdateStatus(kCronTabs, "default", with_status));
  // An absent reconcile cannot be awaited, so the test sleeps a fixed 200 ms before checking that
  // the count stayed at 1.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Count("tab"), 1);

  // A spec edit passes.
  ASSERT_TRUE(api_.Patch(kCronTabs, "default", "tab", PatchType::kMerge, Json{{"spec", {{"image", "x"}}}}));
  // A spec patch bumps the generation, so the predicate lets it through and the count reaches 2.
  ASSERT_TRUE(Eventually([&] { return Count("tab") == 2; }));

  // An owned ConfigMap's changes enqueue its controller owner.
  Json cm = Cm("default", "child");
  // A controller owner reference carrying the CronTab's uid; Owns<ConfigMap> maps this child's
  // events to the owner's request "tab".
  cm["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", "stable.example.com/v1"},
                                                    {"kind", "CronTab"},
                                                    {"name", "tab"},
                                                    {"uid", (*created)["metadata"]["uid"]},
                                                    {"controller", true}}});
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", cm));
  // Creating the child enqueues "tab" rather than "child", taking the count from 2 to 3.
  ASSERT_TRUE(Eventually([&] { return Count("tab") == 3; }));
  ASSERT_TRUE(api_.Patch(ConfigMap::GetResource(), "default", "child", PatchType::kMerge,
                         Json{{"data", {{"a", "b"}}}}));
  // An edit to the owned child enqueues its owner again: 3 becomes 4.
  ASSERT_TRUE(Eventually([&] { return Count("tab") == 4; }));
  // A ConfigMap without an owner enqueues nothing.
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", Cm("default", "orphan")));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Count("orphan"), 0);
  // The orphan adds no count to "orphan" or to "tab".
  EXPECT_EQ(Count("tab"), 4);
}

// For "cm", the first call fails with a 503 error, the second throws and the third succeeds. The
// metrics must count each outcome separately.
TEST_F(ControllerTest, FailuresRetryWithBackoffAndExceptionsAreContained) {
  std::atomic<int> calls{0};
  auto ctl = Builder(*mgr_)
                 .Named("flaky")
                 .For<ConfigMap>()
                 .Complete([&](const Context&, const Request& r) -> support::Result<ReconcileResult> {
                   // calls counts every reconcile. Requests for other names succeed at once, so
                   // only "cm" goes through the fail, throw, succeed sequence.
                   const int n = ++calls;
                   if (r.name != "cm") return ReconcileResult::AwaitChange();
                   if (n == 1) return support::Fail("the server is currently unable to handle the request", 503,
                                                    "ServiceUnavailable");
                   if (n == 2) throw std::runtime_error("boom");
                   return ReconcileResult::AwaitChange();
                 });
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", Cm("default", "cm")));
  Run();
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 3; }));
  const auto& m = mgr_->GetControllerMetrics();
  EXPECT_EQ(m.reconcile_total->WithLabels({"flaky", "error"}).Value(), 1);
  EXPECT_EQ(m.reconcile_total->WithLabels({"flaky", "panic"}).Value(), 1);
  EXPECT_EQ(m.reconcile_panics->WithLabels({"flaky"}).Value(), 1);
  // reconcile_errors counts both the returned error and the exception: 1 + 1 = 2.
  EXPECT_EQ(m.reconcile_errors->WithLabels({"flaky"}).Value(), 2);
  // The success comes only after the backoff retry, so it is awaited rather than read at once.
  ASSERT_TRUE(Eventually([&] { return m.reconcile_total->WithLabels({"flaky", "success"}).Value() == 1; }));
  // Success forgets the key, resetting its requeue count from 2 to 0.
  EXPECT_EQ((*ctl)->queue().NumRequeues({"default", "cm"}), 0);  // forgotten after success
}

// Watches maps each ConfigMap event to the fixed request {"", "all"}. EnqueueOnStart queues that
// same key before any event arrives, so the count reaches 1 from startup and 2 after one ConfigMap
// is created.
TEST_F(ControllerTest, MappedWatchesAndStartKeys) {
  auto ctl = Builder(*mgr_)
                 .Named("trigger")
                 .For<Secret>()
                 .Watches<ConfigMap>([](const CachedObject&) { return std::vector<Request>{{"", "all"}}; })
                 .Complete([this](const Context&, const Request& r) { return Count(r); });
  ASSERT_TRUE(ctl);
  (*ctl)->EnqueueOnStart({"", "all"});
  Run();
  ASSERT_TRUE(Eventually([&] { return Count("all") == 1; }));
  ASSERT_TRUE(api_.Create(ConfigMap::GetResource(), "default", Cm("default", "x")));
  ASSERT_TRUE(Eventually([&] { return Count("all") == 2; }));
}

TEST_F(ControllerTest, ProbesMetricsAndExtraHandlers) {
  ManagerOptions o;
  o.scheme = &scheme_;
  // Port 0 lets each server bind a free port, which is read back after Run through ProbePort and
  // MetricsPort.
  o.metrics_bind_address = "127.0.0.1:0";
  o.health_probe_bind_address = "127.0.0.1:0";
  auto m = Manager::NewWithClient(api_, o);
  ASSERT_TRUE(m);
  mgr_ = std::move(*m);
  ASSERT_TRUE(mgr_->AddHealthzCheck("ping", Ping));
  std::atomic<bool> ready{false};
  ASSERT_TRUE(mgr_->AddReadyzCheck("warm", [&]() -> support::Status {
    if (ready.load()) return support::Ok();
    return support::Fail("not yet");
  }));
  // A second check with an existing name is rejected.
  EXPECT_FALSE(mgr_->AddHealthzCheck("ping", Ping));
  // A handler that sees the method and sets its own headers.
  ASSERT_TRUE(mgr_->AddMetricsHandler(
      "/version", http::AllowMethods({"GET", "HEAD"}, [](const http::ServerRequest&) {
        return http::ServerResponse::Json(200, "{\"v\":1}").SetHeader("Cache-Control", "no-store");
      })));
  // Registering an already used path, or the built-in /metrics path, is rejected.
  EXPECT_FALSE(mgr_->AddMetricsHandler("/version", [](const http::ServerRequest&) { return http::ServerResponse(); }));
  EXPECT_FALSE(mgr_->AddMetricsHandler("/metrics", [](const http::ServerRequest&) { return http::ServerResponse(); }));
  ASSERT_TRUE(Builder(*mgr_).For<ConfigMap>().Complete([this](const Context&, const Request& r) { return Count(r); }));
  Run();
  // Ports are known only once the servers have bound inside Run, so they are polled.
  ASSERT_TRUE(Eventually([&] { return mgr_->ProbePort() > 0 && mgr_->MetricsPort() > 0; }));
  httplib::Client probes("127.0.0.1", mgr_->ProbePort());
  auto h = probes.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");
  auto r = probes.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // A failing check turns /readyz into 500, and the body names it with a "[-]" line.
  EXPECT_NE(r->body.find("[-]warm failed"), std::string::npos);
  ready = true;
  EXPECT_EQ(probes.Get("/readyz")->status, 200);
  // /readyz/<name> runs a single check. Unknown names and deeper paths return 404.
  EXPECT_EQ(probes.Get("/readyz/warm")->status, 200);
  EXPECT_EQ(probes.Get("/readyz/cold")->status, 404);
  EXPECT_EQ(probes.Get("/readyz/warm/x")->status, 404);
  EXPECT_EQ(probes.Head("/healthz")->status, 200);
  EXPECT_EQ(probes.Post("/healthz", "", "text/plain")->status, 405);

  httplib::Client metrics("127.0.0.1", mgr_->MetricsPort());
  auto v = metrics.Get("/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, "{\"v\":1}");
  EXPECT_EQ(v->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(v->get_header_value("Cache-Control"), "no-store");
  auto post = metrics.Post("/version", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(metrics.Get("/nothing")->status, 404);
  auto text = metrics.Get("/metrics");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_header_value("Content-Type"), metrics::Registry::kContentType);
  EXPECT_NE(text->body.find("# TYPE controller_runtime_reconcile_total counter"), std::string::npos);
  // The controller built without Named reports its queue under the name "configmap".
  EXPECT_NE(text->body.find("workqueue_depth{name=\"configmap\"}"), std::string::npos);
}

// A manager whose port is already bound must fail from Run at once, with a message naming the
// server and the address, instead of running without that server.
TEST_F(ControllerTest, ASecondManagerOnATakenPortDoesNotStart) {
  ManagerOptions o;
  o.scheme = &scheme_;
  o.metrics_bind_address = "127.0.0.1:0";
  o.health_probe_bind_address = "127.0.0.1:0";
  auto m = Manager::NewWithClient(api_, o);
  ASSERT_TRUE(m);
  mgr_ = std::move(*m);
  Run();
  ASSERT_TRUE(Eventually([&] { return mgr_->ProbePort() > 0 && mgr_->MetricsPort() > 0; }));
  // The addresses the first manager actually bound, reused below to force a collision.
  const std::string metrics = "127.0.0.1:" + std::to_string(mgr_->MetricsPort());
  const std::string probes = "127.0.0.1:" + std::to_string(mgr_->ProbePort());

  struct Case {
    const char* name;
    std::string metrics, probes, want;
  } cases[] = {
      {"metrics port taken", metrics, "0", "failed to start metrics server: listen on " + metrics +
                                               ": address already in use"},
      {"probe port taken", "0", probes, "failed to start health probe server: listen on " + probes +
                                            ": address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying o keeps the scheme. Each case takes one taken address and sets the other server to
    // "0", so only one collision is in play.
    ManagerOptions second = o;
    second.metrics_bind_address = c.metrics;
    second.health_probe_bind_address = c.probes;
    auto other = Manager::NewWithClient(api_, second);
    ASSERT_TRUE(other);
    Context ctx;
    support::Status st = (*other)->Run(ctx);  // returns at once
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
}

// Lease 1000 ms, renew deadline 800 ms, retry period 100 ms. Release lets b take the lock at once,
// while taking it from a live holder needs the lease to expire by the taker's clock.
TEST_F(RuntimeTest, LeaderElectionHandsOverOnReleaseAndOnExpiry) {
  LeaderElectionConfig c;
  c.namespace_ = "default";
  c.name = "lock";
  c.lease_duration = milliseconds(1000);
  c.renew_deadline = milliseconds(800);
  c.retry_period = milliseconds(100);
  c.identity = "a";
  LeaderElector a(api_, c);
  c.identity = "b";
  LeaderElector b(api_, c);
  EXPECT_TRUE(a.TryAcquireOrRenew());
  EXPECT_FALSE(b.TryAcquireOrRenew());  // held and fresh
  EXPECT_TRUE(a.TryAcquireOrRenew());   // renew
  a.Release();
  EXPECT_TRUE(b.TryAcquireOrRenew());  // released: taken at once
  // Both electors compete over the Lease named "lock" in "default".
  auto lease = Decode<Lease>(*api_.Get(Lease::GetResource(), "default", "lock"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->spec.holder_identity, "b");
  // Only the handover from a to b counts as a transition; a's renewal at the line above does not.
  EXPECT_EQ(lease->spec.lease_transitions, 1);
  // b stops renewing; a takes over once the lease expired by its own clock.
  EXPECT_FALSE(a.TryAcquireOrRenew());
  std::this_thread::sleep_for(milliseconds(1100));
  // 1100 ms exceeds the 1000 ms lease duration with no renewal by b in between, so a takes over.
  EXPECT_TRUE(a.TryAcquireOrRenew());
}

TEST_F(RuntimeTest, ManagersElectExactlyOneLeader) {
  auto make = [&](const std::string& id) {
    ManagerOptions o;
    o.scheme = &scheme_;
    o.metrics_bind_address = "0";
    o.leader_election = true;
    o.leader_election_id = "toy.example";
    o.leader_election_namespace = "default";
    o.lease_duration = milliseconds(1000);
    o.renew_deadline = milliseconds(800);
    o.retry_period = milliseconds(100);
    o.leader_identity = id;
    return std::move(*Manager::NewWithClient(api_, o));
  };
  auto m1 = make("one"), m2 = make("two");
  std::atomic<int> running1{0}, running2{0};
  // Judging by running2 staying 0 while m1 leads, the true argument ties the runnable to
  // leadership.
  m1->Add([&](const Context& ctx) { ++running1; ctx.Wait(); return support::Ok(); }, true);
  m2->Add([&](const Context& ctx) { ++running2; ctx.Wait(); return support::Ok(); }, true);
  Context c1, c2;
  support::Status s1, s2;
  std::thread t1([&] { s1 = m1->Run(c1); });
  ASSERT_TRUE(Eventually([&] { return running1.load() == 1; }));
  std::thread t2([&] { s2 = m2->Run(c2); });
  // 400 ms is well under the 1000 ms lease, so m2 cannot gain leadership by expiry in that time
  // and its runnable must not have started.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(running2.load(), 0);
  EXPECT_TRUE(m1->IsLeader());
  EXPECT_FALSE(m2->IsLeader());
  c1.Cancel();  // a clean stop releases the lease
  t1.join();
  EXPECT_TRUE(s1);
  // 1500 ms is longer than the 1000 ms lease, so the wait holds whether m2 takes over on release
  // or after expiry.
  ASSERT_TRUE(Eventually([&] { return running2.load() == 1; }, milliseconds(1500)));
  c2.Cancel();
  t2.join();
  EXPECT_TRUE(s2);
}

// Three identical calls fold into one Event whose series count is 3. A call with a different type
// and reason becomes its own Event without a series.
TEST_F(RuntimeTest, EventRecorderFoldsRepeatsIntoASeries) {
  EventRecorderOptions o;
  o.reporting_controller = "toy";
  o.reporting_instance = "toy-1";
  EventRecorder rec(api_, o);
  ObjectMeta meta;
  meta.name = "obj";
  meta.namespace_ = "default";
  meta.uid = "u1";
  const ObjectReference ref = ReferenceTo(meta, ConfigMap::GetResource());
  // Arguments: reference, optional related object, type, reason, action, note.
  rec.Eventf(ref, std::nullopt, kEventTypeNormal, "Created", "Create", "created it");
  rec.Eventf(ref, std::nullopt, kEventTypeNormal, "Created", "Create", "created it");
  rec.Eventf(ref, std::nullopt, kEventTypeNormal, "Created", "Create", "created it");
  rec.Eventf(ref, std::nullopt, kEventTypeWarning, "Failed", "Create", "failed");
  // Events are sent in the background; Flush waits for them to reach the server before the list is
  // read.
  ASSERT_TRUE(rec.Flush(seconds(5)));
  auto list = api_.List(Event::GetResource(), "default", {});
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["items"].size(), 2u);
  std::map<std::string, Event> by_reason;
  for (const auto& item : (*list)["items"]) {
    auto e = Decode<Event>(item);
    ASSERT_TRUE(e);
    by_reason[e->reason] = *e;
  }
  ASSERT_TRUE(by_reason["Created"].series);
  EXPECT_EQ(by_reason["Created"].series->count, 3);
  EXPECT_EQ(by_reason["Created"].reporting_controller, "toy");
  EXPECT_EQ(by_reason["Created"].regarding.name, "obj");
  EXPECT_FALSE(by_reason["Failed"].series);
  EXPECT_EQ(by_reason["Failed"].type, "Warning");
}

// Timestamps come from the injected FakeClock, not from wall time, so event_time and series
// windows can be checked exactly.
TEST_F(RuntimeTest, EventTimesAndSeriesWindowsFollowTheRecordersClock) {
  support::FakeClock clock(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(5));
  EventRecorderOptions o;
  o.reporting_controller = "toy";
  o.reporting_instance = "toy-1";
  o.clock = &clock;
  EventRecorder rec(api_, o);
  ObjectMeta meta;
  meta.name = "obj";
  meta.namespace_ = "default";
  const ObjectReference ref = ReferenceTo(meta, ConfigMap::GetResource());
  auto record = [&] {
    rec.Eventf(ref, std::nullopt, kEventTypeNormal, "Synced", "Sync", "synced");
    ASSERT_TRUE(rec.Flush(seconds(5)));
  };
  auto events = [&] {
    std::vector<Event> out;
    auto list = api_.List(Event::GetResource(), "default", {});
    EXPECT_TRUE(list);
    for (const auto& item : (*list)["items"]) out.push_back(*Decode<Event>(item));
    // The fixed-width timestamp strings sort lexically in time order.
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.event_time < b.event_time; });
    return out;
  };
  record();
  clock.Advance(std::chrono::minutes(5));
  // Five minutes later is within the six-minute window, so the second record extends the first
  // event into a series of 2, with last observed time five minutes after the start.
  record();  // within the six-minute window: the same event, as a series
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_time, "2026-03-04T05:00:00.000000Z");
  ASSERT_TRUE(got[0].series);
  EXPECT_EQ(got[0].series->count, 2);
  EXPECT_EQ(got[0].series->last_observed_time, "2026-03-04T05:05:00.000000Z");

  clock.Advance(std::chrono::minutes(7));
  // Seven minutes after the last observation, and twelve after the first, is past the six-minute
  // window either way, so a new Event without a series is written.
  record();  // the series ended: a new event
  got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].event_time, "2026-03-04T05:12:00.000000Z");
  EXPECT_FALSE(got[1].series);
}

// Writes through to the engine after encoding each body the strict way, as
// a JSON encoder that refuses invalid UTF-8 would (it throws).
class StrictEncodingClient : public ApiClient {
 public:
  // Only write paths re-encode: the body is dumped and parsed again, so a body the encoder rejects
  // throws before reaching inner_. Get, List, Delete and Watch pass straight through.
  explicit StrictEncodingClient(ApiClient& inner) : inner_(inner) {}
  support::Result<Json> Get(const Resource& r, std::string_view ns, std::string_view name) override {
    return inner_.Get(r, ns, name);
  }
  support::Result<Json> List(const Resource& r, std::string_view ns, const ListOptions& o) override {
    return inner_.List(r, ns, o);
  }
  support::Result<Json> Create(const Resource& r, std::string_view ns, const Json& obj) override {
    return inner_.Create(r, ns, Json::parse(obj.dump()));
  }
  support::Result<Json> Update(const Resource& r, std::string_view ns, const Json& obj) override {
    return inner_.Update(r, ns, Json::parse(obj.dump()));
  }
  support::Result<Json> UpdateStatus(const Resource& r, std::string_view ns, const Json& obj) override {
    return inner_.UpdateStatus(r, ns, Json::parse(obj.dump()));
  }
  support::Result<Json> Patch(const Resource& r, std::string_view ns, std::string_view name, PatchType type,
                              const Json& patch, std::string_view sub) override {
    // The patch body is re-encoded like the other write bodies before it is forwarded.
    return inner_.Patch(r, ns, name, type, Json::parse(patch.dump()), sub);
  }
  support::Result<Json> Delete(const Resource& r, std::string_view ns, std::string_view name,
                               const DeleteOptions& o) override {
    return inner_.Delete(r, ns, name, o);
  }
  support::Result<std::unique_ptr<WatchStream>> Watch(const Resource& r, std::string_view ns,
                                                      const ListOptions& o) override {
    return inner_.Watch(r, ns, o);
  }

 private:
  // Not owned; the wrapped client must outlive this wrapper.
  ApiClient& inner_;
};

TEST_F(RuntimeTest, EventNotesAreCutAtACharacterAndABadEventNeverStopsTheSender) {
  StrictEncodingClient strict(api_);
  EventRecorderOptions o;
  o.reporting_controller = "toy";
  EventRecorder rec(strict, o);
  ObjectMeta meta;
  meta.namespace_ = "default";
  meta.uid = "u1";
  // "x" then two-byte characters: byte 1024 falls inside one of them.
  std::string long_note = "x";
  // One byte plus 600 two-byte characters makes a 1201-byte note, long enough to be cut.
  for (int i = 0; i < 600; ++i) long_note += "\xc3\xa9";
  meta.name = "long";
  rec.Eventf(ReferenceTo(meta, ConfigMap::GetResource()), std::nullopt, kEventTypeWarning, "Long", "Check", long_note);
  // Text that is not UTF-8 at all makes the strict encoder throw: that event
  // is dropped, the ones after it are still written.
  meta.name = "bad";
  rec.Eventf(ReferenceTo(meta, ConfigMap::GetResource()), std::nullopt, kEventTypeWarning, "Bad", "Check", "\xff");
  meta.name = "after";
  rec.Eventf(ReferenceTo(meta, ConfigMap::GetResource()), std::nullopt, kEventTypeNormal, "After", "Check", "fine");
  ASSERT_TRUE(rec.Flush(seconds(5)));
  // Only the non-UTF-8 event is dropped; the long note is cut, not dropped.
  EXPECT_EQ(rec.Dropped(), 1u);

  auto list = api_.List(Event::GetResource(), "default", {});
  ASSERT_TRUE(list);
  std::map<std::string, Event> by_reason;
  for (const auto& item : (*list)["items"]) {
    auto e = Decode<Event>(item);
    ASSERT_TRUE(e);
    by_reason[e->reason] = *e;
  }
  ASSERT_EQ(by_reason.count("Long"), 1u);
  // Expects one byte fewer than kMaxEventNoteBytes: the cut backs off one byte rather than ending
  // inside a two-byte character.
  EXPECT_EQ(by_reason["Long"].note, long_note.substr(0, kMaxEventNoteBytes - 1));
  EXPECT_EQ(by_reason.count("Bad"), 0u);
  // The event queued after the failed one is still written, so a send failure does not stop the
  // sender.
  EXPECT_EQ(by_reason["After"].note, "fine");
}

}  // namespace
}  // namespace kube
