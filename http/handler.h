// File: handler.h
//
// What the project's HTTP servers run for a request, independent of the
// server library: a `Handler` sees the method, path, query, headers and body
// and answers with a status, headers and a body. The manager's metrics and
// probe endpoints, "/version" and the small stand-ins of the platform's
// services are handlers; kube/http_server.h serves them.
//
//   http::Handler version = http::AllowMethods({"GET", "HEAD"}, [&](const http::ServerRequest&) {
//     return http::ServerResponse::Json(200, info.Json());
//   });
//   // POST /version -> 405 with "Allow: GET, HEAD"
//
// A HEAD request reaches the handler as "HEAD"; the server sends the headers
// of its answer without the body.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"

namespace http {

struct ServerRequest {
  std::string method{};  // "GET", "HEAD", "POST", ...
  std::string path{};    // without the query, percent-decoded
  std::string query{};   // the raw query, without "?"
  Headers headers{};
  std::string body{};

  std::optional<std::string_view> Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct ServerResponse {
  int status = 200;
  Headers headers{};  // "Content-Type" among them; "Content-Length" is set by the server
  std::string body{};

  std::optional<std::string_view> Header(std::string_view name) const { return HeaderValue(headers, name); }
  // Replaces every header named `name` (any case) with one.
  ServerResponse& SetHeader(std::string_view name, std::string value);

  // `body` as "text/plain; charset=utf-8".
  static ServerResponse Text(int status, std::string body);
  // `body` (JSON text) as "application/json".
  static ServerResponse Json(int status, std::string body);
  // 404 with Go's text "404 page not found".
  static ServerResponse NotFound();
  // 405 "method not allowed" with "Allow: <allowed joined by ", ">".
  static ServerResponse MethodNotAllowed(const std::vector<std::string>& allowed);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// Runs `handler` for the listed methods and answers 405 with their Allow
// header for any other.
Handler AllowMethods(std::vector<std::string> methods, Handler handler);

}  // namespace http
