/*
 * Tests the session reconciler at two levels: table tests call the pure rules (lifetime, scopes,
 * ready time, first-sight bookkeeping) directly, and scenario tests drive a SessionFixture through
 * whole passes. A scenario creates tier, agent and session objects, runs passes with MustPass or
 * Pass, plays the agent-sandbox controller by setting conditions on sandboxes and claims, and
 * moves the fake clock between passes. It then asserts on the written status and conditions, the
 * recorded events, the objects that exist, the fake broker's and attestation service's calls, and
 * the engine's write counts. The last test fails one write at each position in turn and checks
 * that the session still converges.
 */
#include "operator/session/reconciler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "operator/session/reconciler_fixture.h"
#include "support/duration.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::kNs;
using testing::kT0;
using testing::SessionFixture;

// Formats kT0 plus the offset the way status timestamps are written, so expectations compare as
// text; a negative offset gives a time before the fake clock's start.
std::string At(std::chrono::system_clock::duration after_t0) {
  return support::FormatRFC3339(std::chrono::system_clock::time_point(kT0) + after_t0);
}

// Beyond status, reason and message, requires observedGeneration to equal the object's generation,
// so every checked condition comes from a pass that saw the current spec. ASSERT_NE returns early
// when the condition is absent, and SCOPED_TRACE labels any failure with the condition type.
void ExpectCond(const v1::AgentSession& s, std::string_view type, std::string_view status, std::string_view reason,
                std::string_view message) {
  SCOPED_TRACE(std::string(type));
  const v1::Condition* c = SessionFixture::Cond(s, type);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, status);
  EXPECT_EQ(c->reason, reason);
  EXPECT_EQ(c->message, message);
  EXPECT_EQ(c->observed_generation, s.metadata.generation);
}

// ---- Pure rules ---------------------------------------------------------------------

