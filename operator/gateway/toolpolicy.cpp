/*
 * Renders every ToolPolicy into one JSON document {"policies":[...]} in the gateway's policies
 * ConfigMap and marks each policy Ready or InvalidPolicy. RenderToolPolicies sorts the policies by
 * namespace and name, builds each record with PolicyRecord and RuleRecord, and encodes it with
 * HTML escaping and insertion key order. Each record is then parsed back with policy::Parse;
 * records that fail are left out and their message is stored under "<namespace>/<name>". Reconcile
 * publishes first, then writes statuses, continues past failed writes, and waits for the next
 * watch event instead of requeuing.
 */
#include "operator/gateway/toolpolicy.h"

#include <algorithm>
#include <optional>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/conditions.h"
#include "kube/errors.h"
#include "operator/gateway/publish.h"
#include "pkg/policy/policy.h"
#include "support/docjson.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using OJson = nlohmann::ordered_json;

// Empty lists and strings are omitted, so an unset field and an empty one encode the same way.
void PutList(OJson& out, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) out[key] = v;
}
void PutString(OJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
// A map as an object with its members in byte order of the keys.
OJson SortedMap(const std::map<std::string, std::string>& m) {
  OJson out = OJson::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map iterates in byte order
  return out;
}

// Key order follows insertion because ordered_json keeps it, so an unchanged rule encodes to the
// same bytes. A zero maxCallsPerMinute is omitted.
OJson RuleRecord(const v1::ToolPolicyRule& r) {
  OJson out = OJson::object();
  out["name"] = r.name;
  PutList(out, "servers", r.servers);
  PutList(out, "tools", r.tools);
  out["action"] = r.action;
  if (!r.arg_match.empty()) out["argMatch"] = SortedMap(r.arg_match);
  if (r.max_calls_per_minute != 0) out["maxCallsPerMinute"] = r.max_calls_per_minute;
  PutString(out, "reason", r.reason);
  // A set but empty principals block still encodes as "principals":{}, which differs from leaving
  // it unset.
  if (r.principals) {
    OJson p = OJson::object();
    PutList(p, "users", r.principals->users);
    PutList(p, "groups", r.principals->groups);
    PutList(p, "notUsers", r.principals->not_users);
    PutList(p, "notGroups", r.principals->not_groups);
    out["principals"] = std::move(p);
  }
  PutList(out, "scopes", r.scopes);
  if (!r.when.empty()) {
    OJson when = OJson::array();
    for (const auto& c : r.when) {
      OJson cj = OJson::object();
      // arg and op are always written. value and values appear only when non-empty.
      cj["arg"] = c.arg;
      cj["op"] = c.op;
      PutString(cj, "value", c.value);
      PutList(cj, "values", c.values);
      when.push_back(std::move(cj));
    }
    out["when"] = std::move(when);
  }
  if (r.schedule) {
    OJson s = OJson::object();
    PutString(s, "timezone", r.schedule->timezone);
    PutList(s, "windows", r.schedule->windows);
    PutList(s, "exceptWindows", r.schedule->except_windows);
    out["schedule"] = std::move(s);
  }
  if (r.session_taints) {
    OJson t = OJson::object();
    PutList(t, "any", r.session_taints->any);
    PutList(t, "all", r.session_taints->all);
    out["sessionTaints"] = std::move(t);
  }
  PutList(out, "sinks", r.sinks);
  if (r.approval) {
    OJson a = OJson::object();
    // A zero minApprovers is omitted, like the other empty approval fields.
    if (r.approval->min_approvers != 0) a["minApprovers"] = r.approval->min_approvers;
    PutList(a, "approverGroups", r.approval->approver_groups);
    PutString(a, "userConfirmation", r.approval->user_confirmation);
    out["approval"] = std::move(a);
  }
  return out;
}

OJson PolicyRecord(const v1::ToolPolicy& p) {
  const v1::ToolPolicySpec& s = p.spec;
  OJson out = OJson::object();
  out["name"] = p.metadata.name;
  out["namespace"] = p.metadata.namespace_;
  PutList(out, "agents", s.agents);
  // An unset defaultAction is published explicitly as "deny".
  out["defaultAction"] = s.default_action.empty() ? std::string("deny") : s.default_action;
  if (!s.rules.empty()) {
    OJson rules = OJson::array();
    for (const auto& r : s.rules) rules.push_back(RuleRecord(r));
    out["rules"] = std::move(rules);
  }
  PutString(out, "enforcement", s.enforcement);
  PutString(out, "dryRunFallback", s.dry_run_fallback);
  if (!s.tool_labels.empty()) {
    OJson labels = OJson::array();
    for (const auto& l : s.tool_labels) {
      OJson lj = OJson::object();
      PutList(lj, "servers", l.servers);
      PutList(lj, "tools", l.tools);
      PutList(lj, "taints", l.taints);
      PutList(lj, "sinks", l.sinks);
      PutList(lj, "clearTaints", l.clear_taints);
      labels.push_back(std::move(lj));
    }
    out["toolLabels"] = std::move(labels);
  }
  if (!s.tool_pins.empty()) {
    OJson pins = OJson::array();
    for (const auto& t : s.tool_pins) {
      OJson tj = OJson::object();
      tj["server"] = t.server;
      PutString(tj, "mode", t.mode);
      PutString(tj, "onChange", t.on_change);
      // allowUnpinned is written only when true.
      if (t.allow_unpinned) tj["allowUnpinned"] = true;
      if (!t.pins.empty()) tj["pins"] = SortedMap(t.pins);
      pins.push_back(std::move(tj));
    }
    out["toolPins"] = std::move(pins);
  }
  PutString(out, "cedar", s.cedar);
  return out;
}

std::string KeyOf(const kube::ObjectMeta& m) { return m.namespace_ + "/" + m.name; }

// HTML-sensitive characters are escaped, and key sorting is off so the insertion order built above
// is kept.
constexpr support::DocJsonOptions kHtmlSafe{.escape_html = true, .sort_keys = false};

}  // namespace

