/*
 * Unit tests for the session token step, using SessionFixture's fake client, clock, minter,
 * registrar and metrics. Table tests call TokenLifetime and TokenRequestFor directly.
 * EnsureTokenTest creates a tier, agent and session, points the env at the fixture clock and
 * recorder, and calls EnsureToken with scopes {"tools:a"} to check minting, reuse, Secret
 * contents, status, events and failures. AttestationOutcomeTest extends it with a Provisioning
 * session that holds release rel-7, to check when CheckAttestationOutcome fails the session.
 */
#include "operator/session/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::kNs;
using testing::kT0;
using testing::SessionFixture;
using TimePoint = std::chrono::system_clock::time_point;

TEST(TokenLifetime, SmallestPositiveAtLeastOneSecond) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds token_ttl;
    std::chrono::nanoseconds remaining;
    std::chrono::nanoseconds want;
  };
  // These cases trace the smallest-positive rule: 400ms is below the floor and becomes 1s, and a
  // zero on either side is skipped rather than taken as the minimum.
  const Case cases[] = {
      {"session ends first", 15min, 10min, 10min},
      {"token ends first", 15min, 2h, 15min},
      {"under a second left", 15min, 400ms, 1s},
      {"no token ttl", 0s, 5min, 5min},
      {"nothing left counts as none", 15min, 0s, 15min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokenLifetime(c.token_ttl, c.remaining), c.want);
  }
}

