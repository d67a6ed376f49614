/*
 * Validates the metadata every kind shares and collects the causes in the API server's order. One
 * pass checks, in order: finalizers added during deletion (update passes with an old object only),
 * labels, annotations, owner references, and finalizer names (create passes only). WriteMetaCauses
 * composes passes and repeats the causes already computed for each extra pass the kind asks for,
 * so repeats are identical. Missing, null and wrongly typed members count as absent and never fail
 * a check by themselves.
 */
#include "devcluster/objectmeta.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "devcluster/codec.h"
#include "devcluster/limits.h"
#include "support/format.h"

namespace devcluster {
namespace {

using kube::Json;
using kube::StatusCause;

// Null for a non-object, a missing key, or a JSON null value.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Empty for a missing or non-string member.
std::string StrAt(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Cause text is "Invalid value: " plus the value quoted by support::Quote, then the message, with
// reason FieldValueInvalid.
StatusCause InvalidValue(const std::string& field, std::string_view value, const std::string& msg) {
  return {"FieldValueInvalid", "Invalid value: " + support::Quote(value) + ": " + msg, field};
}

// Non-string entries are skipped, and anything but an array gives an empty list.
std::vector<std::string> Strings(const Json* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Every key is checked as a qualified name. Values are checked only when they are strings, and
// other value types produce no cause.
void CheckLabels(const Json& meta, std::vector<StatusCause>& causes) {
  const Json* labels = Member(meta, "labels");
  if (labels == nullptr || !labels->is_object()) return;
  for (auto it = labels->begin(); it != labels->end(); ++it) {
    for (const std::string& msg : QualifiedNameErrors(it.key())) {
      causes.push_back(InvalidValue("metadata.labels", it.key(), msg));
    }
    if (!it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    for (const std::string& msg : LabelValueErrors(value)) causes.push_back(InvalidValue("metadata.labels", value, msg));
  }
}

// Keys are lowercased only for the check, while the cause reports the key as written. The
// size-limit causes from limits.h are appended even when there is no annotations object.
void CheckAnnotations(const Json& object, const Json& meta, std::vector<StatusCause>& causes) {
  if (const Json* annotations = Member(meta, "annotations"); annotations != nullptr && annotations->is_object()) {
    for (auto it = annotations->begin(); it != annotations->end(); ++it) {
      // Keys are qualified names whatever their case.
      std::string lower = it.key();
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      for (const std::string& msg : QualifiedNameErrors(lower)) {
        causes.push_back(InvalidValue("metadata.annotations", it.key(), msg));
      }
    }
  }
  for (StatusCause& c : AnnotationLimitCauses(object)) causes.push_back(std::move(c));
}

// The version of an apiVersion as the server parses it: "v1" and "apps/v1"
// have one, "", "apps/" and "a/b/c" have none.
bool HasVersion(const std::string& api_version) {
  // "apps/v1" has one slash and no trailing one, so it is true. "apps/" ends in a slash and
  // "a/b/c" has two slashes, so both are false, as is "".
  const auto slashes = std::count(api_version.begin(), api_version.end(), '/');
  if (slashes == 0) return !api_version.empty();
  return slashes == 1 && !api_version.ends_with('/');
}

// Each reference is checked for a versioned apiVersion and a non-empty kind, name and uid. Only
// `controller: true` counts as a controller. The first one is remembered as kind/name, and each
// later one adds a cause pairing it with the first. Three controllers therefore yield two causes.
void CheckOwnerReferences(const Json& meta, std::vector<StatusCause>& causes) {
  const Json* refs = Member(meta, "ownerReferences");
  if (refs == nullptr || !refs->is_array()) return;
  const std::string field = "metadata.ownerReferences";
  std::string first_controller;
  for (const Json& r : *refs) {
    const std::string api_version = StrAt(r, "apiVersion");
    if (!HasVersion(api_version)) {
      causes.push_back(InvalidValue(field + ".apiVersion", api_version, "version must not be empty"));
    }
    for (const char* f : {"kind", "name", "uid"}) {
      const std::string v = StrAt(r, f);
      if (v.empty()) causes.push_back(InvalidValue(field + "." + f, v, "must not be empty"));
    }
    const Json* controller = Member(r, "controller");
    if (controller == nullptr || !controller->is_boolean() || !controller->get<bool>()) continue;
    const std::string name = StrAt(r, "kind") + "/" + StrAt(r, "name");
    if (first_controller.empty()) {
      first_controller = name;
      continue;
    }
    // The invalid value is the whole list, printed as JSON in the API's
    // field order.
    std::string value = "[";
    // ordered_json keeps the listed field order instead of sorted keys. Absent or null members are
    // left out, and invalid UTF-8 is replaced rather than throwing.
    for (std::size_t i = 0; i < refs->size(); ++i) {
      nlohmann::ordered_json o;
      const Json& each = (*refs)[i];
      for (const char* f : {"apiVersion", "kind", "name", "uid", "controller", "blockOwnerDeletion"}) {
        if (each.is_object() && each.contains(f) && !each[f].is_null()) o[f] = each[f];
      }
      value += (i == 0 ? "" : ",") + o.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    value += "]";
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + value +
                          ": Only one reference can have Controller set to true. Found \"true\" in references for " +
                          first_controller + " and " + name,
                      field});
  }
}

// `list` is non-null whenever both special finalizers are found, because Strings of a missing list
// is empty. The conflict cause prints the whole original list.
void CheckFinalizerNames(const Json& meta, std::vector<StatusCause>& causes) {
  const Json* list = Member(meta, "finalizers");
  const std::vector<std::string> finalizers = Strings(list);
  for (const std::string& f : finalizers) {
    for (const std::string& msg : QualifiedNameErrors(f)) causes.push_back(InvalidValue("metadata.finalizers", f, msg));
  }
  const bool orphan = std::find(finalizers.begin(), finalizers.end(), "orphan") != finalizers.end();
  const bool foreground = std::find(finalizers.begin(), finalizers.end(), "foregroundDeletion") != finalizers.end();
  if (orphan && foreground) {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + list->dump(-1, ' ', false, Json::error_handler_t::replace) +
                          ": finalizer orphan and foregroundDeletion cannot be both set",
                      "metadata.finalizers"});
  }
}

// Applies only when the stored object already has a deletionTimestamp. The added names are sorted
// and deduplicated. With old ["x"] and new ["x","b","a","b"], the message ends with []string{"a",
// "b"}.
void CheckNoNewFinalizers(const Json& meta, const Json& old_meta, std::vector<StatusCause>& causes) {
  if (StrAt(old_meta, "deletionTimestamp").empty()) return;
  const std::vector<std::string> before = Strings(Member(old_meta, "finalizers"));
  std::set<std::string> added;  // sorted, each once
  for (const std::string& f : Strings(Member(meta, "finalizers"))) {
    if (std::find(before.begin(), before.end(), f) == before.end()) added.insert(f);
  }
  if (added.empty()) return;
  std::string list = "[]string{";
  bool first = true;
  for (const std::string& f : added) {
    list += (first ? "" : ", ") + support::Quote(f);
    first = false;
  }
  causes.push_back({"FieldValueForbidden",
                    "Forbidden: no new finalizers can be added if the object is being deleted, found new finalizers " +
                        list + "}",
                    "metadata.finalizers"});
}

}  // namespace

std::vector<StatusCause> ObjectMetaCauses(const Json& object, MetaPass pass, const Json* old) {
  // Missing or non-object metadata is validated as an empty object, so every check still runs and
  // finds nothing.
  static const Json kEmpty = Json::object();
  const Json* m = Member(object, "metadata");
  const Json& meta = m != nullptr && m->is_object() ? *m : kEmpty;
  std::vector<StatusCause> causes;
  if (pass == MetaPass::kUpdate && old != nullptr) {
    const Json* om = Member(*old, "metadata");
    CheckNoNewFinalizers(meta, om != nullptr && om->is_object() ? *om : kEmpty, causes);
  }
  CheckLabels(meta, causes);
  CheckAnnotations(object, meta, causes);
  CheckOwnerReferences(meta, causes);
  if (pass == MetaPass::kCreate) CheckFinalizerNames(meta, causes);
  return causes;
}

// A create runs one kCreate pass. An update runs kCreate then kUpdate, then repeats one of those
// lists for each kind pass. With kind passes {kUpdate}, the result is create, update, update.
std::vector<StatusCause> WriteMetaCauses(const Json& object, const Json* old,
                                         const std::vector<MetaPass>& kind_update_passes) {
  std::vector<StatusCause> create = ObjectMetaCauses(object, MetaPass::kCreate);
  if (old == nullptr) return create;
  const std::vector<StatusCause> update = ObjectMetaCauses(object, MetaPass::kUpdate, old);
  std::vector<StatusCause> causes = create;
  causes.insert(causes.end(), update.begin(), update.end());
  for (MetaPass pass : kind_update_passes) {
    const std::vector<StatusCause>& again = pass == MetaPass::kCreate ? create : update;
    causes.insert(causes.end(), again.begin(), again.end());
  }
  return causes;
}

}  // namespace devcluster
