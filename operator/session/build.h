// File: build.h
//
// What every part of one session pass shares:
//
// - `SessionBuild`: the record one reconcile pass fills once (session, agent,
//   tier, options, attestation release, model route, task, fork restore) and
//   hands by value to every builder of the pass: sandbox, pod, profiles,
//   network policy, workload identity, workspace. Builders are pure functions
//   of it.
// - `SandboxRef`: what sandbox provisioning returns to the readiness step.
// - `ForkRestore`: how a forked session restores its state.
// - The names of the objects created for a session, their labels and the
//   controller owner reference that ties them to the session.
// - `SessionEnv`: the collaborators of the I/O steps. Every step of a pass
//   that talks to the API server is a free function taking it first:
//
//     support::Status EnsureInputSecret(SessionEnv& env, v1::AgentSession& s, const SessionBuild& b);
//     support::Result<SandboxRef> EnsureSandbox(SessionEnv& env, bool suspend, ..., const SessionBuild& b);
//
//   The reconciler builds one `SessionEnv` from its own fields and passes it
//   down; tests build one over the in-memory API server:
//
//     kube::Client client(api, scheme);          // cached in the operator
//     op::session::SessionEnv env(client, client, options);
//     env.recorder = &recorder;                  // optional
//     env.clock = &fake_clock;                   // optional
//     RecordEvent(env, session, kube::kEventTypeNormal, "SandboxCreated", "Create", "created ...");
//
// Everything here is a value or a pure function except `SessionEnv`, which
// only points at thread-safe collaborators; one env serves parallel passes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1alpha1/types.h"
#include "kube/events.h"
#include "kube/meta.h"
#include "kube/scheme.h"
#include "kube/typed_client.h"
#include "operator/options.h"
#include "support/clock.h"
#include "support/result.h"

namespace op::session {

namespace v1 = api::v1alpha1;

// Suffixes of the per-session object names; the sandbox object (Sandbox or
// SandboxClaim) takes the session's own name.
// The label by which the agent-sandbox controller marks the pod it hands to
// a claim.
inline constexpr std::string_view kClaimUIDLabel = "agents.x-k8s.io/claim-uid";

inline constexpr std::string_view kTokenSecretSuffix = "-tavrin-token";
inline constexpr std::string_view kInputSecretSuffix = "-tavrin-input";
inline constexpr std::string_view kNetworkPolicySuffix = "-tavrin";
inline constexpr std::string_view kWorkspaceClaimSuffix = "-tavrin-workspace";

// Keys of the token and input Secrets.
inline constexpr std::string_view kTokenSecretKey = "token";
inline constexpr std::string_view kInputSecretKey = "task";

// Names of the objects created for the session named `session`, all in the
// session's namespace.
std::string SandboxName(std::string_view session);          // the session name
std::string TokenSecretName(std::string_view session);      // s + "-tavrin-token"
std::string InputSecretName(std::string_view session);      // s + "-tavrin-input"
std::string NetworkPolicyName(std::string_view session);    // s + "-tavrin"
std::string WorkspaceClaimName(std::string_view session);   // s + "-tavrin-workspace"

// How a forked session restores its state. Provisioning uses
// `sandbox_snapshot` when the strategy is "SandboxSnapshot"; the workspace
// claim uses `volume_snapshot` when it is "VolumeSnapshot".
struct ForkRestore {
  std::string strategy;  // "VolumeSnapshot" | "SandboxSnapshot"
  std::string volume_snapshot;
  std::string sandbox_snapshot;
  bool operator==(const ForkRestore&) const = default;
};

// Claim (warm-pool) mode is decided by the tier alone: it names a sandbox
// template. Every other tier, warm-pool settings or not, is direct mode.
bool ClaimMode(const v1::TrustTier& tier);

// Status times: an absent, empty or unreadable time reads as none.
std::optional<std::chrono::system_clock::time_point> ParsedTime(const std::optional<v1::Time>& t);
v1::Time TimeOf(std::chrono::system_clock::time_point t);


// The hand-over record of one pass; passed by value.
struct SessionBuild {
  v1::AgentSession session;
  v1::Agent agent;
  v1::TrustTier tier;
  Options options;                 // a copy of the reconciler's options
  bool attest = false;             // attestation-gated session
  std::string release_id;          // "" unless gated
  std::string nonce;               // "" unless gated
  std::string model_route;         // "" when the agent has no model endpoint
  std::string task;                // the task text, may be ""
  bool input_via_secret = false;   // direct mode and a non-empty task
  std::optional<ForkRestore> fork_restore;  // absent unless the session is a fork

  bool ClaimMode() const { return op::session::ClaimMode(tier); }
  const std::string& Name() const { return session.metadata.name; }
  const std::string& Namespace() const { return session.metadata.namespace_; }
};

// The session's sandbox object as provisioning left it: the Sandbox in
// direct mode, the SandboxClaim in claim mode.
struct SandboxRef {
  kube::Unstructured obj;
  bool claim = false;
  std::string claim_uid;  // obj's metadata UID; "" right after creation
};

// The labels every per-session object carries: managed-by, session, agent
// and tier names.
std::map<std::string, std::string> SessionLabels(std::string_view session, std::string_view agent,
                                                 std::string_view tier);
std::map<std::string, std::string> SessionLabels(const SessionBuild& b);

// Whether `meta` is labelled as belonging to the session named `session`;
// teardown deletes only such objects.
bool LabelledForSession(const kube::ObjectMeta& meta, std::string_view session);

// The controller owner reference to the session (controller and
// block-owner-deletion set).
kube::OwnerReference SessionOwnerReference(const v1::AgentSession& session);

// Makes the session the controller owner of `meta`: an existing reference
// to the session is replaced, other references are kept. Fails, changing
// nothing, when another object is already the controller.
support::Status SetSessionOwner(kube::ObjectMeta& meta, const v1::AgentSession& session);

// The collaborators of the I/O steps of a session pass. Only `client`,
// `api_reader` and `options` are required; the rest are optional and read
// as "absent" when null.
struct SessionEnv {
  SessionEnv(kube::Client& c, kube::Client& reader, const Options& opts)
      : client(&c), api_reader(&reader), options(&opts) {}

  // Reads through the informer cache, writes to the API server.
  kube::Client* client;
  // Reads straight from the API server: pods, input ConfigMaps, quota lists.
  kube::Client* api_reader;
  // The reconciler's options (already defaulted).
  const Options* options;
  // Reads agent-sandbox objects from their watch source; null when those
  // kinds are not watched (then `client` reads them).
  kube::Client* sandbox_reader = nullptr;
  // Null: no events are recorded.
  kube::EventRecorder* recorder = nullptr;
  // Null: the wall clock.
  const support::Clock* clock = nullptr;

  support::Clock::WallTime Now() const { return support::ClockOr(clock).Now(); }
  // The reader for agent-sandbox objects: the watch source when there is one.
  kube::Client& SandboxReader() const { return sandbox_reader != nullptr ? *sandbox_reader : *client; }
};

// Records an event on the session, or nothing without a recorder. `type` is
// "Normal" or "Warning".
void RecordEvent(const SessionEnv& env, const v1::AgentSession& session, std::string_view type,
                 std::string_view reason, std::string_view action, std::string_view message);

}  // namespace op::session
