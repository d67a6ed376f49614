/*
 * Publishes the build record as a ConfigMap and retries until that works. Run logs the build once,
 * then calls PublishOnce in a loop and sleeps through the injectable Sleep between failures, with
 * waits that NextWait doubles. PublishOnce builds the whole data map first and passes
 * CreateOrUpdate a mutator that sets only the data.
 */
#include "operator/buildinfo/publisher.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "kube/controllerutil.h"
#include "kube/kinds.h"
#include "support/timefmt.h"

namespace op::buildinfo {
namespace {

bool SleepOrStop(std::chrono::seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so wait_for returns false both on timeout and on stop. The stop
  // check afterwards tells the two apart, so the result is true only after a full, uninterrupted
  // wait.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

InfoPublisher::InfoPublisher(kube::ApiClient& reader, Info info, std::string ns, std::string pod,
                             support::Logger log, Sleep sleep, const support::Clock* clock)
    : client_(reader, scheme_),
      info_(std::move(info)),
      ns_(std::move(ns)),
      pod_(std::move(pod)),
      log_(std::move(log)),
      sleep_(sleep ? std::move(sleep) : Sleep(SleepOrStop)),
      clock_(clock) {}

std::chrono::seconds InfoPublisher::NextWait(std::chrono::seconds current) {
  // The wait doubles while it is under 60 s: 32 becomes 64, and 64 then stays 64 on every later
  // call.
  return current < std::chrono::seconds(60) ? current * 2 : current;
}

support::Status InfoPublisher::PublishOnce() {
  const std::map<std::string, std::string> data =
      info_.ConfigMapData(pod_, support::FormatRFC3339(support::ClockOr(clock_).Now()));
  kube::ConfigMap cm;
  cm.metadata.namespace_ = ns_;
  cm.metadata.name = std::string(kConfigMapName);
  // Labels go on a new ConfigMap only; an existing one keeps its own.
  cm.metadata.labels = {{"app.kubernetes.io/managed-by", "tavrin-operator"},
                        {"app.kubernetes.io/name", "tavrin-operator"},
                        {"app.kubernetes.io/part-of", "tavrin"},
                        {"app.kubernetes.io/component", "operator"}};
  // The mutator touches only data, so labels reach the server only when the object is created.
  // Building the data outside the lambda keeps one updatedAt for the whole call.
  RETURN_IF_ERROR(kube::CreateOrUpdate(client_, cm, [&](kube::ConfigMap& cur) { cur.data = data; }));
  return support::Ok();
}

void InfoPublisher::Run(std::stop_token stop) {
  support::Logger log = log_.WithName("buildinfo");
  log.Info("tavrin-operator build", "version", info_.version, "commit", info_.commit, "go",
           info_.go_version);
  std::chrono::seconds wait(1);
  while (!stop.stop_requested()) {
    support::Status st = PublishOnce();
    // A successful status ends Run for good; nothing republishes later.
    if (st) return;
    log.Info("cannot publish build info yet", "configMap", ns_ + "/" + std::string(kConfigMapName),
             "err", st.error());
    // A false result means a stop came during the wait, so Run returns without another attempt.
    if (!sleep_(wait, stop)) return;
    wait = NextWait(wait);
  }
}

}  // namespace op::buildinfo
