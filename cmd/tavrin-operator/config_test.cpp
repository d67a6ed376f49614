/*
 * Tests the operator's command-line handling end to end through ParseFlags, building a fresh
 * FlagSet for each parse so no test sees flags registered by another. The tests pin four things.
 * First, the order of the validation checks and their exact messages, which must not be marked as
 * flag-set errors. Second, the default and usage text of each flag. Third, how BuildOptions and
 * WithDefaults derive op::Options from the parsed values. Fourth, how the shared-namespaces list
 * is split and when an argument list counts as a version query.
 */
#include "cmd/tavrin-operator/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tavrin_operator {
namespace {

// A new flag set on every call keeps registrations from piling up across cases; `args` excludes
// argv[0], as ParseFlags expects.
support::Result<Config> Parse(std::vector<std::string> args) {
  support::FlagSet fs("tavrin-operator");
  return ParseFlags(fs, args);
}

// Single-flag cases pin each message. The two-flag cases pin the check order: workspace size
// before principal binding, binding before the issuer/audience pair, and that pair before reading
// the public key file. "Requester" shows the binding match is case-sensitive.
TEST(ParseFlags, ValidationMessagesInOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    // A non-empty value is compared with the whole error message.
    std::string want;  // empty: accepted
  } cases[] = {
      {"zero workspace", {"--workspace-size=0"}, R"(--workspace-size: invalid quantity "0")"},
      {"negative workspace", {"--workspace-size=-1Gi"}, R"(--workspace-size: invalid quantity "-1Gi")"},
      {"garbage workspace", {"--workspace-size", "lots"}, R"(--workspace-size: invalid quantity "lots")"},
      {"empty workspace", {"--workspace-size="}, R"(--workspace-size: invalid quantity "")"},
      {"workspace 512Mi", {"--workspace-size=512Mi"}, ""},
      {"binding wrong case", {"--principal-binding=Requester"},
       "--principal-binding must be off, requester or trustedCreators"},
      {"binding requester", {"--principal-binding=requester"}, ""},
      {"binding trustedCreators", {"-principal-binding", "trustedCreators"}, ""},
      {"issuer without audience", {"--user-oidc-issuer=https://idp.example"},
       "--user-oidc-audience is required with --user-oidc-issuer"},
      {"issuer and audience", {"--user-oidc-issuer=https://idp.example", "--user-oidc-audience=x"}, ""},
      {"workspace checked before binding", {"--principal-binding=x", "--workspace-size=0"},
       R"(--workspace-size: invalid quantity "0")"},
      {"binding checked before issuer", {"--user-oidc-issuer=i", "--principal-binding=x"},
       "--principal-binding must be off, requester or trustedCreators"},
      {"missing key file", {"--attest-response-pubkey-file=/nonexistent/key.pem"},
       "--attest-response-pubkey-file: open /nonexistent/key.pem: no such file or directory"},
      {"issuer checked before key file",
       {"--attest-response-pubkey-file=/nonexistent/key.pem", "--user-oidc-issuer=i"},
       "--user-oidc-audience is required with --user-oidc-issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Result<Config> cfg = Parse(c.args);
    if (c.want.empty()) {
      // gtest builds the streamed message only when the expectation fails, that is when cfg holds
      // an error, so error() is read only then.
      EXPECT_TRUE(cfg) << cfg.error().message;
    } else {
      // ASSERT returns from the whole test, so a case that wrongly succeeds ends the loop instead
      // of reading error() from a success.
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, c.want);
      // A validation failure marked as a flag-set error would make main print the usage after the
      // message.
      EXPECT_FALSE(IsFlagSetError(cfg.error()));
    }
  }
}

