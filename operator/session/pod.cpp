/*
 * Turns a SessionBuild into the JSON pod spec of a session's sandbox, plus the environment lists
 * that spec and the claim-mode bootstrap carry. BuildPodSpec drives the work in a fixed order. It
 * chooses the resources, merges the agent, input and session variables with MergeEnv, and adds the
 * token and input volumes through AddTokenAndInput, then scratch and workspace. It then writes the
 * pod settings and the agent container, adds the attest init containers when gated, and calls
 * ApplyProfile. Last, it walks the finished JSON for invalid UTF-8. TavrinEnv and InputEnv feed
 * both BuildPodSpec and BootstrapEnv, so a change to either alters both modes.
 */
#include "operator/session/pod.h"

#include <unordered_map>

#include "operator/session/profiles.h"
#include "support/format.h"

namespace op::session {
namespace {

using kube::Json;

// Sets only name and value; value_from stays default, so every variable built here is a plain
// literal.
EnvVar Var(std::string_view name, std::string value) {
  EnvVar v;
  v.name = std::string(name);
  v.value = std::move(value);
  return v;
}

// Both checks are needed: a fork status with an empty parent_session counts as no fork, and
// TAVRIN_PARENT_SESSION is then left out.
bool IsFork(const SessionBuild& b) {
  return b.session.status.fork.has_value() && !b.session.status.fork->parent_session.empty();
}

// Used for the gated token directory and the attest state, both capped at the given size (callers
// pass "1Mi").
Json EmptyDirInMemory(std::string_view size_limit) {
  return {{"medium", "Memory"}, {"sizeLimit", std::string(size_limit)}};
}

// The first place in `j` holding text that is not valid UTF-8, as a path
// ("containers[0].env[2].value"); "" when there is none. Such text cannot
// be written into an object without changing it.
std::string FindInvalidUTF8(const Json& j, const std::string& path) {
  // Strings are decoded rune by rune with support::DecodeRune, stopping at the first invalid rune;
  // a bare string at the root reports "value" instead of an empty path.
  if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    while (!s.empty()) {
      support::DecodedRune r = support::DecodeRune(s);
      if (!r.valid) return path.empty() ? "value" : path;
      s.remove_prefix(r.size);
    }
    return "";
  }
  // Array elements extend the path with "[i]", and the first bad element found wins, so later ones
  // are not reported.
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      std::string bad = FindInvalidUTF8(j[i], path + "[" + std::to_string(i) + "]");
      if (!bad.empty()) return bad;
    }
    return "";
  }
  // Object members extend the path with ".key", without a leading dot at the root; only values are
  // checked, not the keys themselves.
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      std::string bad = FindInvalidUTF8(v, path.empty() ? k : path + "." + k);
      if (!bad.empty()) return bad;
    }
  }
  // Numbers, booleans and null hold no text and always pass.
  return "";
}

// The token and (in direct mode) the task: one projected volume, or, for
// gated sessions, an in-memory directory the attest agent fills plus the
// task Secret on its own.
void AddTokenAndInput(const SessionBuild& b, Json& volumes, Json& mounts) {
  const std::string session = b.Name();
  // Direct mode: one projected volume whose item paths sit under kTokenDir, so "token" lands at
  // kTokenFile and "input/task" at kTaskFile.
  if (!b.attest) {
    Json sources = Json::array();
    sources.push_back({{"secret",
                        {{"name", TokenSecretName(session)},
                         {"items", Json::array({{{"key", kTokenSecretKey}, {"path", "token"}}})}}}});
    if (b.input_via_secret) {
      sources.push_back({{"secret",
                          {{"name", InputSecretName(session)},
                           {"items", Json::array({{{"key", kInputSecretKey}, {"path", "input/task"}}})}}}});
    }
    // 0440 is octal (288 decimal): readable by owner and group only, matching the sandbox user and
    // group.
    volumes.push_back({{"name", kTokenVolume}, {"projected", {{"defaultMode", 0440}, {"sources", sources}}}});
    mounts.push_back(Mount(kTokenVolume, kTokenDir, true));
    return;
  }
  // Gated mode: the token directory is an empty in-memory volume that the attest container writes,
  // while the agent mounts it read-only below.
  volumes.push_back({{"name", kTokenVolume}, {"emptyDir", EmptyDirInMemory("1Mi")}});
  // The task Secret becomes its own volume mounted at kInputDir, nested inside the token
  // directory, so its "task" item still resolves to kTaskFile.
  if (b.input_via_secret) {
    volumes.push_back({{"name", kInputVolume},
                       {"secret",
                        {{"secretName", InputSecretName(session)},
                         {"defaultMode", 0440},
                         {"items", Json::array({{{"key", kInputSecretKey}, {"path", "task"}}})}}}});
  }
  mounts.push_back(Mount(kTokenVolume, kTokenDir, true));
  if (b.input_via_secret) mounts.push_back(Mount(kInputVolume, kInputDir, true));
}

}  // namespace

