// End to end: the Agent and SovereigntyPolicy controllers of the real
// tavrin-operator against tavrin-devcluster, driven with kubectl. Missing
// references show on the agent and heal without touching it; an audit-mode and
// an enforce-mode policy "default" report violations; deleting the policy
// removes the compliance condition; events mark transitions only; policies not
// named "default" are ignored; an unchanged evaluation writes nothing; long
// non-ASCII findings are cut at a character boundary and never stop the
// operator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ComplianceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    cluster_ = std::make_unique<e2e::Cluster>(
        e2e::TempDir(std::string("compliance-") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    for (const char* ns : {"tavrin-system", "team"}) {
      ASSERT_EQ(cluster_->CreateNamespace(ns), 0);
    }
    op_ = &cluster_->StartOperator("op-a");
    ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op_->proc->Err();
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  std::optional<nlohmann::json> Get(std::vector<std::string> args) {
    return cluster_->GetJson(std::move(args));
  }
  std::optional<nlohmann::json> Agent() { return Get({"-n", "team", "get", "agent", "a1"}); }
  static nlohmann::json Cond(const std::optional<nlohmann::json>& obj, const std::string& type) {
    if (!obj) return nullptr;
    for (const auto& c : obj->value("/status/conditions"_json_pointer, nlohmann::json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }
  // The status of condition `type`, "" while the object or the condition is absent.
  static std::string CondStatus(const std::optional<nlohmann::json>& obj, const std::string& type) {
    nlohmann::json c = Cond(obj, type);
    return c.is_object() ? c.value("status", "") : "";
  }
  // Waits until the agent's condition `type` has `status` (null: is absent).
  bool AgentCond(const std::string& type, const char* status, e2e::Clock::duration limit = seconds(15)) {
    return e2e::Eventually(
        [&] {
          nlohmann::json c = Cond(Agent(), type);
          return status == nullptr ? c.is_null() : (!c.is_null() && c.value("status", "") == status);
        },
        limit, std::chrono::milliseconds(200));
  }
  // The violation events of agent a1 (a repeat within the recorder's window
  // is a series count on the first object, see Recorded()).
  std::vector<nlohmann::json> ViolationEvents() {
    std::vector<nlohmann::json> out;
    auto list = Get({"-n", "team", "get", "events.events.k8s.io"});
    if (!list) return out;
    for (const auto& e : list->value("items", nlohmann::json::array())) {
      if (e.value("/regarding/name"_json_pointer, std::string()) == "a1" &&
          e.value("reason", "") == "SovereigntyViolation") {
        out.push_back(e);
      }
    }
    return out;
  }
  // How many times a violation was recorded on agent a1.
  int Recorded() {
    int n = 0;
    for (const auto& e : ViolationEvents()) n += e.value("/series/count"_json_pointer, 1);
    return n;
  }
  int Apply(const std::string& yaml) { return cluster_->Apply(yaml); }

  std::unique_ptr<e2e::Cluster> cluster_;
  e2e::Cluster::Operator* op_ = nullptr;
};

constexpr char kAgent[] = R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata: {name: a1, namespace: team}
spec:
  image: evil.example.com/agents/a1:1.0
  tier: standard
  policyRef: tools
  model:
    provider: openai-compatible
    endpoint: https://llm.eu.example.com/v1
    name: large
)";

constexpr char kPolicy[] = R"(apiVersion: tavrin.internal/v1alpha1
kind: SovereigntyPolicy
metadata: {name: %NAME%}
spec:
  allowedRegistries: [registry.example.eu]
  auditRetentionDays: 180
  enforcement: %MODE%
)";

std::string Policy(const std::string& name, const std::string& mode) {
  std::string s = kPolicy;
  s.replace(s.find("%NAME%"), 6, name);
  s.replace(s.find("%MODE%"), 6, mode);
  return s;
}

