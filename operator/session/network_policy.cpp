/*
 * Reconciles the session's NetworkPolicy: the wanted object is built, read through the cached
 * client, created when missing, and otherwise has its labels, spec and owner reference overwritten
 * and written back only when the result differs.
 */
#include "operator/session/network_policy.h"

#include <utility>

#include "kube/errors.h"
#include "operator/session/netpol.h"

namespace op::session {
namespace {

kube::GroupVersionKind PolicyGvk() { return NetworkPolicyResource().Gvk(); }

// The built labels and spec, and the owner reference, on `live`; returns
// whether anything changed.
support::Result<bool> Converge(kube::Unstructured& live, const kube::Unstructured& want, const SessionBuild& build) {
  // A copy taken before the edits, so the change check compares whole objects, metadata included.
  const kube::Unstructured before = live;
  live.metadata.labels = want.metadata.labels;
  // The spec is replaced whole, so extra rules added by hand are dropped.
  if (want.object.contains("spec")) {
    live.object["spec"] = want.object.at("spec");
  } else {
    live.object.erase("spec");
  }
  // An error from setting the owner returns before any write.
  RETURN_IF_ERROR(SetSessionOwner(live.metadata, build.session));
  return !(live == before);
}

}  // namespace

support::Status EnsureNetworkPolicy(SessionEnv& env, const SandboxRef& ref, const SessionBuild& build) {
  const auto selector = NetworkPolicyPodSelector(ref, build);
  if (!selector) return support::Ok();
  kube::Unstructured want = BuildNetworkPolicy(*selector, build);
  const std::string where = build.Namespace() + "/" + NetworkPolicyName(build.Name());

  auto got = env.client->Get(PolicyGvk(), build.Namespace(), NetworkPolicyName(build.Name()));
  if (!got && !kube::IsNotFound(got.error())) {
    return support::Wrap(std::move(got).error(), "get NetworkPolicy " + where);
  }
  if (!got) {
    // The owner is set on want only on this path; the live path sets it in Converge.
    RETURN_IF_ERROR(SetSessionOwner(want.metadata, build.session));
    auto created = env.client->Create(want);
    if (created) return support::Ok();
    if (!kube::IsAlreadyExists(created.error())) {
      return support::Wrap(std::move(created).error(), "create NetworkPolicy " + where);
    }
    // Created since the cache was filled: converge what the server holds.
    got = env.api_reader->Get(PolicyGvk(), build.Namespace(), NetworkPolicyName(build.Name()));
    if (!got) return support::Wrap(std::move(got).error(), "get NetworkPolicy " + where);
  }
  kube::Unstructured live = std::move(*got);
  ASSIGN_OR_RETURN(bool changed, Converge(live, want, build));
  // An unchanged object is not written, so a steady pass costs only the read.
  if (!changed) return support::Ok();
  if (auto st = env.client->Update(live); !st) {
    return support::Wrap(std::move(st).error(), "update NetworkPolicy " + where);
  }
  return support::Ok();
}

}  // namespace op::session