// Only ASCII a-z is upper-cased; each other byte that is not A-Z or 0-9 becomes '_' with no
// collapsing. This means "a-b" and "a.b" both give TAVRIN_TOOL_A_B_URL.
std::string ToolEnvName(std::string_view tool) {
  std::string out = "TAVRIN_TOOL_";
  for (char c : tool) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
  }
  out += "_URL";
  return out;
}

// The push order here is the order the agent sees, and MergeEnv keeps these entries after any
// agent or input variables they override.
std::vector<EnvVar> TavrinEnv(const SessionBuild& b) {
  const std::string& gw = b.options.gateway_url;
  const v1::AgentSpec& agent = b.agent.spec;
  std::vector<EnvVar> env;
  env.push_back(Var("TAVRIN_GATEWAY_URL", gw));
  env.push_back(Var("TAVRIN_SESSION", b.Name()));
  env.push_back(Var("TAVRIN_AGENT", b.agent.metadata.name));
  env.push_back(Var("TAVRIN_TOKEN_FILE", std::string(kTokenFile)));
  if (!agent.model.provider.empty()) env.push_back(Var("TAVRIN_MODEL_PROVIDER", agent.model.provider));
  if (!agent.model.name.empty()) env.push_back(Var("TAVRIN_MODEL_NAME", agent.model.name));
  // Both route variables appear together or not at all. For example, route "team-coder" gives the
  // endpoint gw + "/llm/team-coder/v1".
  if (!b.model_route.empty()) {
    env.push_back(Var("TAVRIN_MODEL_ENDPOINT", gw + "/llm/" + b.model_route + "/v1"));
    env.push_back(Var("TAVRIN_MODEL_ROUTE", b.model_route));
  }
  // The URL uses the raw tool name ("/mcp/web-search.v2"); only the variable name is sanitised.
  for (const v1::ToolSpec& tool : agent.tools) env.push_back(Var(ToolEnvName(tool.name), gw + "/mcp/" + tool.name));
  if (b.input_via_secret) env.push_back(Var("TAVRIN_TASK_FILE", std::string(kTaskFile)));
  // Claim mode never gets TAVRIN_WORKSPACE. The empty-path default matches the mount path
  // BuildPodSpec uses, so variable and mount agree.
  if (agent.workspace.has_value() && !b.ClaimMode()) {
    env.push_back(Var("TAVRIN_WORKSPACE", agent.workspace->mount_path.empty() ? std::string(kDefaultWorkspaceDir)
                                                                              : agent.workspace->mount_path));
  }
  if (IsFork(b)) env.push_back(Var("TAVRIN_PARENT_SESSION", b.session.status.fork->parent_session));
  // Tasks of 1 to kMaxEnvTaskBytes bytes are also put inline; a longer task reaches the agent only
  // through TAVRIN_TASK_FILE, when input_via_secret is set.
  if (!b.task.empty() && b.task.size() <= kMaxEnvTaskBytes) env.push_back(Var("TAVRIN_TASK", b.task));
  return env;
}

std::vector<EnvVar> InputEnv(const SessionBuild& b) {
  std::vector<EnvVar> env;
  // No spec.input means no input variables, which is not an error.
  if (!b.session.spec.input.has_value()) return env;
  // A std::map iterates in ascending byte order of its keys.
  for (const auto& [name, value] : b.session.spec.input->env) env.push_back(Var(name, value));
  return env;
}

// Collects pointers rather than copies, so nothing is copied until the survivors are known. The
// string_view keys point into names inside `lists`, which outlives this call.
std::vector<EnvVar> MergeEnv(const std::vector<std::vector<EnvVar>>& lists) {
  std::vector<const EnvVar*> all;
  for (const auto& list : lists) {
    for (const EnvVar& v : list) all.push_back(&v);
  }
  std::unordered_map<std::string_view, std::size_t> last;
  // Later indices overwrite earlier ones. For example, [A=1,B=2],[A=3] gives all = A0,B1,A2 and
  // last = {A:2, B:1}, so the output is B=2, A=3.
  for (std::size_t i = 0; i < all.size(); ++i) last[all[i]->name] = i;
  std::vector<EnvVar> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The key is always present here, so operator[] never inserts; an entry is kept only at its
    // own last index.
    if (last[all[i]->name] == i) out.push_back(*all[i]);
  }
  return out;
}

