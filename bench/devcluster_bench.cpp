// The local cluster over HTTPS on loopback: creates and updates per second
// (one keep-alive connection per benchmark thread) and watch fan-out (events
// per second delivered to 50 concurrent watchers).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/engine.h"
#include "devcluster/server.h"
#include "devcluster/tls.h"

namespace {

// One server for the whole run.
struct Cluster {
  devcluster::Engine engine;
  std::unique_ptr<devcluster::ServingCerts> certs;
  std::unique_ptr<devcluster::ApiServer> server;
  std::thread serving;
  int port = 0;
  std::string token = devcluster::NewToken();

  Cluster() {
    auto c = devcluster::GenerateServingCerts({});
    if (!c) std::abort();
    certs = std::make_unique<devcluster::ServingCerts>(std::move(*c));
    server = std::make_unique<devcluster::ApiServer>(engine, *certs, devcluster::ServerOptions{.token = token, .threads = 256, .request_log = {}});
    auto p = server->Bind("127.0.0.1", 0);
    if (!p) std::abort();
    port = *p;
    serving = std::thread([this] { server->Serve(); });
  }
  ~Cluster() {
    server->Stop();
    serving.join();
  }
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    cli->enable_server_certificate_verification(false);
    cli->set_bearer_token_auth(token.c_str());
    cli->set_keep_alive(true);
    cli->set_tcp_nodelay(true);
    cli->set_read_timeout(60);
    return cli;
  }
};

Cluster& TheCluster() {
  static Cluster* c = new Cluster();  // stopped at exit by the OS
  return *c;
}

std::string ConfigMap(const std::string& name, int value) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
         R"("},"data":{"v":")" + std::to_string(value) + R"("}})";
}

std::atomic<int> g_sequence{0};

// prefix + number, built by appending (GCC 12 at -O3 warns falsely about
// `"literal" + std::to_string(n)`).
std::string Named(const char* prefix, long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

void BM_Create(benchmark::State& state) {
  auto cli = TheCluster().Client();
  const std::string prefix = Named("c", g_sequence.fetch_add(1)) + "-";
  int i = 0;
  for (auto _ : state) {
    ++i;
    auto res = cli->Post("/api/v1/namespaces/default/configmaps", ConfigMap(prefix + std::to_string(i), i),
                         "application/json");
    if (!res || res->status != 201) {
      state.SkipWithError("create failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create)->Threads(1)->Threads(4)->UseRealTime();

void BM_Update(benchmark::State& state) {
  auto cli = TheCluster().Client();
  const std::string name = Named("u", g_sequence.fetch_add(1));
  cli->Post("/api/v1/namespaces/default/configmaps", ConfigMap(name, 0), "application/json");
  int i = 0;
  for (auto _ : state) {
    auto res = cli->Put("/api/v1/namespaces/default/configmaps/" + name, ConfigMap(name, ++i), "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update)->Threads(1)->Threads(4)->UseRealTime();

// 50 watchers on one namespace; each iteration writes one object and waits
// until every watcher has received its event. Items are events delivered.
void BM_WatchFanout(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  Cluster& cluster = TheCluster();
  const std::string ns = Named("fan", g_sequence.fetch_add(1));
  auto admin = cluster.Client();
  admin->Post("/api/v1/namespaces", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" + ns + R"("}})",
              "application/json");
  // Every watcher starts with an ADDED event for this object, which tells
  // that its watch is registered.
  admin->Post("/api/v1/namespaces/" + ns + "/configmaps", ConfigMap("warm", 0), "application/json");
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < watchers; ++w) {
    threads.emplace_back([&] {
      auto cli = cluster.Client();
      cli->Get("/api/v1/namespaces/" + ns + "/configmaps?watch=1&timeoutSeconds=600",
               [&](const char* data, std::size_t len) {
                 for (std::size_t k = 0; k < len; ++k) {
                   if (data[k] == '\n') delivered.fetch_add(1);
                 }
                 return !stop.load();
               });
    });
  }
  while (delivered.load() < watchers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long expected = watchers;
  delivered.store(watchers);
  int i = 0;
  for (auto _ : state) {
    ++i;
    auto res = admin->Post("/api/v1/namespaces/" + ns + "/configmaps", ConfigMap(Named("f", i), i),
                           "application/json");
    if (!res || res->status != 201) {
      state.SkipWithError("create failed");
      break;
    }
    expected += watchers;
    while (delivered.load() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(delivered.load() - watchers);
  stop.store(true);
  // One more event wakes every reader so it sees `stop`.
  admin->Post("/api/v1/namespaces/" + ns + "/configmaps", ConfigMap("last", 0), "application/json");
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_WatchFanout)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
