// End to end: the upstream registry published by the real tavrin-operator,
// driven with kubectl. MCPServers, their Secrets and an Agent become
// upstreams.json and the credentials Secret byte for byte; a rotated
// credential reaches the Secret within the resync interval; shared servers
// honour --mcpserver-shared-namespaces; the gateway's tool-pin report shows
// in status; periodic passes over unchanged objects write nothing; and a
// credential value never shows in the operator's output, events, conditions
// or ConfigMaps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test/e2e/harness.h"

namespace {

using std::chrono::seconds;
using Json = nlohmann::json;

constexpr char kCanary[] = "canary-5d1c0a9e77b4";

class UpstreamsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) FAIL() << missing;
    cluster_ = std::make_unique<e2e::Cluster>(e2e::TempDir("upstreams"));
    std::string why;
    ASSERT_TRUE(cluster_->Start(&why)) << why;
    for (const char* ns : {"tavrin-system", "team-a", "team-b", "team-c"}) {
      ASSERT_EQ(cluster_->CreateNamespace(ns), 0) << ns;
    }
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->Logs();
    cluster_.reset();
  }

  std::string Document() {
    auto cm = cluster_->GetJson({"-n", "tavrin-system", "get", "configmap", "tavrin-upstreams"});
    if (!cm) return "<absent>";
    return cm->value("/data/upstreams.json"_json_pointer, std::string("<no key>"));
  }
  // The credentials Secret's data, decoded; null when the Secret is absent.
  Json Credentials() {
    auto s = cluster_->GetJson({"-n", "tavrin-system", "get", "secret", "tavrin-upstream-credentials"});
    if (!s) return nullptr;
    Json out = Json::object();
    const Json data = s->contains("data") ? (*s)["data"] : Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) out[it.key()] = Base64Decode(it->get<std::string>());
    return out;
  }
  static std::string Base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
      const auto pos = chars.find(c);
      if (pos == std::string::npos) break;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }
  Json Cond(const std::string& ns, const std::string& name, const std::string& type) {
    auto s = cluster_->GetJson({"-n", ns, "get", "mcpserver", name});
    if (!s) return nullptr;
    for (const auto& c : s->value("/status/conditions"_json_pointer, Json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }
  std::string ResourceVersion(std::vector<std::string> args) {
    auto j = cluster_->GetJson(std::move(args));
    return j ? j->value("/metadata/resourceVersion"_json_pointer, std::string()) : "";
  }
  std::string Out(std::vector<std::string> args) {
    std::string out, err;
    EXPECT_EQ(cluster_->Kubectl(std::move(args), &out, &err), 0) << err;
    return out;
  }

  std::unique_ptr<e2e::Cluster> cluster_;
};

TEST_F(UpstreamsE2E, PublishesRotatesSharesReportsDriftAndNeverLeaksACredential) {
  e2e::Cluster::Operator& op = cluster_->StartOperator(
      "op-a", {"--upstream-credential-resync=2s", "--mcpserver-shared-namespaces=team-a", "--zap-log-level=debug"});
  ASSERT_TRUE(cluster_->WaitLeader("op-a", seconds(30))) << op.proc->Err();

  // The empty forms exist from the first pass.
  ASSERT_TRUE(e2e::Eventually([&] { return Document() == R"({"bindings":{},"servers":{}})"; }, seconds(20)))
      << Document();
  ASSERT_TRUE(e2e::Eventually([&] { return Credentials() == Json::object(); }, seconds(10))) << Credentials();

  const std::string token1 = std::string(kCanary) + "-1";
  ASSERT_EQ(cluster_->Apply(R"(apiVersion: v1
kind: Secret
metadata: {name: search-token, namespace: team-a}
stringData:
  token: ")" + token1 + R"(\n"
---
apiVersion: v1
kind: Secret
metadata: {name: broken-token, namespace: team-c}
stringData:
  token: "a-)" + std::string(kCanary) + R"(\nsecond line"
---
apiVersion: tavrin.internal/v1alpha1
kind: MCPServer
metadata: {name: search, namespace: team-a}
spec:
  url: https://search.example.eu/mcp
  shared: true
  allowedNamespaces: [team-b]
  auth:
    type: bearerSecret
    secretRef: {name: search-token, key: token}
---
apiVersion: tavrin.internal/v1alpha1
kind: MCPServer
metadata: {name: pinned, namespace: team-a}
spec:
  url: https://pinned.example.eu/mcp
  toolPins:
    mode: enforce
    pins: {search: "sha256:1111"}
---
apiVersion: tavrin.internal/v1alpha1
kind: MCPServer
metadata: {name: shared, namespace: team-c}
spec:
  url: https://shared.example.eu/mcp
  shared: true
---
apiVersion: tavrin.internal/v1alpha1
kind: MCPServer
metadata: {name: private, namespace: team-c}
spec:
  url: https://private.example.eu/mcp
---
apiVersion: tavrin.internal/v1alpha1
kind: MCPServer
metadata: {name: broken, namespace: team-c}
spec:
  url: https://broken.example.eu/mcp
  auth:
    type: headerSecret
    headerName: X-Api-Key
    secretRef: {name: broken-token, key: token}
---
apiVersion: tavrin.internal/v1alpha1
kind: Agent
metadata: {name: researcher, namespace: team-b}
spec:
  image: registry.example.eu/agents/researcher:1
  tools:
    - name: search
      serverRef: {name: search, namespace: team-a}
    - name: private
      serverRef: {name: private, namespace: team-c}
    - name: weather
      upstreamURL: https://weather.example.eu/mcp
)"),
            0);

  const std::string want =
      R"({"bindings":{"team-b/researcher/search":"team-a/search","team-b/researcher/weather":"team-b/researcher-weather"},)"
      R"("servers":{"team-a/pinned":{"dataClass":"internal","namespaces":["team-a"],"pins":{"mode":"enforce","pins":{"search":"sha256:1111"}},"trust":"untrusted","url":"https://pinned.example.eu/mcp"},)"
      R"("team-a/search":{"auth":{"credentialKey":"team-a.search","type":"bearerSecret"},"dataClass":"internal","namespaces":["team-a","team-b"],"trust":"untrusted","url":"https://search.example.eu/mcp"},)"
      R"("team-b/researcher-weather":{"implicit":true,"namespaces":["team-b"],"trust":"untrusted","url":"https://weather.example.eu/mcp"},)"
      R"("team-c/private":{"dataClass":"internal","namespaces":["team-c"],"trust":"untrusted","url":"https://private.example.eu/mcp"}}})";
  ASSERT_TRUE(e2e::Eventually([&] { return Document() == want; }, seconds(20))) << Document();
  EXPECT_EQ(Credentials(), (Json{{"team-a.search.token", token1}}));

  // Statuses: published, sharing refused outside team-a, bad credentials.
  ASSERT_TRUE(e2e::Eventually([&] { return Cond("team-c", "broken", "Ready").value("reason", "") != ""; },
                              seconds(10)));
  // One expected Ready condition per MCPServer: the namespace and name to look up, then the exact
  // status, reason and message strings.
  struct Want {
    const char* ns;
    const char* name;
    const char* status;
    const char* reason;
    const char* message;
  };
  const Want wants[] = {
      {"team-a", "search", "True", "Published", "published to tavrin-upstreams as team-a/search"},
      {"team-c", "shared", "False", "SharingNotPermitted",
       "namespace team-c may not publish shared MCPServers (operator --mcpserver-shared-namespaces)"},
      {"team-c", "private", "True", "Published", "published to tavrin-upstreams as team-c/private"},
      {"team-c", "broken", "False", "InvalidCredentials", "credential contains control characters"},
  };
  // SCOPED_TRACE adds namespace/name to every failure inside the loop. Each entry waits for its
  // reason first, then compares status and message once.
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.ns) + "/" + w.name);
    ASSERT_TRUE(e2e::Eventually([&] { return Cond(w.ns, w.name, "Ready").value("reason", "") == w.reason; },
                                seconds(10)))
        << Cond(w.ns, w.name, "Ready");
    const Json c = Cond(w.ns, w.name, "Ready");
    EXPECT_EQ(c["status"], w.status);
    EXPECT_EQ(c["message"], w.message);
  }
  // The pinned server has toolPins but no gateway report yet, so its separate Pinned condition
  // waits on the gateway.
  EXPECT_EQ(Cond("team-a", "pinned", "Pinned").value("reason", ""), "AwaitingGateway");
  auto search = cluster_->GetJson({"-n", "team-a", "get", "mcpserver", "search"});
  ASSERT_TRUE(search);
  // gatewayKey is the same namespace/name key the server has in upstreams.json.
  EXPECT_EQ(search->value("/status/gatewayKey"_json_pointer, std::string()), "team-a/search");

  // Rotation reaches the credentials Secret through the periodic pass (2s
  // here; Secrets of users are not watched, and the default would be 60s).
  const std::string token2 = std::string(kCanary) + "-2";
  // The merge patch replaces only the token key. token2 has no trailing newline, so the expected
  // Secret value is token2 exactly.
  ASSERT_EQ(cluster_->Kubectl({"-n", "team-a", "patch", "secret", "search-token", "--type=merge", "-p",
                               R"({"stringData":{"token":")" + token2 + R"("}})"}),
            0);
  // Polls every 200 ms for up to 15 s. The new value can only arrive by the 2 s resync, so this
  // bounds how many passes it may take.
  ASSERT_TRUE(e2e::Eventually([&] { return Credentials() == Json{{"team-a.search.token", token2}}; }, seconds(15),
                              std::chrono::milliseconds(200)))
      << Credentials();

  // The gateway's drift report shows in status.
  ASSERT_EQ(cluster_->Kubectl({"-n", "team-a", "annotate", "mcpserver", "pinned",
                               R"(tavrin.internal/tool-pins={"observedTools":3,"pinned":true,"mode":"enforce",)"
                               R"("driftedTools":["search"],"updatedAt":"2026-12-15T10:00:00Z"})"}),
            0);
  // The annotation's JSON is the gateway's report. The operator turns driftedTools into a Drifted
  // Pinned condition and copies the fields into status.
  ASSERT_TRUE(e2e::Eventually([&] { return Cond("team-a", "pinned", "Pinned").value("reason", "") == "Drifted"; },
                              seconds(10)))
      << Cond("team-a", "pinned", "Pinned");
  // The message counts the drifted tools (1 here), names the mode from the report and lists the
  // tool names.
  EXPECT_EQ(Cond("team-a", "pinned", "Pinned")["message"],
            "1 tool definition(s) differ from their pins (mode enforce): search");
  auto pinned = cluster_->GetJson({"-n", "team-a", "get", "mcpserver", "pinned"});
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->value("/status/driftedTools"_json_pointer, Json::array()), Json::array({"search"}));
  EXPECT_EQ(pinned->value("/status/observedTools"_json_pointer, 0), 3);
  // lastSeen is the report's updatedAt, copied unchanged.
  EXPECT_EQ(pinned->value("/status/lastSeen"_json_pointer, std::string()), "2026-12-15T10:00:00Z");

  // Periodic passes over unchanged objects write nothing.
  auto versions = [&] {
    // The resourceVersions in a fixed order: the published ConfigMap, the credentials Secret, then
    // the five MCPServers. Two snapshots can then be compared element by element. Any write to any
    // of them changes its entry.
    std::vector<std::string> v = {
        ResourceVersion({"-n", "tavrin-system", "get", "configmap", "tavrin-upstreams"}),
        ResourceVersion({"-n", "tavrin-system", "get", "secret", "tavrin-upstream-credentials"})};
    for (auto [ns, name] : {std::pair{"team-a", "search"}, {"team-a", "pinned"}, {"team-c", "shared"},
                            {"team-c", "private"}, {"team-c", "broken"}}) {
      v.push_back(ResourceVersion({"-n", ns, "get", "mcpserver", name}));
    }
    return v;
  };
  const std::vector<std::string> before = versions();
  // A counter of finished reconcile passes of the mcpservers controller, read from the operator's
  // metrics. value_or(0) treats a missing series as zero passes.
  const char kPasses[] = "tavrin_reconcile_duration_seconds_count{controller=\"mcpservers\"}";
  const double passes = cluster_->Metric(op, kPasses).value_or(0);
  std::this_thread::sleep_for(seconds(5));
  // Five seconds over a 2 s resync must show at least one more pass. Without this, equal versions
  // could just mean no pass ran at all.
  EXPECT_GE(cluster_->Metric(op, kPasses).value_or(0), passes + 1);  // the resync ran meanwhile
  EXPECT_EQ(versions(), before);

  // The canary: nowhere in the operator's output, events, conditions or ConfigMaps.
  const std::string logs = op.proc->Out() + op.proc->Err();
  // This line is logged because the private server from team-c is not bound for team-b. Finding it
  // proves the captured output holds the operator's own messages, so the canary's absence below
  // means something.
  ASSERT_NE(logs.find("agent tool bindings not published to the gateway registry"), std::string::npos);
  EXPECT_EQ(logs.find(kCanary), std::string::npos);
  // Events from every namespace as JSON. Kubectl failures are recorded by Out without stopping the
  // test.
  const std::string events = Out({"get", "events", "-A", "-o", "json"});
  EXPECT_EQ(events.find(kCanary), std::string::npos);
  const std::string servers = Out({"get", "mcpservers", "-A", "-o", "json"});
  // A guard against a vacuous check: the output must really hold conditions before the canary's
  // absence is trusted.
  EXPECT_NE(servers.find("conditions"), std::string::npos);
  EXPECT_EQ(servers.find(kCanary), std::string::npos);
  const std::string configmaps = Out({"get", "configmaps", "-A", "-o", "json"});
  // The same guard for ConfigMaps: the published registry must be in the dump.
  EXPECT_NE(configmaps.find("tavrin-upstreams"), std::string::npos);
  EXPECT_EQ(configmaps.find(kCanary), std::string::npos);
}

}  // namespace
