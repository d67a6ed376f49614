/*
 * Reconciles a Sandbox into a pod of the same name, plus optional PersistentVolumeClaims and a
 * headless Service, and reports the result as Ready and Finished conditions. Reconcile fetches the
 * Sandbox and hands it to Decide, which tries its cases in a fixed order: invalid spec, a pod it
 * does not control, a pod that ended, a finish to keep, expiry, suspension, and finally Run, which
 * creates what is missing and waits for the pod. Ready is reported only after the pod has been
 * running and ready for ready_delay_, tracked in ready_since_ (key to pod UID and first-seen time)
 * under mu_. The status is written only when it differs from the one read.
 */
#include "standins/sandbox.h"

#include "kube/builder.h"
#include "kube/errors.h"
#include "standins/contract.h"
#include "support/duration.h"
#include "support/format.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace standins {
namespace {

using std::chrono::nanoseconds;

// Retry interval while another, uncontrolled pod holds the Sandbox's pod name; that pod may go
// away.
constexpr auto kConflictRetry = std::chrono::seconds(5);

// An empty object counts as a string map.
bool IsStringMap(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return false;
  }
  return true;
}

// "" or why the labels/annotations member `key` of `meta` (at `path`) is unusable.
std::string CheckStringMap(const Json& meta, const char* key, const std::string& path) {
  // A missing or null member is fine; only a present one of the wrong shape is reported.
  const Json* m = Find(meta, {key});
  if (m == nullptr || m->is_null() || IsStringMap(*m)) return "";
  return path + "." + key + ": must map strings to strings";
}

// Non-string values are skipped, and a null or non-object source leaves `to` unchanged; existing
// keys in `to` are overwritten.
void CopyStringMap(const Json* from, std::map<std::string, std::string>& to) {
  if (from == nullptr || !from->is_object()) return;
  for (const auto& [k, v] : from->items()) {
    if (v.is_string()) to[k] = v.get<std::string>();
  }
}

// nullopt, meaning no expiry, when the member is absent, empty or unparsable; Decide validates the
// spec first, so there only an absent time reaches here.
std::optional<TimePoint> ShutdownTime(const Json& spec) {
  const std::string text = StringAt(spec, {"shutdownTime"});
  if (text.empty()) return std::nullopt;
  auto t = support::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return TimePoint(*t);
}

// Template "data" on Sandbox "s1" gives "data-s1". The same name is used for the created claim and
// for the pod's volume, so the two always agree.
std::string ClaimName(const Json& vct, const std::string& sandbox) {
  return StringAt(vct, {"metadata", "name"}) + "-" + sandbox;
}

std::string Phase(const Json& pod) { return StringAt(pod, {"status", "phase"}); }
bool Ended(const Json& pod) { return Phase(pod) == "Succeeded" || Phase(pod) == "Failed"; }
// The phase alone is not enough: the pod's Ready condition must also be True.
bool RunningAndReady(const Json& pod) { return Phase(pod) == "Running" && IsConditionTrue(pod, "Ready"); }

std::string DurationText(nanoseconds d) { return support::FormatDuration(d); }

}  // namespace

