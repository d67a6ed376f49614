/*
 * Checks revocation handling end to end through RevokeFixture. The fixture brings a session "s" of
 * agent "a" in kNs to Running and also creates the gateway namespace and one other namespace. Each
 * test creates AgentRevocation objects, runs reconcile passes, and then checks conditions, events,
 * phase, spec, write counts and requeue delays on what the server now holds. Some tests call
 * MatchingRevocation, TerminatingRevocation or SuspendSandbox directly through an env built by
 * Env().
 */
#include "operator/session/revoke.h"

#include <gtest/gtest.h>

#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::kNs;
using testing::SessionFixture;
namespace v1 = api::v1alpha1;

// Matches agent "a" alone, so it applies to session "s" unless a test changes the match.
v1::AgentRevocation Revocation(std::string ns, std::string name, std::string action) {
  v1::AgentRevocation r;
  r.metadata.namespace_ = std::move(ns);
  r.metadata.name = std::move(name);
  r.spec.match.agents = {"a"};
  r.spec.action = std::move(action);
  return r;
}

// A running session "s" of agent "a", and the gateway namespace.
struct RevokeFixture : SessionFixture {
  RevokeFixture() {
    // The gateway namespace, plus "other" for a revocation that must never be listed for kNs.
    for (const char* ns : {"tavrin-system", "other"}) {
      Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
    Basic();
    // First pass provisions the sandbox; SandboxReady marks it ready; the second pass brings the
    // session to Running.
    MustPass("s");
    SandboxReady("s");
    MustPass("s");
    EXPECT_EQ(ReadSession("s").status.phase, "Running");
  }
  SessionEnv Env() {
    // The same client serves reads and writes; the recorder and the fake clock are attached so
    // tests can count events and move time.
    SessionEnv env(client, client, opts);
    env.recorder = &recorder;
    env.clock = &clock;
    return env;
  }
  void ExpectCond(const std::string& name, std::string_view type, std::string_view status, std::string_view reason,
                  std::string_view message) {
    // Reads the session again from the server, so it checks what was written, not a local copy.
    const v1::AgentSession s = ReadSession(name);
    const v1::Condition* c = Cond(s, type);
    ASSERT_NE(c, nullptr) << type;
    EXPECT_EQ(c->status, status) << type;
    EXPECT_EQ(c->reason, reason) << type;
    EXPECT_EQ(c->message, message) << type;
  }
};

TEST(SessionRevocation, BlockStopsThePassOnceAndLiftsWhenDeleted) {
  RevokeFixture f;
  v1::AgentRevocation r = Revocation(kNs, "stop-a", "block");
  r.spec.reason = "leaked key";
  f.Create(r);
  const kube::ReconcileResult first = f.MustPass("s");
  // No expiry and a longer remaining lifetime leave kRevokedRequeue as the smallest positive
  // delay.
  EXPECT_EQ(first.requeue_after, 30s);
  // The entry ID is namespace/name, here kNs "team" and "stop-a".
  const std::string message = "revoked by team/stop-a (block): leaked key";
  f.ExpectCond("s", "Revoked", "True", "Revoked", message);
  f.ExpectCond("s", "Ready", "False", "Revoked", message);
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Running") << "block leaves the sandbox running";
  EXPECT_EQ(s.status.message, message);
  EXPECT_TRUE(f.Object(f.layout.Sandbox(), "s"));

  // A second pass with nothing changed must neither rewrite status nor record a second event.
  const std::int64_t writes = f.Writes();
  f.clock.Advance(1s);
  f.MustPass("s");
  EXPECT_EQ(f.Writes(), writes) << "a revoked session at rest writes nothing";
  // The warning is recorded once, on the first pass.
  EXPECT_EQ(f.EventCount("s", "Revoked"), 1);
  auto ev = f.Event("s", "Revoked");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "Warning");
  EXPECT_EQ(ev->note, message);

  // Deleting the revocation lifts it: the condition goes and the rest of the pass restores Ready
  // to True.
  f.DeleteObject(v1::AgentRevocation::GetResource(), kNs, "stop-a");
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(SessionFixture::Cond(s, "Revoked"), nullptr);
  EXPECT_EQ(s.status.phase, "Running");
  f.ExpectCond("s", "Ready", "True", "Running", "");
  ev = f.Event("s", "RevocationLifted");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->note, "no AgentRevocation matches this session any more");
  // A further pass must not repeat the "RevocationLifted" event.
  f.MustPass("s");
  EXPECT_EQ(f.EventCount("s", "RevocationLifted"), 1);
}

