// File: provision.h
//
// The one sandbox object of a session, named after it in its namespace: a
// `Sandbox` holding the whole pod in direct mode, a `SandboxClaim` against
// the tier's warm pool in claim mode. EnsureSandbox creates it once and on
// every later pass keeps the steered Sandbox's suspension (both modes) and
// shutdown time (direct mode) in line with the session; nothing else of it
// is ever rebuilt.
//
//   ASSIGN_OR_RETURN(SandboxRef ref, EnsureSandbox(env, session, suspend, expires_at, build));
//   SandboxCondition ready = ConditionStatus(ref.obj, "Ready");
//
// For claim mode it also checks that the tier's SandboxTemplate can bootstrap
// sessions (the pod must get a short-lived projected service-account token of
// the bootstrap audience instead of the automounted one) and records in the
// session's status the environment the adopted pod receives at bootstrap.
//
// Build, read, create and update errors are returned; the caller records them
// ("SandboxError") and retries the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "kube/core/container.h"
#include "kube/meta.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "operator/session/build.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::session {

// The text of every template problem; the errors carry the reason
// kReasonTemplateNotBootstrapCapable so that callers can test for them
// (IsTemplateNotBootstrapCapable), also once wrapped.
inline constexpr std::string_view kErrTemplateNotBootstrapCapable =
    "SandboxTemplate cannot bootstrap warm-pool sessions";
inline constexpr std::string_view kReasonTemplateNotBootstrapCapable = "TemplateNotBootstrapCapable";
// The longest life of the bootstrap token a template may project, in seconds.
inline constexpr std::int64_t kMaxBootstrapTokenSeconds = 3600;
// A sandbox and a claim are deleted by their controller at their shutdown time.
inline constexpr std::string_view kShutdownPolicyDelete = "Delete";

// The error value of a template that cannot bootstrap sessions, without
// detail; problems are wrapped around it ("<its text>: <problems>").
support::Error ErrTemplateNotBootstrapCapable();
bool IsTemplateNotBootstrapCapable(const support::Error& err);

// The parts of a pod spec the bootstrap check reads.
struct BootstrapPodSpec {
  struct TokenSource {
    std::string audience;
    std::optional<std::int64_t> expiration_seconds;
    bool operator==(const TokenSource&) const = default;
  };
  struct Volume {
    std::string name;
    bool projected = false;
    std::vector<TokenSource> token_sources;  // serviceAccountToken sources of a projected volume
    bool operator==(const Volume&) const = default;
  };
  std::optional<bool> automount_service_account_token;
  std::vector<Volume> volumes;
  // Volume names mounted by any init container or container, in order.
  std::vector<std::string> mounted;
  bool operator==(const BootstrapPodSpec&) const = default;
};

// Reads the pod spec `spec` (its JSON form; null reads as empty).
// A member of the wrong type is an error naming its path
// ("volumes[0].projected.sources: expected an array").
support::Result<BootstrapPodSpec> ParseBootstrapPodSpec(const kube::Json& spec);

// Whether a pod with this spec can bootstrap a session: the service
// account token is not automounted (automountServiceAccountToken explicitly
// false), and some mounted projected volume has a serviceAccountToken source
// with `audience` living at most an hour (or unset). The problems, joined by
// "; ", are wrapped around ErrTemplateNotBootstrapCapable().
support::Status ValidateBootstrapPodSpec(const BootstrapPodSpec& spec, std::string_view audience);
// The same on the JSON form; a spec that cannot be read gives
// "<ErrTemplateNotBootstrapCapable>: pod spec: <why>".
support::Status ValidateBootstrapPodSpec(const kube::Json& spec, std::string_view audience);

// Reads the SandboxTemplate `name` (at API `version`) in `ns` through `reader`
// and checks its spec.podTemplate.spec with ValidateBootstrapPodSpec.
// false: the template, or its kind, does not exist (not a template problem:
// the claim waits for its pool). true: it exists and can bootstrap sessions.
// An error wrapping ErrTemplateNotBootstrapCapable: it exists and cannot;
// any other error: it could not be read.
support::Result<bool> CheckSandboxTemplate(kube::Client& reader, std::string_view version, std::string_view ns,
                                           std::string_view name, std::string_view audience);

// Records the claim-mode bootstrap in the session's status: status.bootstrap
// (created when absent) gets the tier's name and the environment the adopted
// pod receives (BootstrapEnv), in order, as name/value pairs. Its pod, podUID
// and bootstrappedAt belong to the party that bootstraps the adopted pod and
// are left alone.
void SetBootstrapStatus(v1::AgentSession& session, const SessionBuild& b);

// The Sandbox of a direct-mode session: labels and the controller owner
// reference to the session; the pod template with the session labels, the
// restore annotation of a fork restored from a sandbox snapshot and the
// workload-identity label and annotation, around the pod of BuildPodSpec;
// shutdown time `expiry` (UTC, whole seconds) with policy "Delete"; the
// profile's Sandbox fields; the suspension field of the API layout. Fails on
// agent input the pod cannot express.
support::Result<kube::Unstructured> BuildSandbox(bool suspend, support::Clock::WallTime expiry, const SessionBuild& b);

// The SandboxClaim of a claim-mode session: labels, owner reference,
// lifecycle (shutdown time `expiry`, policy "Delete") and the reference to
// the tier's warm pool in the API layout.
support::Result<kube::Unstructured> BuildClaim(support::Clock::WallTime expiry, const SessionBuild& b);

// Creates the session's sandbox object when it does not exist (event
// "SandboxCreated") and otherwise steers the Sandbox behind it: suspension
// per `suspend` and, in direct mode, the shutdown time `expiry`; an update
// that changes the suspension records "Suspending" or "Resumed". In claim
// mode the steered Sandbox is the one the claim's status names; until it
// exists, the claim is returned unchanged. Sets status.sandboxName and
// status.sandboxKind of `session`.
//
// Reads go to env.SandboxReader(); when a watch source misses the object it
// is read once more live, so that a stale cache never creates a second one.
support::Result<SandboxRef> EnsureSandbox(SessionEnv& env, v1::AgentSession& session, bool suspend,
                                          support::Clock::WallTime expiry, const SessionBuild& b);

}  // namespace op::session
