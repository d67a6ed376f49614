// File: yaml.h
//
// Test helper: YAML documents as JSON values, typed the way the API server
// reads manifests (plain scalars true/false, null, integers and floats are
// typed; quoted scalars are strings).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kube/meta.h"
#include "support/result.h"

namespace api::v1alpha1::testing {

// Checks in a fixed order: the spellings of true, then false, then null, then a number; anything
// else keeps its text. Numbers follow the JSON grammar with exceptions off, so "42" gives an
// integer and "1e3" a float, while "+5", "007" or "yes" stay strings.
inline kube::Json PlainScalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s.empty() || s == "null" || s == "Null" || s == "NULL" || s == "~") return nullptr;
  kube::Json n = kube::Json::parse(s, nullptr, false);
  if (!n.is_discarded() && n.is_number()) return n;
  return s;
}

inline kube::Json YamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!", so a quoted "true" or "42" stays a string; every other
      // tag goes through PlainScalar.
      return node.Tag() == "!" ? kube::Json(node.Scalar()) : PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      kube::Json a = kube::Json::array();
      for (const auto& e : node) a.push_back(YamlToJson(e));
      return a;
    }
    case YAML::NodeType::Map: {
      kube::Json o = kube::Json::object();
      // Keys are never typed; if a key repeats, the later value wins.
      for (const auto& kv : node) o[kv.first.Scalar()] = YamlToJson(kv.second);
      return o;
    }
  }
  // Reached only if Type() returns a value outside the enum.
  return nullptr;
}

// Every document of a YAML text.
inline support::Result<std::vector<kube::Json>> ParseYamlDocuments(const std::string& text) {
  try {
    std::vector<kube::Json> out;
    for (const auto& doc : YAML::LoadAll(text)) {
      // Empty documents, such as a trailing "---", are skipped; order is kept.
      if (!doc.IsNull()) out.push_back(YamlToJson(doc));
    }
    return out;
  } catch (const std::exception& e) {
    return support::Fail(std::string("yaml: ") + e.what());
  }
}

inline support::Result<std::string> ReadFile(const std::string& path) {
  // Binary mode keeps bytes untranslated.
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace api::v1alpha1::testing