TEST(EffectiveTTL, CapsAndDefaults) {
  // Empty strings leave the field unset, which differs from "0s"; every case uses a 1h default
  // TTL.
  struct Case {
    const char* name;
    const char* tier_max;
    const char* agent_max;
    const char* requested;
    std::chrono::nanoseconds ttl;
    bool clamped;
    std::chrono::nanoseconds cap;
  };
  // Trace of the second row: the tier's 30m and the agent's 1h are both positive, so the cap is
  // 30m; the 2h request exceeds it and becomes 30m with clamped set. In the "0s" row the zero
  // request counts as unset, the 1h default is lowered to the 20m cap and clamped stays false. A
  // cap of "-5m" is not positive, so no cap applies and 90m stands.
  const Case cases[] = {
      {"no caps, no request: default", "", "", "", 1h, false, 0s},
      {"smallest cap wins and clamps", "30m", "1h", "2h", 30min, true, 30min},
      {"agent cap alone", "", "45m", "2h", 45min, true, 45min},
      {"request below the cap", "1h", "", "10m", 10min, false, 1h},
      {"request equal to the cap is not clamped", "1h", "", "1h", 1h, false, 1h},
      {"zero request counts as unset, capped default not clamped", "20m", "", "0s", 20min, false, 20min},
      {"default below the cap stays", "2h", "", "", 1h, false, 2h},
      {"unparsable request counts as unset", "", "", "two hours", 1h, false, 0s},
      {"negative cap is ignored", "-5m", "", "90m", 90min, false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::TrustTier tier;
    v1::Agent agent;
    v1::AgentSession s;
    if (*c.tier_max) tier.spec.max_session_ttl = v1::Duration{c.tier_max};
    if (*c.agent_max) agent.spec.max_session_ttl = v1::Duration{c.agent_max};
    if (*c.requested) s.spec.ttl = v1::Duration{c.requested};
    // Calls the free function, not the member overload, so no reconciler or options are involved.
    const SessionLifetime got = EffectiveTTL(s, agent, tier, 1h);
    EXPECT_EQ(got.ttl, c.ttl);
    EXPECT_EQ(got.clamped, c.clamped);
    EXPECT_EQ(got.cap, c.cap);
  }
}

TEST(Scopes, GrantedAndHeld) {
  struct Case {
    const char* name;
    std::vector<std::string> requested;
    std::vector<std::string> granted;
    std::string route;
    std::vector<std::string> ungranted;
    std::vector<std::string> held;
  };
  // Trace of the escalation row: tools:a is granted, so tools:z and tools:y are reported in
  // request order, while the held scopes come back sorted as a, y, z. With an empty route,
  // "models:" gets no special grant. With route team.a, models:team.a is added to the held scopes
  // even when it was not requested.
  const Case cases[] = {
      {"subset", {"tools:b", "tools:a"}, {"tools:a", "tools:b", "tools:c"}, "", {}, {"tools:a", "tools:b"}},
      {"escalation in request order",
       {"tools:z", "tools:a", "tools:y"},
       {"tools:a"},
       "",
       {"tools:z", "tools:y"},
       {"tools:a", "tools:y", "tools:z"}},
      {"own model route is always granted",
       {"models:team.a", "tools:a"},
       {"tools:a"},
       "team.a",
       {},
       {"models:team.a", "tools:a"}},
      {"another route is not", {"models:team.b"}, {"tools:a"}, "team.a", {"models:team.b"}, {"models:team.a", "models:team.b"}},
      {"without a route models: is an ordinary scope", {"models:"}, {"tools:a"}, "", {"models:"}, {"models:"}},
      {"duplicates held once", {"tools:a", "tools:a"}, {"tools:a"}, "team.a", {}, {"models:team.a", "tools:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UngrantedScopes(c.requested, c.granted, c.route), c.ungranted);
    EXPECT_EQ(HeldScopes(c.requested, c.route), c.held);
  }
}

// Ready time is measured from the creation timestamp, from the first sight when that lies inside
// the creation second, or else from startedAt. Traced: creation at t0 and first sight at 300ms
// give 2.5s minus 0.3s, i.e. 2.2s; a first sight at 1s or at -200ms is outside that second and is
// ignored. With no creation timestamp, a first sight at 100ms gives 2.4s, and startedAt at 1s
// gives 1.5s. Ready before the start clamps to 0s, and 1.234567s is rounded to 1.235s.
TEST(MarkReady, StartsFromCreationOrFirstSight) {
  const auto t0 = std::chrono::system_clock::time_point(kT0);
  struct Case {
    const char* name;
    std::string creation;
    std::optional<std::chrono::system_clock::duration> first_seen;  // after t0
    std::string started;
    std::chrono::system_clock::duration ready;  // after t0
    const char* ready_in;
  };
  const Case cases[] = {
      {"creation timestamp", At(0s), std::nullopt, "", 2500ms, "2.5s"},
      {"first sight within the creation second is more precise", At(0s), 300ms, "", 2500ms, "2.2s"},
      {"first sight a second later is not", At(0s), 1s, "", 2500ms, "2.5s"},
      {"first sight before creation is not", At(1s), -200ms, "", 2500ms, "1.5s"},
      {"no creation timestamp: first sight", "", 100ms, "", 2500ms, "2.4s"},
      {"neither: startedAt", "", std::nullopt, At(1s), 2500ms, "1.5s"},
      {"ready before start counts as zero", At(5s), std::nullopt, "", 2s, "0s"},
      {"rounded to the millisecond", At(0s), std::nullopt, "", 1234567us, "1.235s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reconciler per case keeps the first-seen map empty unless the case observes one;
    // MarkReady needs neither a client nor a clock here.
    AgentSessionReconciler rec;
    v1::AgentSession s;
    s.metadata.namespace_ = kNs;
    s.metadata.name = "s";
    s.metadata.creation_timestamp = c.creation;
    if (!c.started.empty()) s.status.started_at = v1::Time{c.started};
    if (c.first_seen) rec.ObserveFirstSeen(s, t0 + *c.first_seen);
    // A second MarkReady an hour later must keep the first readyIn.
    rec.MarkReady(s, t0 + c.ready);
    ASSERT_TRUE(s.status.ready_in.has_value());
    EXPECT_EQ(s.status.ready_in->text, c.ready_in);
    EXPECT_EQ(s.status.ready_at->text, support::FormatRFC3339(t0 + c.ready));
    // Set once.
    rec.MarkReady(s, t0 + 1h);
    EXPECT_EQ(s.status.ready_in->text, c.ready_in);
  }
}

// A repeated observation must not move the first-seen time, and ForgetSession must clear the entry
// so a session recreated under the same name starts over.
TEST(FirstSeen, KeepsTheFirstTimeUntilForgotten) {
  AgentSessionReconciler rec;
  v1::AgentSession s;
  s.metadata.namespace_ = kNs;
  s.metadata.name = "s";
  const auto t0 = std::chrono::system_clock::time_point(kT0);
  EXPECT_FALSE(rec.FirstSeen(s));
  rec.ObserveFirstSeen(s, t0);
  rec.ObserveFirstSeen(s, t0 + 1s);
  EXPECT_EQ(rec.FirstSeen(s), t0);
  rec.ForgetSession(kNs, "s");
  EXPECT_FALSE(rec.FirstSeen(s));
}

// ---- The road of a session ----------------------------------------------------------

TEST(SessionController, DirectModeFromAcceptedToRunning) {
  // The first pass goes from nothing to Provisioning: it adds the finalizer, mints one token into
  // a Secret, and creates the Sandbox and the network policy. It returns the 15 s provisioning
  // requeue because the sandbox is not yet ready.
  SessionFixture f;
  f.Basic();
  const kube::ReconcileResult first = f.MustPass("s");
  EXPECT_EQ(first.requeue_after, 15s);

  v1::AgentSession s = f.ReadSession("s");
  EXPECT_TRUE(s.metadata.HasFinalizer(v1::kFinalizerCleanup));
  EXPECT_EQ(s.status.phase, "Provisioning");
  EXPECT_EQ(s.status.message, "waiting for sandbox to become ready");
  EXPECT_EQ(s.status.started_at->text, At(0s));
  EXPECT_EQ(s.status.expires_at->text, At(1h));
  // The session requested no scopes, so it holds the agent's two scopes in sorted order; the agent
  // has no model endpoint, so there is no route.
  EXPECT_EQ(s.status.scopes, (std::vector<std::string>{"tools:fetch", "tools:search"}));
  EXPECT_EQ(s.status.model_route, "");
  EXPECT_EQ(s.status.sandbox_name, "s");
  EXPECT_EQ(s.status.sandbox_kind, "Sandbox");
  EXPECT_EQ(s.status.token_secret_name, "s-tavrin-token");
  EXPECT_EQ(s.status.token_issued_at->text, At(0s));
  // The token expires 15 minutes after issue, matching the 900 s ttl sent to the broker.
  EXPECT_EQ(s.status.token_expires_at->text, At(15min));
  ExpectCond(s, "AgentFound", "True", "Found", "");
  ExpectCond(s, "TierFound", "True", "Found", "");
  ExpectCond(s, "ScopesValid", "True", "Subset", "");
  ExpectCond(s, "TokenReady", "True", "Minted", "");
  ExpectCond(s, "SandboxReady", "False", "NotReady", "waiting for sandbox to become ready");
  ExpectCond(s, "Ready", "False", "Provisioning", "waiting for sandbox to become ready");
  // These conditions appear only when there is a policy, a clamped TTL or an input to deliver, and
  // this session has none.
  for (const char* absent : {"SovereigntyCompliant", "TTLClamped", "InputReady"}) {
    EXPECT_EQ(SessionFixture::Cond(s, absent), nullptr) << absent;
  }

  ASSERT_EQ(f.minter.Calls(), 1u);
  EXPECT_EQ(f.minter.requests[0].ttl_seconds, 900);
  EXPECT_EQ(f.minter.requests[0].scopes, s.status.scopes);
  const auto token = f.Secret("s-tavrin-token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->data.at("token"), "token-1");
  EXPECT_TRUE(f.Object(f.layout.Sandbox(), "s"));
  EXPECT_TRUE(f.Object(f.NetworkPolicies(), "s-tavrin"));

  auto accepted = f.Event("s", "Accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->type, "Normal");
  EXPECT_EQ(accepted->note, "session accepted for agent a on behalf of alice@example.com");
  EXPECT_TRUE(f.Event("s", "TokenMinted"));
  // Pending to Provisioning happened before the readiness step: no phase event.
  EXPECT_FALSE(f.Event("s", "Provisioning"));
  EXPECT_FALSE(f.Event("s", "Pending"));

  // Nothing changed: nothing is written.
  const std::int64_t writes = f.Writes();
  // One second later, an unchanged session must produce no write and no second mint.
  f.clock.Advance(1s);
  f.MustPass("s");
  EXPECT_EQ(f.Writes(), writes);
  EXPECT_EQ(f.minter.Calls(), 1u);

  f.SandboxReady("s");
  f.clock.Advance(2s);
  const kube::ReconcileResult running = f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Running");
  EXPECT_EQ(s.status.message, "");
  // readyAt is the clock time of the pass that saw Ready: 1s plus 2s after t0.
  EXPECT_EQ(s.status.ready_at->text, At(3s));
  ASSERT_TRUE(s.status.ready_in.has_value());
  ExpectCond(s, "SandboxReady", "True", "Ready", "");
  ExpectCond(s, "Ready", "True", "Running", "");
  auto phase = f.Event("s", "Running");
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->note, "session is Running");
  // Woken for the token refresh at 80 % of its 15 minutes.
  EXPECT_EQ(running.requeue_after, 12min - 3s);
}

// A session that does not exist must end the pass without an error.
TEST(SessionController, MissingSessionIsForgotten) {
  SessionFixture f;
  f.MustPass("ghost");
}

// setup builds the objects for one case; type, reason and message name the condition that must
// read False and that Ready and the outcome must copy.
struct FailureCase {
  const char* name;
  std::function<void(SessionFixture&)> setup;
  const char* type;
  const char* reason;
  std::string message;
};

TEST(SessionController, ValidationFailuresEndTheSession) {
  // Creates the SandboxTemplate "tpl" with the given pod spec, through the unfaulted client.
  auto template_obj = [](SessionFixture& f, kube::Json pod_spec) {
    kube::Json t = {{"apiVersion", f.layout.SandboxTemplate().ApiVersion()},
                    {"kind", "SandboxTemplate"},
                    {"metadata", {{"name", "tpl"}, {"namespace", kNs}}},
                    {"spec", {{"podTemplate", {{"spec", std::move(pod_spec)}}}}}};
    auto r = f.api.Create(f.layout.SandboxTemplate(), kNs, t);
    ASSERT_TRUE(r) << r.error().message;
  };
  const FailureCase cases[] = {
      {"missing agent", [](SessionFixture& f) { f.Create(SessionFixture::Session("s", "ghost")); }, "AgentFound",
       "AgentNotFound", "agent \"ghost\" not found"},
      {"missing tier",
       [](SessionFixture& f) {
         f.Create(SessionFixture::Agent("a", "platinum"));
         f.Create(SessionFixture::Session("s", "a"));
       },
       "TierFound", "TierNotFound", "trust tier \"platinum\" not found"},
      {"scope escalation",
       [](SessionFixture& f) {
         f.Create(SessionFixture::Tier("gold"));
         f.Create(SessionFixture::Agent("a", "gold"));
         auto s = SessionFixture::Session("s", "a");
         s.spec.scopes = {"tools:search", "tools:admin", "tools:root"};
         f.Create(s);
       },
       "ScopesValid", "ScopeEscalation", "requested scopes [tools:admin tools:root] are not granted to agent \"a\""},
      {"sovereignty enforced",
       [](SessionFixture& f) {
         // Static, so the address kept in rec.checker stays valid after this lambda returns; the
         // two findings must come out joined with "; ".
         static const compliance::SovereigntyCheckFunc two_findings(
             [](const auto&, const auto&, const auto*) { return std::vector<std::string>{"a: one", "b: two"}; });
         f.rec.checker = &two_findings;
         v1::SovereigntyPolicy p;
         p.metadata.name = "default";
         p.spec.enforcement = "enforce";
         f.Create(p);
         f.Basic();
       },
       "SovereigntyCompliant", "SovereigntyViolation", "a: one; b: two"},
      {"invalid input",
       [](SessionFixture& f) {
         f.Create(SessionFixture::Tier("gold"));
         f.Create(SessionFixture::Agent("a", "gold"));
         auto s = SessionFixture::Session("s", "a");
         s.spec.input.emplace();
         s.spec.input->task = "summarize";
         s.spec.input->config_map_ref = v1::InputConfigMapRef{"cm", "task"};
         f.Create(s);
       },
       "InputReady", "InputInvalid", "spec.input: set at most one of task and configMapRef"},
      {"task too large for a claim",
       [](SessionFixture& f) {
         auto tier = SessionFixture::Tier("gold");
         tier.spec.sandbox_template_name = "tpl";
         f.Create(tier);
         f.Create(SessionFixture::Agent("a", "gold"));
         auto s = SessionFixture::Session("s", "a");
         s.spec.input.emplace();
         // 4097 bytes, one over kMaxClaimTaskBytes, in a tier that selects claim mode through its
         // template.
         s.spec.input->task = std::string(4097, 'x');
         f.Create(s);
       },
       "InputReady", "TaskTooLargeForClaim",
       "task is 4097 bytes; SandboxClaim (warm-pool) mode delivers the task at bootstrap only as TAVRIN_TASK, "
       "limited to 4096 bytes"},
      {"template not bootstrap-capable",
       [template_obj](SessionFixture& f) {
         // The pod spec neither disables the service-account token mount nor mounts the projected
         // bootstrap token, so the message must name both requirements.
         template_obj(f, {{"containers", kube::Json::array({{{"name", "agent"}, {"image", "x"}}})}});
         auto tier = SessionFixture::Tier("gold");
         tier.spec.sandbox_template_name = "tpl";
         f.Create(tier);
         f.Create(SessionFixture::Agent("a", "gold"));
         f.Create(SessionFixture::Session("s", "a"));
       },
       "SandboxReady", "TemplateNotBootstrapCapable",
       "SandboxTemplate team/tpl: SandboxTemplate cannot bootstrap warm-pool sessions: automountServiceAccountToken "
       "must be false; no mounted projected serviceAccountToken with audience \"tavrin-bootstrap\" and "
       "expirationSeconds <= 3600"},
      {"attestation unavailable",
       [](SessionFixture& f) {
         // Attestation is required but no registrar is set, which ends the session instead of
         // retrying.
         f.rec.releases = nullptr;
         auto tier = SessionFixture::Tier("gold");
         tier.spec.attestation_required = true;
         f.Create(tier);
         f.Create(SessionFixture::Agent("a", "gold"));
         f.Create(SessionFixture::Session("s", "a"));
       },
       "TokenReady", "AttestationUnavailable", "attestation required but no attestation service configured"},
  };
  // Every case runs a single pass in a fresh fixture. That pass must fail the session for good:
  // requeue 0, a Failed outcome, a Warning event with the same message, no sandbox, claim or token
  // Secret, and no mint.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    c.setup(f);
    const kube::ReconcileResult r = f.MustPass("s");
    EXPECT_EQ(r.requeue_after, 0s);
    const v1::AgentSession s = f.ReadSession("s");
    EXPECT_EQ(s.status.phase, "Failed");
    EXPECT_EQ(s.status.message, c.message);
    ExpectCond(s, c.type, "False", c.reason, c.message);
    ExpectCond(s, "Ready", "False", c.reason, c.message);
    ASSERT_TRUE(s.status.outcome.has_value());
    EXPECT_EQ(s.status.outcome->result, "Failed");
    EXPECT_EQ(s.status.outcome->reason, c.reason);
    auto e = f.Event("s", c.reason);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "Warning");
    EXPECT_EQ(e->note, c.message);
    EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
    EXPECT_FALSE(f.Object(f.layout.SandboxClaim(), "s"));
    EXPECT_FALSE(f.Secret("s-tavrin-token"));
    EXPECT_EQ(f.minter.Calls(), 0u);

    // A failed session is left alone, even when the cause goes away.
    const std::int64_t writes = f.Writes();
    // A minute later, with the cause unchanged, the next pass must still write nothing.
    f.clock.Advance(1min);
    f.MustPass("s");
    EXPECT_EQ(f.Writes(), writes);
  }
}

// A running session whose agent is deleted fails on the next pass, and its sandbox is removed in
// that same pass.
TEST(SessionController, DeletedAgentFailsARunningSession) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");
  ASSERT_EQ(f.ReadSession("s").status.phase, "Running");
  f.DeleteObject(v1::Agent::GetResource(), kNs, "a");
  f.MustPass("s");
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Failed");
  ExpectCond(s, "AgentFound", "False", "AgentNotFound", "agent \"a\" not found");
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
}

// The tier's 30m cap is below the agent's 1h, so a 2h request becomes 30m. Four passes a minute
// apart must report the clamp in one event only, and expiresAt stays at t0 plus 30m instead of
// following the clock.
TEST(SessionController, ClampedTTLIsReportedOnceAcrossPasses) {
  SessionFixture f;
  auto tier = SessionFixture::Tier("gold");
  tier.spec.max_session_ttl = v1::Duration{"30m"};
  f.Create(tier);
  auto agent = SessionFixture::Agent("a", "gold");
  agent.spec.max_session_ttl = v1::Duration{"1h"};
  f.Create(agent);
  auto session = SessionFixture::Session("s", "a");
  session.spec.ttl = v1::Duration{"2h"};
  f.Create(session);
  for (int i = 0; i < 4; ++i) {
    f.MustPass("s");
    f.clock.Advance(1min);
  }
  v1::AgentSession s = f.ReadSession("s");
  ExpectCond(s, "TTLClamped", "True", "MaxSessionTTL", "ttl clamped to 30m0s");
  EXPECT_EQ(s.status.expires_at->text, At(30min));
  EXPECT_EQ(f.EventCount("s", "TTLClamped"), 1);
  EXPECT_EQ(f.Event("s", "TTLClamped")->note, "requested ttl 2h0m0s clamped to 30m0s");

  // Lowering the request below the cap lifts the condition.
  f.Update<v1::AgentSession>(kNs, "s", [](v1::AgentSession& x) { x.spec.ttl = v1::Duration{"20m"}; });
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(SessionFixture::Cond(s, "TTLClamped"), nullptr);
  EXPECT_EQ(s.status.expires_at->text, At(20min));
}

TEST(SessionController, ClampEventIsNotRepeatedWhenTheStatusWriteFails) {
  SessionFixture f;
  auto tier = SessionFixture::Tier("gold");
  tier.spec.max_session_ttl = v1::Duration{"30m"};
  f.Create(tier);
  f.Create(SessionFixture::Agent("a", "gold"));
  auto session = SessionFixture::Session("s", "a");
  session.spec.ttl = v1::Duration{"2h"};
  f.Create(session);
  // Only status writes fail, with a 409 conflict; the two passes therefore return errors, while
  // all other writes go through.
  f.faulty.SetPicker([](std::string_view verb, std::string_view) -> std::optional<support::Error> {
    if (verb == "status") return support::Error("the object has been modified", 409, "Conflict");
    return std::nullopt;
  });
  EXPECT_FALSE(f.Pass("s"));
  EXPECT_FALSE(f.Pass("s"));
  f.faulty.SetPicker(nullptr);
  f.MustPass("s");
  f.MustPass("s");
  // Across two failed and two successful passes, Accepted and TTLClamped must each have been
  // recorded once.
  EXPECT_EQ(f.EventCount("s", "TTLClamped"), 1);
  EXPECT_EQ(f.EventCount("s", "Accepted"), 1);
}

TEST(SessionController, ModelRouteScopes) {
  SessionFixture f;
  f.Create(SessionFixture::Tier("gold"));
  auto agent = SessionFixture::Agent("a", "gold");
  // An agent with a model endpoint gets the route team.a here; it is added to the scopes the
  // sessions hold.
  agent.spec.model.endpoint = "https://llm.example.eu/v1";
  f.Create(agent);
  // "all" requests nothing and so holds the agent's scopes plus its route. "own" requests its own
  // route and a duplicate, and must stay valid, holding each scope once.
  f.Create(SessionFixture::Session("all", "a"));
  auto own = SessionFixture::Session("own", "a");
  own.spec.scopes = {"tools:search", "models:team.a", "tools:search"};
  f.Create(own);
  f.MustPass("all");
  f.MustPass("own");
  const v1::AgentSession all = f.ReadSession("all");
  EXPECT_EQ(all.status.scopes, (std::vector<std::string>{"models:team.a", "tools:fetch", "tools:search"}));
  EXPECT_EQ(all.status.model_route, "team.a");
  const v1::AgentSession o = f.ReadSession("own");
  EXPECT_EQ(o.status.phase, "Provisioning");
  EXPECT_EQ(o.status.scopes, (std::vector<std::string>{"models:team.a", "tools:search"}));
}

// In audit mode a violation only sets the condition: the session keeps provisioning over three
// passes with one Warning event. The condition message gets an "audit: " prefix and the event note
// an "audit mode: " prefix.
TEST(SessionController, AuditModeViolationKeepsTheSessionGoingWithOneWarning) {
  SessionFixture f;
  static const compliance::SovereigntyCheckFunc finding(
      [](const auto&, const auto&, const auto*) { return std::vector<std::string>{"spec.image: not allowed"}; });
  f.rec.checker = &finding;
  v1::SovereigntyPolicy p;
  p.metadata.name = "default";
  p.spec.enforcement = "audit";
  f.Create(p);
  f.Basic();
  for (int i = 0; i < 3; ++i) f.MustPass("s");
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  ExpectCond(s, "SovereigntyCompliant", "False", "SovereigntyViolation", "audit: spec.image: not allowed");
  EXPECT_EQ(f.EventCount("s", "SovereigntyViolation"), 1);
  EXPECT_EQ(f.Event("s", "SovereigntyViolation")->note, "audit mode: spec.image: not allowed");
  EXPECT_EQ(f.Event("s", "SovereigntyViolation")->type, "Warning");
}

TEST(SessionController, MintFailureIsRetriedNotTerminal) {
  SessionFixture f;
  f.Basic();
  // The 503 must reach the caller as the pass error, so the work queue retries, rather than ending
  // the session.
  f.minter.fail = support::Error("identity broker: HTTP 503: down", 503);
  auto r = f.Pass("s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "identity broker: HTTP 503: down");
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Pending");
  ExpectCond(s, "TokenReady", "False", "MintFailed", "identity broker: HTTP 503: down");
  auto e = f.Event("s", "MintFailed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "Warning");
  EXPECT_EQ(e->note, "token mint failed: identity broker: HTTP 503: down");
  // No Secret and no Sandbox: minting comes before the sandbox, so a failed mint stops the pass
  // before it.
  EXPECT_FALSE(f.Secret("s-tavrin-token"));
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));

  f.minter.fail.reset();
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  ExpectCond(s, "TokenReady", "True", "Minted", "");
}

TEST(SessionController, AttestationGatedSessionRegistersOneReleaseAndFailsWhenAttestationFails) {
  SessionFixture f;
  auto tier = SessionFixture::Tier("gold");
  tier.spec.attestation_required = true;
  f.Create(tier);
  f.Create(SessionFixture::Agent("a", "gold"));
  f.Create(SessionFixture::Session("s", "a"));
  // The clock is half a second past t0 at the pass, while the expiry stays at t0 plus 1h.
  f.clock.Advance(500ms);
  f.MustPass("s");

  ASSERT_EQ(f.registrar.requests.size(), 1u);
  const ReleaseRequest& req = f.registrar.requests[0];
  EXPECT_EQ(req.session, "s");
  EXPECT_EQ(req.agent, "a");
  EXPECT_EQ(req.tier, "gold");
  EXPECT_EQ(req.user, "alice@example.com");
  EXPECT_EQ(req.scopes, (std::vector<std::string>{"tools:fetch", "tools:search"}));
  EXPECT_EQ(req.ttl_seconds, 3599);  // fraction of the remaining second dropped
  // The nonce is 64 lowercase hexadecimal characters.
  EXPECT_EQ(req.nonce.size(), 64u);
  EXPECT_EQ(req.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(req.renew_until.has_value());
  EXPECT_EQ(support::FormatRFC3339(*req.renew_until), At(1h));
  // A gated session never asks the broker: the pod gets its token from the attestation service.
  EXPECT_EQ(f.minter.Calls(), 0u);

  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  ASSERT_TRUE(s.status.attestation.has_value());
  EXPECT_TRUE(s.status.attestation->required);
  EXPECT_EQ(s.status.attestation->release_id, "rel-1");
  EXPECT_EQ(s.status.attestation->nonce, req.nonce);
  EXPECT_EQ(s.status.attestation->renew_until->text, At(1h));
  EXPECT_EQ(s.status.token_secret_name, "");
  EXPECT_FALSE(f.Secret("s-tavrin-token"));
  ExpectCond(s, "TokenReady", "True", "AttestationGated",
             "token is released to the sandbox only after successful attestation and renewed in-pod by "
             "re-attestation");
  EXPECT_EQ(f.Event("s", "ReleaseRegistered")->note, "attestation-gated token release rel-1 registered");

  // The release is kept; an unknown release or an unreachable service
  // changes nothing.
  f.MustPass("s");
  f.registrar.status_error = support::Error("attestation service: connection refused");
  f.MustPass("s");
  f.registrar.status_error.reset();
  EXPECT_EQ(f.registrar.requests.size(), 1u);
  EXPECT_EQ(f.ReadSession("s").status.phase, "Provisioning");

  // A reported "failed" state is terminal: the session fails with a message naming the release and
  // its reason, and the sandbox is deleted.
  f.registrar.states["rel-1"] = {"failed", "measurement mismatch"};
  f.MustPass("s");
  s = f.ReadSession("s");
  const std::string message =
      "attestation of release rel-1 failed (measurement mismatch); the release is burned and the session token was "
      "never released";
  EXPECT_EQ(s.status.phase, "Failed");
  ExpectCond(s, "TokenReady", "False", "AttestationFailed", message);
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
}

TEST(SessionController, ReleaseRegistrationFailureIsRetried) {
  SessionFixture f;
  auto tier = SessionFixture::Tier("gold");
  tier.spec.attestation_required = true;
  f.Create(tier);
  f.Create(SessionFixture::Agent("a", "gold"));
  f.Create(SessionFixture::Session("s", "a"));
  // A failed registration returns the error for a retry. The phase stays Provisioning, not Pending
  // as after a failed mint, and no attestation status is written.
  f.registrar.fail = support::Error("attestation service: HTTP 500: boom", 500);
  ASSERT_FALSE(f.Pass("s"));
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  ExpectCond(s, "TokenReady", "False", "ReleaseFailed", "attestation service: HTTP 500: boom");
  EXPECT_EQ(f.Event("s", "ReleaseFailed")->note,
            "attestation release registration failed: attestation service: HTTP 500: boom");
  EXPECT_FALSE(s.status.attestation.has_value());
  f.registrar.fail.reset();
  f.MustPass("s");
  // The fake numbers releases by request count, failed ones included, so the retry gets rel-2.
  EXPECT_EQ(f.ReadSession("s").status.attestation->release_id, "rel-2");
}

TEST(SessionController, AStatusCheckerIsOnlyAskedWhileStarting) {
  SessionFixture f;
  // PlainRegistrar has no status interface, so the reconciler has no way to ask for release
  // states.
  testing::PlainRegistrar plain;
  f.rec.releases = &plain;
  auto tier = SessionFixture::Tier("gold");
  tier.spec.attestation_required = true;
  f.Create(tier);
  f.Create(SessionFixture::Agent("a", "gold"));
  f.Create(SessionFixture::Session("s", "a"));
  f.MustPass("s");
  EXPECT_EQ(f.ReadSession("s").status.attestation->release_id, "rel-plain");
  // Without a status interface the session simply goes on.
  f.SandboxReady("s");
  f.MustPass("s");
  EXPECT_EQ(f.ReadSession("s").status.phase, "Running");

  // After the session runs, a registrar that can report states, and reports this release as
  // failed, must not be asked at all: status_calls stays empty and the phase stays Running.
  f.rec.releases = &f.registrar;
  f.registrar.states["rel-plain"] = {"failed", "late"};
  f.MustPass("s");
  EXPECT_EQ(f.ReadSession("s").status.phase, "Running");
  EXPECT_TRUE(f.registrar.status_calls.empty());
}

// The default TTL is 1h, so a pass an hour after t0 must end the session as Completed with requeue
// 0. In that pass it deletes the Sandbox and the token Secret, while the earlier pass still asked
// to be woken.
TEST(SessionController, ExpiryCompletesAndDeletesTheSandbox) {
  SessionFixture f;
  f.Basic();
  const kube::ReconcileResult first = f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");
  f.clock.Advance(1h);
  const kube::ReconcileResult r = f.MustPass("s");
  EXPECT_EQ(r.requeue_after, 0s);
  EXPECT_GT(first.requeue_after, 0s);
  const v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Completed");
  EXPECT_EQ(s.status.message, "session TTL expired");
  ExpectCond(s, "Ready", "False", "Expired", "session TTL expired");
  ASSERT_TRUE(s.status.outcome.has_value());
  EXPECT_EQ(s.status.outcome->result, "Expired");
  EXPECT_EQ(s.status.outcome->reason, "TTLExpired");
  EXPECT_EQ(f.Event("s", "Expired")->note, "session TTL expired; sandbox deleted");
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
  EXPECT_FALSE(f.Secret("s-tavrin-token"));
}

TEST(SessionController, FinishedSandboxCompletesTheSessionAndIsDeletedNextPass) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");
  // The sandbox reports it finished; the session message joins the condition's reason and message.
  f.SetSandboxCondition(f.layout.Sandbox(), "s", "Finished", "True", "PodSucceeded", "agent exited");
  f.MustPass("s");
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Completed");
  EXPECT_EQ(s.status.message, "sandbox finished: PodSucceeded: agent exited");
  ExpectCond(s, "Ready", "False", "Finished", "sandbox finished: PodSucceeded: agent exited");
  ASSERT_TRUE(s.status.outcome.has_value());
  EXPECT_EQ(s.status.outcome->result, "Succeeded");
  EXPECT_EQ(s.status.outcome->reason, "PodSucceeded");
  EXPECT_EQ(f.Event("s", "Completed")->note, "sandbox finished: PodSucceeded: agent exited");
  // The token Secret goes at once, but the Sandbox is removed only by the next pass.
  EXPECT_TRUE(f.Object(f.layout.Sandbox(), "s")) << "kept for the finishing pass";
  EXPECT_FALSE(f.Secret("s-tavrin-token"));

  f.MustPass("s");
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
  EXPECT_EQ(f.ReadSession("s").status.outcome->result, "Succeeded");
}

TEST(SessionController, SuspendAndResume) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");
  // Suspending sets the Sandbox's operatingMode to Suspended. Resuming sets it back to Running and
  // records a second Running event.
  f.Update<v1::AgentSession>(kNs, "s", [](v1::AgentSession& x) { x.spec.suspend = true; });
  f.MustPass("s");
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Suspended");
  EXPECT_EQ(s.status.message, "suspended by request");
  ExpectCond(s, "SandboxReady", "False", "Suspended", "suspended by request");
  ExpectCond(s, "Ready", "False", "Suspended", "suspended by request");
  EXPECT_EQ(f.Event("s", "Suspended")->note, "session is Suspended");
  EXPECT_EQ((*f.Object(f.layout.Sandbox(), "s"))["spec"]["operatingMode"], "Suspended");

  // Suspension wins over a finished sandbox.
  f.SetSandboxCondition(f.layout.Sandbox(), "s", "Finished", "True", "PodFailed", "stopped");
  f.MustPass("s");
  EXPECT_EQ(f.ReadSession("s").status.phase, "Suspended");
  // Clears Finished so that resuming leads to Running instead of completion.
  f.SetSandboxCondition(f.layout.Sandbox(), "s", "Finished", "False", "", "");

  f.Update<v1::AgentSession>(kNs, "s", [](v1::AgentSession& x) { x.spec.suspend = false; });
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Running");
  EXPECT_EQ((*f.Object(f.layout.Sandbox(), "s"))["spec"]["operatingMode"], "Running");
  EXPECT_EQ(f.EventCount("s", "Running"), 2);
}

TEST(SessionController, IdleSessionsAreSuspended) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");

  // Activity 10 minutes ago: woken when the 15 minutes are up.
  f.Update<v1::AgentSession>(kNs, "s", [&](v1::AgentSession& x) {
    x.metadata.annotations[std::string(v1::kAnnotationLastActivity)] = At(-10min);
  });
  const kube::ReconcileResult r = f.MustPass("s");
  // With the 15-minute default idle timeout and activity 10 minutes before t0, the pass asks to be
  // woken 5 minutes later.
  EXPECT_EQ(r.requeue_after, 5min);
  EXPECT_EQ(f.ReadSession("s").status.last_activity->text, At(-10min));

  // An annotation that does not parse leaves the last activity as it was.
  f.Update<v1::AgentSession>(kNs, "s", [&](v1::AgentSession& x) {
    x.metadata.annotations[std::string(v1::kAnnotationLastActivity)] = "yesterday";
  });
  // 5 minutes on, 15 minutes have passed since the recorded activity, so the session is suspended
  // with reason Idle.
  f.clock.Advance(5min);
  f.MustPass("s");
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.last_activity->text, At(-10min));
  EXPECT_EQ(s.status.phase, "Suspended");
  ExpectCond(s, "Ready", "False", "Idle", "suspended after 15m0s idle");

  // Asked to suspend as well: the request is the reason.
  f.Update<v1::AgentSession>(kNs, "s", [](v1::AgentSession& x) { x.spec.suspend = true; });
  f.MustPass("s");
  ExpectCond(f.ReadSession("s"), "Ready", "False", "Suspended", "suspended by request");
}

