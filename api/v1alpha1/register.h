// File: register.h
//
// The API group `tavrin.internal`, version `v1alpha1`, and the scheme builder
// of its 13 kinds: each kind's `Resource` (plural, kind, scope), for the
// type registry, the typed client and the informer cache.
//
//   kube::Scheme scheme;
//   api::v1alpha1::AddToScheme(scheme);   // the 13 typed kinds
//   const kube::Resource& s = api::v1alpha1::AgentSession::GetResource();
#pragma once

#include <string_view>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/types.h"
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

// The scheme builder: registers every kind as a typed kind (its struct, its
// Resource and the JSON codec of codec.h) with a scheme offering
// `template <class T> void Add()`, such as kube::Scheme.
template <class Scheme>
void AddToScheme(Scheme& scheme) {
  scheme.template Add<Agent>();
  scheme.template Add<TrustTier>();
  scheme.template Add<AgentSession>();
  scheme.template Add<AgentSessionSnapshot>();
  scheme.template Add<AgentRevocation>();
  scheme.template Add<ToolPolicy>();
  scheme.template Add<MCPServer>();
  scheme.template Add<MemoryStore>();
  scheme.template Add<BudgetPolicy>();
  scheme.template Add<A2APeer>();
  scheme.template Add<ConnectedAccount>();
  scheme.template Add<Tenant>();
  scheme.template Add<SovereigntyPolicy>();
}

}  // namespace api::v1alpha1
