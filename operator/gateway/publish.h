// File: publish.h
//
// What every controller that publishes a gateway document shares:
//
// - One trigger key per document: every event of a watched kind maps to the
//   one request {"", key}, so a pass always re-renders the whole document and
//   bursts of events collapse into one pass.
// - Filters: source kinds pass creates, deletes and generation changes
//   (kube::GenerationChangedPredicate); the controller's own ConfigMap and
//   Secret pass every event (OwnOutputPredicate), so a hand edit or deletion
//   of a published object triggers a pass that restores it.
// - PublishDocument / PublishSecret: create-or-update that writes nothing when
//   the object already holds what the pass wants.
// - SetupDocumentController: registers such a controller (one worker, the
//   reconcile measured by the metrics instrument) and enqueues its trigger key
//   once when it starts on the leader, so every document exists in its empty
//   form even before any source object does.
//
//   DocumentController spec{.name = "toolpolicy", .trigger_key = "__all__",
//                           .gateway_namespace = ns, .configmap = "tavrin-policies"};
//   spec.sources.push_back(kube::GroupVersionKind{...});
//   RETURN_IF_ERROR(SetupDocumentController(mgr, spec, metrics, reconcile));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/controller.h"
#include "kube/kinds.h"
#include "kube/manager.h"
#include "kube/typed_client.h"
#include "operator/metrics/metrics.h"
#include "support/result.h"

namespace op::gateway {

inline constexpr std::string_view kPoliciesConfigMap = "tavrin-policies";
inline constexpr std::string_view kPoliciesKey = "policies.json";
inline constexpr std::string_view kToolPolicyController = "toolpolicy";
inline constexpr std::string_view kToolPolicyTrigger = "__all__";

// Every event becomes the one request {"", key}.
kube::MapFunc TriggerMapping(std::string key);

// Passes every event of an object named one of `names` in namespace `ns`.
kube::Predicate OwnOutputPredicate(std::string ns, std::vector<std::string> names);

// Create-or-update of the ConfigMap `ns`/`name` holding `document` under
// `key`, with the managed-by and part-of labels. Other labels and data keys
// stay. Returns the ConfigMap as stored (or as read, when nothing changed).
support::Result<kube::ConfigMap> PublishDocument(kube::Client& client, std::string_view ns,
                                                 std::string_view name, std::string_view key,
                                                 std::string_view document);

// Create-or-update of the Opaque Secret `ns`/`name` whose data becomes exactly
// `credentials`, with the two labels.
support::Status PublishSecret(kube::Client& client, std::string_view ns, std::string_view name,
                              const std::map<std::string, std::string>& credentials);

// Records the size of a published ConfigMap (tavrin_rendered_configmap_bytes).
void ObserveConfigMapSize(const op::metrics::Metrics* metrics, const kube::ConfigMap& cm);

struct DocumentController {
  std::string name;         // controller name, also the instrument's label
  std::string trigger_key;  // "__all__", "__upstreams__", ...
  std::string gateway_namespace;
  std::string configmap;
  std::string secret;  // "" when the document has no credentials Secret
  // Source kinds, watched with the generation-changed filter.
  std::vector<kube::GroupVersionKind> sources;
  // Extra predicates per source kind (by index into `sources`), OR-ed with
  // the generation filter: an update passes when either lets it through.
  std::map<std::size_t, kube::Predicate> extra_source_filters;
  // Kinds whose creates and deletes alone trigger a pass (their counts feed
  // the statuses, their content does not feed the document).
  std::vector<kube::GroupVersionKind> lifecycle_sources;
};

using PassFunc = std::function<support::Result<kube::ReconcileResult>(const kube::Context&)>;

// Registers the controller with the manager: the source watches, the own
// output watches, one worker, the instrument around `pass`, and the trigger
// key enqueued once on start.
support::Status SetupDocumentController(kube::Manager& mgr, const DocumentController& spec,
                                        const op::metrics::Metrics* metrics, PassFunc pass);

}  // namespace op::gateway
