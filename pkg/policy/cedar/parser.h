// File: parser.h
//
// A parser for Cedar policy sets: annotations, effects, scopes and when/unless
// clauses with the whole expression language. Only static policies are
// accepted; a template slot (?principal, ?resource) is an error.
//
//   Result<PolicySet> set = ParsePolicies(text, "team-a.cedar");
//   // error: "team-a.cedar:3:14: unexpected token `)`"
//
// Diagnostics name the file with line and column (both from 1). Expressions
// may nest at most kMaxNesting levels deep, which keeps the parser's stack
// bounded on hostile input. Thread-safe: no shared state.
#pragma once

#include <string_view>

#include "pkg/policy/cedar/ast.h"
#include "support/result.h"

namespace cedar {

inline constexpr int kMaxNesting = 200;

support::Result<PolicySet> ParsePolicies(std::string_view text, std::string_view file_name);

}  // namespace cedar
