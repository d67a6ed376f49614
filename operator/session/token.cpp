/*
 * Keeps a direct-mode session's broker-minted token in a per-session Secret and watches
 * attestation-gated releases for failure. EnsureToken reads the Secret and the issue and expiry
 * times from the session status, and returns the stored token while the current time is before the
 * refresh point that Fraction computes. Otherwise it bounds the lifetime with TokenLifetime,
 * builds the request with TokenRequestFor, mints, writes the Secret through ShapeTokenSecret, and
 * only then records an event and updates the status in memory. CheckAttestationOutcome asks the
 * registrar for a release's state and fails the session when that state is failed.
 */
#include "operator/session/token.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "operator/session/outcome.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;


// The instant at `fraction` of the way from `from` to `to`.
TimePoint Fraction(TimePoint from, TimePoint to, double fraction) {
  // The span goes through a double, and the cast truncates toward zero. Example: T0 to T0+15min at
  // 0.8 gives 900s × 0.8 = 720s, so T0+12min.
  const auto span = std::chrono::duration_cast<nanoseconds>(to - from);
  return from + nanoseconds(static_cast<std::int64_t>(static_cast<double>(span.count()) * fraction));
}

// The token Secret as it should be: labels and owner added to what exists,
// data replaced whole.
support::Status ShapeTokenSecret(kube::Secret& secret, const v1::AgentSession& session,
                                 const v1::Agent& agent, const v1::TrustTier& tier,
                                 const TokenResponse& minted, TimePoint expiry) {
  // Labels are merged key by key, so labels already on the Secret survive and only the keys
  // SessionLabels returns are overwritten.
  for (auto& [k, v] : SessionLabels(session.metadata.name, agent.metadata.name, tier.metadata.name)) {
    secret.metadata.labels[k] = v;
  }
  RETURN_IF_ERROR(SetSessionOwner(secret.metadata, session));
  // Data is assigned whole, so any key other than the token, its expiry and its SPIFFE ID is
  // dropped from an existing Secret.
  secret.data = {
      {std::string(kTokenSecretKey), minted.token},
      {std::string(kTokenExpiresAtKey), support::FormatRFC3339(expiry)},
      {std::string(kTokenSpiffeIDKey), minted.spiffe_id},
  };
  // Kubernetes merges stringData over data on write, so clearing it keeps these three keys as the
  // Secret's whole content.
  secret.string_data.clear();
  return support::Ok();
}

}  // namespace

TokenRequest TokenRequestFor(const v1::AgentSession& session, std::string_view agent,
                             std::string_view tier, const std::vector<std::string>& scopes,
                             std::int64_t ttl_seconds) {
  TokenRequest req;
  req.namespace_ = session.metadata.namespace_;
  req.agent = std::string(agent);
  req.session = session.metadata.name;
  req.user = session.spec.user;
  req.scopes = scopes;
  req.tier = std::string(tier);
  req.ttl_seconds = ttl_seconds;
  if (const auto& p = session.status.principal) {
    req.groups = p->groups;
    // A principal verified as "unverified" leaves principal_verified at its default; groups are
    // sent either way.
    if (p->verified_by != "unverified") req.principal_verified = p->verified_by;
  }
  if (const auto& f = session.status.fork) {
    req.parent_session = f->parent_session;
    req.fork_root = f->root_session;
    req.inherited_taints = f->inherited_taints;
  }
  return req;
}

nanoseconds TokenLifetime(nanoseconds token_ttl, nanoseconds remaining) {
  nanoseconds lifetime{0};
  // Takes the smallest strictly positive input, so zero or negative means no limit. Example: 15min
  // and 10min give 10min; 15min and 0 give 15min.
  for (nanoseconds d : {token_ttl, remaining}) {
    if (d > nanoseconds::zero() && (lifetime == nanoseconds::zero() || d < lifetime)) lifetime = d;
  }
  // Both inputs non-positive, or 400ms left, still ask for one second.
  return std::max<nanoseconds>(lifetime, std::chrono::seconds(1));
}

