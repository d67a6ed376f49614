// Per-kind hooks of the write pipeline: what each kind's objects get and
// must satisfy before they are stored (Secret data, Namespace defaults,
// custom-resource schemas, CRD status, events' two views, size limits, the
// metadata every kind shares), with the server's error for each refusal.
#include <algorithm>

#include "devcluster/codec.h"
#include "devcluster/engine_internal.h"
#include "devcluster/limits.h"
#include "devcluster/objectmeta.h"
#include "devcluster/pods.h"
#include "devcluster/schema.h"
#include "support/base64.h"

namespace devcluster {

// A real server's etcd refuses requests beyond its size limits; the key is
// the one the server stores the object under.
std::optional<ApiStatus> Engine::Impl::TooLargeToStore(const Served& s, const std::string& key, const Json& obj,
                                                       bool update) {
  std::string etcd_key = "/registry/";
  if (s.info.custom || s.is_crd) etcd_key += s.info.resource.group + "/";
  etcd_key += s.info.resource.resource + "/" + key;
  return StorageLimitStatus(etcd_key, obj, s.info.custom ? StorageEncoding::kJson : StorageEncoding::kProtobuf,
                            update);
}

// Fields a body had that its type does not: an error under
// fieldValidation=Strict, else warnings (none under Ignore).
std::optional<ApiStatus> Engine::Impl::UnknownFields(const Served& s, const std::vector<std::string>& unknown,
                                                     const WriteOptions& opts, std::vector<std::string>* warnings) {
  if (unknown.empty()) return std::nullopt;
  if (opts.field_validation == "Strict") {
    std::string msg = s.info.resource.kind + " in version \"" + s.info.resource.version + "\" cannot be handled as a " +
                      s.info.resource.kind + ": strict decoding error: ";
    for (std::size_t i = 0; i < unknown.size(); ++i) msg += (i ? ", " : "") + ("unknown field \"" + unknown[i] + "\"");
    return BadRequest(msg);
  }
  if (opts.field_validation != "Ignore") {
    for (const std::string& f : unknown) warnings->push_back("unknown field \"" + f + "\"");
  }
  return std::nullopt;
}

namespace {

// A body the server's decoder refuses (e.g. a malformed quantity).
ApiStatus CannotDecode(const Served& s, const std::string& why) {
  return BadRequest(s.info.resource.kind + " in version \"" + s.info.resource.version + "\" cannot be handled as a " +
                    s.info.resource.kind + ": " + why);
}

// A claim as decoding defaults it: volumeMode Filesystem, quantities in
// their canonical form.
std::optional<std::string> DefaultClaim(Json& claim) {
  if (!claim.contains("spec") || !claim["spec"].is_object()) claim["spec"] = Json::object();
  Json& spec = claim["spec"];
  if (!spec.contains("volumeMode") || spec["volumeMode"].is_null()) spec["volumeMode"] = "Filesystem";
  if (spec.contains("resources") && spec["resources"].is_object()) {
    for (const char* list : {"limits", "requests"}) {
      if (spec["resources"].contains(list)) {
        if (auto bad = CanonicalQuantities(spec["resources"][list])) return bad;
      }
    }
  }
  return std::nullopt;
}

// The claim's required fields: an access mode and a storage request.
std::vector<kube::StatusCause> ClaimSpecCauses(const Json& claim) {
  std::vector<kube::StatusCause> causes;
  static const Json kEmpty = Json::object();
  const Json& spec = claim.contains("spec") && claim["spec"].is_object() ? claim["spec"] : kEmpty;
  if (!spec.contains("accessModes") || !spec["accessModes"].is_array() || spec["accessModes"].empty()) {
    causes.push_back({"FieldValueRequired", "Required value: at least 1 access mode is required", "spec.accessModes"});
  }
  const Json* requests = nullptr;
  if (spec.contains("resources") && spec["resources"].is_object() && spec["resources"].contains("requests")) {
    requests = &spec["resources"]["requests"];
  }
  if (requests == nullptr || !requests->is_object() || !requests->contains("storage")) {
    causes.push_back({"FieldValueRequired", "Required value", "spec.resources[storage]"});
  }
  return causes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kind-specific preparation of an object about to be stored: defaults,
// server-managed fields, CR schemas. Returns a failure status (code != 0).

ApiStatus Engine::Impl::Prepare(const Served& s, Json& obj, const Json* old, bool status_only,
                                const WriteOptions& opts, std::vector<std::string>* warnings,
                                std::vector<kube::StatusCause> name_causes) {
  const std::string name = GetStr(Meta(obj), "name");
  if (s.event_view) {
    // Read as the typed object of the view, stored in the core form.
    Json stored;
    std::vector<std::string> unknown;
    if (auto bad = EventFromView(*s.event_view, obj, &stored, &unknown)) return *bad;
    if (auto bad = UnknownFields(s, unknown, opts, warnings)) return *bad;
    obj = std::move(stored);
  }
  // Defaults of decoding and admission, before any check.
  if (s.is_pod) {
    if (!status_only) {
      if (auto bad = DefaultPod(obj)) return CannotDecode(s, *bad);
      AdmitPod(obj, old);
      if (old == nullptr) obj["status"] = NewPodStatus(obj);
    } else if (old != nullptr) {
      // The QoS class is the server's: a status written without it keeps it.
      // A status that is no object is left as written.
      const auto status = obj.find("status");
      const bool fillable = status == obj.end() || status->is_null() || status->is_object();
      const std::string before = old->contains("status") ? GetStr((*old)["status"], "qosClass") : std::string();
      if (fillable && !before.empty() && GetStr(obj.value("status", Json::object()), "qosClass").empty()) {
        obj["status"]["qosClass"] = before;
      }
    }
  }
  if (s.is_pvc && !status_only) {
    if (auto bad = DefaultClaim(obj)) return CannotDecode(s, *bad);
    if (old == nullptr) {
      // Admission protects every new claim; the protection controller (gc.cpp)
      // lets it go once no pod uses it.
      std::vector<std::string> fins = Finalizers(obj);
      if (std::find(fins.begin(), fins.end(), kPvcProtection) == fins.end()) {
        obj["metadata"]["finalizers"].push_back(std::string(kPvcProtection));
      }
      obj["status"] = {{"phase", "Pending"}};
    }
  }
  // The label naming a namespace is the server's, and checked like the others.
  if (s.is_namespace) obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
  // Metadata every kind shares, reported before the kind's own errors (after
  // those of the name, when the create found any).
  std::vector<kube::StatusCause> meta_causes = std::move(name_causes);
  for (kube::StatusCause& c : WriteMetaCauses(obj, old, s.meta_update_passes)) meta_causes.push_back(std::move(c));
  auto invalid = [&](std::vector<kube::StatusCause> causes) {
    causes.insert(causes.begin(), meta_causes.begin(), meta_causes.end());
    return Invalid(s, name, std::move(causes));
  };
  if (s.event_view) {
    auto causes = ValidateEvent(*s.event_view, obj, old);
    if (!causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_secret) {
    if (auto sd = obj.find("stringData"); sd != obj.end()) {
      if (sd->is_object()) {
        Json& data = obj["data"];
        if (!data.is_object()) data = Json::object();
        for (auto it = sd->begin(); it != sd->end(); ++it) {
          if (it.value().is_string()) data[it.key()] = support::Base64Encode(it.value().get<std::string>());
        }
      }
      obj.erase("stringData");
    }
    if (!obj.contains("type")) obj["type"] = "Opaque";
    if (auto d = obj.find("data"); d != obj.end() && d->is_object()) {
      for (auto it = d->begin(); it != d->end(); ++it) {
        if (!it.value().is_string() || !support::Base64DecodeAnyPadding(it.value().get<std::string>())) {
          return invalid({{"FieldValueInvalid", "Invalid value: \"<secret contents redacted>\": illegal base64 data",
                           "data[" + it.key() + "]"}});
        }
      }
    }
    if (auto causes = SecretDataCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_pod && !status_only) {
    std::vector<kube::StatusCause> causes = PodSpecCauses(obj);
    if (old != nullptr) {
      for (kube::StatusCause& c : PodUpdateCauses(obj, *old)) causes.push_back(std::move(c));
    }
    if (!causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_pvc && !status_only) {
    if (auto causes = ClaimSpecCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_configmap) {
    if (auto causes = ConfigMapDataCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_namespace) {
    if (!obj.contains("spec") || !obj["spec"].is_object()) obj["spec"] = Json::object();
    if (!obj["spec"].contains("finalizers")) obj["spec"]["finalizers"] = Json::array({"kubernetes"});
    if (old == nullptr) obj["status"] = {{"phase", "Active"}};
  }
  if (s.info.custom) {
    const Json& schema = s.info.schema;
    std::vector<std::string> pruned = PruneObject(obj, schema);
    if (auto bad = UnknownFields(s, pruned, opts, warnings)) return *bad;
    DefaultObject(obj, schema);
    auto causes = ValidateObject(obj, schema, status_only);
    if (!causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_crd) {
    std::vector<kube::StatusCause> causes;
    (void)CheckCrd(obj, causes);
    if (!causes.empty()) return invalid(std::move(causes));
    // Server-managed status: names accepted and established at once.
    const Json* prev = old != nullptr && old->contains("status") ? &(*old)["status"] : nullptr;
    Json status = prev != nullptr ? *prev : Json::object();
    if (!status.contains("conditions")) {
      const std::string now = NowText();
      status["conditions"] = Json::array(
          {{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
            {"message", "no conflicts found"}, {"lastTransitionTime", now}},
           {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
            {"message", "the initial names have been accepted"}, {"lastTransitionTime", now}}});
    }
    status["acceptedNames"] = obj["spec"]["names"];
    Json stored = status.contains("storedVersions") && status["storedVersions"].is_array() ? status["storedVersions"]
                                                                                            : Json::array();
    for (const Json& v : obj["spec"]["versions"]) {
      if (BoolAt(v, "storage", false) && std::find(stored.begin(), stored.end(), v["name"]) == stored.end()) {
        stored.push_back(v["name"]);
      }
    }
    status["storedVersions"] = stored;
    obj["status"] = status;
  }
  if (!meta_causes.empty()) return invalid({});
  return {};
}

}  // namespace devcluster
