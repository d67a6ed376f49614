// File: regex_size.h
//
// The size of a regular expression (RE2 syntax) as a program that matches
// characters, the kind of program the gateway runs: one instruction per
// literal character or character class, whatever its UTF-8 encoding or the
// size of the class. RE2's own program matches bytes, where one class such as
// \pL takes more than a thousand instructions, so its size is not the measure
// of the pattern's complexity.
//
//   RegexInstructions("\\pL{5}")  // 6: five classes and the match
//   RegexInstructions(".{600}")   // 601
//
// Counting, over the pattern as RE2 parses it:
//   literal character, character class, ".", "\C"     1
//   empty-width assertion (^ $ \A \z \b \B)             1
//   empty expression (an empty alternative, x{0})      1
//   concatenation                                      the sum
//   alternation of n branches                          the sum + n - 1
//   x*  x+  x?                                         x + 2, x + 1, x + 1
//   x{n} x{n,m} x{n,}  (expanded as RE2 simplifies)    n·x, n·x + (m-n)·(x+1), n·x + 1
//   capturing group                                    x + 2
//   the whole program                                  + 1 (the match)
#pragma once

#include <cstdint>
#include <string_view>

namespace policy {

// Instructions of the character-level program of `pattern`, saturating at
// 2^40. Meant for patterns RE2 accepts; any other text still gets a number
// (the caller reports RE2's syntax error instead).
std::int64_t RegexInstructions(std::string_view pattern);

}  // namespace policy
