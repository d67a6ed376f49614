// File: sovereignty.h
//
// The data-sovereignty checks: where images come from, which hosts and address
// ranges endpoints reach, in which jurisdiction agents run. Every check is a
// pure function of a compiled `Policy` and plain input records and returns
// findings (`Violation`); what a finding leads to is the caller's decision,
// together with the enforcement mode. No check fails: malformed input becomes
// a finding, malformed address ranges in the policy are skipped.
//
//   sovereignty::Policy policy(fields);           // compile once
//   for (const auto& agent : agents) {
//     auto found = sovereignty::CheckAgent(policy, agent, &tier);
//     if (!found.empty()) report(sovereignty::Findings(found));
//   }
//
// This library knows nothing of Kubernetes; the operator maps its resource
// kinds onto the records below. A `Policy` is immutable once built and may be
// shared by any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/sovereignty/image.h"
#include "pkg/sovereignty/netaddr.h"
#include "pkg/sovereignty/text.h"
#include "pkg/sovereignty/url.h"

namespace sovereignty {

// Violation codes.
namespace code {
inline constexpr std::string_view kInvalidImage = "invalid-image";
inline constexpr std::string_view kRegistryNotAllowed = "registry-not-allowed";
inline constexpr std::string_view kInvalidUrl = "invalid-url";
inline constexpr std::string_view kEgressNotAllowed = "egress-not-allowed";
inline constexpr std::string_view kJurisdictionUnspecified = "jurisdiction-unspecified";
inline constexpr std::string_view kJurisdictionNotAllowed = "jurisdiction-not-allowed";
}  // namespace code

// One finding: a code, the path of the offending field (may be empty) and a
// sentence naming the value and the rule it broke.
struct Violation {
  std::string code;
  std::string field;
  std::string message;

  // field + ": " + message, or the message alone when there is no field.
  std::string ToString() const;
  bool operator==(const Violation&) const = default;
};

// The strings of a list of findings, in order.
std::vector<std::string> Findings(const std::vector<Violation>& violations);

// The fields of a sovereignty policy that the checks read, as written.
struct PolicyFields {
  std::string jurisdiction;  // informational; never constrains by itself
  std::vector<std::string> allowed_jurisdictions;
  std::vector<std::string> allowed_registries;
  std::vector<std::string> allowed_egress_hosts;
  std::vector<std::string> allowed_egress_cidrs;
  std::vector<std::string> require_attestation_for;
  std::string enforcement;
};

enum class Enforcement { kEnforce, kAudit };

// Audit exactly when `enforcement` is "audit"; anything else, empty included,
// enforces.
Enforcement EffectiveEnforcement(std::string_view enforcement);
// "audit" or "enforce".
std::string_view ModeName(Enforcement mode);

// Hashing for string sets looked up with string views.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// A host pattern of the allowed egress hosts, normalised once.
class HostPattern {
 public:
  explicit HostPattern(std::string_view pattern);
  // `host` must already be lower-cased; one trailing "." is ignored.
  bool Match(std::string_view host) const;

 private:
  enum class Kind { kNone, kAll, kSuffix, kExact, kGlob };
  Kind kind_ = Kind::kNone;
  std::string text_;  // kSuffix: "." + suffix; kExact: the host
  std::optional<Glob> glob_;
  friend class Policy;
};

// A sovereignty policy compiled for checking: normalised registry prefixes,
// host patterns split into exact names, wildcard suffixes and globs, parsed
// address ranges, upper-cased jurisdictions.
class Policy {
 public:
  explicit Policy(PolicyFields fields);

  const PolicyFields& fields() const { return fields_; }
  Enforcement enforcement() const { return EffectiveEnforcement(fields_.enforcement); }
  // True when neither egress hosts nor egress ranges are listed.
  bool EgressUnrestricted() const;
  // True when the allowed-jurisdictions list has entries.
  bool RestrictsJurisdiction() const { return !fields_.allowed_jurisdictions.empty(); }
  // True when an entry of the allowed jurisdictions allows `jurisdiction`.
  bool JurisdictionAllowed(std::string_view jurisdiction) const;
  // `host` lower-cased with one trailing "." removed. An address literal must
  // lie in an allowed range (IPv4-mapped IPv6 compared as IPv4); a name must
  // match an allowed host pattern.
  bool HostAllowed(std::string_view host) const;
  // True when `name` (registry "/" repository) equals an allowed registry
  // prefix or lies below one.
  bool RegistryAllowed(std::string_view name) const;
  // True when `isolation` is listed in the policy's attestation requirements.
  bool RequiresAttestationFor(std::string_view isolation) const;