TEST(SessionController, ClaimModeWaitsForTheAdoptedPodToBootstrap) {
  SessionFixture f;
  // Meets the bootstrap rules that the failing case in ValidationFailuresEndTheSession lacks:
  // automount off, plus a projected token with audience tavrin-bootstrap and 600 s expiration,
  // within the 3600 s limit.
  kube::Json tmpl = {
      {"apiVersion", f.layout.SandboxTemplate().ApiVersion()},
      {"kind", "SandboxTemplate"},
      {"metadata", {{"name", "tpl"}, {"namespace", kNs}}},
      {"spec",
       {{"podTemplate",
         {{"spec",
           {{"automountServiceAccountToken", false},
            {"containers",
             kube::Json::array({{{"name", "agent"},
                                 {"image", "x"},
                                 {"volumeMounts", kube::Json::array({{{"name", "boot"}, {"mountPath", "/b"}}})}}})},
            {"volumes", kube::Json::array({{{"name", "boot"},
                                            {"projected",
                                             {{"sources", kube::Json::array({{{"serviceAccountToken",
                                                                               {{"audience", "tavrin-bootstrap"},
                                                                                {"expirationSeconds", 600},
                                                                                {"path", "t"}}}}})}}}}})}}}}}}}};
  ASSERT_TRUE(f.api.Create(f.layout.SandboxTemplate(), kNs, tmpl));
  auto tier = SessionFixture::Tier("gold");
  tier.spec.sandbox_template_name = "tpl";
  f.Create(tier);
  f.Create(SessionFixture::Agent("a", "gold"));
  f.Create(SessionFixture::Session("s", "a"));

  f.MustPass("s");
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  EXPECT_EQ(s.status.sandbox_kind, "SandboxClaim");
  ExpectCond(s, "TokenReady", "True", "Bootstrap", "token is minted by the identity broker for the adopted pod at bootstrap");
  ASSERT_TRUE(s.status.bootstrap.has_value());
  EXPECT_EQ(s.status.bootstrap->tier, "gold");
  // Claim mode never mints: the pod gets its token at bootstrap.
  EXPECT_EQ(f.minter.Calls(), 0u);
  const auto claim = f.Object(f.layout.SandboxClaim(), "s");
  ASSERT_TRUE(claim);
  const auto policy = f.Object(f.NetworkPolicies(), "s-tavrin");
  ASSERT_TRUE(policy);
  // The network policy selects pods by the claim's uid label, so it fences whichever warm-pool pod
  // the claim adopts.
  EXPECT_EQ((*policy)["spec"]["podSelector"]["matchLabels"]["agents.x-k8s.io/claim-uid"],
            (*claim)["metadata"]["uid"]);

  // A Ready claim alone is not enough: the session keeps provisioning until a bootstrap is
  // recorded.
  f.SetSandboxCondition(f.layout.SandboxClaim(), "s", "Ready", "True", "Ready");
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  ExpectCond(s, "SandboxReady", "True", "Ready", "");
  ExpectCond(s, "Ready", "False", "Provisioning", "waiting for the adopted pod to bootstrap its session identity");

  // The broker records the pod; the claim is not Ready at that moment, but
  // the session never was ready, so it runs.
  f.clock.Advance(10s);
  f.SetSandboxCondition(f.layout.SandboxClaim(), "s", "Ready", "False", "Adopting");
  // Writes the bootstrap record the way the broker would: the seconds of At(4s) plus a fraction of
  // .25 s. The expected readyAt is At(4s), the bootstrap second, not the pass's clock at t0 plus
  // 10s.
  auto patched = f.api.Patch(v1::AgentSession::GetResource(), kNs, "s", kube::PatchType::kMerge,
                             {{"status",
                               {{"bootstrap",
                                 {{"pod", "pool-abc"}, {"podUID", "uid-1"}, {"bootstrappedAt", At(4s).substr(0, 19) + ".250000Z"}}}}}},
                             "status");
  ASSERT_TRUE(patched) << patched.error().message;
  f.MustPass("s");
  s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Running");
  EXPECT_EQ(s.status.ready_at->text, At(4s));
}

