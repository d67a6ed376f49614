/*
 * Compiles a sovereignty policy into lookup structures and runs the image, endpoint, agent and
 * gateway-upstream checks against it. The Policy constructor normalises each list once: registry
 * prefixes into a set, and egress host patterns sorted by kind into a flag, an exact-name set, a
 * suffix set and a glob list. It also splits address ranges by family and upper-cases
 * jurisdictions. The checks only read that state: CheckEndpointField validates a URL step by step
 * and asks HostAllowed about its host, and CheckAgent collects image, endpoint and jurisdiction
 * Violations. The MCP-server and A2A-peer checks flatten endpoint findings into prefixed strings.
 */
#include "pkg/sovereignty/sovereignty.h"

#include <utility>

#include "support/format.h"

namespace sovereignty {
namespace {

constexpr std::string_view kEgressSuffix = " is not in allowedEgressHosts/allowedEgressCIDRs";

// Removes at most one trailing dot, so "a.org." becomes "a.org" but "a.org.." keeps one dot.
std::string_view StripOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string NormaliseJurisdiction(std::string_view j) { return ToUpper(TrimSpace(j)); }

// Both sides must already be trimmed and upper-cased. A prefix only counts at a '-' boundary: with
// allowed "EU", "EU-DE" passes because j[2] is '-', while "EUROPE" fails because j[2] is 'R'.
bool AllowsNormalised(std::string_view allowed, std::string_view j) {
  if (allowed.empty() || j.empty()) return false;
  if (j == allowed) return true;
  return j.size() > allowed.size() && j.starts_with(allowed) && j[allowed.size()] == '-';
}

Violation Make(std::string_view code, std::string_view field, std::string message) {
  return Violation{std::string(code), std::string(field), std::move(message)};
}

// The URL as shown in a message: as given, or without user information when
// it carries any.
std::string Shown(std::string_view given, std::string_view trimmed, const Url& url) {
  // An unchanged length is taken to mean nothing was hidden, and the caller's original, untrimmed
  // text is then quoted as given.
  std::string redacted = Redact(trimmed, url);
  if (redacted.size() == trimmed.size()) return std::string(given);
  return redacted;
}

}  // namespace

std::string Violation::ToString() const {
  if (field.empty()) return message;
  std::string out;
  out.reserve(field.size() + 2 + message.size());
  out.append(field).append(": ").append(message);
  return out;
}

std::vector<std::string> Findings(const std::vector<Violation>& violations) {
  std::vector<std::string> out;
  out.reserve(violations.size());
  for (const auto& v : violations) out.push_back(v.ToString());
  return out;
}

Enforcement EffectiveEnforcement(std::string_view enforcement) {
  // Only the exact lower-case "audit" selects audit; "Audit" or " audit" enforce, so a misspelt
  // mode ends up enforcing.
  return enforcement == "audit" ? Enforcement::kAudit : Enforcement::kEnforce;
}

std::string_view ModeName(Enforcement mode) {
  return mode == Enforcement::kAudit ? "audit" : "enforce";
}

// --- Host patterns -------------------------------------------------------------

HostPattern::HostPattern(std::string_view pattern) {
  // The order of the tests below decides the kind. After trimming, lower-casing and removing one
  // dot, "*" admits all hosts, and "*." also strips to "*". "*." followed by meta-free text is a
  // suffix, meta-free text is an exact name, and the rest is a glob unless it starts with '*' but
  // not "*.". A blank pattern, or a glob that fails to compile, stays kNone and matches nothing.
  const std::string lowered = ToLower(TrimSpace(pattern));
  const std::string_view p = StripOneDot(lowered);
  if (p.empty()) return;  // kNone
  if (p == "*") {
    kind_ = Kind::kAll;
    return;
  }
  const bool has_meta = p.find_first_of("*?[") != std::string_view::npos;
  if (p.starts_with("*.") && p.substr(2).find_first_of("*?[") == std::string_view::npos) {
    kind_ = Kind::kSuffix;
    // Keeping the dot makes "*.example.org" match a.example.org and a.b.example.org, but not
    // example.org itself or badexample.org.
    text_ = std::string(p.substr(1));  // ".suffix"
    return;
  }
  if (!has_meta) {
    kind_ = Kind::kExact;
    text_ = std::string(p);
    return;
  }
  // A pattern such as "*foo" or "*[a]" is rejected outright instead of being compiled as a glob.
  if (p[0] == '*' && !p.starts_with("*.")) return;  // kNone
  glob_ = Glob::Compile(p);
  kind_ = glob_ ? Kind::kGlob : Kind::kNone;
}

bool HostPattern::Match(std::string_view host) const {
  host = StripOneDot(host);
  // An empty host is refused before the switch, so even kAll does not match it.
  if (host.empty()) return false;
  switch (kind_) {
    case Kind::kNone:
      return false;
    case Kind::kAll:
      return true;
    case Kind::kSuffix:
      return host.ends_with(text_);
    case Kind::kExact:
      return host == text_;
    case Kind::kGlob:
      return glob_->Match(host);
  }
  // Reached only for a kind value outside the enum.
  return false;
}

bool HostMatches(std::string_view pattern, std::string_view host) {
  // The constructor lower-cases the pattern side; the host is lower-cased here to meet Match's
  // precondition.
  return HostPattern(pattern).Match(ToLower(host));
}

bool JurisdictionAllows(std::string_view allowed, std::string_view jurisdiction) {
  return AllowsNormalised(NormaliseJurisdiction(allowed), NormaliseJurisdiction(jurisdiction));
}

// --- Policy ----------------------------------------------------------------------

std::string NormaliseRegistryPrefix(std::string_view entry) {
  // Example: " GHCR.io/Org/ " is trimmed and loses its trailing slash, giving "GHCR.io/Org". Only
  // "GHCR.io" is lower-cased and passed through CanonicalRegistry, while "/Org" is appended
  // unchanged.
  std::string_view e = TrimSpace(entry);
  if (!e.empty() && e.back() == '/') e.remove_suffix(1);
  if (e.empty()) return {};
  const auto slash = e.find('/');
  const std::string host = ToLower(e.substr(0, slash));
  std::string out(CanonicalRegistry(host));
  if (slash != std::string_view::npos) out.append(e.substr(slash));
  return out;
}

std::vector<Prefix> ParsePrefixes(const std::vector<std::string>& cidrs) {
  std::vector<Prefix> out;
  out.reserve(cidrs.size());
  for (const auto& entry : cidrs) {
    // Entries are trimmed before parsing; an entry that fails to parse is dropped without a
    // finding, and the rest keep their order.
    if (auto p = ParsePrefix(TrimSpace(entry))) out.push_back(*p);
  }
  return out;
}

Policy::Policy(PolicyFields fields) : fields_(std::move(fields)) {
  // Blank registry entries normalise to empty and are dropped; duplicates collapse in the set.
  for (const auto& entry : fields_.allowed_registries) {
    if (std::string prefix = NormaliseRegistryPrefix(entry); !prefix.empty()) {
      registries_.insert(std::move(prefix));
    }
  }
  for (const auto& entry : fields_.allowed_egress_hosts) {
    HostPattern pattern(entry);
    // Each pattern lands in exactly one store by kind, and kNone patterns are dropped. Exact names
    // and suffixes go to hash sets for constant-time lookup; only true globs are kept as whole
    // patterns and scanned in order.
    switch (pattern.kind_) {
      case HostPattern::Kind::kNone:
        break;
      case HostPattern::Kind::kAll:
        any_host_ = true;
        break;
      case HostPattern::Kind::kSuffix:
        host_suffixes_.insert(pattern.text_);
        break;
      case HostPattern::Kind::kExact:
        exact_hosts_.insert(pattern.text_);
        break;
      case HostPattern::Kind::kGlob:
        host_globs_.push_back(std::move(pattern));
        break;
    }
  }
  // Ranges are split by family so HostAllowed scans only the list for the unmapped address's
  // family; a range never contains an address of the other family anyway.
  for (auto& prefix : ParsePrefixes(fields_.allowed_egress_cidrs)) {
    (prefix.addr().Is4() ? ranges_v4_ : ranges_v6_).push_back(prefix);
  }
  for (const auto& j : fields_.allowed_jurisdictions) {
    jurisdictions_.push_back(NormaliseJurisdiction(j));
  }
}

bool Policy::EgressUnrestricted() const {
  return fields_.allowed_egress_hosts.empty() && fields_.allowed_egress_cidrs.empty();
}

bool Policy::JurisdictionAllowed(std::string_view jurisdiction) const {
  const std::string j = NormaliseJurisdiction(jurisdiction);
  for (const auto& allowed : jurisdictions_) {
    if (AllowsNormalised(allowed, j)) return true;
  }
  return false;
}

bool Policy::HostAllowed(std::string_view host) const {
  if (auto addr = ParseAddr(host)) {
    const IpAddr ip = addr->Unmap();
    for (const auto& range : ip.Is4() ? ranges_v4_ : ranges_v6_) {
      if (range.Contains(ip)) return true;
    }
    return false;
  }
  // Host patterns see the host with one more trailing "." removed, as a
  // pattern match of the host would.
  const std::string_view name = StripOneDot(host);
  if (name.empty()) return false;
  if (any_host_) return true;
  if (exact_hosts_.contains(name)) return true;
  if (!host_suffixes_.empty()) {
    // Tries each suffix of the name that starts at a dot: for "a.b.example.org" that is
    // ".b.example.org", ".example.org" and ".org". The whole name is never looked up here, so
    // "*.example.org" does not admit "example.org".
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      if (host_suffixes_.contains(name.substr(dot))) return true;
    }
  }
  for (const auto& pattern : host_globs_) {
    if (pattern.glob_->Match(name)) return true;
  }
  return false;
}

