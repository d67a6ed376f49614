/*
 * Reconciles SandboxClaims. Each pass reads the claim and parses its shutdown time, then finds the
 * Sandbox the claim holds: the one named in status.sandbox.name, or one it already controls
 * although that name was never written. Only when there is none does it acquire one, by adopting a
 * pool member or creating one from a template. Sync then keeps that Sandbox's shutdown time and
 * its pod's claim label in step. Ready and Finished are derived from the Sandbox or from what the
 * claim waits for, and status is written only when it changed. SetupWithManager requeues unbound
 * claims when pools, templates or pool members change.
 */
#include "standins/claim.h"

#include <algorithm>

#include "kube/builder.h"
#include "kube/errors.h"
#include "standins/contract.h"
#include "standins/warmpool.h"
#include "support/timefmt.h"

namespace standins {
namespace {

// Every waiting or error state of a claim is reported through this: a Ready condition with status
// False and the given reason and message.
Condition NotReady(std::string_view reason, std::string message) {
  return {std::string(kReady), "False", std::string(reason), std::move(message)};
}

}  // namespace

support::Result<kube::ReconcileResult> ClaimReconciler::Reconcile(const kube::Request& req) {
  // An injected fault for "sandboxclaim" ends the pass before any read and is returned as the
  // reconcile error.
  RETURN_IF_ERROR(CheckFaults(env_, "sandboxclaim"));
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> got,
                   GetOptional(*env_.client, env_.layout.SandboxClaim(), req.namespace_, req.name));
  // A claim that is gone or being deleted gets no status write and no timed requeue.
  if (!got || got->metadata.IsDeleting()) return kube::ReconcileResult::AwaitChange();
  kube::Unstructured& claim = *got;
  // Snapshot of status before any edit (null when absent); WriteStatusIfChanged compares against
  // it, so a pass that changes nothing issues no write.
  const Json before = claim.object.contains("status") ? claim.object["status"] : Json();
  const TimePoint now = env_.now();

  std::string bad;
  std::optional<TimePoint> shutdown;
  // An absent or null shutdownTime means no shutdown. A non-string or unparsable value fills `bad`
  // instead, e.g. 42 gives "spec.lifecycle.shutdownTime: 42 is not an RFC 3339 time", which blocks
  // acquisition and later sets Ready False InvalidSpec.
  if (const Json* t = Find(claim.object, {"spec", "lifecycle", "shutdownTime"}); t != nullptr && !t->is_null()) {
    auto parsed = t->is_string() ? support::ParseRFC3339(t->get<std::string>())
                                 : support::Result<std::chrono::sys_seconds>(support::Fail("not a string"));
    if (parsed) {
      shutdown = TimePoint(*parsed);
    } else {
      bad = "spec.lifecycle.shutdownTime: " + t->dump() + " is not an RFC 3339 time";
    }
  }
  // Expiry includes the exact shutdown instant; an expired claim without a Sandbox never acquires
  // one.
  const bool expired = shutdown && now >= *shutdown;

  MaybeSandbox sandbox;
  Condition waiting;
  const std::string bound = StringAt(claim.object, {"status", "sandbox", "name"});
  // A bound claim never acquires another Sandbox: if the named one is gone or no longer controlled
  // by this claim's UID, the claim reports SandboxMissing.
  if (!bound.empty()) {
    ASSIGN_OR_RETURN(sandbox, GetOptional(*env_.client, env_.layout.Sandbox(), req.namespace_, bound));
    if (sandbox && !ControlledBy(sandbox->metadata, claim.metadata.uid)) sandbox.reset();
    if (!sandbox) waiting = NotReady(kReasonSandboxMissing, "Sandbox " + bound + " of this claim no longer exists");
  } else if (bad.empty() && !expired) {
    ASSIGN_OR_RETURN(sandbox, Owned(claim));
    if (!sandbox) {
      ASSIGN_OR_RETURN(sandbox, Acquire(claim, shutdown, &waiting));
    }
  }
  if (sandbox) {
    // Writing the name binds the claim, so later passes take the bound branch above.
    ObjectMember(claim.object, "status")["sandbox"] = {{"name", sandbox->metadata.name}};
    // If Sync fails, the pass returns before the status write; the next pass finds the adopted
    // Sandbox again through Owned.
    RETURN_IF_ERROR(Sync(claim, *sandbox, shutdown));
  }

