// File: ast.h
//
// The parsed form of a Cedar policy set. Expressions live in one arena per
// policy set (`PolicySet::exprs`) and refer to their operands by index, so
// that arbitrarily long operator chains are released without recursion.
//
//   Result<PolicySet> set = ParsePolicies(text, "p.cedar");
//   for (const Policy& p : set->policies) use(p.effect, p.annotations);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cedar {

struct Position {
  int line = 1;
  int column = 1;
};

enum class Effect { kPermit, kForbid };

// A type name with its namespace ("App::User") and an entity id.
struct EntityUid {
  std::string type;
  std::string id;
  bool operator==(const EntityUid&) const = default;
};

enum class ExprKind {
  kBool,      // flag
  kLong,      // number
  kString,    // text (unescaped)
  kVar,       // text: principal, action, resource or context
  kEntity,    // uid
  kSet,       // kids
  kRecord,    // keys[i] -> kids[i]
  kIf,        // kids: condition, then, else
  kAnd,       // kids: left, right
  kOr,        // kids: left, right
  kNot,       // kids: operand
  kNeg,       // kids: operand
  kBinary,    // text: == != < <= > >= in + - *; kids: left, right
  kHas,       // kids: operand; keys: attribute path
  kLike,      // kids: operand; text: pattern (unescaped, "\*" kept as a literal star marker)
  kIs,        // kids: operand [, in-operand]; text: type name
  kAttr,      // kids: operand; text: attribute
  kMethod,    // kids: receiver, args...; text: method name
  kCall,      // kids: args...; text: function name
};

struct Expr {
  ExprKind kind = ExprKind::kBool;
  Position pos;
  bool flag = false;
  std::int64_t number = 0;
  std::string text;
  EntityUid uid;
  std::vector<std::uint32_t> kids;
  std::vector<std::string> keys;
};

// One scope element: "principal", "action in [...]", "resource is T in E".
struct ScopeConstraint {
  enum class Op { kAny, kEq, kIn, kIs, kIsIn };
  Op op = Op::kAny;
  std::string type;                 // for kIs and kIsIn
  std::vector<EntityUid> entities;  // one, or the list of "action in [...]"
  bool list = false;                // "action in [...]"
};

struct Clause {
  bool when = true;  // false: unless
  std::uint32_t body = 0;
};

struct Policy {
  Position pos;
  Effect effect = Effect::kPermit;
  std::map<std::string, std::string> annotations;
  ScopeConstraint principal;
  ScopeConstraint action;
  ScopeConstraint resource;
  std::vector<Clause> clauses;
};

struct PolicySet {
  std::vector<Policy> policies;  // in text order
  std::vector<Expr> exprs;       // arena of every clause's expressions
};

}  // namespace cedar
