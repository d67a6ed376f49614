// File: attest.h
//
// Stand-in of the attestation service: registers attestation-gated token
// releases and reports their state. The real service lets a pod's
// attest-agent redeem a release after proving the pod's integrity; here a
// test marks a release redeemed or failed. README.md in this folder is the
// contract.
//
//   POST /v1/releases             ReleaseRequest -> 201 {"releaseId"}
//   GET  /v1/releases/<id>        {"releaseId", "state", "reason", "namespace",
//                                  "session", "expiresAt"}; 404 when unknown
//   POST /testing/releases/<id>   {"state": "redeemed"|"failed"|"pending", "reason"}
//   GET  /testing/releases        every release with its request, in order
//   GET|POST /testing/faults      the fault switches
//
// States: "pending" (registered), "redeemed", "failed", and "expired" for a
// pending release past its expiry. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "kube/http_server.h"
#include "standins/services.h"

namespace standins {

struct AttestOptions {
  std::string token;  // bearer token callers present; "" accepts every caller
  ServiceFaults faults;
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

class AttestationService {
 public:
  explicit AttestationService(AttestOptions opts);
  ~AttestationService();

  void Register(kube::HttpServer& srv);

  http::ServerResponse Create(const http::ServerRequest& req);
  // `id` is the path after "/v1/releases/".
  http::ServerResponse Get(const std::string& id);
  http::ServerResponse Mark(const std::string& id, const http::ServerRequest& req);

  ServiceFaultSwitch& faults() { return faults_; }
  nlohmann::json Releases() const;
  void Stop() { stop_.Cancel(); }

 private:
  struct Release {
    std::string id;
    std::string state;
    std::string reason;
    nlohmann::json request;
    std::chrono::sys_seconds expires_at;
  };
  std::chrono::system_clock::time_point Now() const;
  nlohmann::json StatusJson(const Release& r) const;

  AttestOptions opts_;
  BearerCheck auth_;
  ServiceFaultSwitch faults_;
  support::Context stop_;
  mutable std::mutex mu_;
  std::map<std::string, Release> releases_;
  std::vector<std::string> order_;
};

}  // namespace standins
