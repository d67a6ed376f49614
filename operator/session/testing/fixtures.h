// File: testing/fixtures.h
//
// Fixtures for the session tests: a small, valid build record and readers
// of the JSON the builders produce.
#pragma once

#include <string>
#include <vector>

#include "kube/meta.h"
#include "operator/session/build.h"

namespace op::session::testing {

// Session "s1" (namespace "team", uid "uid-s1", user alice) of agent
// "coder" (image ghcr.io/acme/coder:v1) in tier "gold" (runtime class
// gvisor, direct mode), with defaulted options and the gateway at
// http://gw.tavrin-system.svc:8080.
inline SessionBuild MakeBuild() {
  SessionBuild b;
  b.session.metadata.name = "s1";
  b.session.metadata.namespace_ = "team";
  b.session.metadata.uid = "uid-s1";
  b.session.spec.agent_ref = "coder";
  b.session.spec.user = "alice";
  b.agent.metadata.name = "coder";
  b.agent.metadata.namespace_ = "team";
  b.agent.spec.image = "ghcr.io/acme/coder:v1";
  b.agent.spec.tier = "gold";
  b.tier.metadata.name = "gold";
  b.tier.spec.runtime_class_name = "gvisor";
  Options o;
  o.gateway_url = "http://gw.tavrin-system.svc:8080";
  b.options = o.WithDefaults();
  return b;
}

// The names of a container's "env" list, in order.
inline std::vector<std::string> EnvNames(const kube::Json& container) {
  std::vector<std::string> out;
  if (!container.contains("env")) return out;
  for (const kube::Json& e : container["env"]) out.push_back(e.value("name", ""));
  return out;
}

// The value of variable `name` of a container; "<absent>" when missing.
inline std::string EnvValue(const kube::Json& container, const std::string& name) {
  if (container.contains("env")) {
    for (const kube::Json& e : container["env"]) {
      if (e.value("name", "") == name) return e.value("value", "");
    }
  }
  return "<absent>";
}

// The "name" of each entry of a list (containers, volumes, mounts).
inline std::vector<std::string> Names(const kube::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const kube::Json& e : list) out.push_back(e.value("name", ""));
  return out;
}

// The entry of `list` named `name`, or null.
inline kube::Json Named(const kube::Json& list, const std::string& name) {
  if (list.is_array()) {
    for (const kube::Json& e : list) {
      if (e.value("name", "") == name) return e;
    }
  }
  return nullptr;
}

}  // namespace op::session::testing
