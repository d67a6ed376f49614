/*
 * Converts a few core API kinds to and from the `Json` type through `to_json`/`from_json`
 * overloads. Each reader takes the fields it models and keeps every other top-level member in
 * `extra`. Each writer starts from `extra` and writes apiVersion, kind, metadata and the modelled
 * fields over it, so fields this code does not model survive a read, change and write. Missing or
 * null strings read as empty, and empty strings are left out on write. Byte maps are raw bytes in
 * memory and base64 strings in JSON.
 */
#include "kube/kinds.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <stdexcept>

#include "support/base64.h"
#include "support/timefmt.h"

namespace kube {
namespace {

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing or null member reads as "", but a value that is not a string makes `get` throw.
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

void Put(Json& j, const char* key, const std::string& v) {
  // Because an empty value is skipped, this cannot write an explicit "" field.
  if (!v.empty()) j[key] = v;
}

// The members of `j` not named in `known`.
Json Extra(const Json& j, std::initializer_list<const char*> known) {
  Json out = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool is_known = false;
    for (const char* k : known) {
      if (it.key() == k) {
        is_known = true;
        break;
      }
    }
    // Values are copied whole, so nested unknown members are kept.
    if (!is_known) out[it.key()] = it.value();
  }
  return out;
}

Json Base(const Json& extra, const Resource& r, const ObjectMeta& meta) {
  // Copying `extra` first lets the fixed members below overwrite any stale copies it holds.
  Json j = extra.is_object() ? extra : Json::object();
  j["apiVersion"] = r.ApiVersion();
  j["kind"] = r.kind;
  j["metadata"] = meta;
  return j;
}

void ReadMeta(const Json& j, ObjectMeta& m) {
  // Without metadata the caller's ObjectMeta is left as it was.
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) m = it->get<ObjectMeta>();
}

// Decoding failures inside from_json surface through Decode<T>, which turns
// them into error values.
std::map<std::string, std::string> DecodeBytesMap(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    // Padded and unpadded base64 are both accepted. A bad entry throws with its path, such as
    // "binaryData.key: " and the decoder's reason.
    auto bytes = support::Base64DecodeAnyPadding(e.value().get<std::string>());
    if (!bytes) throw std::invalid_argument(std::string(key) + "." + e.key() + ": " + bytes.error().message);
    out.emplace(e.key(), std::move(*bytes));
  }
  return out;
}

Json EncodeBytesMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  // Keys stay sorted because the map is ordered, so the output is stable.
  for (const auto& [k, v] : m) out[k] = support::Base64Encode(v);
  return out;
}

}  // namespace

std::string NowMicroTime() { return support::FormatMicroTime(std::chrono::system_clock::now()); }

// An ObjectReference with every field empty is written as {}.
void to_json(Json& j, const ObjectReference& r) {
  j = Json::object();
  Put(j, "apiVersion", r.api_version);
  Put(j, "kind", r.kind);
  Put(j, "namespace", r.namespace_);
  Put(j, "name", r.name);
  Put(j, "uid", r.uid);
  Put(j, "resourceVersion", r.resource_version);
  Put(j, "fieldPath", r.field_path);
}

void from_json(const Json& j, ObjectReference& r) {
  r.api_version = Str(j, "apiVersion");
  r.kind = Str(j, "kind");
  r.namespace_ = Str(j, "namespace");
  r.name = Str(j, "name");
  r.uid = Str(j, "uid");
  r.resource_version = Str(j, "resourceVersion");
  r.field_path = Str(j, "fieldPath");
}

// ---- Namespace ----

const Resource& Namespace::GetResource() {
  static const Resource r{"", "v1", "namespaces", "Namespace", false};
  return r;
}

void to_json(Json& j, const Namespace& o) {
  j = Base(o.extra, Namespace::GetResource(), o.metadata);
  if (!o.phase.empty()) {
    // Namespace readers leave "status" in `extra`, so the other status members are kept and only
    // the phase is replaced. A status that is not an object is replaced.
    Json status = j.contains("status") && j["status"].is_object() ? j["status"] : Json::object();
    status["phase"] = o.phase;
    j["status"] = std::move(status);
  }
}

void from_json(const Json& j, Namespace& o) {
  ReadMeta(j, o.metadata);
  // A status that is not an object leaves `phase` unchanged.
  if (auto it = j.find("status"); it != j.end() && it->is_object()) o.phase = Str(*it, "phase");
  o.extra = Extra(j, {"apiVersion", "kind", "metadata"});
}

// ---- ConfigMap ----

const Resource& ConfigMap::GetResource() {
  static const Resource r{"", "v1", "configmaps", "ConfigMap", true};
  return r;
}

void to_json(Json& j, const ConfigMap& o) {
  j = Base(o.extra, ConfigMap::GetResource(), o.metadata);
  // An empty map writes no "data" member at all.
  if (!o.data.empty()) j["data"] = o.data;
  if (!o.binary_data.empty()) j["binaryData"] = EncodeBytesMap(o.binary_data);
  // `immutable` is written whenever set, false included.
  if (o.immutable) j["immutable"] = *o.immutable;
}

void from_json(const Json& j, ConfigMap& o) {
  ReadMeta(j, o.metadata);
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) o.data = it->get<std::map<std::string, std::string>>();
  o.binary_data = DecodeBytesMap(j, "binaryData");
  if (auto it = j.find("immutable"); it != j.end() && !it->is_null()) o.immutable = it->get<bool>();
  o.extra = Extra(j, {"apiVersion", "kind", "metadata", "data", "binaryData", "immutable"});
}

