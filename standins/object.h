// File: object.h
//
// Small helpers over the JSON of unstructured objects: reading nested
// members without throwing, owner references, and the conditions of
// status.conditions with the API's conventions (lastTransitionTime changes
// only when the status does; observedGeneration is the object's generation).
//
//   std::string t = standins::StringAt(obj.object, {"spec", "shutdownTime"});
//   standins::SetCondition(obj.object["status"], {.type = "Ready", .status = "True",
//                          .reason = "PodReady"}, obj.metadata.generation, now);
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kube/meta.h"
#include "kube/resource.h"
#include "kube/scheme.h"

namespace standins {

using kube::Json;
using TimePoint = std::chrono::system_clock::time_point;

// The member at `path`, or null when a step is missing or not an object.
const Json* Find(const Json& j, std::initializer_list<std::string_view> path);
// The string at `path`; "" when absent or not a string.
std::string StringAt(const Json& j, std::initializer_list<std::string_view> path);
// `j[key]` as an object, replacing a member of another type.
Json& ObjectMember(Json& j, std::string_view key);

// A controller owner reference to `owner` of kind `r` (controller and
// blockOwnerDeletion set).
kube::OwnerReference ControllerReference(const kube::ObjectMeta& owner, const kube::Resource& r);
// Whether `meta`'s controller is the object with this UID.
bool ControlledBy(const kube::ObjectMeta& meta, std::string_view owner_uid);
// The controller owner when it is of `group` and `kind`.
const kube::OwnerReference* ControllerOfKind(const kube::ObjectMeta& meta, std::string_view group,
                                             std::string_view kind);

// An unstructured object read through the cache carries apiVersion and kind
// only when the server sent them; writes need them.
void EnsureGvk(kube::Unstructured& u, const kube::Resource& r);

struct Condition {
  std::string type;
  std::string status;  // "True" | "False"
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};

// The condition of that type in status.conditions of `object`.
std::optional<Condition> GetCondition(const Json& object, std::string_view type);
// Whether it is present with status "True".
bool IsConditionTrue(const Json& object, std::string_view type);
// The observedGeneration of that condition; 0 when absent.
std::int64_t ConditionGeneration(const Json& object, std::string_view type);
// Sets the condition in `status` (an object, created when null) with
// observedGeneration `generation`; lastTransitionTime is `now` when the
// condition is new or its status changed, kept otherwise.
void SetCondition(Json& status, const Condition& c, std::int64_t generation, TimePoint now);
void RemoveCondition(Json& status, std::string_view type);

}  // namespace standins
