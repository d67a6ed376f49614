// The Sandbox controller and the pod runner against the in-memory engine,
// in both layouts of the API.
#include "standins/sandbox.h"

#include <gtest/gtest.h>

#include "standins/podrunner.h"
#include "standins/testing/fixture.h"

namespace standins {
namespace {

using std::chrono::seconds;
using testing::Cond;
using testing::Fixture;

// Each test gets a new instance of this fixture and runs once per API version string. The version
// string picks the layout used by R() and Suspension().
class SandboxTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The reconciler gets a one-second ready delay, and the tests step f.clock to match it. The
  // reconciler only creates the pod; the PodRunner, here with an empty label selector, moves it
  // forward between passes (see RunPod).
  SandboxTest() : f(GetParam()), sandboxes(f.env, seconds(1)), runner(f.env, kube::LabelSelector()) {}

  kube::Resource R() const { return f.layout.Sandbox(); }
  // A failed pass is recorded as a test failure without stopping the test, and a default result is
  // returned so callers can still read requeue_after. RunPod uses ASSERT instead, which ends only
  // the helper.
  kube::ReconcileResult Pass(const std::string& name = "s1") {
    auto r = sandboxes.Reconcile({testing::kNs, name});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : kube::ReconcileResult{};
  }
  void RunPod(const std::string& name = "s1") {
    auto r = runner.Reconcile({testing::kNs, name});
    ASSERT_TRUE(r) << r.error().message;
  }
  // Get gives a null Json when the object does not exist, which is how the tests check that a pod
  // or Service is gone.
  Json Sandbox(const std::string& name = "s1") { return f.Get(R(), name); }
  Json Pod(const std::string& name = "s1") { return f.Get(PodResource(), name); }
  // The suspension field of the layout.
  Json Suspension(bool suspended) const {
    // Only the field of the current layout suspends: replicas 0 in the legacy layout,
    // operatingMode "Suspended" in the other.
    return f.layout.Legacy() ? Json{{"replicas", suspended ? 0 : 1}}
                             : Json{{"operatingMode", suspended ? "Suspended" : "Running"}};
  }
  // Creates s1 and brings it to Ready.
  void StartReady(Json extra_spec = Json::object()) {
    f.Create(R(), f.SandboxObject("s1", Fixture::PodTemplate(), std::move(extra_spec)));
    // The first pass creates the pod, RunPod makes it Running and Ready, the second pass starts
    // the ready delay, and the pass after the one-second step reports Ready True.
    Pass();
    RunPod();
    Pass();
    // The clock moves by exactly the one-second ready delay, so the last pass sees the delay fully
    // served; the shutdown test relies on this step.
    f.clock += seconds(1);
    Pass();
    ASSERT_EQ(Cond(Sandbox(), kReady).status, "True");
  }