// Returns "" for a usable spec, else the first problem found, prefixed with its path; a null
// member is treated as absent. BuildSandboxPod and EnsureClaims dereference podTemplate, its spec
// and each template's spec without checks, relying on this having passed.
std::string ValidateSandboxSpec(const Json& spec) {
  if (!spec.is_object()) return "spec: must be an object";
  const Json* tmpl = Find(spec, {"podTemplate"});
  if (tmpl == nullptr || !tmpl->is_object()) return "spec.podTemplate: must be an object";
  const Json* pod_spec = Find(*tmpl, {"spec"});
  if (pod_spec == nullptr || !pod_spec->is_object()) return "spec.podTemplate.spec: must be an object";
  if (const Json* v = Find(*pod_spec, {"volumes"}); v != nullptr && !v->is_null() && !v->is_array()) {
    return "spec.podTemplate.spec.volumes: must be a list";
  }
  if (const Json* meta = Find(*tmpl, {"metadata"}); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return "spec.podTemplate.metadata: must be an object";
    for (const char* key : {"labels", "annotations"}) {
      if (std::string bad = CheckStringMap(*meta, key, "spec.podTemplate.metadata"); !bad.empty()) return bad;
    }
  }
  if (const Json* t = Find(spec, {"shutdownTime"}); t != nullptr && !t->is_null()) {
    if (!t->is_string() || !support::ParseRFC3339(t->get<std::string>())) {
      return "spec.shutdownTime: " + t->dump() + " is not an RFC 3339 time";
    }
  }
  if (const Json* s = Find(spec, {"service"}); s != nullptr && !s->is_null() && !s->is_boolean()) {
    return "spec.service: must be a boolean";
  }
  if (const Json* list = Find(spec, {"volumeClaimTemplates"}); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return "spec.volumeClaimTemplates: must be a list";
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string at = "spec.volumeClaimTemplates[" + std::to_string(i) + "]";
      const Json& vct = (*list)[i];
      if (!vct.is_object()) return at + ": must be an object";
      // The name is needed as both the volume name and part of the claim name.
      if (StringAt(vct, {"metadata", "name"}).empty()) return at + ".metadata.name: required";
      if (const Json* meta = Find(vct, {"metadata"}); meta != nullptr) {
        if (std::string bad = CheckStringMap(*meta, "labels", at + ".metadata"); !bad.empty()) return bad;
      }
      // EnsureClaims copies this spec into the claim.
      if (const Json* s = Find(vct, {"spec"}); s == nullptr || !s->is_object()) return at + ".spec: must be an object";
    }
  }
  return "";
}

// Labels and annotations come from the template first; kSandboxNameLabel then overrides any
// template value, since the Service selects on it. The Sandbox is the pod's sole owner reference.
kube::Unstructured BuildSandboxPod(const kube::Unstructured& sandbox, const kube::Resource& sandbox_resource) {
  const Json* tmpl = Find(sandbox.object, {"spec", "podTemplate"});
  kube::Unstructured pod;
  pod.SetGvk(PodResource().Gvk());
  pod.metadata.name = sandbox.metadata.name;
  pod.metadata.namespace_ = sandbox.metadata.namespace_;
  CopyStringMap(Find(*tmpl, {"metadata", "labels"}), pod.metadata.labels);
  CopyStringMap(Find(*tmpl, {"metadata", "annotations"}), pod.metadata.annotations);
  pod.metadata.labels[std::string(kSandboxNameLabel)] = sandbox.metadata.name;
  // This is how a pod made again after adoption carries the claim's UID from the start.
  if (const auto* claim = ControllerOfKind(sandbox.metadata, kExtensionsGroup, "SandboxClaim")) {
    pod.metadata.labels[std::string(kClaimUidLabel)] = claim->uid;
  }
  pod.metadata.owner_references = {ControllerReference(sandbox.metadata, sandbox_resource)};
  Json spec = *Find(*tmpl, {"spec"});
  // A volume is added for each claim template unless the pod spec already has a volume of that
  // name, in which case the template's own volume wins.
  if (const Json* list = Find(sandbox.object, {"spec", "volumeClaimTemplates"}); list != nullptr && list->is_array()) {
    Json& volumes = spec["volumes"];
    // An absent or null "volumes" becomes an empty list before volumes are appended.
    if (!volumes.is_array()) volumes = Json::array();
    for (const Json& vct : *list) {
      const std::string name = StringAt(vct, {"metadata", "name"});
      bool present = false;
      for (const Json& v : volumes) present = present || StringAt(v, {"name"}) == name;
      if (present) continue;
      volumes.push_back({{"name", name},
                         {"persistentVolumeClaim", {{"claimName", ClaimName(vct, sandbox.metadata.name)}}}});
    }
  }
  pod.object["spec"] = std::move(spec);
  return pod;
}

