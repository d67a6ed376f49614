// File: minter.h
//
// Session tokens from the identity broker. A direct-mode session's sandbox
// acts towards the gateway with a short-lived token; the session reconciler
// asks a `TokenMinter` for it and stores it in the session's token Secret.
// `HTTPTokenMinter` is the broker's HTTP API:
//
//   POST <base>/v1/token   {"namespace":..., "agent":..., "session":..., "user":...,
//                           "scopes":[...], "tier":..., "ttlSeconds":600, ...}
//   200/201                {"token":"...", "expiresAt":"2026-...Z", "spiffeId":"spiffe://..."}
//
//   auto minter = op::session::HTTPTokenMinter::New(opts);   // opts.base_url, .bearer_token
//   support::Result<op::session::TokenResponse> t = (*minter)->Mint(ctx, req);
//
// Failures are errors prefixed "identity broker: " (not sent, body not read,
// body not decoded, an empty token, another status code). A decoding error
// never quotes the body: it may hold a token. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "kube/context.h"
#include "support/result.h"

namespace op::session {

// The overall timeout of one call to the identity broker or the attestation
// service, and the most of an answer's body that is read.
inline constexpr std::chrono::milliseconds kServiceTimeout{10000};
inline constexpr std::size_t kMaxServiceResponseBytes = std::size_t{1} << 20;

// What the broker mints a token for. The JSON body of the mint call has
// these members in this order; the last five are left out when empty,
// "scopes" is [] when empty.
struct TokenRequest {
  std::string namespace_;
  std::string agent;
  std::string session;
  std::string user;
  std::vector<std::string> scopes;
  std::string tier;
  std::int64_t ttl_seconds = 0;  // requested lifetime, whole seconds
  std::vector<std::string> groups;
  std::string principal_verified;  // empty when the principal is unverified
  std::string parent_session;
  std::string fork_root;
  std::vector<std::string> inherited_taints;

  bool operator==(const TokenRequest&) const = default;
};

// The JSON text of the mint call's body.
std::string EncodeTokenRequest(const TokenRequest& req);

struct TokenResponse {
  std::string token;
  std::optional<std::chrono::sys_seconds> expires_at;  // absent when the broker sent none
  std::string spiffe_id;

  bool operator==(const TokenResponse&) const = default;
};

// Reads a mint answer's body: a JSON object whose "token" and "spiffeId" are
// strings and whose "expiresAt" is an RFC 3339 time (or null or absent);
// other members are ignored. The error never quotes the body.
support::Result<TokenResponse> DecodeTokenResponse(std::string_view body);

class TokenMinter {
 public:
  virtual ~TokenMinter() = default;
  // A token for `req`; an error when none was issued.
  virtual support::Result<TokenResponse> Mint(const kube::Context& ctx, const TokenRequest& req) = 0;
};

// How the HTTP clients of the identity broker and the attestation service
// reach their service.
struct ServiceClientOptions {
  std::string base_url;      // trailing "/" removed
  std::string bearer_token;  // sent as "Authorization: Bearer ..." when not empty
  std::chrono::milliseconds timeout = kServiceTimeout;
  http::TlsOptions tls{};  // for an https base URL
};

class HTTPTokenMinter final : public TokenMinter {
 public:
  static support::Result<std::unique_ptr<HTTPTokenMinter>> New(ServiceClientOptions opts);

  // POST base_url + "/v1/token". Success is status 200 or 201 with a
  // non-empty token. Errors: "identity broker: %w" (no answer, also after
  // the timeout), "identity broker: reading response: %w", "identity
  // broker: decoding response: %w", "identity broker: empty token",
  // "identity broker: HTTP <code>: <body without surrounding white space>"
  // (with the code as the error's code).
  support::Result<TokenResponse> Mint(const kube::Context& ctx, const TokenRequest& req) override;

  const std::string& base_url() const { return opts_.base_url; }

 private:
  HTTPTokenMinter(ServiceClientOptions opts, std::shared_ptr<http::Client> client)
      : opts_(std::move(opts)), client_(std::move(client)) {}
  ServiceClientOptions opts_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace op::session
