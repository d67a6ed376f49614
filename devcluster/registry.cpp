// The registry of served resources: the built-in kinds with their
// per-kind facts (`Served`), and the resources CustomResourceDefinitions
// add and remove. New built-in kinds are added to `Builtins()`; what they
// do on write goes in kinds.cpp.
#include <algorithm>

#include "devcluster/engine_internal.h"

namespace devcluster {
namespace {

// Given to every built-in by Builtin and to every CRD version by InstallCrd. Namespace is the one
// kind below that replaces it, with a list lacking deletecollection.
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                            "watch"};

// Fills in the shared defaults from the kind: singular is the kind lowercased ("ConfigMap" gives
// "configmap"), list_kind is kind + "List", and coll is group + "/" + plural. The core group is
// empty, so pods get the coll "/pods". Callers then set the per-kind flags on the copy it returns.
Served Builtin(std::string group, std::string version, std::string plural, std::string kind, bool namespaced,
               std::vector<std::string> short_names, bool has_status) {
  Served s;
  s.info.resource = {group, version, plural, kind, namespaced};
  s.info.singular = kind;
  // The lambda takes unsigned char so that bytes above 0x7f never reach tolower as negative
  // values.
  std::transform(s.info.singular.begin(), s.info.singular.end(), s.info.singular.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  s.info.list_kind = kind + "List";
  s.info.short_names = std::move(short_names);
  s.info.verbs = kAllVerbs;
  s.info.has_status = has_status;
  s.info.schema = Json();
  s.coll = group + "/" + plural;
  return s;
}

}  // namespace

// Each entry starts from Builtin and has its per-kind flags set on the copy before push_back.
std::vector<Served> Builtins() {
  std::vector<Served> out;
  Served ns = Builtin("", "v1", "namespaces", "Namespace", false, {"ns"}, true);
  ns.is_namespace = true;
  ns.name_rule = NameRule::kLabel;
  ns.info.field_labels = {"status.phase"};
  // Replaces kAllVerbs: namespaces omit deletecollection.
  ns.info.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  out.push_back(ns);
  Served secret = Builtin("", "v1", "secrets", "Secret", true, {}, false);
  secret.is_secret = true;
  secret.info.field_labels = {"type"};
  out.push_back(secret);
  Served cm = Builtin("", "v1", "configmaps", "ConfigMap", true, {"cm"}, false);
  cm.is_configmap = true;
  out.push_back(cm);
  Served pod = Builtin("", "v1", "pods", "Pod", true, {"po"}, true);
  pod.returns_deleted_object = true;
  pod.is_pod = true;
  pod.tracks_generation = true;
  pod.info.categories = {"all"};
  pod.info.field_labels = {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
                           "status.phase", "status.podIP", "status.nominatedNodeName"};
  out.push_back(pod);
  out.push_back(Builtin("", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}, false));
  Served pvc = Builtin("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, true);
  pvc.is_pvc = true;
  out.push_back(pvc);
  Served svc = Builtin("", "v1", "services", "Service", true, {"svc"}, true);
  svc.info.categories = {"all"};
  svc.meta_update_passes = {MetaPass::kUpdate};
  out.push_back(svc);
  // Events: one store, two versions. PUT creates a missing event.
  Served ev = Builtin("", "v1", "events", "Event", true, {"ev"}, false);
  ev.info.field_labels = {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                          "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
                          "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"};
  ev.event_view = EventView::kCore;
  ev.create_on_update = true;
  ev.name_rule = NameRule::kPathSegment;
  // Overrides the single kUpdate pass that the other kinds set, leaving core events with none.
  ev.meta_update_passes = {};
  out.push_back(ev);
  Served np = Builtin("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, {"netpol"}, false);
  np.tracks_generation = true;
  out.push_back(np);
  out.push_back(Builtin("node.k8s.io", "v1", "runtimeclasses", "RuntimeClass", false, {}, false));
  Served lease = Builtin("coordination.k8s.io", "v1", "leases", "Lease", true, {}, false);
  lease.require_rv = true;
  lease.create_on_update = true;
  lease.meta_update_passes = {MetaPass::kUpdate};
  out.push_back(lease);
  Served ev2 = Builtin("events.k8s.io", "v1", "events", "Event", true, {"ev"}, false);
  ev2.info.field_labels = {"regarding.kind", "regarding.namespace", "regarding.name", "regarding.uid",
                           "regarding.apiVersion", "regarding.resourceVersion", "regarding.fieldPath",
                           "reason", "reportingController", "type"};
  ev2.event_view = EventView::kEventsV1;
  // Both Event versions use the core collection key "/events", so each version reads and writes
  // one set of objects.
  ev2.coll = ev.coll;
  ev2.storage = false;
  ev2.create_on_update = true;
  ev2.meta_update_passes = {MetaPass::kUpdate};
  out.push_back(ev2);
  Served crd = Builtin("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false,
                       {"crd", "crds"}, true);
  crd.is_crd = true;
  crd.require_rv = true;
  crd.tracks_generation = true;
  crd.info.categories = {"api-extensions"};
  crd.meta_update_passes = {MetaPass::kUpdate};
  out.push_back(crd);
  Served deploy = Builtin("apps", "v1", "deployments", "Deployment", true, {"deploy"}, true);
  deploy.tracks_generation = true;
  deploy.info.categories = {"all"};
  deploy.meta_update_passes = {MetaPass::kUpdate};
  out.push_back(deploy);
  return out;
}

// Stores one shared const copy under "group/version/plural" and under "group/version/kind".
// Registering the same key again replaces the pointer. colls[s.coll] default-constructs the
// collection only if it is absent, so kinds that share a coll, like the two Event versions, share
// one collection.
void Engine::Impl::Register(const Served& s) {
  auto p = std::make_shared<const Served>(s);
  const auto& r = s.info.resource;
  by_gvr[r.group + "/" + r.version + "/" + r.resource] = p;
  by_gvk[r.group + "/" + r.version + "/" + r.kind] = p;
  colls[s.coll];
}

// Returns nullptr when the group/version/plural is not registered.
ServedPtr Engine::Impl::Find(const kube::Resource& r) const {
  auto it = by_gvr.find(r.group + "/" + r.version + "/" + r.resource);
  return it == by_gvr.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// CRDs

support::Status Engine::Impl::CheckCrd(const Json& crd, std::vector<kube::StatusCause>& causes) const {
  // A missing or non-object spec or names is read as an empty object, so every check still runs.
  // Problems are added to causes rather than returned, and the Status is Ok in every case, so the
  // caller decides from causes.
  const Json spec = crd.contains("spec") && crd["spec"].is_object() ? crd["spec"] : Json::object();
  const std::string group = GetStr(spec, "group");
  const Json names = spec.contains("names") && spec["names"].is_object() ? spec["names"] : Json::object();
  const std::string plural = GetStr(names, "plural");
  const std::string kind = GetStr(names, "kind");
  if (group.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.group"});
  if (plural.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.names.plural"});
  if (kind.empty()) causes.push_back({"FieldValueRequired", "Required value", "spec.names.kind"});
  const std::string scope = GetStr(spec, "scope");
  // An empty or missing scope also fails here, since it matches neither value.
  if (scope != "Namespaced" && scope != "Cluster") {
    causes.push_back({"FieldValueNotSupported",
                      "Unsupported value: " + Text(Json(scope)) + ": supported values: \"Cluster\", \"Namespaced\"",
                      "spec.scope"});
  }
  const std::string name = GetStr(Meta(crd), "name");
  // Checked only when group and plural are both set, so a missing value is reported once, as
  // Required. With plural "widgets" and group "example.com", the name must be
  // "widgets.example.com".
  if (!group.empty() && !plural.empty() && name != plural + "." + group) {
    causes.push_back({"FieldValueInvalid", "Invalid value: " + Text(Json(name)) + ": must be spec.names.plural+\".\"+spec.group",
                      "metadata.name"});
  }
  auto versions = spec.find("versions");
  if (versions == spec.end() || !versions->is_array() || versions->empty()) {
    causes.push_back({"FieldValueRequired", "Required value", "spec.versions"});
  } else {
    // Counts the versions marked storage; an entry without a name adds a cause and is not counted.
    // Two storage versions produce "Invalid value: 2".
    int storage = 0;
    for (const Json& v : *versions) {
      if (!v.is_object() || GetStr(v, "name").empty()) {
        causes.push_back({"FieldValueRequired", "Required value", "spec.versions.name"});
        continue;
      }
      if (BoolAt(v, "storage", false)) ++storage;
    }
    if (storage != 1) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + std::to_string(storage) + ": must have exactly one version marked as storage version",
                        "spec.versions"});
    }
  }
  return support::Ok();
}

// First unregisters every version this CRD installed before, so an update that drops or unserves a
// version removes it. colls is not touched here, so existing objects are kept. Then each served
// version is registered again from the new spec.
void Engine::Impl::InstallCrd(const Json& crd) {
  const std::string name = GetStr(Meta(crd), "name");
  for (const std::string& k : crd_keys[name]) {
    auto it = by_gvr.find(k);
    if (it != by_gvr.end()) {
      const auto& r = it->second->info.resource;
      by_gvk.erase(r.group + "/" + r.version + "/" + r.kind);
      by_gvr.erase(it);
    }
  }
  crd_keys[name].clear();
  const Json& spec = crd["spec"];
  const Json& names = spec["names"];
  const std::string group = GetStr(spec, "group");
  for (const Json& v : spec["versions"]) {
    // served defaults to true when the field is absent.
    if (!BoolAt(v, "served", true)) continue;
    Served s;
    s.info.resource = {group, GetStr(v, "name"), GetStr(names, "plural"), GetStr(names, "kind"),
                       GetStr(spec, "scope") == "Namespaced"};
    s.info.singular = GetStr(names, "singular");
    if (s.info.singular.empty()) {
      s.info.singular = s.info.resource.kind;
      std::transform(s.info.singular.begin(), s.info.singular.end(), s.info.singular.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    s.info.list_kind = GetStr(names, "listKind");
    if (s.info.list_kind.empty()) s.info.list_kind = s.info.resource.kind + "List";
    // One loop fills both lists, picking the target list by name; entries that are not strings are
    // skipped.
    for (const char* f : {"shortNames", "categories"}) {
      if (auto a = names.find(f); a != names.end() && a->is_array()) {
        for (const Json& e : *a) {
          if (!e.is_string()) continue;
          (std::string_view(f) == "shortNames" ? s.info.short_names : s.info.categories).push_back(e.get<std::string>());
        }
      }
    }
    s.info.verbs = kAllVerbs;
    s.info.custom = true;
    // Only the presence of a status entry matters; its contents are not read.
    if (auto sub = v.find("subresources"); sub != v.end() && sub->is_object() && sub->contains("status")) {
      s.info.has_status = true;
    }
    if (auto cols = v.find("additionalPrinterColumns"); cols != v.end() && cols->is_array()) {
      for (const Json& c : *cols) {
        PrinterColumn pc;
        pc.name = GetStr(c, "name");
        pc.type = GetStr(c, "type");
        pc.format = GetStr(c, "format");
        pc.description = GetStr(c, "description");
        pc.json_path = GetStr(c, "jsonPath");
        pc.priority = static_cast<int>(IntAt(c, "priority", 0));
        s.info.printer_columns.push_back(std::move(pc));
      }
    }
    // The schema is copied only when openAPIV3Schema is present.
    if (auto sch = v.find("schema"); sch != v.end() && sch->is_object()) {
      if (auto o = sch->find("openAPIV3Schema"); o != sch->end()) s.info.schema = *o;
    }
    // Every version of one CRD gets the same coll, group + "/" + plural, so all versions share one
    // collection of objects.
    s.coll = group + "/" + s.info.resource.resource;
    s.require_rv = true;
    s.tracks_generation = true;
    s.meta_update_passes = {MetaPass::kUpdate};
    Register(s);
    const auto& r = s.info.resource;
    crd_keys[name].push_back(r.group + "/" + r.version + "/" + r.resource);
    // by_coll records the storage version's Served for the collection; crd_keys[name].back() is
    // the key Register has just written.
    if (BoolAt(v, "storage", false)) by_coll[s.coll] = by_gvr[crd_keys[name].back()];
  }
  // Lets RegistryGeneration callers see that the set of served resources changed.
  registry_generation.fetch_add(1);
}

// Does nothing for a name that InstallCrd never recorded.
void Engine::Impl::DropCrd(const std::string& name) {
  auto keys = crd_keys.find(name);
  if (keys == crd_keys.end()) return;
  std::string coll;
  for (const std::string& k : keys->second) {
    auto it = by_gvr.find(k);
    if (it == by_gvr.end()) continue;
    // Every version of one CRD shares a coll, so keeping the last one found is enough.
    coll = it->second->coll;
    const auto& r = it->second->info.resource;
    by_gvk.erase(r.group + "/" + r.version + "/" + r.kind);
    by_gvr.erase(it);
  }
  crd_keys.erase(keys);
  if (!coll.empty()) {
    // Deleting the definition deletes every object of it.
    auto served = by_coll[coll];
    Collection& c = colls[coll];
    std::vector<std::pair<std::string, Json>> gone;
    // Copies the objects out first, because the loop below erases from c.objects and must not
    // iterate it at the same time.
    for (const auto& [key, st] : c.objects) gone.emplace_back(key, *st.obj);
    for (auto& [key, obj] : gone) {
      // Each deleted object gets its own fresh resourceVersion, in order: starting from rv 10,
      // three objects are emitted as DELETED at 11, 12 and 13.
      const std::uint64_t v = ++rv;
      auto shared = std::make_shared<const Json>(WithRv(std::move(obj), v));
      c.objects.erase(key);
      uids.erase(GetStr(Meta(*shared), "uid"));
      Emit(coll, c, "DELETED", shared, nullptr, v);
    }
    // Called only after every DELETED event has been passed to Emit, and the list is then cleared.
    for (auto& w : c.watchers) w->EndAfterQueued();
    c.watchers.clear();
    // Removing both entries means a later CRD with the same group and plural starts from an empty
    // collection.
    by_coll.erase(coll);
    colls.erase(coll);
  }
  registry_generation.fetch_add(1);
}

std::vector<ResourceInfo> Engine::Resources() const {
  // Takes mu, so the returned copies reflect the registry at one moment.
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<ResourceInfo> out;
  for (const auto& [k, s] : impl_->by_gvr) out.push_back(s->info);
  return out;
}

std::optional<ResourceInfo> Engine::Lookup(std::string_view group, std::string_view version,
                                           std::string_view plural) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Built as the same "group/version/plural" key that Register stores.
  auto it = impl_->by_gvr.find(std::string(group) + "/" + std::string(version) + "/" + std::string(plural));
  if (it == impl_->by_gvr.end()) return std::nullopt;
  return it->second->info;
}

std::optional<ResourceInfo> Engine::LookupKind(std::string_view group, std::string_view version,
                                               std::string_view kind) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Built as the same "group/version/kind" key that Register stores, so two versions of one kind
  // are separate entries.
  auto it = impl_->by_gvk.find(std::string(group) + "/" + std::string(version) + "/" + std::string(kind));
  if (it == impl_->by_gvk.end()) return std::nullopt;
  return it->second->info;
}

// Read with no lock, since the counter is atomic; InstallCrd and DropCrd each add one.
std::uint64_t Engine::RegistryGeneration() const { return impl_->registry_generation.load(); }

}  // namespace devcluster
