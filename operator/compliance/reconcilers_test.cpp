/*
 * Drives both reconcilers directly against the test environment. A fixture wires them to the
 * environment's client, recorder and fake clock, and builds Agents, TrustTiers and policies. Each
 * test creates objects, runs one or more passes, then reads the stored objects back. It checks
 * conditions, counters, resource versions and the number of created events. Together the tests pin
 * down when status is written and when exactly one Warning event is recorded.
 */
#include "operator/compliance/reconcilers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/v1alpha1/conditions.h"
#include "kube/events.h"
#include "kube/kinds.h"
#include "operator/testing/env.h"
#include "support/format.h"

namespace op::compliance {
namespace {

using namespace std::chrono_literals;

class ComplianceTest : public ::testing::Test {
 protected:
  // checker stays null, so both reconcilers use the default checker. policies_ has no recorder to
  // set.
  ComplianceTest() {
    agents_.client = &env_.client();
    agents_.recorder = &env_.recorder();
    agents_.clock = &env_.clock();
    policies_.client = &env_.client();
    policies_.clock = &env_.clock();
  }

  template <class T>
  T Create(T obj) {
    return env_.Create(obj);
  }
  template <class T>
  T Read(const std::string& ns, const std::string& name) {
    return env_.Get<T>(ns, name);
  }
  template <class T>
  void Delete(const std::string& ns, const std::string& name) {
    env_.Delete<T>(ns, name);
  }

  // Agents live in namespace "team". Their default image comes from a registry the Policy helper
  // does not allow, which yields a registry finding unless a test overrides the image.
  v1::Agent Agent(std::string name, std::string tier) {
    v1::Agent a;
    a.metadata.name = std::move(name);
    a.metadata.namespace_ = "team";
    a.spec.image = "ghcr.io/acme/agent:v1";
    a.spec.tier = std::move(tier);
    return a;
  }
  // The default jurisdiction passes Policy's allowed "EU" list in these tests; Tier("us", "US") is
  // used to produce a jurisdiction finding.
  v1::TrustTier Tier(std::string name, std::string jurisdiction = "EU-DE") {
    v1::TrustTier t;
    t.metadata.name = std::move(name);
    t.spec.runtime_class_name = "gvisor";
    t.spec.jurisdiction = std::move(jurisdiction);
    return t;
  }
  // Allows one registry and jurisdiction "EU"; enforcement is passed through as given, including
  // empty.
  v1::SovereigntyPolicy Policy(std::string name, std::string enforcement) {
    v1::SovereigntyPolicy p;
    p.metadata.name = std::move(name);
    p.spec.allowed_registries = {"docker.io"};
    p.spec.allowed_jurisdictions = {"EU"};
    p.spec.enforcement = std::move(enforcement);
    return p;
  }
  void ReconcileAgent(const std::string& name) {
    auto r = agents_.Reconcile({"team", name});
    ASSERT_TRUE(r) << r.error().message;
  }
  void ReconcilePolicy(const std::string& name) {
    auto r = policies_.Reconcile({"", name});
    ASSERT_TRUE(r) << r.error().message;
  }
  // Flushes the recorder's pending events first, then counts event create requests seen by the
  // server.
  std::int64_t EventsCreated() {
    env_.FlushEvents();
    return env_.Requests("create", "events");
  }
  static const v1::Condition* Cond(const v1::Agent& a, std::string_view type) {
    return v1::FindCond(a.status.conditions, type);
  }