// Describes how the pod ended, from the point of view of its agent container: the container named
// kAgentContainer, or else the first container. With containers helper and agent, "agent" is used;
// with only main, "main". The terminated state is read, falling back to lastState.terminated. With
// exit code 3, reason Error and message boom, the text is: container, the quoted name, "exited
// with code 3 (Error): boom"; a missing code shows "?". Without any terminated state it falls back
// to the pod's phase.
std::string PodEndMessage(const Json& pod) {
  std::string agent;
  if (const Json* containers = Find(pod, {"spec", "containers"}); containers != nullptr && containers->is_array()) {
    for (const Json& c : *containers) {
      const std::string name = StringAt(c, {"name"});
      if (agent.empty() || name == kAgentContainer) agent = name;
      if (name == kAgentContainer) break;
    }
  }
  if (const Json* statuses = Find(pod, {"status", "containerStatuses"}); statuses != nullptr && statuses->is_array()) {
    for (const Json& st : *statuses) {
      if (StringAt(st, {"name"}) != agent) continue;
      const Json* term = Find(st, {"state", "terminated"});
      if (term == nullptr || !term->is_object()) term = Find(st, {"lastState", "terminated"});
      if (term == nullptr || !term->is_object()) break;
      const Json* code = Find(*term, {"exitCode"});
      std::string msg = "container " + support::Quote(agent) + " exited with code " +
                        (code != nullptr && code->is_number_integer() ? std::to_string(code->get<std::int64_t>())
                                                                      : std::string("?"));
      if (std::string reason = StringAt(*term, {"reason"}); !reason.empty()) msg += " (" + reason + ")";
      if (std::string text = StringAt(*term, {"message"}); !text.empty()) msg += ": " + text;
      return msg;
    }
  }
  return "pod phase is " + Phase(pod);
}

support::Result<kube::ReconcileResult> SandboxReconciler::Reconcile(const kube::Request& req) {
  RETURN_IF_ERROR(CheckFaults(env_, "sandbox"));
  // ForgetReady here uses req.String(), while Decide and Run key ready_since_ by namespace + "/" +
  // name; both must name the same entry.
  const std::string key = req.String();
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> got,
                   GetOptional(*env_.client, env_.layout.Sandbox(), req.namespace_, req.name));
  // A missing or deleting Sandbox writes nothing; only its ready record is dropped.
  if (!got || got->metadata.IsDeleting()) {
    ForgetReady(key);
    return kube::ReconcileResult::AwaitChange();
  }
  kube::Unstructured& sandbox = *got;
  // The status as read, so WriteStatusIfChanged can skip a write that would change nothing.
  const Json before = sandbox.object.contains("status") ? sandbox.object["status"] : Json();
  const TimePoint now = env_.now();
  ASSIGN_OR_RETURN(Verdict v, Decide(sandbox, now));
  // keep_finished leaves the status exactly as read, so an earlier outcome survives its pod's
  // removal.
  if (!v.keep_finished) {
    Json& status = ObjectMember(sandbox.object, "status");
    const std::int64_t gen = sandbox.metadata.generation;
    // The current generation is stored with each condition; Decide compares it to tell whether a
    // kept finish still applies.
    SetCondition(status, v.ready, gen, now);
    if (v.finished) {
      SetCondition(status, *v.finished, gen, now);
    } else {
      // A verdict without a finish clears any earlier Finished, so a Sandbox that runs again no
      // longer looks ended.
      RemoveCondition(status, kFinished);
    }
  }
  RETURN_IF_ERROR(WriteStatusIfChanged(*env_.client, sandbox, before));
  return RequeueAfterSmallest({v.requeue});
}