 private:
  PolicyFields fields_;
  StringSet registries_;
  bool any_host_ = false;
  StringSet exact_hosts_;
  StringSet host_suffixes_;  // ".example.org"
  std::vector<HostPattern> host_globs_;
  std::vector<Prefix> ranges_v4_;
  std::vector<Prefix> ranges_v6_;
  std::vector<std::string> jurisdictions_;  // trimmed, upper-cased
};

// Normalises an allowed-registry entry: trimmed, one trailing "/" removed, the
// host part lower-cased with Docker Hub aliases made canonical, the path part
// kept as written. Empty when the entry is blank.
std::string NormaliseRegistryPrefix(std::string_view entry);

// Parses the allowed egress ranges; entries that do not parse are skipped.
std::vector<Prefix> ParsePrefixes(const std::vector<std::string>& cidrs);

// Host pattern match (see HostPattern): both sides lower-cased with one
// trailing "." removed, the pattern trimmed. "*" matches everything, "*.suffix"
// matches names below the suffix at any depth (not the suffix itself), a plain
// name only itself, other patterns starting with "*" nothing, anything else is
// a path glob over the whole host.
bool HostMatches(std::string_view pattern, std::string_view host);

// True when `allowed` admits `jurisdiction`: both trimmed and upper-cased,
// neither empty, and equal or `jurisdiction` continues `allowed` with "-"
// (EU admits EU-DE and EU-DE-BY; EU-DE does not admit EU).
bool JurisdictionAllows(std::string_view allowed, std::string_view jurisdiction);

// The image check; violations carry the field "image".
std::vector<Violation> CheckImage(const Policy& policy, std::string_view reference);

// The endpoint check with the field "url": at most one "invalid-url" finding,
// otherwise at most one "egress-not-allowed". URLs in messages never show user
// information.
std::vector<Violation> CheckEndpoint(const Policy& policy, std::string_view url);

// The endpoint check under another field path, appending to `out`.
void CheckEndpointField(const Policy& policy, std::string_view url, std::string_view field,
                        std::vector<Violation>& out);

// What the agent check reads of an agent.
struct ToolEndpoint {
  std::string name;
  std::string upstream_url;  // empty for tools served by an MCP server
};
struct AgentFields {
  std::string image;
  std::string model_endpoint;
  std::vector<std::string> fallback_endpoints;  // in fallback order
  std::vector<ToolEndpoint> tools;
};
// What the checks read of a trust tier.
struct TierFields {
  std::string jurisdiction;
  std::string isolation;
};

// The agent check: image ("spec.image"), model endpoint, each fallback
// endpoint (also an empty one), each tool upstream URL, then the tier's
// jurisdiction when the policy restricts jurisdictions and a tier is given.
std::vector<Violation> CheckAgent(const Policy& policy, const AgentFields& agent,
                                  const TierFields* tier);

// What the checks read of an MCP server and of an A2A peer.
struct McpServerFields {
  std::string url;
  std::string token_url;  // OAuth token URL; empty when not set
  std::string jurisdiction;
};
struct A2APeerFields {
  std::string url;
  std::string card_url;
  std::string jwks_url;
  std::string jurisdiction;
};

// Endpoint and jurisdiction checks of a gateway upstream; each finding is a
// field prefix ("spec.url: ", "spec.auth.oauth.tokenURL: ", "spec.jurisdiction: ")
// followed by the message.
std::vector<std::string> CheckMcpServer(const Policy& policy, const McpServerFields& server);
// The same for an A2A peer ("spec.url", "spec.cardURL", "spec.cardKeys.jwksURL",
// each checked only when set).
std::vector<std::string> CheckA2APeer(const Policy& policy, const A2APeerFields& peer);

}  // namespace sovereignty
