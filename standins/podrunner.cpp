/*
 * Acts as the node for pods that match the runner's label selector: a pending pod is given a
 * made-up Running status, and a pod whose exit annotation holds a valid integer is moved to
 * Succeeded or Failed. Reconcile reads the pod, skips deleted, unmatched and finished ones, parses
 * the annotation with ExitRequested, builds the whole status with RunningStatus or EndedStatus and
 * writes it with one UpdateStatus. EndedStatus builds on a running status, the stored one or a
 * fresh one, so start times carry over. Every successful pass ends with AwaitChange.
 */
#include "standins/podrunner.h"

#include <charconv>
#include <functional>

#include "kube/builder.h"
#include "standins/contract.h"
#include "support/format.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace standins {
namespace {

// Upper bound in bytes on the termination message copied from its annotation.
constexpr std::size_t kMaxTerminationMessage = 4096;

// `s` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// 10.x.y.z from the pod's UID: stable across passes, z in 1..254.
std::string FakePodIp(const std::string& uid) {
  // The octets come from bits 16-23, 8-15 and 0-7 of the hash; the last is folded into 1..254 so
  // it is never 0 or 255.
  const std::size_t h = std::hash<std::string>{}(uid);
  return "10." + std::to_string((h >> 16) & 0xFF) + "." + std::to_string((h >> 8) & 0xFF) + "." +
         std::to_string(1 + (h & 0xFF) % 254);
}

std::string ContainerId(const kube::Unstructured& pod, const std::string& name) {
  return "standin://" + pod.metadata.uid + "/" + name;
}

const Json& Containers(const kube::Unstructured& pod, const char* list) {
  // A missing or non-array list reads as this shared empty array, so callers can loop without
  // checks.
  static const Json kEmpty = Json::array();
  const Json* c = Find(pod.object, {"spec", list});
  return c != nullptr && c->is_array() ? *c : kEmpty;
}

// An init container with restartPolicy Always is a sidecar and keeps running beside the main
// containers.
bool IsSidecar(const Json& init_container) { return StringAt(init_container, {"restartPolicy"}) == "Always"; }

Json RunningState(const std::string& at) { return {{"running", {{"startedAt", at}}}}; }

Json Terminated(int code, const std::string& reason, const std::string& message, const std::string& started,
                const std::string& finished, const std::string& id) {
  Json t = {{"exitCode", code}, {"reason", reason}, {"startedAt", started}, {"finishedAt", finished},
            {"containerID", id}};
  // An empty message is left out of the terminated state.
  if (!message.empty()) t["message"] = message;
  return {{"terminated", std::move(t)}};
}

Json ContainerStatus(const kube::Unstructured& pod, const Json& container, Json state, bool ready, bool started) {
  const std::string name = StringAt(container, {"name"});
  // Every status reports zero restarts and an empty imageID; containerID is derived from the pod
  // UID and container name, so it stays the same across passes.
  return {{"name", name},
          {"image", StringAt(container, {"image"})},
          {"imageID", ""},
          {"containerID", ContainerId(pod, name)},
          {"ready", ready},
          {"started", started},
          {"restartCount", 0},
          {"state", std::move(state)}};
}

// Sets a pod condition, keeping its transition time when the status stays.
void SetPodCondition(Json& status, const std::string& type, const std::string& value, const std::string& reason,
                     const std::string& at) {
  Json& list = status["conditions"];
  if (!list.is_array()) list = Json::array();
  // lastProbeTime is always null, and reason appears only when one is given.
  Json c = {{"type", type}, {"status", value}, {"lastProbeTime", nullptr}, {"lastTransitionTime", at}};
  if (!reason.empty()) c["reason"] = reason;
  for (Json& existing : list) {
    if (StringAt(existing, {"type"}) != type) continue;
    if (StringAt(existing, {"status"}) == value) {
      // An unchanged status keeps its old transition time, so repeated passes do not move it.
      if (auto t = existing.find("lastTransitionTime"); t != existing.end()) c["lastTransitionTime"] = *t;
    }
    existing = std::move(c);
    return;
  }
  list.push_back(std::move(c));
}

// The name of the container the exit annotation ends.
std::string AgentName(const kube::Unstructured& pod) {
  std::string first;
  for (const Json& c : Containers(pod, "containers")) {
    const std::string name = StringAt(c, {"name"});
    // The container named kAgentContainer wins wherever it stands; otherwise the first non-empty
    // name, or an empty string when there is none.
    if (name == kAgentContainer) return name;
    if (first.empty()) first = name;
  }
  return first;
}

// When the container started, from its running state; `fallback` otherwise.
std::string StartedAt(const Json& status, const char* list, const std::string& name, const std::string& fallback) {
  const Json* statuses = Find(status, {list});
  if (statuses == nullptr || !statuses->is_array()) return fallback;
  for (const Json& s : *statuses) {
    if (StringAt(s, {"name"}) != name) continue;
    // Only a running state counts; a container already terminated gives the fallback.
    std::string at = StringAt(s, {"state", "running", "startedAt"});
    return at.empty() ? fallback : at;
  }
  return fallback;
}

}  // namespace

