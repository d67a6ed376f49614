// File: objectmeta.h
//
// The checks of object metadata every kind shares, with the API server's
// causes (field, reason, message) in its order:
//
//   metadata.labels           each key a qualified name, each value a label
//                             value ("Invalid value: \"<key or value>\": ...")
//   metadata.annotations      each key a qualified name (case ignored), then
//                             the size limit of limits.h
//   metadata.ownerReferences  apiVersion with a version, kind, name and uid
//                             not empty; at most one controller
//   metadata.finalizers       each a qualified name; not both "orphan" and
//                             "foregroundDeletion"
//
// On update the server also refuses finalizers added to an object being
// deleted, and runs these checks more than once: twice for every kind, then
// once more for each pass its kind's own update validation makes
// (`MetaPass`), repeating the same causes. Labels are checked in key order
// (the server's order among several bad labels varies from call to call).
#pragma once

#include <string_view>
#include <vector>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

// How one pass checks metadata: as on create, or as on update (which adds
// the new-finalizer rule and leaves out the finalizer names).
enum class MetaPass { kCreate, kUpdate };

// The causes of one pass over `object`'s metadata; `old` is the stored
// object (kUpdate only).
std::vector<kube::StatusCause> ObjectMetaCauses(const kube::Json& object, MetaPass pass,
                                                const kube::Json* old = nullptr);

// Every metadata cause of a write: one kCreate pass on create; on update a
// kCreate and a kUpdate pass, then the kind's own passes.
std::vector<kube::StatusCause> WriteMetaCauses(const kube::Json& object, const kube::Json* old,
                                               const std::vector<MetaPass>& kind_update_passes);

}  // namespace devcluster
