// File: publisher.h
//
// `InfoPublisher` writes the build record into the ConfigMap
// `tavrin-operator-info` of the gateway namespace, for cluster tooling. It
// runs on every replica (no leader election), retries until the first
// success with waits of 1, 2, 4 ... 64 seconds (then 64 s each time), and
// then returns; replicas overwrite each other's "pod" and "updatedAt".
//
//   InfoPublisher pub(reader, info, "tavrin-system", getenv("HOSTNAME"), log);
//   pub.Run(stop_token);   // blocks until published or stopped
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "kube/client.h"
#include "kube/typed_client.h"
#include "operator/buildinfo/buildinfo.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/result.h"

namespace op::buildinfo {

inline constexpr std::string_view kConfigMapName = "tavrin-operator-info";

class InfoPublisher {
 public:
  // Waits `d` or until `stop` is requested; returns false when stopped.
  using Sleep = std::function<bool(std::chrono::seconds d, std::stop_token stop)>;

  // `reader` is an uncached client (it must outlive the publisher); `clock`
  // stamps "updatedAt" (null: the real clock).
  InfoPublisher(kube::ApiClient& reader, Info info, std::string ns, std::string pod,
                support::Logger log, Sleep sleep = {}, const support::Clock* clock = nullptr);

  // Publishes until the first success or until `stop` is requested.
  void Run(std::stop_token stop);

  // One attempt: creates the ConfigMap with its labels and data, or replaces
  // the data of the existing one (labels and binary data untouched).
  support::Status PublishOnce();

  // The wait after a failure that followed a wait of `current`.
  static std::chrono::seconds NextWait(std::chrono::seconds current);

 private:
  kube::Scheme scheme_;  // ConfigMaps are typed: nothing to register
  kube::Client client_;
  Info info_;
  std::string ns_;
  std::string pod_;
  support::Logger log_;
  Sleep sleep_;
  const support::Clock* clock_;
};

}  // namespace op::buildinfo