// These failures come from the flag set, not from validation: an unknown flag, malformed int and
// duration values, and a missing argument. The messages use the single-dash spelling whatever the
// user typed.
TEST(ParseFlags, FlagSetErrorsAreMarkedForUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"--session-workers=many"}, R"(invalid value "many" for flag -session-workers: parse error)"},
      {{"--token-ttl=soon"}, R"(invalid value "soon" for flag -token-ttl: parse error)"},
      {{"--gateway-url"}, "flag needs an argument: -gateway-url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    support::Result<Config> cfg = Parse(c.args);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(IsFlagSetError(cfg.error()));
    // Only a prefix of the message is compared, so any text after it is not pinned.
    EXPECT_EQ(cfg.error().message.substr(0, c.want.size()), c.want);
  }
  // -h also comes back as an error, recognised by IsHelpRequested; main prints the usage for it
  // and exits 0.
  support::Result<Config> help = Parse({"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(support::IsHelpRequested(help.error()));
}

// Defaults are checked as the strings the flag set records, where durations render as "1h0m0s" and
// quantities as "1Gi", and also as the parsed fields they produce.
TEST(ParseFlags, DefaultsOfEveryFlag) {
  support::FlagSet fs("tavrin-operator");
  // An empty argument list must validate on the defaults alone, e.g. "1Gi" parses as a quantity
  // and binding "off" is accepted.
  support::Result<Config> cfg = ParseFlags(fs, {});
  ASSERT_TRUE(cfg) << cfg.error().message;
  const std::pair<std::string_view, std::string_view> defaults[] = {
      {"metrics-bind-address", ":8080"},
      {"health-probe-bind-address", ":8081"},
      {"leader-elect", "false"},
      {"leader-election-namespace", "tavrin-system"},
      {"broker-url", "http://tavrin-identity.tavrin-system.svc:8081"},
      {"attest-url", "http://tavrin-attest.tavrin-system.svc:8082"},
      {"attest-agent-image", "ghcr.io/tavrin/tavrin-attest-agent:latest"},
      {"attest-response-pubkey-file", ""},
      {"attest-tsm-host-path", ""},
      {"gateway-url", "http://tavrin-gateway.tavrin-system.svc:8080"},
      {"gateway-namespace", "tavrin-system"},
      {"usage-report-url", ""},
      {"usage-report-token-file", "/var/run/secrets/tavrin/usage/token"},
      {"warmpool-namespace", "default"},
      {"sandbox-api-version", "v1beta1"},
      {"watch-sandboxes", "true"},
      {"default-session-ttl", "1h0m0s"},
      {"token-ttl", "15m0s"},
      {"mcpserver-shared-namespaces", ""},
      {"upstream-credential-resync", "1m0s"},
      {"model-credentials-dir", "/var/run/tavrin-model-credentials"},
      {"browser-image", "ghcr.io/tavrin/tavrin-browser:latest"},
      {"code-interpreter-image", "ghcr.io/tavrin/tavrin-code-interpreter:latest"},
      {"workspace-size", "1Gi"},
      {"spire-workload-registration", "false"},
      {"spire-trust-domain", ""},
      {"sandbox-snapshot-api", ""},
      {"bootstrap-audience", "tavrin-bootstrap"},
      {"kube-api-qps", "50"},
      {"kube-api-burst", "100"},
      {"session-workers", "8"},
      {"bootstrap-port", "8083"},
      {"tenant-trust-domain-suffix", "tavrin.local"},
      {"principal-binding", "off"},
      {"user-oidc-issuer", ""},
      {"user-oidc-audience", ""},
      {"user-oidc-jwks", ""},
      {"user-oidc-username-claim", ""},
      {"user-oidc-groups-claim", "groups"},
  };
  for (const auto& [name, value] : defaults) {
    SCOPED_TRACE(name);
    const support::Flag* f = fs.Lookup(name);
    // ASSERT ends the test at the first unregistered name, before f is dereferenced.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->default_value, value);
  }
  EXPECT_EQ(fs.Lookup("metrics-bind-address")->usage,
            "Address the metrics endpoint binds to (0 disables).");
  EXPECT_EQ(fs.Lookup("principal-binding")->usage,
            "Principal-binding admission mode installed with the chart "
            "(off|requester|trustedCreators); recorded in status.principal.verifiedBy and the "
            "tavrin_principal_verified claim.");
  EXPECT_EQ(cfg->session_workers, 8);
  EXPECT_DOUBLE_EQ(cfg->kube_qps, 50);
  // workspace_size is filled by validation from the text flag, so this shows the default went
  // through Quantity parsing.
  EXPECT_EQ(cfg->workspace_size.String(), "1Gi");
}

// The key file's contents are taken verbatim, not parsed as PEM, so text that is not a real key
// still passes validation and reaches the options unchanged.
TEST(ParseFlags, ReadsThePublicKeyFileUnparsed) {
  const std::string path = ::testing::TempDir() + "/attest-pub.pem";
  {
    std::ofstream out(path);
    out << "-----BEGIN PUBLIC KEY-----\nnot really a key\n-----END PUBLIC KEY-----\n";
  }
  support::Result<Config> cfg = Parse({"--attest-response-pubkey-file=" + path});
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->BuildOptions().attest_response_public_key,
            "-----BEGIN PUBLIC KEY-----\nnot really a key\n-----END PUBLIC KEY-----\n");
  // The file is removed only if the assertions above pass.
  std::remove(path.c_str());
}

