/*
 * Tests the revocation controller against a testenv::Env that supplies the client, event recorder,
 * settable clock, fault injection and a write counter. Each test creates revocations and sessions,
 * runs one or more passes through Pass, then checks the published revocations.json, each object's
 * Ready condition, affected_sessions, applied_at and recorded events. The cases cover the empty
 * document, valid, expired and invalid entries, requeue timing around expiry, passes that must
 * write nothing, and status-write failures.
 */
#include "operator/gateway/revocations.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/conditions.h"
#include "operator/testing/env.h"
#include "support/timefmt.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using std::chrono::seconds;

v1::AgentRevocation Revocation(std::string ns, std::string name) {
  v1::AgentRevocation r;
  r.metadata.namespace_ = std::move(ns);
  r.metadata.name = std::move(name);
  return r;
}

// Every session has user "ann" and phase "Running" unless a phase is given. Passing "Completed"
// makes the session ended.
v1::AgentSession Session(std::string ns, std::string name, std::string agent, std::string phase = "Running") {
  v1::AgentSession s;
  s.metadata.namespace_ = std::move(ns);
  s.metadata.name = std::move(name);
  s.spec.agent_ref = std::move(agent);
  s.spec.user = "ann";
  s.status.phase = std::move(phase);
  return s;
}

class RevocationControllerTest : public ::testing::Test {
 protected:
  // Metrics are left null. gateway_namespace keeps its default "tavrin-system", which Document
  // reads from.
  RevocationControllerTest() {
    reconciler_.client = &env_.client();
    reconciler_.recorder = &env_.recorder();
    reconciler_.clock = &env_.clock();
  }

  v1::AgentRevocation Create(const v1::AgentRevocation& r) { return env_.Create(r); }
  // The phase is written by a separate status update after creation so the reconciler sees it.
  void CreateSession(const v1::AgentSession& s) {
    v1::AgentSession created = env_.Create(s);
    created.status = s.status;
    env_.UpdateStatus(created);
  }
  // A failed pass is reported by the EXPECT and yields a default result, so the test keeps going.
  kube::ReconcileResult Pass() {
    auto r = reconciler_.Reconcile({"", "__revocations__"});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : kube::ReconcileResult{};
  }
  std::string Document() {
    auto cm = env_.client().Get<kube::ConfigMap>("tavrin-system", "tavrin-revocations");
    EXPECT_TRUE(cm) << cm.error().message;
    return cm ? cm->data["revocations.json"] : "";
  }
  v1::AgentRevocation Read(std::string_view ns, std::string_view name) {
    return env_.Get<v1::AgentRevocation>(ns, name);
  }
  v1::Condition Ready(std::string_view ns, std::string_view name) {
    const v1::AgentRevocation r = Read(ns, name);
    const v1::Condition* c = v1::FindCond(r.status.conditions, "Ready");
    EXPECT_NE(c, nullptr) << ns << "/" << name;
    return c != nullptr ? *c : v1::Condition{};
  }
  // Formats a time `d` after the environment clock, for expiries relative to the current test
  // time.
  std::string In(std::chrono::nanoseconds d) {
    return support::FormatRFC3339(env_.clock().Now() + d);
  }

  testenv::Env env_;
  AgentRevocationReconciler reconciler_;
};

// Even with no objects a pass publishes the document, holding an empty list.
TEST_F(RevocationControllerTest, EmptyClusterPublishesTheEmptyDocument) {
  Pass();
  EXPECT_EQ(Document(), R"({"revocations":[]})");
}

