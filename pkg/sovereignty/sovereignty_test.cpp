#include "pkg/sovereignty/sovereignty.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sovereignty {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Policy RegistryPolicy(Strings registries) {
  PolicyFields f;
  f.allowed_registries = std::move(registries);
  return Policy(std::move(f));
}

Policy EgressPolicy(Strings hosts, Strings cidrs) {
  PolicyFields f;
  f.allowed_egress_hosts = std::move(hosts);
  f.allowed_egress_cidrs = std::move(cidrs);
  return Policy(std::move(f));
}

TEST(EffectiveEnforcement, AuditOnlyForExactlyAudit) {
  EXPECT_EQ(EffectiveEnforcement("audit"), Enforcement::kAudit);
  EXPECT_EQ(EffectiveEnforcement(""), Enforcement::kEnforce);
  EXPECT_EQ(EffectiveEnforcement("enforce"), Enforcement::kEnforce);
  EXPECT_EQ(EffectiveEnforcement("Audit"), Enforcement::kEnforce);
  EXPECT_EQ(EffectiveEnforcement(" audit"), Enforcement::kEnforce);
  EXPECT_EQ(ModeName(Enforcement::kAudit), "audit");
  EXPECT_EQ(ModeName(Enforcement::kEnforce), "enforce");
}

struct ImageCheckCase {
  std::string_view name;
  Strings registries;
  std::string image;
  std::vector<Violation> want;
};

