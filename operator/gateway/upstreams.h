// File: upstreams.h
//
// The upstream registry of the gateway: "upstreams.json" in the ConfigMap
// tavrin-upstreams, built from every MCPServer and from the tool bindings and
// web settings of every Agent, plus the credentials Secret
// tavrin-upstream-credentials that holds the secret material the servers'
// auth records point into.
//
//   UpstreamsResult r = *RenderUpstreams(servers, agents, policy, reader, shared);
//   r.data          // {"bindings":{...},"servers":{...}}
//   r.credentials   // "team.search.token" -> bytes
//   r.outcomes      // "team/search" -> {published, reason, message, ...}
//   r.skipped       // "team/a/t: MCPServer team/x is not published", ...
//
// Credentials and CA bundles are read through `reader` (the uncached API
// reader): a reference that cannot be used becomes the server's outcome
// (an ErrOutcome with a status reason), while any other read failure ends the
// render with that error. Messages name Secrets and keys, never their values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/typed_client.h"
#include "support/result.h"

namespace op::gateway {

inline constexpr std::string_view kUpstreamsConfigMap = "tavrin-upstreams";
inline constexpr std::string_view kUpstreamsKey = "upstreams.json";
inline constexpr std::string_view kUpstreamCredentialsSecret = "tavrin-upstream-credentials";

// Status reasons of a server's outcome.
inline constexpr std::string_view kReasonPublished = "Published";
inline constexpr std::string_view kReasonReservedName = "ReservedName";
inline constexpr std::string_view kReasonInvalidSpec = "InvalidSpec";
inline constexpr std::string_view kReasonSharingNotPermitted = "SharingNotPermitted";
inline constexpr std::string_view kReasonSovereigntyViolation = "SovereigntyViolation";
inline constexpr std::string_view kReasonCABundleMissing = "CABundleMissing";
inline constexpr std::string_view kReasonCredentialsMissing = "CredentialsMissing";
inline constexpr std::string_view kReasonInvalidCredentials = "InvalidCredentials";

// ---- Outcome errors ----

// The code that marks an Error as an outcome (no API error has it).
inline constexpr int kOutcomeCode = -1;
// A failure that carries a status reason: its text is "<reason>: <msg>".
support::Error ErrOutcome(std::string_view reason, std::string_view msg);
bool IsOutcome(const support::Error& e);
// The message part of an outcome error (its text without "<reason>: ").
std::string OutcomeMessage(const support::Error& e);

// ---- Credential readers ----

// Nothing when `url` is an acceptable http(s) upstream; else an error whose
// message is one of "invalid url: ...", "url scheme must be http or https",
// "url has no host", "url must not embed credentials; use spec.auth". The
// message never shows user information of the URL.
support::Status ValidUpstreamURL(std::string_view url);

// The bytes of key `key` of Secret `ns`/`name`. Missing Secret, key or value:
// an outcome "CredentialsMissing"; other read errors unchanged.
support::Result<std::string> SecretValue(kube::Client& reader, std::string_view ns, std::string_view name,
                                         std::string_view key);

// `value` trimmed of white space; an outcome when nothing is left
// ("CredentialsMissing", "<label> is empty") or control bytes remain
// ("InvalidCredentials", "<label> contains control characters").
support::Result<std::string> HeaderSafe(std::string_view value, std::string_view label);

// The value of `ref` in ConfigMap `ns`/`ref.name` as stored; outcome
// "CABundleMissing" when the ConfigMap or key is missing.
support::Result<std::string> ReadConfigMapKey(kube::Client& reader, std::string_view ns,
                                              const api::v1alpha1::ConfigMapKeyRef& ref);

// The server's CA bundle text ("" without caBundleRef); outcome
// "CABundleMissing" when it is missing or holds no parsable certificate.
support::Result<std::string> ResolveCA(kube::Client& reader, const api::v1alpha1::MCPServer& server);

// The "auth" member of a server entry.
struct UpstreamAuth {
  std::string audience;
  std::string credential_key;
  std::string header_name;
  bool per_user = false;
  std::string provider;
  std::string resource;
  std::vector<std::string> scopes;
  std::string token_url;
  std::string type;
  bool operator==(const UpstreamAuth&) const = default;
};

struct ResolvedAuth {
  std::optional<UpstreamAuth> auth;               // none: no "auth" member
  std::map<std::string, std::string> credentials;  // Secret key -> bytes
};

// Resolves `spec.auth` of `server` (none, or type "" / "none" without
// perUser: no record, no entries).
support::Result<ResolvedAuth> ResolveAuth(kube::Client& reader, const api::v1alpha1::MCPServer& server);
// The perUser variant: type none or mtls only, and a provider.
support::Result<ResolvedAuth> ResolvePerUserAuth(kube::Client& reader, const api::v1alpha1::MCPServer& server);

// ---- The render ----

struct ServerOutcome {
  bool published = false;
  std::string reason;
  std::string message;
  std::vector<std::string> sovereignty_violations;  // whenever the check ran
  bool policy_present = false;
  bool operator==(const ServerOutcome&) const = default;
};

struct UpstreamsResult {
  std::string data;
  std::map<std::string, std::string> credentials;
  std::map<std::string, ServerOutcome> outcomes;  // "namespace/name" of every server not being deleted
  std::vector<std::string> skipped;               // in processing order
};

// The names of servers built into the gateway.
bool IsReservedServerName(std::string_view name);

// Renders the document. Does not modify its inputs; fails only on a read
// error other than "not found" or when encoding fails.
support::Result<UpstreamsResult> RenderUpstreams(const std::vector<api::v1alpha1::MCPServer>& servers,
                                                 const std::vector<api::v1alpha1::Agent>& agents,
                                                 const api::v1alpha1::SovereigntyPolicySpec* policy,
                                                 kube::Client& reader,
                                                 const std::vector<std::string>& shared_namespaces);

}  // namespace op::gateway
