/*
 * Shared plumbing for controllers that render one document. The publishing helpers write a
 * labelled ConfigMap and Secret through CreateOrUpdate. SetupDocumentController maps every
 * relevant watch event to one fixed trigger request. Source kinds trigger on generation changes,
 * plus optional extra update filters. Lifecycle kinds trigger only on create and delete, and the
 * controller's own outputs on any event, so editing or deleting an output causes a re-render. One
 * reconcile runs at a time, and a pass is enqueued at start.
 */
#include "operator/gateway/publish.h"

#include <algorithm>

#include "api/v1alpha1/constants.h"
#include "kube/builder.h"
#include "kube/controllerutil.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;

void SetDocumentLabels(kube::ObjectMeta& meta) {
  meta.labels[std::string(v1::kLabelManagedBy)] = std::string(v1::kManagedByValue);
  meta.labels[std::string(v1::kLabelPartOf)] = std::string(v1::kPartOfValue);
}

// Whether any event of `meta` is one of the controller's own outputs.
bool IsOwnOutput(const kube::ObjectMeta& meta, const std::string& ns,
                 const std::vector<std::string>& names) {
  // Matches by exact namespace and name only; the kind is fixed by the watch that uses the
  // predicate.
  return meta.namespace_ == ns && std::find(names.begin(), names.end(), meta.name) != names.end();
}

}  // namespace

// Every event maps to the same request, with an empty namespace and name `key`, so all events
// collapse into one queued pass.
kube::MapFunc TriggerMapping(std::string key) {
  return [key = std::move(key)](const kube::CachedObject&) {
    return std::vector<kube::Request>{kube::Request{"", key}};
  };
}

kube::Predicate OwnOutputPredicate(std::string ns, std::vector<std::string> names) {
  auto match = [ns = std::move(ns), names = std::move(names)](const kube::CachedObject& o) {
    return o.meta != nullptr && IsOwnOutput(*o.meta, ns, names);
  };
  kube::Predicate p;
  p.create = match;
  p.del = match;
  // An update is judged by the new object alone.
  p.update = [match](const kube::CachedObject&, const kube::CachedObject& n) { return match(n); };
  return p;
}

support::Result<kube::ConfigMap> PublishDocument(kube::Client& client, std::string_view ns,
                                                 std::string_view name, std::string_view key,
                                                 std::string_view document) {
  kube::ConfigMap cm;
  cm.metadata.namespace_ = std::string(ns);
  cm.metadata.name = std::string(name);
  // The mutator sets the labels and the one key only, so other data keys already in the ConfigMap
  // are left as they are.
  RETURN_IF_ERROR(kube::CreateOrUpdate(client, cm, [&](kube::ConfigMap& cur) {
    SetDocumentLabels(cur.metadata);
    cur.data[std::string(key)] = std::string(document);
  }));
  return cm;
}

support::Status PublishSecret(kube::Client& client, std::string_view ns, std::string_view name,
                              const std::map<std::string, std::string>& credentials) {
  kube::Secret s;
  s.metadata.namespace_ = std::string(ns);
  s.metadata.name = std::string(name);
  RETURN_IF_ERROR(kube::CreateOrUpdate(client, s, [&](kube::Secret& cur) {
    SetDocumentLabels(cur.metadata);
    cur.type = "Opaque";
    // Data is replaced whole, so credentials of servers that are gone disappear, and string_data
    // is cleared so it cannot add values back.
    cur.data = credentials;
    cur.string_data.clear();
  }));
  return support::Ok();
}

void ObserveConfigMapSize(const op::metrics::Metrics* metrics, const kube::ConfigMap& cm) {
  if (metrics == nullptr) return;
  op::metrics::ObserveConfigMapSize(*metrics, cm.metadata.name, cm.data, cm.binary_data);
}

support::Status SetupDocumentController(kube::Manager& mgr, const DocumentController& spec,
                                        const op::metrics::Metrics* metrics, PassFunc pass) {
  kube::Builder b(mgr);
  b.Named(spec.name).WithMaxConcurrentReconciles(1);
  for (std::size_t i = 0; i < spec.sources.size(); ++i) {
    // An extra filter only widens updates: an update passes when either the generation check or
    // the extra one does, while create and delete stay those of GenerationChangedPredicate.
    kube::Predicate filter = kube::GenerationChangedPredicate();
    if (auto extra = spec.extra_source_filters.find(i); extra != spec.extra_source_filters.end()) {
      auto gen = filter.update;
      auto more = extra->second.update;
      filter.update = [gen, more](const kube::CachedObject& o, const kube::CachedObject& n) {
        return (gen && gen(o, n)) || (more && more(o, n));
      };
    }
    b.WatchesKind(spec.sources[i], TriggerMapping(spec.trigger_key), {filter});
  }
  for (const kube::GroupVersionKind& gvk : spec.lifecycle_sources) {
    kube::Predicate lifecycle;
    lifecycle.create = [](const kube::CachedObject&) { return true; };
    // Lifecycle kinds matter only for whether objects exist, so their updates never trigger a
    // pass.
    lifecycle.update = [](const kube::CachedObject&, const kube::CachedObject&) { return false; };
    lifecycle.del = [](const kube::CachedObject&) { return true; };
    b.WatchesKind(gvk, TriggerMapping(spec.trigger_key), {lifecycle});
  }
  std::vector<std::string> outputs{spec.configmap};
  b.Watches<kube::ConfigMap>(TriggerMapping(spec.trigger_key),
                             {OwnOutputPredicate(spec.gateway_namespace, outputs)});
  if (!spec.secret.empty()) {
    b.Watches<kube::Secret>(TriggerMapping(spec.trigger_key),
                            {OwnOutputPredicate(spec.gateway_namespace, {spec.secret})});
  }
  kube::ReconcileFunc reconcile = [pass = std::move(pass)](const kube::Context& ctx, const kube::Request&) {
    return pass(ctx);
  };
  // The reconcile is wrapped with instrumentation only when metrics are given.
  if (metrics != nullptr) reconcile = op::metrics::Instrument(*metrics, spec.name, std::move(reconcile));
  ASSIGN_OR_RETURN(std::shared_ptr<kube::Controller> ctl, b.Complete(std::move(reconcile)));
  // The document must exist from the first minute, also when no source
  // object does yet: one pass as soon as the caches have synced.
  ctl->EnqueueOnStart(kube::Request{"", spec.trigger_key});
  return support::Ok();
}

}  // namespace op::gateway