support::Result<IssuedToken> EnsureToken(SessionEnv& env, const TokenServices& services,
                                         const kube::Context& ctx, v1::AgentSession& session,
                                         const v1::Agent& agent, const v1::TrustTier& tier,
                                         const std::vector<std::string>& scopes, TimePoint now,
                                         nanoseconds remaining) {
  const std::string& ns = session.metadata.namespace_;
  const std::string name = TokenSecretName(session.metadata.name);

  std::optional<kube::Secret> existing;
  // NotFound means no Secret yet and leads to a mint and a create; any other read error returns
  // before the broker is called.
  if (auto got = env.client->Get<kube::Secret>(ns, name)) {
    existing = std::move(*got);
  } else if (!kube::IsNotFound(got.error())) {
    return support::Wrap(std::move(got).error(), "get token Secret " + ns + "/" + name);
  }

  const auto issued = ParsedTime(session.status.token_issued_at);
  const auto expires = ParsedTime(session.status.token_expires_at);
  // Reuse needs the Secret, both status times parseable and a non-empty token. If any is missing,
  // a new token is minted even if the old one is still valid.
  if (existing && issued && expires) {
    const auto it = existing->data.find(std::string(kTokenSecretKey));
    const TimePoint refresh = Fraction(*issued, *expires, kTokenRefreshFraction);
    // This is a strict comparison, so at exactly 80 % of the lifetime a new token is minted.
    if (it != existing->data.end() && !it->second.empty() && now < refresh) {
      return IssuedToken{refresh, it->second};
    }
  }

  const nanoseconds lifetime = TokenLifetime(env.options->token_ttl, remaining);
  if (services.minter == nullptr) return support::Fail("no identity broker configured");
  const TokenRequest req =
      TokenRequestFor(session, agent.metadata.name, tier.metadata.name, scopes,
                      std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  const auto& clock = support::ClockOr(env.clock);
  // Latency is taken on the steady clock and observed before the result is checked, so failed
  // mints are counted too.
  const auto started = clock.SteadyNow();
  support::Result<TokenResponse> minted = services.minter->Mint(ctx, req);
  if (services.metrics != nullptr && services.metrics->token_mint_seconds != nullptr) {
    services.metrics->token_mint_seconds->WithLabels({}).Observe(
        std::chrono::duration<double>(clock.SteadyNow() - started).count());
  }
  if (!minted) return support::Fail(std::move(minted).error());

  // The broker's expiry replaces now + lifetime only when it is strictly later than now.
  TimePoint expiry = now + lifetime;
  if (minted->expires_at && TimePoint(*minted->expires_at) > now) expiry = TimePoint(*minted->expires_at);

  if (existing) {
    kube::Secret secret = *existing;
    RETURN_IF_ERROR(ShapeTokenSecret(secret, session, agent, tier, *minted, expiry));
    // Skips the write when shaping left the Secret equal to what was read.
    if (!(secret == *existing)) {
      if (auto st = env.client->Update(secret); !st) {
        return support::Wrap(std::move(st).error(), "update token Secret " + ns + "/" + name);
      }
    }
  } else {
    kube::Secret secret;
    secret.metadata.name = name;
    secret.metadata.namespace_ = ns;
    secret.type = "Opaque";
    RETURN_IF_ERROR(ShapeTokenSecret(secret, session, agent, tier, *minted, expiry));
    auto created = env.client->Create(secret);
    if (!created && kube::IsAlreadyExists(created.error())) {
      // The cache has not seen it yet (or it is not labelled for the cache):
      // update what the server holds.
      auto live = env.api_reader->Get<kube::Secret>(ns, name);
      if (!live) return support::Wrap(std::move(live).error(), "get token Secret " + ns + "/" + name);
      kube::Secret fresh = *live;
      RETURN_IF_ERROR(ShapeTokenSecret(fresh, session, agent, tier, *minted, expiry));
      // Setting `existing` here makes the event below TokenRefreshed, because the Secret already
      // existed.
      existing = std::move(*live);
      created = env.client->Update(fresh);
    }
    if (!created) return support::Wrap(std::move(created).error(), "write token Secret " + ns + "/" + name);
  }

  // The event and status are written only after the Secret write succeeded, so any earlier failure
  // leaves the session status as it was.
  RecordEvent(env, session, kube::kEventTypeNormal, existing ? "TokenRefreshed" : "TokenMinted",
              existing ? "TokenRefreshed" : "TokenMinted",
              "session token issued, expires " + support::FormatRFC3339(expiry));
  session.status.token_secret_name = name;
  session.status.spiffe_id = minted->spiffe_id;
  session.status.token_issued_at = TimeOf(now);
  session.status.token_expires_at = TimeOf(expiry);
  // The next refresh is 80 % into the new token's life, counted from now. For example, now T0 and
  // expiry T0+5min give T0+4min.
  return IssuedToken{Fraction(now, expiry, kTokenRefreshFraction), minted->token};
}

support::Result<bool> CheckAttestationOutcome(SessionEnv& env, const TokenServices& services,
                                              const kube::Context& ctx, v1::AgentSession& session) {
  const auto& att = session.status.attestation;
  const std::string& phase = session.status.phase;
  if (!att || att->release_id.empty()) return false;
  // Only sessions that hold a release and are still Pending or Provisioning are checked; otherwise
  // false is returned without calling the service.
  if (phase != v1::kPhaseProvisioning && phase != v1::kPhasePending) return false;
  // A null registrar, or one that is not a ReleaseStatusChecker, skips the check.
  auto* checker = dynamic_cast<ReleaseStatusChecker*>(services.releases);
  if (checker == nullptr) return false;

  const std::string release = att->release_id;
  support::Result<ReleaseStatus> st = checker->Status(ctx, release);
  // An unknown release is not logged and other errors are; both return false and leave the session
  // unchanged.
  if (!st) {
    if (!IsReleaseNotFound(st.error())) {
      support::Log().WithName("agentsession").Info("attestation release status unavailable", "release", release,
                                                   "err", st.error().message);
    }
    return false;
  }
  if (st->state != kReleaseFailed) return false;
  support::Status failed =
      Fail(env, session, "TokenReady", "AttestationFailed",
           "attestation of release " + release + " failed (" + st->reason +
               "); the release is burned and the session token was never released");
  // Returns true when the session was failed here; an error from Fail is returned instead of true.
  if (!failed) return support::Fail(std::move(failed).error());
  return true;
}

}  // namespace op::session
