// File: kinds.h
//
// The built-in kinds the runtime and the operator use, as value structs with
// JSON codecs: Namespace, Secret, ConfigMap (core/v1), Lease
// (coordination.k8s.io/v1) and Event (events.k8s.io/v1). Each exposes its
// `Resource` through `GetResource()`. Members this code does not model are
// kept in `extra` so a read-modify-write round trip does not drop them.
//
//   auto cm = kube::Decode<kube::ConfigMap>(json);
//   cm->data["key"] = "value";
//   kube::Json out = *cm;   // apiVersion and kind are always written
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kube/meta.h"
#include "kube/resource.h"

namespace kube {

// A reference to another object (Event regarding/related).
struct ObjectReference {
  std::string api_version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string resource_version;
  std::string field_path;
  bool operator==(const ObjectReference&) const = default;
};
void to_json(Json& j, const ObjectReference& r);
void from_json(const Json& j, ObjectReference& r);

struct Namespace {
  ObjectMeta metadata;
  std::string phase;  // status.phase: "Active" | "Terminating"
  Json extra = Json::object();

  static const Resource& GetResource();
  bool operator==(const Namespace&) const = default;
};
void to_json(Json& j, const Namespace& o);
void from_json(const Json& j, Namespace& o);

struct ConfigMap {
  ObjectMeta metadata;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> binary_data;  // decoded bytes (base64 on the wire)
  std::optional<bool> immutable;
  Json extra = Json::object();

  static const Resource& GetResource();
  bool operator==(const ConfigMap&) const = default;
};
void to_json(Json& j, const ConfigMap& o);
void from_json(const Json& j, ConfigMap& o);

struct Secret {
  ObjectMeta metadata;
  std::string type;                          // "Opaque" when empty on the server
  std::map<std::string, std::string> data;   // decoded bytes (base64 on the wire)
  std::map<std::string, std::string> string_data;  // write-only convenience
  std::optional<bool> immutable;
  Json extra = Json::object();

  static const Resource& GetResource();
  bool operator==(const Secret&) const = default;
};
void to_json(Json& j, const Secret& o);
// Fails (through Decode) when a data value is not valid base64.
void from_json(const Json& j, Secret& o);

struct LeaseSpec {
  std::optional<std::string> holder_identity;
  std::optional<std::int64_t> lease_duration_seconds;
  std::string acquire_time;  // MicroTime text, empty when unset
  std::string renew_time;
  std::optional<std::int64_t> lease_transitions;
  Json extra = Json::object();
  bool operator==(const LeaseSpec&) const = default;
};

struct Lease {
  ObjectMeta metadata;
  LeaseSpec spec;
  Json extra = Json::object();

  static const Resource& GetResource();
  bool operator==(const Lease&) const = default;
};
void to_json(Json& j, const Lease& o);
void from_json(const Json& j, Lease& o);

struct EventSeries {
  std::int32_t count = 0;
  std::string last_observed_time;  // MicroTime
  bool operator==(const EventSeries&) const = default;
};

// events.k8s.io/v1 Event.
struct Event {
  ObjectMeta metadata;
  std::string event_time;  // MicroTime, required on create
  std::optional<EventSeries> series;
  std::string reporting_controller;
  std::string reporting_instance;
  std::string action;
  std::string reason;
  ObjectReference regarding;
  std::optional<ObjectReference> related;
  std::string note;
  std::string type;  // "Normal" | "Warning"
  Json extra = Json::object();  // deprecated* fields and anything else

  static const Resource& GetResource();
  bool operator==(const Event&) const = default;
};
void to_json(Json& j, const Event& o);
void from_json(const Json& j, Event& o);

// The current time as a MicroTime ("2024-05-01T12:00:10.123456Z").
std::string NowMicroTime();

}  // namespace kube
