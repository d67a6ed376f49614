// File: broker.h
//
// Stand-in of the identity broker: mints session tokens for the operator
// (direct mode) and bootstraps the pods warm pools hand to SandboxClaims
// (claim mode), recording the adopted pod in the session's status.bootstrap
// as the real broker does. README.md in this folder is the contract.
//
//   POST /v1/token       TokenRequest -> {"token", "expiresAt", "spiffeId"}
//   POST /v1/bootstrap   {"namespace", "pod"[, "podUID"]} -> {"token", "expiresAt",
//                        "spiffeId", "session", "env"}; writes status.bootstrap
//   GET|POST /testing/faults   the fault switches
//   GET /testing/requests      the token requests received, in order
//
//   standins::IdentityBroker broker(opts);
//   kube::HttpServer srv;
//   broker.Register(srv);
//
// Tokens are random and never logged. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "kube/client.h"
#include "kube/http_server.h"
#include "standins/layout.h"
#include "standins/services.h"

namespace standins {

struct BrokerOptions {
  std::string token;  // bearer token callers present; "" accepts every caller
  std::string trust_domain = "tavrin.local";  // of the SPIFFE IDs
  ServiceFaults faults;
  // Lifetime of a bootstrap token (bounded by the session's expiry).
  std::chrono::seconds bootstrap_ttl{900};
  // Reads pods, SandboxClaims and AgentSessions and writes the sessions'
  // status for /v1/bootstrap; null: bootstrap answers 503.
  kube::ApiClient* api = nullptr;
  Layout layout = Layout();  // the SandboxClaim kind's version
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

support::Status ValidateBrokerOptions(const BrokerOptions& opts);

class IdentityBroker {
 public:
  explicit IdentityBroker(BrokerOptions opts);
  ~IdentityBroker();

  // Serves the paths above on `srv`.
  void Register(kube::HttpServer& srv);

  http::ServerResponse Token(const http::ServerRequest& req);
  http::ServerResponse Bootstrap(const http::ServerRequest& req);

  ServiceFaultSwitch& faults() { return faults_; }
  // The bodies of the token requests served so far (at most the last 1000).
  nlohmann::json Requests() const;
  // Ends delays that are waiting (before the server stops).
  void Stop() { stop_.Cancel(); }

 private:
  std::chrono::system_clock::time_point Now() const;
  // Token, expiry and SPIFFE ID for a namespace, agent and session.
  http::ServerResponse Issue(const std::string& ns, const std::string& agent, const std::string& session,
                             std::chrono::seconds ttl, nlohmann::json extra);

  BrokerOptions opts_;
  BearerCheck auth_;
  ServiceFaultSwitch faults_;
  support::Context stop_;
  mutable std::mutex mu_;
  std::deque<nlohmann::json> requests_;
};

// "spiffe://" trust domain "/ns/" namespace "/agent/" agent "/session/"
// session; an error naming the part that has other characters than the
// allowed ones (trust domain: a-z 0-9 . _ -; the others also A-Z, and not
// "." or "..") or is empty.
support::Result<std::string> SpiffeId(std::string_view trust_domain, std::string_view ns, std::string_view agent,
                                      std::string_view session);

}  // namespace standins