TEST_F(ComplianceE2E, AgentConditionsFollowReferencesAndTheSovereigntyPolicy) {
  // Missing tier and tool policy.
  ASSERT_EQ(Apply(kAgent), 0);
  ASSERT_TRUE(AgentCond("TierFound", "False")) << Agent()->dump(2);
  ASSERT_TRUE(AgentCond("PolicyFound", "False")) << Agent()->dump(2);
  auto agent = Agent();
  EXPECT_EQ(Cond(agent, "TierFound")["reason"], "TierNotFound");
  EXPECT_EQ(Cond(agent, "TierFound")["message"], "trust tier \"standard\" not found");
  EXPECT_EQ(Cond(agent, "PolicyFound")["reason"], "PolicyNotFound");
  EXPECT_EQ(Cond(agent, "PolicyFound")["message"], "tool policy \"tools\" not found");
  EXPECT_EQ(Cond(agent, "Ready")["status"], "False");
  EXPECT_EQ(Cond(agent, "Ready")["reason"], "Invalid");
  EXPECT_TRUE(Cond(agent, "SovereigntyCompliant").is_null());
  const int generation = (*agent)["metadata"]["generation"].get<int>();

  // Creating what it references makes it valid without an edit of the agent.
  ASSERT_EQ(Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata: {name: standard}
spec: {isolation: gvisor, runtimeClassName: gvisor}
---
apiVersion: tavrin.internal/v1alpha1
kind: ToolPolicy
metadata: {name: tools, namespace: team}
spec:
  rules:
    - {name: r1, tools: [search], action: allow}
)"),
            0);
  ASSERT_TRUE(AgentCond("Ready", "True")) << Agent()->dump(2);
  agent = Agent();
  EXPECT_EQ(Cond(agent, "Ready")["reason"], "Valid");
  EXPECT_EQ(Cond(agent, "TierFound")["reason"], "Found");
  EXPECT_EQ(Cond(agent, "PolicyFound")["reason"], "Found");
  EXPECT_EQ((*agent)["metadata"]["generation"], generation);
  EXPECT_TRUE(ViolationEvents().empty());

  // Audit mode: non-compliant but still ready, one warning event.
  const std::string finding =
      "spec.image: image \"evil.example.com/agents/a1:1.0\" (registry evil.example.com) is not "
      "from an allowed registry [registry.example.eu]";
  ASSERT_EQ(Apply(Policy("default", "audit")), 0);
  ASSERT_TRUE(AgentCond("SovereigntyCompliant", "False")) << Agent()->dump(2);
  agent = Agent();
  nlohmann::json sc = Cond(agent, "SovereigntyCompliant");
  EXPECT_EQ(sc["reason"], "SovereigntyViolation");
  EXPECT_EQ(sc["message"], "audit: " + finding);
  EXPECT_EQ(sc["message"].get<std::string>().find("model route"), std::string::npos);
  EXPECT_EQ(Cond(agent, "Ready")["status"], "True");
  ASSERT_TRUE(e2e::Eventually([&] { return !ViolationEvents().empty(); }, seconds(10)));
  std::vector<nlohmann::json> events = ViolationEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Recorded(), 1);
  EXPECT_EQ(events[0]["type"], "Warning");
  EXPECT_EQ(events[0]["action"], "Validate");
  EXPECT_EQ(events[0]["note"], "audit mode: " + finding);

  // The policy reports the violation.
  ASSERT_TRUE(e2e::Eventually([&] {
    return Get({"get", "sovereigntypolicy", "default"})
               ->value("/status/violations"_json_pointer, 0) == 1;
  }, seconds(15)));
  auto policy = Get({"get", "sovereigntypolicy", "default"});
  EXPECT_EQ(Cond(policy, "Active")["status"], "True");
  EXPECT_EQ(Cond(policy, "Compliant")["status"], "False");
  EXPECT_EQ(Cond(policy, "Compliant")["message"], "1 agent(s) in violation");
  EXPECT_EQ(Cond(policy, "RetentionBelowAIAct")["reason"], "RetentionTooShort");
  EXPECT_EQ(Cond(policy, "RetentionBelowAIAct")["message"],
            "auditRetentionDays=180 (EU AI Act Art. 19/26(6) minimum: 183 days)");

  // Enforce mode: the agent becomes invalid; still non-compliant, so no new event.
  ASSERT_EQ(Apply(Policy("default", "enforce")), 0);
  ASSERT_TRUE(AgentCond("Ready", "False")) << Agent()->dump(2);
  sc = Cond(Agent(), "SovereigntyCompliant");
  const std::string msg = sc["message"];
  EXPECT_EQ(msg, "enforce: " + finding + "; model route not published to the gateway");

  // Repeat passes (a label edit re-reconciles the agent and "default") write
  // nothing and record nothing.
  // First let "default" finish evaluating its new generation.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto p = Get({"get", "sovereigntypolicy", "default"});
    if (!p) return false;
    const auto policy_generation = (*p)["metadata"].value("generation", 0);
    auto conditions = p->value("/status/conditions"_json_pointer, nlohmann::json::array());
    if (conditions.empty()) return false;
    for (const auto& c : conditions) {
      if (c.value("observedGeneration", 0) != policy_generation) return false;
    }
    return true;
  }, seconds(15)));
  const std::string evaluated = Get({"get", "sovereigntypolicy", "default"})
                                    ->value("/status/lastEvaluated"_json_pointer, std::string());
  ASSERT_EQ(cluster_->Kubectl({"-n", "team", "label", "agent", "a1", "pass=again"}), 0);
  const std::string labelled_rv = Agent()->value("/metadata/resourceVersion"_json_pointer, std::string());
  // Give both controllers time to see the label edit, then check nothing was written.
  ASSERT_EQ(cluster_->Kubectl({"-n", "team", "label", "agent", "a1", "pass2=yes"}), 0);
  const std::string third_rv = Agent()->value("/metadata/resourceVersion"_json_pointer, std::string());
  EXPECT_FALSE(e2e::Eventually(
      [&] { return Agent()->value("/metadata/resourceVersion"_json_pointer, std::string()) != third_rv; },
      seconds(3)));
  EXPECT_NE(labelled_rv, third_rv);
  EXPECT_EQ(Get({"get", "sovereigntypolicy", "default"})
                ->value("/status/lastEvaluated"_json_pointer, std::string()),
            evaluated);
  EXPECT_EQ(Recorded(), 1);

  // Deleting the policy removes the condition; recreating it is a new transition.
  ASSERT_EQ(cluster_->Kubectl({"delete", "sovereigntypolicy", "default"}), 0);
  ASSERT_TRUE(AgentCond("SovereigntyCompliant", nullptr)) << Agent()->dump(2);
  EXPECT_TRUE(AgentCond("Ready", "True"));
  ASSERT_EQ(Apply(Policy("default", "audit")), 0);
  ASSERT_TRUE(AgentCond("SovereigntyCompliant", "False")) << Agent()->dump(2);
  EXPECT_TRUE(e2e::Eventually([&] { return Recorded() == 2; }, seconds(10)));
  EXPECT_EQ(Recorded(), 2);
}

