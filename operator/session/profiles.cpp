/*
 * Adds profile-specific sidecars, volumes and agent variables to a direct-mode pod spec, and the
 * matching fields to its Sandbox spec. ApplyProfile checks that the pod spec has list-valued
 * containers, initContainers and volumes, then passes them to AddBrowser or AddCodeInterpreter.
 * Those append init containers and volumes and fill a fresh list of agent variables, which
 * MergeAgentEnv folds into the first container's env. SandboxProfileExtras is called separately:
 * it sets the Sandbox's service flag and, for the code interpreter, a workspace claim template
 * sized by WorkspaceSize. The code-interpreter pod mounts a "workspace" volume that only that
 * claim template supplies, so both calls are needed.
 */
#include "operator/session/profiles.h"

#include <string>
#include <vector>

#include "operator/session/pod.h"

namespace op::session {
namespace {

using kube::Json;

// The relay listens on loopback, and kRelayURL points the browser at the same address, so their
// ports must stay in step.
constexpr std::string_view kRelayListen = "127.0.0.1:3128";
constexpr std::string_view kRelayURL = "http://127.0.0.1:3128";
// Port 9222 here must match the TAVRIN_CDP_PORT value given to the browser sidecar in AddBrowser.
constexpr std::string_view kCDPURL = "http://127.0.0.1:9222";
// The claim template in SandboxProfileExtras and the mounts of the exec sidecar and the agent all
// use this name. A mount whose name differs from the template's would refer to a volume the pod
// does not have.
constexpr std::string_view kWorkspaceClaimTemplate = "workspace";
constexpr std::string_view kWorkspaceDir = "/workspace";

EnvVar Var(std::string_view name, std::string value) {
  EnvVar v;
  v.name = std::string(name);
  v.value = std::move(value);
  return v;
}

// An init container with restartPolicy "Always" runs as a Kubernetes sidecar beside the main
// containers instead of having to finish first. It shares the agent's ContainerSecurityContext.
Json Sidecar(std::string_view name, const std::string& image, const kube::core::ResourceRequirements& resources) {
  return {{"name", std::string(name)},
          {"image", image},
          {"restartPolicy", "Always"},
          {"resources", kube::core::ToJson(resources)},
          {"securityContext", ContainerSecurityContext()}};
}

// For example, EmptyDir("browser-shm", "256Mi", true) yields
// {"name":"browser-shm","emptyDir":{"sizeLimit":"256Mi","medium":"Memory"}}.
Json EmptyDir(std::string_view name, std::string_view size_limit, bool memory) {
  Json dir = {{"sizeLimit", std::string(size_limit)}};
  if (memory) dir["medium"] = "Memory";
  return {{"name", std::string(name)}, {"emptyDir", dir}};
}

std::string SessionURL(const SessionBuild& b, std::string_view what) {
  return b.options.gateway_url + "/v1/sessions/" + b.Name() + "/" + std::string(what);
}

// Makes `key` of `obj` a list (creating it when missing or null).
support::Result<Json*> ListAt(Json& obj, std::string_view key, std::string_view where) {
  // A missing key becomes null through operator[], so it is turned into an empty list. An existing
  // non-list value, such as a string, fails with `where` as the prefix.
  Json& v = obj[std::string(key)];
  if (v.is_null()) v = Json::array();
  if (!v.is_array()) return support::Fail(std::string(where) + ": expected a list");
  return &v;
}

// Merges the profile's variables into the agent container's.
support::Status MergeAgentEnv(Json& agent, const std::vector<EnvVar>& profile_env) {
  // A missing env is passed as a null Json without indexing `agent`, so no key is inserted just to
  // read it. A malformed env fails with its error wrapped as "agent container".
  auto current = EnvFromJson(agent.contains("env") ? agent["env"] : Json());
  if (!current) return support::Wrap(current.error(), "agent container");
  agent["env"] = EnvJson(MergeEnv({*current, profile_env}));
  return support::Ok();
}

void AddBrowser(Json& init, Json& volumes, std::vector<EnvVar>& agent_env, const SessionBuild& b,
                const ProfileOptions& p) {
  // Live view is off when spec.browser is unset.
  const bool live_view = b.agent.spec.browser.has_value() && b.agent.spec.browser->live_view;

  Json relay = Sidecar("egress-relay", p.browser_image, ProfileResources("10m", "16Mi", "500m", "64Mi"));
  relay["command"] = Json::array({"/usr/local/bin/tavrin-egress-relay"});
  relay["env"] = EnvJson({Var("TAVRIN_EGRESS_RELAY_LISTEN", std::string(kRelayListen)),
                          Var("TAVRIN_EGRESS_PROXY_URL", b.options.gateway_url),
                          Var("TAVRIN_TOKEN_FILE", std::string(kTokenFile))});
  // The relay reads its gateway token from kTokenFile inside the token volume that BuildPodSpec
  // already adds to the pod.
  relay["volumeMounts"] = Json::array({Mount(kTokenVolume, kTokenDir, true)});
  // The relay is pushed before the browser, so Kubernetes starts it first among the sidecars.
  init.push_back(std::move(relay));

  Json browser = Sidecar("browser", p.browser_image, ProfileResources("250m", "512Mi", "2", "2Gi"));
  std::vector<EnvVar> env = {Var("TAVRIN_CDP_PORT", "9222"), Var("TAVRIN_EGRESS_RELAY", std::string(kRelayURL))};
  if (live_view) {
    env.push_back(Var("TAVRIN_LIVE_VIEW", "1"));
    // The live-view port is declared only under the same condition that makes SandboxProfileExtras
    // request a Service.
    browser["ports"] = Json::array({{{"name", "liveview"}, {"containerPort", 6080}, {"protocol", "TCP"}}});
  }
  browser["env"] = EnvJson(env);
  // Both mounts are backed by the emptyDir volumes added just below. /dev/shm uses the in-memory
  // medium.
  browser["volumeMounts"] = Json::array({Mount("browser-tmp", "/tmp", false), Mount("browser-shm", "/dev/shm", false)});
  init.push_back(std::move(browser));

  volumes.push_back(EmptyDir("browser-tmp", "1Gi", false));
  volumes.push_back(EmptyDir("browser-shm", "256Mi", true));

  // This assigns rather than appends, replacing whatever the caller passed in.
  agent_env = {Var("TAVRIN_PROFILE", std::string(kProfileBrowser)),
               Var("TAVRIN_BROWSER_CDP_URL", std::string(kCDPURL)),
               Var("TAVRIN_EVIDENCE_URL", SessionURL(b, "evidence"))};
}

void AddCodeInterpreter(Json& init, Json& volumes, Json& agent, std::vector<EnvVar>& agent_env,
                        const SessionBuild& b, const ProfileOptions& p) {
  Json exec = Sidecar("exec", p.code_interpreter_image, ProfileResources("100m", "256Mi", "2", "2Gi"));
  exec["command"] = Json::array({"/usr/local/bin/tavrin-exec"});
  exec["env"] = EnvJson({Var("TAVRIN_EXEC_LISTEN", ":8888"), Var("TAVRIN_EXEC_WORKDIR", std::string(kWorkspaceDir))});
  exec["ports"] = Json::array({{{"name", "exec"}, {"containerPort", 8888}, {"protocol", "TCP"}}});
  // The probe names the "exec" port declared on the line above, so the two names must match.
  exec["readinessProbe"] = {{"httpGet", {{"path", "/healthz"}, {"port", "exec"}}}, {"periodSeconds", 5}};
  exec["volumeMounts"] =
      Json::array({Mount(kWorkspaceClaimTemplate, kWorkspaceDir, false), Mount("exec-tmp", "/tmp", false)});
  init.push_back(std::move(exec));

  volumes.push_back(EmptyDir("exec-tmp", "1Gi", false));

  // If the agent has no volumeMounts, operator[] creates a null entry, which becomes a list here.
  Json& mounts = agent["volumeMounts"];
  if (mounts.is_null()) mounts = Json::array();
  // The agent mounts the same claim at the same path, so files written by either container are
  // visible to the other.
  mounts.push_back(Mount(kWorkspaceClaimTemplate, kWorkspaceDir, false));

  agent_env = {Var("TAVRIN_PROFILE", std::string(kProfileCodeInterpreter)),
               Var("TAVRIN_EXEC_URL", SessionURL(b, "exec")),
               Var("TAVRIN_WORKSPACE", std::string(kWorkspaceDir))};
}

}  // namespace

kube::core::ResourceRequirements ProfileResources(std::string_view cpu_request, std::string_view memory_request,
                                                  std::string_view cpu_limit, std::string_view memory_limit) {
  kube::core::ResourceRequirements r;
  r.requests["cpu"] = kube::core::Quantity{std::string(cpu_request)};
  r.requests["memory"] = kube::core::Quantity{std::string(memory_request)};
  r.limits["cpu"] = kube::core::Quantity{std::string(cpu_limit)};
  r.limits["memory"] = kube::core::Quantity{std::string(memory_limit)};
  return r;
}

support::Result<support::Quantity> WorkspaceSize(const SessionBuild& b) {
  const auto& ci = b.agent.spec.code_interpreter;
  // Only a non-empty text is parsed. A parse error is returned instead of falling back to the
  // default.
  if (ci.has_value() && ci->workspace_size.has_value() && !ci->workspace_size->empty()) {
    auto q = ci->workspace_size->Parse();
    if (!q) return support::Wrap(q.error(), "spec.codeInterpreter.workspaceSize");
    // A zero size falls through to the default. For example, "0" with a configured 3Gi gives 3Gi.
    if (!q->IsZero()) return *q;
  }
  return b.options.profiles.WithDefaults().workspace_size;
}

support::Status ApplyProfile(Json& pod_spec, const SessionBuild& b) {
  const std::string& profile = b.agent.spec.profile;
  // Profile names are matched exactly. Any other name returns before validation, leaving the pod
  // spec untouched.
  if (profile != kProfileBrowser && profile != kProfileCodeInterpreter) return support::Ok();
  const ProfileOptions p = b.options.profiles.WithDefaults();

  if (!pod_spec.is_object()) return support::Fail("pod spec: expected an object");
  // ListAt may insert empty lists into pod_spec even when a later check fails.
  ASSIGN_OR_RETURN(Json * containers, ListAt(pod_spec, "containers", "pod spec containers"));
  if (containers->empty() || !(*containers)[0].is_object()) {
    return support::Fail("pod spec: the agent container is missing");
  }
  // Profile sidecars are appended after any init containers already present, such as attestation
  // containers.
  ASSIGN_OR_RETURN(Json * init, ListAt(pod_spec, "initContainers", "pod spec initContainers"));
  ASSIGN_OR_RETURN(Json * volumes, ListAt(pod_spec, "volumes", "pod spec volumes"));
  Json& agent = (*containers)[0];

  std::vector<EnvVar> agent_env;
  if (profile == kProfileBrowser) {
    AddBrowser(*init, *volumes, agent_env, b, p);
  } else {
    AddCodeInterpreter(*init, *volumes, agent, agent_env, b, p);
  }
  return MergeAgentEnv(agent, agent_env);
}

support::Status SandboxProfileExtras(Json& sandbox_spec, const SessionBuild& b) {
  const std::string& profile = b.agent.spec.profile;
  const bool live_view = b.agent.spec.browser.has_value() && b.agent.spec.browser->live_view;
  // A browser without live view needs nothing here. The code interpreter always needs a Service
  // and a claim.
  if (!(profile == kProfileBrowser && live_view) && profile != kProfileCodeInterpreter) return support::Ok();
  // A null spec becomes an object, so callers may pass a not-yet-set sandbox["spec"].
  if (sandbox_spec.is_null()) sandbox_spec = Json::object();
  if (!sandbox_spec.is_object()) return support::Fail("sandbox spec: expected an object");

  if (profile == kProfileBrowser) {
    sandbox_spec["service"] = true;
    return support::Ok();
  }
  // The size is resolved before any field is written, so a failure leaves sandbox_spec unchanged.
  ASSIGN_OR_RETURN(support::Quantity size, WorkspaceSize(b));
  sandbox_spec["service"] = true;
  // String() writes the canonical form. For example, an agent value of "2048Mi" is stored as
  // "2Gi".
  sandbox_spec["volumeClaimTemplates"] = Json::array(
      {{{"metadata", {{"name", kWorkspaceClaimTemplate}}},
        {"spec",
         {{"accessModes", Json::array({"ReadWriteOnce"})},
          {"resources", {{"requests", {{"storage", size.String()}}}}}}}}});
  return support::Ok();
}

}  // namespace op::session
