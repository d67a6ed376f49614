// File: netpol.h
//
// The NetworkPolicy that fences a session's sandbox pod: only the gateway
// may reach the pod, and the pod may reach only cluster DNS, the gateway
// (unless the tier's egress is "deny-all"), the attestation service (gated
// sessions) and the identity broker's bootstrap port (claim mode). With none
// of the last three the policy has no egress rule at all: not even DNS.
//
//   auto selector = NetworkPolicyPodSelector(ref, build);
//   if (!selector) return support::Ok();          // claim UID not known yet
//   kube::Unstructured want = BuildNetworkPolicy(*selector, build);
//   // create it, or replace labels, spec and owner reference of the live one
//
// The object is unstructured JSON of networking.k8s.io/v1; fields the API
// server would drop when empty (egress, ports) are left out, so a policy
// read back compares equal to a freshly built one. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kube/resource.h"
#include "kube/scheme.h"
#include "operator/session/build.h"

namespace op::session {

inline constexpr std::string_view kGatewayApp = "tavrin-gateway";
inline constexpr std::string_view kAttestApp = "tavrin-attest";
inline constexpr std::string_view kIdentityApp = "tavrin-identity";
inline constexpr std::string_view kEgressDenyAll = "deny-all";

// networking.k8s.io/v1 NetworkPolicy, namespaced.
const kube::Resource& NetworkPolicyResource();

// The pods the policy selects: {tavrin.internal/session: name} in direct
// mode, {agents.x-k8s.io/claim-uid: uid} in claim mode; none while the
// claim's UID is still unknown.
std::optional<std::map<std::string, std::string>> NetworkPolicyPodSelector(const SandboxRef& ref,
                                                                           const SessionBuild& b);

// The whole policy: name session + "-tavrin" in the session's namespace,
// the session labels, the controller owner reference to the session, and
// the spec for `pod_selector`.
kube::Unstructured BuildNetworkPolicy(const std::map<std::string, std::string>& pod_selector, const SessionBuild& b);

}  // namespace op::session