TEST(SessionController, InputFromAConfigMapThatAppearsLater) {
  SessionFixture f;
  f.Create(SessionFixture::Tier("gold"));
  f.Create(SessionFixture::Agent("a", "gold"));
  auto session = SessionFixture::Session("s", "a");
  session.spec.input.emplace();
  session.spec.input->config_map_ref = v1::InputConfigMapRef{"brief", "task"};
  f.Create(session);
  // The referenced ConfigMap does not exist yet: the session waits with the 15 s requeue, and
  // input comes before token and sandbox, so neither is made.
  const kube::ReconcileResult r = f.MustPass("s");
  EXPECT_EQ(r.requeue_after, 15s);
  v1::AgentSession s = f.ReadSession("s");
  EXPECT_EQ(s.status.phase, "Provisioning");
  EXPECT_EQ(s.status.message, "waiting for input configmap \"brief\"");
  ExpectCond(s, "InputReady", "False", "InputPending", "waiting for input configmap \"brief\"");
  ExpectCond(s, "Ready", "False", "InputPending", "waiting for input configmap \"brief\"");
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
  EXPECT_EQ(f.minter.Calls(), 0u);

  kube::ConfigMap cm;
  cm.metadata.name = "brief";
  cm.metadata.namespace_ = kNs;
  cm.data["task"] = "summarize the report";
  ASSERT_TRUE(f.plain.Create(cm));
  f.MustPass("s");
  s = f.ReadSession("s");
  ExpectCond(s, "InputReady", "True", "Materialized", "");
  // Once the ConfigMap appears, its "task" key is copied into the session's input Secret.
  const auto input = f.Secret("s-tavrin-input");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->data.at("task"), "summarize the report");
}

