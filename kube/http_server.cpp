/*
 * Adapts the cpp-httplib server to the `http::` handler types. Every routed method sends its
 * request through FromLibrary, then Serve picks the registered handler, and ToLibrary copies the
 * answer back. Request threads read `handlers_` without a lock, which is why Handle must come
 * before the server runs. Listen binds the socket, Start serves it on a thread of its own, and
 * Stop ends serving and joins that thread.
 */
#include "kube/http_server.h"

#include <httplib.h>

#include "kube/listen.h"

namespace kube {
namespace {

http::ServerRequest FromLibrary(const httplib::Request& in) {
  http::ServerRequest out;
  out.method = in.method;
  out.path = in.path;
  // The query is the raw text after '?', not decoded: "/x?b=%2F" gives "b=%2F".
  if (const auto q = in.target.find('?'); q != std::string::npos) out.query = in.target.substr(q + 1);
  out.headers.reserve(in.headers.size());
  // Every header is copied in the library's order, repeated names included.
  for (const auto& [name, value] : in.headers) out.headers.emplace_back(name, value);
  out.body = in.body;
  return out;
}

void ToLibrary(http::ServerResponse in, httplib::Response& out) {
  out.status = in.status;
  std::string content_type;
  bool has_content_type = false;
  for (auto& [name, value] : in.headers) {
    // Content-Type is held back and handed to `set_content`, which sets it itself, so the answer
    // carries exactly one.
    if (http::HeaderNameEquals(name, "Content-Type")) {
      content_type = std::move(value);
      has_content_type = true;
    } else if (!http::HeaderNameEquals(name, "Content-Length")) {
      out.set_header(name, value);
    }
  }
  // A body with no declared type is sent as UTF-8 text. An empty body without a type, as a 204
  // has, gets no Content-Type at all.
  if (!has_content_type && !in.body.empty()) {
    content_type = "text/plain; charset=utf-8";
    has_content_type = true;
  }
  if (has_content_type) {
    out.set_content(std::move(in.body), content_type);
  } else {
    out.body = std::move(in.body);
  }
}

bool Matches(const std::string& pattern, const std::string& path) {
  // "/tree/" matches "/tree/" and "/tree/a", but not "/tree".
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return path == pattern;
}

}  // namespace

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    ToLibrary(Serve(FromLibrary(req)), res);
  };
  // Every method the server library routes; GET also answers HEAD.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& pattern, http::Handler handler) {
  handlers_[pattern] = std::move(handler);
}

http::ServerResponse HttpServer::Serve(const http::ServerRequest& req) const {
  const http::Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : handlers_) {
    // Of all matching patterns the longest wins: "/tree/deeper/x" matches "/tree/" (6 characters)
    // and "/tree/deeper/" (13), so the second serves it.
    if (Matches(pattern, req.path) && (best == nullptr || pattern.size() > best_len)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) return http::ServerResponse::NotFound();
  return (*best)(req);
}

support::Result<int> HttpServer::Listen(const std::string& host, int port) {
  // Stores the port actually bound, so Port reports the free port chosen when 0 was asked for.
  ASSIGN_OR_RETURN(port_, kube::Listen(*server_, host, port));
  return port_;
}

void HttpServer::Start() {
  // A second Start while the thread exists does nothing.
  if (thread_.joinable()) return;
  serving_ended_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set when serving returns for any reason, including a failed start, so the wait below cannot
    // spin forever.
    serving_ended_ = true;
  });
  // A stop before the server runs would be lost: wait until it serves.
  while (!server_->is_running() && !serving_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::Stop() {
  // On a server that never started there is no thread, so only `stop` runs.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kube
