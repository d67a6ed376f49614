/*
 * Reads nested JSON members without throwing, builds and checks controller owner references, and
 * keeps status.conditions. The condition readers share FindCondition, which returns the first
 * object entry of a type, so GetCondition, IsConditionTrue and ConditionGeneration agree on which
 * entry counts. SetCondition and RemoveCondition take the status member itself, while the readers
 * take the whole object.
 */
#include "standins/object.h"

#include "support/timefmt.h"

namespace standins {

const Json* Find(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* cur = &j;
  for (std::string_view step : path) {
    // Stepping into a non-object such as an array or a string ends the walk with null rather than
    // throwing; an empty path returns j itself.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string StringAt(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = Find(j, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Json& ObjectMember(Json& j, std::string_view key) {
  // Both j and the member are forced to objects, so a caller can write into the result right away;
  // a non-object value already there is lost.
  if (!j.is_object()) j = Json::object();
  Json& m = j[std::string(key)];
  if (!m.is_object()) m = Json::object();
  return m;
}

kube::OwnerReference ControllerReference(const kube::ObjectMeta& owner, const kube::Resource& r) {
  kube::OwnerReference ref;
  ref.api_version = r.ApiVersion();
  ref.kind = r.kind;
  ref.name = owner.name;
  ref.uid = owner.uid;
  ref.controller = true;
  ref.block_owner_deletion = true;
  return ref;
}

bool ControlledBy(const kube::ObjectMeta& meta, std::string_view owner_uid) {
  const kube::OwnerReference* ref = meta.ControllerOf();
  // An empty owner_uid never matches, even when the controller reference itself has an empty uid.
  return ref != nullptr && !owner_uid.empty() && ref->uid == owner_uid;
}

const kube::OwnerReference* ControllerOfKind(const kube::ObjectMeta& meta, std::string_view group,
                                             std::string_view kind) {
  const kube::OwnerReference* ref = meta.ControllerOf();
  if (ref == nullptr || ref->kind != kind) return nullptr;
  // Only the group of the apiVersion is compared; any version of that group matches.
  if (kube::GroupVersionKind::FromApiVersion(ref->api_version, ref->kind).group != group) return nullptr;
  return ref;
}

void EnsureGvk(kube::Unstructured& u, const kube::Resource& r) { u.SetGvk(r.Gvk()); }

namespace {
const Json* Conditions(const Json& object) {
  const Json* c = Find(object, {"status", "conditions"});
  return c != nullptr && c->is_array() ? c : nullptr;
}
const Json* FindCondition(const Json& object, std::string_view type) {
  const Json* list = Conditions(object);
  if (list == nullptr) return nullptr;
  for (const Json& c : *list) {
    // Non-object entries are skipped; with duplicate types the first entry wins.
    if (c.is_object() && StringAt(c, {"type"}) == type) return &c;
  }
  return nullptr;
}
}  // namespace

std::optional<Condition> GetCondition(const Json& object, std::string_view type) {
  const Json* c = FindCondition(object, type);
  if (c == nullptr) return std::nullopt;
  return Condition{std::string(type), StringAt(*c, {"status"}), StringAt(*c, {"reason"}),
                   StringAt(*c, {"message"})};
}

bool IsConditionTrue(const Json& object, std::string_view type) {
  auto c = GetCondition(object, type);
  return c && c->status == "True";
}

std::int64_t ConditionGeneration(const Json& object, std::string_view type) {
  const Json* c = FindCondition(object, type);
  if (c == nullptr) return 0;
  const Json* g = Find(*c, {"observedGeneration"});
  // A missing or non-integer observedGeneration reads as 0.
  return g != nullptr && g->is_number_integer() ? g->get<std::int64_t>() : 0;
}

void SetCondition(Json& status, const Condition& c, std::int64_t generation, TimePoint now) {
  if (!status.is_object()) status = Json::object();
  Json& list = status["conditions"];
  if (!list.is_array()) list = Json::array();
  Json entry = {{"type", c.type}, {"status", c.status}, {"reason", c.reason}, {"message", c.message},
                {"lastTransitionTime", support::FormatRFC3339(now)}};
  // A generation of 0 or less leaves observedGeneration out.
  if (generation > 0) entry["observedGeneration"] = generation;
  for (Json& existing : list) {
    if (!existing.is_object() || StringAt(existing, {"type"}) != c.type) continue;
    // The old transition time is carried over only when the status is the same; a changed status
    // or a new condition gets now.
    if (StringAt(existing, {"status"}) == c.status) {
      if (auto t = existing.find("lastTransitionTime"); t != existing.end()) entry["lastTransitionTime"] = *t;
    }
    // Only the first entry of the type is replaced; the loop returns right after.
    existing = std::move(entry);
    return;
  }
  list.push_back(std::move(entry));
}

void RemoveCondition(Json& status, std::string_view type) {
  if (!status.is_object()) return;
  auto it = status.find("conditions");
  if (it == status.end() || !it->is_array()) return;
  Json kept = Json::array();
  for (Json& c : *it) {
    // Every entry of the type is dropped; entries that are not objects are kept.
    if (!(c.is_object() && StringAt(c, {"type"}) == type)) kept.push_back(std::move(c));
  }
  *it = std::move(kept);
}

}  // namespace standins
