/*
 * Unit tests for quota admission: which of two sessions queues first, which sessions count against
 * a new one, how BudgetPolicy entries combine into one namespace limit, what the admission step
 * writes and returns, and which sessions get woken when a slot frees up. Sessions are described
 * with the chainable Sess builder and served by ListsApi, a fake API server that only answers
 * lists from fixed JSON arrays and counts each list. QuotaEnv wires that fake in as both the
 * cached client and the API reader. Each EnforceQuota call first constructs an Admission on the
 * env's mutex.
 */
#include "operator/session/quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/register.h"
#include "kube/errors.h"
#include "kube/scheme.h"
#include "operator/session/reconciler.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using namespace std::chrono_literals;
using kube::Json;

// A fixed whole-second base time. Every creation timestamp is an offset from it, so sessions built
// with the same offset share a second and their order falls to the name tie-break.
const std::chrono::sys_seconds kBase{std::chrono::seconds{1'800'000'000}};

// An API server holding fixed lists, counting the lists asked for and
// failing those of a chosen resource. Every other request fails.
class ListsApi : public kube::ApiClient {
 public:
  // Keyed by resource plural. Objects of every namespace sit in one array, and List filters them
  // by namespace.
  std::map<std::string, Json> items;              // plural -> array of objects
  // Looked up before `items`, so a failing plural answers its error even when it has objects. The
  // list is still counted.
  std::map<std::string, support::Error> failing;  // plural -> the error its lists answer

  // A plural that was never listed reads as 0, because `operator[]` inserts a zero count.
  int Lists(const std::string& plural) {
    std::lock_guard lock(mu_);
    return lists_[plural];
  }
  int AllLists() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : lists_) n += v;
    return n;
  }

  // The request is counted first, then the failure is checked, then the namespace filter runs. An
  // empty `ns` returns every namespace. The list options are ignored, so label selectors and
  // resource versions have no effect here.
  support::Result<Json> List(const kube::Resource& r, std::string_view ns, const kube::ListOptions&) override {
    {
      std::lock_guard lock(mu_);
      ++lists_[r.resource];
    }
    if (auto f = failing.find(r.resource); f != failing.end()) return support::Fail(f->second);
    // The list metadata is left empty, so callers never see a resourceVersion.
    Json out = {{"kind", r.kind + "List"}, {"metadata", Json::object()}, {"items", Json::array()}};
    if (auto it = items.find(r.resource); it != items.end()) {
      for (const Json& o : it->second) {
        if (ns.empty() || o.value(Json::json_pointer("/metadata/namespace"), std::string()) == ns) {
          out["items"].push_back(o);
        }
      }
    }
    return out;
  }
  // Every non-list request fails with 405, so any get, write or watch by the code under test comes
  // back as an error.
  support::Result<Json> Get(const kube::Resource&, std::string_view, std::string_view) override { return No(); }
  support::Result<Json> Create(const kube::Resource&, std::string_view, const Json&) override { return No(); }
  support::Result<Json> Update(const kube::Resource&, std::string_view, const Json&) override { return No(); }
  support::Result<Json> UpdateStatus(const kube::Resource&, std::string_view, const Json&) override { return No(); }
  support::Result<Json> Patch(const kube::Resource&, std::string_view, std::string_view, kube::PatchType, const Json&,
                              std::string_view) override {
    return No();
  }
  support::Result<Json> Delete(const kube::Resource&, std::string_view, std::string_view,
                               const kube::DeleteOptions&) override {
    return No();
  }
  support::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Resource&, std::string_view,
                                                            const kube::ListOptions&) override {
    return support::Fail("not served here", 405, "MethodNotAllowed");
  }

 private:
  static support::Unexpected No() { return support::Fail("not served here", 405, "MethodNotAllowed"); }
  // Guards only the counters. `items` and `failing` are filled by the test before any request is
  // made.
  std::mutex mu_;
  std::map<std::string, int> lists_;
};