  Fixture f;
  SandboxReconciler sandboxes;
  PodRunner runner;
};

// Every TEST_P below runs under both API versions.
INSTANTIATE_TEST_SUITE_P(Layouts, SandboxTest, ::testing::Values("v1beta1", "v1alpha1"));

TEST_P(SandboxTest, CreatesThePodAndReportsReadyAfterTheDelay) {
  // The spec asks for all three kinds of child (a Service and a claim template named workspace) so
  // that one pass can check their names, owners and links.
  Json created = f.Create(
      R(), f.SandboxObject("s1", Fixture::PodTemplate(),
                           {{"service", true},
                            {"volumeClaimTemplates",
                             Json::array({{{"metadata", {{"name", "workspace"}}},
                                           {"spec", {{"accessModes", {"ReadWriteOnce"}},
                                                     {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}})}}));
  Pass();
  Json pod = Pod();
  ASSERT_FALSE(pod.is_null());
  // The pod carries the template's labels plus the sandbox name label; the Service below selects
  // on that label alone.
  EXPECT_EQ(pod["metadata"]["labels"],
            (Json{{"tavrin.internal/session", "s"}, {std::string(kSandboxNameLabel), "s1"}}));
  EXPECT_EQ(pod["metadata"]["annotations"], (Json{{"note", "n"}}));
  Json& owner = pod["metadata"]["ownerReferences"][0];
  EXPECT_EQ(owner["kind"], "Sandbox");
  EXPECT_EQ(owner["uid"], created["metadata"]["uid"]);
  EXPECT_EQ(owner["controller"], true);
  EXPECT_EQ(owner["apiVersion"], R().ApiVersion());
  // The claim is named after the template, then the sandbox: "workspace" and "s1" give
  // "workspace-s1". The pod mounts it as a volume named after the template.
  EXPECT_EQ(pod["spec"]["volumes"],
            Json::array({{{"name", "workspace"}, {"persistentVolumeClaim", {{"claimName", "workspace-s1"}}}}}));
  Json pvc = f.Get(PersistentVolumeClaimResource(), "workspace-s1");
  ASSERT_FALSE(pvc.is_null());
  EXPECT_EQ(pvc["spec"]["resources"]["requests"]["storage"], "1Gi");
  EXPECT_EQ(pvc["metadata"]["ownerReferences"][0]["uid"], created["metadata"]["uid"]);
  Json svc = f.Get(ServiceResource(), "s1");
  ASSERT_FALSE(svc.is_null());
  EXPECT_EQ(svc["spec"]["clusterIP"], "None");
  EXPECT_EQ(svc["spec"]["selector"], (Json{{std::string(kSandboxNameLabel), "s1"}}));
  // The pod exists but has not been run yet, so the first pass waits with PodNotReady.
  EXPECT_EQ(Cond(Sandbox(), kReady), (Condition{"Ready", "False", "PodNotReady", "waiting for pod s1 to start"}));

  // Running and ready: Ready only once the delay has passed since.
  RunPod();
  // Running and Ready is first seen on this pass, so the whole one-second delay is still ahead and
  // becomes the requeue.
  kube::ReconcileResult r = Pass();
  EXPECT_EQ(Cond(Sandbox(), kReady).reason, "PodNotReady");
  EXPECT_EQ(r.requeue_after, seconds(1));
  f.clock += std::chrono::milliseconds(400);
  r = Pass();
  // The requeue is only the rest of the delay: 1000 ms minus the 400 ms already passed gives 600
  // ms.
  EXPECT_EQ(r.requeue_after, std::chrono::milliseconds(600));
  f.clock += std::chrono::milliseconds(600);
  Pass();
  Json ready = Sandbox();
  EXPECT_EQ(Cond(ready, kReady), (Condition{"Ready", "True", "PodReady", "pod s1 is ready"}));
  // The condition records the generation it was computed for, and here that matches the object's
  // current generation.
  EXPECT_EQ(ConditionGeneration(ready, kReady), ready["metadata"]["generation"].get<std::int64_t>());
  EXPECT_FALSE(GetCondition(ready, kFinished));

  // A pass over an unchanged world writes nothing.
  const std::int64_t writes = f.Writes();
  Pass();
  EXPECT_EQ(f.Writes(), writes);
}

TEST_P(SandboxTest, SuspendDeletesThePodAndResumeRecreatesIt) {
  StartReady();
  // The UID is kept so the test can prove that resuming makes a new pod rather than finding the
  // old one.
  const std::string first_uid = Pod()["metadata"]["uid"];
  f.MergePatch(R(), "s1", {{"spec", Suspension(true)}});
  Pass();
  EXPECT_TRUE(Pod().is_null());
  Json suspended = Sandbox();
  EXPECT_EQ(Cond(suspended, kReady), (Condition{"Ready", "False", "Suspended", "the sandbox is suspended"}));
  EXPECT_EQ(ConditionGeneration(suspended, kReady), suspended["metadata"]["generation"].get<std::int64_t>());
  Pass();  // stays suspended, no pod
  EXPECT_TRUE(Pod().is_null());

  f.MergePatch(R(), "s1", {{"spec", Suspension(false)}});
  Pass();
  ASSERT_FALSE(Pod().is_null());
  // A different UID means the pod was recreated after suspension deleted it.
  EXPECT_NE(Pod()["metadata"]["uid"], first_uid);
  RunPod();
  Pass();
  f.clock += seconds(1);
  Pass();
  EXPECT_EQ(Cond(Sandbox(), kReady).status, "True");
}

TEST_P(SandboxTest, SuspensionFieldOfTheOtherLayoutIsIgnored) {
  // The field of the other layout does not suspend.
  const Json other = f.layout.Legacy() ? Json{{"operatingMode", "Suspended"}} : Json{{"replicas", 0}};
  f.Create(R(), f.SandboxObject("s1", Fixture::PodTemplate(), other));
  Pass();
  EXPECT_FALSE(Pod().is_null());
}

TEST_P(SandboxTest, ShutdownTimeFinishesTheSandboxAndDeletesThePod) {
  // The shutdown time is 30 s after the starting clock; StartReady then uses up 1 s of that.
  const TimePoint shutdown = f.clock + seconds(30);
  StartReady({{"shutdownTime", Fixture::Rfc3339(shutdown)}, {"shutdownPolicy", "Delete"}});
  EXPECT_EQ(Pass().requeue_after, seconds(29));  // StartReady moved the clock by 1 s
  // A clock exactly equal to the shutdown time already counts as passed.
  f.clock = shutdown;
  Pass();
  EXPECT_TRUE(Pod().is_null());
  Json s = Sandbox();
  ASSERT_FALSE(s.is_null());  // the object stays for its owner to read
  const std::string msg = "shutdown time " + Fixture::Rfc3339(shutdown) + " has passed";
  EXPECT_EQ(Cond(s, kFinished), (Condition{"Finished", "True", "SandboxExpired", msg}));
  // Ready copies the reason and message of Finished, so a reader of either condition sees why the
  // sandbox stopped.
  EXPECT_EQ(Cond(s, kReady), (Condition{"Ready", "False", "SandboxExpired", msg}));

  // A later shutdown time brings it back.
  f.MergePatch(R(), "s1", {{"spec", {{"shutdownTime", Fixture::Rfc3339(shutdown + seconds(60))}}}});
  Pass();
  EXPECT_FALSE(Pod().is_null());
  EXPECT_FALSE(GetCondition(Sandbox(), kFinished));
}

TEST_P(SandboxTest, AnEndedPodFinishesTheSandboxWithItsOutcome) {
  struct Case {
    const char* name;
    Json annotations;
    Condition finished;
  };
  // Exit code 0 ends as PodSucceeded "Completed" and a non-zero code as PodFailed "Error". The
  // termination message follows after a colon and is kept whole even when it contains one.
  const Case cases[] = {
      {"exit 0", {{std::string(kExitAnnotation), "0"}},
       {"Finished", "True", "PodSucceeded", "container \"agent\" exited with code 0 (Completed)"}},
      {"exit 3 with a message",
       {{std::string(kExitAnnotation), "3"}, {std::string(kTerminationMessageAnnotation), "out of memory: ok"}},
       {"Finished", "True", "PodFailed", "container \"agent\" exited with code 3 (Error): out of memory: ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture because every case reuses the name s1, and a zero ready delay
    // because readiness is not tested here.
    Fixture g(GetParam());
    SandboxReconciler r(g.env, seconds(0));
    PodRunner run(g.env, kube::LabelSelector());
    g.Create(g.layout.Sandbox(), g.SandboxObject("s1", Fixture::PodTemplate()));
    ASSERT_TRUE(r.Reconcile({testing::kNs, "s1"}));
    ASSERT_TRUE(run.Reconcile({testing::kNs, "s1"}));
    // These annotations tell the PodRunner how the agent container ends; its next pass puts the
    // pod into its final phase.
    g.MergePatch(PodResource(), "s1", {{"metadata", {{"annotations", c.annotations}}}});
    ASSERT_TRUE(run.Reconcile({testing::kNs, "s1"}));
    ASSERT_TRUE(r.Reconcile({testing::kNs, "s1"}));
    Json s = g.Get(g.layout.Sandbox(), "s1");
    EXPECT_EQ(Cond(s, kFinished), c.finished);
    EXPECT_EQ(Cond(s, kReady), (Condition{"Ready", "False", c.finished.reason, c.finished.message}));
    EXPECT_FALSE(g.Get(PodResource(), "s1").is_null()) << "the ended pod stays, it holds the exit code";

    // The outcome stands when the pod goes: no new pod for this generation.
    ASSERT_TRUE(g.api.Delete(PodResource(), testing::kNs, "s1"));
    ASSERT_TRUE(r.Reconcile({testing::kNs, "s1"}));
    EXPECT_TRUE(g.Get(PodResource(), "s1").is_null());
    EXPECT_EQ(Cond(g.Get(g.layout.Sandbox(), "s1"), kFinished), c.finished);
  }
}

TEST_P(SandboxTest, InvalidSpecsAreReportedAndCreateNothing) {
  struct Case {
    const char* name;
    Json spec;
    std::string message;
  };
  // A label value that is a number rather than a string must fail validation.
  Json bad_labels = Fixture::PodTemplate();
  bad_labels["metadata"]["labels"]["n"] = 1;
  const Case cases[] = {
      {"no pod template", Json::object(), "spec.podTemplate: must be an object"},
      {"no pod spec", {{"podTemplate", {{"metadata", Json::object()}}}}, "spec.podTemplate.spec: must be an object"},
      {"labels not strings", {{"podTemplate", bad_labels}},
       "spec.podTemplate.metadata.labels: must map strings to strings"},
      {"shutdown time", {{"podTemplate", Fixture::PodTemplate()}, {"shutdownTime", "tomorrow"}},
       "spec.shutdownTime: \"tomorrow\" is not an RFC 3339 time"},
      {"service", {{"podTemplate", Fixture::PodTemplate()}, {"service", "yes"}}, "spec.service: must be a boolean"},
      {"claim template without name",
       {{"podTemplate", Fixture::PodTemplate()}, {"volumeClaimTemplates", Json::array({{{"spec", Json::object()}}})}},
       "spec.volumeClaimTemplates[0].metadata.name: required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct name per case (bad1, bad2, …) lets all cases share one fixture.
    const std::string name = "bad" + std::to_string(++n);
    // Object builds the Sandbox from the case's spec as given, so each spec reaches validation
    // unchanged.
    f.Create(R(), Fixture::Object(R(), name, c.spec));
    Pass(name);
    EXPECT_EQ(Cond(Sandbox(name), kReady), (Condition{"Ready", "False", "InvalidSpec", c.message}));
    EXPECT_TRUE(Pod(name).is_null());
  }
}

TEST_P(SandboxTest, APodOfTheSameNameThatIsNotItsOwnIsLeftAlone) {
  // A pod with the sandbox's name but with no owner reference exists before the Sandbox is
  // created.
  f.Create(PodResource(), {{"apiVersion", "v1"},
                           {"kind", "Pod"},
                           {"metadata", {{"name", "s1"}, {"namespace", testing::kNs}}},
                           {"spec", Fixture::PodTemplate()["spec"]}});
  f.Create(R(), f.SandboxObject("s1", Fixture::PodTemplate()));
  // A positive requeue keeps retrying while the conflict lasts, and the foreign pod is neither
  // adopted nor changed.
  EXPECT_GT(Pass().requeue_after, seconds(0));
  EXPECT_EQ(Cond(Sandbox(), kReady).reason, "PodConflict");
  EXPECT_FALSE(Pod()["metadata"].contains("ownerReferences"));
}

TEST_P(SandboxTest, ServiceFollowsTheFlag) {
  StartReady({{"service", true}});
  ASSERT_FALSE(f.Get(ServiceResource(), "s1").is_null());
  // In a merge patch, null removes the field, and without the flag the pass deletes the Service.
  f.MergePatch(R(), "s1", {{"spec", {{"service", nullptr}}}});
  Pass();
  EXPECT_TRUE(f.Get(ServiceResource(), "s1").is_null());
}

TEST_P(SandboxTest, FaultSwitches) {
  // never_ready keeps the pod from counting as ready, even 60 s after a zero ready delay.
  FaultInjector never({.never_ready = true});
  f.env.faults = &never;
  // The constructor takes Env by value, so the fixture's own reconciler keeps the Env from before
  // the fault was set. A new reconciler is needed to see it.
  SandboxReconciler stuck(f.env, seconds(0));
  f.Create(R(), f.SandboxObject("s1", Fixture::PodTemplate()));
  ASSERT_TRUE(stuck.Reconcile({testing::kNs, "s1"}));
  RunPod();
  f.clock += seconds(60);
  ASSERT_TRUE(stuck.Reconcile({testing::kNs, "s1"}));
  EXPECT_EQ(Cond(Sandbox(), kReady).reason, "PodNotReady");

  // With an error rate of 1 the first API call fails. The pass returns that error, code 500, after
  // exactly one injected fault.
  FaultInjector flaky({.error_rate = 1});
  f.env.faults = &flaky;
  SandboxReconciler failing(f.env, seconds(0));
  auto r = failing.Reconcile({testing::kNs, "s1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 500);
  EXPECT_EQ(flaky.Injected(), 1);
}

}  // namespace
}  // namespace standins
