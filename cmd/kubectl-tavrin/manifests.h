// File: manifests.h
//
// The ToolPolicy manifests of files and folders, decoded as the operator
// reads them from the API server, with the positions of their fields for
// diagnostics. Other kinds are skipped; a `kind: List` contributes its items.
//
//   Loaded in = LoadToolPolicies({"config/samples"}, "default");
//   for (const auto& p : in.policies) ...   // p.object, p.Locate(message)
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/types.h"
#include "support/yaml.h"

namespace kubectl_tavrin {

// A position in one file.
struct Position {
  std::string file;
  int line = 0;
  int column = 0;
};

// One ToolPolicy manifest.
struct PolicyManifest {
  Position at;                            // the document
  std::shared_ptr<const std::string> text;  // the whole file
  std::shared_ptr<const support::yaml::Document> doc;
  std::string pointer;                    // the object within doc ("" or /items/i)
  std::string name;                       // metadata.name as written
  std::string namespace_;                 // metadata.namespace, or the default
  std::optional<api::v1alpha1::ToolPolicy> object;  // none when it does not decode
  std::string decode_error;               // why it does not decode
  // Members the kind's schema does not have, which kubectl's strict field
  // validation refuses: the JSON pointer and kubectl's dotted path
  // ("spec.rules[0].acton").
  std::vector<std::pair<std::string, std::string>> unknown_fields;

  // Where a problem at `pointer` (relative to the object) is.
  Position Where(const std::string& relative) const;
  // Where the key of the member at `relative` is (Where when it has none).
  Position Key(const std::string& relative) const;
};

// A file or document that cannot be read.
struct InputError {
  Position at;
  std::string message;
};

struct Loaded {
  std::vector<PolicyManifest> policies;  // in file order, then document order
  std::vector<InputError> errors;
  std::size_t files = 0;
};

// Reads every *.yaml, *.yml and *.json file of the folders (recursively, in
// path order) and the files named; "-" reads `stdin` (named "<stdin>").
// `default_namespace` stands for a missing metadata.namespace, as kubectl's
// namespace does.
Loaded LoadToolPolicies(const std::vector<std::string>& paths, const std::string& default_namespace,
                        std::istream* stdin_stream = nullptr);

}  // namespace kubectl_tavrin