// A session of namespace "team" created `created` after the base time.
struct Sess {
  std::string name;
  std::chrono::seconds created{0};
  std::string phase;
  bool waiting = false;  // "QuotaExceeded" True
  std::string agent = "a";
  bool deleting = false;
  std::string sandbox;

  // Each setter returns `*this` so a session can be described in one chained expression.
  Sess& At(std::chrono::seconds t) { created = t; return *this; }
  Sess& Phase(std::string p) { phase = std::move(p); return *this; }
  // Also forces phase "Pending", so a waiting session is always pending.
  Sess& Waits() { phase = "Pending"; waiting = true; return *this; }
  Sess& Of(std::string a) { agent = std::move(a); return *this; }
  Sess& Deleting() { deleting = true; return *this; }
  Sess& WithSandbox(std::string n) { sandbox = std::move(n); return *this; }

  // Namespace and user are fixed. A deleting session gets a deletion timestamp one hour after the
  // base time; the value only needs to be non-empty.
  v1::AgentSession Build() const {
    v1::AgentSession s;
    s.metadata.name = name;
    s.metadata.namespace_ = "team";
    s.metadata.creation_timestamp = support::FormatRFC3339(kBase + created);
    if (deleting) s.metadata.deletion_timestamp = support::FormatRFC3339(kBase + 1h);
    s.spec.agent_ref = agent;
    s.spec.user = "alice@example.com";
    s.status.phase = phase;
    s.status.sandbox_name = sandbox;
    if (waiting) {
      // Marks the session as refused: QuotaExceeded is True with reason "QuotaExceeded", stamped
      // at the base time.
      v1::SetCond(s.status.conditions, 1, kConditionQuotaExceeded, true, "QuotaExceeded", "waiting", kBase);
    }
    return s;
  }
};

// With no phase set, the session looks as if it was never reconciled.
Sess S(std::string name) {
  Sess s;
  s.name = std::move(name);
  return s;
}
// Defaults to agent "a" created at the base time, the agent whose limit the EnforceQuota tests
// set.
Sess Running(std::string name, std::chrono::seconds created = 0s, std::string agent = "a") {
  return S(std::move(name)).At(created).Phase("Running").Of(std::move(agent));
}
Sess Waiting(std::string name, std::chrono::seconds created) { return S(std::move(name)).At(created).Waits(); }

// `std::nullopt` leaves maxConcurrentSessions unset, unlike 0 or a negative value, which the tests
// pass explicitly.
v1::Agent AgentWithLimit(std::optional<std::int32_t> limit) {
  v1::Agent a;
  a.metadata.name = "a";
  a.metadata.namespace_ = "team";
  a.spec.max_concurrent_sessions = limit;
  return a;
}

// The policy has no namespace. Each key is a namespace name or "*", and a `std::nullopt` value
// gives an entry with no maximum.
v1::BudgetPolicy Policy(std::string name, std::map<std::string, std::optional<std::int32_t>> namespaces) {
  v1::BudgetPolicy p;
  p.metadata.name = std::move(name);
  for (auto& [ns, max] : namespaces) {
    v1::BudgetLimits l;
    l.max_concurrent_sessions = max;
    p.spec.namespaces[ns] = l;
  }
  return p;
}

// A session env whose cached client and API reader both read `api`.
struct QuotaEnv {
  // The fake clock is moved ten minutes past the base, so every built session was created before
  // "now".
  QuotaEnv() {
    v1::AddToScheme(scheme);
    opts = Options().WithDefaults();
    clock.Set(std::chrono::system_clock::time_point(kBase + 10min));
  }
  // Replaces the whole session list. Going through `dump` and `parse` turns the codec's output
  // into `kube::Json`.
  void Sessions(const std::vector<Sess>& all) {
    Json arr = Json::array();
    for (const Sess& s : all) arr.push_back(Json::parse(v1::ToJson(s.Build()).dump()));
    api.items["agentsessions"] = arr;
  }
  void Policies(const std::vector<v1::BudgetPolicy>& all) {
    Json arr = Json::array();
    for (const auto& p : all) arr.push_back(Json::parse(v1::ToJson(p).dump()));
    api.items["budgetpolicies"] = arr;
  }