TEST(TokenRequestFor, CarriesPrincipalAndLineage) {
  v1::AgentSession s = SessionFixture::Session("s", "a");
  // With no principal or fork status set, only fields taken from metadata, spec and the arguments
  // are filled.
  TokenRequest plain = TokenRequestFor(s, "a", "gold", {}, 60);
  EXPECT_EQ(plain.namespace_, kNs);
  EXPECT_EQ(plain.session, "s");
  EXPECT_EQ(plain.user, "alice@example.com");
  EXPECT_TRUE(plain.scopes.empty());
  EXPECT_TRUE(plain.groups.empty());
  EXPECT_EQ(plain.principal_verified, "");

  // A verified_by of "unverified" must drop out of the request.
  s.status.principal = v1::PrincipalStatus{"alice@example.com", {"dev", "ops"}, "unverified"};
  EXPECT_EQ(TokenRequestFor(s, "a", "gold", {}, 60).principal_verified, "") << "unverified is sent as nothing";
  // With a real verifier and a fork set, both the principal and the lineage must reach the
  // request.
  s.status.principal->verified_by = "idToken";
  v1::ForkStatus fork;
  fork.parent_session = "p";
  fork.root_session = "r";
  fork.inherited_taints = {"pii"};
  s.status.fork = fork;
  const TokenRequest full = TokenRequestFor(s, "a", "gold", {"tools:a"}, 60);
  EXPECT_EQ(full.groups, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_EQ(full.principal_verified, "idToken");
  EXPECT_EQ(full.parent_session, "p");
  EXPECT_EQ(full.fork_root, "r");
  EXPECT_EQ(full.inherited_taints, (std::vector<std::string>{"pii"}));
  EXPECT_EQ(full.tier, "gold");
  EXPECT_EQ(full.ttl_seconds, 60);
}

class EnsureTokenTest : public ::testing::Test {
 protected:
  EnsureTokenTest() {
    f.Create(SessionFixture::Tier("gold"));
    agent = f.Create(SessionFixture::Agent("a", "gold"));
    tier = *f.plain.Get<v1::TrustTier>("", "gold");
    session = f.Create(SessionFixture::Session("s", "a"));
    env.recorder = &f.recorder;
    env.clock = &f.clock;
    services.minter = &f.minter;
    services.metrics = &f.metrics;
  }

  // Each call passes the fixture clock's current time, so advancing f.clock moves `now`. The
  // default of one hour left is longer than the token TTL.
  support::Result<IssuedToken> Ensure(std::chrono::nanoseconds remaining = 1h) {
    kube::Context ctx;
    return EnsureToken(env, services, ctx, session, agent, tier, {"tools:a"}, f.clock.Now(), remaining);
  }
  IssuedToken MustEnsure(std::chrono::nanoseconds remaining = 1h) {
    auto t = Ensure(remaining);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : IssuedToken{};
  }
  // Counts observations in the unlabelled mint-latency histogram, one per mint attempt.
  std::uint64_t MintsObserved() { return f.metrics.token_mint_seconds->WithLabels({}).Get().count; }

  SessionFixture f;
  // Must stay after `f`: members are initialised in declaration order, and this initialiser reads
  // f's client and options.
  SessionEnv env{f.client, f.client, f.opts};
  TokenServices services;
  v1::Agent agent;
  v1::TrustTier tier;
  v1::AgentSession session;
};

TEST_F(EnsureTokenTest, MintsIntoTheSecretAndReusesItUntil80Percent) {
  // One hour left exceeds the 900-second token TTL in the fixture options, so the token lives 15
  // minutes and refresh_at is T0+12min.
  const IssuedToken first = MustEnsure();
  EXPECT_EQ(first.token, "token-1");
  EXPECT_EQ(first.refresh_at, TimePoint(kT0) + 12min);
  ASSERT_EQ(f.minter.Calls(), 1u);
  EXPECT_EQ(f.minter.requests[0].ttl_seconds, 900);
  EXPECT_EQ(f.minter.requests[0].scopes, (std::vector<std::string>{"tools:a"}));

  const auto secret = f.Secret("s-tavrin-token");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->type, "Opaque");
  EXPECT_EQ(secret->data.at("token"), "token-1");
  EXPECT_EQ(secret->data.at("expiresAt"), support::FormatRFC3339(TimePoint(kT0) + 15min));
  EXPECT_EQ(secret->data.at("spiffeId"), "spiffe://tavrin.local/ns/team/agent/a/session/s");
  EXPECT_EQ(secret->metadata.labels.at("tavrin.internal/session"), "s");
  EXPECT_EQ(secret->metadata.labels.at("tavrin.internal/agent"), "a");
  EXPECT_EQ(secret->metadata.labels.at("tavrin.internal/tier"), "gold");
  EXPECT_EQ(secret->metadata.labels.at("app.kubernetes.io/managed-by"), "tavrin-operator");
  ASSERT_NE(secret->metadata.ControllerOf(), nullptr);
  EXPECT_EQ(secret->metadata.ControllerOf()->uid, session.metadata.uid);

  EXPECT_EQ(session.status.token_secret_name, "s-tavrin-token");
  EXPECT_EQ(session.status.spiffe_id, "spiffe://tavrin.local/ns/team/agent/a/session/s");
  EXPECT_EQ(session.status.token_issued_at->text, support::FormatRFC3339(TimePoint(kT0)));
  EXPECT_EQ(session.status.token_expires_at->text, support::FormatRFC3339(TimePoint(kT0) + 15min));
  auto minted = f.Event("s", "TokenMinted");
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->note, "session token issued, expires " + support::FormatRFC3339(TimePoint(kT0) + 15min));

  // Before 80 %: the stored token, nothing written.
  f.clock.Advance(12min - 1s);
  // The write count taken here shows that the reuse path writes nothing.
  const std::int64_t writes = f.Writes();
  const IssuedToken reused = MustEnsure();
  EXPECT_EQ(reused.token, "token-1");
  EXPECT_EQ(reused.refresh_at, TimePoint(kT0) + 12min);
  EXPECT_EQ(f.Writes(), writes);
  EXPECT_EQ(f.minter.Calls(), 1u);

  // At 80 %: a new token over the old one.
  f.clock.Advance(1s);
  // At exactly T0+12min, `now < refresh` no longer holds, so a second token is minted with expiry
  // T0+12min+15min = T0+27min.
  const IssuedToken refreshed = MustEnsure();
  EXPECT_EQ(refreshed.token, "token-2");
  EXPECT_EQ(f.Secret("s-tavrin-token")->data.at("token"), "token-2");
  EXPECT_EQ(f.Event("s", "TokenRefreshed")->note,
            "session token issued, expires " + support::FormatRFC3339(TimePoint(kT0) + 27min));
  // Two mints give two latency observations; the reuse added none.
  EXPECT_EQ(MintsObserved(), 2u);
}

