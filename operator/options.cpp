/*
 * Builds the default image names and in-cluster service addresses, and fills every unset field of
 * the operator options with its default. Options::WithDefaults also defaults the profile options
 * through ProfileOptions::WithDefaults. Its order matters: the gateway namespace is settled before
 * the attestation URL that uses it.
 */
#include "operator/options.h"

#include <string>

namespace op {
namespace {

// The registry prefix, then the name, then ":latest".
std::string Image(std::string_view name) {
  std::string out(kImageRegistry);
  out.append(name).append(":latest");
  return out;
}

}  // namespace

std::string DefaultAttestAgentImage() { return Image("tavrin-attest-agent"); }
std::string DefaultBrowserImage() { return Image("tavrin-browser"); }
std::string DefaultCodeInterpreterImage() { return Image("tavrin-code-interpreter"); }

std::string ServiceURL(std::string_view name, std::string_view ns, int port) {
  std::string out = "http://";
  out.append(name).append(".").append(ns).append(".svc:").append(std::to_string(port));
  return out;
}

ProfileOptions ProfileOptions::WithDefaults() const {
  ProfileOptions out = *this;
  if (out.browser_image.empty()) out.browser_image = DefaultBrowserImage();
  if (out.code_interpreter_image.empty()) out.code_interpreter_image = DefaultCodeInterpreterImage();
  if (out.workspace_size.IsZero()) {
    // 1 << 30 = 1073741824 bytes, in binary SI format, which is 1Gi.
    out.workspace_size = support::Quantity::FromValue(std::int64_t{1} << 30,
                                                      support::QuantityFormat::kBinarySI);
  }
  return out;
}

Options Options::WithDefaults() const {
  Options out = *this;
  // This default always uses kDefaultNamespace, even when gateway_namespace is set.
  if (out.gateway_url.empty()) out.gateway_url = ServiceURL("tavrin-gateway", kDefaultNamespace, 8080);
  while (!out.gateway_url.empty() && out.gateway_url.back() == '/') out.gateway_url.pop_back();
  if (out.gateway_namespace.empty()) out.gateway_namespace = std::string(kDefaultNamespace);
  // gateway_namespace is already defaulted here, so the attestation service is looked up in the
  // gateway's namespace.
  if (out.attest_url.empty()) out.attest_url = ServiceURL("tavrin-attest", out.gateway_namespace, 8082);
  if (out.attest_agent_image.empty()) out.attest_agent_image = DefaultAttestAgentImage();
  if (out.warm_pool_namespace.empty()) out.warm_pool_namespace = "default";
  // A zero TTL counts as unset, so it cannot be chosen explicitly.
  if (out.default_session_ttl.count() == 0) out.default_session_ttl = std::chrono::hours(1);
  if (out.token_ttl.count() == 0) out.token_ttl = std::chrono::minutes(15);
  if (out.bootstrap_audience.empty()) out.bootstrap_audience = "tavrin-bootstrap";
  if (out.bootstrap_port == 0) out.bootstrap_port = 8083;
  if (out.sandbox.version.empty()) out.sandbox.version = std::string(kDefaultSandboxAPIVersion);
  out.profiles = out.profiles.WithDefaults();
  return out;
}

}  // namespace op