  // Declaration order matters here. `api` and `scheme` must be built before `client`, which refers
  // to both, and `opts` before `env`.
  ListsApi api;
  kube::Scheme scheme;
  kube::Client client{api, scheme};
  Options opts;
  support::FakeClock clock{std::chrono::system_clock::time_point(kBase)};
  // The same client serves as both the cached reader and the API reader, so both paths see the
  // same fixed lists.
  SessionEnv env{client, client, opts};
  // The mutex that each Admission locks, so passes in one QuotaEnv are serialised on it.
  std::mutex admit_mu;
};

// ---- Queue order and slot holders ------------------------------------------------------

TEST(OlderThan, CreationTimeThenName) {
  struct Case {
    const char* name;
    Sess a, b;
    bool older;
  };
  // "B" sorts before "a" because uppercase ASCII bytes are lower than lowercase ones. A session
  // compared with itself is not older.
  const Case cases[] = {
      {"earlier second", S("z").At(1s), S("a").At(2s), true},
      {"later second", S("a").At(3s), S("z").At(2s), false},
      {"same second: name sorts first", S("s-a").At(5s), S("s-b").At(5s), true},
      {"same second: name sorts last", S("s-b").At(5s), S("s-a").At(5s), false},
      {"bytes, not case-folded", S("B").At(5s), S("a").At(5s), true},
      {"itself", S("s").At(5s), S("s").At(5s), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OlderThan(c.a.Build(), c.b.Build()), c.older);
  }
  // A missing timestamp counts as the earliest.
  v1::AgentSession unstamped = S("z").Build();
  // With no creation time, "z" is still older than "a", so the timestamp is compared before the
  // name.
  unstamped.metadata.creation_timestamp.clear();
  EXPECT_TRUE(OlderThan(unstamped, S("a").Build()));
}

