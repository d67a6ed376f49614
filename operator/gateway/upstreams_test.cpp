#include "operator/gateway/upstreams.h"

#include <gtest/gtest.h>

#include "devcluster/tls.h"
#include "kube/kinds.h"
#include "operator/compliance/sovereignty_adapter.h"
#include "operator/testing/env.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;

v1::MCPServer Server(std::string ns, std::string name, std::string url = "https://mcp.example.eu/mcp") {
  v1::MCPServer s;
  s.metadata.namespace_ = std::move(ns);
  s.metadata.name = std::move(name);
  s.spec.url = std::move(url);
  return s;
}

v1::Agent AgentWithTools(std::string ns, std::string name, std::vector<v1::ToolSpec> tools) {
  v1::Agent a;
  a.metadata.namespace_ = std::move(ns);
  a.metadata.name = std::move(name);
  a.spec.image = "registry.example.eu/agent:1";
  a.spec.tools = std::move(tools);
  return a;
}

v1::ToolSpec RefTool(std::string name, std::string server, std::string ns = "") {
  v1::ToolSpec t;
  t.name = std::move(name);
  v1::ServerRef r;
  r.name = std::move(server);
  r.namespace_ = std::move(ns);
  t.server_ref = r;
  return t;
}

v1::ToolSpec UrlTool(std::string name, std::string url) {
  v1::ToolSpec t;
  t.name = std::move(name);
  t.upstream_url = std::move(url);
  return t;
}

v1::SecretKeyRef KeyRef(std::string name, std::string key) {
  v1::SecretKeyRef r;
  r.name = std::move(name);
  r.key = std::move(key);
  return r;
}

const devcluster::ServingCerts& Certs() {
  static const devcluster::ServingCerts certs = *devcluster::GenerateServingCerts({});
  return certs;
}

class UpstreamsTest : public ::testing::Test {
 protected:
  void PutSecret(std::string ns, std::string name, std::map<std::string, std::string> data) {
    kube::Secret s;
    s.metadata.namespace_ = std::move(ns);
    s.metadata.name = std::move(name);
    s.data = std::move(data);
    env_.Create(s);
  }
  void PutConfigMap(std::string ns, std::string name, std::map<std::string, std::string> data) {
    kube::ConfigMap c;
    c.metadata.namespace_ = std::move(ns);
    c.metadata.name = std::move(name);
    c.data = std::move(data);
    env_.Create(c);
  }
  UpstreamsResult Render(const std::vector<v1::MCPServer>& servers, const std::vector<v1::Agent>& agents = {},
                         const v1::SovereigntyPolicySpec* policy = nullptr,
                         const std::vector<std::string>& shared = {}) {
    auto r = RenderUpstreams(servers, agents, policy, env_.client(), shared);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *std::move(r) : UpstreamsResult{};
  }

  testenv::Env env_;
};

TEST(ValidUpstreamURL, AcceptsHttpUrlsAndNamesTheFirstProblem) {
  struct Case {
    const char* url;
    const char* want;  // "" = accepted
  };
  const Case cases[] = {
      {"https://mcp.example.eu/mcp", ""},
      {"HTTP://mcp.example.eu:8080", ""},
      {"http://[::1]:9000/x", ""},
      {"ftp://mcp.example.eu", "url scheme must be http or https"},
      {"", "url scheme must be http or https"},
      {"mcp.example.eu/mcp", "url scheme must be http or https"},
      {"http://", "url has no host"},
      {"https:mcp.example.eu", "url has no host"},
      {"https://user@mcp.example.eu", "url must not embed credentials; use spec.auth"},
      {"https://user:pw@mcp.example.eu", "url must not embed credentials; use spec.auth"},
      {"https://mcp.example.eu:99999", "invalid url: invalid port \":99999\" after host"},
      // A user-information fault never shows its text.
      {"https://us^er:s3cr3t@host", "invalid url: invalid user information, host or port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    support::Status st = ValidUpstreamURL(c.url);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      if (std::string_view(c.want).starts_with("invalid url: ")) {
        EXPECT_TRUE(st.error().message.starts_with("invalid url: ")) << st.error().message;
        EXPECT_EQ(st.error().message.find("s3cr3t"), std::string::npos);
      } else {
        EXPECT_EQ(st.error().message, c.want);
      }
    }
  }
}

