// File: http_server.h
//
// An HTTP server of handlers (http/handler.h) on one listening socket: the
// manager's metrics and probe servers, and the small stand-in services of
// tests. Paths are routed as Go's ServeMux does: a pattern ending in "/"
// serves its whole subtree (the longest pattern wins), any other pattern
// its path alone; nothing else is "404 page not found". Every method
// reaches the handler (HEAD as "HEAD", answered without the body).
//
//   kube::HttpServer srv;
//   srv.Handle("/metrics", http::AllowMethods({"GET", "HEAD"}, metrics));
//   srv.Handle("/v1/releases/", releases);           // /v1/releases/<id>
//   ASSIGN_OR_RETURN(int port, srv.Listen("127.0.0.1", 0));  // SO_REUSEADDR only
//   srv.Start();                                     // serves on its own thread
//   ...
//   srv.Stop();                                      // also in the destructor
//
// Handlers may run on several threads at once. Handle before Listen.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http/handler.h"
#include "support/result.h"

namespace httplib {
class Server;
}

namespace kube {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `pattern` ("/metrics", or "/healthz/" for the subtree) with
  // `handler`; a pattern given twice keeps the last handler.
  void Handle(const std::string& pattern, http::Handler handler);

  // Binds `host`:`port` (port 0 picks a free one) with kube::Listen's socket
  // options; fails with "listen on HOST:PORT: REASON". Returns the port.
  support::Result<int> Listen(const std::string& host, int port);
  // Serves on a thread of its own until Stop.
  void Start();
  // Stops serving and waits for the serving thread; safe to call twice.
  void Stop();

  int Port() const { return port_; }

  // The answer of the handler that serves `req.path` (404 when none).
  http::ServerResponse Serve(const http::ServerRequest& req) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, http::Handler> handlers_;
  std::thread thread_;
  std::atomic<bool> serving_ended_{false};
  int port_ = 0;
};

}  // namespace kube