std::optional<ExitRequest> ExitRequested(const std::map<std::string, std::string>& annotations, std::string* why) {
  auto it = annotations.find(std::string(kExitAnnotation));
  if (it == annotations.end()) return std::nullopt;
  // Surrounding spaces are trimmed; from_chars accepts a leading minus but not a plus, and the
  // whole text must be consumed, so " 3 " gives 3 while "3x", "+1" or a value past the range of
  // int are rejected.
  const std::string_view text = support::TrimSpace(it->second);
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    if (why != nullptr) {
      *why = "annotation " + std::string(kExitAnnotation) + ": " + support::Quote(it->second) +
             " is not a 32-bit decimal integer";
    }
    // An unreadable annotation is treated like no annotation; the reason goes to why only when why
    // is not null.
    return std::nullopt;
  }
  ExitRequest exit{code, ""};
  if (auto m = annotations.find(std::string(kTerminationMessageAnnotation)); m != annotations.end()) {
    // The message is optional and is cut to kMaxTerminationMessage bytes without splitting a UTF-8
    // character.
    exit.message = CutUtf8(m->second, kMaxTerminationMessage);
  }
  return exit;
}

Json RunningStatus(const kube::Unstructured& pod, TimePoint now) {
  const std::string at = support::FormatRFC3339(now);
  const Json* current = Find(pod.object, {"status"});
  // Starts from a copy of the stored status, so fields this function does not set survive.
  Json status = current != nullptr && current->is_object() ? *current : Json::object();
  status["phase"] = "Running";
  // All five conditions go True; one already True keeps its transition time.
  for (const char* type : {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    SetPodCondition(status, type, "True", "", at);
  }
  const std::string ip = FakePodIp(pod.metadata.uid);
  status["podIP"] = ip;
  status["podIPs"] = Json::array({{{"ip", ip}}});
  // startTime is set once and kept on later passes.
  if (StringAt(status, {"startTime"}).empty()) status["startTime"] = at;
  Json inits = Json::array();
  for (const Json& c : Containers(pod, "initContainers")) {
    // Sidecars report running and started; ordinary init containers report a completed exit with
    // code 0, ready but not started.
    if (IsSidecar(c)) {
      inits.push_back(ContainerStatus(pod, c, RunningState(at), true, true));
    } else {
      inits.push_back(ContainerStatus(
          pod, c, Terminated(0, "Completed", "", at, at, ContainerId(pod, StringAt(c, {"name"}))), true, false));
    }
  }
  // A pod without init containers has the list removed rather than left empty.
  if (inits.empty()) {
    status.erase("initContainerStatuses");
  } else {
    status["initContainerStatuses"] = std::move(inits);
  }
  Json containers = Json::array();
  for (const Json& c : Containers(pod, "containers")) {
    containers.push_back(ContainerStatus(pod, c, RunningState(at), true, true));
  }
  status["containerStatuses"] = std::move(containers);
  return status;
}

Json EndedStatus(const kube::Unstructured& pod, const ExitRequest& exit, TimePoint now) {
  const std::string at = support::FormatRFC3339(now);
  // A pod that never reached Running gets a running status first, so the start times read below
  // exist.
  Json status = StringAt(pod.object, {"status", "phase"}) == "Running" ? *Find(pod.object, {"status"})
                                                                      : RunningStatus(pod, now);
  // Exit code 0 gives Succeeded, any other code Failed.
  status["phase"] = exit.code == 0 ? "Succeeded" : "Failed";
  SetPodCondition(status, "Ready", "False", "PodCompleted", at);
  SetPodCondition(status, "ContainersReady", "False", "PodCompleted", at);
  const std::string agent = AgentName(pod);
  Json containers = Json::array();
  for (const Json& c : Containers(pod, "containers")) {
    const std::string name = StringAt(c, {"name"});
    const std::string started = StartedAt(status, "containerStatuses", name, at);
    const bool is_agent = name == agent;
    // Only the agent container carries the requested code and message; every other container ends
    // with 0 and Completed. E.g. code 2 gives the agent reason Error and the pod phase Failed.
    const int code = is_agent ? exit.code : 0;
    const std::string reason = code == 0 ? "Completed" : "Error";
    containers.push_back(ContainerStatus(
        pod, c, Terminated(code, reason, is_agent ? exit.message : "", started, at, ContainerId(pod, name)), false,
        false));
  }
  status["containerStatuses"] = std::move(containers);
  Json inits = Json::array();
  for (const Json& c : Containers(pod, "initContainers")) {
    const std::string name = StringAt(c, {"name"});
    const std::string started = StartedAt(status, "initContainerStatuses", name, at);
    // A sidecar stops now, while an ordinary init container's finish time equals its start time;
    // sidecars end not ready, ordinary ones ready.
    const std::string finished = IsSidecar(c) ? at : started;
    inits.push_back(ContainerStatus(pod, c, Terminated(0, "Completed", "", started, finished, ContainerId(pod, name)),
                                    !IsSidecar(c), false));
  }
  if (!inits.empty()) status["initContainerStatuses"] = std::move(inits);
  return status;
}

support::Result<kube::ReconcileResult> PodRunner::Reconcile(const kube::Request& req) {
  // An injected fault fails the pass before the pod is read, so nothing is written.
  RETURN_IF_ERROR(CheckFaults(env_, "podrunner"));
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> got,
                   GetOptional(*env_.client, PodResource(), req.namespace_, req.name));
  // A pod that is gone, being deleted or no longer matching the selector is left alone.
  if (!got || got->metadata.IsDeleting() || !selector_.Matches(got->metadata.labels)) {
    return kube::ReconcileResult::AwaitChange();
  }
  kube::Unstructured& pod = *got;
  const std::string phase = StringAt(pod.object, {"status", "phase"});
  // A finished pod is never changed again, even if its exit annotation changes.
  if (phase == "Succeeded" || phase == "Failed") return kube::ReconcileResult::AwaitChange();
  std::string why;
  const std::optional<ExitRequest> exit = ExitRequested(pod.metadata.annotations, &why);
  // An unreadable exit request is logged, and the pass goes on as if none were given.
  if (!why.empty()) {
    support::Log().WithName("standins.podrunner").Info("ignoring an unreadable exit request", "pod", req.String(),
                                                       "problem", why);
  }
  const TimePoint now = env_.now();
  if (exit) {
    pod.object["status"] = EndedStatus(pod, *exit, now);
  } else if (phase.empty() || phase == "Pending") {
    pod.object["status"] = RunningStatus(pod, now);
  } else {
    return kube::ReconcileResult::AwaitChange();
  }
  if (auto st = env_.client->UpdateStatus(pod); !st) {
    return support::Wrap(std::move(st).error(), "update status of pod " + req.String());
  }
  // No timed requeue is asked for.
  return kube::ReconcileResult::AwaitChange();
}

support::Status PodRunner::SetupWithManager(kube::Manager& mgr) {
  // The predicate captures a copy of the selector, so events are filtered by value; the Reconcile
  // lambda captures this, so the runner must outlive the manager's controller.
  const kube::LabelSelector selector = selector_;
  auto ctl = kube::Builder(mgr)
                 .Named("podrunner")
                 .ForKind(PodResource().Gvk(), {kube::ObjectPredicate([selector](const kube::ObjectMeta& m) {
                            return selector.Matches(m.labels);
                          })})
                 .NeedLeaderElection(false)
                 .Complete([this](const kube::Context&, const kube::Request& req) { return Reconcile(req); });
  // A builder error is passed on as the setup's failure.
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace standins
