// File: patch.h
//
// The three PATCH bodies the local cluster accepts, applied to a JSON object:
// JSON merge patch (RFC 7386), JSON patch (RFC 6902) and the strategic merge
// patch of built-in kinds (lists of containers, env, volumes, ... merged by
// their key, `$patch: delete|replace`, `$retainKeys`, `$setElementOrder/`,
// `$deleteFromPrimitiveList/`). Failures come back as the Status the API
// server would send (400 for a malformed patch, 422 for a failed operation).
#pragma once

#include <string_view>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

struct PatchOutcome {
  bool ok = true;
  kube::Json result;
  kube::ApiStatus status;  // when !ok
};

// Parses `patch` and applies it to `target`.
PatchOutcome ApplyMergePatch(const kube::Json& target, std::string_view patch);
PatchOutcome ApplyJsonPatch(const kube::Json& target, std::string_view patch);
PatchOutcome ApplyStrategicMergePatch(const kube::Json& target, std::string_view patch);

// RFC 7386 on parsed values.
kube::Json MergePatch(const kube::Json& target, const kube::Json& patch);

}  // namespace devcluster
