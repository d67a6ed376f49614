// File: openapi.h
//
// The OpenAPI documents kubectl reads before `create` and `apply`, built from
// the engine's registry:
//   /openapi/v3            {"paths": {"api/v1": {"serverRelativeURL": ...}, "apis/G/V": ...}}
//   /openapi/v3/api/v1     one OpenAPI 3.0 document per group-version
//   /openapi/v3/apis/G/V
//   /openapi/v2            one Swagger 2.0 document (JSON)
// Every operation carries x-kubernetes-group-version-kind and the write
// operations declare the dryRun, fieldManager and fieldValidation query
// parameters, which is how kubectl learns that the server validates fields
// itself. Custom resources are described by their CRD's structural schema;
// built-in kinds are loosely typed (any member accepted). PATCH operations
// list JSON patch and merge patch bodies only, so kubectl computes
// strategic merge patches for built-in kinds from its own compiled-in types.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcluster/engine.h"

namespace devcluster {

// The group-version documents by their path key ("api/v1", "apis/G/V").
std::map<std::string, Json> OpenApiV3Documents(const std::vector<ResourceInfo>& resources);

// The discovery document of /openapi/v3; `hashes` maps each path key to the
// hash of its document (used in serverRelativeURL).
Json OpenApiV3Root(const std::map<std::string, std::string>& hashes);

Json OpenApiV2(const std::vector<ResourceInfo>& resources);

// The definition name of a kind: "io.k8s.api.core.v1.ConfigMap" for built-in
// kinds, reversed group for custom ones ("internal.tavrin.v1alpha1.Agent").
std::string DefinitionName(const ResourceInfo& info);

// A stable hex digest of a document's text (SHA-512 truncated), for ETags
// and serverRelativeURL hashes.
std::string DocumentHash(std::string_view text);

}  // namespace devcluster