TEST_F(ComplianceE2E, OnlyThePolicyNamedDefaultIsActive) {
  ASSERT_EQ(Apply(Policy("strict", "enforce")), 0);
  std::optional<nlohmann::json> policy;
  ASSERT_TRUE(e2e::Eventually([&] {
    policy = Get({"get", "sovereigntypolicy", "strict"});
    return !Cond(policy, "Active").is_null();
  }, seconds(15)));
  nlohmann::json active = Cond(policy, "Active");
  EXPECT_EQ(active["status"], "False");
  EXPECT_EQ(active["reason"], "Ignored");
  EXPECT_EQ(active["message"], "only the policy named \"default\" is enforced");
  EXPECT_EQ(Cond(policy, "Compliant")["message"], "0 agent(s) in violation");

  // An agent that would violate it is not judged by it.
  ASSERT_EQ(Apply(kAgent), 0);
  ASSERT_TRUE(AgentCond("TierFound", "False"));
  EXPECT_TRUE(Cond(Agent(), "SovereigntyCompliant").is_null());
}

// The samples are what a new user applies first: one command, and the sample
// agent is valid and compliant; the non-compliant example is reported as such.
TEST_F(ComplianceE2E, SamplesApplyInOneCommandAndTheSampleAgentIsCompliant) {
  std::string err;
  ASSERT_EQ(cluster_->Kubectl({"apply", "-k", e2e::SourceDir() + "/config/samples"}, nullptr, &err), 0) << err;
  auto sample = [&](const std::string& name) {
    return Get({"-n", "team-research", "get", "agent", name});
  };
  auto cond_is = [&](const std::string& name, const std::string& type, const char* status) {
    return e2e::Eventually([&] { return CondStatus(sample(name), type) == status; },
                           seconds(20));
  };
  EXPECT_TRUE(cond_is("research-assistant", "Ready", "True")) << sample("research-assistant")->dump(2);
  EXPECT_TRUE(cond_is("research-assistant", "SovereigntyCompliant", "True"))
      << sample("research-assistant")->dump(2);
  auto policy = Get({"get", "sovereigntypolicy", "default"});
  ASSERT_TRUE(e2e::Eventually([&] {
    policy = Get({"get", "sovereigntypolicy", "default"});
    return CondStatus(policy, "Compliant") == "True";
  }, seconds(20))) << policy->dump(2);
  EXPECT_EQ(Cond(policy, "RetentionBelowAIAct")["status"], "False");
  EXPECT_EQ(Cond(policy, "Active")["status"], "True");

  ASSERT_EQ(cluster_->Kubectl({"apply", "-k", e2e::SourceDir() + "/config/samples/non-compliant"}, nullptr, &err), 0)
      << err;
  EXPECT_TRUE(cond_is("offshore-summarizer", "SovereigntyCompliant", "False"))
      << sample("offshore-summarizer")->dump(2);
  EXPECT_TRUE(cond_is("offshore-summarizer", "Ready", "False"));
  EXPECT_TRUE(cond_is("research-assistant", "Ready", "True"));
}