support::Result<RenderedPolicies> RenderToolPolicies(const std::vector<v1::ToolPolicy>& policies) {
  std::vector<const v1::ToolPolicy*> sorted;
  sorted.reserve(policies.size());
  for (const auto& p : policies) sorted.push_back(&p);
  // Pointers are sorted, not copies, by namespace then name, so "a/z" precedes "b/a" and the
  // output does not depend on list order.
  std::sort(sorted.begin(), sorted.end(), [](const v1::ToolPolicy* a, const v1::ToolPolicy* b) {
    if (a->metadata.namespace_ != b->metadata.namespace_) return a->metadata.namespace_ < b->metadata.namespace_;
    return a->metadata.name < b->metadata.name;
  });

  RenderedPolicies out;
  std::string doc = "{\"policies\":[";
  bool first = true;
  for (const v1::ToolPolicy* p : sorted) {
    // Policies being deleted enter neither the document nor `errors`.
    if (p->metadata.IsDeleting()) continue;
    // Each record is checked alone, exactly as the gateway will read it.
    ASSIGN_OR_RETURN(std::string record, support::EncodeDocument(PolicyRecord(*p), kHtmlSafe));
    if (auto parsed = policy::Parse(record); !parsed) {
      out.errors[KeyOf(p->metadata)] = parsed.error().message;
      continue;
    }
    // Records are joined with commas, and `first` keeps a comma off the front. With none left the
    // document is {"policies":[]}.
    if (!first) doc.push_back(',');
    first = false;
    doc += record;
  }
  doc += "]}";
  out.document = std::move(doc);
  return out;
}

support::Result<kube::ReconcileResult> ToolPolicyReconciler::Reconcile(const kube::Request&) {
  ASSIGN_OR_RETURN(std::vector<v1::ToolPolicy> policies, client->List<v1::ToolPolicy>());
  ASSIGN_OR_RETURN(RenderedPolicies rendered, RenderToolPolicies(policies));
  ASSIGN_OR_RETURN(kube::ConfigMap cm, PublishDocument(*client, gateway_namespace, kPoliciesConfigMap,
                                                       kPoliciesKey, rendered.document));
  ObserveConfigMapSize(metrics, cm);

  const auto now_time = support::ClockOr(clock).Now();
  const std::string published = "aggregated into " + gateway_namespace + "/" + std::string(kPoliciesConfigMap);
  // One refused status write must not cost the policies after it theirs:
  // every policy is written, and the first failure is returned at the end.
  std::optional<support::Error> first_error;
  for (v1::ToolPolicy& p : policies) {
    auto err = rendered.errors.find(KeyOf(p.metadata));
    const bool ok = err == rendered.errors.end();
    const std::int64_t gen = p.metadata.generation;
    // Skips the write when the generation is already observed and Ready's truth matches the
    // render. A message change alone at the same generation is not rewritten.
    if (p.status.observed_generation == gen && v1::IsCondTrue(p.status.conditions, "Ready") == ok) continue;
    p.status.observed_generation = gen;
    if (ok) {
      v1::SetCond(p.status.conditions, gen, "Ready", true, "Published", published, now_time);
    } else {
      // The InvalidPolicy message carries the parser's error after "not published: ".
      v1::SetCond(p.status.conditions, gen, "Ready", false, "InvalidPolicy", "not published: " + err->second,
                  now_time);
    }
    if (support::Status st = client->UpdateStatus(p); !st) {
      if (kube::IsNotFound(st.error())) continue;  // deleted since the list
      if (!first_error) {
        first_error = support::Wrap(std::move(st).error(), "update status of tool policy " + KeyOf(p.metadata));
      }
    }
  }
  // The first failure is returned only after every policy has had its write, so the pass is
  // retried.
  if (first_error) return support::Fail(std::move(*first_error));
  // No timed requeue: the next pass comes from a watch event.
  return kube::ReconcileResult::AwaitChange();
}

support::Status ToolPolicyReconciler::SetupWithManager(kube::Manager& mgr) {
  DocumentController spec;
  spec.name = std::string(kToolPolicyController);
  spec.trigger_key = std::string(kToolPolicyTrigger);
  spec.gateway_namespace = gateway_namespace;
  spec.configmap = std::string(kPoliciesConfigMap);
  // ToolPolicy is the only source kind, and no credentials Secret is set.
  spec.sources.push_back(v1::ToolPolicy::GetResource().Gvk());
  return SetupDocumentController(mgr, spec, metrics,
                                 [this](const kube::Context&) { return Reconcile(kube::Request{}); });
}

}  // namespace op::gateway