TEST(Config, BuildOptions) {
  support::Result<Config> cfg =
      Parse({"--gateway-url=http://gw.example:8080///", "--sandbox-api-version=",
             "--gateway-namespace=gw", "--attest-url=", "--workspace-size=512Mi",
             "--principal-binding=requester", "--user-oidc-username-claim=email",
             "--spire-workload-registration", "--spire-trust-domain=td", "--bootstrap-port=9000",
             "--token-ttl=5m"});
  ASSERT_TRUE(cfg) << cfg.error().message;
  const op::Options o = cfg->BuildOptions();
  EXPECT_EQ(o.gateway_url, "http://gw.example:8080");
  EXPECT_EQ(o.sandbox.version, "v1beta1");
  EXPECT_EQ(o.gateway_namespace, "gw");
  EXPECT_EQ(o.attest_url, "http://tavrin-attest.gw.svc:8082");  // follows the gateway namespace
  EXPECT_EQ(o.profiles.workspace_size.String(), "512Mi");
  EXPECT_EQ(o.profiles.browser_image, "ghcr.io/tavrin/tavrin-browser:latest");
  EXPECT_EQ(o.principal.binding, "requester");
  EXPECT_EQ(o.principal.username_claim, "email");
  EXPECT_EQ(o.principal.groups_claim, "groups");
  EXPECT_EQ(o.principal.user_verifier, nullptr);
  EXPECT_TRUE(o.spire.enabled);
  EXPECT_EQ(o.spire.trust_domain, "td");
  EXPECT_EQ(o.bootstrap_port, 9000);
  EXPECT_EQ(o.token_ttl, std::chrono::minutes(5));
  EXPECT_EQ(o.default_session_ttl, std::chrono::hours(1));
  EXPECT_EQ(o.usage_reporter, nullptr);
}

// Applied to an empty record, WithDefaults yields the same values as the flag defaults.
TEST(Options, WithDefaultsFillsEveryEmptyField) {
  const op::Options o = op::Options().WithDefaults();
  EXPECT_EQ(o.gateway_url, "http://tavrin-gateway.tavrin-system.svc:8080");
  EXPECT_EQ(o.gateway_namespace, "tavrin-system");
  EXPECT_EQ(o.attest_url, "http://tavrin-attest.tavrin-system.svc:8082");
  EXPECT_EQ(o.attest_agent_image, "ghcr.io/tavrin/tavrin-attest-agent:latest");
  EXPECT_EQ(o.warm_pool_namespace, "default");
  EXPECT_EQ(o.default_session_ttl, std::chrono::hours(1));
  EXPECT_EQ(o.token_ttl, std::chrono::minutes(15));
  EXPECT_EQ(o.bootstrap_audience, "tavrin-bootstrap");
  EXPECT_EQ(o.bootstrap_port, 8083);
  EXPECT_EQ(o.sandbox.version, "v1beta1");
  EXPECT_EQ(o.profiles.code_interpreter_image, "ghcr.io/tavrin/tavrin-code-interpreter:latest");
  EXPECT_EQ(o.profiles.workspace_size.String(), "1Gi");
  EXPECT_EQ(o.attest_tsm_host_path, "");  // empty means no mount: not defaulted
}

// The value is split on commas, trimmed, and empty pieces are dropped, so ",," and "" both give an
// empty list.
TEST(Config, SharedNamespaces) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" team-a , ,team-b,", {"team-a", "team-b"}},
      {"x", {"x"}},
      {",,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Config cfg;
    cfg.shared_mcp_namespaces = c.value;
    EXPECT_EQ(cfg.SharedNamespaces(), c.want);
  }
}

// Only a single argument counts. Any extra argument, in either position, disqualifies it, and a
// triple dash is not accepted.
TEST(IsVersionQuery, OnlyAsTheSingleArgument) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(IsVersionQuery(Args{"version"}));
  EXPECT_TRUE(IsVersionQuery(Args{"--version"}));
  EXPECT_TRUE(IsVersionQuery(Args{"-version"}));
  EXPECT_FALSE(IsVersionQuery(Args{"version", "--leader-elect"}));
  EXPECT_FALSE(IsVersionQuery(Args{"--leader-elect", "version"}));
  EXPECT_FALSE(IsVersionQuery(Args{}));
  EXPECT_FALSE(IsVersionQuery(Args{"---version"}));
}

}  // namespace
}  // namespace tavrin_operator