  testenv::Env env_;
  AgentReconciler agents_;
  SovereigntyPolicyReconciler policies_;
};

// With no policy and no policy_ref, only TierFound and Ready are set. Creating the tier and
// reconciling again flips both to True.
TEST_F(ComplianceTest, MissingTierMakesAgentInvalidUntilTheTierExists) {
  Create(Agent("a", "gold"));
  ReconcileAgent("a");
  auto a = Read<v1::Agent>("team", "a");
  ASSERT_NE(Cond(a, "TierFound"), nullptr);
  EXPECT_EQ(Cond(a, "TierFound")->status, "False");
  EXPECT_EQ(Cond(a, "TierFound")->reason, "TierNotFound");
  EXPECT_EQ(Cond(a, "TierFound")->message, "trust tier \"gold\" not found");
  EXPECT_EQ(Cond(a, "Ready")->status, "False");
  EXPECT_EQ(Cond(a, "Ready")->reason, "Invalid");
  EXPECT_EQ(Cond(a, "PolicyFound"), nullptr);
  EXPECT_EQ(Cond(a, "SovereigntyCompliant"), nullptr);
  EXPECT_EQ(a.status.observed_generation, a.metadata.generation);

  Create(Tier("gold"));
  ReconcileAgent("a");
  a = Read<v1::Agent>("team", "a");
  EXPECT_EQ(Cond(a, "TierFound")->status, "True");
  EXPECT_EQ(Cond(a, "TierFound")->reason, "Found");
  EXPECT_EQ(Cond(a, "Ready")->status, "True");
  EXPECT_EQ(Cond(a, "Ready")->reason, "Valid");
}

// A named but missing tool policy alone makes the Agent invalid; creating it in the same namespace
// restores Ready.
TEST_F(ComplianceTest, MissingToolPolicyMakesAgentInvalid) {
  Create(Tier("gold"));
  auto agent = Agent("a", "gold");
  agent.spec.policy_ref = "guard";
  Create(agent);
  ReconcileAgent("a");
  auto a = Read<v1::Agent>("team", "a");
  EXPECT_EQ(Cond(a, "PolicyFound")->status, "False");
  EXPECT_EQ(Cond(a, "PolicyFound")->reason, "PolicyNotFound");
  EXPECT_EQ(Cond(a, "PolicyFound")->message, "tool policy \"guard\" not found");
  EXPECT_EQ(Cond(a, "Ready")->status, "False");

  v1::ToolPolicy tp;
  tp.metadata.name = "guard";
  tp.metadata.namespace_ = "team";
  Create(tp);
  ReconcileAgent("a");
  a = Read<v1::Agent>("team", "a");
  EXPECT_EQ(Cond(a, "PolicyFound")->status, "True");
  EXPECT_EQ(Cond(a, "Ready")->status, "True");
}

// A registry finding in audit mode sets the condition False but keeps Ready True. One event is
// recorded on entering non-compliance.
TEST_F(ComplianceTest, AuditModeReportsOnceAndStaysReady) {
  Create(Tier("gold"));
  Create(Agent("a", "gold"));
  Create(Policy("default", "audit"));
  ReconcileAgent("a");
  auto a = Read<v1::Agent>("team", "a");
  const auto* c = Cond(a, "SovereigntyCompliant");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "False");
  EXPECT_EQ(c->reason, "SovereigntyViolation");
  EXPECT_EQ(c->message,
            "audit: spec.image: image \"ghcr.io/acme/agent:v1\" (registry ghcr.io) is not from "
            "an allowed registry [docker.io]");
  EXPECT_EQ(Cond(a, "Ready")->status, "True");
  EXPECT_EQ(EventsCreated(), 1);