TEST(HeaderSafe, TrimsAndRefusesEmptyOrControlBytes) {
  struct Case {
    const char* value;
    const char* want;    // the value, or the outcome message
    const char* reason;  // "" when accepted
  };
  const Case cases[] = {
      {"tok-123\n", "tok-123", ""},
      {" \t tok 123 \u00a0\u2028", "tok 123", ""},
      {" \n\t ", "credential is empty", "CredentialsMissing"},
      {"\u3000", "credential is empty", "CredentialsMissing"},
      {"tok\n123", "credential contains control characters", "InvalidCredentials"},
      {"tok\x7f", "credential contains control characters", "InvalidCredentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = HeaderSafe(c.value, "credential");
    if (std::string_view(c.reason).empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsOutcome(r.error()));
      EXPECT_EQ(r.error().reason, c.reason);
      EXPECT_EQ(OutcomeMessage(r.error()), c.want);
      EXPECT_EQ(r.error().message, std::string(c.reason) + ": " + c.want);
    }
  }
}

TEST_F(UpstreamsTest, ResolveAuthCoversEveryTypeAndItsFailures) {
  PutSecret("team", "tok", {{"token", "  bearer-value\n"}, {"blank", " \n"}, {"nl", "a\nb"}, {"id", "client-1"},
                            {"secret", "client-secret-1\n"}});
  PutSecret("team", "pair", {{"tls.crt", Certs().cert_pem}, {"tls.key", Certs().key_pem}});
  PutSecret("team", "mismatch", {{"tls.crt", Certs().cert_pem}, {"tls.key", Certs().ca_key_pem}});
  PutSecret("team", "nokey", {{"tls.crt", Certs().cert_pem}});

  v1::MCPOAuthClientCredentials oauth;
  oauth.token_url = "https://login.example.eu/token";
  oauth.client_id_ref = KeyRef("tok", "id");
  oauth.client_secret_ref = KeyRef("tok", "secret");
  oauth.scopes = {"read", "write"};
  oauth.audience = "aud";
  oauth.resource = "https://mcp.example.eu";

  struct Case {
    std::string name;
    std::function<void(v1::MCPServerAuth&)> set;
    std::string reason;  // "" = resolved
    std::string message;
    std::optional<std::string> type;  // the record's type; none = no record
    std::map<std::string, std::string> credentials;
  };
  const std::string ck = "team.s";
  std::vector<Case> cases = {
      {"none", [](v1::MCPServerAuth& a) { a.type = "none"; }, "", "", std::nullopt, {}},
      {"empty type", [](v1::MCPServerAuth&) {}, "", "", std::nullopt, {}},
      {"bearer",
       [](v1::MCPServerAuth& a) {
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("tok", "token");
       },
       "", "", "bearerSecret", {{ck + ".token", "bearer-value"}}},
      {"bearer without ref", [](v1::MCPServerAuth& a) { a.type = "bearerSecret"; }, "InvalidSpec",
       "bearerSecret requires secretRef", std::nullopt, {}},
      {"header without ref or name", [](v1::MCPServerAuth& a) { a.type = "headerSecret"; }, "InvalidSpec",
       "headerSecret requires secretRef", std::nullopt, {}},
      {"header without name",
       [](v1::MCPServerAuth& a) {
         a.type = "headerSecret";
         a.secret_ref = KeyRef("tok", "token");
       },
       "InvalidSpec", "headerSecret requires headerName", std::nullopt, {}},
      {"header",
       [](v1::MCPServerAuth& a) {
         a.type = "headerSecret";
         a.secret_ref = KeyRef("tok", "token");
         a.header_name = "X-Api-Key";
       },
       "", "", "headerSecret", {{ck + ".token", "bearer-value"}}},
      {"missing secret",
       [](v1::MCPServerAuth& a) {
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("gone", "token");
       },
       "CredentialsMissing", "Secret team/gone not found", std::nullopt, {}},
      {"missing key",
       [](v1::MCPServerAuth& a) {
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("tok", "to\"ken");
       },
       "CredentialsMissing", "Secret team/tok has no key \"to\\\"ken\"", std::nullopt, {}},
      {"blank value",
       [](v1::MCPServerAuth& a) {
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("tok", "blank");
       },
       "CredentialsMissing", "credential is empty", std::nullopt, {}},
      {"embedded newline",
       [](v1::MCPServerAuth& a) {
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("tok", "nl");
       },
       "InvalidCredentials", "credential contains control characters", std::nullopt, {}},
      {"mtls",
       [](v1::MCPServerAuth& a) {
         a.type = "mtls";
         a.mtls = v1::MCPMTLS{v1::SecretRef{"pair"}};
       },
       "", "", "mtls", {{ck + ".tls.crt", Certs().cert_pem}, {ck + ".tls.key", Certs().key_pem}}},
      {"mtls without ref", [](v1::MCPServerAuth& a) { a.type = "mtls"; }, "InvalidSpec",
       "mtls requires mtls.certSecretRef", std::nullopt, {}},
      {"mtls mismatch",
       [](v1::MCPServerAuth& a) {
         a.type = "mtls";
         a.mtls = v1::MCPMTLS{v1::SecretRef{"mismatch"}};
       },
       "InvalidCredentials", "client certificate: private key does not match public key", std::nullopt, {}},
      {"mtls without key",
       [](v1::MCPServerAuth& a) {
         a.type = "mtls";
         a.mtls = v1::MCPMTLS{v1::SecretRef{"nokey"}};
       },
       "CredentialsMissing", "Secret team/nokey has no key \"tls.key\"", std::nullopt, {}},
      {"token exchange",
       [](v1::MCPServerAuth& a) {
         a.type = "tokenExchange";
         a.token_exchange = v1::MCPTokenExchange{"mcp-aud"};
       },
       "", "", "tokenExchange", {}},
      {"token exchange without audience",
       [](v1::MCPServerAuth& a) {
         a.type = "tokenExchange";
         a.token_exchange = v1::MCPTokenExchange{};
       },
       "InvalidSpec", "tokenExchange requires tokenExchange.audience", std::nullopt, {}},
      {"oauth",
       [&](v1::MCPServerAuth& a) {
         a.type = "oauthClientCredentials";
         a.oauth = oauth;
       },
       "", "", "oauthClientCredentials", {{ck + ".clientId", "client-1"}, {ck + ".clientSecret", "client-secret-1"}}},
      {"oauth without block", [](v1::MCPServerAuth& a) { a.type = "oauthClientCredentials"; }, "InvalidSpec",
       "oauthClientCredentials requires oauth", std::nullopt, {}},
      {"oauth bad token url",
       [&](v1::MCPServerAuth& a) {
         a.type = "oauthClientCredentials";
         a.oauth = oauth;
         a.oauth->token_url = "ftp://login";
       },
       "InvalidSpec", "oauth.tokenURL: url scheme must be http or https", std::nullopt, {}},
      {"oauth missing secret key",
       [&](v1::MCPServerAuth& a) {
         a.type = "oauthClientCredentials";
         a.oauth = oauth;
         a.oauth->client_secret_ref.key = "nope";
       },
       "CredentialsMissing", "Secret team/tok has no key \"nope\"", std::nullopt, {}},
      {"unknown type", [](v1::MCPServerAuth& a) { a.type = "BearerSecret"; }, "InvalidSpec",
       "unsupported auth type BearerSecret", std::nullopt, {}},
      {"per-user without provider",
       [](v1::MCPServerAuth& a) {
         a.per_user = true;
       },
       "InvalidSpec", "auth.perUser requires auth.provider", std::nullopt, {}},
      {"per-user bearer",
       [](v1::MCPServerAuth& a) {
         a.per_user = true;
         a.provider = "github";
         a.type = "bearerSecret";
         a.secret_ref = KeyRef("tok", "token");
       },
       "InvalidSpec", "auth.perUser combines only with type none or mtls", std::nullopt, {}},
      {"per-user none",
       [](v1::MCPServerAuth& a) {
         a.per_user = true;
         a.provider = "github";
       },
       "", "", "none", {}},
      {"per-user mtls",
       [](v1::MCPServerAuth& a) {
         a.per_user = true;
         a.provider = "github";
         a.type = "mtls";
         a.mtls = v1::MCPMTLS{v1::SecretRef{"pair"}};
       },
       "", "", "mtls", {{ck + ".tls.crt", Certs().cert_pem}, {ck + ".tls.key", Certs().key_pem}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MCPServer s = Server("team", "s");
    s.spec.auth.emplace();
    c.set(*s.spec.auth);
    auto r = ResolveAuth(env_.client(), s);
    if (!c.reason.empty()) {
      ASSERT_FALSE(r);
      ASSERT_TRUE(IsOutcome(r.error())) << r.error().message;
      EXPECT_EQ(r.error().reason, c.reason);
      EXPECT_EQ(OutcomeMessage(r.error()), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->auth.has_value(), c.type.has_value());
    if (r->auth && c.type) {
      EXPECT_EQ(r->auth->type, *c.type);
    }
    EXPECT_EQ(r->credentials, c.credentials);
  }
  // No spec.auth at all: nothing.
  auto none = ResolveAuth(env_.client(), Server("team", "s"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->auth);
}

TEST_F(UpstreamsTest, ResolveCAReadsTheBundleAsStored) {
  const std::string bundle = "# corporate roots\n" + Certs().ca_pem + "trailing text\n";
  PutConfigMap("team", "ca", {{"ca.crt", bundle}, {"junk", "not a certificate"},
                              {"bad-block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}});
  struct Case {
    const char* cm;
    const char* key;
    const char* want;  // the text, or the outcome message
    bool ok;
  };
  const Case cases[] = {
      {"ca", "ca.crt", "", true},
      {"gone", "ca.crt", "ConfigMap team/gone not found", false},
      {"ca", "other", "ConfigMap team/ca has no key \"other\"", false},
      {"ca", "junk", "ConfigMap team/ca key \"junk\" holds no PEM certificate", false},
      {"ca", "bad-block", "ConfigMap team/ca key \"bad-block\" holds no PEM certificate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cm) + "/" + c.key);
    v1::MCPServer s = Server("team", "s");
    v1::ConfigMapKeyRef ref;
    ref.name = c.cm;
    ref.key = c.key;
    s.spec.ca_bundle_ref = ref;
    auto r = ResolveCA(env_.client(), s);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, bundle);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().reason, "CABundleMissing");
      EXPECT_EQ(OutcomeMessage(r.error()), c.want);
    }
  }
  auto none = ResolveCA(env_.client(), Server("team", "s"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(UpstreamsTest, EmptyInputsGiveTheEmptyDocument) {
  const UpstreamsResult r = Render({});
  EXPECT_EQ(r.data, R"({"bindings":{},"servers":{}})");
  EXPECT_TRUE(r.credentials.empty());
  EXPECT_TRUE(r.outcomes.empty());
}

TEST_F(UpstreamsTest, RendersServersBindingsAndAgentWebByteExact) {
  PutSecret("team", "tok", {{"token", "tok-1\n"}});
  PutConfigMap("team", "ca", {{"ca.crt", Certs().ca_pem}});

  v1::MCPServer full = Server("team", "search", "https://search.example.eu/mcp?a=<b>&c");
  full.spec.auth.emplace();
  full.spec.auth->type = "bearerSecret";
  full.spec.auth->secret_ref = KeyRef("tok", "token");
  v1::ConfigMapKeyRef ca;
  ca.name = "ca";
  ca.key = "ca.crt";
  full.spec.ca_bundle_ref = ca;
  full.spec.data_class = "confidential";
  full.spec.dlp_profile = "strict";
  full.spec.jurisdiction = "EU";
  full.spec.shared = true;
  full.spec.allowed_namespaces = {"team-c", "", "team-b", "team-c"};
  v1::MCPToolPins pins;
  pins.mode = "enforce";
  pins.allow_unpinned = true;
  pins.pins = {{"search", "sha256:b"}, {"fetch", "sha256:a"}};
  full.spec.tool_pins = pins;
  full.spec.protocol_versions = {"2025-06-18", "2025-03-26"};
  full.spec.timeout_seconds = 30;
  v1::MCPToolLabels labels;
  labels.taints = {"web"};
  full.spec.tool_labels = {{"search", labels}, {"ask", v1::MCPToolLabels{}}};
  full.spec.transport = "streamable-http";

  v1::MCPServer plain = Server("other", "calc", "http://calc.other:8080");

  v1::Agent a = AgentWithTools("team", "a",
                               {RefTool("search", "search"), RefTool("calc", "calc", "other"),
                                UrlTool("weather", "https://weather.example.eu/mcp"), v1::ToolSpec{"local", "", {}},
                                RefTool("both", "search")});
  a.spec.tools[4].upstream_url = "https://ignored.example.eu";
  a.spec.web = v1::WebSpec{{"example.eu"}, {"bad.example"}};
  a.spec.profile = "browser";
  v1::Agent b = AgentWithTools("team-b", "b", {RefTool("s", "search", "team")});
  b.spec.profile = "default";
  v1::Agent c = AgentWithTools("team", "c", {});
  c.spec.web = v1::WebSpec{};

  const UpstreamsResult r = Render({plain, full}, {c, b, a});
  EXPECT_EQ(r.data,
            R"({"agentWeb":{"team/a":{"allowedDomains":["example.eu"],"deniedDomains":["bad.example"],"profile":"browser"},"team/c":{}},)"
            R"("bindings":{"team-b/b/s":"team/search","team/a/both":"team/search","team/a/search":"team/search","team/a/weather":"team/a-weather"},)"
            R"("servers":{"other/calc":{"dataClass":"internal","namespaces":["other"],"trust":"untrusted","url":"http://calc.other:8080"},)"
            R"("team/a-weather":{"implicit":true,"namespaces":["team"],"trust":"untrusted","url":"https://weather.example.eu/mcp"},)"
            R"("team/search":{"auth":{"credentialKey":"team.search","type":"bearerSecret"},"caPEM":)" +
                nlohmann::json(Certs().ca_pem).dump() +
                R"(,"dataClass":"confidential","dlpProfile":"strict","jurisdiction":"EU","namespaces":["team","team-b","team-c"],)"
                R"("pins":{"allowUnpinned":true,"mode":"enforce","pins":{"fetch":"sha256:a","search":"sha256:b"}},)"
                R"("protocolVersions":["2025-06-18","2025-03-26"],"timeoutSeconds":30,)"
                R"("toolLabels":{"ask":{},"search":{"taints":["web"]}},"trust":"untrusted","url":"https://search.example.eu/mcp?a=<b>&c"}}})");
  EXPECT_EQ(r.credentials, (std::map<std::string, std::string>{{"team.search.token", "tok-1"}}));
  EXPECT_EQ(r.skipped, std::vector<std::string>{"team/a/calc: MCPServer other/calc is not shared with namespace team"});
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_TRUE(r.outcomes.at("team/search").published);
  EXPECT_EQ(r.outcomes.at("team/search").message, "published to tavrin-upstreams as team/search");
  EXPECT_FALSE(r.outcomes.at("team/search").policy_present);
}

TEST_F(UpstreamsTest, ExcludedServersGetTheirReasons) {
  v1::MCPServer reserved = Server("team", "tavrin-web");
  v1::MCPServer ftp = Server("team", "ftp", "ftp://files.example.eu");
  v1::MCPServer creds = Server("team", "creds", "https://u:pw@mcp.example.eu");
  v1::MCPServer shared_b = Server("team-b", "shared");
  shared_b.spec.shared = true;
  v1::MCPServer private_b = Server("team-b", "private");
  v1::MCPServer shared_a = Server("team-a", "shared");
  shared_a.spec.shared = true;
  v1::MCPServer no_secret = Server("team", "nosecret");
  no_secret.spec.auth.emplace();
  no_secret.spec.auth->type = "bearerSecret";
  no_secret.spec.auth->secret_ref = KeyRef("missing", "token");
  v1::MCPServer deleting = Server("team", "deleting");
  deleting.metadata.deletion_timestamp = "2027-01-01T00:00:00Z";

  const UpstreamsResult r = Render({reserved, ftp, creds, shared_b, private_b, shared_a, no_secret, deleting}, {},
                                   nullptr, {"team-a"});
  struct Want {
    const char* key;
    bool published;
    const char* reason;
    const char* message;
  };
  const Want wants[] = {
      {"team/tavrin-web", false, "ReservedName", "name tavrin-web is reserved for a server built into the gateway"},
      {"team/ftp", false, "InvalidSpec", "spec.url: url scheme must be http or https"},
      {"team/creds", false, "InvalidSpec", "spec.url: url must not embed credentials; use spec.auth"},
      {"team-b/shared", false, "SharingNotPermitted",
       "namespace team-b may not publish shared MCPServers (operator --mcpserver-shared-namespaces)"},
      {"team-b/private", true, "Published", "published to tavrin-upstreams as team-b/private"},
      {"team-a/shared", true, "Published", "published to tavrin-upstreams as team-a/shared"},
      {"team/nosecret", false, "CredentialsMissing", "Secret team/missing not found"},
  };
  EXPECT_EQ(r.outcomes.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(r.outcomes.contains(w.key));
    const ServerOutcome& o = r.outcomes.at(w.key);
    EXPECT_EQ(o.published, w.published);
    EXPECT_EQ(o.reason, w.reason);
    EXPECT_EQ(o.message, w.message);
  }
  EXPECT_EQ(r.data,
            R"({"bindings":{},"servers":{"team-a/shared":{"dataClass":"internal","namespaces":["team-a"],"trust":"untrusted","url":"https://mcp.example.eu/mcp"},)"
            R"("team-b/private":{"dataClass":"internal","namespaces":["team-b"],"trust":"untrusted","url":"https://mcp.example.eu/mcp"}}})");
}

TEST_F(UpstreamsTest, SovereigntyEnforceExcludesAndAuditPublishesWithViolations) {
  v1::MCPServer off = Server("team", "off", "https://mcp.example.com/mcp");
  v1::MCPServer on = Server("team", "on", "https://mcp.example.eu/mcp");
  v1::Agent a = AgentWithTools("team", "a",
                               {UrlTool("out", "https://tools.example.com/x"), UrlTool("in", "https://tools.example.eu/x"),
                                UrlTool("bad", "gopher://x"), RefTool("off", "off")});
  v1::SovereigntyPolicySpec policy;
  policy.allowed_egress_hosts = {"*.example.eu"};
  policy.enforcement = "enforce";
  const std::vector<std::string> found = op::compliance::CheckMCPServerSovereignty(&policy, &off.spec);
  ASSERT_FALSE(found.empty());

  UpstreamsResult r = Render({off, on}, {a}, &policy);
  EXPECT_EQ(r.outcomes.at("team/off").reason, "SovereigntyViolation");
  EXPECT_EQ(r.outcomes.at("team/off").sovereignty_violations, found);
  EXPECT_TRUE(r.outcomes.at("team/off").policy_present);
  EXPECT_TRUE(r.outcomes.at("team/on").published);
  EXPECT_TRUE(r.outcomes.at("team/on").sovereignty_violations.empty());
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "team/a/out: upstreamURL violates the SovereigntyPolicy",
                           "team/a/bad: upstreamURL: url scheme must be http or https",
                           "team/a/off: MCPServer team/off is not published",
                       }));

  policy.enforcement = "audit";
  r = Render({off, on}, {a}, &policy);
  EXPECT_TRUE(r.outcomes.at("team/off").published);
  EXPECT_EQ(r.outcomes.at("team/off").sovereignty_violations, found);
  EXPECT_EQ(r.skipped, std::vector<std::string>{"team/a/bad: upstreamURL: url scheme must be http or https"});
}

TEST_F(UpstreamsTest, ImplicitServersCollideAndAreNeverBindableByRef) {
  v1::MCPServer taken = Server("ns", "a-t");
  v1::Agent a = AgentWithTools("ns", "a", {UrlTool("t", "https://t.example.eu"), UrlTool("u", "https://u.example.eu")});
  v1::Agent b = AgentWithTools("ns", "b", {RefTool("x", "a-u")});
  // An agent whose implicit key equals one made earlier in this pass.
  v1::Agent a2 = AgentWithTools("ns", "a-u", {});
  const UpstreamsResult r = Render({taken}, {b, a, a2});
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "ns/a/t: implicit server ns/a-t collides with an existing server",
                           "ns/b/x: MCPServer ns/a-u is not published",
                       }));
  EXPECT_NE(r.data.find(R"("ns/a/u":"ns/a-u")"), std::string::npos) << r.data;
}

TEST_F(UpstreamsTest, AReadErrorOtherThanNotFoundEndsTheRender) {
  v1::MCPServer s = Server("team", "s");
  s.spec.auth.emplace();
  s.spec.auth->type = "bearerSecret";
  s.spec.auth->secret_ref = KeyRef("tok", "token");
  env_.FailCalls(testenv::Calls("get", "secrets").In("team"), testenv::ServerError("forbidden for now"));
  auto r = RenderUpstreams({s}, {}, nullptr, env_.client(), {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsOutcome(r.error()));
  EXPECT_NE(r.error().message.find("forbidden for now"), std::string::npos);
}

}  // namespace
}  // namespace op::gateway