  std::optional<Condition> finished;
  Condition ready;
  // Precedence: an invalid spec, then the claim's own expiry, then a Finished that is True on the
  // Sandbox. A finished state is mirrored into Ready False with the same reason and message.
  if (!bad.empty()) {
    ready = NotReady(kReasonInvalidSpec, bad);
  } else if (expired) {
    finished = Condition{std::string(kFinished), "True", std::string(kReasonExpired),
                         "shutdown time " + support::FormatRFC3339(*shutdown) + " has passed"};
  } else if (sandbox && IsConditionTrue(sandbox->object, kFinished)) {
    finished = GetCondition(sandbox->object, kFinished);
  }
  if (finished) {
    ready = NotReady(finished->reason, finished->message);
  } else if (sandbox) {
    auto r = GetCondition(sandbox->object, kReady);
    // A Sandbox that has not reported Ready yet gives PodNotReady naming it.
    ready = r ? *r : NotReady(kReasonPodNotReady, "waiting for Sandbox " + sandbox->metadata.name + " to report");
  } else if (bad.empty()) {
    ready = waiting;
  }
  Json& status = ObjectMember(claim.object, "status");
  SetCondition(status, ready, claim.metadata.generation, now);
  // Finished is removed when not set this pass, so a stale Finished does not linger.
  if (finished) {
    SetCondition(status, *finished, claim.metadata.generation, now);
  } else {
    RemoveCondition(status, kFinished);
  }
  RETURN_IF_ERROR(WriteStatusIfChanged(*env_.client, claim, before));
  // A timed requeue at the shutdown time notices expiry without another event. For example, a
  // shutdown at 10:00:00 with now at 09:59:30 requeues after 30s. Once finished, no timer is set.
  if (shutdown && !finished) return RequeueAfterSmallest({*shutdown - now});
  return kube::ReconcileResult::AwaitChange();
}

// Lists the namespace's Sandboxes labelled with the claim's UID. The label alone is not trusted:
// the first one listed that the claim controls and that is not being deleted is returned.
support::Result<ClaimReconciler::MaybeSandbox> ClaimReconciler::Owned(const kube::Unstructured& claim) {
  kube::ClientListOptions list;
  list.namespace_ = claim.metadata.namespace_;
  list.match_labels = {{std::string(kClaimUidLabel), claim.metadata.uid}};
  ASSIGN_OR_RETURN(std::vector<kube::Unstructured> listed, env_.reader->List(env_.layout.Sandbox().Gvk(), list));
  for (auto& s : listed) {
    if (!ControlledBy(s.metadata, claim.metadata.uid) || s.metadata.IsDeleting()) continue;
    EnsureGvk(s, env_.layout.Sandbox());
    return MaybeSandbox(std::move(s));
  }
  return MaybeSandbox();
}

support::Result<ClaimReconciler::MaybeSandbox> ClaimReconciler::Acquire(const kube::Unstructured& claim,
                                                                       const std::optional<TimePoint>& shutdown,
                                                                       Condition* waiting) {
  const Layout& layout = env_.layout;
  // A claim without spec is read as an empty object, so the layout lookups yield "" and report
  // InvalidSpec.
  const Json* spec = Find(claim.object, {"spec"});
  const Json empty = Json::object();
  if (spec == nullptr) spec = &empty;
  if (!layout.Legacy()) {
    const std::string pool = layout.ClaimWarmPool(*spec);
    if (pool.empty()) {
      *waiting = NotReady(kReasonInvalidSpec, "spec.warmPoolRef.name: required");
      return MaybeSandbox();
    }
    return Adopt(claim, pool, shutdown, waiting);
  }
  const std::string tmpl = layout.ClaimTemplate(*spec);
  if (tmpl.empty()) {
    *waiting = NotReady(kReasonInvalidSpec, "spec.sandboxTemplateRef.name: required");
    return MaybeSandbox();
  }
  kube::ClientListOptions list;
  list.namespace_ = claim.metadata.namespace_;
  ASSIGN_OR_RETURN(std::vector<kube::Unstructured> pools, env_.client->List(layout.SandboxWarmPool().Gvk(), list));
  // Sorting by name makes the choice deterministic: with pools "a" and "b" for the same template,
  // "a" is used. Pools being deleted are skipped.
  std::sort(pools.begin(), pools.end(),
            [](const kube::Unstructured& a, const kube::Unstructured& b) { return a.metadata.name < b.metadata.name; });
  for (const auto& p : pools) {
    if (!p.metadata.IsDeleting() && StringAt(p.object, {"spec", "sandboxTemplateRef", "name"}) == tmpl) {
      return Adopt(claim, p.metadata.name, shutdown, waiting);
    }
  }
  // No live pool serves the template, so a Sandbox is made from it directly.
  return MakeFromTemplate(claim, tmpl, shutdown, waiting);
}

