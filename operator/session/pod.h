// File: pod.h
//
// The pod of a session's sandbox, as the JSON the Sandbox's pod template
// holds: the agent container with the session environment, the token and
// task mounts, the hardening, the placement and, for attestation-gated
// sessions, the attest-agent init container and its renewer sidecar; the
// agent's profile (profiles.h) adds its sidecars last. In claim mode no pod
// is written; the adopted pod receives `BootstrapEnv` instead.
//
//   support::Result<kube::Json> spec = BuildPodSpec(build);   // direct mode
//   if (!spec) return spec.error();                          // bad agent input
//   sandbox["spec"]["podTemplate"]["spec"] = *spec;
//
// Every function here is a pure function of its arguments. The environment
// variables and paths below are the contract with the agent and attest-agent
// images.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/container.h"
#include "kube/meta.h"
#include "operator/session/build.h"
#include "support/result.h"

namespace op::session {

using kube::core::EnvVar;

// Volumes, mounts and files of the pod.
inline constexpr std::string_view kTokenVolume = "tavrin-token";
inline constexpr std::string_view kTokenDir = "/var/run/tavrin";
inline constexpr std::string_view kTokenFile = "/var/run/tavrin/token";
inline constexpr std::string_view kInputVolume = "tavrin-input";
inline constexpr std::string_view kInputDir = "/var/run/tavrin/input";
inline constexpr std::string_view kTaskFile = "/var/run/tavrin/input/task";
inline constexpr std::string_view kAttestStateVolume = "tavrin-attest-state";
inline constexpr std::string_view kAttestStateDir = "/var/run/tavrin-attest";
inline constexpr std::string_view kTSMVolume = "tavrin-tsm";
inline constexpr std::string_view kTSMDir = "/sys/kernel/config/tsm";
inline constexpr std::string_view kScratchVolume = "tmp";
inline constexpr std::string_view kScratchDir = "/tmp";
inline constexpr std::string_view kWorkspaceVolume = "tavrin-workspace";
inline constexpr std::string_view kDefaultWorkspaceDir = "/workspace";

// Containers.
inline constexpr std::string_view kAgentContainer = "agent";
inline constexpr std::string_view kAttestContainer = "tavrin-attest";
inline constexpr std::string_view kAttestRenewerContainer = "tavrin-attest-renewer";

// The longest task handed over in TAVRIN_TASK, in bytes.
inline constexpr std::size_t kMaxEnvTaskBytes = 4096;
// The user and group every container runs as.
inline constexpr std::int64_t kSandboxUser = 65532;

// "TAVRIN_TOOL_" + the tool name upper-cased with every character other
// than A-Z and 0-9 replaced by "_" + "_URL": web-search.v2 gives
// TAVRIN_TOOL_WEB_SEARCH_V2_URL.
std::string ToolEnvName(std::string_view tool);

// The session environment, in its fixed order: gateway, session, agent,
// token file, model, one URL per tool, task file, workspace, parent session,
// task text (only when 1 to 4096 bytes).
std::vector<EnvVar> TavrinEnv(const SessionBuild& b);

// spec.input.env as variables, sorted by name; empty without input.
std::vector<EnvVar> InputEnv(const SessionBuild& b);

// Concatenates the lists, then keeps only the last occurrence of every name,
// where it stands: a later list overrides an earlier one, and an overridden
// name moves to its overriding entry's position. Entries are copied whole.
std::vector<EnvVar> MergeEnv(const std::vector<std::vector<EnvVar>>& lists);

// One required node-selector term with an "In" requirement per label, in
// key order; none for an empty map.
std::optional<kube::Json> NodeAffinity(const std::map<std::string, std::string>& labels);

// The security context of every container of the pod: non-root, read-only
// root file system, no privilege escalation, not privileged, all
// capabilities dropped, the runtime's default seccomp profile.
kube::Json ContainerSecurityContext();

// The attest-agent container `name` with `args` (no command): the attest
// URL (and response key) in its environment, the token directory writable,
// the attest state and, when configured, the configfs-tsm mount.
kube::Json AttestContainer(std::string_view name, const std::vector<std::string>& args, const SessionBuild& b);

// The whole pod spec of a direct-mode session, profile included.
// Fails only on agent input it cannot express (an unreadable quantity of a
// profile), with a message naming the field.
support::Result<kube::Json> BuildPodSpec(const SessionBuild& b);

// The environment the adopted pod of a claim-mode session receives at
// bootstrap: input variables, the session environment without
// TAVRIN_TOKEN_FILE and, when gated, TAVRIN_ATTEST_URL, TAVRIN_RELEASE_ID
// and TAVRIN_NONCE.
std::vector<EnvVar> BootstrapEnv(const SessionBuild& b);

// Helpers shared with the profiles.
kube::Json EnvJson(const std::vector<EnvVar>& env);
// The variables of a container's "env" list (null reads as none).
support::Result<std::vector<EnvVar>> EnvFromJson(const kube::Json& env);
kube::Json Mount(std::string_view volume, std::string_view path, bool read_only);

}  // namespace op::session
