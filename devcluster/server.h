// File: server.h
//
// The HTTPS front of the local cluster: the Kubernetes REST API over the
// storage engine, with bearer-token authentication, discovery, OpenAPI,
// Table output, watch streaming and protobuf request bodies.
//
//   devcluster::Engine engine;
//   ASSIGN_OR_RETURN(devcluster::ServingCerts certs, devcluster::GenerateServingCerts({}));
//   devcluster::ApiServer server(engine, certs, {.token = token});
//   ASSIGN_OR_RETURN(int port, server.Bind("127.0.0.1", 0));
//   server.Serve();  // blocks until Stop()
//
// Request handling is a plain function (`Handle`) from an `HttpRequest` to an
// `HttpResponse`, so it is tested without sockets; the HTTP layer only copies
// requests in and responses (or watch streams) out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devcluster/engine.h"
#include "devcluster/table.h"
#include "devcluster/tls.h"

namespace httplib {
class SSLServer;
}

namespace devcluster {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query string
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string body;

  std::string Header(std::string_view name) const;
  // The last value of a query parameter, or "".
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// How a watch is turned into lines: as is, or each object as a one-row Table.
struct WatchStreamPlan {
  std::shared_ptr<Subscription> subscription;
  bool as_table = false;
  ResourceInfo info;
  IncludeObject include = IncludeObject::kMetadata;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Texts sent as "Warning: 299 - <quoted text>" headers.
  std::vector<std::string> warnings;
  // Set for a watch: the body is streamed from the subscription instead.
  std::shared_ptr<WatchStreamPlan> watch;
};

struct ServerOptions {
  std::string token;  // bearer token every request must carry
  // Worker threads; each open watch holds one for its lifetime.
  int threads = 256;
  // One line per request (method, path, status, duration) when set.
  std::function<void(std::string_view)> request_log;
};

class ApiServer {
 public:
  ApiServer(Engine& engine, const ServingCerts& certs, ServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the listening socket; port 0 picks a free one. Returns the port.
  // A port already in use fails ("listen on HOST:PORT: address already in
  // use"): the socket never shares a port with another process.
  support::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop(). Returns false if the server could not run.
  bool Serve();
  // Stops serving: open watches end, Serve() returns. Safe from any thread
  // and from a signal-waiting thread.
  void Stop();

  // The whole request handling, without transport.
  HttpResponse Handle(const HttpRequest& req);

  // Serializes one watch event for `plan` (a JSON line without newline).
  static std::string WatchLine(const WatchStreamPlan& plan, const WatchEventData& event);

 private:
  struct Cache;
  HttpResponse Route(const HttpRequest& req);
  HttpResponse HandleResource(const HttpRequest& req, const std::string& group, const std::string& version,
                              std::vector<std::string> rest);
  HttpResponse Discovery(const HttpRequest& req, const std::vector<std::string>& segs, bool& handled);
  HttpResponse OpenApi(const HttpRequest& req, const std::vector<std::string>& segs);
  void RefreshCache();
  void Track(const std::shared_ptr<Subscription>& sub);
  void Untrack(const std::shared_ptr<Subscription>& sub);

  Engine& engine_;
  ServerOptions options_;
  std::unique_ptr<httplib::SSLServer> http_;
  std::string address_;  // host:port as bound

  std::mutex cache_mu_;
  std::unique_ptr<Cache> cache_;

  std::mutex watches_mu_;
  std::set<std::shared_ptr<Subscription>> watches_;
  std::atomic<bool> stopping_{false};
};

// A random token of 32 bytes in hex.
std::string NewToken();

// The bearer token a data folder keeps in `dir`/token, so a kubeconfig
// written earlier stays valid; a new one is made and written there (mode
// 0600) when the file is missing or holds no usable token, with a line in
// `notes` saying so.
support::Result<std::string> LoadOrCreateToken(const std::string& dir, std::vector<std::string>* notes);

}  // namespace devcluster
