// File: services.h
//
// What the HTTP stand-ins of the platform's services share (the identity
// broker, broker.h, and the attestation service, attest.h): the bearer
// token their callers present, the fault switches a test flips, and the
// file that tells the tests and `make run` where the services listen.
//
//   standins::ServiceFaultSwitch faults({.status = 503});
//   if (auto answer = faults.Apply(stop)) return *answer;   // the injected answer
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "support/context.h"
#include "support/result.h"

namespace standins {

// The fault switches of one service, set by flags at start and replaced at
// run time through POST /testing/faults.
struct ServiceFaults {
  // Every call of the service's API answers this status (400..599) with the
  // body "injected fault"; 0: off.
  int status = 0;
  // Every call of the service's API waits this long before it is served.
  std::chrono::nanoseconds delay{0};
  // Successful answers carry an empty token (broker) or release ID
  // (attestation service).
  bool empty = false;

  bool operator==(const ServiceFaults&) const = default;
};

// {"status": 503, "delay": "1.5s", "empty": true}: every member optional,
// absent members off. The message names the bad member.
support::Result<ServiceFaults> ParseServiceFaults(std::string_view body);
nlohmann::json ServiceFaultsJson(const ServiceFaults& f);
support::Status ValidateServiceFaults(const ServiceFaults& f);

class ServiceFaultSwitch {
 public:
  explicit ServiceFaultSwitch(ServiceFaults initial = {}) : faults_(initial) {}
  ServiceFaults Get() const;
  void Set(const ServiceFaults& f);
  // Waits out the delay (ends early when `stop` is cancelled) and returns
  // the injected error answer when the status switch is on.
  std::optional<http::ServerResponse> Apply(const support::Context& stop) const;
  // The /testing/faults endpoint (the caller checks the bearer token): GET
  // reads the switches, POST replaces them; both answer the switches in force.
  http::ServerResponse Serve(const http::ServerRequest& req);

 private:
  mutable std::mutex mu_;
  ServiceFaults faults_;
};

// The bearer-token check of a service. An empty expected token accepts
// every caller (the operator then runs without TAVRIN_BROKER_TOKEN). The
// comparison takes the same time wherever the tokens differ.
class BearerCheck {
 public:
  explicit BearerCheck(std::string token) : token_(std::move(token)) {}
  // nullopt when the caller may pass; else the 401 answer.
  std::optional<http::ServerResponse> Refuse(const http::ServerRequest& req) const;

 private:
  std::string token_;
};

// Reads a token file: its content without surrounding white space; an error
// when it cannot be read or holds nothing.
support::Result<std::string> ReadTokenFile(const std::filesystem::path& path);

// A JSON answer ({"error": message} for errors).
http::ServerResponse JsonAnswer(int status, const nlohmann::json& body);
http::ServerResponse ErrorAnswer(int status, std::string_view message);


// The services file: one "KEY=VALUE" line per running service
// (TAVRIN_BROKER_URL, TAVRIN_ATTEST_URL, TAVRIN_USAGE_URL), written whole (through a
// temporary file and a rename) so a reader never sees half of it. Shell
// scripts source it; the end-to-end harness reads it.
support::Status WriteServicesFile(const std::filesystem::path& path, const std::map<std::string, std::string>& entries);
support::Result<std::map<std::string, std::string>> ReadServicesFile(const std::filesystem::path& path);

// The keys of the services file.
inline constexpr std::string_view kBrokerUrlKey = "TAVRIN_BROKER_URL";
inline constexpr std::string_view kAttestUrlKey = "TAVRIN_ATTEST_URL";
inline constexpr std::string_view kUsageUrlKey = "TAVRIN_USAGE_URL";
// Its name next to the kubeconfig when --services-file is not given.
inline constexpr std::string_view kServicesFileName = "standins-services.env";

}  // namespace standins
