// Concurrency admission through whole session passes on the in-memory API
// server: the waiting state as written, the wake-up mapping, the order in
// which waiting sessions are admitted, and failures on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "operator/session/quota.h"
#include "operator/session/reconciler_fixture.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using testing::kNs;
using testing::SessionFixture;

std::string AgentWaits(int count, int limit) {
  return "agent a is at maxConcurrentSessions (" + std::to_string(count) + " of " + std::to_string(limit) +
         " sessions active or queued ahead); waiting for a slot";
}

// A gold tier and agent "a" with `limit` concurrent sessions.
void LimitedAgent(SessionFixture& f, std::optional<std::int32_t> limit) {
  f.Create(SessionFixture::Tier("gold"));
  auto agent = SessionFixture::Agent("a", "gold");
  agent.spec.max_concurrent_sessions = limit;
  f.Create(agent);
}

void SetAgentLimit(SessionFixture& f, std::optional<std::int32_t> limit) {
  f.Update<v1::Agent>(kNs, "a", [&](v1::Agent& a) { a.spec.max_concurrent_sessions = limit; });
}

// Creates session `name` of `agent` and runs it until its sandbox is ready.
void StartRunning(SessionFixture& f, const std::string& name, const std::string& agent = "a") {
  f.Create(SessionFixture::Session(name, agent));
  f.MustPass(name);
  f.SandboxReady(name);
  f.MustPass(name);
  ASSERT_EQ(f.ReadSession(name).status.phase, "Running");
}

void ExpectWaiting(SessionFixture& f, const std::string& name, const std::string& message) {
  SCOPED_TRACE(name);
  const v1::AgentSession s = f.ReadSession(name);
  EXPECT_EQ(s.status.phase, "Pending");
  EXPECT_EQ(s.status.message, message);
  const v1::Condition* qe = SessionFixture::Cond(s, "QuotaExceeded");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->status, "True");
  EXPECT_EQ(qe->reason, "QuotaExceeded");
  EXPECT_EQ(qe->message, message);
  const v1::Condition* ready = SessionFixture::Cond(s, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, "False");
  EXPECT_EQ(ready->reason, "QuotaExceeded");
  EXPECT_EQ(ready->message, message);
  EXPECT_TRUE(s.status.sandbox_name.empty());
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), name)) << "a waiting session gets no sandbox";
  EXPECT_FALSE(f.Secret(name + "-tavrin-token")) << "nor a token";
}

// Agent limit 1 with one running session: A (older) and B (younger) wait;
// the running session goes, both are woken, A is admitted and B keeps
// waiting behind it.
TEST(QuotaController, WaitingSessionsAreAdmittedOldestFirst) {
  SessionFixture f;
  LimitedAgent(f, 1);
  StartRunning(f, "run");
  // Created in this order, and the names sort in it too, so A is older even
  // when both land in the same second.
  f.Create(SessionFixture::Session("a-older", "a"));
  f.Create(SessionFixture::Session("b-younger", "a"));
  // The younger one is looked at first: the older one has not been refused
  // yet, so it holds no slot.
  EXPECT_EQ(f.MustPass("b-younger").requeue_after, 5s);
  ExpectWaiting(f, "b-younger", AgentWaits(1, 1));
  EXPECT_EQ(f.MustPass("a-older").requeue_after, 5s);
  ExpectWaiting(f, "a-older", AgentWaits(1, 1));
  // Now that A waits, B counts it as ahead in the queue.
  f.MustPass("b-younger");
  ExpectWaiting(f, "b-younger", AgentWaits(2, 1));
  f.MustPass("a-older");
  EXPECT_EQ(f.EventCount("a-older", "QuotaExceeded"), 1);
  ASSERT_TRUE(f.Event("a-older", "QuotaExceeded"));
  EXPECT_EQ(f.Event("a-older", "QuotaExceeded")->type, "Normal");
  EXPECT_EQ(f.Event("a-older", "QuotaExceeded")->note, AgentWaits(1, 1));
  EXPECT_EQ(f.EventCount("a-older", "Accepted"), 1);

  // The running session is deleted: from then on it holds no slot, and its
  // deletion wakes both waiting sessions.
  const v1::AgentSession run = f.ReadSession("run");
  f.DeleteObject(v1::AgentSession::GetResource(), kNs, "run");
  ASSERT_TRUE(f.SessionExists("run")) << "held by the finalizer";
  EXPECT_EQ(SessionsWaitingForSlot(f.plain, run),
            (std::vector<kube::Request>{{kNs, "a-older"}, {kNs, "b-younger"}}));

  f.MustPass("b-younger");
  ExpectWaiting(f, "b-younger", AgentWaits(1, 1));
  EXPECT_EQ(f.MustPass("a-older").requeue_after, 15s);
  const v1::AgentSession a = f.ReadSession("a-older");
  EXPECT_EQ(a.status.phase, "Provisioning");
  EXPECT_EQ(SessionFixture::Cond(a, "QuotaExceeded"), nullptr);
  EXPECT_EQ(SessionFixture::Cond(a, "Ready")->reason, "Provisioning");
  EXPECT_TRUE(f.Object(f.layout.Sandbox(), "a-older"));
  ASSERT_TRUE(f.Event("a-older", "Admitted"));
  EXPECT_EQ(f.Event("a-older", "Admitted")->note, "concurrency slot available; provisioning");
  f.MustPass("b-younger");
  ExpectWaiting(f, "b-younger", AgentWaits(1, 1));
  EXPECT_EQ(f.EventCount("b-younger", "QuotaExceeded"), 1);
  EXPECT_EQ(f.EventCount("b-younger", "Admitted"), 0);

  // A completes: B is admitted. Past admission, A never waits again.
  f.MustPass("run");
  EXPECT_FALSE(f.SessionExists("run"));
  f.SetSandboxCondition(f.layout.Sandbox(), "a-older", "Finished", "True", "PodSucceeded", "done");
  f.MustPass("a-older");
  ASSERT_EQ(f.ReadSession("a-older").status.phase, "Completed");
  f.MustPass("b-younger");
  EXPECT_EQ(f.ReadSession("b-younger").status.phase, "Provisioning");
  EXPECT_EQ(f.EventCount("a-older", "Admitted"), 1);
  EXPECT_EQ(f.EventCount("b-younger", "Admitted"), 1);
}

