// Warm pools and claims against the in-memory engine in both layouts, and
// all stand-ins wired into a running manager.
#include <gtest/gtest.h>

#include <thread>

#include "kube/manager.h"
#include "standins/claim.h"
#include "standins/sandbox.h"
#include "standins/standins.h"
#include "standins/testing/fixture.h"
#include "standins/warmpool.h"

namespace standins {
namespace {

using std::chrono::seconds;
using testing::Cond;
using testing::Fixture;

// Runs each test once per layout version. The reconcilers are called by hand, one pass at a time,
// so each test fixes the exact order in which pools, claims and sandboxes see the cluster.
class PoolClaimTest : public ::testing::TestWithParam<const char*> {
 protected:
  PoolClaimTest() : f(GetParam()), pools(f.env), claims(f.env), sandboxes(f.env, seconds(0)) {}

  void PoolPass(const std::string& name = "tavrin-gold") {
    auto r = pools.Reconcile({testing::kNs, name});
    ASSERT_TRUE(r) << r.error().message;
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // on failure a default result is returned so the test can go on.
  kube::ReconcileResult ClaimPass(const std::string& name = "c1") {
    auto r = claims.Reconcile({testing::kNs, name});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : kube::ReconcileResult{};
  }
  void SandboxPass(const std::string& name) { ASSERT_TRUE(sandboxes.Reconcile({testing::kNs, name})); }
  // Members are found by the warm-pool label; an adopted Sandbox loses that label, so it drops out
  // of this list.
  std::vector<Json> Members(const std::string& pool = "tavrin-gold") {
    return f.List(f.layout.Sandbox(), std::string(kWarmPoolLabel) + "=" + pool);
  }
  Json PoolStatus() { return f.Get(f.layout.SandboxWarmPool(), "tavrin-gold")["status"]; }
  // The template "gold" and a pool of `replicas` made from it.
  void MakePool(std::int64_t replicas) {
    f.Create(f.layout.SandboxTemplate(), f.TemplateObject("gold"));
    f.Create(f.layout.SandboxWarmPool(), f.PoolObject("tavrin-gold", replicas, "gold"));
    PoolPass();
  }
  void MarkReady(const std::string& sandbox) {
    // Sets Ready True directly on the Sandbox status, with no pod behind it, which is all the pool
    // and claim reconcilers look at.
    f.SetStatusCondition(f.layout.Sandbox(), sandbox, "Ready", "True", "PodReady", "pod " + sandbox + " is ready");
  }
  Json Claim(const std::string& name = "c1") { return f.Get(f.layout.SandboxClaim(), name); }

  Fixture f;
  WarmPoolReconciler pools;
  ClaimReconciler claims;
  SandboxReconciler sandboxes;
};

// "v1beta1" and "v1alpha1" are the two layouts; v1alpha1 is the one the layout calls legacy.
INSTANTIATE_TEST_SUITE_P(Layouts, PoolClaimTest, ::testing::Values("v1beta1", "v1alpha1"));

TEST_P(PoolClaimTest, PoolKeepsItsSizeFromTheTemplateAndCountsReadyMembers) {
  MakePool(2);
  std::vector<Json> members = Members();
  ASSERT_EQ(members.size(), 2u);
  Json pool = f.Get(f.layout.SandboxWarmPool(), "tavrin-gold");
  for (Json& s : members) {
    EXPECT_TRUE(s["metadata"]["name"].get<std::string>().starts_with("tavrin-gold-"));
    EXPECT_EQ(s["metadata"]["ownerReferences"][0]["uid"], pool["metadata"]["uid"]);
    EXPECT_EQ(s["metadata"]["labels"][std::string(kTemplateLabel)], "gold");
    EXPECT_EQ(s["spec"]["podTemplate"], Fixture::PodTemplate());
    EXPECT_FALSE(f.layout.IsSuspended(s["spec"]));
    // The legacy layout sizes a member with "replicas", the other with "operatingMode".
    EXPECT_TRUE(s["spec"].contains(f.layout.Legacy() ? "replicas" : "operatingMode"));
  }
  Json status = PoolStatus();
  EXPECT_EQ(status["replicas"], 2);
  EXPECT_EQ(status["readyReplicas"], 0);
  EXPECT_EQ(Cond(Json{{"status", status}}, kReady),
            (Condition{"Ready", "False", "SandboxesNotReady", "0/2 sandboxes ready"}));

  for (Json& s : members) MarkReady(s["metadata"]["name"]);
  PoolPass();
  status = PoolStatus();
  EXPECT_EQ(status["readyReplicas"], 2);
  EXPECT_EQ(Cond(Json{{"status", status}}, kReady), (Condition{"Ready", "True", "PoolReady", "2/2 sandboxes ready"}));
  // A pass over an unchanged pool must not write.
  const std::int64_t writes = f.Writes();
  PoolPass();
  EXPECT_EQ(f.Writes(), writes);

  // Shrinking removes a not-ready member before a ready one.
  f.MergePatch(f.layout.SandboxWarmPool(), "tavrin-gold", {{"spec", {{"replicas", 3}}}});
  PoolPass();
  ASSERT_EQ(Members().size(), 3u);
  f.MergePatch(f.layout.SandboxWarmPool(), "tavrin-gold", {{"spec", {{"replicas", 2}}}});
  PoolPass();
  members = Members();
  ASSERT_EQ(members.size(), 2u);
  for (Json& s : members) EXPECT_TRUE(IsConditionTrue(s, kReady));

  // A finished member is replaced.
  const std::string done = members[0]["metadata"]["name"];
  // A member marked Finished no longer counts; the pass deletes it and makes a new one, keeping
  // two.
  f.SetStatusCondition(f.layout.Sandbox(), done, "Finished", "True", "PodFailed", "m");
  PoolPass();
  members = Members();
  ASSERT_EQ(members.size(), 2u);
  for (Json& s : members) EXPECT_NE(s["metadata"]["name"], done);
}

TEST_P(PoolClaimTest, PoolReportsAMissingTemplateAndABadSize) {
  // The pool exists before its template: it reports TemplateNotFound and makes no members until
  // the template appears.
  f.Create(f.layout.SandboxWarmPool(), f.PoolObject("tavrin-gold", 1, "gold"));
  PoolPass();
  EXPECT_EQ(Cond(f.Get(f.layout.SandboxWarmPool(), "tavrin-gold"), kReady),
            (Condition{"Ready", "False", "TemplateNotFound", "SandboxTemplate gold not found"}));
  EXPECT_TRUE(Members().empty());
  f.Create(f.layout.SandboxTemplate(), f.TemplateObject("gold"));
  PoolPass();
  EXPECT_EQ(Members().size(), 1u);
  // A negative size is reported as InvalidSpec and leaves the existing member alone.
  f.MergePatch(f.layout.SandboxWarmPool(), "tavrin-gold", {{"spec", {{"replicas", -1}}}});
  PoolPass();
  EXPECT_EQ(Cond(f.Get(f.layout.SandboxWarmPool(), "tavrin-gold"), kReady).reason, "InvalidSpec");
  EXPECT_EQ(Members().size(), 1u) << "a bad size changes nothing";
}

TEST_P(PoolClaimTest, ClaimAdoptsAReadyMemberAndThePoolRefills) {
  MakePool(2);
  std::vector<Json> members = Members();
  // Only the second member is made ready, so the claim choosing it shows that a ready member is
  // preferred over the first one listed.
  const std::string ready_one = members[1]["metadata"]["name"];
  // Each member gets its pod, needed below to check the claim's label on the adopted pod.
  for (Json& s : members) SandboxPass(s["metadata"]["name"]);  // their pods
  MarkReady(ready_one);
  // The claim expires 600 s after the fixture clock, and the claim pass asks to be called again
  // exactly then.
  const std::string shutdown = Fixture::Rfc3339(f.clock + seconds(600));
  Json claim = f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold", shutdown));
  const std::string uid = claim["metadata"]["uid"];
  EXPECT_EQ(ClaimPass().requeue_after, seconds(600));

  Json c = Claim();
  EXPECT_EQ(c["status"]["sandbox"]["name"], ready_one);
  EXPECT_EQ(Cond(c, kReady), (Condition{"Ready", "True", "PodReady", "pod " + ready_one + " is ready"}));
  Json s = f.Get(f.layout.Sandbox(), ready_one);
  // Adoption replaces the pool's owner reference: the Sandbox then has the claim as its single
  // controller.
  ASSERT_EQ(s["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(s["metadata"]["ownerReferences"][0]["kind"], "SandboxClaim");
  EXPECT_EQ(s["metadata"]["ownerReferences"][0]["uid"], uid);
  EXPECT_EQ(s["metadata"]["ownerReferences"][0]["controller"], true);
  EXPECT_FALSE(s["metadata"]["labels"].contains(std::string(kWarmPoolLabel)));
  EXPECT_EQ(s["spec"]["shutdownTime"], shutdown);
  EXPECT_EQ(f.Get(PodResource(), ready_one)["metadata"]["labels"][std::string(kClaimUidLabel)], uid);

  // The pool makes a new member; the claim keeps its own.
  PoolPass();
  std::vector<Json> now_members = Members();
  ASSERT_EQ(now_members.size(), 2u);
  for (Json& m : now_members) EXPECT_NE(m["metadata"]["name"], ready_one);
  ClaimPass();
  EXPECT_EQ(Claim()["status"]["sandbox"]["name"], ready_one);

  // A pod made again (after a resume) carries the claim's label from the start.
  ASSERT_TRUE(f.api.Delete(PodResource(), testing::kNs, ready_one));
  SandboxPass(ready_one);
  EXPECT_EQ(f.Get(PodResource(), ready_one)["metadata"]["labels"][std::string(kClaimUidLabel)], uid);

  // The Sandbox's end is the claim's.
  f.SetStatusCondition(f.layout.Sandbox(), ready_one, "Finished", "True", "PodSucceeded", "done");
  ClaimPass();
  EXPECT_EQ(Cond(Claim(), kFinished), (Condition{"Finished", "True", "PodSucceeded", "done"}));
  EXPECT_EQ(Cond(Claim(), kReady).status, "False");
}

TEST_P(PoolClaimTest, ClaimWaitsForItsPoolAndForAFreeMember) {
  f.Create(f.layout.SandboxTemplate(), f.TemplateObject("gold"));
  // Only the non-legacy layout reports a missing pool as WarmPoolNotFound; the legacy claim is
  // created only once the pool exists.
  if (!f.layout.Legacy()) {
    f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold"));
    ClaimPass();
    EXPECT_EQ(Cond(Claim(), kReady),
              (Condition{"Ready", "False", "WarmPoolNotFound", "SandboxWarmPool tavrin-gold not found"}));
  }
  // A pool of size zero: the claim waits with WaitingForSandbox.
  f.Create(f.layout.SandboxWarmPool(), f.PoolObject("tavrin-gold", 0, "gold"));
  if (f.layout.Legacy()) f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold"));
  ClaimPass();
  EXPECT_EQ(Cond(Claim(), kReady), (Condition{"Ready", "False", "WaitingForSandbox",
                                               "no Sandbox of SandboxWarmPool tavrin-gold is free yet"}));
  // Once the pool has one member, not ready yet, the claim takes it and reports PodNotReady.
  f.MergePatch(f.layout.SandboxWarmPool(), "tavrin-gold", {{"spec", {{"replicas", 1}}}});
  PoolPass();
  ClaimPass();
  const std::string name = Claim()["status"]["sandbox"]["name"];
  EXPECT_TRUE(name.starts_with("tavrin-gold-")) << "a member that is not ready yet is taken when none is";
  EXPECT_EQ(Cond(Claim(), kReady).reason, "PodNotReady");
}

TEST_P(PoolClaimTest, ExpiredClaimFinishesAndTakesNothing) {
  MakePool(1);
  // The shutdown time equals the clock, so the claim has already expired on its first pass.
  f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold", Fixture::Rfc3339(f.clock)));
  ClaimPass();
  Json c = Claim();
  EXPECT_EQ(Cond(c, kFinished).reason, "SandboxExpired");
  EXPECT_EQ(Cond(c, kReady).reason, "SandboxExpired");
  EXPECT_FALSE(c["status"].contains("sandbox"));
  // An expired claim adopts nothing: the pool keeps its member.
  EXPECT_EQ(Members().size(), 1u);
}

TEST_P(PoolClaimTest, AnAdoptionWhoseStatusWasLostIsFoundAgain) {
  MakePool(1);
  f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold"));
  ClaimPass();
  const std::string first = Claim()["status"]["sandbox"]["name"];
  // The status write of the adoption was lost.
  f.MergePatch(f.layout.SandboxClaim(), "c1", {{"status", {{"sandbox", nullptr}}}}, "status");
  PoolPass();  // a new free member exists
  // The claim must find the Sandbox it already adopted again, not take the new free member.
  ClaimPass();
  EXPECT_EQ(Claim()["status"]["sandbox"]["name"], first);
  EXPECT_EQ(Members().size(), 1u) << "the new member stays free";

  // A claim whose Sandbox is deleted says so and takes no other.
  ASSERT_TRUE(f.api.Delete(f.layout.Sandbox(), testing::kNs, first));
  ClaimPass();
  EXPECT_EQ(Cond(Claim(), kReady).reason, "SandboxMissing");
  EXPECT_EQ(Members().size(), 1u);
}

// Only the legacy layout names a template.
class LegacyClaimTest : public PoolClaimTest {};
INSTANTIATE_TEST_SUITE_P(Legacy, LegacyClaimTest, ::testing::Values("v1alpha1"));

TEST_P(LegacyClaimTest, WithoutAPoolItGetsASandboxFromTheTemplate) {
  // An empty pool name: in the legacy layout the claim makes its own Sandbox from the template.
  f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "", "gold"));
  ClaimPass();
  EXPECT_EQ(Cond(Claim(), kReady).reason, "TemplateNotFound");
  f.Create(f.layout.SandboxTemplate(), f.TemplateObject("gold"));
  ClaimPass();
  // That Sandbox carries the claim's name, is owned by it, and is sized with replicas 1.
  Json s = f.Get(f.layout.Sandbox(), "c1");
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["metadata"]["ownerReferences"][0]["kind"], "SandboxClaim");
  EXPECT_EQ(s["spec"]["replicas"], 1);
  EXPECT_EQ(Claim()["status"]["sandbox"]["name"], "c1");
}

// Everything wired into a manager, as tavrin-standins runs it.
class StandInsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Unlike PoolClaimTest, every reconciler here runs inside a real manager on its own thread,
  // driven by watches.
  StandInsTest() : f(GetParam(), devcluster::EngineOptions{}) {}
  void SetUp() override {
    kube::ManagerOptions o;
    o.scheme = &f.scheme;
    o.metrics_bind_address = "0";
    auto m = kube::Manager::NewWithClient(f.api, o);
    ASSERT_TRUE(m) << m.error().message;
    mgr = std::move(*m);
    Options opts;
    opts.version = GetParam();
    // A short ready delay keeps the test quick while still exercising the wait before Ready is
    // reported.
    opts.ready_delay = std::chrono::milliseconds(50);
    auto s = StandIns::Setup(*mgr, opts);
    ASSERT_TRUE(s) << s.error().message;
    standins = std::move(*s);
    // The manager runs until `ctx` is cancelled in TearDown.
    run = std::thread([this] { (void)mgr->Run(ctx); });
  }
  void TearDown() override {
    // Cancel first: joining a thread whose Run has not been told to stop would block.
    ctx.Cancel();
    if (run.joinable()) run.join();
  }
  template <class F>
  bool Eventually(F&& cond) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  // -1 when the pool has no integer readyReplicas yet, so "no status" is never taken for 0 ready.
  std::int64_t ReadyReplicas() {
    const Json pool = f.Get(f.layout.SandboxWarmPool(), "tavrin-gold");
    const Json* n = Find(pool, {"status", "readyReplicas"});
    return n != nullptr && n->is_number_integer() ? n->get<std::int64_t>() : -1;
  }

