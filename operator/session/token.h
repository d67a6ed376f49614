// File: token.h
//
// The session token step of a pass and the watch on attestation-gated
// releases:
//
// - `EnsureToken` (direct mode): keeps a minted token in the session's token
//   Secret (session name + "-tavrin-token"), reusing it until 80 % of its
//   lifetime and minting a new one at the identity broker after that. Every
//   mint is bounded by the session's remaining lifetime, so no token
//   outlives its session.
// - `CheckAttestationOutcome`: while a gated session is still starting, asks
//   the attestation service for its release and fails the session once
//   attestation failed.
// - `TokenRequestFor`: the request body both services receive for a session.
//
//   TokenServices services;
//   services.minter = minter.get();
//   ASSIGN_OR_RETURN(IssuedToken t, EnsureToken(env, services, ctx, session, agent, tier,
//                                               session.status.scopes, now, remaining));
//   requeue_at = t.refresh_at;
//
// Both write only the session's status in memory (the reconciler writes it
// once per pass) and, for `EnsureToken`, the token Secret. Thread-safe as far
// as their collaborators are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/context.h"
#include "operator/metrics/metrics.h"
#include "operator/session/build.h"
#include "operator/session/minter.h"
#include "operator/session/registrar.h"
#include "support/result.h"

namespace op::session {

// Keys of the token Secret besides "token".
inline constexpr std::string_view kTokenExpiresAtKey = "expiresAt";
inline constexpr std::string_view kTokenSpiffeIDKey = "spiffeId";

// The share of a token's lifetime after which it is minted again.
inline constexpr double kTokenRefreshFraction = 0.8;

// The services a pass reaches over HTTP.
struct TokenServices {
  TokenMinter* minter = nullptr;         // null: no identity broker configured
  ReleaseRegistrar* releases = nullptr;  // null: attestation is unavailable
  const op::metrics::Metrics* metrics = nullptr;  // null: mint latency is not observed
};

// The token of a direct-mode session and when to mint the next one.
struct IssuedToken {
  std::chrono::system_clock::time_point refresh_at;
  std::string token;
};

// The body of a mint or release call for `session`: its namespace, agent,
// name, user, `scopes`, tier and lifetime, plus the principal's groups and
// verification ("unverified" is sent as nothing) and the fork lineage from
// the session's status.
TokenRequest TokenRequestFor(const v1::AgentSession& session, std::string_view agent,
                             std::string_view tier, const std::vector<std::string>& scopes,
                             std::int64_t ttl_seconds);

// The token lifetime to ask for: the smallest positive of `token_ttl` and
// `remaining`, at least one second.
std::chrono::nanoseconds TokenLifetime(std::chrono::nanoseconds token_ttl,
                                       std::chrono::nanoseconds remaining);

// Reuses the token in the Secret while `now` is before 80 % of its lifetime;
// otherwise mints one (without a minter: error "no identity broker
// configured"), writes the Secret (data replaced whole, labels added, the
// session made its controller owner), records "TokenMinted" or
// "TokenRefreshed" and sets status.tokenSecretName, spiffeID, tokenIssuedAt
// and tokenExpiresAt. API and broker errors are returned; no Secret is
// written when the mint fails.
support::Result<IssuedToken> EnsureToken(SessionEnv& env, const TokenServices& services,
                                         const kube::Context& ctx, v1::AgentSession& session,
                                         const v1::Agent& agent, const v1::TrustTier& tier,
                                         const std::vector<std::string>& scopes,
                                         std::chrono::system_clock::time_point now,
                                         std::chrono::nanoseconds remaining);

// For a session in "Pending" or "Provisioning" holding a release, when the
// registrar can report states: a release in state "failed" fails the session
// ("TokenReady", "AttestationFailed") and returns true (done) with the error
// of the teardown. An unknown release, an unreachable service and any other
// state return false; an unreachable service is logged.
support::Result<bool> CheckAttestationOutcome(SessionEnv& env, const TokenServices& services,
                                              const kube::Context& ctx, v1::AgentSession& session);

}  // namespace op::session