support::Result<ClaimReconciler::MaybeSandbox> ClaimReconciler::Adopt(const kube::Unstructured& claim,
                                                                     const std::string& pool_name,
                                                                     const std::optional<TimePoint>& shutdown,
                                                                     Condition* waiting) {
  const Layout& layout = env_.layout;
  const std::string& ns = claim.metadata.namespace_;
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> pool,
                   GetOptional(*env_.client, layout.SandboxWarmPool(), ns, pool_name));
  if (!pool) {
    *waiting = NotReady(kReasonWarmPoolNotFound, "SandboxWarmPool " + pool_name + " not found");
    return MaybeSandbox();
  }
  // From the server: two claims must not both take what a stale cache
  // still shows as free.
  kube::ClientListOptions list;
  list.namespace_ = ns;
  list.match_labels = {{std::string(kWarmPoolLabel), pool_name}};
  ASSIGN_OR_RETURN(std::vector<kube::Unstructured> members, env_.reader->List(layout.Sandbox().Gvk(), list));
  // Candidates are Sandboxes the pool controls that are neither being deleted nor finished. A
  // Sandbox still carrying the label but not controlled by the pool is not a member.
  std::erase_if(members, [&](const kube::Unstructured& s) {
    return !ControlledBy(s.metadata, pool->metadata.uid) || s.metadata.IsDeleting() ||
           IsConditionTrue(s.object, kFinished);
  });
  if (members.empty()) {
    *waiting = NotReady(kReasonWaitingForSandbox, "no Sandbox of SandboxWarmPool " + pool_name + " is free yet");
    return MaybeSandbox();
  }
  // Ready members come first, then the oldest, then by name. Example: member A not Ready and
  // older, member B Ready and newer: B is taken.
  std::stable_sort(members.begin(), members.end(), [](const kube::Unstructured& a, const kube::Unstructured& b) {
    const bool ra = IsConditionTrue(a.object, kReady), rb = IsConditionTrue(b.object, kReady);
    if (ra != rb) return ra;
    if (a.metadata.creation_timestamp != b.metadata.creation_timestamp) {
      return a.metadata.creation_timestamp < b.metadata.creation_timestamp;
    }
    return a.metadata.name < b.metadata.name;
  });
  kube::Unstructured s = std::move(members.front());
  EnsureGvk(s, layout.Sandbox());
  // The pool's reference and any other controller reference are dropped, so the claim's reference
  // is the only controller left.
  std::erase_if(s.metadata.owner_references,
                [&](const kube::OwnerReference& r) { return r.uid == pool->metadata.uid || r.controller.value_or(false); });
  s.metadata.owner_references.push_back(ControllerReference(claim.metadata, layout.SandboxClaim()));
  // Dropping the pool label takes the Sandbox out of the pool's member list. The claim-UID label
  // is what Owned finds it by if the status write fails.
  s.metadata.labels.erase(std::string(kWarmPoolLabel));
  s.metadata.labels[std::string(kClaimUidLabel)] = claim.metadata.uid;
  if (shutdown) ObjectMember(s.object, "spec")["shutdownTime"] = support::FormatRFC3339(*shutdown);
  // The write carries the resourceVersion read: a Sandbox changed or taken
  // meanwhile fails with a conflict and the claim tries again.
  if (auto st = env_.client->Update(s); !st) {
    return support::Wrap(std::move(st).error(), "adopt Sandbox " + ns + "/" + s.metadata.name);
  }
  return MaybeSandbox(std::move(s));
}

support::Result<ClaimReconciler::MaybeSandbox> ClaimReconciler::MakeFromTemplate(
    const kube::Unstructured& claim, const std::string& template_name, const std::optional<TimePoint>& shutdown,
    Condition* waiting) {
  const Layout& layout = env_.layout;
  const std::string& ns = claim.metadata.namespace_;
  // A missing template gives TemplateNotFound. A template without an object spec.podTemplate gives
  // InvalidSpec; neither creates anything.
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> tmpl,
                   GetOptional(*env_.client, layout.SandboxTemplate(), ns, template_name));
  if (!tmpl) {
    *waiting = NotReady(kReasonTemplateNotFound, "SandboxTemplate " + template_name + " not found");
    return MaybeSandbox();
  }
  const Json* pod_template = Find(tmpl->object, {"spec", "podTemplate"});
  if (pod_template == nullptr || !pod_template->is_object()) {
    *waiting = NotReady(kReasonInvalidSpec, "SandboxTemplate " + template_name + " has no spec.podTemplate");
    return MaybeSandbox();
  }
  kube::Unstructured s = SandboxFromTemplate(layout, *tmpl, claim.metadata, layout.SandboxClaim());
  // Naming the Sandbox after the claim makes a repeated create hit AlreadyExists rather than make
  // a second Sandbox.
  s.metadata.name = claim.metadata.name;
  s.metadata.labels[std::string(kClaimUidLabel)] = claim.metadata.uid;
  if (shutdown) s.object["spec"]["shutdownTime"] = support::FormatRFC3339(*shutdown);
  auto st = env_.client->Create(s);
  if (st) return MaybeSandbox(std::move(s));
  // On AlreadyExists the Sandbox may be this claim's from a pass whose status write failed. It is
  // read back and taken only if the claim controls it; otherwise the claim reports
  // SandboxNameTaken.
  if (!kube::IsAlreadyExists(st.error())) {
    return support::Wrap(std::move(st).error(), "create Sandbox " + ns + "/" + claim.metadata.name);
  }
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> existing,
                   GetOptional(*env_.reader, layout.Sandbox(), ns, claim.metadata.name));
  if (existing && ControlledBy(existing->metadata, claim.metadata.uid)) return existing;
  *waiting = NotReady(kReasonSandboxNameTaken,
                      "a Sandbox named " + claim.metadata.name + " exists and does not belong to this claim");
  return MaybeSandbox();
}

