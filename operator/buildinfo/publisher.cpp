#include "operator/buildinfo/publisher.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "kube/errors.h"
#include "support/timefmt.h"

namespace op::buildinfo {
namespace {

const kube::Resource& ConfigMapResource() {
  static const kube::Resource r{"", "v1", "configmaps", "ConfigMap", true};
  return r;
}

bool SleepOrStop(std::chrono::seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

InfoPublisher::InfoPublisher(kube::ApiClient& reader, Info info, std::string ns, std::string pod,
                             support::Logger log, Sleep sleep, const support::Clock* clock)
    : reader_(reader),
      info_(std::move(info)),
      ns_(std::move(ns)),
      pod_(std::move(pod)),
      log_(std::move(log)),
      sleep_(sleep ? std::move(sleep) : Sleep(SleepOrStop)),
      clock_(clock) {}

std::chrono::seconds InfoPublisher::NextWait(std::chrono::seconds current) {
  return current < std::chrono::seconds(60) ? current * 2 : current;
}

support::Status InfoPublisher::PublishOnce() {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [k, v] : info_.ConfigMapData(pod_, support::FormatRFC3339(support::ClockOr(clock_).Now()))) data[k] = v;

  support::Result<kube::Json> current = reader_.Get(ConfigMapResource(), ns_, kConfigMapName);
  if (!current) {
    if (!kube::IsNotFound(current.error())) return support::Fail(std::move(current).error());
    kube::Json cm = {
        {"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata",
         {{"name", kConfigMapName},
          {"namespace", ns_},
          {"labels",
           {{"app.kubernetes.io/managed-by", "tavrin-operator"},
            {"app.kubernetes.io/name", "tavrin-operator"},
            {"app.kubernetes.io/part-of", "tavrin"},
            {"app.kubernetes.io/component", "operator"}}}}},
        {"data", data},
    };
    support::Result<kube::Json> created = reader_.Create(ConfigMapResource(), ns_, cm);
    if (!created) return support::Fail(std::move(created).error());
    return support::Ok();
  }
  kube::Json cm = std::move(*current);
  if (!cm.is_object()) return support::Fail("unexpected ConfigMap body");
  cm["data"] = std::move(data);
  support::Result<kube::Json> updated = reader_.Update(ConfigMapResource(), ns_, cm);
  if (!updated) return support::Fail(std::move(updated).error());
  return support::Ok();
}

void InfoPublisher::Run(std::stop_token stop) {
  support::Logger log = log_.WithName("buildinfo");
  log.Info("tavrin-operator build", "version", info_.version, "commit", info_.commit, "go",
           info_.go_version);
  std::chrono::seconds wait(1);
  while (!stop.stop_requested()) {
    support::Status st = PublishOnce();
    if (st) return;
    log.Info("cannot publish build info yet", "configMap", ns_ + "/" + std::string(kConfigMapName),
             "err", st.error());
    if (!sleep_(wait, stop)) return;
    wait = NextWait(wait);
  }
}

}  // namespace op::buildinfo