// wide (all, cluster-wide) counts s1, s2 and s4, and skips s3, which has ended. alpha counts only
// s1: s4 is in another namespace and s2's agent "a/b" is expected not to match "a*". old, kill and
// glob are left out of the document.
TEST_F(RevocationControllerTest, PublishesValidEntriesSortedAndReportsEveryState) {
  v1::AgentRevocation wide = Revocation("tavrin-system", "wide");
  wide.spec.match.all = true;
  wide.spec.action = "terminate";
  wide.spec.reason = "incident <42> & more";
  const std::string wide_created = Create(wide).metadata.creation_timestamp;

  v1::AgentRevocation alpha = Revocation("team", "alpha");
  alpha.spec.match.agents = {"a*"};
  const std::string alpha_created = Create(alpha).metadata.creation_timestamp;

  v1::AgentRevocation old = Revocation("team", "old");
  old.spec.match.all = true;
  // The half second checks that the Expired message floors the time to whole seconds.
  old.spec.expires_at = v1::Time{"2020-01-01T00:00:00.5Z"};
  Create(old);

  v1::AgentRevocation kill = Revocation("team", "kill");
  kill.spec.match.all = true;
  kill.spec.action = "kill";
  Create(kill);

  v1::AgentRevocation glob = Revocation("team", "glob");
  glob.spec.match.users = {"["};
  Create(glob);

  v1::AgentRevocation jti = Revocation("team", "jti");
  jti.spec.match.jtis = {"token-1"};
  const std::string jti_created = Create(jti).metadata.creation_timestamp;

  CreateSession(Session("team", "s1", "alpha"));
  CreateSession(Session("team", "s2", "a/b"));
  CreateSession(Session("team", "s3", "alpha", "Completed"));
  env_.CreateNamespace("other");
  CreateSession(Session("other", "s4", "alpha"));
  Pass();

  EXPECT_EQ(Document(), R"({"revocations":[)"
                       R"({"id":"tavrin-system/wide","all":true,"action":"terminate","reason":"incident <42> & more","createdAt":")" +
                           wide_created + R"("},)"
                       R"({"id":"team/alpha","namespace":"team","agents":["a*"],"action":"block","createdAt":")" +
                           alpha_created + R"("},)"
                       R"({"id":"team/jti","namespace":"team","jtis":["token-1"],"action":"block","createdAt":")" +
                           jti_created + R"("}]})");

  struct Want {
    const char* ns;
    const char* name;
    const char* status;
    const char* reason;
    std::string message;
    int affected;
  };
  const Want wants[] = {
      {"tavrin-system", "wide", "True", "Published", "cluster-wide revocation (terminate) published to the gateway", 3},
      {"team", "alpha", "True", "Published", "namespace team revocation (block) published to the gateway", 1},
      {"team", "old", "False", "Expired", "expired at 2020-01-01T00:00:00Z", 0},
      {"team", "kill", "False", "Invalid", "revocation team/kill: invalid action \"kill\"", 0},
      {"team", "glob", "False", "Invalid", "revocation team/glob: bad glob \"[\"", 0},
      {"team", "jti", "True", "Published", "namespace team revocation (block) published to the gateway", 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.ns) + "/" + w.name);
    const v1::Condition ready = Ready(w.ns, w.name);
    EXPECT_EQ(ready.status, w.status);
    EXPECT_EQ(ready.reason, w.reason);
    EXPECT_EQ(ready.message, w.message);
    const v1::AgentRevocation r = Read(w.ns, w.name);
    EXPECT_EQ(r.status.affected_sessions, w.affected);
    EXPECT_EQ(r.status.observed_generation, r.metadata.generation);
    // applied_at is expected exactly on the published entries; invalid and expired ones never got
    // one.
    EXPECT_EQ(r.status.applied_at.has_value(), std::string(w.reason) == "Published");
  }

  // Events go only to published entries, one each, with the scope word from the first set match
  // field.
  const auto events = env_.EventsFor("tavrin-system", "wide");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "Warning");
  EXPECT_EQ(events[0].reason, "Published");
  EXPECT_EQ(events[0].note, "revocation (terminate, scope all) published to tavrin-system/tavrin-revocations");
  ASSERT_EQ(env_.EventsFor("team", "jti").size(), 1u);
  EXPECT_EQ(env_.EventsFor("team", "jti")[0].note,
            "revocation (block, scope jti) published to tavrin-system/tavrin-revocations");
  EXPECT_TRUE(env_.EventsFor("team", "kill").empty());
}

// An unparsable expiry makes the entry invalid rather than publishing it with no end.
TEST_F(RevocationControllerTest, AnExpiryThatIsNotATimeIsInvalid) {
  v1::AgentRevocation r = Revocation("team", "soon");
  r.spec.match.all = true;
  r.spec.expires_at = v1::Time{"next tuesday"};
  Create(r);
  Pass();
  EXPECT_EQ(Document(), R"({"revocations":[]})");
  EXPECT_EQ(Ready("team", "soon").message,
            "revocation team/soon: expiresAt \"next tuesday\" is not an RFC 3339 time");
}

