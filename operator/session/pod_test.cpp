/*
 * Tests the pod builder and its environment helpers against a SessionBuild from the MakeBuild
 * fixture, which each test changes before building. The fixture gives session s1, agent coder, a
 * fixed gateway URL and runtime class gvisor. The tests cover ToolEnvName's mapping, MergeEnv's
 * last-one-wins rule, the order and conditions of TavrinEnv, and resource fallback. They also
 * cover volumes and mounts in direct and gated mode, the attest containers, UTF-8 rejection, the
 * server-side pod checks from devcluster, and BootstrapEnv.
 */
#include "operator/session/pod.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devcluster/pods.h"
#include "operator/session/testing/fixtures.h"

namespace op::session {
namespace {

using kube::Json;
using testing::EnvNames;
using testing::EnvValue;
using testing::MakeBuild;
using testing::Named;
using testing::Names;

// Takes std::string parameters, unlike the builder's helper, so cases can pass literals directly.
EnvVar Var(std::string name, std::string value) {
  EnvVar v;
  v.name = std::move(name);
  v.value = std::move(value);
  return v;
}

// Joins "name=value", so a single comparison checks order, names and values; value_from is not
// shown.
std::vector<std::string> NamesOf(const std::vector<EnvVar>& env) {
  std::vector<std::string> out;
  for (const EnvVar& v : env) out.push_back(v.name + "=" + v.value);
  return out;
}

// Records a build failure with its message but returns an empty object, so the test continues and
// later lookups simply find nothing.
Json Pod(const SessionBuild& b) {
  auto pod = BuildPodSpec(b);
  EXPECT_TRUE(pod) << pod.error().message;
  return pod ? *pod : Json::object();
}

TEST(PodEnv, ToolEnvNameUpperCasesAndReplacesEverythingElse) {
  struct Case {
    std::string tool, want;
  };
  // Each case maps one tool name to its expected variable name; the empty name gives a doubled
  // underscore.
  for (const Case& c : std::vector<Case>{
           {"web-search.v2", "TAVRIN_TOOL_WEB_SEARCH_V2_URL"},
           {"github", "TAVRIN_TOOL_GITHUB_URL"},
           {"Git2Hub", "TAVRIN_TOOL_GIT2HUB_URL"},
           {"a_b c", "TAVRIN_TOOL_A_B_C_URL"},
           {"\xc3\xbc" "ber", "TAVRIN_TOOL___BER_URL"},  // each byte of a multi-byte letter
           {"", "TAVRIN_TOOL__URL"},
       }) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(ToolEnvName(c.tool), c.want);
  }
}

TEST(PodEnv, MergeEnvKeepsTheLastOccurrenceWhereItStands) {
  // A variable with only a secret source, used below to show that an override keeps value_from.
  EnvVar from_secret = Var("KEY", "");
  from_secret.value_from.emplace().secret_key_ref.emplace();
  from_secret.value_from->secret_key_ref->name = "creds";
  from_secret.value_from->secret_key_ref->key = "k";

  struct Case {
    std::string name;
    std::vector<std::vector<EnvVar>> lists;
    std::vector<std::string> want;
  };
  // In "three levels", X is last seen in the session list, so X=session moves to the end and
  // Y=agent leads.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"later list overrides and moves", {{Var("A", "1"), Var("B", "2")}, {Var("A", "3")}}, {"B=2", "A=3"}},
      {"three levels", {{Var("X", "agent"), Var("Y", "agent")}, {Var("X", "input")}, {Var("X", "session")}},
       {"Y=agent", "X=session"}},
      {"repeat inside one list", {{Var("A", "1"), Var("B", "2"), Var("A", "4")}}, {"B=2", "A=4"}},
      {"no overlap keeps order", {{Var("B", "1")}, {Var("A", "2")}}, {"B=1", "A=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamesOf(MergeEnv(c.lists)), c.want);
  }

  // A secret-sourced entry replaces a plain one of the same name, and the comparison checks the
  // whole struct.
  const auto merged = MergeEnv({{Var("KEY", "plain")}, {from_secret}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], from_secret);  // copied whole, source included
}

TEST(PodEnv, TavrinEnvOrderAndConditions) {
  SessionBuild b = MakeBuild();
  // The bare fixture gives only the four unconditional variables.
  EXPECT_EQ(NamesOf(TavrinEnv(b)),
            (std::vector<std::string>{"TAVRIN_GATEWAY_URL=http://gw.tavrin-system.svc:8080", "TAVRIN_SESSION=s1",
                                      "TAVRIN_AGENT=coder", "TAVRIN_TOKEN_FILE=/var/run/tavrin/token"}));

  // Switching on every optional input shows the full fixed order in one expectation.
  b.agent.spec.model.provider = "openai";
  b.agent.spec.model.name = "gpt";
  b.model_route = "team-coder";
  b.agent.spec.tools = {v1::ToolSpec{"web-search.v2", "", std::nullopt}, v1::ToolSpec{"git", "", std::nullopt}};
  b.input_via_secret = true;
  b.task = "fix the bug";
  b.agent.spec.workspace.emplace().mount_path = "/work";
  b.session.status.fork.emplace().parent_session = "s0";
  EXPECT_EQ(NamesOf(TavrinEnv(b)),
            (std::vector<std::string>{
                "TAVRIN_GATEWAY_URL=http://gw.tavrin-system.svc:8080", "TAVRIN_SESSION=s1", "TAVRIN_AGENT=coder",
                "TAVRIN_TOKEN_FILE=/var/run/tavrin/token", "TAVRIN_MODEL_PROVIDER=openai", "TAVRIN_MODEL_NAME=gpt",
                "TAVRIN_MODEL_ENDPOINT=http://gw.tavrin-system.svc:8080/llm/team-coder/v1",
                "TAVRIN_MODEL_ROUTE=team-coder",
                "TAVRIN_TOOL_WEB_SEARCH_V2_URL=http://gw.tavrin-system.svc:8080/mcp/web-search.v2",
                "TAVRIN_TOOL_GIT_URL=http://gw.tavrin-system.svc:8080/mcp/git",
                "TAVRIN_TASK_FILE=/var/run/tavrin/input/task", "TAVRIN_WORKSPACE=/work", "TAVRIN_PARENT_SESSION=s0",
                "TAVRIN_TASK=fix the bug"}));

  // The workspace variable is for direct mode only; an empty mount path
  // means /workspace.
  b.agent.spec.workspace->mount_path.clear();
  // EnvValue returns "<absent>" for a missing variable, which the next check relies on.
  EXPECT_EQ(EnvValue(Json{{"env", EnvJson(TavrinEnv(b))}}, "TAVRIN_WORKSPACE"), "/workspace");
  // With a sandbox template name set, the workspace variable disappears even though the agent
  // still declares a workspace.
  b.tier.spec.sandbox_template_name = "gold-template";
  EXPECT_EQ(EnvValue(Json{{"env", EnvJson(TavrinEnv(b))}}, "TAVRIN_WORKSPACE"), "<absent>");
}

TEST(PodEnv, TaskTextOnlyUpTo4096Bytes) {
  struct Case {
    std::size_t size;
    bool in_env;
  };
  // The boundaries are 0, 1, 4096 and 4097 bytes, around kMaxEnvTaskBytes.
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {4096, true}, {4097, false}}) {
    SCOPED_TRACE(c.size);
    SessionBuild b = MakeBuild();
    b.task = std::string(c.size, 'x');
    // The task file is present whenever the task is non-empty, so the 4097-byte task still reaches
    // the agent.
    b.input_via_secret = c.size > 0;
    const Json env = {{"env", EnvJson(TavrinEnv(b))}};
    EXPECT_EQ(EnvValue(env, "TAVRIN_TASK") != "<absent>", c.in_env);
    // Direct mode still delivers a long task through the file.
    EXPECT_EQ(EnvValue(env, "TAVRIN_TASK_FILE") != "<absent>", c.size > 0);
  }
}

