/*
 * Defines the operator's command-line flags and turns them into op::Options. Config::Register
 * binds each flag to a Config field, including the PrincipalFlags group. ParseFlags parses the
 * arguments and then runs Validate. Validate parses the workspace size, checks the principal flags
 * and reads the attest response key file. BuildOptions copies fields into op::Options, so it
 * depends on the workspace_size and attest_resp_pub_key values that only Validate fills in.
 */
#include "cmd/tavrin-operator/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/format.h"
#include "support/strings.h"

namespace tavrin_operator {
namespace {

// strerror text with a lower-case first letter, as system error texts read
// inside a message.
std::string ErrnoText(int err) {
  // Only an ASCII capital first letter is lowered; for example, "No such file or directory"
  // becomes "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// The whole file, or an error worded like "open PATH: no such file or directory".
support::Result<std::string> ReadWholeFile(const std::string& path) {
  // The file is opened in binary mode and read in 4096-byte chunks until fread returns 0.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return support::Fail("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // ferror separates a read error from end of file. errno is saved before fclose, which may
  // overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return support::Fail("read " + path + ": " + ErrnoText(err));
  return out;
}

}  // namespace

void PrincipalFlags::Register(support::FlagSet& fs) {
  fs.StringVar(&binding, "principal-binding", "off",
               "Principal-binding admission mode installed with the chart "
               "(off|requester|trustedCreators); recorded in status.principal.verifiedBy and the "
               "tavrin_principal_verified claim.");
  fs.StringVar(&issuer, "user-oidc-issuer", "",
               "OIDC issuer for AgentSession spec.userAssertionRef ID tokens (empty disables "
               "userAssertionRef).");
  fs.StringVar(&audience, "user-oidc-audience", "",
               "Required audience (client id) of user ID tokens.");
  fs.StringVar(&jwks_url, "user-oidc-jwks", "",
               "JWKS URL of the user OIDC issuer (default: discovery).");
  fs.StringVar(&username_claim, "user-oidc-username-claim", "",
               "Claim compared with spec.user (default: email, preferred_username or sub).");
  fs.StringVar(&groups_claim, "user-oidc-groups-claim", "groups",
               "Claim holding the user's groups.");
}

// The binding must be one of three exact, case-sensitive values. An issuer requires an audience,
// while the JWKS URL and claim names are not checked.
support::Status PrincipalFlags::Validate() const {
  if (binding != "off" && binding != "requester" && binding != "trustedCreators") {
    return support::Fail("--principal-binding must be off, requester or trustedCreators");
  }
  if (!issuer.empty() && audience.empty()) {
    return support::Fail("--user-oidc-audience is required with --user-oidc-issuer");
  }
  return support::Ok();
}

// Only the binding and the two claim names are copied; issuer, audience and jwks_url are not part
// of the result.
op::PrincipalOptions PrincipalFlags::Options() const {
  op::PrincipalOptions out;
  out.binding = binding;
  out.username_claim = username_claim;
  out.groups_claim = groups_claim;
  return out;
}

// Defaults that call op functions are computed when the flags are registered, before any argument
// is parsed.
void Config::Register(support::FlagSet& fs) {
  fs.StringVar(&kubeconfig, "kubeconfig", "",
               "Paths to a kubeconfig. Only required if out-of-cluster.");
  fs.StringVar(&metrics_addr, "metrics-bind-address", ":8080",
               "Address the metrics endpoint binds to (0 disables).");
  fs.StringVar(&probe_addr, "health-probe-bind-address", ":8081",
               "Address the health probe endpoint binds to.");
  fs.BoolVar(&leader_elect, "leader-elect", false,
             "Enable leader election for the controller manager.");
  fs.StringVar(&broker_url, "broker-url", op::ServiceURL("tavrin-identity", op::kDefaultNamespace, 8081),
               "Identity broker base URL (POST /v1/token).");
  fs.StringVar(&attest_url, "attest-url", op::ServiceURL("tavrin-attest", op::kDefaultNamespace, 8082),
               "Attestation service base URL (POST /v1/releases).");
  fs.StringVar(&attest_agent_image, "attest-agent-image", op::DefaultAttestAgentImage(),
               "Attest-agent image (init container that redeems attested releases + renewer "
               "sidecar).");
  fs.StringVar(&attest_resp_key_file, "attest-response-pubkey-file", "",
               "PEM Ed25519 public key of tavrin-attest's -response-signing-key; injected into "
               "attest-agent containers so they reject unsigned or forged attest responses.");
  fs.StringVar(&attest_tsm_host_path, "attest-tsm-host-path", "",
               "If set, hostPath mounted at /sys/kernel/config/tsm into the attest-agent "
               "containers (configfs-tsm).");
  fs.StringVar(&gateway_url, "gateway-url", op::ServiceURL("tavrin-gateway", op::kDefaultNamespace, 8080),
               "Gateway URL injected into sandboxes.");
  fs.StringVar(&gateway_namespace, "gateway-namespace", op::kDefaultNamespace,
               "Namespace of gateway/attest pods and the policies/models ConfigMaps.");
  fs.StringVar(&usage_report_url, "usage-report-url", "",
               "Gateway endpoint that receives finished sessions' sandbox time (POST "
               "/v1/usage/sandbox on the gateway); empty disables usage reporting.");
  fs.StringVar(&usage_report_token_file, "usage-report-token-file",
               "/var/run/secrets/tavrin/usage/token",
               "Projected ServiceAccount token (gateway sandboxUsage.audience) presented with usage "
               "reports.");
  fs.StringVar(&warm_pool_namespace, "warmpool-namespace", "default",
               "Default namespace for tier SandboxWarmPools.");
  fs.StringVar(&sandbox_api_version, "sandbox-api-version", op::kDefaultSandboxAPIVersion,
               "agent-sandbox API version (v1beta1 for agent-sandbox >= v1.0, v1alpha1 for <= "
               "v0.5).");
  fs.BoolVar(&watch_sandboxes, "watch-sandboxes", true,
             "Watch upstream Sandbox/SandboxClaim/SandboxWarmPool objects (requires agent-sandbox "
             "CRDs installed).");
  fs.DurationVar(&default_session_ttl, "default-session-ttl", hours(1),
                 "Session TTL when neither the session nor any cap sets one.");
  fs.DurationVar(&token_ttl, "token-ttl", minutes(15),
                 "Maximum lifetime of minted session tokens (refreshed at 80%).");
  fs.StringVar(&shared_mcp_namespaces, "mcpserver-shared-namespaces", "",
               "Comma-separated namespaces whose MCPServers may set shared: true (empty = any "
               "namespace).");
  fs.DurationVar(&credential_resync, "upstream-credential-resync", seconds(60),
                 "How often MCPServer credential Secrets and Agent model apiKeySecretRef Secrets "
                 "are re-read to pick up rotation.");
  fs.StringVar(&model_credentials_dir, "model-credentials-dir", "/var/run/tavrin-model-credentials",
               "Gateway mount path of Secret tavrin-model-credentials; models.json apiKeyFile "
               "paths point into it.");
  fs.StringVar(&browser_image, "browser-image", op::DefaultBrowserImage(),
               "Image of the browser profile sidecars (Chromium + tavrin-egress-relay).");
  fs.StringVar(&code_interpreter_image, "code-interpreter-image", op::DefaultCodeInterpreterImage(),
               "Image of the codeInterpreter profile exec sidecar (tavrin-exec).");
  fs.StringVar(&workspace_size_text, "workspace-size", "1Gi",
               "Default size of the codeInterpreter session workspace PVC.");
  fs.BoolVar(&spire_registration, "spire-workload-registration", false,
             "Label and annotate sandbox pods (tavrin.internal/spiffe, tavrin.internal/spiffe-id) "
             "for a SPIRE ClusterSPIFFEID.");
  fs.StringVar(&spire_trust_domain, "spire-trust-domain", "",
               "Fallback SPIFFE trust domain of sandbox SVIDs (the identity broker's "
               "--trust-domain) for sessions whose SPIFFE ID is not minted yet "
               "(attestation-gated); the minted SPIFFE ID (token subject, tenant trust domain "
               "under F-27) always wins.");
  fs.StringVar(&sandbox_snapshot_api, "sandbox-snapshot-api", "",
               "Upstream pod-snapshot API as group/version used by the SandboxSnapshot strategy "
               "(e.g. podsnapshot.gke.io/v1); empty = VolumeSnapshot only.");
  fs.StringVar(&bootstrap_audience, "bootstrap-audience", "tavrin-bootstrap",
               "Audience warm-pool SandboxTemplates must project their ServiceAccount token for "
               "(identity broker /v1/bootstrap).");
  fs.Float64Var(&kube_qps, "kube-api-qps", 50, "Client-side QPS limit towards the API server.");
  fs.IntVar(&kube_burst, "kube-api-burst", 100, "Client-side burst towards the API server.");
  fs.IntVar(&session_workers, "session-workers", 8,
            "AgentSessions reconciled in parallel (quota admission stays serialized).");
  fs.IntVar(&bootstrap_port, "bootstrap-port", 8083,
            "Identity broker bootstrap port (SandboxClaim-mode NetworkPolicy egress).");
  fs.StringVar(&tenant_trust_domain, "tenant-trust-domain-suffix", "tavrin.local",
               "Default Tenant trust domain is <tenant>.<suffix>.");
  // The principal flags share this flag set, so their names must not clash with the ones above.
  principal.Register(fs);
  fs.StringVar(&leader_election_namespace, "leader-election-namespace", op::kDefaultNamespace,
               "Namespace of the leader-election Lease when running outside a cluster (in a "
               "cluster the operator's own namespace is used).");
}

// Validate changes the config as well as checking it. For example, a --workspace-size of "0" or
// "-1Gi" parses but is rejected because its sign is not positive.
support::Status Config::Validate() {
  support::Result<support::Quantity> size = support::ParseQuantity(workspace_size_text);
  if (!size || size->Sign() <= 0) {
    return support::Fail("--workspace-size: invalid quantity " + support::Quote(workspace_size_text));
  }
  workspace_size = *size;
  RETURN_IF_ERROR(principal.Validate());
  // The key file's content is stored as read; it is not parsed as PEM here.
  if (!attest_resp_key_file.empty()) {
    support::Result<std::string> text = ReadWholeFile(attest_resp_key_file);
    if (!text) return support::Fail(support::Wrap(text.error(), "--attest-response-pubkey-file"));
    attest_resp_pub_key = std::move(*text);
  }
  return support::Ok();
}

op::Options Config::BuildOptions() const {
  op::Options o;
  o.principal = principal.Options();
  o.gateway_url = gateway_url;
  o.gateway_namespace = gateway_namespace;
  o.attest_url = attest_url;
  o.attest_response_public_key = attest_resp_pub_key;
  o.attest_agent_image = attest_agent_image;
  o.attest_tsm_host_path = attest_tsm_host_path;
  o.warm_pool_namespace = warm_pool_namespace;
  o.default_session_ttl = default_session_ttl;
  o.token_ttl = token_ttl;
  // An empty --sandbox-api-version falls back to the default version.
  o.sandbox.version = sandbox_api_version.empty() ? std::string(op::kDefaultSandboxAPIVersion)
                                                  : sandbox_api_version;
  o.profiles.browser_image = browser_image;
  o.profiles.code_interpreter_image = code_interpreter_image;
  o.profiles.workspace_size = workspace_size;
  o.spire.enabled = spire_registration;
  o.spire.trust_domain = spire_trust_domain;
  o.bootstrap_audience = bootstrap_audience;
  // The port is narrowed from int to int32_t without a range check.
  o.bootstrap_port = static_cast<std::int32_t>(bootstrap_port);
  // WithDefaults runs last, after every field above has been copied in.
  return o.WithDefaults();
}

std::vector<std::string> Config::SharedNamespaces() const { return support::SplitCommaList(shared_mcp_namespaces); }

// The flags are registered on the caller's flag set, so that set must not already define these
// names. Parse errors other than a help request get the kFlagSetError reason, which lets a caller
// tell a help request from bad flags. Validation errors keep their own reason.
support::Result<Config> ParseFlags(support::FlagSet& fs, std::span<const std::string> args) {
  Config cfg;
  cfg.Register(fs);
  if (support::Status st = fs.Parse(args); !st) {
    support::Error err = std::move(st).error();
    if (!support::IsHelpRequested(err)) err.reason = std::string(kFlagSetError);
    return support::Fail(std::move(err));
  }
  RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

// This matches only when the version word is the sole argument; with any other argument it is not
// treated as a version query.
bool IsVersionQuery(std::span<const std::string> args) {
  return args.size() == 1 &&
         (args[0] == "--version" || args[0] == "-version" || args[0] == "version");
}

}  // namespace tavrin_operator