TEST(SessionRevocation, StrongestActionGovernsAndFirstListedWinsAmongEquals) {
  RevokeFixture f;
  // "b-second" is created first, yet "a-first" wins, so a tie goes to list order, not creation
  // order.
  f.Create(Revocation(kNs, "b-second", "block"));
  f.Create(Revocation(kNs, "a-first", "block"));
  SessionEnv env = f.Env();
  auto got = MatchingRevocation(env, f.ReadSession("s"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, "team/a-first");

  // Matches every agent from the gateway namespace; terminate outranks both blocks.
  v1::AgentRevocation wide = Revocation("tavrin-system", "wide", "terminate");
  wide.spec.match.agents.clear();
  wide.spec.match.all = true;
  f.Create(wide);
  // The lookup alone already reports termination before any pass runs.
  EXPECT_TRUE(TerminatingRevocation(env, f.ReadSession("s")));
  f.MustPass("s");
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Failed");
  const std::string message = "revoked by tavrin-system/wide (terminate)";
  // The failure path records the failed step as its condition.
  f.ExpectCond("s", "Revoked", "False", "Revoked", message);
  f.ExpectCond("s", "Ready", "False", "Revoked", message);
  // One Warning comes from ApplyRevocations and one from the failure path.
  EXPECT_EQ(f.EventCount("s", "Revoked"), 2) << "the revocation's warning and the failure's";
  ASSERT_TRUE(s.status.outcome.has_value());
  EXPECT_EQ(s.status.outcome->result, "Revoked");
  // Failing the session also removes its sandbox.
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));

  // A failed session stays failed when the revocation goes.
  f.DeleteObject(v1::AgentRevocation::GetResource(), "tavrin-system", "wide");
  f.MustPass("s");
  EXPECT_EQ(f.ReadSession("s").status.phase, "Failed");
}

TEST(SessionRevocation, WhatNeverRevokesASessionInTheOperator) {
  RevokeFixture f;
  // Each revocation below is skipped for its own reason: a JTI-only match, an expiry at exactly
  // now, the invalid action "kill", a user pattern that does not fit, and another namespace.
  v1::AgentRevocation jti = Revocation(kNs, "jti", "terminate");
  jti.spec.match.agents.clear();
  jti.spec.match.jtis = {"token-1"};
  f.Create(jti);
  v1::AgentRevocation expired = Revocation(kNs, "expired", "terminate");
  expired.spec.expires_at = v1::Time{support::FormatRFC3339(f.clock.Now())};
  f.Create(expired);
  v1::AgentRevocation invalid = Revocation(kNs, "invalid", "kill");
  f.Create(invalid);
  v1::AgentRevocation other_user = Revocation(kNs, "other-user", "terminate");
  other_user.spec.match.users = {"bob@*"};
  f.Create(other_user);
  f.Create(Revocation("other", "other-namespace", "terminate"));  // never listed for team
  f.MustPass("s");
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Running");
  EXPECT_EQ(SessionFixture::Cond(s, "Revoked"), nullptr);
}

TEST(SessionRevocation, SuspendPatchesTheSessionAndPausesTheSandbox) {
  RevokeFixture f;
  // A second session that has no sandbox yet: provisioning is held back.
  f.Create(Revocation(kNs, "pause", "suspend"));
  // "fresh" is reconciled while "pause" is in force, so its spec gets suspended before any sandbox
  // exists and its phase stays Pending.
  f.Create(SessionFixture::Session("fresh", "a"));
  f.MustPass("fresh");
  v1::AgentSession fresh = f.ReadSession("fresh");
  EXPECT_TRUE(fresh.spec.suspend);
  EXPECT_EQ(fresh.status.phase, "Pending");
  EXPECT_EQ(fresh.status.sandbox_name, "");
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "fresh"));

  // Without expiry, the 30s re-check again sets the requeue.
  const kube::ReconcileResult r = f.MustPass("s");
  EXPECT_EQ(r.requeue_after, 30s);
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_TRUE(s.spec.suspend);
  EXPECT_EQ(s.status.phase, "Suspended");
  const std::string message = "revoked by team/pause (suspend)";
  f.ExpectCond("s", "SandboxReady", "False", "Revoked", message);
  f.ExpectCond("s", "Ready", "False", "Revoked", message);
  // The fixture's sandbox version is non-legacy, so suspension shows as operatingMode rather than
  // replicas.
  EXPECT_EQ((*f.Object(f.layout.Sandbox(), "s"))["spec"]["operatingMode"], "Suspended");
  auto ev = f.Event("s", "Suspending");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->note, "sandbox s suspending (revoked)");

  // Lifting leaves the suspension to whoever set it.
  f.DeleteObject(v1::AgentRevocation::GetResource(), kNs, "pause");
  f.MustPass("s");
  // The spec stays suspended and the phase stays Suspended, and no second "Suspending" event is
  // recorded.
  EXPECT_TRUE(f.ReadSession("s").spec.suspend);
  EXPECT_EQ(f.ReadSession("s").status.phase, "Suspended");
  EXPECT_EQ(f.EventCount("s", "Suspending"), 1);
}