TEST(PodEnv, AgentInputAndSessionVariablesOverrideInThatOrder) {
  SessionBuild b = MakeBuild();
  // The agent's TAVRIN_SESSION must lose to the session's, and its A and MODE to the input's.
  b.agent.spec.env = {Var("A", "1"), Var("B", "2"), Var("TAVRIN_SESSION", "spoofed"), Var("MODE", "agent")};
  b.session.spec.input.emplace().env = {{"MODE", "input"}, {"A", "3"}};
  // The input map is given as MODE then A, but InputEnv returns names in key order.
  EXPECT_EQ(NamesOf(InputEnv(b)), (std::vector<std::string>{"A=3", "MODE=input"}));

  const Json agent = Pod(b)["containers"][0];
  // Trace: B survives from the agent list at index 1; A and MODE survive from the input list; then
  // the session list follows. This gives B, A, MODE, then the four session variables.
  EXPECT_EQ(EnvNames(agent), (std::vector<std::string>{"B", "A", "MODE", "TAVRIN_GATEWAY_URL", "TAVRIN_SESSION",
                                                        "TAVRIN_AGENT", "TAVRIN_TOKEN_FILE"}));
  EXPECT_EQ(EnvValue(agent, "A"), "3");
  EXPECT_EQ(EnvValue(agent, "MODE"), "input");
  EXPECT_EQ(EnvValue(agent, "TAVRIN_SESSION"), "s1");
}

