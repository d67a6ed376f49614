// File: options.h
//
// `Options`: the controller options every reconciler receives, built once at
// start-up from the command line and copied by value into each reconciler.
// Reconcilers read these and never the command line.
//
//   op::Options opts;
//   opts.gateway_url = "http://gw.example:8080/";
//   op::Options ready = opts.WithDefaults();  // gateway_url loses the "/"
//
// Nothing here is mutated after start-up; copies are cheap (the two service
// collaborators are shared, immutable pointers).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "operator/session/sandbox_api.h"
#include "support/quantity.h"

namespace op {

// Collaborators that other modules implement; Options only carries them.
class UserTokenVerifier;  // verifies user ID tokens for principal binding
class UsageReporter;      // reports finished sessions' sandbox time

// The product's image repository prefix and the default images.
inline constexpr std::string_view kImageRegistry = "ghcr.io/tavrin/";
std::string DefaultAttestAgentImage();      // ".../tavrin-attest-agent:latest"
std::string DefaultBrowserImage();          // ".../tavrin-browser:latest"
std::string DefaultCodeInterpreterImage();  // ".../tavrin-code-interpreter:latest"

// The in-cluster HTTP address of a service: "http://NAME.NAMESPACE.svc:PORT".
std::string ServiceURL(std::string_view name, std::string_view ns, int port);

inline constexpr std::string_view kDefaultNamespace = "tavrin-system";
inline constexpr std::string_view kDefaultSandboxAPIVersion = "v1beta1";

struct PrincipalOptions {
  std::string binding;  // "off" | "requester" | "trustedCreators"
  std::shared_ptr<const UserTokenVerifier> user_verifier;  // null: no issuer configured
  std::string username_claim;
  std::string groups_claim;
};

struct ProfileOptions {
  std::string browser_image;
  std::string code_interpreter_image;
  support::Quantity workspace_size;

  // Empty images get the product's images; a zero workspace size gets 1Gi.
  ProfileOptions WithDefaults() const;
};

struct SPIREOptions {
  bool enabled = false;
  std::string trust_domain;
};

struct Options {
  std::string gateway_url;        // never ends in "/" after WithDefaults
  std::string gateway_namespace;  // gateway, attestation pods and rendered documents
  std::string attest_url;
  std::string attest_response_public_key;  // PEM text; empty when not configured
  std::string attest_agent_image;
  std::string attest_tsm_host_path;  // empty: no configfs-tsm mount
  std::string warm_pool_namespace;
  std::chrono::nanoseconds default_session_ttl{0};
  std::chrono::nanoseconds token_ttl{0};
  SandboxAPI sandbox;
  PrincipalOptions principal;
  ProfileOptions profiles;
  SPIREOptions spire;
  std::string bootstrap_audience;
  std::int32_t bootstrap_port = 0;
  std::shared_ptr<const UsageReporter> usage_reporter;  // null: reporting disabled

  // A copy with every empty or zero field defaulted; the gateway URL then
  // loses all trailing "/" characters.
  Options WithDefaults() const;
};

}  // namespace op