  // A second pass changes nothing: no event, no write.
  const auto rv = a.metadata.resource_version;
  env_.clock().Advance(1h);
  ReconcileAgent("a");
  EXPECT_EQ(EventsCreated(), 1);
  EXPECT_EQ(Read<v1::Agent>("team", "a").metadata.resource_version, rv);
}

TEST_F(ComplianceTest, FailedStatusWriteRecordsNoEventSoTheRetryRecordsOnlyOne) {
  Create(Tier("gold"));
  Create(Agent("a", "gold"));
  Create(Policy("default", "audit"));
  // The status write fails with a conflict. Reconcile returns an error and records no event.
  env_.FailCalls(testenv::Calls("update", "agents").Subresource("status"),
                 testenv::ConflictError(v1::Agent::GetResource(), "a"));
  EXPECT_FALSE(agents_.Reconcile({"team", "a"}));
  env_.ClearFaults();
  EXPECT_EQ(EventsCreated(), 0);
  // The first retry writes the status and records the one event. The second pass finds the
  // condition already False and records none.
  ReconcileAgent("a");
  ReconcileAgent("a");
  EXPECT_EQ(EventsCreated(), 1);
}

// Enforce mode with a model endpoint adds the route clause and makes the Agent not Ready. Deleting
// the policy removes the condition and restores Ready.
TEST_F(ComplianceTest, EnforceModeWithModelEndpointBlocksTheRoute) {
  Create(Tier("gold"));
  auto agent = Agent("a", "gold");
  agent.spec.model.endpoint = "https://llm.example.com/v1";
  Create(agent);
  Create(Policy("default", "enforce"));
  ReconcileAgent("a");
  auto a = Read<v1::Agent>("team", "a");
  const std::string& msg = Cond(a, "SovereigntyCompliant")->message;
  EXPECT_TRUE(msg.starts_with("enforce: spec.image: ")) << msg;
  EXPECT_TRUE(msg.ends_with("; model route not published to the gateway")) << msg;
  EXPECT_EQ(Cond(a, "Ready")->status, "False");

  // Deleting the policy removes the condition and the agent is valid again.
  Delete<v1::SovereigntyPolicy>("", "default");
  ReconcileAgent("a");
  a = Read<v1::Agent>("team", "a");
  EXPECT_EQ(Cond(a, "SovereigntyCompliant"), nullptr);
  EXPECT_EQ(Cond(a, "Ready")->status, "True");
}

// Walks the string one decoded character at a time; any undecodable sequence fails.
bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const support::DecodedRune d = support::DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Each host is 600 two-byte characters, 1200 bytes, so the findings far exceed both limits. Each
// text must be cut to at most its limit and at least three bytes below it. It must still decode,
// so no character is split.
TEST_F(ComplianceTest, LongNonAsciiFindingsAreCutAtACharacterBoundary) {
  // A host of 600 two-byte characters, in the endpoint and in 30 fallbacks:
  // the note (1 KiB) and the message (32 KiB) are both cut inside the hosts.
  std::string host;
  for (int i = 0; i < 600; ++i) host += "\xc3\xa9";
  Create(Tier("gold"));
  auto agent = Agent("a", "gold");
  agent.spec.image = "nginx";
  agent.spec.model.endpoint = "https://" + host + "/v1";
  v1::ModelFallback fallback;
  fallback.endpoint = "https://" + host + "/v1";
  agent.spec.model.fallbacks.assign(30, fallback);
  Create(agent);
  auto policy = Policy("default", "enforce");
  policy.spec.allowed_egress_hosts = {"llm.example.eu"};
  Create(policy);
  ReconcileAgent("a");

  auto a = Read<v1::Agent>("team", "a");
  const auto* c = Cond(a, "SovereigntyCompliant");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->message.starts_with("enforce: spec.model.endpoint: ")) << c->message.substr(0, 100);
  EXPECT_LE(c->message.size(), v1::kMaxConditionMessageBytes);
  EXPECT_GE(c->message.size(), v1::kMaxConditionMessageBytes - 3);
  EXPECT_TRUE(ValidUtf8(c->message));
  EXPECT_EQ(Cond(a, "Ready")->status, "False");

  ASSERT_EQ(EventsCreated(), 1);
  const std::vector<kube::Event> events = env_.Events();
  ASSERT_EQ(events.size(), 1u);
  const std::string note = events[0].note;
  EXPECT_TRUE(note.starts_with("enforce mode: spec.model.endpoint: ")) << note.substr(0, 100);
  EXPECT_LE(note.size(), kube::kMaxEventNoteBytes);
  EXPECT_GE(note.size(), kube::kMaxEventNoteBytes - 3);
  EXPECT_TRUE(ValidUtf8(note));
  // The note is the findings as the message has them, cut.
  const std::string findings = note.substr(std::string_view("enforce mode: ").size());
  EXPECT_EQ(c->message.substr(std::string_view("enforce: ").size(), findings.size()), findings);
}

TEST_F(ComplianceTest, CompliantAgentAndActiveSessions) {
  Create(Tier("gold"));
  auto agent = Agent("a", "gold");
  agent.spec.image = "nginx";
  Create(agent);
  Create(Policy("default", ""));
  // s2 keeps an empty phase because its status is never updated. With s1 it makes the active count
  // 2. s3 and s4 are finished, and s5 belongs to another Agent.
  const std::pair<std::string, std::string> sessions[] = {
      {"s1", "Running"}, {"s2", ""}, {"s3", "Completed"}, {"s4", "Failed"}};
  for (const auto& [name, phase] : sessions) {
    v1::AgentSession s;
    s.metadata.name = name;
    s.metadata.namespace_ = "team";
    s.spec.agent_ref = "a";
    auto created = Create(s);
    if (!phase.empty()) {
      created.status.phase = phase;
      env_.UpdateStatus(created);
    }
  }
  v1::AgentSession other;
  other.metadata.name = "s5";
  other.metadata.namespace_ = "team";
  other.spec.agent_ref = "b";
  Create(other);
  ReconcileAgent("a");
  auto a = Read<v1::Agent>("team", "a");
  EXPECT_EQ(a.status.active_sessions, 2);
  EXPECT_EQ(Cond(a, "SovereigntyCompliant")->status, "True");
  EXPECT_EQ(Cond(a, "SovereigntyCompliant")->reason, "Compliant");
  EXPECT_EQ(EventsCreated(), 0);
}