bool Policy::RegistryAllowed(std::string_view name) const {
  // Prefixes match only at '/' boundaries. For "ghcr.io/org/app" the lookups are the whole name,
  // then "ghcr.io" and "ghcr.io/org", so an entry "ghcr.io/or" admits nothing below it.
  if (registries_.contains(name)) return true;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    if (registries_.contains(name.substr(0, slash))) return true;
  }
  return false;
}

bool Policy::RequiresAttestationFor(std::string_view isolation) const {
  for (const auto& level : fields_.require_attestation_for) {
    // Exact, case-sensitive comparison with the entries as written.
    if (level == isolation) return true;
  }
  return false;
}

// --- Checks ----------------------------------------------------------------------

std::vector<Violation> CheckImage(const Policy& policy, std::string_view reference) {
  std::vector<Violation> out;
  // An unparsable reference yields one invalid-image finding and stops; a parsed one can yield
  // both a registry finding and a digest finding.
  auto ref = ParseImage(reference);
  if (!ref) {
    out.push_back(Make(code::kInvalidImage, "image", ref.error().message));
    return out;
  }
  // An empty registry list puts no limit on registries.
  if (!policy.fields().allowed_registries.empty() && !policy.RegistryAllowed(ref->Name())) {
    out.push_back(Make(code::kRegistryNotAllowed, "image",
                       "image " + support::Quote(reference) + " (registry " + ref->registry +
                           ") is not from an allowed registry " +
                           support::List(policy.fields().allowed_registries)));
  }
  if (!ref->digest.empty() && !ValidDigest(ref->digest)) {
    out.push_back(Make(code::kInvalidImage, "image",
                       "image " + support::Quote(reference) +
                           " has a malformed digest (want sha256:<64 hex>)"));
  }
  return out;
}

