/*
 * Brings one warm pool to its replica count. Reconcile validates the spec and lists the pool's
 * Sandboxes straight from the server. It deletes finished members, creates missing ones from the
 * named template, and deletes any surplus. It writes counts and a Ready condition to status only
 * when they changed. Spec errors, a missing template and an invalid create end as a False Ready
 * condition rather than an error, while other API failures return an error. SetupWithManager runs
 * Reconcile for events on pools, on Sandboxes they own, and on templates a pool names.
 */
#include "standins/warmpool.h"

#include <algorithm>

#include "kube/builder.h"
#include "kube/errors.h"
#include "standins/contract.h"

namespace standins {
namespace {

// Pools this large are a typing error, not a request.
constexpr std::int64_t kMaxReplicas = 1000;

bool Finished(const kube::Unstructured& s) { return IsConditionTrue(s.object, kFinished); }
bool Ready(const kube::Unstructured& s) { return IsConditionTrue(s.object, kReady); }

}  // namespace

// Only spec.podTemplate is taken from the template, and Find's result is dereferenced unchecked.
// The caller must first confirm the template has one, as Reconcile does.
kube::Unstructured SandboxFromTemplate(const Layout& layout, const kube::Unstructured& tmpl,
                                       const kube::ObjectMeta& owner, const kube::Resource& owner_resource) {
  kube::Unstructured s;
  s.SetGvk(layout.Sandbox().Gvk());
  s.metadata.namespace_ = owner.namespace_;
  s.metadata.labels[std::string(kTemplateLabel)] = tmpl.metadata.name;
  s.metadata.owner_references = {ControllerReference(owner, owner_resource)};
  Json spec = Json::object();
  spec["podTemplate"] = *Find(tmpl.object, {"spec", "podTemplate"});
  layout.SetRunning(spec);
  s.object["spec"] = std::move(spec);
  return s;
}

support::Result<kube::ReconcileResult> WarmPoolReconciler::Reconcile(const kube::Request& req) {
  // Checked first, so a fault reported here returns before any read or write.
  RETURN_IF_ERROR(CheckFaults(env_, "warmpool"));
  const Layout& layout = env_.layout;
  ASSIGN_OR_RETURN(std::optional<kube::Unstructured> got,
                   GetOptional(*env_.client, layout.SandboxWarmPool(), req.namespace_, req.name));
  // A pool that is gone or being deleted is left alone until another event.
  if (!got || got->metadata.IsDeleting()) return kube::ReconcileResult::AwaitChange();
  kube::Unstructured& pool = *got;
  // Status as read is kept so the final write can be skipped when nothing changed.
  const Json before = pool.object.contains("status") ? pool.object["status"] : Json();
  const Json* spec = Find(pool.object, {"spec"});
  const Json empty = Json::object();
  if (spec == nullptr) spec = &empty;

  std::string bad;
  std::int64_t replicas = 0;
  // A missing or null replicas counts as 0. A float such as 2.0, a negative value or a value above
  // 1000 makes the spec invalid.
  if (const Json* r = Find(*spec, {"replicas"}); r != nullptr && !r->is_null()) {
    if (!r->is_number_integer() || r->get<std::int64_t>() < 0 || r->get<std::int64_t>() > kMaxReplicas) {
      bad = "spec.replicas: must be an integer from 0 to " + std::to_string(kMaxReplicas);
    } else {
      replicas = r->get<std::int64_t>();
    }
  }
  const std::string template_name = StringAt(*spec, {"sandboxTemplateRef", "name"});
  // The first problem wins: a bad replicas message is not replaced by the missing-template one.
  if (bad.empty() && template_name.empty()) bad = "spec.sandboxTemplateRef.name: required";

  // Read from the server: a cache that has not seen the last creations yet
  // would make the pool grow past its size.
  kube::ClientListOptions list;
  list.namespace_ = req.namespace_;
  list.match_labels = {{std::string(kWarmPoolLabel), req.name}};
  ASSIGN_OR_RETURN(std::vector<kube::Unstructured> listed, env_.reader->List(layout.Sandbox().Gvk(), list));
  std::vector<kube::Unstructured> members;
  for (auto& s : listed) {
    // A labelled Sandbox whose controller is not this pool's uid, or one already being deleted, is
    // not a member.
    if (!ControlledBy(s.metadata, pool.metadata.uid) || s.metadata.IsDeleting()) continue;
    // Sets the Sandbox kind on each member before it is used in a Delete.
    EnsureGvk(s, layout.Sandbox());
    members.push_back(std::move(s));
  }

  std::optional<Condition> problem;
  // An invalid spec skips every create and delete; the pool only reports the problem.
  if (!bad.empty()) problem = Condition{std::string(kReady), "False", std::string(kReasonInvalidSpec), bad};
  if (!problem) {
    // Finished members serve no one: replace them.
    std::vector<kube::Unstructured> usable;
    for (auto& s : members) {
      if (!Finished(s)) {
        usable.push_back(std::move(s));
        continue;
      }
      // NotFound is ignored: the Sandbox is already gone.
      auto st = env_.client->Delete(s);
      if (!st && !kube::IsNotFound(st.error())) return support::Wrap(std::move(st).error(), "delete finished Sandbox");
    }
    members = std::move(usable);
  }
  if (!problem && static_cast<std::int64_t>(members.size()) < replicas) {
    ASSIGN_OR_RETURN(std::optional<kube::Unstructured> tmpl,
                     GetOptional(*env_.client, layout.SandboxTemplate(), req.namespace_, template_name));
    const Json* pod_template = tmpl ? Find(tmpl->object, {"spec", "podTemplate"}) : nullptr;
    if (!tmpl) {
      problem = Condition{std::string(kReady), "False", std::string(kReasonTemplateNotFound),
                          "SandboxTemplate " + template_name + " not found"};
    } else if (pod_template == nullptr || !pod_template->is_object()) {
      problem = Condition{std::string(kReady), "False", std::string(kReasonInvalidSpec),
                          "SandboxTemplate " + template_name + " has no spec.podTemplate"};
    } else {
      // Each created Sandbox counts at once, so the loop stops at replicas. With replicas 3 and
      // one usable member, two Sandboxes named "<pool>-" plus a server-chosen suffix are created.
      while (static_cast<std::int64_t>(members.size()) < replicas) {
        kube::Unstructured s = SandboxFromTemplate(layout, *tmpl, pool.metadata, layout.SandboxWarmPool());
        s.metadata.generate_name = req.name + "-";
        s.metadata.labels[std::string(kWarmPoolLabel)] = req.name;
        if (auto st = env_.client->Create(s); !st) {
          // Refused as invalid (e.g. a pool name too long for a label
          // value): no retry makes it valid.
          if (kube::IsInvalid(st.error())) {
            problem = Condition{std::string(kReady), "False", std::string(kReasonInvalidSpec), st.error().message};
            break;
          }
          // Other errors end the pass. Sandboxes already created stay and appear in the next list.
          return support::Wrap(std::move(st).error(), "create a Sandbox of pool " + req.String());
        }
        members.push_back(std::move(s));
      }
    }
  }
  if (!problem && static_cast<std::int64_t>(members.size()) > replicas) {
    // Not ready before ready, then newest first.
    std::stable_sort(members.begin(), members.end(), [](const kube::Unstructured& a, const kube::Unstructured& b) {
      if (Ready(a) != Ready(b)) return !Ready(a);
      if (a.metadata.creation_timestamp != b.metadata.creation_timestamp) {
        return a.metadata.creation_timestamp > b.metadata.creation_timestamp;
      }
      return a.metadata.name > b.metadata.name;
    });
    while (static_cast<std::int64_t>(members.size()) > replicas) {
      auto st = env_.client->Delete(members.front());
      if (!st && !kube::IsNotFound(st.error())) return support::Wrap(std::move(st).error(), "delete surplus Sandbox");
      members.erase(members.begin());
    }
  }

  // Counted after creates and deletes, so new Sandboxes count toward status.replicas but not yet
  // toward ready.
  const std::int64_t ready = std::count_if(members.begin(), members.end(), Ready);
  Json& status = ObjectMember(pool.object, "status");
  status["replicas"] = static_cast<std::int64_t>(members.size());
  status["readyReplicas"] = ready;
  status["observedGeneration"] = pool.metadata.generation;
  const std::string counted = std::to_string(ready) + "/" + std::to_string(replicas) + " sandboxes ready";
  // A problem overrides the count. Otherwise Ready is True once ready reaches replicas, which
  // holds at once for replicas 0.
  const Condition cond = problem ? *problem
                         : ready >= replicas
                             ? Condition{std::string(kReady), "True", std::string(kReasonPoolReady), counted}
                             : Condition{std::string(kReady), "False", std::string(kReasonSandboxesNotReady), counted};
  SetCondition(status, cond, pool.metadata.generation, env_.now());
  RETURN_IF_ERROR(WriteStatusIfChanged(*env_.client, pool, before));
  // No requeue: the pool waits for the next event on itself, its Sandboxes or its template.
  return kube::ReconcileResult::AwaitChange();
}

support::Status WarmPoolReconciler::SetupWithManager(kube::Manager& mgr) {
  const Layout layout = env_.layout;
  ASSIGN_OR_RETURN(kube::Informer * pools, mgr.GetCache().GetInformer(layout.SandboxWarmPool()));
  // A template event concerns the pools of its namespace that name it.
  auto pools_of_template = [pools](const kube::CachedObject& o) {
    std::vector<kube::Request> out;
    auto listed = pools->List(o.meta->namespace_);
    if (!listed) return out;
    for (const auto& p : *listed) {
      auto pool = p.As<kube::Unstructured>();
      if (StringAt(pool->object, {"spec", "sandboxTemplateRef", "name"}) == o.meta->name) {
        out.push_back({pool->metadata.namespace_, pool->metadata.name});
      }
    }
    return out;
  };
  auto ctl = kube::Builder(mgr)
                 .Named("sandboxwarmpool")
                 .ForKind(layout.SandboxWarmPool().Gvk())
                 .OwnsKind(layout.Sandbox().Gvk())
                 .WatchesKind(layout.SandboxTemplate().Gvk(), pools_of_template)
                 .NeedLeaderElection(false)
                 .Complete([this](const kube::Context&, const kube::Request& req) { return Reconcile(req); });
  if (!ctl) return support::Fail(std::move(ctl).error());
  return support::Ok();
}

}  // namespace standins