TEST(HoldsSlot, WhoCountsAgainstANewSession) {
  // The new session is created at 10s and is Pending but not yet refused. Each case is another
  // session compared against it.
  const v1::AgentSession me = S("me").At(10s).Phase("Pending").Build();
  struct Case {
    const char* name;
    Sess other;
    bool holds;
  };
  // A refused session holds a slot only if it queues ahead: created earlier, or in the same second
  // with a lower name ("a-first" < "me" < "zz"). A Pending session that was never refused, or one
  // with no phase, holds nothing. A sandbox counts even while Pending.
  const Case cases[] = {
      {"running", Running("r", 20s), true},
      {"provisioning", S("p").At(20s).Phase("Provisioning"), true},
      {"suspended", S("u").At(20s).Phase("Suspended"), true},
      {"pending with a sandbox", S("x").At(20s).Phase("Pending").WithSandbox("x"), true},
      {"completed", S("c").At(1s).Phase("Completed"), false},
      {"failed", S("f").At(1s).Phase("Failed"), false},
      {"running but being deleted", S("d").At(1s).Phase("Running").Deleting(), false},
      {"older waiting", Waiting("w", 5s), true},
      {"younger waiting", Waiting("w", 15s), false},
      {"same second waiting, name first", Waiting("a-first", 10s), true},
      {"same second waiting, name after", Waiting("zz", 10s), false},
      {"older pending never refused", S("n").At(1s).Phase("Pending"), false},
      {"older never reconciled", S("n").At(1s), false},
      {"older waiting being deleted", Waiting("w", 1s).Deleting(),
       false},
      {"itself", S("me").At(10s).Phase("Running"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldsSlot(c.other.Build(), me), c.holds);
  }
}

TEST(NamespaceLimitOf, OwnEntryOverridesStarAndTheStrictestPolicyWins) {
  const auto base = Policy("base", {{"*", 5}, {"team-a", 2}});
  const auto lower = Policy("lower", {{"*", 3}});
  struct Case {
    const char* name;
    std::vector<v1::BudgetPolicy> policies;
    const char* ns;
    std::int32_t limit;
  };
  // A result of 0 means no limit. For team-b, base gives "*"=5 and lower gives "*"=3, so the
  // lowest, 3, wins whatever the order. For team-a, its own entry 2 beats lower's "*"=3. An own
  // entry that is unset or zero hides "*" entirely instead of falling back to it.
  const Case cases[] = {
      {"no policies", {}, "team-a", 0},
      {"own entry", {base}, "team-a", 2},
      {"star for the rest", {base}, "team-b", 5},
      {"second policy lowers the rest", {base, lower}, "team-b", 3},
      {"own entry still stricter", {base, lower}, "team-a", 2},
      {"order does not matter", {lower, base}, "team-b", 3},
      {"own entry without a limit hides star", {Policy("p", {{"*", 4}, {"team-a", std::nullopt}})}, "team-a", 0},
      {"own entry of zero hides star", {Policy("p", {{"*", 4}, {"team-a", 0}})}, "team-a", 0},
      {"negative is no limit", {Policy("p", {{"*", -1}})}, "team-a", 0},
      {"a policy without our entry or star", {Policy("p", {{"team-z", 1}})}, "team-a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamespaceLimitOf(c.policies, c.ns), c.limit);
  }
}

// ---- The admission step -----------------------------------------------------------------

TEST(EnforceQuota, CountsAgainstTheLimits) {
  struct Case {
    const char* name;
    std::vector<Sess> others;
    std::optional<std::int32_t> agent_limit;
    std::vector<v1::BudgetPolicy> policies;
    std::string message;  // "" = admitted
  };
  // The new session "me" is created at 10s. "older waiting counts": r1 is Running and w-old (5s)
  // queues ahead, giving 2 of 2. w-young (50s) queues behind and is ignored. A lowered limit
  // reports the real count ("3 of 2"). When both limits are hit, the agent message is used.
  const Case cases[] = {
      {"agent limit reached",
       {Running("r1"), Running("r2")},
       2,
       {},
       "agent a is at maxConcurrentSessions (2 of 2 sessions active or queued ahead); waiting for a slot"},
      {"agent limit not reached", {Running("r1")}, 2, {}, ""},
      {"other agents count only for the namespace", {Running("r1", 0s, "b"), Running("r2", 0s, "b")}, 1, {}, ""},
      {"older waiting counts",
       {Running("r1"), Waiting("w-old", 5s)},
       2,
       {},
       "agent a is at maxConcurrentSessions (2 of 2 sessions active or queued ahead); waiting for a slot"},
      {"younger waiting does not", {Running("r1"), Waiting("w-young", 50s)}, 2, {}, ""},
      {"ended and deleting sessions hold no slot",
       {S("c").Phase("Completed"), S("f").Phase("Failed"), S("d").Phase("Running").Deleting()},
       1,
       {},
       ""},
      {"namespace limit",
       {Running("r1", 0s, "b"), Running("r2", 0s, "b")},
       std::nullopt,
       {Policy("p", {{"*", 2}})},
       "namespace team is at its BudgetPolicy maxConcurrentSessions (2 of 2); waiting for a slot"},
      {"namespace limit over the count (lowered below the running ones)",
       {Running("r1", 0s, "b"), Running("r2", 0s, "b"), Running("r3", 0s, "b")},
       std::nullopt,
       {Policy("p", {{"team", 2}})},
       "namespace team is at its BudgetPolicy maxConcurrentSessions (3 of 2); waiting for a slot"},
      {"both reached: the agent message",
       {Running("r1"), Running("r2", 0s, "b")},
       1,
       {Policy("p", {{"*", 2}})},
       "agent a is at maxConcurrentSessions (1 of 1 sessions active or queued ahead); waiting for a slot"},
      {"agent limit 0 is none", {Running("r1"), Running("r2")}, 0, {}, ""},
      {"negative agent limit is none", {Running("r1")}, -3, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh env for each case, so list counters, lists and the admission mutex never carry over
    // between cases.
    QuotaEnv q;
    std::vector<Sess> all = c.others;
    const Sess me = S("me").At(10s);
    all.push_back(me);
    q.Sessions(all);
    q.Policies(c.policies);
    v1::AgentSession s = me.Build();
    Admission admission(q.admit_mu);
    // With an hour left, the requeue is capped at 5s; the requeue test below covers shorter times.
    auto got = EnforceQuota(q.env, s, AgentWithLimit(c.agent_limit), 1h, admission);
    ASSERT_TRUE(got) << got.error().message;
    // `done` means the pass stops here with the session queued. Admitted sessions return `done ==
    // false` so provisioning can go on.
    EXPECT_EQ(got->step.done, !c.message.empty());
    if (c.message.empty()) {
      EXPECT_EQ(v1::FindCond(s.status.conditions, "QuotaExceeded"), nullptr);
      EXPECT_FALSE(got->event);
      continue;
    }
    EXPECT_EQ(s.status.phase, "Pending");
    EXPECT_EQ(s.status.message, c.message);
    const v1::Condition* qe = v1::FindCond(s.status.conditions, "QuotaExceeded");
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->status, "True");
    EXPECT_EQ(qe->reason, "QuotaExceeded");
    EXPECT_EQ(qe->message, c.message);
    const v1::Condition* ready = v1::FindCond(s.status.conditions, "Ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->status, "False");
    EXPECT_EQ(ready->reason, "QuotaExceeded");
    EXPECT_EQ(ready->message, c.message);
    EXPECT_EQ(got->step.result.requeue_after, 5s);
    ASSERT_TRUE(got->event);
    EXPECT_EQ(got->event->reason, "QuotaExceeded");
    EXPECT_EQ(got->event->message, c.message);
  }
}

// The same `s` is reused across calls, so the condition written by one call is what the next call
// sees.
TEST(EnforceQuota, EventsOnlyOnEnteringAndLeavingTheQueue) {
  QuotaEnv q;
  const Sess me = S("me").At(10s);
  q.Sessions({Running("r1"), me});
  const v1::Agent agent = AgentWithLimit(1);
  v1::AgentSession s = me.Build();
  {
    Admission admission(q.admit_mu);
    auto first = EnforceQuota(q.env, s, agent, 1h, admission);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->event);
    EXPECT_EQ(first->event->reason, "QuotaExceeded");
  }
  {
    // Still waiting: no second event.
    Admission admission(q.admit_mu);
    // QuotaExceeded is already True on `s`, so the session stays queued without a repeat event.
    auto again = EnforceQuota(q.env, s, agent, 1h, admission);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->step.done);
    EXPECT_FALSE(again->event);
  }
  // The running session ends: admitted, once.
  q.Sessions({Running("r1").Phase("Completed"), me});
  {
    Admission admission(q.admit_mu);
    // With r1 Completed, no slot is held, so the call admits the session, clears QuotaExceeded and
    // emits "Admitted" once.
    auto admitted = EnforceQuota(q.env, s, agent, 1h, admission);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(admitted->step.done);
    ASSERT_TRUE(admitted->event);
    EXPECT_EQ(admitted->event->reason, "Admitted");
    EXPECT_EQ(admitted->event->message, "concurrency slot available; provisioning");
    EXPECT_TRUE(admission.held()) << "kept until the pass has written its status";
  }
  EXPECT_EQ(v1::FindCond(s.status.conditions, "QuotaExceeded"), nullptr);
  // The Admission from the block above was released when the block closed, so this one can take
  // the same mutex.
  Admission admission(q.admit_mu);
  auto later = EnforceQuota(q.env, s, agent, 1h, admission);
  ASSERT_TRUE(later);
  // No QuotaExceeded is left on `s`, so a later pass has no queue to leave and emits nothing.
  EXPECT_FALSE(later->event);
}

TEST(EnforceQuota, RequeuesWithinTheTimeLeft) {
  // The requeue is the lesser of 5s and the time left: 1h gives 5s, 3s gives 3s, and 1500ms stays
  // 1500ms.
  for (const auto& [remaining, requeue] : std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>{
           {1h, 5s}, {5s, 5s}, {3s, 3s}, {1500ms, 1500ms}}) {
    SCOPED_TRACE(std::to_string(remaining.count()));
    QuotaEnv q;
    q.Sessions({Running("r1")});
    v1::AgentSession s = S("me").At(10s).Build();
    Admission admission(q.admit_mu);
    auto got = EnforceQuota(q.env, s, AgentWithLimit(1), remaining, admission);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->step.done);
    EXPECT_EQ(got->step.result.requeue_after, requeue);
  }
}