TEST_F(ComplianceE2E, LongNonAsciiFindingsAreCutAtACharacterAndTheOperatorKeepsRunning) {
  // A model endpoint host of 600 two-byte characters, also in 30 fallbacks:
  // the event note (1 KiB) and the condition message (32 KiB) are both cut
  // inside those hosts.
  std::string host;
  for (int i = 0; i < 600; ++i) host += "\xc3\xa9";
  const std::string endpoint = "\"https://" + host + "/v1\"";
  std::string agent = R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata: {name: a1, namespace: team}
spec:
  image: registry.example.eu/agents/a1:1.0
  tier: standard
  model:
    provider: openai-compatible
    name: large
    endpoint: )" + endpoint + "\n    fallbacks:\n";
  for (int i = 0; i < 30; ++i) agent += "      - endpoint: " + endpoint + "\n";
  ASSERT_EQ(Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: TrustTier
metadata: {name: standard}
spec: {isolation: gvisor, runtimeClassName: gvisor}
---
apiVersion: tavrin.internal/v1alpha1
kind: SovereigntyPolicy
metadata: {name: default}
spec:
  allowedRegistries: [registry.example.eu]
  allowedEgressHosts: [llm.example.eu]
  auditRetentionDays: 183
  enforcement: enforce
)"),
            0);
  ASSERT_EQ(Apply(agent), 0);

  const std::string replacement = "\xef\xbf\xbd";  // what an encoder writes for a split character
  ASSERT_TRUE(AgentCond("SovereigntyCompliant", "False", seconds(20))) << cluster_->Logs();
  const std::string message = Cond(Agent(), "SovereigntyCompliant")["message"];
  EXPECT_TRUE(message.starts_with("enforce: spec.model.endpoint: ")) << message.substr(0, 200);
  EXPECT_LE(message.size(), 32768u);
  EXPECT_GE(message.size(), 32768u - 3);
  EXPECT_EQ(message.find(replacement), std::string::npos);

  ASSERT_TRUE(e2e::Eventually([&] { return !ViolationEvents().empty(); }, seconds(10))) << cluster_->Logs();
  const std::string note = ViolationEvents()[0]["note"];
  EXPECT_TRUE(note.starts_with("enforce mode: spec.model.endpoint: ")) << note.substr(0, 200);
  EXPECT_LE(note.size(), 1024u);
  EXPECT_GE(note.size(), 1024u - 3);
  EXPECT_EQ(note.find(replacement), std::string::npos);
  const std::string findings = note.substr(std::string_view("enforce mode: ").size());
  EXPECT_EQ(message.substr(std::string_view("enforce: ").size(), findings.size()), findings);

  // The operator is still there and still reconciling.
  EXPECT_TRUE(op_->proc->Running()) << op_->proc->Err();
  ASSERT_EQ(Apply(R"(apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata: {name: a2, namespace: team}
spec:
  image: registry.example.eu/agents/a2:1.0
  tier: standard
)"),
            0);
  EXPECT_TRUE(e2e::Eventually([&] {
    nlohmann::json c = Cond(Get({"-n", "team", "get", "agent", "a2"}), "SovereigntyCompliant");
    return !c.is_null() && c.value("status", "") == "True";
  }, seconds(15))) << cluster_->Logs();
  EXPECT_TRUE(op_->proc->Running()) << op_->proc->Err();
}

}  // namespace