TEST(SessionRevocation, ExpiryRequeuesExactlyAndLiftsOnce) {
  RevokeFixture f;
  v1::AgentRevocation r = Revocation(kNs, "brief", "block");
  // Expiry 5s ahead is smaller than both 30s and the remaining lifetime, so it sets the requeue.
  r.spec.expires_at = v1::Time{support::FormatRFC3339(f.clock.Now() + 5s)};
  f.Create(r);
  EXPECT_EQ(f.MustPass("s").requeue_after, 5s);
  // At exactly the expiry time the entry no longer matches, and the lift is recorded once.
  f.clock.Advance(5s);
  f.MustPass("s");
  EXPECT_EQ(SessionFixture::Cond(f.ReadSession("s"), "Revoked"), nullptr);
  EXPECT_EQ(f.EventCount("s", "RevocationLifted"), 1);
}

TEST(SessionRevocation, ExpiryOfATerminatedSessionCountsAsRevoked) {
  RevokeFixture f;
  v1::AgentRevocation r = Revocation(kNs, "end", "terminate");
  f.Create(r);
  f.clock.Advance(1h);  // the session's TTL runs out before the next pass
  f.MustPass("s");
  const v1::AgentSession s = f.ReadSession("s");
  ASSERT_TRUE(s.status.outcome.has_value());
  // The outcome stays "Revoked" even though the TTL has also run out.
  EXPECT_EQ(s.status.outcome->result, "Revoked");
}

TEST(SessionRevocation, LookupErrorsAndAMissingKind) {
  RevokeFixture f;
  f.Create(Revocation(kNs, "stop", "block"));
  // Makes only the listing of agentrevocations fail, with a transient server error.
  f.faulty.SetPicker([](std::string_view verb, std::string_view resource) -> std::optional<support::Error> {
    if (verb == "list" && resource == "agentrevocations") return testing::ServerError();
    return std::nullopt;
  });
  auto r = f.Pass("s");
  ASSERT_FALSE(r);
  // The server's message comes through inside the wrapped error.
  EXPECT_NE(r.error().message.find("etcdserver: leader changed"), std::string::npos) << r.error().message;
  SessionEnv env = f.Env();
  // The bool variant logs the same failure and reports false.
  EXPECT_FALSE(TerminatingRevocation(env, f.ReadSession("s")));

  f.faulty.SetPicker([](std::string_view verb, std::string_view resource) -> std::optional<support::Error> {
    if (verb == "list" && resource == "agentrevocations") {
      // An uninstalled kind lets the pass go on as if no revocation existed.
      return support::Error("no matches for kind AgentRevocation", 404, std::string(kube::reason::kNoMatch));
    }
    return std::nullopt;
  });
  f.MustPass("s");
  EXPECT_EQ(SessionFixture::Cond(f.ReadSession("s"), "Revoked"), nullptr);
}

TEST(SessionRevocation, SuspendSandboxFollowsTheClaimToItsBoundSandbox) {
  // A plain SessionFixture: the claims and the sandbox are created straight through the API, with
  // no passes.
  SessionFixture f;
  const kube::Resource claims = f.layout.SandboxClaim();
  const kube::Resource sandboxes = f.layout.Sandbox();
  auto create = [&](const kube::Resource& r, kube::Json obj) {
    auto c = f.api.Create(r, kNs, obj);
    ASSERT_TRUE(c) << c.error().message;
  };
  const std::string api_version = std::string(kSandboxExtensionsGroup) + "/" + f.opts.sandbox.version;
  create(claims, {{"apiVersion", api_version}, {"kind", "SandboxClaim"}, {"metadata", {{"name", "bound"}}}});
  create(claims, {{"apiVersion", api_version}, {"kind", "SandboxClaim"}, {"metadata", {{"name", "unbound"}}}});
  // Binding is written through the status subresource, where SuspendSandbox looks for the sandbox
  // name.
  auto p = f.api.Patch(claims, kNs, "bound", kube::PatchType::kMerge,
                       {{"status", {{"sandbox", {{"name", "pool-x1"}}}}}}, "status");
  ASSERT_TRUE(p) << p.error().message;
  create(sandboxes, {{"apiVersion", std::string(kSandboxGroup) + "/" + f.opts.sandbox.version},
                     {"kind", "Sandbox"},
                     {"metadata", {{"name", "pool-x1"}}},
                     {"spec", {{"operatingMode", "Running"}}}});

  SessionEnv env(f.client, f.client, f.opts);
  v1::AgentSession s = SessionFixture::Session("s", "a");
  s.status.sandbox_kind = "SandboxClaim";
  s.status.sandbox_name = "unbound";
  // An unbound claim leaves pool-x1 running.
  ASSERT_TRUE(SuspendSandbox(env, s));
  EXPECT_EQ((*f.Object(sandboxes, "pool-x1"))["spec"]["operatingMode"], "Running");
  s.status.sandbox_name = "gone";
  // A missing claim is not an error.
  ASSERT_TRUE(SuspendSandbox(env, s));
  s.status.sandbox_name = "bound";
  ASSERT_TRUE(SuspendSandbox(env, s));
  // The bound claim leads to pool-x1, which is now asked to suspend.
  EXPECT_EQ((*f.Object(sandboxes, "pool-x1"))["spec"]["operatingMode"], "Suspended");
}

}  // namespace
}  // namespace op::session
