// File: crd.h
//
// The CustomResourceDefinitions of the group, derived from the same field
// tables as the JSON codecs (fields.h): one structural schema per kind that
// types every field, plus scope, names, short names, the category "tavrin",
// the status subresource and printer columns. The committed manifests are
// this output; a test fails when they drift.
//
//   for (const auto& r : Resources()) Write(CrdFileName(r), CrdYaml(r));
//
// Value rules (enums, patterns, ranges, required keys) are deliberately not
// in the schemas: the reconcilers check them and report conditions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/resource.h"

namespace api::v1alpha1 {

using OrderedJson = nlohmann::ordered_json;

struct PrinterColumn {
  std::string name;
  std::string type;  // "string", "integer", "date", ...
  std::string json_path;
};

struct CrdNames {
  std::string singular;
  std::vector<std::string> short_names;
  std::vector<PrinterColumn> columns;  // "Age" is always added last
};

// Names and columns of `r`'s CRD.
const CrdNames& NamesOf(const kube::Resource& r);

// The openAPIV3Schema of a kind (apiVersion, kind, metadata, spec, status).
OrderedJson KindSchema(const kube::Resource& r);

// The whole CustomResourceDefinition object.
OrderedJson Crd(const kube::Resource& r);

// "tavrin.internal_<plural>.yaml".
std::string CrdFileName(const kube::Resource& r);

// The CRD as a YAML document, as committed.
std::string CrdYaml(const kube::Resource& r);

// Block-style YAML of a JSON value; strings are quoted whenever plain YAML
// would read them as something else.
std::string ToYaml(const OrderedJson& value);

}  // namespace api::v1alpha1
