// File: schema.h
//
// Structural schemas of CustomResourceDefinitions applied to custom objects,
// in the order the API server applies them: pruning of unknown fields
// (`x-kubernetes-preserve-unknown-fields` honoured, metadata cut to the known
// ObjectMeta fields), defaulting, then validation with one cause per
// violation, in the server's wording:
//   spec.x: Invalid value: "string": spec.x in body must be of type integer: "string"
#pragma once

#include <string>
#include <vector>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

// Removes the fields `schema` does not declare, at any depth, from a whole
// object (apiVersion, kind and metadata are kept; metadata is pruned to the
// ObjectMeta fields). Returns the dotted paths that were pruned.
std::vector<std::string> PruneObject(kube::Json& object, const kube::Json& schema);

// Fills in `default` values of `schema` below the root.
void DefaultObject(kube::Json& object, const kube::Json& schema);

// Validates the object's fields other than apiVersion, kind and metadata
// (only `status` when `status_only`). An empty result means valid.
std::vector<kube::StatusCause> ValidateObject(const kube::Json& object, const kube::Json& schema, bool status_only);

}  // namespace devcluster
