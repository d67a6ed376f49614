/*
 * Implements the kind registry and the JSON handling for Unstructured objects. Scheme keeps one
 * KindInfo per "group/version/Kind" key. Register overwrites any entry with the same key, and Find
 * looks entries up by kind. FindResource falls back to matching the plural resource name, and
 * ResourceFor turns a miss into the error built by NoMatchError. Unstructured keeps metadata apart
 * from the rest of the object: from_json moves it into the typed ObjectMeta, and to_json puts it
 * back.
 */
#include "kube/scheme.h"

#include <stdexcept>

#include "kube/errors.h"

namespace kube {
namespace {
// Joins the three parts with "/", so the core group's empty name still leaves a separator. For
// example, "", "v1", "ConfigMap" gives "/v1/ConfigMap", which cannot collide with a kind in a
// group that is named.
std::string Key(const std::string& group, const std::string& version, const std::string& kind) {
  return group + "/" + version + "/" + kind;
}
}  // namespace

// A missing, non-string or non-object field reads as an empty string rather than throwing, so a
// malformed object yields an empty kind instead of an exception.
GroupVersionKind Unstructured::Gvk() const {
  std::string api_version = object.is_object() && object.contains("apiVersion") && object["apiVersion"].is_string()
                                ? object["apiVersion"].get<std::string>()
                                : "";
  std::string kind = object.is_object() && object.contains("kind") && object["kind"].is_string()
                         ? object["kind"].get<std::string>()
                         : "";
  return GroupVersionKind::FromApiVersion(api_version, kind);
}

void Unstructured::SetGvk(const GroupVersionKind& gvk) {
  // Replaces a null, array or scalar with an empty object before writing the two keys, so the
  // keyed writes below work whatever the object held before.
  if (!object.is_object()) object = Json::object();
  object["apiVersion"] = gvk.ApiVersion();
  object["kind"] = gvk.kind;
}

void to_json(Json& j, const Unstructured& u) {
  // Writes metadata over any "metadata" key in object. from_json erases that key, so the typed
  // field is the only source of metadata on output.
  j = u.object.is_object() ? u.object : Json::object();
  j["metadata"] = u.metadata;
}

void from_json(const Json& j, Unstructured& u) {
  if (!j.is_object()) throw std::invalid_argument("expected an object");
  u.object = j;
  // A missing or null "metadata" leaves the default ObjectMeta in place, while any other value
  // must decode as ObjectMeta or the conversion throws.
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) u.metadata = it->get<ObjectMeta>();
  // The metadata lives in `metadata`; the copy in `object` would go stale.
  u.object.erase("metadata");
}

support::Error NoMatchError(const GroupVersionKind& gvk) {
  // Status code 0 means no HTTP status applies. Callers such as IsNoMatch are expected to
  // recognise this error by its reason string.
  return support::Error("no matches for kind \"" + gvk.kind + "\" in version \"" + gvk.ApiVersion() + "\"", 0,
                        std::string(reason::kNoMatch));
}

void Scheme::Register(KindInfo info) {
  // Registering the same group/version/kind twice keeps only the last KindInfo, so a later
  // AddUnstructured or Add for that kind replaces the earlier entry.
  kinds_[Key(info.resource.group, info.resource.version, info.resource.kind)] = std::move(info);
}

const KindInfo* Scheme::Find(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(Key(gvk.group, gvk.version, gvk.kind));
  return it == kinds_.end() ? nullptr : &it->second;
}

// Tries the exact kind key first. When that misses, it scans every entry for the same group,
// version and plural, so a Resource whose kind field is empty or different is still found by its
// plural. The first match is taken in key order.
const KindInfo* Scheme::FindResource(const Resource& r) const {
  auto it = kinds_.find(Key(r.group, r.version, r.kind));
  if (it != kinds_.end()) return &it->second;
  for (const auto& [k, v] : kinds_) {
    if (v.resource.group == r.group && v.resource.version == r.version && v.resource.resource == r.resource) return &v;
  }
  return nullptr;
}

support::Result<Resource> Scheme::ResourceFor(const GroupVersionKind& gvk) const {
  if (const KindInfo* k = Find(gvk)) return k->resource;
  return NoMatchError(gvk);
}

// The output is in key order ("group/version/Kind") because kinds_ is a std::map, not in
// registration order.
std::vector<Resource> Scheme::Resources() const {
  std::vector<Resource> out;
  for (const auto& [k, v] : kinds_) out.push_back(v.resource);
  return out;
}

}  // namespace kube
