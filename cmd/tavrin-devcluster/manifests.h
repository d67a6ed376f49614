// File: manifests.h
//
// Reading manifest files for the local cluster: YAML (one or more documents
// per file, as kubectl accepts them) or JSON, converted to JSON objects with
// YAML's core-schema typing (plain `3` is a number, `"3"` a string, `true`
// a boolean, `~`/`null` null).
//
//   ASSIGN_OR_RETURN(std::vector<Json> docs, ReadManifests("deploy/crds"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace devcluster_cmd {

// Every document of YAML text; empty documents are skipped. A `kind: List`
// document contributes its items.
support::Result<std::vector<nlohmann::json>> ParseYamlDocuments(std::string_view text);

// The documents of a file, or of every *.yaml, *.yml and *.json file under a
// folder (recursively, in path order).
support::Result<std::vector<nlohmann::json>> ReadManifests(const std::string& path);

}  // namespace devcluster_cmd
