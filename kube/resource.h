// File: resource.h
//
// Identifies a kind of API object the way a REST call needs it: group, version,
// plural resource, kind and scope. One `Resource` value names one collection;
// the scheme (see scheme.h) maps typed structs to their `Resource`.
#pragma once

#include <string>
#include <string_view>

namespace kube {

struct GroupVersionKind {
  std::string group;    // "" for the core group
  std::string version;  // "v1"
  std::string kind;     // "ConfigMap"

  // "v1" for the core group, "group/version" otherwise.
  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // Splits an apiVersion ("apps/v1", "v1") and pairs it with `kind`.
  static GroupVersionKind FromApiVersion(std::string_view api_version, std::string_view kind) {
    GroupVersionKind gvk;
    if (auto slash = api_version.find('/'); slash != std::string_view::npos) {
      gvk.group = std::string(api_version.substr(0, slash));
      gvk.version = std::string(api_version.substr(slash + 1));
    } else {
      gvk.version = std::string(api_version);
    }
    gvk.kind = std::string(kind);
    return gvk;
  }
  bool operator==(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;  // plural, lower case: "configmaps"
  bool operator==(const GroupVersionResource&) const = default;
};

struct Resource {
  std::string group;
  std::string version;
  std::string resource;  // plural: "agentsessions"
  std::string kind;      // "AgentSession"
  bool namespaced = true;

  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  GroupVersionKind Gvk() const { return {group, version, kind}; }
  GroupVersionResource Gvr() const { return {group, version, resource}; }
  // "resource[.group]", the form API error messages use: `configmaps`,
  // `agentsessions.tavrin.internal`.
  std::string GroupResource() const { return group.empty() ? resource : resource + "." + group; }
  bool operator==(const Resource&) const = default;
};

}  // namespace kube