TEST(CheckImage, RegistriesAndDigests) {
  const std::string bad_digest = "ghcr.io/org/app@" + std::string(kDigest.substr(0, kDigest.size() - 1));
  const ImageCheckCase cases[] = {
      {"docker hub library prefix allows nginx", {"docker.io/library"}, "nginx", {}},
      {"other registry rejected",
       {"docker.io/library"},
       "ghcr.io/org/app:v1",
       {{"registry-not-allowed", "image",
         "image \"ghcr.io/org/app:v1\" (registry ghcr.io) is not from an allowed registry "
         "[docker.io/library]"}}},
      {"trailing slash and upper-case host", {" GHCR.IO/ "}, "ghcr.io/org/app", {}},
      {"alias entry", {"index.docker.io"}, "nginx", {}},
      {"entry path is case sensitive",
       {"ghcr.io/Org"},
       "ghcr.io/org/app",
       {{"registry-not-allowed", "image",
         "image \"ghcr.io/org/app\" (registry ghcr.io) is not from an allowed registry "
         "[ghcr.io/Org]"}}},
      {"prefix stops at a path boundary",
       {"ghcr.io/org"},
       "ghcr.io/organisation/app",
       {{"registry-not-allowed", "image",
         "image \"ghcr.io/organisation/app\" (registry ghcr.io) is not from an allowed "
         "registry [ghcr.io/org]"}}},
      {"whole name as entry", {"ghcr.io/org/app"}, "ghcr.io/org/app:v3", {}},
      {"registry with port", {"registry.local:5000"}, "registry.local:5000/app", {}},
      {"ipv6 registry", {"[::1]:5000"}, "[::1]:5000/x@" + std::string(kDigest), {}},
      {"port is part of the registry",
       {"registry.local"},
       "registry.local:5000/app",
       {{"registry-not-allowed", "image",
         "image \"registry.local:5000/app\" (registry registry.local:5000) is not from an "
         "allowed registry [registry.local]"}}},
      {"blank entries allow nothing",
       {"", " "},
       "nginx",
       {{"registry-not-allowed", "image",
         "image \"nginx\" (registry docker.io) is not from an allowed registry [  ]"}}},
      {"no list: only digests matter", {}, "anything.example/x", {}},
      {"63 hex digits",
       {},
       bad_digest,
       {{"invalid-image", "image",
         "image \"" + bad_digest + "\" has a malformed digest (want sha256:<64 hex>)"}}},
      {"registry and digest findings in order",
       {"docker.io"},
       "ghcr.io/x@sha256:ABC",
       {{"registry-not-allowed", "image",
         "image \"ghcr.io/x@sha256:ABC\" (registry ghcr.io) is not from an allowed registry "
         "[docker.io]"},
        {"invalid-image", "image",
         "image \"ghcr.io/x@sha256:ABC\" has a malformed digest (want sha256:<64 hex>)"}}},
      {"unparseable image stops the check",
       {"docker.io"},
       "ghcr.io/Org/x@bad",
       {{"invalid-image", "image", "invalid digest in \"ghcr.io/Org/x@bad\""}}},
      {"upper-case repository",
       {"docker.io"},
       "ghcr.io/Org/x",
       {{"invalid-image", "image", "repository must be lowercase in \"ghcr.io/Org/x\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(CheckImage(RegistryPolicy(c.registries), c.image), c.want);
  }
}

struct HostCase {
  std::string_view pattern;
  std::string_view host;
  bool match;
};

TEST(HostMatches, Patterns) {
  const HostCase cases[] = {
      {"*.example.org", "a.example.org", true},
      {"*.example.org", "a.b.example.org", true},
      {"*.example.org", "example.org", false},
      {"*.example.org", "badexample.org", false},
      {"*.Example.ORG.", "A.example.org.", true},
      {" *.example.org ", "a.example.org", true},
      {"*", "anything", true},
      {"*", "", false},
      {"", "a", false},
      {"api.example.org", "api.example.org", true},
      {"api.example.org", "API.EXAMPLE.ORG.", true},
      {"api.example.org", "x.api.example.org", false},
      {"*example.org", "example.org", false},
      {"*example.org", "myexample.org", false},
      {"**.example.org", "a.example.org", false},
      {"api-?.example.org", "api-1.example.org", true},
      {"api-*.example.org", "api-x.y.example.org", true},  // "*" crosses dots in hosts
      {"*.*.example.org", "a.b.example.org", true},
      {"[ab].example.org", "b.example.org", true},
      {"[.example.org", "[.example.org", false},  // malformed glob
      {"münchen.de", "MÜNCHEN.DE", true},
      {"xn--mnchen-3ya.de", "münchen.de", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.host));
    EXPECT_EQ(HostMatches(c.pattern, c.host), c.match);
  }
}

// The compiled policy decides exactly as matching every pattern one by one.
TEST(Policy, HostAllowedAgreesWithHostMatches) {
  const Strings patterns = {"*.example.org", "api.example.com", "svc-?.internal", "*bad",
                            "[x-z]*.test", "", "münchen.de", "*.a.b"};
  const Policy policy = EgressPolicy(patterns, {});
  const std::string_view hosts[] = {
      "a.example.org",  "example.org", "api.example.com", "x.api.example.com", "svc-1.internal",
      "svc-12.internal", "bad",        "xbad",            "y.test",           "yy.q.test",
      "a.test",          "münchen.de", "q.a.b",           "a.b",              ".a.b",
      "a.example.org.",  "",           "z",
  };
  for (std::string_view host : hosts) {
    SCOPED_TRACE(std::string(host));
    bool any = false;
    for (const auto& p : patterns) any = any || HostMatches(p, host);
    EXPECT_EQ(policy.HostAllowed(host), any);
  }
}

struct JurisdictionCase {
  std::string_view allowed;
  std::string_view j;
  bool ok;
};

TEST(JurisdictionAllows, PrefixAtDashBoundary) {
  const JurisdictionCase cases[] = {
      {"EU", "EU", true},       {"EU", "eu-de", true},   {"eu", " EU-DE-BY ", true},
      {"EU-DE", "EU", false},   {"EU", "EUR", false},    {"EU", "EU-", true},
      {"", "EU", false},        {"EU", "", false},       {" ", " ", false},
      {"US", "EU-US", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " / " + std::string(c.j));
    EXPECT_EQ(JurisdictionAllows(c.allowed, c.j), c.ok);
  }
}

struct EndpointCase {
  std::string_view name;
  std::string url;
  std::vector<Violation> want;
};

TEST(CheckEndpoint, UrlsAgainstHostsAndRanges) {
  const Policy policy = EgressPolicy({"*.example.org", "api.partner.com"},
                                     {"10.0.0.0/8", "2001:db8::/32", "not-a-cidr", " 192.168.1.7/32 "});
  auto egress = [](std::string_view host) {
    return Violation{"egress-not-allowed", "url",
                     "host \"" + std::string(host) + "\" is not in allowedEgressHosts/allowedEgressCIDRs"};
  };
  auto invalid = [](std::string message) { return Violation{"invalid-url", "url", message}; };
  const EndpointCase cases[] = {
      {"wildcard below the suffix", "https://a.b.example.org/v1", {}},
      {"suffix itself", "https://example.org", {egress("example.org")}},
      {"upper case and trailing dot", "HTTPS://API.Partner.COM.:8443/", {}},
      {"reported host is normalised", "https://Evil.COM./x", {egress("evil.com")}},
      {"ipv4 in range", "http://10.0.0.5/", {}},
      {"ipv4 outside ranges", "http://11.0.0.5/", {egress("11.0.0.5")}},
      {"trimmed range entry", "http://192.168.1.7:8080/", {}},
      {"ipv6 in range", "http://[2001:DB8::5]:443/", {}},
      {"ipv6 outside", "http://[2001:db9::5]/", {egress("2001:db9::5")}},
      {"mapped ipv4 compared as ipv4", "http://[::ffff:10.1.2.3]/", {}},
      {"zoned ipv6 in no range", "http://[2001:db8::1%25eth0]/", {egress("2001:db8::1%eth0")}},
      {"dotted digits inside a name make a name", "http://10.0.0.5.example.org/", {}},
      {"leading-zero address is a name", "http://010.0.0.5/", {egress("010.0.0.5")}},
      {"idn host", "https://münchen.example.org/", {}},
      {"idn host outside", "https://bücher.de/", {egress("bücher.de")}},
      {"scheme case", "HtTp://a.example.org", {}},
      {"ftp scheme", "ftp://a.example.org/", {invalid("URL \"ftp://a.example.org/\": scheme must be http or https")}},
      {"no scheme", "a.example.org/x", {invalid("URL \"a.example.org/x\": scheme must be http or https")}},
      {"empty", "", {invalid("URL \"\": scheme must be http or https")}},
      {"opaque", "http:a.example.org", {invalid("URL \"http:a.example.org\" has no host")}},
      {"no host", "http:///x", {invalid("URL \"http:///x\" has no host")}},
      {"credentials", "https://user:s3cret@a.example.org/v1",
       {invalid("URL \"https://a.example.org/v1\" must not embed credentials")}},
      {"credentials before bad host", "https://user:s3cret@evil.com/",
       {invalid("URL \"https://evil.com/\" must not embed credentials")}},
      {"credentials with other scheme", "ftp://user:s3cret@a.example.org/",
       {invalid("URL \"ftp://a.example.org/\": scheme must be http or https")}},
      {"credentials without host", "http://user:s3cret@/",
       {invalid("URL \"http:///\" has no host")}},
      {"bad port", "https://a.example.org:99999/",
       {invalid("invalid URL \"https://a.example.org:99999/\": invalid port \":99999\" after host")}},
      {"unbracketed ipv6", "http://::1/",
       {invalid("invalid URL \"http://::1/\": invalid character \":\" in host name")}},
      {"malformed credentials are not shown", "http://user:s3c ret@a.example.org/",
       {invalid("invalid URL \"http://a.example.org/\": invalid user information, host or port")}},
      {"password with a hash", "http://user:s3c#ret@a.example.org/",
       {invalid("invalid URL \"http://a.example.org/\": invalid user information, host or port")}},
      {"surrounding space is trimmed", "  https://a.example.org  ", {}},
      {"message quotes the url as given", " ftp://x ",
       {invalid("URL \" ftp://x \": scheme must be http or https")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(CheckEndpoint(policy, c.url), c.want);
  }
}

TEST(CheckEndpoint, UnrestrictedEgressOnlyChecksForm) {
  const Policy open = EgressPolicy({}, {});
  EXPECT_TRUE(open.EgressUnrestricted());
  EXPECT_TRUE(CheckEndpoint(open, "https://anything.example/").empty());
  EXPECT_TRUE(CheckEndpoint(open, "http://[::1]:1/").empty());
  EXPECT_EQ(CheckEndpoint(open, "https://u:p@x/").size(), 1u);
  EXPECT_EQ(CheckEndpoint(open, "gopher://x/").size(), 1u);
}

TEST(CheckEndpoint, MalformedRangesAllowNothing) {
  const Policy policy = EgressPolicy({}, {"10.0.0.0/33", "garbage", ""});
  EXPECT_FALSE(policy.EgressUnrestricted());
  const auto found = CheckEndpoint(policy, "http://10.0.0.1/");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "egress-not-allowed");
}

TEST(CheckEndpoint, NoCredentialReachesAMessage) {
  const Policy policy = EgressPolicy({"*.example.org"}, {});
  const std::string_view urls[] = {
      "https://admin:s3cret@a.example.org/",     "https://admin:s3cret@evil.com/",
      "ftp://admin:s3cret@a.example.org/",       "https://admin:s3cret@/",
      "https://admin:s3cret@[::1/",              "https://admin:s3cret@host:port/",
      "https://admin:s3cret@a.example.org/%zz",  "https://admin:s3 cret@a.example.org/",
      "https://admin:s3cret/x@a.example.org/",   "https://admin:s3cret?x@a.example.org/",
      "mailto:admin:s3cret@a.example.org",       "https://admin:s3cret@exa mple.org/",
      "https://admin:s3cret@a.example.org:80x/", "https://a:b@admin:s3cret@a.example.org/",
  };
  for (std::string_view url : urls) {
    SCOPED_TRACE(std::string(url));
    for (const auto& v : CheckEndpoint(policy, url)) {
      EXPECT_EQ(v.message.find("s3"), std::string::npos) << v.message;
    }
  }
}

AgentFields SampleAgent() {
  AgentFields a;
  a.image = "ghcr.io/acme/agent:v1";
  a.model_endpoint = "https://llm.evil.com/v1";
  a.fallback_endpoints = {"https://llm.example.org/v1", "", "http://10.9.9.9/"};
  a.tools = {{"search", "https://user:pw@search.example.org/mcp"},
             {"files", ""},
             {"calc", "https://calc.example.org/"}};
  return a;
}

TEST(CheckAgent, FindingsInOrderWithFieldPaths) {
  PolicyFields f;
  f.allowed_registries = {"docker.io"};
  f.allowed_egress_hosts = {"*.example.org"};
  f.allowed_jurisdictions = {"EU", "EEA"};
  const Policy policy(std::move(f));
  const TierFields tier{"US", "gvisor"};
  const Strings want = {
      "spec.image: image \"ghcr.io/acme/agent:v1\" (registry ghcr.io) is not from an allowed "
      "registry [docker.io]",
      "spec.model.endpoint: host \"llm.evil.com\" is not in allowedEgressHosts/allowedEgressCIDRs",
      "spec.model.fallbacks[1].endpoint: URL \"\": scheme must be http or https",
      "spec.model.fallbacks[2].endpoint: host \"10.9.9.9\" is not in "
      "allowedEgressHosts/allowedEgressCIDRs",
      "spec.tools[search].upstreamURL: URL \"https://search.example.org/mcp\" must not embed "
      "credentials",
      "tier.jurisdiction: jurisdiction \"US\" is not within [EU EEA]",
  };
  EXPECT_EQ(Findings(CheckAgent(policy, SampleAgent(), &tier)), want);
  // Without a tier nothing is said about the tier.
  for (const auto& v : CheckAgent(policy, SampleAgent(), nullptr)) {
    EXPECT_FALSE(v.field.starts_with("tier")) << v.field;
  }
}

TEST(CheckAgent, Jurisdictions) {
  PolicyFields restricted;
  restricted.allowed_jurisdictions = {"EU"};
  PolicyFields only_own;
  only_own.jurisdiction = "EU";
  AgentFields agent;
  agent.image = "nginx";
  const TierFields eu_de{"eu-de", ""};
  const TierFields none{"", ""};
  EXPECT_TRUE(CheckAgent(Policy(restricted), agent, &eu_de).empty());
  EXPECT_EQ(Findings(CheckAgent(Policy(restricted), agent, &none)),
            Strings{"tier.jurisdiction: trust tier does not declare a jurisdiction; policy "
                    "requires one of [EU]"});
  EXPECT_EQ(CheckAgent(Policy(restricted), agent, &none)[0].code, "jurisdiction-unspecified");
  EXPECT_TRUE(CheckAgent(Policy(only_own), agent, &none).empty());
  EXPECT_TRUE(CheckAgent(Policy(restricted), agent, nullptr).empty());
}

TEST(CheckAgent, EmptyPolicyIsCompliantButStillRejectsMalformedInput) {
  const Policy empty{PolicyFields{}};
  AgentFields agent = SampleAgent();
  agent.fallback_endpoints = {"https://x/"};
  agent.tools = {};
  EXPECT_TRUE(CheckAgent(empty, agent, nullptr).empty());
  agent.image = "";
  EXPECT_EQ(Findings(CheckAgent(empty, agent, nullptr)),
            Strings{"spec.image: empty image reference"});
}

TEST(Policy, AttestationRequirementsAreExactMatches) {
  PolicyFields f;
  f.require_attestation_for = {"confidential", "microvm"};
  const Policy policy(std::move(f));
  EXPECT_TRUE(policy.RequiresAttestationFor("microvm"));
  EXPECT_FALSE(policy.RequiresAttestationFor("MicroVM"));
  EXPECT_FALSE(policy.RequiresAttestationFor(""));
}

TEST(CheckMcpServer, UrlTokenUrlAndJurisdiction) {
  PolicyFields f;
  f.allowed_egress_hosts = {"*.example.org"};
  f.allowed_jurisdictions = {"EU"};
  f.allowed_registries = {"nothing.example"};  // not consulted for servers
  const Policy policy(std::move(f));
  EXPECT_TRUE(CheckMcpServer(policy, {"https://mcp.example.org/", "", "EU-FR"}).empty());
  EXPECT_EQ(CheckMcpServer(policy, {"https://mcp.evil.com/", "ftp://auth.example.org/t", "US"}),
            (Strings{"spec.url: host \"mcp.evil.com\" is not in allowedEgressHosts/allowedEgressCIDRs",
                     "spec.auth.oauth.tokenURL: URL \"ftp://auth.example.org/t\": scheme must be "
                     "http or https",
                     "spec.jurisdiction: \"US\" is not in allowedJurisdictions [EU]"}));
  // An empty server URL is still checked.
  EXPECT_EQ(CheckMcpServer(policy, {"", "", ""}),
            Strings{"spec.url: URL \"\": scheme must be http or https"});
}

TEST(CheckA2APeer, EachUrlWhenSet) {
  PolicyFields f;
  f.allowed_egress_hosts = {"*.example.org"};
  f.allowed_jurisdictions = {"EU"};
  const Policy policy(std::move(f));
  EXPECT_TRUE(CheckA2APeer(policy, {"", "", "", ""}).empty());
  EXPECT_EQ(CheckA2APeer(policy, {"https://peer.example.org/", "https://cards.evil.com/card",
                                  "https://u:p@keys.example.org/jwks", "eu"}),
            (Strings{"spec.cardURL: host \"cards.evil.com\" is not in "
                     "allowedEgressHosts/allowedEgressCIDRs",
                     "spec.cardKeys.jwksURL: URL \"https://keys.example.org/jwks\" must not embed "
                     "credentials"}));
  EXPECT_EQ(CheckA2APeer(policy, {"https://peer.example.org/", "", "", "APAC"}),
            Strings{"spec.jurisdiction: \"APAC\" is not in allowedJurisdictions [EU]"});
}

}  // namespace
}  // namespace sovereignty
