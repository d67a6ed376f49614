/*
 * Checks the pod runner's three free functions on pods built in memory, then drives
 * PodRunner::Reconcile against a Fixture cluster. RunningStatus and EndedStatus are compared field
 * by field with what a kubelet reports, ExitRequested is run over a table of annotation cases, and
 * the last test follows one selected pod from new to running to ended. That last test also checks
 * that a second exit request after the end makes no write.
 */
#include "standins/podrunner.h"

#include <gtest/gtest.h>

#include "standins/contract.h"
#include "standins/testing/fixture.h"

namespace standins {
namespace {

using testing::Cond;
using testing::Fixture;

// A fixed instant shared by all tests; the first test asserts that its RFC 3339 text is kT0Text,
// so time fields below can be compared as plain strings.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));
const std::string kT0Text = "2027-01-15T08:00:00Z";

// Builds pod "p" in namespace "team". The status member is set only when `status` is not null, so
// PodWith(spec) alone gives a pod with no status, which the runner treats as new.
kube::Unstructured PodWith(Json spec, Json status = Json()) {
  kube::Unstructured pod;
  pod.SetGvk(PodResource().Gvk());
  pod.metadata.name = "p";
  pod.metadata.namespace_ = "team";
  pod.metadata.uid = "0d2b7f3a-uid";
  pod.object["spec"] = std::move(spec);
  if (!status.is_null()) pod.object["status"] = std::move(status);
  return pod;
}

// One plain init container and one sidecar (restartPolicy Always), plus a "helper" container
// listed before "agent", so the tests can tell that the agent is picked by name and not by
// position.
Json Spec() {
  return {{"initContainers", Json::array({{{"name", "setup"}, {"image", "i"}},
                                          {{"name", "relay"}, {"image", "r"}, {"restartPolicy", "Always"}}})},
          {"containers", Json::array({{{"name", "helper"}, {"image", "h"}}, {{"name", "agent"}, {"image", "a"}}})}};
}

// Returns the entry of `list` whose "name" is `name`, or nullptr when the list is absent or has no
// such entry. The pointer points into `status` and is only valid while `status` lives.
const Json* StatusOf(const Json& status, const char* list, const std::string& name) {
  auto it = status.find(list);
  if (it == status.end()) return nullptr;
  for (const Json& s : *it) {
    if (StringAt(s, {"name"}) == name) return &s;
  }
  return nullptr;
}

TEST(RunningStatus, ReportsWhatAKubeletWouldForARunningPod) {
  ASSERT_EQ(support::FormatRFC3339(kT0), kT0Text);
  // The Pending status carries qosClass so the test can check that fields the server set survive
  // the rewrite.
  Json st = RunningStatus(PodWith(Spec(), {{"phase", "Pending"}, {"qosClass", "BestEffort"}}), kT0);
  EXPECT_EQ(st["phase"], "Running");
  EXPECT_EQ(st["qosClass"], "BestEffort") << "fields the server set stay";
  EXPECT_EQ(st["startTime"], kT0Text);
  EXPECT_TRUE(st["podIP"].get<std::string>().starts_with("10."));
  EXPECT_EQ(st["podIPs"], Json::array({{{"ip", st["podIP"]}}}));
  // A second pod with no prior status, built an hour later, gets the same IP: the IP comes from
  // neither the time nor the earlier status.
  EXPECT_EQ(st["podIP"], RunningStatus(PodWith(Spec()), kT0 + std::chrono::hours(1))["podIP"]) << "stable";
  for (const char* type : {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    SCOPED_TRACE(type);
    // IsConditionTrue reads conditions under a "status" member, hence the wrapping object.
    EXPECT_TRUE(IsConditionTrue(Json{{"status", st}}, type));
  }
  for (const char* name : {"helper", "agent"}) {
    const Json* c = StatusOf(st, "containerStatuses", name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->at("state"), (Json{{"running", {{"startedAt", kT0Text}}}}));
    EXPECT_EQ(c->at("ready"), true);
  }
  const Json* relay = StatusOf(st, "initContainerStatuses", "relay");
  ASSERT_NE(relay, nullptr);
  EXPECT_TRUE(relay->at("state").contains("running")) << "a sidecar keeps running";
  const Json* setup = StatusOf(st, "initContainerStatuses", "setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->at("state").at("terminated").at("exitCode"), 0);
  EXPECT_EQ(setup->at("state").at("terminated").at("reason"), "Completed");
}

TEST(EndedStatus, EndsTheAgentContainerAsAsked) {
  // The running pod's status is made at kT0, so the ended containers must keep kT0 as startedAt
  // and take `later` (90 s on) as finishedAt.
  const kube::Unstructured running = PodWith(Spec(), RunningStatus(PodWith(Spec()), kT0));
  const TimePoint later = kT0 + std::chrono::seconds(90);
  struct Case {
    const char* name;
    ExitRequest exit;
    const char* phase;
    const char* reason;
  };
  const Case cases[] = {
      {"success", {0, ""}, "Succeeded", "Completed"},
      {"failure with message", {3, "boom"}, "Failed", "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json st = EndedStatus(running, c.exit, later);
    EXPECT_EQ(st["phase"], c.phase);
    const Json status_obj = {{"status", st}};
    // The Ready condition must turn False with reason PodCompleted and an empty message.
    EXPECT_EQ(Cond(status_obj, "Ready"), (Condition{"Ready", "False", "PodCompleted", ""}));
    const Json* agent = StatusOf(st, "containerStatuses", "agent");
    ASSERT_NE(agent, nullptr);
    const Json& term = agent->at("state").at("terminated");
    EXPECT_EQ(term.at("exitCode"), c.exit.code);
    EXPECT_EQ(term.at("reason"), c.reason);
    // value() with a default, because the message member may be left out when the requested
    // message is empty.
    EXPECT_EQ(term.value("message", ""), c.exit.message);
    EXPECT_EQ(term.at("startedAt"), kT0Text);
    EXPECT_EQ(term.at("finishedAt"), support::FormatRFC3339(later));
    EXPECT_EQ(StatusOf(st, "containerStatuses", "helper")->at("state").at("terminated").at("exitCode"), 0)
        << "the container named agent is the one that ends as asked, not the first";
    // The sidecar, running until now, is terminated with the rest.
    EXPECT_TRUE(StatusOf(st, "initContainerStatuses", "relay")->at("state").contains("terminated"));
  }
  // A pod that never ran ends all the same.
  EXPECT_EQ(EndedStatus(PodWith(Spec()), {2, ""}, kT0)["phase"], "Failed");
  // Without a container named agent, the first container ends.
  Json single = {{"containers", Json::array({{{"name", "main"}, {"image", "m"}}})}};
  // Only "main" exists, so it is the container that takes exit code 7.
  Json st = EndedStatus(PodWith(single), {7, ""}, kT0);
  EXPECT_EQ(st["containerStatuses"][0]["state"]["terminated"]["exitCode"], 7);
}

TEST(ExitRequested, ReadsTheAnnotations) {
  const std::string exit(kExitAnnotation), msg(kTerminationMessageAnnotation);
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    std::optional<ExitRequest> want;
    bool complaint;
  };
  // Surrounding spaces are accepted and a negative code is valid; an empty value, a word, or a
  // value beyond 32 bits yields no request and fills `why`. A message without an exit annotation
  // is no request and no complaint.
  const Case cases[] = {
      {"none", {}, std::nullopt, false},
      {"zero", {{exit, "0"}}, ExitRequest{0, ""}, false},
      {"spaces and message", {{exit, " 3 "}, {msg, "bye"}}, ExitRequest{3, "bye"}, false},
      {"negative", {{exit, "-1"}}, ExitRequest{-1, ""}, false},
      {"not a number", {{exit, "three"}}, std::nullopt, true},
      {"empty", {{exit, ""}}, std::nullopt, true},
      {"too large", {{exit, "4294967296"}}, std::nullopt, true},
      {"message alone", {{msg, "bye"}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(ExitRequested(c.annotations, &why), c.want);
    // A complaint is exactly a non-empty `why`; the streamed `why` shows it on failure.
    EXPECT_EQ(!why.empty(), c.complaint) << why;
  }
  // A long message is cut at a character boundary.
  std::string long_msg(4095, 'x');
  // "é" is two bytes in UTF-8, so it occupies bytes 4096 and 4097; cutting at 4096 would split it,
  // and the whole character is dropped instead, leaving 4095 x's. `why` may be nullptr here.
  long_msg += "é";  // bytes 4096 and 4097
  auto cut = ExitRequested({{exit, "1"}, {msg, long_msg}}, nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message, std::string(4095, 'x'));
}

TEST(PodRunner, RunsSelectedPodsAndNeverTouchesEndedOnes) {
  Fixture f("v1beta1");
  auto selector = kube::LabelSelector::Parse("run=yes");
  ASSERT_TRUE(selector);
  // Only pods labelled run=yes belong to this runner.
  PodRunner runner(f.env, *selector);
  auto pod = [](const std::string& name, const std::string& run) {
    return Json{{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", name}, {"namespace", testing::kNs}, {"labels", {{"run", run}}}}},
                {"spec", Fixture::PodTemplate()["spec"]}};
  };
  f.Create(PodResource(), pod("mine", "yes"));
  f.Create(PodResource(), pod("other", "no"));
  ASSERT_TRUE(runner.Reconcile({testing::kNs, "mine"}));
  ASSERT_TRUE(runner.Reconcile({testing::kNs, "other"}));
  // A pod that does not exist reconciles without error.
  ASSERT_TRUE(runner.Reconcile({testing::kNs, "gone"}));
  EXPECT_EQ(f.Get(PodResource(), "mine")["status"]["phase"], "Running");
  // The unselected pod must not have been made Running: either it has no status or its phase is
  // something else.
  EXPECT_FALSE(f.Get(PodResource(), "other").contains("status") &&
               f.Get(PodResource(), "other")["status"].value("phase", "") == "Running");
  EXPECT_FALSE(f.Get(PodResource(), "mine")["spec"].contains("nodeName")) << "never bound to a node";

  // Exit code 0 should end the pod as Succeeded on the next pass.
  f.MergePatch(PodResource(), "mine", {{"metadata", {{"annotations", {{std::string(kExitAnnotation), "0"}}}}}});
  ASSERT_TRUE(runner.Reconcile({testing::kNs, "mine"}));
  EXPECT_EQ(f.Get(PodResource(), "mine")["status"]["phase"], "Succeeded");
  // A later change of mind is not obeyed: the pod has ended.
  f.MergePatch(PodResource(), "mine", {{"metadata", {{"annotations", {{std::string(kExitAnnotation), "9"}}}}}});
  // Writes() counts the fixture's writes; an ended pod must cost none, even with a changed exit
  // annotation.
  const std::int64_t writes = f.Writes();
  ASSERT_TRUE(runner.Reconcile({testing::kNs, "mine"}));
  EXPECT_EQ(f.Writes(), writes);
  EXPECT_EQ(f.Get(PodResource(), "mine")["status"]["phase"], "Succeeded");
}

}  // namespace
}  // namespace standins