// ---- Secret ----

const Resource& Secret::GetResource() {
  static const Resource r{"", "v1", "secrets", "Secret", true};
  return r;
}

void to_json(Json& j, const Secret& o) {
  j = Base(o.extra, Secret::GetResource(), o.metadata);
  Put(j, "type", o.type);
  // Secret data is base64 in JSON, while stringData is written as plain text.
  if (!o.data.empty()) j["data"] = EncodeBytesMap(o.data);
  if (!o.string_data.empty()) j["stringData"] = o.string_data;
  if (o.immutable) j["immutable"] = *o.immutable;
}

void from_json(const Json& j, Secret& o) {
  ReadMeta(j, o.metadata);
  o.type = Str(j, "type");
  o.data = DecodeBytesMap(j, "data");
  if (auto it = j.find("stringData"); it != j.end() && !it->is_null()) {
    o.string_data = it->get<std::map<std::string, std::string>>();
  }
  if (auto it = j.find("immutable"); it != j.end() && !it->is_null()) o.immutable = it->get<bool>();
  o.extra = Extra(j, {"apiVersion", "kind", "metadata", "type", "data", "stringData", "immutable"});
}

// ---- Lease ----

const Resource& Lease::GetResource() {
  static const Resource r{"coordination.k8s.io", "v1", "leases", "Lease", true};
  return r;
}

void to_json(Json& j, const Lease& o) {
  j = Base(o.extra, Lease::GetResource(), o.metadata);
  // The spec starts from its own unknown members, so they survive like the top-level ones.
  Json spec = o.spec.extra.is_object() ? o.spec.extra : Json::object();
  if (o.spec.holder_identity) spec["holderIdentity"] = *o.spec.holder_identity;
  if (o.spec.lease_duration_seconds) spec["leaseDurationSeconds"] = *o.spec.lease_duration_seconds;
  Put(spec, "acquireTime", o.spec.acquire_time);
  Put(spec, "renewTime", o.spec.renew_time);
  // Set optional values are written even when zero, so 0 transitions appear as 0.
  if (o.spec.lease_transitions) spec["leaseTransitions"] = *o.spec.lease_transitions;
  j["spec"] = std::move(spec);
}

void from_json(const Json& j, Lease& o) {
  ReadMeta(j, o.metadata);
  // A spec that is missing or not an object leaves `o.spec` untouched, including its `extra`.
  if (auto it = j.find("spec"); it != j.end() && it->is_object()) {
    const Json& s = *it;
    if (auto h = s.find("holderIdentity"); h != s.end() && !h->is_null()) o.spec.holder_identity = h->get<std::string>();
    if (auto d = s.find("leaseDurationSeconds"); d != s.end() && !d->is_null()) {
      o.spec.lease_duration_seconds = d->get<std::int64_t>();
    }
    o.spec.acquire_time = Str(s, "acquireTime");
    o.spec.renew_time = Str(s, "renewTime");
    if (auto t = s.find("leaseTransitions"); t != s.end() && !t->is_null()) {
      o.spec.lease_transitions = t->get<std::int64_t>();
    }
    o.spec.extra = Extra(s, {"holderIdentity", "leaseDurationSeconds", "acquireTime", "renewTime", "leaseTransitions"});
  }
  o.extra = Extra(j, {"apiVersion", "kind", "metadata", "spec"});
}

// ---- Event ----

const Resource& Event::GetResource() {
  static const Resource r{"events.k8s.io", "v1", "events", "Event", true};
  return r;
}

void to_json(Json& j, const Event& o) {
  j = Base(o.extra, Event::GetResource(), o.metadata);
  Put(j, "eventTime", o.event_time);
  if (o.series) {
    // The count is always written; lastObservedTime only when not empty.
    Json s = {{"count", o.series->count}};
    Put(s, "lastObservedTime", o.series->last_observed_time);
    j["series"] = std::move(s);
  }
  Put(j, "reportingController", o.reporting_controller);
  Put(j, "reportingInstance", o.reporting_instance);
  Put(j, "action", o.action);
  Put(j, "reason", o.reason);
  // `regarding` is always written, as {} when empty.
  j["regarding"] = o.regarding;
  if (o.related) j["related"] = *o.related;
  Put(j, "note", o.note);
  Put(j, "type", o.type);
}

void from_json(const Json& j, Event& o) {
  ReadMeta(j, o.metadata);
  o.event_time = Str(j, "eventTime");
  if (auto it = j.find("series"); it != j.end() && it->is_object()) {
    EventSeries s;
    // A series without a count reads as 0.
    s.count = it->value("count", 0);
    s.last_observed_time = Str(*it, "lastObservedTime");
    o.series = s;
  }
  o.reporting_controller = Str(j, "reportingController");
  o.reporting_instance = Str(j, "reportingInstance");
  o.action = Str(j, "action");
  o.reason = Str(j, "reason");
  // A `regarding` that is not an object is ignored.
  if (auto it = j.find("regarding"); it != j.end() && it->is_object()) o.regarding = it->get<ObjectReference>();
  if (auto it = j.find("related"); it != j.end() && it->is_object()) o.related = it->get<ObjectReference>();
  o.note = Str(j, "note");
  o.type = Str(j, "type");
  o.extra = Extra(j, {"apiVersion", "kind", "metadata", "eventTime", "series", "reportingController",
                      "reportingInstance", "action", "reason", "regarding", "related", "note", "type"});
}

}  // namespace kube
