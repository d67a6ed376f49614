// End to end: the tool-policy document published by the real tavrin-operator
// against tavrin-devcluster, driven with kubectl. The document exists from
// the first pass in an empty cluster, follows applies, fixes and deletions of
// ToolPolicies in byte order, restores itself when deleted by hand, and
// neither metadata-only edits nor restarts over unchanged objects cause writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Sample name of the toolpolicy controller's reconcile counter, used here as the operator's count
// of passes. Metric matches it only as an exact line prefix followed by a space, so the label text
// and quoting must match the operator's output byte for byte.
const char kController[] = "tavrin_reconcile_duration_seconds_count{controller=\"toolpolicy\"}";

// Each test gets its own cluster in a temp folder named after the test, with tavrin-system already
// created; the helpers read the published ConfigMap, resource versions and policy conditions
// through kubectl.
class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing binary or kubectl fails the test rather than skipping it, and the message names
    // the first path that is missing.
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    // TempDir turns characters other than letters, digits and '-' into '_' and adds the process
    // id, so two tests never share a cluster folder.
    cluster_ = std::make_unique<e2e::Cluster>(
        e2e::TempDir(std::string("gw-") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
  }
  void TearDown() override {
    // Logs are printed before cluster_ is destroyed, because the destructor kills every process;
    // the folder itself stays on disk after a failure.
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // EXPECT rather than ASSERT: a missed election within 30 seconds is reported with the operator's
  // stderr, but the caller still gets the operator back.
  e2e::Cluster::Operator& StartLeader(const std::string& name) {
    e2e::Cluster::Operator& op = cluster_->StartOperator(name);
    EXPECT_TRUE(cluster_->WaitLeader(name, seconds(30))) << op.proc->Err();
    return op;
  }
  // nullopt when kubectl fails, for example because the ConfigMap does not exist yet, or when its
  // output is not JSON.
  std::optional<nlohmann::json> ConfigMap() {
    return cluster_->GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"});
  }
  std::string Document() {
    auto cm = ConfigMap();
    // Sentinel strings keep DocumentIs false and let failure messages show whether the ConfigMap
    // or only its key was missing.
    if (!cm) return "<absent>";
    return cm->value("/data/policies.json"_json_pointer, std::string("<no key>"));
  }
  bool DocumentIs(const std::string& want) {
    // Exact string comparison for up to 15 seconds, so key order, separators and escaping of the
    // published JSON are all checked.
    return e2e::Eventually([&] { return Document() == want; }, seconds(15));
  }
  std::string ResourceVersion(std::vector<std::string> args) {
    auto j = cluster_->GetJson(std::move(args));
    // Empty when the object cannot be read. Equal non-empty values before and after a step show
    // that nothing wrote the object in between.
    return j ? j->value("/metadata/resourceVersion"_json_pointer, std::string()) : "";
  }
  // The "Ready" condition of a ToolPolicy, null when absent.
  nlohmann::json Ready(const std::string& ns, const std::string& name) {
    auto p = cluster_->GetJson({"-n", ns, "get", "toolpolicy", name});
    if (!p) return nullptr;
    // A policy with no status or no conditions yields the empty array, and the first condition of
    // type Ready is returned.
    for (const auto& c : p->value("/status/conditions"_json_pointer, nlohmann::json::array())) {
      if (c.value("type", "") == "Ready") return c;
    }
    return nullptr;
  }
  // Waits until the operator's pass count has stayed still for `quiet`
  // (a pass of the work queue is over well within that) and returns it.
  double SettledPasses(const e2e::Cluster::Operator& op, seconds quiet = seconds(2)) {
    // last starts at -1, so the first reading always counts as a change and starts the quiet
    // window. An unreachable metrics endpoint also reads as -1.
    double last = -1;
    auto since = e2e::Clock::now();
    // The result of Eventually is ignored: if the counter keeps moving for 30 seconds, the last
    // value seen is returned anyway.
    e2e::Eventually(
        [&] {
          const double now = cluster_->Metric(op, kController).value_or(-1);
          if (now != last) {
            last = now;
            since = e2e::Clock::now();
          }
          // Example: readings 3, 3, 4, 4, ... taken every 250 ms return 4 once 2 seconds have
          // passed since the 4 first appeared.
          return e2e::Clock::now() - since >= quiet;
        },
        seconds(30), std::chrono::milliseconds(250));
    return last;
  }

  std::unique_ptr<e2e::Cluster> cluster_;
};

TEST_F(GatewayE2E, EmptyClusterGetsTheEmptyDocumentAndARestartWritesNothing) {
  e2e::Cluster::Operator& first = StartLeader("op-a");
  // The first leader publishes the empty document even though no ToolPolicy exists.
  ASSERT_TRUE(DocumentIs(R"({"policies":[]})")) << Document();
  // Recorded after the first publish, as the mark that a later write would change.
  const std::string rv = ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"});
  ASSERT_FALSE(rv.empty());
  cluster_->StopOperator(first);

  // The new leader's start pass finds the document as it should be.
  e2e::Cluster::Operator& second = StartLeader("op-b");
  // Waits for at least one pass by the new leader. Otherwise SettledPasses could settle on a
  // counter that is still absent or 0, and the check below would pass without any start pass
  // having run.
  ASSERT_TRUE(e2e::Eventually([&] { return cluster_->Metric(second, kController).value_or(0) >= 1; },
                              seconds(20)))
      << second.proc->Err();
  SettledPasses(second);
  // An unchanged resourceVersion means the start pass found the document correct and did not
  // rewrite it.
  EXPECT_EQ(ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"}), rv);
  EXPECT_EQ(Document(), R"({"policies":[]})");
}

TEST_F(GatewayE2E, PublishesFixesRestoresAndWritesNothingWithoutChange) {
  // The namespaces must exist before policies can be applied into them.
  for (const char* ns : {"alpha", "zeta"}) ASSERT_EQ(cluster_->CreateNamespace(ns), 0);
  e2e::Cluster::Operator& op = StartLeader("op-a");
  ASSERT_TRUE(DocumentIs(R"({"policies":[]})")) << Document();

  // Three policies in one apply: a valid one in zeta, a valid one in alpha, and one in alpha whose
  // rule has the action "block".
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: a, namespace: zeta}
spec:
  rules:
    - {name: r1, tools: [search], action: allow, reason: "a<b & c>d"}
---
apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: b, namespace: alpha}
spec:
  agents: [research-*]
  defaultAction: allow
  enforcement: enforce
  rules:
    - {name: deny-delete, tools: [delete_*], action: deny}
---
apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: bad, namespace: alpha}
spec:
  rules:
    - {name: r1, tools: [search], action: block}
)"),
            0);
  // The record for b keeps this field order: name, namespace, agents, defaultAction, rules,
  // enforcement.
  const std::string b =
      R"({"name":"b","namespace":"alpha","agents":["research-*"],"defaultAction":"allow",)"
      R"("rules":[{"name":"deny-delete","tools":["delete_*"],"action":"deny"}],"enforcement":"enforce"})";
  const std::string a =
      R"({"name":"a","namespace":"zeta","defaultAction":"deny",)"
      R"("rules":[{"name":"r1","tools":["search"],"action":"allow","reason":"a\u003cb \u0026 c\u003ed"}]})";
  // alpha/b comes before zeta/a, and bad is left out because it is invalid while the valid ones
  // are still published.
  ASSERT_TRUE(DocumentIs(R"({"policies":[)" + b + "," + a + "]}")) << Document();

  // The condition is written some time after the document, so the test waits for it before reading
  // its fields.
  ASSERT_TRUE(e2e::Eventually([&] { return !Ready("alpha", "bad").is_null(); }, seconds(10)));
  nlohmann::json bad = Ready("alpha", "bad");
  EXPECT_EQ(bad["status"], "False");
  EXPECT_EQ(bad["reason"], "InvalidPolicy");
  // The message names the policy, the rule and the rejected action.
  EXPECT_EQ(bad["message"], "not published: policy \"bad\" rule r1: invalid action \"block\"");
  ASSERT_TRUE(e2e::Eventually([&] { return !Ready("zeta", "a").is_null(); }, seconds(10)));
  nlohmann::json good = Ready("zeta", "a");
  EXPECT_EQ(good["status"], "True");
  EXPECT_EQ(good["reason"], "Published");
  EXPECT_EQ(good["message"], "aggregated into tavrin-system/tavrin-policies");

  // The fix is published by the next pass.
  ASSERT_EQ(cluster_->Kubectl({"-n", "alpha", "patch", "toolpolicy", "bad", "--type=merge", "-p",
                               R"({"spec":{"rules":[{"name":"r1","tools":["search"],"action":"deny"}]}})"}),
            0);
  // Once fixed, bad gets the default defaultAction as a did. "b" sorts before "bad" because it is
  // a prefix of it, so the fixed record falls between b and a.
  const std::string fixed =
      R"({"name":"bad","namespace":"alpha","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"deny"}]})";
  const std::string all = R"({"policies":[)" + b + "," + fixed + "," + a + "]}";
  ASSERT_TRUE(DocumentIs(all)) << Document();
  EXPECT_TRUE(e2e::Eventually([&] { return Ready("alpha", "bad").value("reason", "") == "Published"; },
                              seconds(10)));

  // Deleting the document by hand brings it back.
  ASSERT_EQ(cluster_->Kubectl({"-n", "tavrin-system", "delete", "configmap", "tavrin-policies"}), 0);
  // The ConfigMap is recreated with exactly the same content.
  ASSERT_TRUE(DocumentIs(all)) << Document();

  // Label-only and status-only edits cause no pass, so no writes.
  const double passes = SettledPasses(op);
  ASSERT_GE(passes, 1);
  const std::string cm_rv = ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"});
  ASSERT_EQ(cluster_->Kubectl({"-n", "zeta", "label", "toolpolicy", "a", "team=search"}), 0);
  ASSERT_EQ(cluster_->Kubectl({"-n", "zeta", "annotate", "toolpolicy", "a", "note=x"}), 0);
  ASSERT_EQ(cluster_->Kubectl({"-n", "zeta", "patch", "toolpolicy", "a", "--subresource=status",
                               "--type=merge", "-p", R"({"status":{"observedGeneration":1}})"}),
            0);
  // The counter is unchanged after a label, an annotation and a status patch.
  EXPECT_EQ(SettledPasses(op), passes);
  EXPECT_EQ(ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"}), cm_rv);

  // A restart over unchanged objects: one start pass, no writes at all.
  auto rvs = [&] {
    std::vector<std::string> v = {
        ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"})};
    for (auto [ns, name] : {std::pair{"alpha", "b"}, {"alpha", "bad"}, {"zeta", "a"}}) {
      v.push_back(ResourceVersion({"-n", ns, "get", "toolpolicy", name}));
    }
    return v;
  };
  const std::vector<std::string> before = rvs();
  cluster_->StopOperator(op);
  e2e::Cluster::Operator& next = StartLeader("op-b");
  ASSERT_TRUE(e2e::Eventually([&] { return cluster_->Metric(next, kController).value_or(0) >= 1; },
                              seconds(20)))
      << next.proc->Err();
  SettledPasses(next);
  // Equal lists mean the start pass of the new operator wrote neither the document nor any policy
  // status.
  EXPECT_EQ(rvs(), before);
  EXPECT_EQ(Document(), all);

  // Deleting a policy drops its record.
  ASSERT_EQ(cluster_->Kubectl({"-n", "alpha", "delete", "toolpolicy", "b"}), 0);
  // Only fixed and a remain, still in the same order.
  EXPECT_TRUE(DocumentIs(R"({"policies":[)" + fixed + "," + a + "]}")) << Document();
}

}  // namespace
