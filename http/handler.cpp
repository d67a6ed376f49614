/*
 * Builds the server-side answers for handlers: a shared helper puts the body's Content-Type first
 * in the header list, the Text and Json factories use it, and the error answers are built on Text.
 * AllowMethods wraps a Handler in a closure that checks the request method against its own copy of
 * the allowed list before calling the wrapped handler.
 */
#include "http/handler.h"

#include <algorithm>

namespace http {
namespace {

ServerResponse WithBody(int status, std::string content_type, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

ServerResponse& ServerResponse::SetHeader(std::string_view name, std::string value) {
  // Header names are compared case-insensitively, so "cache-control" and "Cache-Control" are both
  // removed. The new header is then appended with the caller's spelling, which moves it to the end
  // of the list.
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

ServerResponse ServerResponse::Text(int status, std::string body) {
  return WithBody(status, "text/plain; charset=utf-8", std::move(body));
}

ServerResponse ServerResponse::Json(int status, std::string body) {
  return WithBody(status, "application/json", std::move(body));
}

ServerResponse ServerResponse::NotFound() { return Text(404, "404 page not found\n"); }

ServerResponse ServerResponse::MethodNotAllowed(const std::vector<std::string>& allowed) {
  std::string allow;
  for (const auto& m : allowed) {
    // Joins with ", ", e.g. {"GET", "HEAD"} gives "GET, HEAD". An empty list gives an empty Allow
    // value.
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  ServerResponse r = Text(405, "method not allowed");
  // Inserted at the front, so Allow comes before the Content-Type that Text added.
  r.headers.insert(r.headers.begin(), {"Allow", std::move(allow)});
  return r;
}

Handler AllowMethods(std::vector<std::string> methods, Handler handler) {
  return [methods = std::move(methods), handler = std::move(handler)](const ServerRequest& req) {
    // The match is exact and case-sensitive, so "get" is refused. With an empty list every request
    // gets 405 and the wrapped handler never runs.
    if (std::find(methods.begin(), methods.end(), req.method) == methods.end()) {
      return ServerResponse::MethodNotAllowed(methods);
    }
    return handler(req);
  };
}

}  // namespace http
