// File: config.h
//
// The operator's command line: every flag with its default and help text,
// validation in a fixed order, and the `op::Options` built from it.
//
//   support::FlagSet fs("tavrin-operator");
//   support::Result<Config> cfg = ParseFlags(fs, args);  // args without argv[0]
//   if (!cfg) { print cfg.error().message; exit 2; }
//   op::Options opts = cfg->BuildOptions();
//
// Parse errors of the flag set itself (unknown flag, malformed value, -h)
// come back with the flag set's messages; `IsFlagSetError` tells them apart
// from validation errors so the caller can print the usage for the former.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "operator/options.h"
#include "support/flags.h"
#include "support/quantity.h"
#include "support/result.h"

namespace tavrin_operator {

// The reason of errors that come from the flag set (the usage is printed).
inline constexpr std::string_view kFlagSetError = "FlagSetError";
inline bool IsFlagSetError(const support::Error& e) {
  return e.reason == kFlagSetError || support::IsHelpRequested(e);
}

// The user-principal flags.
struct PrincipalFlags {
  std::string binding;
  std::string issuer;
  std::string audience;
  std::string jwks_url;
  std::string username_claim;
  std::string groups_claim;

  void Register(support::FlagSet& fs);
  support::Status Validate() const;
  // Binding and claims; the verifier is attached by the caller when an
  // issuer is configured.
  op::PrincipalOptions Options() const;
};

// One field per flag.
struct Config {
  std::string kubeconfig;
  std::string metrics_addr;
  std::string probe_addr;
  bool leader_elect = false;
  std::string leader_election_namespace;
  std::string broker_url;
  std::string attest_url;
  std::string attest_agent_image;
  std::string attest_tsm_host_path;
  std::string attest_resp_key_file;
  std::string attest_resp_pub_key;  // the file's contents, read by validation
  std::string gateway_url;
  std::string gateway_namespace;
  std::string usage_report_url;
  std::string usage_report_token_file;
  std::string warm_pool_namespace;
  std::string sandbox_api_version;
  bool watch_sandboxes = true;
  std::chrono::nanoseconds default_session_ttl{0};
  std::chrono::nanoseconds token_ttl{0};
  std::string shared_mcp_namespaces;
  std::chrono::nanoseconds credential_resync{0};
  PrincipalFlags principal;
  std::string browser_image;
  std::string code_interpreter_image;
  std::string workspace_size_text;
  support::Quantity workspace_size;  // parsed by validation
  bool spire_registration = false;
  std::string spire_trust_domain;
  std::string sandbox_snapshot_api;
  std::string tenant_trust_domain;
  std::string bootstrap_audience;
  int bootstrap_port = 0;
  int session_workers = 0;
  double kube_qps = 0;
  int kube_burst = 0;
  std::string model_credentials_dir;

  // Registers every flag on `fs`, in the order of the usage text.
  void Register(support::FlagSet& fs);
  // Checks the parsed values in order and fills the derived fields; the first
  // failure is returned.
  support::Status Validate();

  // The Options record (without the collaborators that need other modules:
  // user token verifier and usage reporter), passed through WithDefaults.
  op::Options BuildOptions() const;
  // mcpserver-shared-namespaces split on ",", trimmed, empty pieces dropped.
  std::vector<std::string> SharedNamespaces() const;
};

// Registers all flags on `fs`, parses `args` and validates.
support::Result<Config> ParseFlags(support::FlagSet& fs, std::span<const std::string> args);

// True when `args` is exactly one of "--version", "-version", "version".
bool IsVersionQuery(std::span<const std::string> args);

}  // namespace tavrin_operator