// A waiting session that is deleted frees its place in the queue: the
// younger ones are woken and move up.
TEST(QuotaController, ADeletedWaitingSessionWakesTheOthers) {
  SessionFixture f;
  LimitedAgent(f, 2);
  StartRunning(f, "run1");
  StartRunning(f, "run2");
  f.Create(SessionFixture::Session("w1", "a"));
  f.Create(SessionFixture::Session("w2", "a"));
  f.MustPass("w1");
  f.MustPass("w2");
  ExpectWaiting(f, "w2", AgentWaits(3, 2));
  // run2 ends; w1 takes the slot.
  f.SetSandboxCondition(f.layout.Sandbox(), "run2", "Finished", "True", "PodSucceeded", "done");
  f.MustPass("run2");
  f.MustPass("w1");
  ASSERT_EQ(f.ReadSession("w1").status.phase, "Provisioning");
  f.MustPass("w2");
  ExpectWaiting(f, "w2", AgentWaits(2, 2));

  // A third session queues behind w2; deleting w2 wakes it.
  f.Create(SessionFixture::Session("w3", "a"));
  f.MustPass("w3");
  ExpectWaiting(f, "w3", AgentWaits(3, 2));
  const v1::AgentSession w2 = f.ReadSession("w2");
  f.DeleteObject(v1::AgentSession::GetResource(), kNs, "w2");
  EXPECT_TRUE(SlotFreedPredicate().del(kube::CachedObject{std::make_shared<v1::AgentSession>(w2), &w2.metadata}));
  EXPECT_EQ(SessionsWaitingForSlot(f.plain, w2), (std::vector<kube::Request>{{kNs, "w3"}}));
  f.MustPass("w2");
  EXPECT_FALSE(f.SessionExists("w2"));
  f.MustPass("w3");
  ExpectWaiting(f, "w3", AgentWaits(2, 2));
  EXPECT_EQ(f.EventCount("w3", "QuotaExceeded"), 1);
}

// Namespace limits come from the BudgetPolicies: the namespace's own entry
// over "*", the strictest across policies. The agent's message wins when
// both limits are reached; a limit of 0 is no limit.
TEST(QuotaController, BudgetPolicyAndAgentLimits) {
  SessionFixture f;
  f.Apply(kube::Json::parse(v1::Crd(v1::BudgetPolicy::GetResource()).dump()));
  LimitedAgent(f, 5);
  f.Create(SessionFixture::Agent("b", "gold"));
  auto policy = [](std::string name, std::map<std::string, std::int32_t> entries) {
    v1::BudgetPolicy p;
    p.metadata.name = std::move(name);
    for (const auto& [ns, max] : entries) {
      v1::BudgetLimits l;
      l.max_concurrent_sessions = max;
      p.spec.namespaces[ns] = l;
    }
    return p;
  };
  f.Create(policy("org", {{"*", 5}, {kNs, 2}}));
  f.Create(policy("tight-elsewhere", {{"other", 1}}));
  StartRunning(f, "b-run", "b");
  StartRunning(f, "a-run");
  f.Create(SessionFixture::Session("n", "a"));
  f.MustPass("n");
  const std::string ns_message =
      "namespace team is at its BudgetPolicy maxConcurrentSessions (2 of 2); waiting for a slot";
  ExpectWaiting(f, "n", ns_message);

  // Both limits reached: the agent's message.
  SetAgentLimit(f, 1);
  f.MustPass("n");
  ExpectWaiting(f, "n", AgentWaits(1, 1));
  EXPECT_EQ(f.EventCount("n", "QuotaExceeded"), 1) << "one event however the message changes";

  // A limit of 0 removes the agent's limit; the namespace one still holds.
  SetAgentLimit(f, 0);
  f.MustPass("n");
  ExpectWaiting(f, "n", ns_message);

  // The namespace's own entry raised to 4, but a second policy's "*" = 3
  // now applies too: 2 of 3, admitted.
  f.Update<v1::BudgetPolicy>("", "org", [](v1::BudgetPolicy& p) { p.spec.namespaces[kNs].max_concurrent_sessions = 4; });
  f.Create(policy("second", {{"*", 3}}));
  f.MustPass("n");
  EXPECT_EQ(f.ReadSession("n").status.phase, "Provisioning");
  EXPECT_EQ(f.EventCount("n", "Admitted"), 1);

  f.Create(SessionFixture::Session("n2", "b"));
  f.MustPass("n2");
  ExpectWaiting(f, "n2", "namespace team is at its BudgetPolicy maxConcurrentSessions (3 of 3); waiting for a slot");
}

