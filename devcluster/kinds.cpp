// Per-kind hooks of the write pipeline: what each kind's objects get and
// must satisfy before they are stored (Secret data, Namespace defaults,
// custom-resource schemas, CRD status, events' two views, size limits,
// ownerReferences), with the server's error for each refusal.
#include <algorithm>

#include "devcluster/codec.h"
#include "devcluster/engine_internal.h"
#include "devcluster/limits.h"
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

// ---------------------------------------------------------------------------
// Kind-specific preparation of an object about to be stored: defaults,
// server-managed fields, CR schemas. Returns a failure status (code != 0).

ApiStatus Engine::Impl::Prepare(const Served& s, Json& obj, const Json* old, bool status_only,
                                const WriteOptions& opts, std::vector<std::string>* warnings) {
  const std::string name = GetStr(Meta(obj), "name");
  if (s.event_view) {
    // Read as the typed object of the view, stored in the core form.
    Json stored;
    std::vector<std::string> unknown;
    if (auto bad = EventFromView(*s.event_view, obj, &stored, &unknown)) return *bad;
    if (auto bad = UnknownFields(s, unknown, opts, warnings)) return *bad;
    obj = std::move(stored);
  }
  // ObjectMeta limits of every kind, reported before the kind's own errors.
  const std::vector<kube::StatusCause> meta_causes = AnnotationLimitCauses(obj);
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
  if (s.is_configmap) {
    if (auto causes = ConfigMapDataCauses(obj); !causes.empty()) return invalid(std::move(causes));
  }
  if (s.is_namespace) {
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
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
  // ownerReferences: required fields and at most one controller.
  const Json& m = Meta(obj);
  if (auto refs = m.find("ownerReferences"); refs != m.end() && !refs->is_null()) {
    if (!refs->is_array()) {
      return invalid({{"FieldValueInvalid", "Invalid value: \"object\": must be a list",
                                "metadata.ownerReferences"}});
    }
    std::vector<std::string> controllers;
    for (const Json& r : *refs) {
      for (const char* f : {"apiVersion", "kind", "name", "uid"}) {
        if (GetStr(r, f).empty()) {
          return invalid({{"FieldValueRequired", "Required value",
                                    std::string("metadata.ownerReferences.") + f}});
        }
      }
      if (r.contains("controller") && r["controller"].is_boolean() && r["controller"].get<bool>()) {
        controllers.push_back(GetStr(r, "kind") + "/" + GetStr(r, "name"));
      }
    }
    if (controllers.size() > 1) {
      // The invalid value is the whole list, printed as JSON in the API's
      // field order.
      std::string value = "[";
      for (std::size_t i = 0; i < refs->size(); ++i) {
        nlohmann::ordered_json o;
        const Json& r = (*refs)[i];
        for (const char* f : {"apiVersion", "kind", "name", "uid", "controller", "blockOwnerDeletion"}) {
          if (r.contains(f) && !r[f].is_null()) o[f] = r[f];
        }
        value += (i == 0 ? "" : ",") + o.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      value += "]";
      return Invalid(s, name,
                     {{"FieldValueInvalid",
                       "Invalid value: " + value + ": Only one reference can have Controller set to true. Found "
                       "\"true\" in references for " + controllers[0] + " and " + controllers[1],
                       "metadata.ownerReferences"}});
    }
  }
  if (!meta_causes.empty()) return invalid({});
  return {};
}

}  // namespace devcluster
