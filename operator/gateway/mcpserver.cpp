#include "operator/gateway/mcpserver.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/errors.h"
#include "operator/compliance/reconcilers.h"
#include "operator/gateway/publish.h"
#include "support/format.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using Json = nlohmann::json;

constexpr std::string_view kCondSovereignty = "SovereigntyCompliant";
constexpr std::string_view kCondPinned = "Pinned";

std::string KeyOf(const kube::ObjectMeta& m) { return m.namespace_ + "/" + m.name; }

// SetCond for any status value, "Unknown" included.
void SetCondStatus(std::vector<v1::Condition>& conds, std::int64_t gen, std::string_view type,
                   std::string_view status, std::string_view reason, std::string_view message,
                   std::chrono::system_clock::time_point now) {
  if (status == v1::kConditionTrue || status == v1::kConditionFalse) {
    v1::SetCond(conds, gen, type, status == v1::kConditionTrue, reason, message, now);
    return;
  }
  // Through SetCond for the message limit and the position, then the status.
  const v1::Condition* old = v1::FindCond(conds, type);
  const bool transition = old == nullptr || old->status != status;
  const std::string kept_time = old != nullptr ? old->last_transition_time.text : "";
  v1::SetCond(conds, gen, type, false, reason, message, now);
  for (v1::Condition& c : conds) {
    if (c.type != type) continue;
    c.status = std::string(status);
    c.last_transition_time.text = transition ? support::FormatRFC3339(now) : kept_time;
  }
}

// An integer member, or an error when it is present with another type.
support::Status ReadInt(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return support::Ok();
  if (!it->is_number_integer()) return support::Fail(std::string(key) + ": not an integer");
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                                  std::numeric_limits<std::int64_t>::max())) {
    return support::Fail(std::string(key) + ": out of range");
  }
  out = it->get<std::int64_t>();
  return support::Ok();
}

}  // namespace

