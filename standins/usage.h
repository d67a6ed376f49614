// File: usage.h
//
// Stand-in of the gateway's usage endpoint: records the sandbox-time
// reports the operator sends when sessions end, so tests can see each one
// arrived exactly once. README.md in this folder is the contract.
//
//   POST /v1/usage/sandbox   a SandboxUsage JSON object -> 202; 400 when the
//                            body is not a JSON object
//   GET  /testing/usage      every accepted report, in arrival order
//   GET|POST /testing/faults the fault switches (status: every report is
//                            refused with that status and not recorded)
//
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "kube/http_server.h"
#include "standins/services.h"

namespace standins {

inline constexpr std::string_view kUsagePath = "/v1/usage/sandbox";

struct UsageOptions {
  std::string token;  // bearer token callers present; "" accepts every caller
  ServiceFaults faults;
};

class UsageEndpoint {
 public:
  explicit UsageEndpoint(UsageOptions opts);

  void Register(kube::HttpServer& srv);
  http::ServerResponse Report(const http::ServerRequest& req);

  ServiceFaultSwitch& faults() { return faults_; }
  nlohmann::json Reports() const;
  void Stop() { stop_.Cancel(); }

 private:
  BearerCheck auth_;
  ServiceFaultSwitch faults_;
  support::Context stop_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace standins