support::Result<SandboxReconciler::Verdict> SandboxReconciler::Decide(const kube::Unstructured& sandbox,
                                                                    TimePoint now) {
  const std::string key = sandbox.metadata.namespace_ + "/" + sandbox.metadata.name;
  const Json* spec_ptr = Find(sandbox.object, {"spec"});
  const Json spec = spec_ptr != nullptr ? *spec_ptr : Json();
  if (std::string bad = ValidateSandboxSpec(spec); !bad.empty()) {
    ForgetReady(key);
    // An invalid spec touches no pod and asks for no requeue: only a spec change can help.
    return Verdict{{std::string(kReady), "False", std::string(kReasonInvalidSpec), bad}, std::nullopt, false, {}};
  }
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> pod, GetOptional(*env_.client, PodResource(),
                                                                      sandbox.metadata.namespace_,
                                                                      sandbox.metadata.name));
  // Some other pod already has this name; nothing is deleted or created, and the check is retried
  // every kConflictRetry.
  if (pod && !ControlledBy(pod->metadata, sandbox.metadata.uid)) {
    ForgetReady(key);
    return Verdict{{std::string(kReady), "False", std::string(kReasonPodConflict),
                    "pod " + pod->metadata.name + " exists and is not controlled by this Sandbox"},
                   std::nullopt, false, kConflictRetry};
  }
  // 2. The pod ended: its outcome stands.
  if (pod && Ended(pod->object)) {
    ForgetReady(key);
    const std::string reason(Phase(pod->object) == "Succeeded" ? kReasonPodSucceeded : kReasonPodFailed);
    const std::string msg = PodEndMessage(pod->object);
    return Verdict{{std::string(kReady), "False", reason, msg}, Condition{std::string(kFinished), "True", reason, msg},
                   false, {}};
  }
  // With no pod, a Finished True from a pod outcome at the current generation is kept as is; once
  // the generation moves past the recorded one, the Sandbox runs again.
  if (!pod) {
    auto finished = GetCondition(sandbox.object, kFinished);
    if (finished && finished->status == "True" &&
        (finished->reason == kReasonPodSucceeded || finished->reason == kReasonPodFailed) &&
        ConditionGeneration(sandbox.object, kFinished) == sandbox.metadata.generation) {
      return Verdict{{}, std::nullopt, true, {}};
    }
  }
  // 3. Expiry.
  const std::optional<TimePoint> shutdown = ShutdownTime(spec);
  // At or past the shutdown time the pod is deleted and the Sandbox finishes as expired, with no
  // requeue.
  if (shutdown && now >= *shutdown) {
    ForgetReady(key);
    RETURN_IF_ERROR(DeletePod(pod));
    const std::string msg = "shutdown time " + support::FormatRFC3339(*shutdown) + " has passed";
    return Verdict{{std::string(kReady), "False", std::string(kReasonExpired), msg},
                   Condition{std::string(kFinished), "True", std::string(kReasonExpired), msg}, false, {}};
  }
  // Zero when there is no shutdown time, which the combination below reads as no expiry to wait
  // for.
  const nanoseconds until_shutdown = shutdown ? nanoseconds(*shutdown - now) : nanoseconds::zero();
  // The Service is kept in line even while suspended, since this runs before the suspension check.
  RETURN_IF_ERROR(EnsureService(sandbox));
  // 4. Suspension.
  if (env_.layout.IsSuspended(spec)) {
    ForgetReady(key);
    RETURN_IF_ERROR(DeletePod(pod));
    // While suspended the pod is deleted, and the pass is repeated at the shutdown time so expiry
    // is still noticed.
    return Verdict{{std::string(kReady), "False", std::string(kReasonSuspended), "the sandbox is suspended"},
                   std::nullopt, false, until_shutdown};
  }
  // 5. Running.
  ASSIGN_OR_RETURN(Verdict v, Run(sandbox, pod, now));
  // Run's requeue is replaced by the time to shutdown when Run asked for none, or when shutdown
  // comes sooner. Run asking 30 ms with shutdown in 10 min keeps 30 ms; Run asking none gives 10
  // min; with no shutdown both stay zero.
  if (v.requeue == nanoseconds::zero() || (until_shutdown > nanoseconds::zero() && until_shutdown < v.requeue)) {
    v.requeue = until_shutdown;
  }
  return v;
}

support::Result<SandboxReconciler::Verdict> SandboxReconciler::Run(const kube::Unstructured& sandbox,
                                                                 const std::optional<kube::Unstructured>& pod,
                                                                 TimePoint now) {
  const std::string key = sandbox.metadata.namespace_ + "/" + sandbox.metadata.name;
  const std::string& name = sandbox.metadata.name;
  // Builds a Ready False verdict with no finish; requeue defaults to zero.
  auto not_ready = [&](std::string reason, std::string msg, nanoseconds requeue = {}) {
    return Verdict{{std::string(kReady), "False", std::move(reason), std::move(msg)}, std::nullopt, false, requeue};
  };
  std::string rejected;
  // Claims are made before the pod, so the pod's volumes refer to claims that exist; a refused
  // claim stops here as InvalidSpec.
  RETURN_IF_ERROR(EnsureClaims(sandbox, &rejected));
  if (!rejected.empty()) return not_ready(std::string(kReasonInvalidSpec), rejected);
  if (!pod) {
    ForgetReady(key);
    kube::Unstructured created = BuildSandboxPod(sandbox, env_.layout.Sandbox());
    // After creation the verdict is not ready; the owned-pod watch set up in SetupWithManager
    // brings the next pass.
    if (auto st = env_.client->Create(created); !st) {
      // A pod the server refuses is a problem of the template, not of the
      // server: report it and wait for a spec change.
      if (kube::IsInvalid(st.error())) return not_ready(std::string(kReasonPodRejected), st.error().message);
      return support::Wrap(std::move(st).error(), "create pod " + key);
    }
    return not_ready(std::string(kReasonPodNotReady), "waiting for pod " + name + " to start");
  }
  // The old pod is still going away; the pass polls every second until it is gone and a new one
  // can be made.
  if (pod->metadata.IsDeleting()) {
    ForgetReady(key);
    return not_ready(std::string(kReasonPodNotReady), "waiting for the previous pod " + name + " to go",
                     std::chrono::seconds(1));
  }
  if (!RunningAndReady(pod->object)) {
    ForgetReady(key);
    return not_ready(std::string(kReasonPodNotReady), "waiting for pod " + name + " to become ready");
  }
  // The first time this pod UID is seen ready; a new pod under the same name restarts the clock.
  const TimePoint since = ReadySince(key, pod->metadata.uid, now);
  // The never_ready fault keeps Ready False after the ready time has been recorded.
  if (env_.faults != nullptr && env_.faults->faults().never_ready) {
    return not_ready(std::string(kReasonPodNotReady), "pod " + name + " is ready; readiness is held back (fault)");
  }
  const nanoseconds ready_for = now - since;
  // With a 50 ms delay and the pod seen ready 20 ms ago, Ready stays False and the pass returns
  // after 30 ms.
  if (ready_for < ready_delay_) {
    return not_ready(std::string(kReasonPodNotReady),
                     "pod " + name + " is ready; reporting it after " + DurationText(ready_delay_),
                     ready_delay_ - ready_for);
  }
  return Verdict{{std::string(kReady), "True", std::string(kReasonPodReady), "pod " + name + " is ready"},
                 std::nullopt, false, {}};
}

