/*
 * Tests ApplyProfile through BuildPodSpec, and SandboxProfileExtras directly, using builds from
 * the shared fixtures. Each test sets spec.profile and related options on a MakeBuild result, then
 * checks the init containers, volumes, mounts and agent variables added to the pod, or the fields
 * added to the Sandbox spec. Together the cases cover exact-name gating, the browser's relay and
 * live view, ordering after attestation containers, the code interpreter's shared workspace and
 * env override, workspace-size resolution, and error reporting.
 */
#include "operator/session/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "operator/session/pod.h"
#include "operator/session/testing/fixtures.h"

namespace op::session {
namespace {

using kube::Json;
using testing::EnvNames;
using testing::EnvValue;
using testing::MakeBuild;
using testing::Named;
using testing::Names;

// On failure this records a test failure and returns an empty object, so later checks fail instead
// of dereferencing an error.
Json Pod(const SessionBuild& b) {
  auto pod = BuildPodSpec(b);
  EXPECT_TRUE(pod) << pod.error().message;
  return pod ? *pod : Json::object();
}

// The spec is seeded with one field so each check also shows that extras keep existing keys.
Json Extras(const SessionBuild& b) {
  Json spec = {{"shutdownPolicy", "Delete"}};
  auto st = SandboxProfileExtras(spec, b);
  EXPECT_TRUE(st) << st.error().message;
  return spec;
}

TEST(Profiles, OnlyTheExactProfileNamesAddAnything) {
  const SessionBuild plain = MakeBuild();
  const Json plain_pod = Pod(plain);
  // Near-miss names such as "Browser" and "codeinterpreter" must leave both outputs identical to a
  // build with no profile.
  for (const std::string profile : {"", "default", "Browser", "code-interpreter", "codeinterpreter", "gpu"}) {
    SCOPED_TRACE(profile);
    SessionBuild b = MakeBuild();
    b.agent.spec.profile = profile;
    // Browser and code-interpreter options are both set, so any leak from a near-miss name would
    // change the pod or the Sandbox spec.
    b.agent.spec.browser.emplace().live_view = true;
    b.agent.spec.code_interpreter.emplace().workspace_size = kube::core::Quantity{"5Gi"};
    EXPECT_EQ(Pod(b), plain_pod);
    EXPECT_EQ(Extras(b), Json({{"shutdownPolicy", "Delete"}}));
  }
}

TEST(Profiles, BrowserSidecarsRelayTrafficThroughTheGateway) {
  SessionBuild b = MakeBuild();
  b.agent.spec.profile = "browser";
  const Json pod = Pod(b);

  // ASSERT stops the test here, so indexing [0] and [1] below stays in range.
  ASSERT_EQ(Names(pod["initContainers"]), (std::vector<std::string>{"egress-relay", "browser"}));
  const Json relay = pod["initContainers"][0];
  EXPECT_EQ(relay["image"], DefaultBrowserImage());
  EXPECT_EQ(relay["command"], Json::array({"/usr/local/bin/tavrin-egress-relay"}));
  EXPECT_EQ(relay["restartPolicy"], "Always");
  EXPECT_EQ(EnvNames(relay), (std::vector<std::string>{"TAVRIN_EGRESS_RELAY_LISTEN", "TAVRIN_EGRESS_PROXY_URL",
                                                        "TAVRIN_TOKEN_FILE"}));
  EXPECT_EQ(EnvValue(relay, "TAVRIN_EGRESS_RELAY_LISTEN"), "127.0.0.1:3128");
  // The proxy URL is the fixture's gateway_url, copied verbatim.
  EXPECT_EQ(EnvValue(relay, "TAVRIN_EGRESS_PROXY_URL"), "http://gw.tavrin-system.svc:8080");
  EXPECT_EQ(EnvValue(relay, "TAVRIN_TOKEN_FILE"), "/var/run/tavrin/token");
  EXPECT_EQ(relay["volumeMounts"],
            Json::parse(R"([{"name":"tavrin-token","mountPath":"/var/run/tavrin","readOnly":true}])"));
  EXPECT_EQ(relay["resources"],
            Json::parse(R"({"requests":{"cpu":"10m","memory":"16Mi"},"limits":{"cpu":"500m","memory":"64Mi"}})"));
  EXPECT_EQ(relay["securityContext"], ContainerSecurityContext());

  const Json browser = pod["initContainers"][1];
  EXPECT_FALSE(browser.contains("command"));
  EXPECT_FALSE(browser.contains("ports"));
  EXPECT_EQ(EnvNames(browser), (std::vector<std::string>{"TAVRIN_CDP_PORT", "TAVRIN_EGRESS_RELAY"}));
  EXPECT_EQ(EnvValue(browser, "TAVRIN_CDP_PORT"), "9222");
  EXPECT_EQ(EnvValue(browser, "TAVRIN_EGRESS_RELAY"), "http://127.0.0.1:3128");
  EXPECT_EQ(Names(browser["volumeMounts"]), (std::vector<std::string>{"browser-tmp", "browser-shm"}));
  EXPECT_EQ(browser["resources"],
            Json::parse(R"({"requests":{"cpu":"250m","memory":"512Mi"},"limits":{"cpu":"2","memory":"2Gi"}})"));

  // "tavrin-token" and "tmp" come from BuildPodSpec. The profile's volumes follow them in order.
  EXPECT_EQ(Names(pod["volumes"]), (std::vector<std::string>{"tavrin-token", "tmp", "browser-tmp", "browser-shm"}));
  EXPECT_EQ(Named(pod["volumes"], "browser-tmp"), Json::parse(R"({"name":"browser-tmp","emptyDir":{"sizeLimit":"1Gi"}})"));
  EXPECT_EQ(Named(pod["volumes"], "browser-shm"),
            Json::parse(R"({"name":"browser-shm","emptyDir":{"medium":"Memory","sizeLimit":"256Mi"}})"));

  const Json agent = pod["containers"][0];
  const auto names = EnvNames(agent);
  ASSERT_GE(names.size(), 3u);
  // Only the last three names are compared, because the agent's own variables come first after the
  // merge.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"TAVRIN_PROFILE", "TAVRIN_BROWSER_CDP_URL", "TAVRIN_EVIDENCE_URL"}));
  EXPECT_EQ(EnvValue(agent, "TAVRIN_PROFILE"), "browser");
  EXPECT_EQ(EnvValue(agent, "TAVRIN_BROWSER_CDP_URL"), "http://127.0.0.1:9222");
  // "s1" is the fixture's session name, inserted between "/v1/sessions/" and "/evidence".
  EXPECT_EQ(EnvValue(agent, "TAVRIN_EVIDENCE_URL"), "http://gw.tavrin-system.svc:8080/v1/sessions/s1/evidence");

  // No live view: no port, no variable, no Service.
  EXPECT_EQ(Extras(b), Json({{"shutdownPolicy", "Delete"}}));
}

TEST(Profiles, BrowserLiveViewOpensAPortAndAService) {
  SessionBuild b = MakeBuild();
  b.agent.spec.profile = "browser";
  b.agent.spec.browser.emplace().live_view = true;
  b.options.profiles.browser_image = "registry.example/browser:7";
  // Index 1 is the browser because the relay is always pushed first.
  const Json browser = Pod(b)["initContainers"][1];
  EXPECT_EQ(browser["image"], "registry.example/browser:7");
  EXPECT_EQ(EnvValue(browser, "TAVRIN_LIVE_VIEW"), "1");
  EXPECT_EQ(browser["ports"], Json::parse(R"([{"name":"liveview","containerPort":6080,"protocol":"TCP"}])"));
  // Live view is the only browser case that adds a Service.
  EXPECT_EQ(Extras(b), Json({{"shutdownPolicy", "Delete"}, {"service", true}}));
}

// Attestation containers are already in the pod spec, so the profile sidecars must come after
// them.
TEST(Profiles, GatedBrowserRunsAttestFirst) {
  SessionBuild b = MakeBuild();
  b.agent.spec.profile = "browser";
  b.attest = true;
  EXPECT_EQ(Names(Pod(b)["initContainers"]),
            (std::vector<std::string>{"tavrin-attest", "tavrin-attest-renewer", "egress-relay", "browser"}));
}

TEST(Profiles, CodeInterpreterSharesAWorkspaceWithTheAgent) {
  SessionBuild b = MakeBuild();
  b.agent.spec.profile = "codeInterpreter";
  // Profile variables win over the agent's own and end up last.
  kube::core::EnvVar own;
  own.name = "TAVRIN_PROFILE";
  own.value = "mine";
  b.agent.spec.env = {own};
  const Json pod = Pod(b);

  // The vector is not parenthesised here because there are no commas inside the braces.
  ASSERT_EQ(Names(pod["initContainers"]), std::vector<std::string>{"exec"});
  const Json exec = pod["initContainers"][0];
  EXPECT_EQ(exec["image"], DefaultCodeInterpreterImage());
  EXPECT_EQ(exec["command"], Json::array({"/usr/local/bin/tavrin-exec"}));
  EXPECT_EQ(exec["restartPolicy"], "Always");
  EXPECT_EQ(EnvValue(exec, "TAVRIN_EXEC_LISTEN"), ":8888");
  EXPECT_EQ(EnvValue(exec, "TAVRIN_EXEC_WORKDIR"), "/workspace");
  EXPECT_EQ(exec["ports"], Json::parse(R"([{"name":"exec","containerPort":8888,"protocol":"TCP"}])"));
  EXPECT_EQ(exec["readinessProbe"], Json::parse(R"({"httpGet":{"path":"/healthz","port":"exec"},"periodSeconds":5})"));
  EXPECT_EQ(exec["volumeMounts"],
            Json::parse(R"([{"name":"workspace","mountPath":"/workspace"},{"name":"exec-tmp","mountPath":"/tmp"}])"));
  EXPECT_EQ(exec["resources"],
            Json::parse(R"({"requests":{"cpu":"100m","memory":"256Mi"},"limits":{"cpu":"2","memory":"2Gi"}})"));

  // The "workspace" volume is absent from the pod's volumes because it comes from the Sandbox
  // claim template.
  EXPECT_EQ(Names(pod["volumes"]), (std::vector<std::string>{"tavrin-token", "tmp", "exec-tmp"}));
  const Json agent = pod["containers"][0];
  // The workspace mount follows the mounts BuildPodSpec gave the agent.
  EXPECT_EQ(Names(agent["volumeMounts"]), (std::vector<std::string>{"tavrin-token", "tmp", "workspace"}));
  const auto names = EnvNames(agent);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"TAVRIN_PROFILE", "TAVRIN_EXEC_URL", "TAVRIN_WORKSPACE"}));
  // Exactly one TAVRIN_PROFILE shows that the merge replaced the agent's own entry rather than
  // adding a second one.
  EXPECT_EQ(std::count(names.begin(), names.end(), "TAVRIN_PROFILE"), 1);
  EXPECT_EQ(EnvValue(agent, "TAVRIN_PROFILE"), "codeInterpreter");
  EXPECT_EQ(EnvValue(agent, "TAVRIN_EXEC_URL"), "http://gw.tavrin-system.svc:8080/v1/sessions/s1/exec");
}

