/*
 * Handles a session's task input: validation, resolving the text and delivering it in a Secret.
 * ValidateInput reports the first of its checks that fails. ResolveTask takes the inline task, or
 * reads a ConfigMap key through the live api_reader, and reports a missing map or key as pending
 * rather than as an error. EnsureInputSecret uses env.client to create an immutable Secret once,
 * and leaves any existing Secret as it is.
 */
#include "operator/session/input.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kube/errors.h"
#include "kube/kinds.h"
#include "support/format.h"

namespace op::session {
namespace {

// ^[A-Z][A-Z0-9_]*$ and not reserved for the session environment.
bool ValidEnvName(std::string_view name) {
  // The first-character test also rejects an empty name, before any indexing.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // The prefix is checked last. A name equal to the prefix without its trailing underscore still
  // passes.
  return !name.starts_with(kReservedEnvPrefix);
}

}  // namespace

std::string ValidateInput(const std::optional<v1::SessionInput>& input) {
  if (!input) return "";
  // The order of checks sets which message wins: both sources set, then task size, then the number
  // of variables, then the names.
  if (!input->task.empty() && input->config_map_ref) {
    return "spec.input: set at most one of task and configMapRef";
  }
  // The limit is inclusive: 65536 bytes pass and 65537 fail.
  if (input->task.size() > kMaxTaskBytes) {
    return "spec.input.task is " + std::to_string(input->task.size()) + " bytes; the limit is " +
           std::to_string(kMaxTaskBytes);
  }
  // The count is checked before any names, so 66 entries with one bad name report only the count.
  if (input->env.size() > kMaxInputEnv) {
    return "spec.input.env has " + std::to_string(input->env.size()) + " entries; the limit is " +
           std::to_string(kMaxInputEnv);
  }
  std::vector<std::string> bad;
  for (const auto& [name, value] : input->env) {
    if (!ValidEnvName(name)) bad.push_back(name);
  }
  if (!bad.empty()) {
    // Byte-order sorting keeps the message stable, with digits and upper case before "_" and lower
    // case: "1ABC" "A-B" "A.B" "TAVRIN_X" "_X" "lower".
    std::sort(bad.begin(), bad.end());
    return "spec.input.env keys " + support::QuoteList(bad) +
           " must match ^[A-Z][A-Z0-9_]*$ and must not start with TAVRIN_";
  }
  return "";
}

support::Result<ResolvedTask> ResolveTask(SessionEnv& env, const v1::AgentSession& session) {
  ResolvedTask out;
  const auto& input = session.spec.input;
  if (!input) return out;
  // Without a reference the inline task is used as it is, even when it is empty.
  if (!input->config_map_ref) {
    out.task = input->task;
    return out;
  }
  const v1::InputConfigMapRef& ref = *input->config_map_ref;
  // The live reader is used because the cached client may not see ConfigMaps in the session's
  // namespace.
  auto cm = env.api_reader->Get<kube::ConfigMap>(session.metadata.namespace_, ref.name);
  if (!cm) {
    // NotFound becomes pending so the caller waits and requeues instead of treating it as an API
    // failure.
    if (kube::IsNotFound(cm.error())) {
      out.pending = "waiting for input configmap " + support::Quote(ref.name);
      return out;
    }
    return support::Wrap(std::move(cm).error(),
                         "read input ConfigMap " + session.metadata.namespace_ + "/" + ref.name);
  }
  const std::string* value = nullptr;
  // Text data is looked up first, so the same key in binary data is shadowed.
  if (auto it = cm->data.find(ref.key); it != cm->data.end()) {
    value = &it->second;
  } else if (auto bin = cm->binary_data.find(ref.key); bin != cm->binary_data.end()) {
    value = &bin->second;
  }
  if (value == nullptr) {
    out.pending = "waiting for key " + support::Quote(ref.key) + " in input configmap " + support::Quote(ref.name);
    return out;
  }
  // An oversized value is a user problem, returned as invalid rather than as an error; exactly
  // 65536 bytes is accepted.
  if (value->size() > kMaxTaskBytes) {
    out.invalid = "configmap " + support::Quote(ref.name) + " key " + support::Quote(ref.key) + " is " +
                  std::to_string(value->size()) + " bytes; the task limit is " + std::to_string(kMaxTaskBytes);
    return out;
  }
  out.task = *value;
  return out;
}

support::Status EnsureInputSecret(SessionEnv& env, const v1::AgentSession& session, const v1::Agent& agent,
                                  const v1::TrustTier& tier, std::string_view task) {
  const std::string& ns = session.metadata.namespace_;
  const std::string name = InputSecretName(session.metadata.name);
  auto existing = env.client->Get<kube::Secret>(ns, name);
  // Any existing Secret counts as done, whatever task it holds.
  if (existing) return support::Ok();
  if (!kube::IsNotFound(existing.error())) {
    return support::Wrap(std::move(existing).error(), "read input Secret " + ns + "/" + name);
  }

  kube::Secret secret;
  secret.metadata.name = name;
  secret.metadata.namespace_ = ns;
  secret.metadata.labels = SessionLabels(session.metadata.name, agent.metadata.name, tier.metadata.name);
  // If the owner cannot be set, the call fails before anything is created.
  RETURN_IF_ERROR(SetSessionOwner(secret.metadata, session));
  secret.type = "Opaque";
  secret.immutable = true;
  secret.data[std::string(kInputSecretKey)] = std::string(task);
  if (auto st = env.client->Create(secret); !st) {
    // AlreadyExists counts as success, which covers a stale read that missed an existing Secret.
    // Its content is not compared.
    if (kube::IsAlreadyExists(st.error())) return support::Ok();
    return support::Wrap(std::move(st).error(), "create input Secret " + ns + "/" + name);
  }
  return support::Ok();
}

}  // namespace op::session
