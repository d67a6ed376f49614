// End to end: kubectl-tavrin beside the real tavrin-operator. `render` of a
// folder of manifests equals the policies.json the operator publishes once
// kubectl has applied the same folder, `check` reports an invalid policy with
// the message the operator puts on its status, and `kubectl tavrin sessions`
// (found by kubectl on PATH) shows the sessions of the cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::seconds;

std::string Plugin() { return fs::absolute(e2e::BinDir() + "/kubectl-tavrin").string(); }
std::string Testdata() { return e2e::SourceDir() + "/cmd/kubectl-tavrin/testdata"; }

class PluginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    if (!fs::exists(Plugin())) FAIL() << "no kubectl-tavrin in " << e2e::BinDir();
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("plugin-" + test));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    ASSERT_EQ(cluster_->CreateNamespace("tavrin-system"), 0);
    ASSERT_EQ(cluster_->CreateNamespace("team-a"), 0);
    e2e::Cluster::Operator& op = cluster_->StartOperator("op-a");
    ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op.proc->Err();
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  // The plugin itself, or through kubectl when `via_kubectl`, with the
  // cluster's kubeconfig and the plugin's folder first on PATH.
  int Run(std::vector<std::string> args, std::string* out, std::string* err, bool via_kubectl = false) {
    std::vector<std::string> argv = {via_kubectl ? e2e::KubectlPath() : Plugin()};
    if (via_kubectl) argv.push_back("tavrin");
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = fs::path(Plugin()).parent_path().string() + ":" + e2e::Env("PATH", "/usr/bin:/bin");
    return e2e::RunToEnd(argv, cluster_->dir(), out, err,
                         {"PATH=" + path, "KUBECONFIG=" + cluster_->kubeconfig().string(),
                          "KUBECACHEDIR=" + (cluster_->dir() / "kube-cache").string()});
  }
  std::string Published() {
    auto cm = cluster_->GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-policies"});
    if (!cm) return "<absent>";
    return cm->value("/data/policies.json"_json_pointer, std::string("<no key>"));
  }
  json Ready(const std::string& ns, const std::string& name) {
    auto p = cluster_->GetJson({"-n", ns, "get", "toolpolicy", name});
    if (!p) return nullptr;
    for (const auto& c : p->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == "Ready") return c;
    }
    return nullptr;
  }

  std::unique_ptr<e2e::Cluster> cluster_;
};

TEST_F(PluginE2E, RenderEqualsThePublishedDocumentAndCheckEqualsTheStatus) {
  // Objects without a namespace land in "default", as the plugin assumes.
  const std::string good = Testdata() + "/good";
  const std::string bad = Testdata() + "/bad/action.yaml";
  std::string rendered, err;
  ASSERT_EQ(Run({"render", good, bad}, &rendered, &err), 1) << err;  // the invalid one is left out
  ASSERT_NE(rendered.find("\"name\":\"web\""), std::string::npos) << rendered;

  std::string kerr;
  ASSERT_EQ(cluster_->Kubectl({"apply", "-f", good, "-f", bad}, nullptr, &kerr), 0) << kerr;
  ASSERT_TRUE(e2e::Eventually([&] { return Published() == rendered; }, seconds(20)))
      << "published: " << Published() << "\nrendered:  " << rendered;

  // The diagnostic carries the operator's own message.
  std::string checked;
  ASSERT_EQ(Run({"check", bad}, &checked, &err), 1) << err;
  const std::string prefix = bad + ":12:15: ";
  ASSERT_EQ(checked.rfind(prefix, 0), 0u) << checked;
  const std::string message = checked.substr(prefix.size(), checked.size() - prefix.size() - 1);
  ASSERT_TRUE(e2e::Eventually([&] { return Ready("team-a", "bad-action").value("reason", "") == "InvalidPolicy"; },
                              seconds(20)));
  EXPECT_EQ(Ready("team-a", "bad-action").value("message", ""), "not published: " + message);
  EXPECT_EQ(Ready("team-a", "web").value("reason", ""), "Published");

  // What check reports as unknown fields, kubectl refuses.
  ASSERT_EQ(Run({"check", Testdata() + "/bad/unknown.yaml"}, &checked, &err), 1) << err;
  EXPECT_NE(checked.find("unknown field \"spec.rules[0].acton\""), std::string::npos) << checked;
  EXPECT_NE(cluster_->Kubectl({"apply", "-f", Testdata() + "/bad/unknown.yaml"}, nullptr, &kerr), 0);
  EXPECT_NE(kerr.find("unknown field \"spec.rules[0].acton\""), std::string::npos) << kerr;

  // Deleting a policy: the plugin without it renders the new document.
  ASSERT_EQ(cluster_->Kubectl({"-n", "team-a", "delete", "toolpolicy", "web"}, nullptr, &kerr), 0) << kerr;
  std::string payments_only;
  const std::string payments = Testdata() + "/e2e/payments.yaml";
  ASSERT_EQ(Run({"render", payments}, &payments_only, &err), 0) << err;
  ASSERT_TRUE(e2e::Eventually([&] { return Published() == payments_only; }, seconds(20)))
      << "published: " << Published() << "\nrendered:  " << payments_only;
}

