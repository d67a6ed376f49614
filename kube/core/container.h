// File: container.h
//
// The Kubernetes container types that custom kinds embed: environment
// variables (with `valueFrom` sources) and resource requirements, plus the
// text form of a resource quantity. Each type has a JSON codec in the API's
// wire form and its OpenAPI v3 schema as a CustomResourceDefinition types it.
//
//   kube::core::ResourceRequirements r;
//   r.limits["memory"] = kube::core::Quantity{"512Mi"};
//   kube::Json j = kube::core::ToJson(r);   // {"limits":{"memory":"512Mi"}}
//   support::Status s = kube::core::FromJson(j, r, "spec.resources");
//
// Decoding never throws: a JSON value of the wrong type yields an error that
// names its path ("spec.env[1].valueFrom.secretKeyRef.name: expected string").
// Members the types do not model are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta.h"
#include "support/quantity.h"
#include "support/result.h"

namespace kube::core {

// A resource quantity kept in the text it was written with ("512Mi", "0.5"),
// so that a read-modify-write round trip is exact; Parse() gives its value.
// The API also accepts a bare JSON integer, which is kept as its decimal text.
struct Quantity {
  std::string text;

  bool empty() const { return text.empty(); }
  support::Result<support::Quantity> Parse() const { return support::ParseQuantity(text); }
  bool operator==(const Quantity&) const = default;
};

struct ObjectFieldSelector {
  std::string api_version;  // "apiVersion" (optional)
  std::string field_path;   // "fieldPath"
  bool operator==(const ObjectFieldSelector&) const = default;
};

struct ResourceFieldSelector {
  std::string container_name;  // "containerName" (optional)
  std::string resource;        // "resource"
  Quantity divisor;            // "divisor" (optional)
  bool operator==(const ResourceFieldSelector&) const = default;
};

// configMapKeyRef and secretKeyRef of an environment variable source.
struct KeySelector {
  std::string name;  // "name" (optional)
  std::string key;   // "key"
  std::optional<bool> optional;
  bool operator==(const KeySelector&) const = default;
};

struct EnvVarSource {
  std::optional<ObjectFieldSelector> field_ref;
  std::optional<ResourceFieldSelector> resource_field_ref;
  std::optional<KeySelector> config_map_key_ref;
  std::optional<KeySelector> secret_key_ref;
  bool operator==(const EnvVarSource&) const = default;
};

struct EnvVar {
  std::string name;
  std::string value;  // omitted when empty
  std::optional<EnvVarSource> value_from;
  bool operator==(const EnvVar&) const = default;
};

struct ResourceClaim {
  std::string name;
  std::string request;  // omitted when empty
  bool operator==(const ResourceClaim&) const = default;
};

struct ResourceRequirements {
  std::map<std::string, Quantity> limits;
  std::map<std::string, Quantity> requests;
  std::vector<ResourceClaim> claims;
  bool operator==(const ResourceRequirements&) const = default;
};

// Encoders write the API's JSON: optional members are omitted when empty.
Json ToJson(const Quantity& q);
Json ToJson(const EnvVar& e);
Json ToJson(const ResourceRequirements& r);

// Decoders replace `out` with the value of `j`; `path` names `j` in errors.
// `null` decodes to the empty value.
support::Status FromJson(const Json& j, Quantity& out, std::string_view path);
support::Status FromJson(const Json& j, EnvVar& out, std::string_view path);
support::Status FromJson(const Json& j, ResourceRequirements& out, std::string_view path);

// OpenAPI v3 schemas of the types, in the structural form CRDs require.
Json QuantitySchema();
Json EnvVarSchema();
Json ResourceRequirementsSchema();

}  // namespace kube::core