support::Status ClaimReconciler::Sync(const kube::Unstructured& claim, kube::Unstructured& sandbox,
                                      const std::optional<TimePoint>& shutdown) {
  const std::string& ns = claim.metadata.namespace_;
  // The Sandbox is updated only when its shutdownTime differs from the claim's. Without a claim
  // shutdown, whatever the Sandbox has is left alone.
  if (shutdown) {
    const std::string want = support::FormatRFC3339(*shutdown);
    if (StringAt(sandbox.object, {"spec", "shutdownTime"}) != want) {
      ObjectMember(sandbox.object, "spec")["shutdownTime"] = want;
      if (auto st = env_.client->Update(sandbox); !st) {
        return support::Wrap(std::move(st).error(), "set the shutdown time of Sandbox " + ns + "/" +
                                                        sandbox.metadata.name);
      }
    }
  }
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> pod,
                   GetOptional(*env_.client, PodResource(), ns, sandbox.metadata.name));
  // The pod shares the Sandbox's name. A missing pod, one not controlled by the Sandbox, or one
  // being deleted is skipped without error.
  if (!pod || !ControlledBy(pod->metadata, sandbox.metadata.uid) || pod->metadata.IsDeleting()) {
    return support::Ok();
  }
  const std::string label(kClaimUidLabel);
  if (auto it = pod->metadata.labels.find(label); it != pod->metadata.labels.end() && it->second == claim.metadata.uid) {
    return support::Ok();
  }
  // A merge patch touching only this label leaves the pod's other labels and fields as they are.
  const Json patch = {{"metadata", {{"labels", {{label, claim.metadata.uid}}}}}};
  if (auto st = env_.client->Patch(*pod, kube::PatchType::kMerge, patch); !st) {
    return support::Wrap(std::move(st).error(), "label pod " + ns + "/" + pod->metadata.name);
  }
  return support::Ok();
}

support::Status ClaimReconciler::SetupWithManager(kube::Manager& mgr) {
  const Layout layout = env_.layout;
  ASSIGN_OR_RETURN(kube::Informer * claims, mgr.GetCache().GetInformer(layout.SandboxClaim()));
  // Claims without a Sandbox wait for pools, templates and pool members of
  // their namespace.
  auto unbound_claims = [claims](const kube::CachedObject& o) {
    // Maps any watched object to the claims of its namespace, taken from the claim informer, that
    // are not being deleted and have no status.sandbox.name. A failed list enqueues nothing.
    std::vector<kube::Request> out;
    auto listed = claims->List(o.meta->namespace_);
    if (!listed) return out;
    for (const auto& c : *listed) {
      auto claim = c.As<kube::Unstructured>();
      if (claim->metadata.IsDeleting() || !StringAt(claim->object, {"status", "sandbox", "name"}).empty()) continue;
      out.push_back({claim->metadata.namespace_, claim->metadata.name});
    }
    return out;
  };
  // Restricts the extra Sandbox watch to Sandboxes controlled by a SandboxWarmPool, i.e. free pool
  // members. Adopted Sandboxes reach their claim through OwnsKind.
  kube::Predicate pool_members = kube::ObjectPredicate([](const kube::ObjectMeta& m) {
    return ControllerOfKind(m, kExtensionsGroup, "SandboxWarmPool") != nullptr;
  });
  // NeedLeaderElection(false) lets this controller run without holding the leader lease.
  auto ctl = kube::Builder(mgr)
                 .Named("sandboxclaim")
                 .ForKind(layout.SandboxClaim().Gvk())
                 .OwnsKind(layout.Sandbox().Gvk())
                 .WatchesKind(layout.Sandbox().Gvk(), unbound_claims, {pool_members})
                 .WatchesKind(layout.SandboxWarmPool().Gvk(), unbound_claims)
                 .WatchesKind(layout.SandboxTemplate().Gvk(), unbound_claims)
                 .NeedLeaderElection(false)
                 .Complete([this](const kube::Context&, const kube::Request& req) { return Reconcile(req); });
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace standins