TEST(PodPlacement, NodeAffinityRequiresEveryLabelInKeyOrder) {
  EXPECT_FALSE(NodeAffinity({}).has_value());
  // Given zone before pool, the expression for pool still comes first, because std::map orders
  // keys.
  auto a = NodeAffinity({{"zone", "a"}, {"pool", "gpu"}});
  ASSERT_TRUE(a.has_value());
  const Json want = {
      {"nodeAffinity",
       {{"requiredDuringSchedulingIgnoredDuringExecution",
         {{"nodeSelectorTerms",
           Json::array({{{"matchExpressions",
                          Json::array({{{"key", "pool"}, {"operator", "In"}, {"values", Json::array({"gpu"})}},
                                       {{"key", "zone"}, {"operator", "In"}, {"values", Json::array({"a"})}}})}}})}}}}}};
  EXPECT_EQ(*a, want);
}

// Resource claims alone do not count as the agent setting resources: the claims-only case falls
// back to the tier, including the tier's gpu claim.
TEST(PodSpec, ResourcesComeFromTheAgentOrElseTheTier) {
  kube::core::ResourceRequirements tier_defaults;
  tier_defaults.requests["cpu"] = kube::core::Quantity{"250m"};
  tier_defaults.limits["memory"] = kube::core::Quantity{"1Gi"};
  tier_defaults.claims = {kube::core::ResourceClaim{"gpu", ""}};

  kube::core::ResourceRequirements limits_only;
  limits_only.limits["cpu"] = kube::core::Quantity{"2"};

  kube::core::ResourceRequirements claims_only;
  claims_only.claims = {kube::core::ResourceClaim{"fpga", ""}};

  struct Case {
    std::string name;
    kube::core::ResourceRequirements agent;
    kube::core::ResourceRequirements want;
  };
  for (const Case& c : std::vector<Case>{{"agent sets limits only", limits_only, limits_only},
                                         {"agent sets nothing", {}, tier_defaults},
                                         {"agent sets only claims", claims_only, tier_defaults}}) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    b.tier.spec.default_resources = tier_defaults;
    b.agent.spec.resources = c.agent;
    EXPECT_EQ(Pod(b)["containers"][0]["resources"], kube::core::ToJson(c.want));
  }
}

