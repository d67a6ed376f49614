// File: table.h
//
// Server-side printing: the `meta.k8s.io/v1` Table that `kubectl get` asks for
// with `Accept: application/json;as=Table;v=v1;g=meta.k8s.io`. Columns are
// the resource's printer columns (a CRD's additionalPrinterColumns) after a
// leading Name column, or Name and Age when it has none; Events (either
// version) get the server's own event columns (Last Seen, Type, Reason,
// Object, Message, and the wide ones). Cells of "date" columns are ages
// ("5m", "3d4h") as the API server renders them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "devcluster/engine.h"

namespace devcluster {

// What each row carries in its `object` member (the `includeObject` query
// parameter): nothing, the object's metadata as PartialObjectMetadata (the
// default), or the whole object.
enum class IncludeObject { kNone, kMetadata, kObject };

// Parses "None", "Metadata", "Object"; empty means Metadata.
support::Result<IncludeObject> ParseIncludeObject(std::string_view text);

// A Table of one object, or of a list's items (keeping the list's
// resourceVersion and continue token).
Json ToTable(const ResourceInfo& info, const Json& object_or_list, IncludeObject include,
             std::chrono::system_clock::time_point now);

// Go's duration.HumanDuration: "45s", "5m30s", "3h", "2d4h", "3y".
std::string HumanDuration(std::chrono::seconds d);

// Evaluates a printer column's JSONPath (".spec.replicas",
// ".items[0].name", ".status.conditions[?(@.type==\"Ready\")].status") on
// `object`. Returns null when the path finds nothing.
Json EvalJsonPath(const Json& object, std::string_view path);

}  // namespace devcluster
