// In-process throughput of the local cluster's storage engine: creates and
// updates per second, and watch fan-out (events per second delivered to 50
// watchers, each event serialized once and shared).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devcluster/engine.h"

namespace {

using devcluster::Engine;
using devcluster::Json;

// One resource descriptor shared by every call below, so all writes, updates and watches address
// the same collection.
const kube::Resource kConfigMaps{"", "v1", "configmaps", "ConfigMap", true};

// The 200-byte payload and fixed label keep each object, and so each write and event, at a similar
// size whatever n is.
Json ConfigMap(const std::string& name, int value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"labels", {{"app", "bench"}}}}},
          {"data", {{"value", std::to_string(value)}, {"payload", std::string(200, 'x')}}}};
}

void BM_Create(benchmark::State& state) {
  // A fresh engine per run, so names restarting at cm-0 never collide with an earlier run's
  // objects.
  Engine engine;
  int i = 0;
  for (auto _ : state) {
    const int n = i++;
    auto r = engine.Create(kConfigMaps, "default", ConfigMap("cm-" + std::to_string(n), n), {});
    if (!r.ok()) state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create);

void BM_Update(benchmark::State& state) {
  Engine engine;
  (void)engine.Create(kConfigMaps, "default", ConfigMap("cm", 0), {});
  int i = 0;
  for (auto _ : state) {
    auto r = engine.Update(kConfigMaps, "default", "cm", ConfigMap("cm", ++i), {});
    if (!r.ok()) state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update);

// Each iteration writes `kBatch` updates and waits until every watcher has
// received all of them. Items are events delivered (writes x watchers).
void BM_WatchFanout(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  constexpr int kBatch = 1000;
  Engine engine;
  (void)engine.Create(kConfigMaps, "default", ConfigMap("cm", 0), {});
  std::atomic<std::int64_t> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<devcluster::Subscription>> subs;
  std::vector<std::thread> threads;
  kube::ListOptions opts;
  // Every watch starts at the version reached after the setup create, so all watchers begin at the
  // same point.
  opts.resource_version = std::to_string(engine.CurrentResourceVersion());
  for (int w = 0; w < watchers; ++w) {
    auto reply = engine.Watch(kConfigMaps, "default", opts);
    subs.push_back(reply.subscription);
    // Each thread holds its own copy of the subscription pointer and polls with a 50 ms timeout,
    // so it rechecks stop at least that often even when idle.
    threads.emplace_back([sub = reply.subscription, &delivered, &stop] {
      std::size_t bytes = 0;
      while (!stop.load()) {
        devcluster::WatchEventPtr ev;
        auto p = sub->Next(std::chrono::milliseconds(50), &ev);
        if (p == devcluster::Subscription::Poll::kClosed) break;
        if (p == devcluster::Subscription::Poll::kEvent) {
          bytes += ev->Line().size();  // what a front writes to the socket
          delivered.fetch_add(1);
        }
      }
      benchmark::DoNotOptimize(bytes);
    });
  }
  int i = 0;
  for (auto _ : state) {
    // With 50 watchers and a batch of 1000 updates, the target is 50,000 more deliveries than
    // before the batch.
    const std::int64_t target = delivered.load() + static_cast<std::int64_t>(kBatch) * watchers;
    for (int k = 0; k < kBatch; ++k) (void)engine.Update(kConfigMaps, "default", "cm", ConfigMap("cm", ++i), {});
    while (delivered.load() < target) std::this_thread::yield();
  }
  // The flag and each subscription's Stop let every thread leave its loop before join.
  stop = true;
  for (auto& s : subs) s->Stop();
  for (auto& t : threads) t.join();
  // Three iterations with 50 watchers give 3 × 1000 × 50 = 150,000 events.
  state.SetItemsProcessed(state.iterations() * kBatch * watchers);
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchFanout)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