TEST_F(EnsureTokenTest, LifetimeFollowsWhatIsLeftOfTheSession) {
  struct Case {
    std::chrono::nanoseconds remaining;
    std::int64_t ttl_seconds;
  };
  // 10min is below the TTL and is sent as 600; 400ms is raised to 1 second; 90min is capped by the
  // 15-minute TTL at 900.
  for (const Case& c : {Case{10min, 600}, Case{400ms, 1}, Case{90min, 900}}) {
    SCOPED_TRACE(c.ttl_seconds);
    // Clearing the issue time defeats the reuse check, which forces a mint on every iteration.
    session.status.token_issued_at.reset();
    MustEnsure(c.remaining);
    EXPECT_EQ(f.minter.requests.back().ttl_seconds, c.ttl_seconds);
  }
}

TEST_F(EnsureTokenTest, ExpiryComesFromTheBrokerWhenItIsInTheFuture) {
  // A broker expiry one minute in the past is ignored, so expiry falls back to now + 15min.
  f.minter.expires_at = std::chrono::floor<std::chrono::seconds>(f.clock.Now()) - 1min;
  MustEnsure();
  EXPECT_EQ(session.status.token_expires_at->text, support::FormatRFC3339(TimePoint(kT0) + 15min));

  session.status.token_issued_at.reset();
  // A 5-minute broker expiry is later than now and is used, which puts refresh at 0.8 × 5min =
  // 4min.
  f.minter.expires_at = kT0 + 5min;
  const IssuedToken t = MustEnsure();
  EXPECT_EQ(session.status.token_expires_at->text, support::FormatRFC3339(TimePoint(kT0) + 5min));
  EXPECT_EQ(t.refresh_at, TimePoint(kT0) + 4min);
}

TEST_F(EnsureTokenTest, ASecretDeletedByHandIsMintedAgain) {
  MustEnsure();
  f.DeleteObject(kube::Secret::GetResource(), kNs, "s-tavrin-token");
  f.clock.Advance(1min);
  // The status still says the token is fresh, but without the Secret the reuse check fails. No
  // Secret existed, so the event is TokenMinted again.
  MustEnsure();
  EXPECT_EQ(f.minter.Calls(), 2u);
  EXPECT_EQ(f.EventCount("s", "TokenMinted"), 2);
  EXPECT_EQ(f.EventCount("s", "TokenRefreshed"), 0);
  EXPECT_EQ(f.Secret("s-tavrin-token")->data.at("token"), "token-2");
}

TEST_F(EnsureTokenTest, ExistingSecretKeepsItsLabelsAndLosesForeignData) {
  kube::Secret existing;
  existing.metadata.name = "s-tavrin-token";
  existing.metadata.namespace_ = kNs;
  existing.metadata.labels = {{"team", "blue"}};
  existing.data = {{"token", "old"}, {"note", "foreign"}};
  // The Secret is created directly with no token times in status, so EnsureToken mints and updates
  // it rather than reusing "old".
  ASSERT_TRUE(f.plain.Create(existing));
  MustEnsure();
  const auto secret = f.Secret("s-tavrin-token");
  EXPECT_EQ(secret->metadata.labels.at("team"), "blue");
  EXPECT_EQ(secret->metadata.labels.at("tavrin.internal/session"), "s");
  // Data now holds exactly token, expiresAt and spiffeId: labels were merged, data replaced.
  EXPECT_EQ(secret->data.size(), 3u);
  EXPECT_EQ(secret->data.count("note"), 0u);
  EXPECT_TRUE(f.Event("s", "TokenRefreshed"));
}