// All expressions share one node-selector term, so a node must match every label. std::map gives
// them in key order, which keeps the output stable.
std::optional<Json> NodeAffinity(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  Json exprs = Json::array();
  for (const auto& [key, value] : labels) {
    exprs.push_back({{"key", key}, {"operator", "In"}, {"values", Json::array({value})}});
  }
  Json term = {{"matchExpressions", exprs}};
  return Json{{"nodeAffinity",
               {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", Json::array({term})}}}}}};
}

Json ContainerSecurityContext() {
  return {{"runAsNonRoot", true},
          {"readOnlyRootFilesystem", true},
          {"allowPrivilegeEscalation", false},
          {"privileged", false},
          {"capabilities", {{"drop", Json::array({"ALL"})}}},
          {"seccompProfile", {{"type", "RuntimeDefault"}}}};
}

// readOnly is omitted rather than written as false, so a writable mount has only name and
// mountPath.
Json Mount(std::string_view volume, std::string_view path, bool read_only) {
  Json m = {{"name", std::string(volume)}, {"mountPath", std::string(path)}};
  if (read_only) m["readOnly"] = true;
  return m;
}

// Keeps the input order, which MergeEnv and TavrinEnv rely on.
Json EnvJson(const std::vector<EnvVar>& env) {
  Json out = Json::array();
  for (const EnvVar& v : env) out.push_back(kube::core::ToJson(v));
  return out;
}

// A null env reads as no variables, and any other non-array fails. Each element is parsed with its
// "env[i]" path, and the first failure is returned.
support::Result<std::vector<EnvVar>> EnvFromJson(const Json& env) {
  std::vector<EnvVar> out;
  if (env.is_null()) return out;
  if (!env.is_array()) return support::Fail("env: expected a list");
  for (std::size_t i = 0; i < env.size(); ++i) {
    EnvVar v;
    RETURN_IF_ERROR(kube::core::FromJson(env[i], v, "env[" + std::to_string(i) + "]"));
    out.push_back(std::move(v));
  }
  return out;
}

// The args use $(TAVRIN_ATTEST_URL), which Kubernetes expands from this container's env, so the
// URL must stay in this env. The token directory is writable here, unlike in the agent container.
Json AttestContainer(std::string_view name, const std::vector<std::string>& args, const SessionBuild& b) {
  const Options& o = b.options;
  std::vector<EnvVar> env = {Var("TAVRIN_ATTEST_URL", o.attest_url)};
  if (!o.attest_response_public_key.empty()) {
    env.push_back(Var("TAVRIN_ATTEST_RESPONSE_PUBKEY", o.attest_response_public_key));
  }
  Json mounts = Json::array({Mount(kTokenVolume, kTokenDir, false), Mount(kAttestStateVolume, kAttestStateDir, false)});
  // This mount must match the TSM volume BuildPodSpec adds under the same attest_tsm_host_path
  // condition.
  if (!o.attest_tsm_host_path.empty()) mounts.push_back(Mount(kTSMVolume, kTSMDir, false));
  return {{"name", std::string(name)},
          {"image", o.attest_agent_image},
          {"args", args},
          {"env", EnvJson(env)},
          {"volumeMounts", mounts},
          {"securityContext", ContainerSecurityContext()}};
}

support::Result<Json> BuildPodSpec(const SessionBuild& b) {
  const v1::AgentSpec& agent = b.agent.spec;
  const Options& o = b.options;

  // 1. Resources: the agent's, or the tier's defaults when it sets none.
  const kube::core::ResourceRequirements& resources =
      agent.resources.limits.empty() && agent.resources.requests.empty() ? b.tier.spec.default_resources
                                                                         : agent.resources;
  // 2. Environment: session variables override input variables, which
  // override the agent's own.
  const std::vector<EnvVar> env = MergeEnv({agent.env, InputEnv(b), TavrinEnv(b)});

  // 3.-6. Volumes and the agent's mounts.
  Json volumes = Json::array();
  Json mounts = Json::array();
  // Token and input come first, so they lead both the volume list and the agent's mounts.
  AddTokenAndInput(b, volumes, mounts);
  volumes.push_back({{"name", kScratchVolume}, {"emptyDir", Json::object()}});
  mounts.push_back(Mount(kScratchVolume, kScratchDir, false));
  // The mount path uses the same default as TAVRIN_WORKSPACE, so the variable always names the
  // mounted directory.
  if (agent.workspace.has_value()) {
    volumes.push_back(
        {{"name", kWorkspaceVolume}, {"persistentVolumeClaim", {{"claimName", WorkspaceClaimName(b.Name())}}}});
    mounts.push_back(Mount(kWorkspaceVolume,
                           agent.workspace->mount_path.empty() ? kDefaultWorkspaceDir : agent.workspace->mount_path,
                           false));
  }

  // 7. Pod settings.
  Json pod = Json::object();
  if (!b.tier.spec.runtime_class_name.empty()) pod["runtimeClassName"] = b.tier.spec.runtime_class_name;
  // No service-account token is mounted and no service-link variables are injected into the agent.
  pod["automountServiceAccountToken"] = false;
  pod["enableServiceLinks"] = false;
  if (auto affinity = NodeAffinity(b.tier.spec.allowed_node_labels)) pod["affinity"] = std::move(*affinity);
  // fsGroup gives the sandbox group ownership of the mounted volumes, so the non-root user can
  // read the 0440 secret items.
  pod["securityContext"] = {{"runAsNonRoot", true},
                            {"runAsUser", kSandboxUser},
                            {"runAsGroup", kSandboxUser},
                            {"fsGroup", kSandboxUser},
                            {"seccompProfile", {{"type", "RuntimeDefault"}}}};

  // 8. The agent container.
  Json container = {{"name", kAgentContainer}, {"image", agent.image}};
  // Empty command or args are left unset, so the image's own entrypoint and arguments apply.
  if (!agent.command.empty()) container["command"] = agent.command;
  if (!agent.args.empty()) container["args"] = agent.args;
  container["env"] = EnvJson(env);
  container["resources"] = kube::core::ToJson(resources);
  container["volumeMounts"] = mounts;
  container["securityContext"] = ContainerSecurityContext();
  pod["containers"] = Json::array({container});

  // 9. Attestation: the attest agent fetches the token before the agent
  // starts, and its renewer keeps it fresh beside the agent.
  Json init = Json::array();
  // The first init container fetches the token with the release id and nonce before the agent
  // starts, and keeps its key in the state directory for the renewer.
  if (b.attest) {
    init.push_back(AttestContainer(kAttestContainer,
                                   {"--attest-url=$(TAVRIN_ATTEST_URL)", "--release-id=" + b.release_id,
                                    "--nonce=" + b.nonce, "--out=" + std::string(kTokenFile),
                                    "--state-dir=" + std::string(kAttestStateDir), "--keep-key-for-renewal"},
                                   b));
    Json renewer = AttestContainer(kAttestRenewerContainer,
                                   {"--mode=sidecar", "--attest-url=$(TAVRIN_ATTEST_URL)",
                                    "--out=" + std::string(kTokenFile), "--state-dir=" + std::string(kAttestStateDir),
                                    "--renew-at=0.8"},
                                   b);
    // An init container with restartPolicy Always runs beside the main containers instead of
    // having to finish first.
    renewer["restartPolicy"] = "Always";
    renewer["resources"] = {{"requests", {{"cpu", "10m"}, {"memory", "16Mi"}}},
                            {"limits", {{"cpu", "100m"}, {"memory", "64Mi"}}}};
    init.push_back(std::move(renewer));
    volumes.push_back({{"name", kAttestStateVolume}, {"emptyDir", EmptyDirInMemory("1Mi")}});
    if (!o.attest_tsm_host_path.empty()) {
      volumes.push_back({{"name", kTSMVolume}, {"hostPath", {{"path", o.attest_tsm_host_path}, {"type", "Directory"}}}});
    }
  }
  // initContainers is set even when empty, before ApplyProfile runs; it is removed below only if
  // it is still empty afterwards.
  pod["initContainers"] = std::move(init);
  pod["volumes"] = std::move(volumes);

  // 10. The agent's profile.
  RETURN_IF_ERROR(ApplyProfile(pod, b));
  if (pod["initContainers"].empty()) pod.erase("initContainers");

  // This runs after the profile, so its additions are checked too. For example, a bad image gives
  // "pod spec: containers[0].image: text is not valid UTF-8".
  if (std::string bad = FindInvalidUTF8(pod, ""); !bad.empty()) {
    return support::Fail("pod spec: " + bad + ": text is not valid UTF-8");
  }
  return pod;
}

std::vector<EnvVar> BootstrapEnv(const SessionBuild& b) {
  std::vector<EnvVar> session;
  for (EnvVar& v : TavrinEnv(b)) {
    // Only TAVRIN_TOKEN_FILE is dropped; all other session variables keep their TavrinEnv order.
    if (v.name != "TAVRIN_TOKEN_FILE") session.push_back(std::move(v));
  }
  std::vector<EnvVar> attest;
  if (b.attest) {
    attest.push_back(Var("TAVRIN_ATTEST_URL", b.options.attest_url));
    attest.push_back(Var("TAVRIN_RELEASE_ID", b.release_id));
    attest.push_back(Var("TAVRIN_NONCE", b.nonce));
  }
  // Input, then session, then attest, so session variables override input ones. Unlike
  // BuildPodSpec, the agent's own env is not included.
  return MergeEnv({InputEnv(b), session, attest});
}

}  // namespace op::session
