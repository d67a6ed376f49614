// File: register.h
//
// The API group `tavrin.internal`, version `v1alpha1`, and the scheme builder
// of its 13 kinds: each kind's `Resource` (plural, kind, scope), for the
// type registry, the typed client and the informer cache.
//
//   for (const kube::Resource& r : api::v1alpha1::Resources()) scheme.Add(r);
//   const kube::Resource& s = api::v1alpha1::AgentSession::GetResource();
#pragma once

#include <string_view>
#include <vector>

#include "kube/resource.h"

namespace api::v1alpha1 {

inline constexpr std::string_view kGroup = "tavrin.internal";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kApiVersion = "tavrin.internal/v1alpha1";

// Every kind of the group, in a fixed order. The list kind of each is its
// kind followed by "List" and shares its Resource.
const std::vector<kube::Resource>& Resources();

// The Resource of `kind` ("AgentSession"), or nullptr for a kind of another
// group or an unknown one.
const kube::Resource* FindResource(std::string_view kind);

}  // namespace api::v1alpha1