// Sessions without limits, and sessions past admission, never list sessions
// and never take the lock; a stale "QuotaExceeded" goes.
TEST(EnforceQuota, WithoutALimitNoListAndNoLock) {
  struct Case {
    const char* name;
    Sess me;
    std::optional<std::int32_t> agent_limit;
    std::vector<v1::BudgetPolicy> policies;
    int policy_lists;
  };
  // Policies are read once whenever the session is not past admission, even when all limits turn
  // out to be zero or absent. A Running session, or one with a sandbox, reads nothing. "me" is
  // built as waiting in the first cases, so the stale condition must be removed.
  const Case cases[] = {
      {"no limits at all", Waiting("me", 10s), std::nullopt, {}, 1},
      {"limits of zero", Waiting("me", 10s), 0, {Policy("p", {{"*", 0}})}, 1},
      {"a policy for another namespace", Waiting("me", 10s), std::nullopt, {Policy("p", {{"other", 1}})}, 1},
      {"past admission", Running("me", 10s), 1, {Policy("p", {{"*", 1}})}, 0},
      {"a sandbox already", Waiting("me", 10s).WithSandbox("me"), 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaEnv q;
    q.Sessions({Running("r1"), Running("r2"), c.me});
    q.Policies(c.policies);
    v1::AgentSession s = c.me.Build();
    Admission admission(q.admit_mu);
    auto got = EnforceQuota(q.env, s, AgentWithLimit(c.agent_limit), 1h, admission);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->step.done);
    EXPECT_FALSE(got->event);
    EXPECT_FALSE(admission.held());
    EXPECT_EQ(q.api.Lists("agentsessions"), 0);
    EXPECT_EQ(q.api.Lists("budgetpolicies"), c.policy_lists);
    EXPECT_EQ(v1::FindCond(s.status.conditions, "QuotaExceeded"), nullptr);
  }
}

