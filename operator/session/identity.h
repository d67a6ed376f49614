// File: identity.h
//
// Workload identity of a session: the SPIFFE ID
//   spiffe://<trust domain>/ns/<namespace>/agent/<agent>/session/<session>
// and, with SPIRE workload registration switched on, the label and
// annotation on a direct-mode sandbox's pod template by which a SPIRE
// registration outside the operator selects the pod and issues it that ID.
//
//   auto id = SPIFFEID("example.org", "team", "coder", "s1");
//   SpireRegistration(sandbox["spec"]["podTemplate"]["metadata"], build);
//
// The identity normally comes from the identity broker with the minted token
// (status.spiffeID); sessions without one (attestation-gated) get one built
// from the configured fallback trust domain. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "kube/meta.h"
#include "operator/session/build.h"
#include "support/result.h"

namespace op::session {

inline constexpr std::string_view kDefaultTrustDomain = "tavrin.local";
// The error every invalid identity wraps.
inline constexpr std::string_view kInvalidClaims = "identity: invalid claims";

// True when `err` is one of SPIFFEID's validation errors.
bool IsInvalidClaims(const support::Error& err);

// The SPIFFE ID of a session. An empty trust domain is "tavrin.local"; it
// may hold only a-z, 0-9, ".", "_" and "-". Namespace, agent and session
// must be non-empty, not "." or "..", and hold only A-Z, a-z, 0-9, ".", "_"
// and "-". Errors wrap "identity: invalid claims":
//   identity: invalid claims: invalid trust domain "Example.org"
//   identity: invalid claims: invalid agent "a/b" (allowed: [A-Za-z0-9._-])
support::Result<std::string> SPIFFEID(std::string_view trust_domain, std::string_view ns, std::string_view agent,
                                      std::string_view session);

// status.spiffeID when set; else, with a fallback trust domain configured,
// the ID built from it and the session's namespace, agent and name ("" when
// that is invalid); else "".
std::string SessionSPIFFEID(const SessionBuild& b);

// With registration on and an identity known, sets the label
// tavrin.internal/spiffe=enabled and the annotation tavrin.internal/spiffe-id
// on the pod-template metadata map, keeping what is there. Otherwise
// changes nothing. Fails only when `metadata` (or its labels or annotations)
// is not an object.
support::Status SpireRegistration(kube::Json& metadata, const SessionBuild& b);

}  // namespace op::session