void CheckEndpointField(const Policy& policy, std::string_view url, std::string_view field,
                        std::vector<Violation>& out) {
  // The checks run in order and each invalid-url case returns, so at most one invalid-url finding
  // is added. The egress check therefore runs only on a well-formed http(s) URL that has a host
  // and no user information.
  const std::string_view trimmed = TrimSpace(url);
  auto parsed = ParseUrl(trimmed);
  if (!parsed) {
    bool removed = false;
    std::string shown = RedactUnparsed(trimmed, &removed);
    std::string reason = parsed.error().message;
    // The parser's reason may quote a piece of the user information.
    if (removed && parsed.error().reason == kAuthorityFailure) {
      reason = "invalid user information, host or port";
    }
    out.push_back(Make(code::kInvalidUrl, field,
                       "invalid URL " + support::Quote(removed ? std::string_view(shown) : url) +
                           ": " + reason));
    return;
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    out.push_back(Make(code::kInvalidUrl, field,
                       "URL " + support::Quote(Shown(url, trimmed, *parsed)) +
                           ": scheme must be http or https"));
    return;
  }
  if (parsed->host.empty()) {
    out.push_back(Make(code::kInvalidUrl, field,
                       "URL " + support::Quote(Shown(url, trimmed, *parsed)) + " has no host"));
    return;
  }
  if (parsed->has_userinfo) {
    out.push_back(Make(code::kInvalidUrl, field,
                       "URL " + support::Quote(Redact(trimmed, *parsed)) +
                           " must not embed credentials"));
    return;
  }
  // Validation above runs even when egress has no limits, so a malformed URL is still reported.
  if (policy.EgressUnrestricted()) return;
  // Lower-casing and stripping one dot here, plus one more inside HostAllowed, puts the host in
  // the form the compiled patterns were stored in; the message quotes this normalised host, not
  // the URL.
  const std::string host = ToLower(parsed->host);
  const std::string_view h = StripOneDot(host);
  if (!policy.HostAllowed(h)) {
    out.push_back(Make(code::kEgressNotAllowed, field,
                       "host " + support::Quote(h) + std::string(kEgressSuffix)));
  }
}