TEST_F(EnsureTokenTest, FailuresWriteNoSecret) {
  services.minter = nullptr;
  // A missing minter fails before any mint is timed, so the later metric count of 1 comes from the
  // broker failure alone.
  auto none = Ensure();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no identity broker configured");

  services.minter = &f.minter;
  f.minter.fail = support::Error("identity broker: empty token");
  auto failed = Ensure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "identity broker: empty token");
  EXPECT_FALSE(f.Secret("s-tavrin-token"));
  // Status stays unset because EnsureToken writes it only after the Secret is written.
  EXPECT_FALSE(session.status.token_issued_at.has_value());
  EXPECT_EQ(MintsObserved(), 1u) << "failed mints are timed too";

  f.minter.fail.reset();
  // Injects a server error on Secret creates only: the mint succeeds, the write fails, and status
  // must stay unset.
  f.faulty.SetPicker([](std::string_view verb, std::string_view resource) -> std::optional<support::Error> {
    if (verb == "create" && resource == "secrets") return testing::ServerError();
    return std::nullopt;
  });
  auto unwritten = Ensure();
  ASSERT_FALSE(unwritten);
  EXPECT_FALSE(session.status.token_issued_at.has_value());
}

class AttestationOutcomeTest : public EnsureTokenTest {
 protected:
  AttestationOutcomeTest() {
    services.releases = &f.registrar;
    // Provisioning plus release rel-7 meets every precondition; each case below removes one of
    // them or sets a state.
    session.status.phase = "Provisioning";
    v1::AttestationStatus att;
    att.required = true;
    att.release_id = "rel-7";
    att.nonce = "n";
    session.status.attestation = att;
  }
  support::Result<bool> Check() {
    kube::Context ctx;
    return CheckAttestationOutcome(env, services, ctx, session);
  }
};

TEST_F(AttestationOutcomeTest, OnlyAFailedReleaseEndsTheSession) {
  struct Case {
    const char* name;
    std::string phase;
    std::string release;
    std::optional<std::string> state;  // none: the service does not know it
    bool asked;
  };
  // Pending and Provisioning sessions ask the service, and an unknown or redeemed release returns
  // false. A Running session or an empty release id returns false without asking.
  const Case cases[] = {
      {"unknown release", "Provisioning", "rel-7", std::nullopt, true},
      {"redeemed", "Pending", "rel-7", "redeemed", true},
      {"running sessions are not watched", "Running", "rel-7", "failed", false},
      {"no release yet", "Provisioning", "", "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.registrar.states.clear();
    f.registrar.status_calls.clear();
    // With no entry in states, the fake registrar treats the release as unknown.
    if (c.state) f.registrar.states["rel-7"] = {*c.state, ""};
    session.status.phase = c.phase;
    session.status.attestation->release_id = c.release;
    auto done = Check();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(*done);
    EXPECT_EQ(f.registrar.status_calls.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(session.status.phase, c.phase);
  }

  session.status.phase = "Provisioning";
  session.status.attestation->release_id = "rel-7";
  // Only the failed state ends the session: the phase becomes Failed, and the reason is copied
  // into the TokenReady condition message.
  f.registrar.states["rel-7"] = {"failed", "quote rejected"};
  auto done = Check();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_EQ(session.status.phase, "Failed");
  const v1::Condition* c = SessionFixture::Cond(session, "TokenReady");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->reason, "AttestationFailed");
  EXPECT_EQ(c->message,
            "attestation of release rel-7 failed (quote rejected); the release is burned and the session token was "
            "never released");
}

TEST_F(AttestationOutcomeTest, AnUnreachableServiceOnlyDelays) {
  // A connection error is not a not-found error, so it is logged. The failed state set below is
  // not acted on, and the session stays Provisioning.
  f.registrar.status_error = support::Error("attestation service: connection refused");
  f.registrar.states["rel-7"] = {"failed", "x"};
  auto done = Check();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(session.status.phase, "Provisioning");
}

}  // namespace
}  // namespace op::session
