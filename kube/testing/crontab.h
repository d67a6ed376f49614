// Test helper: a namespaced custom kind, CronTab (stable.example.com/v1),
// whose spec and status keep whatever they are given, with its CRD for the
// in-memory API server.
#pragma once

#include "kube/meta.h"
#include "kube/resource.h"

namespace kube::testing {

inline const Resource kCronTabs{"stable.example.com", "v1", "crontabs", "CronTab", true};
inline const GroupVersionKind kCronTabGvk{"stable.example.com", "v1", "CronTab"};

inline Json CronTabCrd() {
  return Json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "crontabs.stable.example.com"},
    "spec": {"group": "stable.example.com", "scope": "Namespaced",
      "names": {"plural": "crontabs", "singular": "crontab", "kind": "CronTab"},
      "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
        "schema": {"openAPIV3Schema": {"type": "object", "properties": {
          "spec": {"type": "object", "x-kubernetes-preserve-unknown-fields": true},
          "status": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}}}]}})");
}

}  // namespace kube::testing
