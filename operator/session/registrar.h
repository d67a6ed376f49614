// File: registrar.h
//
// Attestation-gated token releases. For a gated session the operator never
// sees the token: it registers a release, bound to a fresh nonce, at the
// attestation service; the pod's attest-agent proves the pod's integrity and
// redeems the release for the token. While the session starts, the
// reconciler asks for the release's state and fails the session when
// attestation failed. `HTTPReleaseRegistrar` is the service's HTTP API:
//
//   POST <base>/v1/releases        TokenRequest's members + "nonce", "renewUntil"
//   200/201                        {"releaseId":"..."}
//   GET  <base>/v1/releases/<id>   (the ID escaped as one path segment)
//   200                            {"releaseId", "state", "reason", "namespace", "session", "expiresAt"}
//   404                            ErrReleaseNotFound
//
//   ASSIGN_OR_RETURN(std::string nonce, op::session::RandomHex(32));
//   if (auto* checker = dynamic_cast<op::session::ReleaseStatusChecker*>(registrar)) ...
//
// Errors are prefixed "attestation service: ", except a failed read of a
// status answer, which is returned as it is. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/context.h"
#include "operator/session/minter.h"
#include "support/result.h"

namespace op::session {

// The members of TokenRequest, with "ttlSeconds" the session's remaining
// lifetime, then "nonce" and "renewUntil" (left out when absent) right after
// "ttlSeconds".
struct ReleaseRequest : TokenRequest {
  std::string nonce;
  std::optional<std::chrono::sys_seconds> renew_until;

  bool operator==(const ReleaseRequest&) const = default;
};

// The JSON text of the registration call's body.
std::string EncodeReleaseRequest(const ReleaseRequest& req);

// A release's state as the service reports it; only "failed" means
// something to the operator.
inline constexpr std::string_view kReleaseFailed = "failed";

struct ReleaseStatus {
  std::string release_id;
  std::string state;
  std::string reason;  // why it failed; may be empty
  std::string namespace_;
  std::string session;
  std::optional<std::chrono::sys_seconds> expires_at;

  bool operator==(const ReleaseStatus&) const = default;
};

// Reads a registration answer: a JSON object whose "releaseId" is a string.
support::Result<std::string> DecodeReleaseID(std::string_view body);
// Reads a status answer (string members, "expiresAt" an RFC 3339 time or
// null or absent). Errors never quote the body.
support::Result<ReleaseStatus> DecodeReleaseStatus(std::string_view body);

// The error of a status call for a release the service does not know:
// "attestation release not found", code 404. IsReleaseNotFound also
// recognises it wrapped.
support::Error ErrReleaseNotFound();
bool IsReleaseNotFound(const support::Error& err);

class ReleaseRegistrar {
 public:
  virtual ~ReleaseRegistrar() = default;
  // Registers a release and returns its ID.
  virtual support::Result<std::string> Register(const kube::Context& ctx, const ReleaseRequest& req) = 0;
};

// The optional second interface of a registrar (find it with dynamic_cast).
class ReleaseStatusChecker {
 public:
  virtual ~ReleaseStatusChecker() = default;
  virtual support::Result<ReleaseStatus> Status(const kube::Context& ctx, const std::string& release_id) = 0;
};

class HTTPReleaseRegistrar final : public ReleaseRegistrar, public ReleaseStatusChecker {
 public:
  static support::Result<std::unique_ptr<HTTPReleaseRegistrar>> New(ServiceClientOptions opts);

  // POST base_url + "/v1/releases". Success is status 200 or 201 with a
  // non-empty "releaseId". Errors: "attestation service: %w" (no answer),
  // "attestation service: reading response: %w", "attestation service:
  // decoding response: %w", "attestation service: empty releaseId",
  // "attestation service: HTTP <code>: <trimmed body>".
  support::Result<std::string> Register(const kube::Context& ctx, const ReleaseRequest& req) override;

  // GET base_url + "/v1/releases/" + the escaped ID. Success is status 200.
  // Errors: ErrReleaseNotFound on 404, "attestation service: %w" (no
  // answer), the read error itself, "attestation service: decoding status:
  // %w", "attestation service: HTTP <code>: <trimmed body>".
  support::Result<ReleaseStatus> Status(const kube::Context& ctx, const std::string& release_id) override;

  const std::string& base_url() const { return opts_.base_url; }

 private:
  HTTPReleaseRegistrar(ServiceClientOptions opts, std::shared_ptr<http::Client> client)
      : opts_(std::move(opts)), client_(std::move(client)) {}
  ServiceClientOptions opts_;
  std::shared_ptr<http::Client> client_;
};

// `n` bytes of the system's cryptographic random source as 2n lower-case
// hexadecimal characters; a release's nonce is RandomHex(32).
support::Result<std::string> RandomHex(std::size_t n);

}  // namespace op::session
