/*
 * Decides and records how an AgentSession ended and deletes what it owns. DecideOutcome ranks
 * flags, the agent's reported result (passed in or read from a session annotation) and the exit
 * code of the sandbox pod's "agent" container, and SetOutcome writes the result only once. Fail,
 * Teardown and Finalize remove the sandbox, claim, Secrets and, on finalize, the NetworkPolicy
 * through DeleteOwned, which deletes only objects labelled for the session and treats a missing
 * object or kind as already gone.
 */
#include "operator/session/outcome.h"

#include <chrono>
#include <string>
#include <typeinfo>
#include <utility>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "kube/meta.h"
#include "operator/session/sandbox_api.h"
#include "support/format.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

const kube::Resource& PodResource() {
  static const kube::Resource r{"", "v1", "pods", "Pod", true};
  return r;
}

const kube::Resource& NetworkPolicyResource() {
  static const kube::Resource r{"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true};
  return r;
}

// A member of `obj`, or null when `obj` is not an object or lacks it.
const kube::Json* Member(const kube::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The terminated state of a container status: the current state when it is
// terminated, else the last termination; null when neither.
const kube::Json* TerminatedState(const kube::Json& status) {
  // The current state is checked first, so a container terminated now wins over an earlier
  // termination recorded in lastState.
  for (std::string_view which : {"state", "lastState"}) {
    const kube::Json* state = Member(status, which);
    if (state == nullptr) continue;
    const kube::Json* t = Member(*state, "terminated");
    if (t != nullptr && t->is_object()) return t;
  }
  return nullptr;
}

// Reads the metadata of `r`/`name` the way the rest of the pass reads the
// kind: typed Secrets and registered unstructured kinds through the client
// (and so its cache), anything else the scheme does not know straight from
// the server.
support::Result<kube::ObjectMeta> ReadMeta(kube::Client& client, const kube::Resource& r, std::string_view ns,
                                           std::string_view name) {
  if (r == kube::Secret::GetResource()) {
    ASSIGN_OR_RETURN(kube::Secret s, client.Get<kube::Secret>(ns, name));
    return std::move(s.metadata);
  }
  // Only kinds registered as unstructured go through the client's generic Get; a kind the scheme
  // lacks or maps to another type falls to the raw API below.
  const kube::KindInfo* info = client.scheme().Find(r.Gvk());
  if (info != nullptr && info->type != nullptr && *info->type == typeid(kube::Unstructured)) {
    ASSIGN_OR_RETURN(kube::Unstructured u, client.Get(r.Gvk(), ns, name));
    return std::move(u.metadata);
  }
  ASSIGN_OR_RETURN(kube::Json j, client.api().Get(r, ns, name));
  const kube::Json* meta = Member(j, "metadata");
  if (meta == nullptr) return kube::ObjectMeta{};
  return kube::Decode<kube::ObjectMeta>(*meta);
}

}  // namespace

std::string TruncateUTF8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Walks whole runes and stops before the first invalid one or the first that would cross the
  // limit, e.g. "café" (5 bytes) with limit 4 gives "caf", since "é" needs bytes 4 and 5.
  std::size_t end = 0;
  while (end < text.size()) {
    const support::DecodedRune d = support::DecodeRune(text.substr(end));
    if (!d.valid || end + d.size > limit) break;
    end += d.size;
  }
  return std::string(text.substr(0, end));
}

