// File: client.h
//
// The HTTP client every outbound call of the project goes through: the
// Kubernetes REST client (kube/rest.h) and the clients of the platform's
// services (identity broker, attestation service, OIDC discovery and key
// sets, usage reports). Built on libcurl:
//
// - TLS with a CA bundle (PEM data or file; the system's roots when none),
//   client certificate and key, and verification switched off only when
//   `insecure_skip_verify` asks for it;
// - a connect timeout and an overall timeout per attempt, reported with
//   reason "DeadlineExceeded";
// - cancellation through support::Context: the request's own, or else the
//   one the calling thread bound with support::RequestScope; a cancelled
//   request ends at once, also while it waits for an answer or a retry, with
//   reason "Canceled";
// - a bounded response body: at most `max_response_bytes` are kept, the rest
//   is not read (Response::truncated says so);
// - retries as a policy the caller chooses per request (RetryPolicy): 429
//   and 5xx answers after their Retry-After, transport failures after a
//   doubling backoff;
// - connections, TLS sessions and DNS answers shared by every request of a
//   client (HTTP/2 multiplexing when the server offers it);
// - streamed bodies for long-lived answers such as watches (Stream).
//
//   ASSIGN_OR_RETURN(auto client, http::Client::New({.timeout = std::chrono::seconds(10)}));
//   http::Request req{.method = "POST", .url = base + "/v1/token", .body = json};
//   req.headers = {{"Content-Type", "application/json"}};
//   http::SetBearerToken(req, token);
//   req.max_response_bytes = 1 << 20;
//   ASSIGN_OR_RETURN(http::Response resp, client->Do(req));
//   if (resp.status != 200) ...
//
// Failures to send or to receive an answer are errors whose message names
// the method and URL (`POST "https://broker/v1/token": Couldn't connect to
// server`); any answer, whatever its status, is a Response. Thread-safe; one
// client serves every caller of a process that talks to the same kind of
// server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/result.h"

namespace http {

// Header lines in order; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether two header names are the same (ASCII, any case).
bool HeaderNameEquals(std::string_view a, std::string_view b);

// The value of the first header named `name` (any case), or nullopt.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

// The error reasons of requests that ended without an answer (code 0).
inline constexpr std::string_view kReasonDeadlineExceeded = "DeadlineExceeded";
inline constexpr std::string_view kReasonCanceled = "Canceled";

struct TlsOptions {
  // PEM data wins over the file form; files are read when the client is made.
  // Without a CA the system's trust store verifies the server.
  std::string ca_data{};
  std::string ca_file{};
  std::string client_cert_data{};
  std::string client_cert_file{};
  std::string client_key_data{};
  std::string client_key_file{};
  // Accepts any server certificate and name. Only for explicit requests
  // (a kubeconfig's insecure-skip-tls-verify); never a default.
  bool insecure_skip_verify = false;
};

// When a request is tried again. The wait after a failed attempt n (1, 2, ...)
// is `backoff` * 2^min(n, 4), or the answer's Retry-After in whole seconds
// (at most `max_retry_after`; a Retry-After that is not a number counts as
// one second). A cancelled context ends the wait and the request.
struct RetryPolicy {
  int max_attempts = 1;  // 1: no retries
  // Answers 429 and 5xx. After the last attempt the answer is returned.
  bool on_status = true;
  // Failures without an answer (refused or reset connections, a connect
  // timeout), except failed TLS verification and an attempt that used its
  // whole timeout.
  bool on_transport_error = true;
  std::chrono::milliseconds backoff{100};
  std::chrono::seconds max_retry_after{10};

  // No retries: for requests that may have taken effect (writes).
  static RetryPolicy None() { return {}; }
  // For requests that are safe to repeat (reads): `attempts` tries in all.
  static RetryPolicy SafeToRepeat(int attempts = 6) {
    RetryPolicy p;
    p.max_attempts = attempts;
    return p;
  }
};

// What the client observed of one attempt (for metrics).
struct AttemptInfo {
  std::string_view method;
  int status = 0;  // 0: no answer
  std::chrono::duration<double> elapsed{};
};

struct ClientOptions {
  TlsOptions tls{};
  std::string user_agent{};  // empty: none sent
  std::chrono::milliseconds connect_timeout{10000};
  // Each attempt, from the first byte sent to the last byte of the answer;
  // 0: no limit. Requests may set their own.
  std::chrono::milliseconds timeout{30000};
  // The most of a response body kept; 0: no limit. Requests may set their own.
  std::size_t max_response_bytes = 0;
  // The policy of requests that name none.
  RetryPolicy retry = RetryPolicy::None();
  // Offer HTTP/2 over TLS.
  bool http2 = true;
  // Called before every attempt and before a stream starts (e.g. a
  // client-side rate limiter that blocks).
  std::function<void()> before_attempt{};
  // Called after every attempt and every stream, answered or not.
  std::function<void(const AttemptInfo&)> on_attempt{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::optional<std::chrono::milliseconds> timeout;  // default: the client's
  std::optional<std::size_t> max_response_bytes;     // default: the client's
  std::optional<RetryPolicy> retry;                  // default: the client's
  // Ends the request when cancelled. Default: the context the calling
  // thread bound with support::RequestScope, if any.
  const support::Context* context = nullptr;
  // HTTP basic authentication when `username` is not empty.
  std::string username{};
  std::string password{};
};

// Adds "Authorization: Bearer <token>" unless `token` is empty.
void SetBearerToken(Request& req, std::string_view token);

struct Response {
  int status = 0;
  Headers headers{};  // of the final answer (not of 100 Continue)
  std::string body{};
  bool truncated = false;  // the body was cut at max_response_bytes

  std::optional<std::string_view> Header(std::string_view name) const { return HeaderValue(headers, name); }
  // Retry-After in whole seconds; -1 when absent, 1 when not a number
  // (an HTTP date).
  int RetryAfterSeconds() const;
};

class Client {
 public:
  // Reads the TLS files of `opts`; fails naming the file that cannot be read.
  static support::Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and reads the whole answer, retrying as its policy says.
  // Errors: no answer (the message names method, URL and libcurl's reason),
  // reason "DeadlineExceeded" after the timeout, "Canceled" when the
  // context was cancelled.
  support::Result<Response> Do(const Request& req);

  // Receives a long-lived answer piece by piece: `on_data` gets each chunk
  // as it arrives together with the status and headers; returning false
  // ends the transfer (the result is then the answer so far). Not retried;
  // no timeout unless the request sets one; `max_response_bytes` does not
  // apply. The returned Response has status and headers and an empty body.
  // A cancelled context ends the stream with reason "Canceled".
  using StreamHandler = std::function<bool(const Response& head, std::string_view chunk)>;
  support::Result<Response> Stream(const Request& req, const StreamHandler& on_data);

  const ClientOptions& options() const { return opts_; }

  struct Shared;  // the curl share handle, the handle pool, the TLS material

 private:
  explicit Client(ClientOptions opts);
  ClientOptions opts_;
  std::unique_ptr<Shared> shared_;
};

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - _ . ~),
// so the result is one path segment or one query value.
std::string EscapePathSegment(std::string_view s);

}  // namespace http
