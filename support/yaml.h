// File: yaml.h
//
// YAML manifests as JSON values, typed the way kubectl reads them (YAML 1.2
// core schema: plain `3` is a number, `"3"` a string, `true` a boolean,
// `~`/`null`/empty null), with the position of every value kept for
// diagnostics:
//
//   ASSIGN_OR_RETURN(std::vector<yaml::Document> docs, yaml::ParseDocuments(text));
//   docs[0].value["spec"]["rules"][0]            // JSON
//   docs[0].At("/spec/rules/0")                  // line and column of that rule
//
// A syntax error fails with "line L, column C: <problem>" (1-based) and its
// position in the error's Mark out-parameter.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace YAML {
class Node;
}

namespace support::yaml {

// A position in the text, both from 1; 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
  std::size_t offset = 0;  // byte offset of the position
};

struct Document {
  nlohmann::json value;
  Mark start;  // where the document's root node starts
  // JSON pointer of a value ("" the root, "/spec/rules/0/action") -> where
  // the value starts, and for mapping members where the key starts.
  std::map<std::string, Mark> values;
  std::map<std::string, Mark> keys;

  // Where to point for the value at `pointer`: the value itself for a
  // scalar or a sequence entry, the key for a collection under a key. Walks
  // up to the nearest recorded ancestor when the pointer is unknown.
  Mark At(std::string pointer) const;
};

// Every document of a YAML text as yaml-cpp nodes (YAML::LoadAll), except
// that a document that makes no progress (a stray "," at the top level,
// which would have yaml-cpp add empty documents until memory runs out)
// fails. Never throws; `error_mark` (optional) receives the position of a
// syntax error.
support::Result<std::vector<YAML::Node>> LoadAll(std::string_view text, Mark* error_mark = nullptr);

// The JSON value of one parsed node (core-schema typing, mapping keys must be
// scalars, nesting deeper than 200 levels is refused).
support::Result<nlohmann::json> ToJson(const YAML::Node& node);

// Every document of a YAML text with positions; empty documents are
// skipped. `error_mark` (optional) receives the position of a syntax error.
support::Result<std::vector<Document>> ParseDocuments(std::string_view text, Mark* error_mark = nullptr);

// The JSON pointer token of a mapping key or sequence index ("~" and "/"
// escaped as "~0" and "~1").
std::string PointerToken(std::string_view key);

}  // namespace support::yaml