// Creates each missing claim; an existing claim of that name is left as it is, whoever owns it. A
// create lost to a race (AlreadyExists) counts as done. The first claim the server refuses as
// invalid stops the loop and is passed back in `rejected` with an Ok status; any other error is
// returned.
support::Status SandboxReconciler::EnsureClaims(const kube::Unstructured& sandbox, std::string* rejected) {
  const Json* list = Find(sandbox.object, {"spec", "volumeClaimTemplates"});
  if (list == nullptr || !list->is_array()) return support::Ok();
  for (const Json& vct : *list) {
    const std::string name = ClaimName(vct, sandbox.metadata.name);
    ASSIGN_OR_RETURN(std::optional<kube::Unstructured> pvc,
                     GetOptional(*env_.client, PersistentVolumeClaimResource(), sandbox.metadata.namespace_, name));
    if (pvc) continue;
    kube::Unstructured claim;
    claim.SetGvk(PersistentVolumeClaimResource().Gvk());
    claim.metadata.name = name;
    claim.metadata.namespace_ = sandbox.metadata.namespace_;
    CopyStringMap(Find(vct, {"metadata", "labels"}), claim.metadata.labels);
    CopyStringMap(Find(vct, {"metadata", "annotations"}), claim.metadata.annotations);
    claim.metadata.labels[std::string(kSandboxNameLabel)] = sandbox.metadata.name;
    claim.metadata.owner_references = {ControllerReference(sandbox.metadata, env_.layout.Sandbox())};
    claim.object["spec"] = *Find(vct, {"spec"});
    if (auto st = env_.client->Create(claim); !st) {
      if (kube::IsAlreadyExists(st.error())) continue;
      if (kube::IsInvalid(st.error())) {
        *rejected = st.error().message;
        return support::Ok();
      }
      return support::Wrap(std::move(st).error(), "create PersistentVolumeClaim " + name);
    }
  }
  return support::Ok();
}