TEST(Profiles, CodeInterpreterWorkspaceSize) {
  // agent_size nullopt leaves workspace_size unset, while "" sets an empty text. The two paths
  // reach the default differently.
  struct Case {
    std::string name;
    std::optional<std::string> agent_size;
    std::string configured;  // Options.Profiles.WorkspaceSize; "" = unset
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent size", "5Gi", "", "5Gi"},
      {"agent size in canonical form", "2048Mi", "", "2Gi"},
      {"default", std::nullopt, "", "1Gi"},
      {"configured default", std::nullopt, "3Gi", "3Gi"},
      {"agent zero means default", "0", "3Gi", "3Gi"},
      {"agent empty text means default", "", "", "1Gi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    b.agent.spec.profile = "codeInterpreter";
    auto& ci = b.agent.spec.code_interpreter.emplace();
    if (c.agent_size) ci.workspace_size = kube::core::Quantity{*c.agent_size};
    // The `*` relies on each configured text in the table being a valid quantity.
    if (!c.configured.empty()) b.options.profiles.workspace_size = *support::ParseQuantity(c.configured);
    // The expected JSON is built by splicing `want` into the storage request. This also checks
    // that "service" is set and "shutdownPolicy" is kept.
    EXPECT_EQ(Extras(b), Json::parse(R"({"shutdownPolicy":"Delete","service":true,"volumeClaimTemplates":[
                {"metadata":{"name":"workspace"},"spec":{"accessModes":["ReadWriteOnce"],
                 "resources":{"requests":{"storage":")" + c.want + R"("}}}}]})"));
  }
}

TEST(Profiles, UnreadableWorkspaceSizeIsReportedNotGuessed) {
  SessionBuild b = MakeBuild();
  b.agent.spec.profile = "codeInterpreter";
  // "lots" is not a quantity, so the parse step in WorkspaceSize fails.
  b.agent.spec.code_interpreter.emplace().workspace_size = kube::core::Quantity{"lots"};
  Json spec = Json::object();
  auto st = SandboxProfileExtras(spec, b);
  ASSERT_FALSE(st);
  // rfind with position 0 returns 0 only when the message starts with the field path prefix.
  EXPECT_EQ(st.error().message.rfind("spec.codeInterpreter.workspaceSize: ", 0), 0u) << st.error().message;
  // The spec is still empty, confirming that nothing is written before the size is resolved.
  EXPECT_EQ(spec, Json::object());

  // A valid size is restored so that only the non-object spec can cause this failure.
  Json not_a_map = Json::array();
  b.agent.spec.code_interpreter->workspace_size = kube::core::Quantity{"1Gi"};
  EXPECT_FALSE(SandboxProfileExtras(not_a_map, b));
}

}  // namespace
}  // namespace op::session
