/*
 * Implements the shared session helpers: per-session object names built by appending fixed
 * suffixes to the session name, the claim-mode test, conversions between status times and clock
 * time points, the session label set and the controller owner reference. SetSessionOwner is the
 * only function here that changes its argument. It scans the owner references twice, so a refusal
 * leaves them untouched. RecordEvent is the only user of SessionEnv in this file, and it drops the
 * event when the env has no recorder.
 */
#include "operator/session/build.h"

#include <optional>

#include "api/v1alpha1/constants.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

// Copies the session name, then appends: ("s1", "-tavrin-token") gives "s1-tavrin-token".
std::string Suffixed(std::string_view session, std::string_view suffix) {
  std::string out(session);
  out.append(suffix);
  return out;
}

}  // namespace

// The sandbox object takes the session name unchanged, so each session has one sandbox name in its
// namespace.
std::string SandboxName(std::string_view session) { return std::string(session); }
std::string TokenSecretName(std::string_view session) { return Suffixed(session, kTokenSecretSuffix); }
std::string InputSecretName(std::string_view session) { return Suffixed(session, kInputSecretSuffix); }
std::string NetworkPolicyName(std::string_view session) { return Suffixed(session, kNetworkPolicySuffix); }
std::string WorkspaceClaimName(std::string_view session) { return Suffixed(session, kWorkspaceClaimSuffix); }

// Only the template name decides; warm-pool size and namespaces are ignored.
bool ClaimMode(const v1::TrustTier& tier) { return !tier.spec.sandbox_template_name.empty(); }

std::optional<std::chrono::system_clock::time_point> ParsedTime(const std::optional<v1::Time>& t) {
  // An empty string is treated like an absent time without calling Parse; a parse failure also
  // yields nullopt.
  if (!t || t->empty()) return std::nullopt;
  auto parsed = t->Parse();
  if (!parsed) return std::nullopt;
  return std::chrono::system_clock::time_point(*parsed);
}

v1::Time TimeOf(std::chrono::system_clock::time_point t) { return v1::Time{support::FormatRFC3339(t)}; }

std::map<std::string, std::string> SessionLabels(std::string_view session, std::string_view agent,
                                                 std::string_view tier) {
  return {
      {std::string(v1::kLabelManagedBy), std::string(v1::kManagedByValue)},
      {std::string(v1::kLabelSession), std::string(session)},
      {std::string(v1::kLabelAgent), std::string(agent)},
      {std::string(v1::kLabelTier), std::string(tier)},
  };
}

std::map<std::string, std::string> SessionLabels(const SessionBuild& b) {
  return SessionLabels(b.session.metadata.name, b.agent.metadata.name, b.tier.metadata.name);
}

// Requires an exact match of the session label: "s" does not match a label of "s1", and a missing
// label matches nothing, not even "".
bool LabelledForSession(const kube::ObjectMeta& meta, std::string_view session) {
  auto it = meta.labels.find(std::string(v1::kLabelSession));
  return it != meta.labels.end() && it->second == session;
}

kube::OwnerReference SessionOwnerReference(const v1::AgentSession& session) {
  const kube::Resource& r = v1::AgentSession::GetResource();
  kube::OwnerReference ref;
  ref.api_version = r.ApiVersion();
  ref.kind = r.kind;
  ref.name = session.metadata.name;
  ref.uid = session.metadata.uid;
  ref.controller = true;
  ref.block_owner_deletion = true;
  return ref;
}

support::Status SetSessionOwner(kube::ObjectMeta& meta, const v1::AgentSession& session) {
  const kube::OwnerReference want = SessionOwnerReference(session);
  // Matches on group (taken from api_version), kind and name, not uid or version. A reference left
  // by an older session of the same name therefore counts as the session and is refreshed.
  auto same_owner = [&](const kube::OwnerReference& o) {
    return kube::GroupVersionKind::FromApiVersion(o.api_version, o.kind).group ==
               v1::AgentSession::GetResource().group &&
           o.kind == want.kind && o.name == want.name;
  };
  // This first pass only checks. Returning before any write means a refusal leaves
  // owner_references unchanged. A non-controller reference from another owner is allowed.
  for (const kube::OwnerReference& o : meta.owner_references) {
    if (o.controller.value_or(false) && !same_owner(o)) {
      return support::Fail("object " + meta.namespace_ + "/" + meta.name + " is already owned by another " + o.kind +
                               " controller " + o.name,
                           0, "AlreadyOwned");
    }
  }
  // Replaces the first matching reference in place, keeping its position among the others.
  for (kube::OwnerReference& o : meta.owner_references) {
    if (same_owner(o)) {
      o = want;
      return support::Ok();
    }
  }
  // No reference to the session exists yet, so the new one goes at the end.
  meta.owner_references.push_back(want);
  return support::Ok();
}

void RecordEvent(const SessionEnv& env, const v1::AgentSession& session, std::string_view type,
                 std::string_view reason, std::string_view action, std::string_view message) {
  if (env.recorder == nullptr) return;
  // The event regards the session itself; no related object is given.
  env.recorder->Eventf(kube::ReferenceTo(session.metadata, v1::AgentSession::GetResource()), std::nullopt, type,
                       reason, action, message);
}

}  // namespace op::session
