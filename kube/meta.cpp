/*
 * Implements the JSON codec and the finalizer and owner helpers for ObjectMeta and OwnerReference.
 * Decoding reads each modeled member with null-tolerant helpers and copies every top-level member
 * not listed in kKnownMeta into extra. Encoding starts from extra and then writes the modeled
 * members, omitting empty or zero ones, so a decode followed by an encode keeps members the struct
 * does not model. ParseJson and DumpJson wrap nlohmann so that neither throws.
 */
#include "kube/meta.h"

#include <algorithm>

namespace kube {
namespace {

// Empty strings are left out rather than written as "", matching the omit-empty encoding; a
// same-named key already copied from extra then stays as it was.
void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Absent and explicit null both read as empty; a non-string value throws, which Decode turns into
// an error value.
std::string GetString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Serves any container nlohmann can convert: here the label and annotation maps and the finalizer
// and owner-reference lists. An absent or null member leaves `out` untouched.
template <class M>
void GetMap(const Json& j, const char* key, M& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<M>();
}

// These keys are decoded into named fields, and every other top-level key is copied into extra. A
// field added to ObjectMeta but not listed here would also be kept in extra.
constexpr const char* kKnownMeta[] = {
    "name",        "generateName",      "namespace",         "uid",
    "resourceVersion", "generation",    "creationTimestamp", "deletionTimestamp",
    "deletionGracePeriodSeconds", "labels", "annotations",   "finalizers",
    "ownerReferences"};

}  // namespace

bool ObjectMeta::HasFinalizer(std::string_view f) const {
  return std::find(finalizers.begin(), finalizers.end(), f) != finalizers.end();
}

bool ObjectMeta::AddFinalizer(std::string_view f) {
  if (HasFinalizer(f)) return false;
  finalizers.emplace_back(f);
  return true;
}

// std::remove moves every copy of `f` to the tail, so duplicates are all dropped; it returns end()
// only when nothing matched.
bool ObjectMeta::RemoveFinalizer(std::string_view f) {
  auto it = std::remove(finalizers.begin(), finalizers.end(), f);
  if (it == finalizers.end()) return false;
  finalizers.erase(it, finalizers.end());
  return true;
}

// Returns the first reference with controller set to true, as a pointer into owner_references that
// stays valid only until that vector changes.
const OwnerReference* ObjectMeta::ControllerOf() const {
  for (const auto& o : owner_references) {
    if (o.controller.value_or(false)) return &o;
  }
  return nullptr;
}

void to_json(Json& j, const OwnerReference& o) {
  j = Json::object();
  j["apiVersion"] = o.api_version;
  j["kind"] = o.kind;
  j["name"] = o.name;
  j["uid"] = o.uid;
  if (o.controller) j["controller"] = *o.controller;
  if (o.block_owner_deletion) j["blockOwnerDeletion"] = *o.block_owner_deletion;
}

void from_json(const Json& j, OwnerReference& o) {
  o.api_version = GetString(j, "apiVersion");
  o.kind = GetString(j, "kind");
  o.name = GetString(j, "name");
  o.uid = GetString(j, "uid");
  if (auto it = j.find("controller"); it != j.end() && !it->is_null()) o.controller = it->get<bool>();
  if (auto it = j.find("blockOwnerDeletion"); it != j.end() && !it->is_null()) {
    o.block_owner_deletion = it->get<bool>();
  }
}

void to_json(Json& j, const ObjectMeta& m) {
  j = m.extra.is_object() ? m.extra : Json::object();
  PutString(j, "name", m.name);
  PutString(j, "generateName", m.generate_name);
  PutString(j, "namespace", m.namespace_);
  PutString(j, "uid", m.uid);
  PutString(j, "resourceVersion", m.resource_version);
  if (m.generation != 0) j["generation"] = m.generation;
  PutString(j, "creationTimestamp", m.creation_timestamp);
  PutString(j, "deletionTimestamp", m.deletion_timestamp);
  if (m.deletion_grace_period_seconds) j["deletionGracePeriodSeconds"] = *m.deletion_grace_period_seconds;
  if (!m.labels.empty()) j["labels"] = m.labels;
  if (!m.annotations.empty()) j["annotations"] = m.annotations;
  if (!m.finalizers.empty()) j["finalizers"] = m.finalizers;
  if (!m.owner_references.empty()) j["ownerReferences"] = m.owner_references;
}

void from_json(const Json& j, ObjectMeta& m) {
  // The reset stops fields that are absent from `j` from keeping values left in a reused object; a
  // null `j` yields default metadata.
  m = ObjectMeta{};
  if (j.is_null()) return;
  m.name = GetString(j, "name");
  m.generate_name = GetString(j, "generateName");
  m.namespace_ = GetString(j, "namespace");
  m.uid = GetString(j, "uid");
  m.resource_version = GetString(j, "resourceVersion");
  if (auto it = j.find("generation"); it != j.end() && !it->is_null()) m.generation = it->get<std::int64_t>();
  m.creation_timestamp = GetString(j, "creationTimestamp");
  m.deletion_timestamp = GetString(j, "deletionTimestamp");
  if (auto it = j.find("deletionGracePeriodSeconds"); it != j.end() && !it->is_null()) {
    m.deletion_grace_period_seconds = it->get<std::int64_t>();
  }
  GetMap(j, "labels", m.labels);
  GetMap(j, "annotations", m.annotations);
  GetMap(j, "finalizers", m.finalizers);
  GetMap(j, "ownerReferences", m.owner_references);
  m.extra = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find_if(std::begin(kKnownMeta), std::end(kKnownMeta),
                     [&](const char* k) { return it.key() == k; }) == std::end(kKnownMeta)) {
      m.extra[it.key()] = it.value();
    }
  }
}

support::Result<Json> ParseJson(std::string_view text) {
  // With exceptions off, nlohmann returns a discarded value instead of throwing on malformed text.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return support::Fail("invalid JSON");
  return j;
}

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kube
