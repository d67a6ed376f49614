// The client runtime's hot paths: work-queue operations, decoding a list of
// 10,000 objects into cache snapshots (time, and resident memory per object
// against its JSON size), and the client-side cost of one GET.
#include <malloc.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "kube/kinds.h"
#include "kube/rest.h"
#include "kube/scheme.h"
#include "kube/workqueue.h"

namespace {

// Add, Get and Done of distinct keys on one queue.
void BM_WorkQueueAddGetDone(benchmark::State& state) {
  kube::WorkQueue q("bench", nullptr);
  std::vector<kube::Request> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back({"default", "object-" + std::to_string(i)});
  std::size_t i = 0;
  for (auto _ : state) {
    const kube::Request& k = keys[i++ & 1023];
    q.Add(k);
    auto got = q.Get();
    q.Done(*got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkQueueAddGetDone);

// Adds of a key already waiting (the common case under event storms).
void BM_WorkQueueDuplicateAdd(benchmark::State& state) {
  kube::WorkQueue q("bench", nullptr);
  const kube::Request k{"default", "hot"};
  for (auto _ : state) q.Add(k);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkQueueDuplicateAdd);

kube::Json ConfigMapJson(int i) {
  kube::Json j = {{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata",
                   {{"name", "config-" + std::to_string(i)},
                    {"namespace", "tenant-" + std::to_string(i % 50)},
                    {"uid", "6f1c2d3e-4a5b-4c6d-8e9f-" + std::to_string(100000000000 + i)},
                    {"resourceVersion", std::to_string(100000 + i)},
                    {"creationTimestamp", "2026-01-02T15:04:05Z"},
                    {"labels", {{"app.kubernetes.io/managed-by", "tavrin-operator"}, {"tier", "gold"}}},
                    {"annotations", {{"tavrin.internal/hash", "sha256:0123456789abcdef0123456789abcdef"}}}}},
                  {"data",
                   {{"policy.json", std::string(300, 'p')},
                    {"routes.yaml", "routes:\n- host: a.example\n  port: 443\n"},
                    {"mode", "enforce"}}}};
  return j;
}

// Heap bytes in use (the resident memory the cache adds, without the noise
// of pages the allocator keeps from earlier frees).
long HeapBytes() { return static_cast<long>(mallinfo2().uordblks); }

// Decoding 10,000 objects of a list into typed snapshots, as an informer's
// relist does. Counters: objects per second, heap bytes held per cached
// object, and the object's JSON size.
void BM_InformerDecode10k(benchmark::State& state) {
  constexpr int kCount = 10000;
  const kube::KindInfo kind = kube::KindInfo::For<kube::ConfigMap>(kube::ConfigMap::GetResource());
  std::string list_text;
  {
    kube::Json list = {{"kind", "ConfigMapList"}, {"apiVersion", "v1"}, {"items", kube::Json::array()}};
    for (int i = 0; i < kCount; ++i) list["items"].push_back(ConfigMapJson(i));
    list_text = list.dump();
  }
  const double json_per_object = static_cast<double>(list_text.size()) / kCount;
  double heap_per_object = 0;
  for (auto _ : state) {
    kube::Json list = kube::Json::parse(list_text, nullptr, false);
    std::vector<std::shared_ptr<const void>> cache;
    cache.reserve(kCount);
    const long before = HeapBytes();
    for (const auto& item : list["items"]) cache.push_back(*kind.decode(item));
    const long after = HeapBytes();
    heap_per_object = static_cast<double>(after - before) / kCount;
    benchmark::DoNotOptimize(cache.data());
  }
  state.counters["json_bytes_per_object"] = json_per_object;
  state.counters["heap_bytes_per_cached_object"] = heap_per_object;
  state.counters["objects_per_second"] =
      benchmark::Counter(static_cast<double>(kCount) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InformerDecode10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// One GET through the REST client against a local HTTP server: wall time per
// call and the process CPU time per call (client and server share the
// process, so the CPU figure bounds the client's cost from above).
void BM_RestClientGet(benchmark::State& state) {
  httplib::Server srv;
  const std::string body = ConfigMapJson(1).dump();
  srv.Get(R"(/api/v1/namespaces/default/configmaps/(.*))",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  kube::RestConfig cfg;
  cfg.host = "http://127.0.0.1:" + std::to_string(port);
  cfg.qps = 0;  // no client-side limit
  auto client = kube::RestClient::New(cfg);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
  } else {
    const auto cpu0 = std::clock();
    for (auto _ : state) {
      auto r = (*client)->Get(kube::ConfigMap::GetResource(), "default", "config-1");
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        break;
      }
      benchmark::DoNotOptimize(r->size());
    }
    const double cpu_us = 1e6 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    state.counters["process_cpu_us_per_get"] = cpu_us / static_cast<double>(state.iterations());
  }
  srv.stop();
  t.join();
}
BENCHMARK(BM_RestClientGet)->UseRealTime();

}  // namespace