TEST(SessionController, DeletionRecordsCancelledAndCleansUp) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.SandboxReady("s");
  f.MustPass("s");
  f.DeleteObject(v1::AgentSession::GetResource(), kNs, "s");
  // The finalizer holds the deleted session until the next pass cleans up. That pass removes the
  // sandbox, the policy, the token Secret and the first-seen entry, and counts one Cancelled
  // outcome under the tier gold.
  ASSERT_TRUE(f.SessionExists("s")) << "held by the finalizer";
  f.MustPass("s");
  EXPECT_FALSE(f.SessionExists("s"));
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "s"));
  EXPECT_FALSE(f.Object(f.NetworkPolicies(), "s-tavrin"));
  EXPECT_FALSE(f.Secret("s-tavrin-token"));
  EXPECT_FALSE(f.rec.FirstSeen(SessionFixture::Session("s", "a")));
  EXPECT_EQ(f.metrics.session_outcomes->WithLabels({"gold", "Cancelled"}).Value(), 1);
}

// Two passes per phase must count each transition once, and the ready duration is observed once,
// labelled with tier gold and direct mode.
TEST(SessionController, RecordsSessionMetricsOncePerChange) {
  SessionFixture f;
  f.Basic();
  f.MustPass("s");
  f.MustPass("s");
  EXPECT_EQ(f.metrics.session_phase_transitions->WithLabels({"None", "Provisioning", "Provisioning"}).Value(), 1);
  f.SandboxReady("s");
  f.MustPass("s");
  f.MustPass("s");
  EXPECT_EQ(f.metrics.session_phase_transitions->WithLabels({"Provisioning", "Running", "Running"}).Value(), 1);
  EXPECT_EQ(f.metrics.session_ready_seconds->WithLabels({"gold", "direct"}).Get().count, 1u);
}