// A missing Agent returns success, because Reconcile awaits change instead of failing.
TEST_F(ComplianceTest, MissingAgentIsNotAnError) { ReconcileAgent("ghost"); }

// The bad Agent has several findings but counts once; the good one has none, so violations is 1. A
// retention of 182 is one day below the minimum.
TEST_F(ComplianceTest, PolicyCountsViolatingAgents) {
  Create(Tier("gold"));
  Create(Tier("us", "US"));
  auto bad = Agent("bad", "us");  // registry, endpoint and jurisdiction findings
  bad.spec.model.endpoint = "ftp://x";
  Create(bad);
  auto good = Agent("good", "gold");
  good.spec.image = "nginx";
  Create(good);
  auto policy = Policy("default", "audit");
  policy.spec.audit_retention_days = 182;
  Create(policy);
  ReconcilePolicy("default");
  auto p = Read<v1::SovereigntyPolicy>("", "default");
  EXPECT_EQ(p.status.violations, 1);
  const auto* compliant = v1::FindCond(p.status.conditions, "Compliant");
  ASSERT_NE(compliant, nullptr);
  EXPECT_EQ(compliant->status, "False");
  EXPECT_EQ(compliant->reason, "Evaluated");
  EXPECT_EQ(compliant->message, "1 agent(s) in violation");
  const auto* active = v1::FindCond(p.status.conditions, "Active");
  EXPECT_EQ(active->status, "True");
  EXPECT_EQ(active->reason, "Active");
  EXPECT_EQ(active->message, "");
  const auto* retention = v1::FindCond(p.status.conditions, "RetentionBelowAIAct");
  EXPECT_EQ(retention->status, "True");
  EXPECT_EQ(retention->reason, "RetentionTooShort");
  EXPECT_EQ(retention->message, "auditRetentionDays=182 (EU AI Act Art. 19/26(6) minimum: 183 days)");
  ASSERT_TRUE(p.status.last_evaluated.has_value());
  EXPECT_EQ(p.status.last_evaluated->text, "2027-01-15T08:00:00Z");

  // The same outcome later writes nothing.
  env_.clock().Advance(1h);
  ReconcilePolicy("default");
  auto again = Read<v1::SovereigntyPolicy>("", "default");
  EXPECT_EQ(again.metadata.resource_version, p.metadata.resource_version);
  EXPECT_EQ(again.status.last_evaluated->text, "2027-01-15T08:00:00Z");

  // A changed outcome is written with the new time.
  Delete<v1::Agent>("team", "bad");
  ReconcilePolicy("default");
  again = Read<v1::SovereigntyPolicy>("", "default");
  EXPECT_EQ(again.status.violations, 0);
  EXPECT_EQ(v1::FindCond(again.status.conditions, "Compliant")->status, "True");
  EXPECT_EQ(again.status.last_evaluated->text, "2027-01-15T09:00:00Z");
}

// A policy not named "default" is still evaluated: there are no Agents, so violations is 0. It is
// marked Ignored, and 183 days counts as sufficient.
TEST_F(ComplianceTest, OtherPoliciesAreEvaluatedButIgnored) {
  auto strict = Policy("strict", "");
  strict.spec.audit_retention_days = 183;
  Create(strict);
  ReconcilePolicy("strict");
  auto p = Read<v1::SovereigntyPolicy>("", "strict");
  const auto* active = v1::FindCond(p.status.conditions, "Active");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->status, "False");
  EXPECT_EQ(active->reason, "Ignored");
  EXPECT_EQ(active->message, "only the policy named \"default\" is enforced");
  const auto* retention = v1::FindCond(p.status.conditions, "RetentionBelowAIAct");
  EXPECT_EQ(retention->status, "False");
  EXPECT_EQ(retention->reason, "RetentionSufficient");
  EXPECT_EQ(p.status.violations, 0);
}

}  // namespace
}  // namespace op::compliance