std::vector<Violation> CheckEndpoint(const Policy& policy, std::string_view url) {
  std::vector<Violation> out;
  CheckEndpointField(policy, url, "url", out);
  return out;
}

std::vector<Violation> CheckAgent(const Policy& policy, const AgentFields& agent,
                                  const TierFields* tier) {
  std::vector<Violation> out = CheckImage(policy, agent.image);
  // CheckImage tags its findings "image"; the agent path renames them before the endpoint findings
  // are appended after them.
  for (auto& v : out) v.field = "spec.image";
  if (!agent.model_endpoint.empty()) {
    CheckEndpointField(policy, agent.model_endpoint, "spec.model.endpoint", out);
  }
  // Unlike the model endpoint and tool URLs, fallbacks have no emptiness check, so an empty
  // fallback is checked like any other URL.
  for (std::size_t i = 0; i < agent.fallback_endpoints.size(); ++i) {
    CheckEndpointField(policy, agent.fallback_endpoints[i],
                       "spec.model.fallbacks[" + std::to_string(i) + "].endpoint", out);
  }
  for (const auto& tool : agent.tools) {
    if (tool.upstream_url.empty()) continue;
    CheckEndpointField(policy, tool.upstream_url, "spec.tools[" + tool.name + "].upstreamURL",
                       out);
  }
  // Without a tier, or without an allowed-jurisdictions list, there is no jurisdiction finding. A
  // tier with no jurisdiction under a restricting policy gets the unspecified code rather than
  // not-allowed.
  if (tier != nullptr && policy.RestrictsJurisdiction()) {
    const auto& allowed = policy.fields().allowed_jurisdictions;
    if (tier->jurisdiction.empty()) {
      out.push_back(Make(code::kJurisdictionUnspecified, "tier.jurisdiction",
                         "trust tier does not declare a jurisdiction; policy requires one of " +
                             support::List(allowed)));
    } else if (!policy.JurisdictionAllowed(tier->jurisdiction)) {
      out.push_back(Make(code::kJurisdictionNotAllowed, "tier.jurisdiction",
                         "jurisdiction " + support::Quote(tier->jurisdiction) +
                             " is not within " + support::List(allowed)));
    }
  }
  return out;
}

namespace {

void AppendPrefixed(std::vector<std::string>& out, std::string_view prefix,
                    const std::vector<Violation>& violations) {
  // Only each message is kept: the code and the endpoint check's "url" field are dropped, and the
  // given field prefix takes their place.
  for (const auto& v : violations) {
    std::string s(prefix);
    s.append(": ").append(v.message);
    out.push_back(std::move(s));
  }
}

void CheckUpstreamJurisdiction(const Policy& policy, const std::string& jurisdiction,
                               std::vector<std::string>& out) {
  // An upstream without a jurisdiction is not flagged, unlike a tier in CheckAgent, which gets
  // jurisdiction-unspecified.
  if (jurisdiction.empty() || !policy.RestrictsJurisdiction()) return;
  if (policy.JurisdictionAllowed(jurisdiction)) return;
  out.push_back("spec.jurisdiction: " + support::Quote(jurisdiction) +
                " is not in allowedJurisdictions " +
                support::List(policy.fields().allowed_jurisdictions));
}

}  // namespace

std::vector<std::string> CheckMcpServer(const Policy& policy, const McpServerFields& server) {
  std::vector<std::string> out;
  // The server URL is checked even when empty, while the token URL is checked only when set.
  AppendPrefixed(out, "spec.url", CheckEndpoint(policy, server.url));
  if (!server.token_url.empty()) {
    AppendPrefixed(out, "spec.auth.oauth.tokenURL", CheckEndpoint(policy, server.token_url));
  }
  CheckUpstreamJurisdiction(policy, server.jurisdiction, out);
  return out;
}

std::vector<std::string> CheckA2APeer(const Policy& policy, const A2APeerFields& peer) {
  std::vector<std::string> out;
  // Each peer URL is checked only when set, so a peer with no URLs at all can yield at most a
  // jurisdiction finding.
  if (!peer.url.empty()) AppendPrefixed(out, "spec.url", CheckEndpoint(policy, peer.url));
  if (!peer.card_url.empty()) {
    AppendPrefixed(out, "spec.cardURL", CheckEndpoint(policy, peer.card_url));
  }
  if (!peer.jwks_url.empty()) {
    AppendPrefixed(out, "spec.cardKeys.jwksURL", CheckEndpoint(policy, peer.jwks_url));
  }
  CheckUpstreamJurisdiction(policy, peer.jurisdiction, out);
  return out;
}

}  // namespace sovereignty