// Every write of the first passes fails once, in turn: however the road is
// cut, the session ends up running with one sandbox, one token Secret and a
// status that agrees with them.
TEST(SessionController, SurvivesAFailedWriteAtEveryStep) {
  // Run k fails the k-th write of the reconciler. The loop ends with the first run that makes
  // fewer than k writes, where nothing was injected.
  for (int k = 1;; ++k) {
    SCOPED_TRACE("failing write " + std::to_string(k));
    SessionFixture f;
    f.Basic();
    int writes = 0;
    bool injected = false;
    // Gets and lists pass; writes are counted in the order the reconciler sends them. The test's
    // own writes use the unfaulted client and are not counted.
    f.faulty.SetPicker([&](std::string_view verb, std::string_view) -> std::optional<support::Error> {
      if (verb == "get" || verb == "list") return std::nullopt;
      if (++writes != k) return std::nullopt;
      injected = true;
      return testing::ServerError();
    });
    // Four passes may fail; between them the clock moves and any existing sandbox is marked Ready.
    // After that, three passes with no new fault must all succeed.
    for (int pass = 0; pass < 4; ++pass) {
      (void)f.Pass("s");
      f.clock.Advance(1s);
      if (f.Object(f.layout.Sandbox(), "s")) f.SandboxReady("s");
    }
    for (int pass = 0; pass < 3; ++pass) f.MustPass("s");
    if (!injected) break;  // k is past the last write of the road

    const v1::AgentSession s = f.ReadSession("s");
    EXPECT_EQ(s.status.phase, "Running");
    EXPECT_EQ(f.Count(f.layout.Sandbox()), 1u);
    kube::ListOptions by_session;
    by_session.label_selector = "tavrin.internal/session=s";
    // Exactly one Secret carries the session label, so retries left no second token Secret behind.
    EXPECT_EQ((*f.api.List(kube::Secret::GetResource(), kNs, by_session))["items"].size(), 1u);
    const auto token = f.Secret("s-tavrin-token");
    ASSERT_TRUE(token);
    // The status must describe the token Secret that exists, not a token from an earlier attempt.
    EXPECT_EQ(token->data.at("expiresAt"), s.status.token_expires_at->text);
    EXPECT_EQ(s.status.token_secret_name, "s-tavrin-token");
    EXPECT_TRUE(f.Object(f.NetworkPolicies(), "s-tavrin"));
    EXPECT_TRUE(s.status.ready_at.has_value());
    // One failed write may cost at most one extra mint.
    EXPECT_LE(f.minter.Calls(), 2u);
    // Guards against a loop that would never stop if every run injected a failure.
    ASSERT_LT(k, 50) << "the road never ends";
  }
}

}  // namespace
}  // namespace op::session