// Without any limit a pass lists no sessions; with the BudgetPolicy kind not
// installed the namespace has no limit.
TEST(QuotaController, NoLimitsNoSessionList) {
  SessionFixture f;
  LimitedAgent(f, std::nullopt);
  std::atomic<int> session_lists{0};
  f.faulty.SetPicker([&](std::string_view verb, std::string_view resource) -> std::optional<support::Error> {
    if (verb == "list" && resource == "agentsessions") ++session_lists;
    return std::nullopt;
  });
  for (const char* name : {"s1", "s2", "s3"}) {
    f.Create(SessionFixture::Session(name, "a"));
    f.MustPass(name);
    EXPECT_EQ(f.ReadSession(name).status.phase, "Provisioning");
  }
  EXPECT_EQ(session_lists.load(), 0);

  SetAgentLimit(f, 3);
  f.Create(SessionFixture::Session("s4", "a"));
  f.MustPass("s4");
  ExpectWaiting(f, "s4", AgentWaits(3, 3));
  EXPECT_EQ(session_lists.load(), 1);
  // Sessions past admission do not look again.
  f.MustPass("s1");
  EXPECT_EQ(session_lists.load(), 1);
}

// A failed session list is an error and is retried; the admission lock is
// released with it, so the next pass of another session is not stuck.
TEST(QuotaController, ListErrorIsRetriedAndReleasesTheLock) {
  SessionFixture f;
  LimitedAgent(f, 1);
  StartRunning(f, "run");
  f.Create(SessionFixture::Session("w", "a"));
  f.Create(SessionFixture::Session("x", "a"));
  f.faulty.SetPicker([](std::string_view verb, std::string_view resource) -> std::optional<support::Error> {
    if (verb == "list" && resource == "agentsessions") return testing::ServerError();
    return std::nullopt;
  });
  auto failed = f.Pass("w");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "list AgentSessions in namespace team: etcdserver: leader changed");
  const v1::AgentSession w = f.ReadSession("w");
  EXPECT_EQ(w.status.phase, "Pending") << "the status of the pass so far is still written";
  EXPECT_EQ(SessionFixture::Cond(w, "QuotaExceeded"), nullptr);
  EXPECT_FALSE(f.Object(f.layout.Sandbox(), "w"));
  ASSERT_FALSE(f.Pass("x"));
  f.faulty.SetPicker(nullptr);
  f.MustPass("w");
  ExpectWaiting(f, "w", AgentWaits(1, 1));
  f.MustPass("x");
  ExpectWaiting(f, "x", AgentWaits(2, 1));
}

// The "QuotaExceeded" event is recorded once the waiting status is written:
// a failed write and its retry record it once.
TEST(QuotaController, QuotaEventIsNotRepeatedWhenTheStatusWriteFails) {
  SessionFixture f;
  LimitedAgent(f, 1);
  StartRunning(f, "run");
  f.Create(SessionFixture::Session("w", "a"));
  f.faulty.SetPicker([](std::string_view verb, std::string_view) -> std::optional<support::Error> {
    if (verb == "status") return support::Error("the object has been modified", 409, "Conflict");
    return std::nullopt;
  });
  EXPECT_FALSE(f.Pass("w"));
  EXPECT_FALSE(f.Pass("w"));
  f.faulty.SetPicker(nullptr);
  f.MustPass("w");
  f.MustPass("w");
  ExpectWaiting(f, "w", AgentWaits(1, 1));
  EXPECT_EQ(f.EventCount("w", "QuotaExceeded"), 1);
}

// The lifetime runs while a session waits: it can expire in the queue.
TEST(QuotaController, AWaitingSessionCanExpire) {
  SessionFixture f;
  LimitedAgent(f, 1);
  StartRunning(f, "run");
  auto s = SessionFixture::Session("w", "a");
  s.spec.ttl = v1::Duration{"3s"};
  f.Create(s);
  EXPECT_EQ(f.MustPass("w").requeue_after, 3s);
  ExpectWaiting(f, "w", AgentWaits(1, 1));
  f.clock.Advance(3s);
  f.MustPass("w");
  const v1::AgentSession w = f.ReadSession("w");
  EXPECT_EQ(w.status.phase, "Completed");
  EXPECT_EQ(w.status.message, "session TTL expired");
}

}  // namespace
}  // namespace op::session