// A Service is wanted only when spec.service is the boolean true. When not wanted, only a Service
// this Sandbox controls and that is not already deleting is deleted; when wanted, any existing
// Service of that name is left alone.
support::Status SandboxReconciler::EnsureService(const kube::Unstructured& sandbox) {
  const Json* flag = Find(sandbox.object, {"spec", "service"});
  const bool want = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  const std::string& ns = sandbox.metadata.namespace_;
  const std::string& name = sandbox.metadata.name;
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> svc, GetOptional(*env_.client, ServiceResource(), ns, name));
  if (!want) {
    if (!svc || !ControlledBy(svc->metadata, sandbox.metadata.uid) || svc->metadata.IsDeleting()) return support::Ok();
    auto st = env_.client->Delete(*svc);
    if (!st && !kube::IsNotFound(st.error())) return support::Wrap(std::move(st).error(), "delete Service " + name);
    return support::Ok();
  }
  if (svc) return support::Ok();
  kube::Unstructured s;
  s.SetGvk(ServiceResource().Gvk());
  s.metadata.name = name;
  s.metadata.namespace_ = ns;
  s.metadata.labels[std::string(kSandboxNameLabel)] = name;
  s.metadata.owner_references = {ControllerReference(sandbox.metadata, env_.layout.Sandbox())};
  // A headless Service selecting the pod by kSandboxNameLabel, which BuildSandboxPod always sets.
  s.object["spec"] = {{"clusterIP", "None"}, {"selector", {{std::string(kSandboxNameLabel), name}}}};
  // The named ports of the pod's containers, so the Service names them too.
  Json ports = Json::array();
  // Init containers are read first, and the first port of a given name wins. Ports without a name
  // or without an integer containerPort are skipped, and the protocol defaults to TCP.
  for (const char* list : {"initContainers", "containers"}) {
    const Json* containers = Find(sandbox.object, {"spec", "podTemplate", "spec", list});
    if (containers == nullptr || !containers->is_array()) continue;
    for (const Json& c : *containers) {
      const Json* cports = Find(c, {"ports"});
      if (cports == nullptr || !cports->is_array()) continue;
      for (const Json& p : *cports) {
        const std::string pname = StringAt(p, {"name"});
        const Json* number = Find(p, {"containerPort"});
        if (pname.empty() || number == nullptr || !number->is_number_integer()) continue;
        std::string protocol = StringAt(p, {"protocol"});
        if (protocol.empty()) protocol = "TCP";
        bool dup = false;
        for (const Json& have : ports) dup = dup || StringAt(have, {"name"}) == pname;
        if (!dup) ports.push_back({{"name", pname}, {"port", *number}, {"targetPort", *number}, {"protocol", protocol}});
      }
    }
  }
  // With no named ports the "ports" member is left out.
  if (!ports.empty()) s.object["spec"]["ports"] = std::move(ports);
  if (auto st = env_.client->Create(s); !st) {
    if (kube::IsAlreadyExists(st.error())) return support::Ok();
    // A refused Service is logged and the Sandbox goes on without it; since none exists, the next
    // pass tries to create it again.
    if (kube::IsInvalid(st.error())) {
      support::Log().WithName("standins.sandbox").Error(st.error(), "the Service of the sandbox was refused",
                                                        "sandbox", ns + "/" + name);
      return support::Ok();
    }
    return support::Wrap(std::move(st).error(), "create Service " + name);
  }
  return support::Ok();
}

// The UID precondition keeps a newer pod of the same name from being deleted; NotFound and
// Conflict both mean the old pod is already gone, so they count as done.
support::Status SandboxReconciler::DeletePod(const std::optional<kube::Unstructured>& pod) {
  if (!pod || pod->metadata.IsDeleting()) return support::Ok();
  kube::DeleteOptions opts;
  opts.precondition_uid = pod->metadata.uid;
  auto st = env_.client->Delete(*pod, opts);
  if (!st && !kube::IsNotFound(st.error()) && !kube::IsConflict(st.error())) {
    return support::Wrap(std::move(st).error(), "delete pod " + pod->metadata.namespace_ + "/" + pod->metadata.name);
  }
  return support::Ok();
}

// Adds the entry on first sight, or resets it when the pod UID differs; the same UID keeps its
// original time.
TimePoint SandboxReconciler::ReadySince(const std::string& key, const std::string& uid, TimePoint now) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = ready_since_.try_emplace(key, uid, now);
  if (!inserted && it->second.first != uid) it->second = {uid, now};
  return it->second.second;
}

void SandboxReconciler::ForgetReady(const std::string& key) {
  std::lock_guard lock(mu_);
  ready_since_.erase(key);
}

// Pods, Services and claims are owned kinds, so their changes queue the owning Sandbox; the
// controller runs without leader election.
support::Status SandboxReconciler::SetupWithManager(kube::Manager& mgr) {
  auto ctl = kube::Builder(mgr)
                 .Named("sandbox")
                 .ForKind(env_.layout.Sandbox().Gvk())
                 .OwnsKind(PodResource().Gvk())
                 .OwnsKind(ServiceResource().Gvk())
                 .OwnsKind(PersistentVolumeClaimResource().Gvk())
                 .NeedLeaderElection(false)
                 .Complete([this](const kube::Context&, const kube::Request& req) { return Reconcile(req); });
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace standins