  Fixture f;
  std::unique_ptr<kube::Manager> mgr;
  std::unique_ptr<StandIns> standins;
  kube::Context ctx;
  std::thread run;
};

INSTANTIATE_TEST_SUITE_P(Layouts, StandInsTest, ::testing::Values("v1beta1", "v1alpha1"));

TEST_P(StandInsTest, SandboxesPoolsAndClaimsComeAlive) {
  f.Create(f.layout.Sandbox(), f.SandboxObject("s1", Fixture::PodTemplate()));
  // Ready on the Sandbox needs the pod runner to make the pod Running and the sandbox reconciler
  // to see it ready for the ready delay.
  ASSERT_TRUE(Eventually([&] { return IsConditionTrue(f.Get(f.layout.Sandbox(), "s1"), kReady); }));
  EXPECT_EQ(f.Get(PodResource(), "s1")["status"]["phase"], "Running");

  f.Create(f.layout.SandboxTemplate(), f.TemplateObject("gold"));
  f.Create(f.layout.SandboxWarmPool(), f.PoolObject("tavrin-gold", 2, "gold"));
  ASSERT_TRUE(Eventually([&] { return ReadyReplicas() == 2; }));
  Json claim = f.Create(f.layout.SandboxClaim(), f.ClaimObject("c1", "tavrin-gold", "gold"));
  ASSERT_TRUE(Eventually([&] { return IsConditionTrue(f.Get(f.layout.SandboxClaim(), "c1"), kReady); }));
  const std::string name = f.Get(f.layout.SandboxClaim(), "c1")["status"]["sandbox"]["name"];
  EXPECT_EQ(f.Get(PodResource(), name)["metadata"]["labels"][std::string(kClaimUidLabel)], claim["metadata"]["uid"]);
  // The pool refills to two ready members other than the claimed one.
  ASSERT_TRUE(Eventually([&] {
    std::vector<Json> members = f.List(f.layout.Sandbox(), std::string(kWarmPoolLabel) + "=tavrin-gold");
    bool others = members.size() == 2;
    for (Json& m : members) others = others && m["metadata"]["name"] != name;
    return others && ReadyReplicas() == 2;
  }));
  // The claim's pod ends: the claim finishes with its outcome.
  f.MergePatch(PodResource(), name, {{"metadata", {{"annotations", {{std::string(kExitAnnotation), "4"}}}}}});
  ASSERT_TRUE(Eventually([&] { return IsConditionTrue(f.Get(f.layout.SandboxClaim(), "c1"), kFinished); }));
  EXPECT_EQ(Cond(f.Get(f.layout.SandboxClaim(), "c1"), kFinished).reason, "PodFailed");
}

}  // namespace
}  // namespace standins
