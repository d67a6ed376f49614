// File: meta.h
//
// Object metadata shared by every API object, typed and unstructured, on the
// client and the server side, with its JSON codec. Times stay in their wire
// form (RFC 3339 text); empty means absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace kube {

using Json = nlohmann::json;

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;
  bool operator==(const OwnerReference&) const = default;
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  std::int64_t generation = 0;
  std::string creation_timestamp;  // RFC 3339, empty when unset
  std::string deletion_timestamp;  // RFC 3339, empty when not being deleted
  std::optional<std::int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> finalizers;
  std::vector<OwnerReference> owner_references;
  // managedFields and any other member this struct does not model, kept so a
  // read-modify-write round trip does not drop them.
  Json extra = Json::object();

  bool IsDeleting() const { return !deletion_timestamp.empty(); }
  bool HasFinalizer(std::string_view f) const;
  // Adds/removes `f`; returns whether the list changed.
  bool AddFinalizer(std::string_view f);
  bool RemoveFinalizer(std::string_view f);
  // The owner reference marked controller=true, if any.
  const OwnerReference* ControllerOf() const;

  bool operator==(const ObjectMeta&) const = default;
};

// Encoders follow the API's JSON: empty strings, zero numbers, empty maps and
// lists are omitted. Decoders ignore unknown members and throw nlohmann
// exceptions on a wrong type; call them through Decode() below.
void to_json(Json& j, const OwnerReference& o);
void from_json(const Json& j, OwnerReference& o);
void to_json(Json& j, const ObjectMeta& m);
void from_json(const Json& j, ObjectMeta& m);

// Decodes `j` into T through its from_json, turning a JSON type error into an
// error value that names the failing part.
template <class T>
support::Result<T> Decode(const Json& j) {
  try {
    T out{};
    from_json(j, out);
    return out;
  } catch (const std::exception& e) {
    return support::Fail(std::string("decode: ") + e.what());
  }
}

// Parses JSON text without throwing.
support::Result<Json> ParseJson(std::string_view text);

// Compact JSON text of `j`, without throwing: bytes of strings that are not
// valid UTF-8 become U+FFFD. Objects carry user text, so every request body
// is written through this.
std::string DumpJson(const Json& j);

}  // namespace kube
