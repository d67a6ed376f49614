// File: metrics_server.h
//
// The operator's metrics endpoint: "/metrics" (the manager's registry, text
// format 0.0.4) and "/version" (the build record, with its own headers and
// 405 answer for methods other than GET and HEAD). It binds when created, so
// an address in use fails start-up, and serves as a manager runnable on
// every replica until the manager stops.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "kube/manager.h"
#include "operator/buildinfo/buildinfo.h"
#include "support/result.h"

namespace httplib {
class Server;
}

namespace tavrin_operator {

class MetricsServer : public kube::Runnable {
 public:
  // Binds `address` (":8080", "127.0.0.1:0"); "0" or "" is an error (the
  // caller does not create a server then).
  static support::Result<std::shared_ptr<MetricsServer>> New(const std::string& address,
                                                            kube::metrics::Registry& registry);
  ~MetricsServer() override;

  // Serves "/version" from `info` (before Start).
  void SetBuildInfo(op::buildinfo::Info info);

  support::Status Start(const kube::Context& ctx) override;
  bool NeedLeaderElection() const override { return false; }
  int Port() const { return port_; }

 private:
  MetricsServer() = default;
  std::unique_ptr<httplib::Server> server_;
  kube::metrics::Registry* registry_ = nullptr;
  int port_ = 0;
};

// Whether a bind address disables the server ("0" or empty).
bool BindDisabled(const std::string& address);

}  // namespace tavrin_operator