// A direct session with a task, a command and a node label, checked field by field.
TEST(PodSpec, DirectSessionMountsTokenAndTaskFromOneProjectedVolume) {
  SessionBuild b = MakeBuild();
  b.task = "do it";
  b.input_via_secret = true;
  b.agent.spec.command = {"/bin/agent"};
  b.agent.spec.args = {"--fast"};
  b.tier.spec.allowed_node_labels = {{"zone", "a"}};
  const Json pod = Pod(b);

  EXPECT_EQ(Names(pod["volumes"]), (std::vector<std::string>{"tavrin-token", "tmp"}));
  // 288 is 0440. Both items come from one projected volume named after session s1.
  EXPECT_EQ(Named(pod["volumes"], "tavrin-token"),
            Json::parse(R"({"name":"tavrin-token","projected":{"defaultMode":288,"sources":[
              {"secret":{"name":"s1-tavrin-token","items":[{"key":"token","path":"token"}]}},
              {"secret":{"name":"s1-tavrin-input","items":[{"key":"task","path":"input/task"}]}}]}})"));
  EXPECT_EQ(Named(pod["volumes"], "tmp"), Json::parse(R"({"name":"tmp","emptyDir":{}})"));
  // No init containers exist without attestation, so the key is erased rather than left as an
  // empty list.
  EXPECT_FALSE(pod.contains("initContainers"));

  EXPECT_EQ(pod["runtimeClassName"], "gvisor");
  EXPECT_EQ(pod["automountServiceAccountToken"], false);
  EXPECT_EQ(pod["enableServiceLinks"], false);
  EXPECT_EQ(pod["affinity"], *NodeAffinity({{"zone", "a"}}));
  EXPECT_EQ(pod["securityContext"], Json::parse(R"({"runAsNonRoot":true,"runAsUser":65532,"runAsGroup":65532,
              "fsGroup":65532,"seccompProfile":{"type":"RuntimeDefault"}})"));

  ASSERT_EQ(pod["containers"].size(), 1u);
  const Json& agent = pod["containers"][0];
  EXPECT_EQ(agent["name"], "agent");
  EXPECT_EQ(agent["image"], "ghcr.io/acme/coder:v1");
  EXPECT_EQ(agent["command"], Json::array({"/bin/agent"}));
  EXPECT_EQ(agent["args"], Json::array({"--fast"}));
  EXPECT_EQ(agent["volumeMounts"], Json::parse(R"([
              {"name":"tavrin-token","mountPath":"/var/run/tavrin","readOnly":true},
              {"name":"tmp","mountPath":"/tmp"}])"));
  EXPECT_EQ(agent["securityContext"], Json::parse(R"({"runAsNonRoot":true,"readOnlyRootFilesystem":true,
              "allowPrivilegeEscalation":false,"privileged":false,"capabilities":{"drop":["ALL"]},
              "seccompProfile":{"type":"RuntimeDefault"}})"));

  // Without a task only the token is projected.
  b.task.clear();
  // Clearing both fields leaves only the token source.
  b.input_via_secret = false;
  EXPECT_EQ(Named(Pod(b)["volumes"], "tavrin-token")["projected"]["sources"].size(), 1u);
}

TEST(PodSpec, WorkspaceClaimIsMountedAtItsPath) {
  SessionBuild b = MakeBuild();
  // Only a size is set, so the default mount path applies, and the claim is named after the
  // session.
  b.agent.spec.workspace.emplace().size = kube::core::Quantity{"5Gi"};
  Json pod = Pod(b);
  EXPECT_EQ(Named(pod["volumes"], "tavrin-workspace"),
            Json::parse(R"({"name":"tavrin-workspace","persistentVolumeClaim":{"claimName":"s1-tavrin-workspace"}})"));
  EXPECT_EQ(Named(pod["containers"][0]["volumeMounts"], "tavrin-workspace")["mountPath"], "/workspace");

  b.agent.spec.workspace->mount_path = "/data";
  pod = Pod(b);
  EXPECT_EQ(Named(pod["containers"][0]["volumeMounts"], "tavrin-workspace")["mountPath"], "/data");
  // The variable follows the custom mount path.
  EXPECT_EQ(EnvValue(pod["containers"][0], "TAVRIN_WORKSPACE"), "/data");
}