TEST(EnforceQuota, ReadErrorsAreReturned) {
  // The same read error is used in all three blocks below.
  const support::Error down("etcdserver: leader changed", 500, "InternalError");
  {
    SCOPED_TRACE("listing sessions fails");
    QuotaEnv q;
    q.Sessions({Running("r1")});
    // The agent limit of 1 forces a session list, which fails after the admission lock is taken.
    q.api.failing.emplace("agentsessions", down);
    v1::AgentSession s = Waiting("me", 10s).Build();
    const auto before = s.status;
    Admission admission(q.admit_mu);
    auto got = EnforceQuota(q.env, s, AgentWithLimit(1), 1h, admission);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "list AgentSessions in namespace team: etcdserver: leader changed");
    EXPECT_EQ(got.error().code, 500);
    EXPECT_TRUE(admission.held()) << "released by the pass, after its status write";
    // On a read error the session status stays exactly as it was, with no condition or message
    // written.
    EXPECT_EQ(s.status, before);
  }
  {
    SCOPED_TRACE("reading the policies fails");
    QuotaEnv q;
    q.api.failing.emplace("budgetpolicies", down);
    v1::AgentSession s = S("me").At(10s).Build();
    Admission admission(q.admit_mu);
    // With no agent limit, the policies are read before any session list or lock, so their failure
    // leaves both untouched.
    auto got = EnforceQuota(q.env, s, AgentWithLimit(std::nullopt), 1h, admission);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "list BudgetPolicies: etcdserver: leader changed");
    EXPECT_FALSE(admission.held());
    EXPECT_EQ(q.api.Lists("agentsessions"), 0);
  }
  {
    SCOPED_TRACE("the BudgetPolicy kind is not installed");
    QuotaEnv q;
    q.api.failing.emplace("budgetpolicies", kube::NoMatchError(v1::BudgetPolicy::GetResource().Gvk()));
    // A missing BudgetPolicy kind, whether a no-match error or a 404, is read as "no limit" (0)
    // rather than as an error.
    auto limit = NamespaceSessionLimit(q.env, "team");
    ASSERT_TRUE(limit) << limit.error().message;
    EXPECT_EQ(*limit, 0);
    q.api.failing["budgetpolicies"] = support::Error("the server could not find the requested resource", 404, "NotFound");
    limit = NamespaceSessionLimit(q.env, "team");
    ASSERT_TRUE(limit) << limit.error().message;
    EXPECT_EQ(*limit, 0);
  }
}