TEST_F(PluginE2E, SessionsThroughKubectl) {
  std::string out, err;
  // An empty namespace.
  ASSERT_EQ(Run({"sessions", "-n", "team-a"}, &out, &err, true), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("No resources found in team-a namespace."), std::string::npos) << err;

  ASSERT_EQ(cluster_->Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata:
  name: direct
spec:
  isolation: gvisor
  egress: gateway
  maxSessionTTL: 1h
---
apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata:
  name: helper
  namespace: team-a
spec:
  image: registry.example.eu/agents/helper:1.0.0
  tier: direct
  maxSessionTTL: 2h
---
apiVersion: tavrin.internal/v1alpha1
kind: AgentSession
metadata:
  name: s1
  namespace: team-a
spec:
  agentRef: helper
  user: alice@example.com
  ttl: 30m
---
apiVersion: tavrin.internal/v1alpha1
kind: AgentSession
metadata:
  name: orphan
  namespace: team-a
spec:
  agentRef: missing
  user: bob@example.com
)"),
            0);

  // Wait until the operator has handled both sessions, then compare the
  // table with the objects read at the same time.
  auto session = [&](const std::string& name) { return cluster_->GetJson({"-n", "team-a", "get", "agentsession", name}); };
  auto first_unhealthy = [](const std::optional<json>& s) {
    for (const auto& c : s->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("status", "") != "True") return c.value("reason", "-");
    }
    return std::string("-");
  };
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        auto s1 = session("s1");
        auto orphan = session("orphan");
        if (!s1 || !orphan || !s1->contains("status") || orphan->value("/status/phase"_json_pointer, "") != "Failed") {
          return false;
        }
        if (Run({"sessions", "-n", "team-a"}, &out, &err, true) != 0) return false;
        std::istringstream lines(out);
        std::string header, row_orphan, row_s1;
        std::getline(lines, header);
        std::getline(lines, row_orphan);
        std::getline(lines, row_s1);
        auto fields = [](const std::string& line) {
          std::vector<std::string> f;
          std::istringstream in(line);
          for (std::string w; in >> w;) f.push_back(w);
          return f;
        };
        const auto h = fields(header), o = fields(row_orphan), r = fields(row_s1);
        // NAME AGENT TIER PHASE AGE TIME LEFT REASON ("TIME LEFT" is two words).
        if (h != std::vector<std::string>{"NAME", "AGENT", "TIER", "PHASE", "AGE", "TIME", "LEFT", "REASON"}) {
          return false;
        }
        if (o.size() != 7 || r.size() != 7) return false;
        const std::string s1_phase = s1->value("/status/phase"_json_pointer, "");
        return o[0] == "orphan" && o[1] == "missing" && o[2] == "-" && o[3] == "Failed" && o[5] == "-" &&
               o[6] == first_unhealthy(orphan) && r[0] == "s1" && r[1] == "helper" && r[2] == "direct" &&
               r[3] == (s1_phase.empty() ? "-" : s1_phase) && r[6] == first_unhealthy(s1);
      },
      seconds(30), std::chrono::milliseconds(500)))
      << out << err;

  // All namespaces: a NAMESPACE column first.
  ASSERT_EQ(Run({"sessions", "-A"}, &out, &err, true), 0) << err;
  EXPECT_EQ(out.rfind("NAMESPACE   NAME ", 0), 0u) << out;
  EXPECT_NE(out.find("team-a      orphan"), std::string::npos) << out;
}

}  // namespace