TEST(PodSpec, GatedSessionGetsAttestAgentAndRenewer) {
  struct Case {
    std::string name;
    bool input;
    std::string tsm;
    std::vector<std::string> volumes;
    std::vector<std::string> agent_mounts;
  };
  // Volume order follows the push order: token, input, scratch, attest state, then TSM. The agent
  // never mounts the attest state or TSM.
  const std::vector<Case> cases = {
      {"no input, no configfs", false, "", {"tavrin-token", "tmp", "tavrin-attest-state"}, {"tavrin-token", "tmp"}},
      {"input", true, "", {"tavrin-token", "tavrin-input", "tmp", "tavrin-attest-state"},
       {"tavrin-token", "tavrin-input", "tmp"}},
      {"input and configfs", true, "/sys/kernel/config/tsm",
       {"tavrin-token", "tavrin-input", "tmp", "tavrin-attest-state", "tavrin-tsm"},
       {"tavrin-token", "tavrin-input", "tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    b.attest = true;
    b.release_id = "rel-1";
    b.nonce = "abcd";
    b.options.attest_url = "http://attest.tavrin-system.svc:8082";
    b.options.attest_agent_image = "ghcr.io/tavrin/tavrin-attest-agent:v2";
    b.options.attest_tsm_host_path = c.tsm;
    if (c.input) {
      b.task = "t";
      b.input_via_secret = true;
    }
    const Json pod = Pod(b);
    EXPECT_EQ(Names(pod["volumes"]), c.volumes);
    EXPECT_EQ(Names(pod["containers"][0]["volumeMounts"]), c.agent_mounts);
    EXPECT_EQ(Named(pod["volumes"], "tavrin-token"),
              Json::parse(R"({"name":"tavrin-token","emptyDir":{"medium":"Memory","sizeLimit":"1Mi"}})"));
    EXPECT_EQ(Named(pod["volumes"], "tavrin-attest-state"),
              Json::parse(R"({"name":"tavrin-attest-state","emptyDir":{"medium":"Memory","sizeLimit":"1Mi"}})"));
    if (c.input) {
      EXPECT_EQ(Named(pod["volumes"], "tavrin-input"),
                Json::parse(R"({"name":"tavrin-input","secret":{"secretName":"s1-tavrin-input","defaultMode":288,
                              "items":[{"key":"task","path":"task"}]}})"));
      EXPECT_EQ(Named(pod["containers"][0]["volumeMounts"], "tavrin-input"),
                Json::parse(R"({"name":"tavrin-input","mountPath":"/var/run/tavrin/input","readOnly":true})"));
    }

    // Both attest containers are init containers. Only the renewer has restartPolicy Always, which
    // lets it keep running beside the agent.
    ASSERT_EQ(Names(pod["initContainers"]), (std::vector<std::string>{"tavrin-attest", "tavrin-attest-renewer"}));
    const Json& attest = pod["initContainers"][0];
    const Json& renewer = pod["initContainers"][1];
    EXPECT_EQ(attest["image"], "ghcr.io/tavrin/tavrin-attest-agent:v2");
    EXPECT_FALSE(attest.contains("command"));
    EXPECT_FALSE(attest.contains("restartPolicy"));
    EXPECT_EQ(attest["args"], Json::array({"--attest-url=$(TAVRIN_ATTEST_URL)", "--release-id=rel-1", "--nonce=abcd",
                                           "--out=/var/run/tavrin/token", "--state-dir=/var/run/tavrin-attest",
                                           "--keep-key-for-renewal"}));
    EXPECT_EQ(renewer["args"], Json::array({"--mode=sidecar", "--attest-url=$(TAVRIN_ATTEST_URL)",
                                            "--out=/var/run/tavrin/token", "--state-dir=/var/run/tavrin-attest",
                                            "--renew-at=0.8"}));
    EXPECT_EQ(renewer["restartPolicy"], "Always");
    EXPECT_EQ(renewer["resources"],
              Json::parse(R"({"requests":{"cpu":"10m","memory":"16Mi"},"limits":{"cpu":"100m","memory":"64Mi"}})"));
    // With no response key configured, each attest container carries only the attest URL, and its
    // token mount has no readOnly key.
    for (const Json& ctr : {attest, renewer}) {
      EXPECT_EQ(EnvNames(ctr), std::vector<std::string>{"TAVRIN_ATTEST_URL"});
      EXPECT_EQ(EnvValue(ctr, "TAVRIN_ATTEST_URL"), "http://attest.tavrin-system.svc:8082");
      std::vector<std::string> mounts = {"tavrin-token", "tavrin-attest-state"};
      if (!c.tsm.empty()) mounts.push_back("tavrin-tsm");
      EXPECT_EQ(Names(ctr["volumeMounts"]), mounts);
      EXPECT_EQ(Named(ctr["volumeMounts"], "tavrin-token"),
                Json::parse(R"({"name":"tavrin-token","mountPath":"/var/run/tavrin"})"));  // writable
      EXPECT_EQ(ctr["securityContext"], ContainerSecurityContext());
    }
    if (!c.tsm.empty()) {
      EXPECT_EQ(Named(pod["volumes"], "tavrin-tsm"),
                Json::parse(R"({"name":"tavrin-tsm","hostPath":{"path":"/sys/kernel/config/tsm","type":"Directory"}})"));
    }
  }
}

TEST(PodSpec, AttestResponseKeyIsPassedWhenConfigured) {
  SessionBuild b = MakeBuild();
  b.attest = true;
  // The key is passed through unchanged as a second variable after the URL.
  b.options.attest_response_public_key = "-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----\n";
  const Json attest = AttestContainer("tavrin-attest", {"--x"}, b);
  EXPECT_EQ(EnvNames(attest), (std::vector<std::string>{"TAVRIN_ATTEST_URL", "TAVRIN_ATTEST_RESPONSE_PUBKEY"}));
  EXPECT_EQ(EnvValue(attest, "TAVRIN_ATTEST_RESPONSE_PUBKEY"), b.options.attest_response_public_key);
}

TEST(PodSpec, TextThatJsonCannotCarryIsAnErrorNotAMangledPod) {
  struct Case {
    std::string name;
    void (*set)(SessionBuild&);
    std::string want;
  };
  // Each case puts a byte sequence that is not valid UTF-8 into one field. The error names that
  // field's path: with the bare fixture, TAVRIN_TASK sits at env[4] after the four fixed
  // variables.
  const std::vector<Case> cases = {
      {"image", [](SessionBuild& b) { b.agent.spec.image = "ghcr.io/acme/\xff"; },
       "pod spec: containers[0].image: text is not valid UTF-8"},
      {"agent variable", [](SessionBuild& b) { b.agent.spec.env = {Var("A", "ok"), Var("B", "\xc3")}; },
       "pod spec: containers[0].env[1].value: text is not valid UTF-8"},
      {"task", [](SessionBuild& b) { b.task = "caf\xe9"; },
       "pod spec: containers[0].env[4].value: text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    c.set(b);
    auto pod = BuildPodSpec(b);
    ASSERT_FALSE(pod);
    EXPECT_EQ(pod.error().message, c.want);
  }
  SessionBuild ok = MakeBuild();
  // Well-formed multi-byte text passes the check.
  ok.task = "caf\xc3\xa9 \xe2\x9c\x93";
  EXPECT_TRUE(BuildPodSpec(ok));
}

// Every variant of the pod must pass what the API server checks and
// defaults on a Pod: unique volume and container names, mounts of existing
// volumes at unique paths, readable quantities.
TEST(PodSpec, EveryVariantPassesTheServersPodChecks) {
  struct Case {
    std::string name;
    void (*set)(SessionBuild&);
  };
  const std::vector<Case> cases = {
      {"plain", [](SessionBuild&) {}},
      {"direct with task and workspace",
       [](SessionBuild& b) {
         b.task = "t";
         b.input_via_secret = true;
         b.agent.spec.workspace.emplace().size = kube::core::Quantity{"1Gi"};
       }},
      {"gated with task, configfs and browser",
       [](SessionBuild& b) {
         b.attest = true;
         b.task = "t";
         b.input_via_secret = true;
         b.options.attest_tsm_host_path = "/sys/kernel/config/tsm";
         b.agent.spec.profile = "browser";
         b.agent.spec.browser.emplace().live_view = true;
       }},
      {"code interpreter", [](SessionBuild& b) { b.agent.spec.profile = "codeInterpreter"; }},
      {"tier defaults and node labels",
       [](SessionBuild& b) {
         b.tier.spec.default_resources.limits["cpu"] = kube::core::Quantity{"1.5"};
         b.tier.spec.allowed_node_labels = {{"zone", "a"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    c.set(b);
    // The spec is wrapped in a full Pod object, because the devcluster checks take a whole
    // resource.
    Json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "s1"}, {"namespace", "team"}}},
                {"spec", Pod(b)}};
    // The sandbox controller adds the volume of each claim template.
    if (b.agent.spec.profile == "codeInterpreter") {
      pod["spec"]["volumes"].push_back({{"name", "workspace"}, {"persistentVolumeClaim", {{"claimName", "ws-s1"}}}});
    }
    // DefaultPod must return nullopt, and each cause from PodSpecCauses is reported as a separate
    // failure with its field.
    EXPECT_EQ(devcluster::DefaultPod(pod), std::nullopt);
    for (const kube::StatusCause& cause : devcluster::PodSpecCauses(pod)) {
      ADD_FAILURE() << cause.field << ": " << cause.message;
    }
  }
}

TEST(PodBootstrap, BootstrapEnvHasNoTokenFileAndAddsTheRelease) {
  SessionBuild b = MakeBuild();
  b.tier.spec.sandbox_template_name = "gold-template";
  b.task = "summarize";
  b.session.spec.input.emplace().env = {{"LANG", "de"}, {"TAVRIN_SESSION", "ignored"}};
  // LANG comes first. The input's TAVRIN_SESSION loses to the session value, and no
  // TAVRIN_TOKEN_FILE or TAVRIN_TASK_FILE appears because no input secret is used.
  EXPECT_EQ(NamesOf(BootstrapEnv(b)),
            (std::vector<std::string>{"LANG=de", "TAVRIN_GATEWAY_URL=http://gw.tavrin-system.svc:8080",
                                      "TAVRIN_SESSION=s1", "TAVRIN_AGENT=coder", "TAVRIN_TASK=summarize"}));

  b.attest = true;
  b.release_id = "rel-9";
  b.nonce = "ff00";
  b.options.attest_url = "http://attest:8082";
  const auto env = NamesOf(BootstrapEnv(b));
  ASSERT_GE(env.size(), 3u);
  // Gating appends the three attest variables at the very end, after every session variable.
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
            (std::vector<std::string>{"TAVRIN_ATTEST_URL=http://attest:8082", "TAVRIN_RELEASE_ID=rel-9",
                                      "TAVRIN_NONCE=ff00"}));
}

}  // namespace
}  // namespace op::session