// ---- Waking waiting sessions -------------------------------------------------------------

kube::CachedObject Cached(const Sess& s) {
  // `meta` points into the object that `ptr` owns, so it stays valid only as long as `ptr` is
  // held.
  auto obj = std::make_shared<v1::AgentSession>(s.Build());
  kube::CachedObject o;
  o.meta = &obj->metadata;
  o.ptr = obj;
  return o;
}

TEST(SlotFreedPredicate, PassesEndsAndDeletionsOnly) {
  // Creates never pass and deletes always pass. An update passes only when the phase moves from a
  // phase other than Completed or Failed into Completed or Failed.
  const kube::Predicate p = SlotFreedPredicate();
  ASSERT_TRUE(p.create && p.update && p.del);
  EXPECT_FALSE(p.create(Cached(Running("s"))));
  EXPECT_FALSE(p.create(Cached(Running("s").Phase("Completed"))));
  EXPECT_TRUE(p.del(Cached(Running("s"))));
  EXPECT_TRUE(p.del(Cached(Waiting("s", 0s))));
  EXPECT_TRUE(p.del(Cached(Running("s").Phase("Completed"))));
  struct Case {
    const char* from;
    const char* to;
    bool passes;
  };
  const Case cases[] = {
      {"Running", "Completed", true},  {"Provisioning", "Failed", true}, {"", "Failed", true},
      {"Pending", "Completed", true},  {"Running", "Running", false},    {"Pending", "Running", false},
      {"Completed", "Completed", false}, {"Failed", "Failed", false},    {"Completed", "Failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(p.update(Cached(S("s").Phase(c.from)), Cached(S("s").Phase(c.to))), c.passes);
  }
}

TEST(SessionsWaitingForSlot, EveryOtherWaitingSessionOfTheNamespace) {
  QuotaEnv q;
  Sess elsewhere = Waiting("far", 1s);
  // Only w1 and w2 should come back. r1 runs, fresh was never refused, gone is the session that
  // triggered the call, and far belongs to another namespace.
  q.Sessions({Running("r1"), Waiting("w1", 1s), Waiting("w2", 2s), S("fresh").At(3s), Waiting("gone", 0s)});
  v1::AgentSession far = elsewhere.Build();
  far.metadata.namespace_ = "other";
  q.api.items["agentsessions"].push_back(Json::parse(v1::ToJson(far).dump()));

  const auto got = SessionsWaitingForSlot(q.client, Waiting("gone", 0s).Build());
  EXPECT_EQ(got, (std::vector<kube::Request>{{"team", "w1"}, {"team", "w2"}}));

  // A failed list gives an empty result rather than an error.
  q.api.failing.emplace("agentsessions", support::Error("down", 500, "InternalError"));
  EXPECT_TRUE(SessionsWaitingForSlot(q.client, Running("r1").Build()).empty());
}

}  // namespace
}  // namespace op::session