TEST_F(RevocationControllerTest, RequeuesWhenTheNextRevocationExpires) {
  struct Case {
    std::chrono::milliseconds expires_in;
    std::chrono::nanoseconds want;
  };
  // The cases give an expiry inside the resync window, one clamped up to the one-second minimum,
  // and one beyond the 30-second resync.
  const Case cases[] = {
      {std::chrono::seconds(10), std::chrono::seconds(10)},
      {std::chrono::milliseconds(200), std::chrono::seconds(1)},
      {std::chrono::hours(1), std::chrono::seconds(30)},
  };
  int i = 0;
  for (const Case& c : cases) {
    v1::AgentRevocation r = Revocation("team", "r" + std::to_string(i++));
    r.spec.match.all = true;
    // Whole seconds from a whole-second clock, plus the milliseconds.
    const auto at = env_.clock().Now() + c.expires_in;
    r.spec.expires_at = v1::Time{revocation::FormatTime(at)};
    Create(r);
    EXPECT_EQ(Pass().requeue_after, c.want) << r.spec.expires_at->text;
    // Each revocation is deleted before the next case so only one expiry drives each pass's delay.
    env_.Delete(r);
  }
}

TEST_F(RevocationControllerTest, ExpiryLiftsTheEntryAndKeepsAppliedAt) {
  v1::AgentRevocation r = Revocation("team", "r");
  r.spec.match.sessions = {"s1"};
  r.spec.expires_at = v1::Time{In(seconds(10))};
  Create(r);
  CreateSession(Session("team", "s1", "alpha"));
  Pass();
  EXPECT_NE(Document(), R"({"revocations":[]})");
  EXPECT_EQ(Read("team", "r").status.affected_sessions, 1);

  // Advancing exactly to the expiry is enough to expire the entry. applied_at stays set and no
  // second event is recorded.
  env_.clock().Advance(seconds(10));
  Pass();
  EXPECT_EQ(Document(), R"({"revocations":[]})");
  const v1::AgentRevocation after = Read("team", "r");
  EXPECT_EQ(after.status.affected_sessions, 0);
  EXPECT_TRUE(after.status.applied_at.has_value());
  EXPECT_EQ(Ready("team", "r").reason, "Expired");
  EXPECT_EQ(env_.EventsFor("team", "r").size(), 1u);  // "Published", once
}

TEST_F(RevocationControllerTest, PassOverUnchangedObjectsWritesNothing) {
  v1::AgentRevocation r = Revocation("team", "r");
  r.spec.match.agents = {"alpha"};
  Create(r);
  v1::AgentRevocation bad = Revocation("team", "bad");
  Create(bad);
  CreateSession(Session("team", "s1", "alpha"));
  Pass();
  // The second pass, five seconds later, must not write: condition times are not compared, and the
  // invalid "bad" keeps its message.
  const std::int64_t before = env_.Writes();
  env_.clock().Advance(seconds(5));
  Pass();
  EXPECT_EQ(env_.Writes(), before);
  EXPECT_EQ(Ready("team", "bad").message,
            "revocation team/bad: match must set all or at least one of sessions, agents, users, jtis");
}

TEST_F(RevocationControllerTest, AVanishedRevocationEndsThePassQuietly) {
  v1::AgentRevocation r = Revocation("team", "r");
  r.spec.match.all = true;
  Create(r);
  // Makes every status update of an AgentRevocation answer NotFound, as if the object vanished
  // after the list.
  env_.FailCalls(testenv::Calls("update", "agentrevocations").Subresource("status"),
                 testenv::NotFoundError(v1::AgentRevocation::GetResource(), "r"));
  auto result = reconciler_.Reconcile({"", "__revocations__"});
  ASSERT_TRUE(result) << result.error().message;
  // A zero requeue_after comes from AwaitChange, and the document is still published because
  // publishing precedes status writes.
  EXPECT_EQ(result->requeue_after, std::chrono::nanoseconds(0));
  EXPECT_NE(Document(), R"({"revocations":[]})");  // published before any status

  env_.ClearFaults();
  // A non-NotFound failure fails the pass, with the revocation id in the wrapped message.
  env_.FailCalls(testenv::Calls("update", "agentrevocations").Subresource("status"),
                 testenv::ServerError("etcdserver: request timed out"));
  result = reconciler_.Reconcile({"", "__revocations__"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "update status of AgentRevocation team/r: etcdserver: request timed out");
}

}  // namespace
}  // namespace op::gateway
