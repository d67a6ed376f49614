// File: input.h
//
// The task input of a session (`spec.input`): validation of the inline task
// and the extra variables, resolution of the task text (inline, or from a key
// of a ConfigMap in the session's namespace that may not exist yet), and the
// immutable Secret that carries the task into a direct-mode pod as a file.
//
//   if (std::string bad = ValidateInput(s.spec.input); !bad.empty()) return Fail(..., "InputInvalid", bad);
//   ASSIGN_OR_RETURN(ResolvedTask t, ResolveTask(env, s));
//   if (!t.invalid.empty()) return Fail(..., "InputInvalid", t.invalid);
//   if (!t.pending.empty()) ... wait and requeue ...
//   if (b.input_via_secret) RETURN_IF_ERROR(EnsureInputSecret(env, s, b.agent, b.tier, t.task));
//
// Problems of the user's input are messages, never errors: the caller turns
// them into conditions. Errors are API failures, to be retried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1alpha1/types.h"
#include "operator/session/build.h"
#include "support/result.h"

namespace op::session {

// The longest task, inline or read from a ConfigMap, in bytes.
inline constexpr std::size_t kMaxTaskBytes = 65536;
// The most entries of spec.input.env.
inline constexpr std::size_t kMaxInputEnv = 64;
// Input variables may not take the names of the session environment.
inline constexpr std::string_view kReservedEnvPrefix = "TAVRIN_";

// The first problem of `input` as the message the session shows, or "" when
// it is valid (also when there is no input): both a task and a ConfigMap
// reference, a task over the limit, too many variables, or variable names
// that do not match ^[A-Z][A-Z0-9_]*$ or start with TAVRIN_ (all of them,
// sorted, in one message).
std::string ValidateInput(const std::optional<v1::SessionInput>& input);

// The task of a session. At most one of `pending` and `invalid` is set;
// `task` only when neither is.
struct ResolvedTask {
  std::string task;
  std::string pending;  // the ConfigMap or its key does not exist yet
  std::string invalid;  // the ConfigMap's value is too large
  bool operator==(const ResolvedTask&) const = default;
};

// The inline task, or the value of the referenced ConfigMap key (text data,
// else binary data as text), read live through env.api_reader. A missing
// ConfigMap or key is pending; other read errors are returned.
support::Result<ResolvedTask> ResolveTask(SessionEnv& env, const v1::AgentSession& session);

// Creates the input Secret (session name + "-tavrin-input"): labelled and
// owned like every per-session object, type Opaque, immutable, the task under
// the key "task". An existing Secret is never rewritten, even when the task
// has changed since; a create that finds it already there is success.
support::Status EnsureInputSecret(SessionEnv& env, const v1::AgentSession& session, const v1::Agent& agent,
                                  const v1::TrustTier& tier, std::string_view task);

}  // namespace op::session