support::Result<ToolPinReport> ParseToolPinReport(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return support::Fail("not valid JSON");
  ToolPinReport r;
  if (j.is_null()) return r;
  if (!j.is_object()) return support::Fail("not a JSON object");
  RETURN_IF_ERROR(ReadInt(j, "observedTools", r.observed_tools));
  RETURN_IF_ERROR(ReadInt(j, "unpinnedTools", r.unpinned_tools));
  RETURN_IF_ERROR(ReadInt(j, "unobservedTools", r.unobserved_tools));
  if (auto it = j.find("pinned"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return support::Fail("pinned: not a bool");
    r.pinned = it->get<bool>();
  }
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return support::Fail("mode: not a string");
    r.mode = it->get<std::string>();
  }
  if (auto it = j.find("driftedTools"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return support::Fail("driftedTools: not a list");
    for (const Json& e : *it) {
      if (!e.is_string()) return support::Fail("driftedTools: not a list of strings");
      r.drifted_tools.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("updatedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return support::Fail("updatedAt: not a string");
    auto t = support::ParseRFC3339(it->get<std::string>());
    if (!t) return support::Fail("updatedAt: " + t.error().message);
    // The zero time (year 1) means the gateway did not say.
    if (*t != support::ParseRFC3339("0001-01-01T00:00:00Z").value_or(std::chrono::sys_seconds{})) r.updated_at = *t;
  }
  return r;
}

kube::Predicate ToolPinsChangedPredicate() {
  kube::Predicate p;
  p.create = [](const kube::CachedObject&) { return false; };
  p.del = [](const kube::CachedObject&) { return false; };
  p.update = [](const kube::CachedObject& o, const kube::CachedObject& n) {
    auto value = [](const kube::CachedObject& obj) -> std::string {
      if (obj.meta == nullptr) return "";
      auto it = obj.meta->annotations.find(std::string(v1::kAnnotationToolPins));
      return it == obj.meta->annotations.end() ? "" : it->second;
    };
    return value(o) != value(n);
  };
  return p;
}

void ApplyPinStatus(v1::MCPServer& server, std::chrono::system_clock::time_point now) {
  v1::MCPServerStatus& st = server.status;
  const std::int64_t gen = server.metadata.generation;
  auto ann = server.metadata.annotations.find(std::string(v1::kAnnotationToolPins));
  if (ann == server.metadata.annotations.end()) {
    st.observed_tools = 0;
    st.drifted_tools.clear();
    st.last_seen.reset();
    if (server.spec.tool_pins) {
      SetCondStatus(st.conditions, gen, kCondPinned, v1::kConditionUnknown, "AwaitingGateway",
                    "no pin status reported by the gateway yet (list the server's tools through the gateway)", now);
    } else {
      v1::RemoveCond(st.conditions, kCondPinned);
    }
    return;
  }
  auto report = ParseToolPinReport(ann->second);
  if (!report) {
    SetCondStatus(st.conditions, gen, kCondPinned, v1::kConditionUnknown, "InvalidReport",
                  "annotation tavrin.internal/tool-pins is not valid JSON", now);
    return;
  }
  const ToolPinReport& r = *report;
  st.observed_tools = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.observed_tools, 0, kMaxObservedTools));
  st.drifted_tools.assign(r.drifted_tools.begin(),
                          r.drifted_tools.begin() +
                              static_cast<std::ptrdiff_t>(std::min(r.drifted_tools.size(), kMaxDriftedTools)));
  if (r.updated_at) st.last_seen = v1::Time{support::FormatRFC3339(*r.updated_at)};

  if (!r.pinned) {
    v1::SetCond(st.conditions, gen, kCondPinned, false, "NotPinned",
                "no toolPins apply (spec.toolPins or ToolPolicy toolPins); " + std::to_string(r.observed_tools) +
                    " tool(s) observed",
                now);
  } else if (!st.drifted_tools.empty()) {
    v1::SetCond(st.conditions, gen, kCondPinned, false, "Drifted",
                std::to_string(st.drifted_tools.size()) + " tool definition(s) differ from their pins (mode " +
                    r.mode + "): " + support::Join(st.drifted_tools, ", "),
                now);
  } else {
    std::string msg = std::to_string(r.observed_tools - r.unpinned_tools) +
                      " observed tool(s) match their pins (mode " + r.mode + ")";
    if (r.unpinned_tools >= 1) msg += "; " + std::to_string(r.unpinned_tools) + " tool(s) have no pin";
    if (r.unobserved_tools > 0) msg += "; " + std::to_string(r.unobserved_tools) + " pinned tool(s) not seen yet";
    v1::SetCond(st.conditions, gen, kCondPinned, true, "Verified", msg, now);
  }
}

void ApplyServerStatus(v1::MCPServer& server, const ServerOutcome& outcome,
                       std::chrono::system_clock::time_point now) {
  v1::MCPServerStatus& st = server.status;
  const std::int64_t gen = server.metadata.generation;
  st.observed_generation = gen;
  st.gateway_key = outcome.published ? KeyOf(server.metadata) : "";
  v1::SetCond(st.conditions, gen, v1::kConditionReady, outcome.published, outcome.reason, outcome.message, now);

  if (!outcome.policy_present) {
    v1::SetCond(st.conditions, gen, kCondSovereignty, true, "NoPolicy", "no SovereigntyPolicy", now);
  } else if (!outcome.sovereignty_violations.empty()) {
    v1::SetCond(st.conditions, gen, kCondSovereignty, false, "SovereigntyViolation",
                support::Join(outcome.sovereignty_violations, "; "), now);
  } else if (outcome.reason == kReasonInvalidSpec || outcome.reason == kReasonSharingNotPermitted ||
             outcome.reason == kReasonReservedName) {
    v1::SetCond(st.conditions, gen, kCondSovereignty, false, "NotEvaluated", "spec not published: " + outcome.reason,
                now);
  } else {
    v1::SetCond(st.conditions, gen, kCondSovereignty, true, "Compliant",
                "url, token URL and jurisdiction comply with the SovereigntyPolicy", now);
  }
  ApplyPinStatus(server, now);
}

support::Result<kube::ReconcileResult> MCPServerReconciler::Reconcile(const kube::Request&) {
  ASSIGN_OR_RETURN(std::vector<v1::MCPServer> servers, client->List<v1::MCPServer>());
  ASSIGN_OR_RETURN(std::vector<v1::Agent> agents, client->List<v1::Agent>());
  ASSIGN_OR_RETURN(std::optional<v1::SovereigntyPolicy> policy, op::compliance::GetSovereigntyPolicy(*client));
  kube::Client& reader = api_reader != nullptr ? *api_reader : *client;
  ASSIGN_OR_RETURN(UpstreamsResult rendered, RenderUpstreams(servers, agents, policy ? &policy->spec : nullptr,
                                                             reader, shared_namespaces));
  if (!rendered.skipped.empty()) {
    support::Log()
        .WithName(std::string(kMCPServerController))
        .Info("agent tool bindings not published to the gateway registry", "skipped", rendered.skipped);
  }

  // The Secret first: the document refers to its keys.
  RETURN_IF_ERROR(PublishSecret(*client, gateway_namespace, kUpstreamCredentialsSecret, rendered.credentials));
  ASSIGN_OR_RETURN(kube::ConfigMap cm, PublishDocument(*client, gateway_namespace, kUpstreamsConfigMap,
                                                       kUpstreamsKey, rendered.data));
  ObserveConfigMapSize(metrics, cm);

  const auto now = support::ClockOr(clock).Now();
  for (v1::MCPServer& s : servers) {
    if (s.metadata.IsDeleting()) continue;
    auto outcome = rendered.outcomes.find(KeyOf(s.metadata));
    if (outcome == rendered.outcomes.end()) continue;
    const v1::MCPServerStatus before = s.status;
    ApplyServerStatus(s, outcome->second, now);
    if (s.status == before) continue;
    if (support::Status st = client->UpdateStatus(s); !st) {
      if (kube::IsNotFound(st.error())) continue;  // deleted since the list
      return support::Wrap(std::move(st).error(), "update status of MCPServer " + KeyOf(s.metadata));
    }
  }
  return kube::ReconcileResult::Requeue(resync > std::chrono::nanoseconds::zero() ? resync
                                                                                   : kDefaultCredentialResync);
}

support::Status MCPServerReconciler::SetupWithManager(kube::Manager& mgr) {
  DocumentController spec;
  spec.name = std::string(kMCPServerController);
  spec.trigger_key = std::string(kUpstreamsTrigger);
  spec.gateway_namespace = gateway_namespace;
  spec.configmap = std::string(kUpstreamsConfigMap);
  spec.secret = std::string(kUpstreamCredentialsSecret);
  spec.sources.push_back(v1::MCPServer::GetResource().Gvk());
  spec.sources.push_back(v1::Agent::GetResource().Gvk());
  spec.sources.push_back(v1::SovereigntyPolicy::GetResource().Gvk());
  // The gateway's tool-pin report lives in an annotation (no generation bump).
  spec.extra_source_filters[0] = ToolPinsChangedPredicate();
  return SetupDocumentController(mgr, spec, metrics,
                                 [this](const kube::Context&) { return Reconcile(kube::Request{}); });
}

}  // namespace op::gateway