std::optional<ReportedResult> ParseReportedResult(std::string_view text) {
  // Blank text, text that is not a JSON object, or a member of the wrong type all mean no report
  // rather than an error.
  if (support::TrimSpace(text).empty()) return std::nullopt;
  auto parsed = kube::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const kube::Json& j = *parsed;
  ReportedResult out;
  if (const kube::Json* r = Member(j, "result"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    out.result = r->get<std::string>();
  }
  if (const kube::Json* s = Member(j, "summary"); s != nullptr && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    out.summary = TruncateUTF8(s->get_ref<const std::string&>(), kMaxSummaryBytes);
  }
  // "at" is not used, but a report whose time is not a time is not a report.
  if (const kube::Json* at = Member(j, "at"); at != nullptr && !at->is_null()) {
    if (!at->is_string() || !support::ParseRFC3339(at->get_ref<const std::string&>())) return std::nullopt;
  }
  // An absent or null "result" leaves it empty, which fails this check, so a report must name
  // succeeded or failed.
  if (out.result != v1::kOutcomeSucceeded && out.result != v1::kOutcomeFailed) return std::nullopt;
  return out;
}

std::string FinishedReasonOf(std::string_view finish_message) {
  // With no colon find returns npos and the whole message is kept; e.g. " PodFailed: OOMKilled"
  // gives "PodFailed".
  const std::size_t colon = finish_message.find(':');
  return std::string(support::TrimSpace(finish_message.substr(0, colon)));
}

v1::SessionOutcome DecideOutcome(const OutcomeInputs& in, support::Clock::WallTime now) {
  v1::SessionOutcome out;
  out.exit_code = in.exit_code;
  out.finished_at.text = support::FormatRFC3339(now);
  if (in.report) out.summary = in.report->summary;

  auto set = [&](std::string_view result, std::string_view reason) {
    out.result = std::string(result);
    out.reason = std::string(reason);
  };
  // Precedence runs top to bottom: revocation, expiry, a reported result, an exit code, a finish
  // reason, a failure reason, deletion, and finally a failure with no reason.
  if (in.revoked) {
    set(v1::kOutcomeRevoked, kOutcomeReasonRevoked);
  } else if (in.expired) {
    set(v1::kOutcomeExpired, kOutcomeReasonTTLExpired);
  } else if (in.report) {
    set(in.report->result, kOutcomeReasonAgentReported);
  } else if (in.exit_code) {
    set(*in.exit_code == 0 ? v1::kOutcomeSucceeded : v1::kOutcomeFailed, kOutcomeReasonExitCode);
  } else if (!in.finish_reason.empty()) {
    set(in.finish_reason == kFinishReasonPodSucceeded ? v1::kOutcomeSucceeded : v1::kOutcomeFailed,
        in.finish_reason);
  } else if (!in.failure_reason.empty()) {
    set(v1::kOutcomeFailed, in.failure_reason);
  } else if (in.deleted) {
    set(v1::kOutcomeCancelled, kOutcomeReasonDeleted);
  } else {
    set(v1::kOutcomeFailed, "");
  }
  return out;
}

void SetOutcome(v1::AgentSession& session, OutcomeInputs in, support::Clock::WallTime now) {
  // An outcome already set is never replaced, so later passes cannot change how the session ended.
  if (session.status.outcome) return;
  if (!in.report) {
    const auto& ann = session.metadata.annotations;
    if (auto it = ann.find(std::string(v1::kAnnotationResult)); it != ann.end()) {
      // An annotation that does not parse as a valid report leaves report empty, and the
      // lower-ranked inputs decide.
      in.report = ParseReportedResult(it->second);
    }
  }
  session.status.outcome = DecideOutcome(in, now);
}

std::optional<std::int32_t> AgentExitCode(SessionEnv& env, const v1::AgentSession& session, const SandboxRef& ref) {
  kube::ListOptions opts;
  // Claim-mode pods are found by the claim UID label, direct-mode pods by the session label.
  if (ref.claim) {
    if (ref.claim_uid.empty()) return std::nullopt;
    opts.label_selector = std::string(kClaimUIDLabel) + "=" + ref.claim_uid;
  } else {
    opts.label_selector = std::string(v1::kLabelSession) + "=" + session.metadata.name;
  }
  auto list = env.api_reader->api().List(PodResource(), session.metadata.namespace_, opts);
  if (!list) {
    support::Log().WithName("agentsession").Info("cannot read sandbox pod for the exit code", "err",
                                                   list.error().message, "session",
                                                   session.metadata.namespace_ + "/" + session.metadata.name);
    // A failed read is logged and treated as no exit code, so the outcome falls back to other
    // inputs.
    return std::nullopt;
  }

  std::optional<std::int32_t> code;
  std::chrono::sys_seconds latest{};
  const kube::Json* items = Member(*list, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const kube::Json& pod : *items) {
    const kube::Json* status = Member(pod, "status");
    const kube::Json* containers = status != nullptr ? Member(*status, "containerStatuses") : nullptr;
    if (containers == nullptr || !containers->is_array()) continue;
    for (const kube::Json& c : *containers) {
      const kube::Json* name = Member(c, "name");
      if (name == nullptr || !name->is_string() || *name != "agent") continue;
      const kube::Json* term = TerminatedState(c);
      if (term == nullptr) continue;
      const kube::Json* exit = Member(*term, "exitCode");
      if (exit == nullptr || !exit->is_number_integer()) continue;
      const auto value = exit->get<std::int64_t>();
      // Codes outside the int32 range are skipped rather than narrowed.
      if (value < INT32_MIN || value > INT32_MAX) continue;
      // A missing or unparseable finishedAt stays at the epoch, so such a termination loses to any
      // dated one found later.
      std::chrono::sys_seconds finished{};
      if (const kube::Json* at = Member(*term, "finishedAt"); at != nullptr && at->is_string()) {
        if (auto t = support::ParseRFC3339(at->get_ref<const std::string&>())) finished = *t;
      }
      // The first usable code is always taken; after that a strictly later finish replaces it,
      // e.g. code 1 finished at 10:00 then code 0 at 10:05 yields 0, while equal times keep the
      // first.
      if (!code || finished > latest) {
        code = static_cast<std::int32_t>(value);
        latest = finished;
      }
    }
  }
  return code;
}

support::Status DeleteOwned(SessionEnv& env, const kube::Resource& r, const v1::AgentSession& session,
                            std::string_view name) {
  const std::string& ns = session.metadata.namespace_;
  // An empty name means the object shares the session's name.
  const std::string target = name.empty() ? session.metadata.name : std::string(name);
  auto meta = ReadMeta(*env.client, r, ns, target);
  if (!meta) {
    // A missing object, or a kind the server does not serve, counts as already deleted.
    if (kube::IsNotFound(meta.error()) || kube::IsNoMatch(meta.error())) return support::Ok();
    return support::Wrap(std::move(meta).error(), "read " + r.kind + " " + ns + "/" + target);
  }
  // Objects not labelled for this session are left alone, so a same-named object belonging to
  // something else survives.
  if (!LabelledForSession(*meta, session.metadata.name)) return support::Ok();
  kube::DeleteOptions opts;
  // Background propagation returns at once and lets the server remove dependents afterwards.
  opts.propagation = kube::PropagationPolicy::kBackground;
  auto res = env.client->api().Delete(r, ns, target, opts);
  if (!res && !kube::IsNotFound(res.error()) && !kube::IsNoMatch(res.error())) {
    return support::Wrap(std::move(res).error(), "delete " + r.kind + " " + ns + "/" + target);
  }
  return support::Ok();
}

support::Status Teardown(SessionEnv& env, const v1::AgentSession& session, bool keep_sandbox) {
  const std::string& name = session.metadata.name;
  // keep_sandbox spares the Sandbox and SandboxClaim; both Secrets are deleted in every case.
  if (!keep_sandbox) {
    const SandboxAPI& api = env.options->sandbox;
    RETURN_IF_ERROR(DeleteOwned(env, api.Sandbox(), session, name));
    RETURN_IF_ERROR(DeleteOwned(env, api.SandboxClaim(), session, name));
  }
  RETURN_IF_ERROR(DeleteOwned(env, kube::Secret::GetResource(), session, InputSecretName(name)));
  RETURN_IF_ERROR(DeleteOwned(env, kube::Secret::GetResource(), session, TokenSecretName(name)));
  return support::Ok();
}

support::Status Fail(SessionEnv& env, v1::AgentSession& session, std::string_view type, std::string_view reason,
                     std::string_view message) {
  const auto now = env.Now();
  auto& st = session.status;
  st.phase = std::string(v1::kPhaseFailed);
  st.message = std::string(message);
  const std::int64_t gen = session.metadata.generation;
  // Both the given condition and Ready are set false with the same reason and message.
  v1::SetCond(st.conditions, gen, type, false, reason, message, now);
  v1::SetCond(st.conditions, gen, v1::kConditionReady, false, reason, message, now);

  OutcomeInputs in;
  // A reason equal to the revoked reason sets revoked, which outranks failure_reason in
  // DecideOutcome; otherwise the failure reason names the outcome.
  in.revoked = reason == kOutcomeReasonRevoked;
  in.failure_reason = std::string(reason);
  SetOutcome(session, std::move(in), now);

  RecordEvent(env, session, kube::kEventTypeWarning, reason, "Fail", message);
  return Teardown(env, session, /*keep_sandbox=*/false);
}

support::Status Finalize(SessionEnv& env, v1::AgentSession& session, const FinalizeHooks& hooks) {
  // Without the cleanup finalizer there is nothing left to do.
  if (!session.metadata.HasFinalizer(v1::kFinalizerCleanup)) return support::Ok();
  const std::string key = session.metadata.namespace_ + "/" + session.metadata.name;

  const auto& phase = session.status.phase;
  // A session deleted before reaching Completed or Failed is recorded as cancelled, unless its
  // result annotation, which SetOutcome consults, says otherwise.
  if (!session.status.outcome && phase != v1::kPhaseCompleted && phase != v1::kPhaseFailed) {
    const v1::AgentSessionStatus previous = session.status;
    OutcomeInputs in;
    in.deleted = true;
    SetOutcome(session, std::move(in), env.Now());
    // Status is written before the metrics hook, which receives the previous status to compare
    // against.
    if (auto st = env.client->UpdateStatus(session); !st) {
      return support::Wrap(std::move(st).error(), "write status of AgentSession " + key);
    }
    if (hooks.record_metrics) hooks.record_metrics(session, previous);
  }

  if (hooks.report_usage) {
    const v1::AgentSessionStatus before = session.status;
    RETURN_IF_ERROR(hooks.report_usage(session));
    // The usage hook may change status; it is written only when it did.
    if (session.status != before) {
      if (auto st = env.client->UpdateStatus(session); !st) {
        return support::Wrap(std::move(st).error(), "write status of AgentSession " + key);
      }
    }
  }

  RETURN_IF_ERROR(Teardown(env, session, /*keep_sandbox=*/false));
  RETURN_IF_ERROR(
      DeleteOwned(env, NetworkPolicyResource(), session, NetworkPolicyName(session.metadata.name)));

  // The finalizer is removed only after every deletion succeeded, so a failed cleanup leaves the
  // session object in place.
  session.metadata.RemoveFinalizer(v1::kFinalizerCleanup);
  if (auto st = env.client->Update(session); !st) {
    return support::Wrap(std::move(st).error(), "remove finalizer of AgentSession " + key);
  }
  // forget runs only once the finalizer removal has been written.
  if (hooks.forget) hooks.forget(session);
  return support::Ok();
}

}  // namespace op::session
