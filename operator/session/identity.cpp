/*
 * Builds and checks a session's SPIFFE ID, and adds the SPIRE selector label and ID annotation to
 * pod-template metadata. SPIFFEID checks the trust domain first, then namespace, agent and session
 * in that order, so only the first bad part is reported. Every rejection is tagged with the
 * invalid-claims reason. SessionSPIFFEID prefers the recorded status ID and falls back to building
 * one. SpireRegistration writes only when registration is on and that lookup yields an ID.
 */
#include "operator/session/identity.h"

#include "api/v1alpha1/constants.h"
#include "support/format.h"

namespace op::session {
namespace {

// Trust domains allow lower case only: "Example.org" is rejected.
bool TrustDomainChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; }

// Path segments also allow upper case, so "Team-A" passes.
bool SegmentChar(char c) { return (c >= 'A' && c <= 'Z') || TrustDomainChar(c); }

bool ValidSegment(std::string_view s) {
  // An empty segment fails here, which gives the message 'invalid namespace ""'.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (!SegmentChar(c)) return false;
  }
  return true;
}

// The reason field carries the constant so IsInvalidClaims can match on it instead of parsing the
// message text.
support::Error Invalid(std::string detail) {
  return support::Error(std::string(kInvalidClaims) + ": " + detail, 0, std::string(kInvalidClaims));
}

// Returns a pointer to the named member. A null member becomes an empty object; any other
// non-object, such as the string "x", fails.
support::Result<kube::Json*> MapAt(kube::Json& obj, std::string_view key) {
  kube::Json& v = obj[std::string(key)];
  if (v.is_null()) v = kube::Json::object();
  if (!v.is_object()) return support::Fail("pod template metadata." + std::string(key) + ": expected an object");
  return &v;
}

}  // namespace

bool IsInvalidClaims(const support::Error& err) { return err.reason == kInvalidClaims; }

support::Result<std::string> SPIFFEID(std::string_view trust_domain, std::string_view ns, std::string_view agent,
                                      std::string_view session) {
  // An empty trust domain takes the default before validation, so the default is checked too.
  std::string td = trust_domain.empty() ? std::string(kDefaultTrustDomain) : std::string(trust_domain);
  for (char c : td) {
    if (!TrustDomainChar(c)) return Invalid("invalid trust domain " + support::Quote(td));
  }
  const std::pair<std::string_view, std::string_view> segments[] = {
      {"namespace", ns}, {"agent", agent}, {"session", session}};
  for (const auto& [kind, value] : segments) {
    if (!ValidSegment(value)) {
      return Invalid("invalid " + std::string(kind) + " " + support::Quote(value) + " (allowed: [A-Za-z0-9._-])");
    }
  }
  return "spiffe://" + td + "/ns/" + std::string(ns) + "/agent/" + std::string(agent) + "/session/" +
         std::string(session);
}

std::string SessionSPIFFEID(const SessionBuild& b) {
  // A recorded ID wins even when the fallback domain is invalid, for example "Bad Domain".
  if (!b.session.status.spiffe_id.empty()) return b.session.status.spiffe_id;
  const std::string& td = b.options.spire.trust_domain;
  if (td.empty()) return "";
  auto id = SPIFFEID(td, b.Namespace(), b.agent.metadata.name, b.Name());
  // An invalid fallback ID is turned into "" and its error is dropped, so callers see only "no
  // identity".
  return id ? *id : "";
}

support::Status SpireRegistration(kube::Json& metadata, const SessionBuild& b) {
  if (!b.options.spire.enabled) return support::Ok();
  const std::string id = SessionSPIFFEID(b);
  if (id.empty()) return support::Ok();
  if (metadata.is_null()) metadata = kube::Json::object();
  if (!metadata.is_object()) return support::Fail("pod template metadata: expected an object");
  // Labels are resolved before annotations. If annotations has the wrong shape, an empty labels
  // map may already have been added.
  ASSIGN_OR_RETURN(kube::Json * labels, MapAt(metadata, "labels"));
  ASSIGN_OR_RETURN(kube::Json * annotations, MapAt(metadata, "annotations"));
  (*labels)[std::string(api::v1alpha1::kLabelSpiffe)] = std::string(api::v1alpha1::kSpiffeEnabled);
  (*annotations)[std::string(api::v1alpha1::kAnnotationSpiffeID)] = id;
  return support::Ok();
}

}  // namespace op::session
