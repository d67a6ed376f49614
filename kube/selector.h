// File: selector.h
//
// Label selectors (equality- and set-based) and field selectors, parsed from
// their query-string form with the API server's error texts, and matched
// against objects. Used by the client (cache restrictions) and by the local
// cluster's engine (list and watch filtering).
//
//   ASSIGN_OR_RETURN(kube::LabelSelector sel, kube::LabelSelector::Parse("app=web,tier in (a,b),!legacy"));
//   if (sel.Matches(labels)) ...
//
// Semantics as upstream: a comma means AND; `!=` and `notin` also match
// objects without the key; `k>N` / `k<N` compare integers. An empty selector
// matches everything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta.h"
#include "support/result.h"

namespace kube {

enum class SelectorOp { kEquals, kDoubleEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGreaterThan, kLessThan };

struct LabelRequirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::vector<std::string> values;

  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool operator==(const LabelRequirement&) const = default;
};

class LabelSelector {
 public:
  LabelSelector() = default;
  // Parses the query-string form. Errors carry the API server's wording (the
  // front answers them as 400 BadRequest).
  static support::Result<LabelSelector> Parse(std::string_view text);
  // From a metav1.LabelSelector object ({"matchLabels":{..},"matchExpressions":[..]}).
  // A null or empty object selects everything.
  static support::Result<LabelSelector> FromJson(const Json& selector);

  bool Empty() const { return requirements_.empty(); }
  bool Matches(const std::map<std::string, std::string>& labels) const;
  // `labels` is the metadata.labels value of an object (null or an object).
  bool Matches(const Json& labels) const;
  const std::vector<LabelRequirement>& requirements() const { return requirements_; }
  // The canonical text form ("a=b,c in (d,e)").
  std::string String() const;

 private:
  std::vector<LabelRequirement> requirements_;
};

struct FieldRequirement {
  std::string field;  // "metadata.name"
  bool negate = false;  // "!="
  std::string value;
  bool operator==(const FieldRequirement&) const = default;
};

class FieldSelector {
 public:
  FieldSelector() = default;
  // Parses "f=v,g!=w" ("=", "==" and "!="; "\," escapes a comma in a value).
  static support::Result<FieldSelector> Parse(std::string_view text);

  bool Empty() const { return requirements_.empty(); }
  // Looks each field up as a dotted path in `object`; a missing field or a
  // non-string scalar compares as its text form ("" when missing).
  bool Matches(const Json& object) const;
  const std::vector<FieldRequirement>& requirements() const { return requirements_; }

 private:
  std::vector<FieldRequirement> requirements_;
};

// The text of the field at a dotted path ("metadata.name"); "" when absent.
std::string FieldValue(const Json& object, std::string_view path);

}  // namespace kube
