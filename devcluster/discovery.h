// File: discovery.h
//
// The discovery documents of the local cluster, built from the engine's
// registry: `/version`, `/api` (APIVersions), `/apis` (APIGroupList),
// `/apis/G` (APIGroup), `/api/v1` and `/apis/G/V` (APIResourceList), and the
// aggregated form (`apidiscovery.k8s.io/v2` APIGroupDiscoveryList) that
// kubectl 1.27 and later ask for first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcluster/engine.h"

namespace devcluster {

// The version the local cluster reports: the release of the real control
// plane the end-to-end tests compare it with, whose kubectl they drive
// (kubectl warns when the server's minor is more than one away).
inline constexpr std::string_view kServerMajor = "1";
inline constexpr std::string_view kServerMinor = "35";
inline constexpr std::string_view kServerGitVersion = "v1.35.0";

Json VersionInfo();

// `server_address` is host:port as clients reach the server.
Json ApiVersions(std::string_view server_address);
Json ApiGroupList(const std::vector<ResourceInfo>& resources);
std::optional<Json> ApiGroup(const std::vector<ResourceInfo>& resources, std::string_view group);
std::optional<Json> ApiResourceList(const std::vector<ResourceInfo>& resources, std::string_view group,
                                    std::string_view version);

// The aggregated documents: `core` true for `/api` (the core group only),
// false for `/apis` (every named group). `api_version` is
// "apidiscovery.k8s.io/v2" or "apidiscovery.k8s.io/v2beta1".
Json AggregatedDiscovery(const std::vector<ResourceInfo>& resources, bool core, std::string_view api_version);

// The group's versions in the order they are preferred (the first is the
// preferred one): Kubernetes version priority (v1 > v1beta1 > v1alpha1).
std::vector<std::string> GroupVersions(const std::vector<ResourceInfo>& resources, std::string_view group);

}  // namespace devcluster
