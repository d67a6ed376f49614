/*
 * Table test of ModelRoute covering kept and replaced characters, the 63-character boundary and
 * the hashing of long names.
 */
#include "operator/session/model_route.h"

#include <gtest/gtest.h>

#include <string>

namespace op::session {
namespace {

TEST(ModelRoute, NamesAndLongNames) {
  // Sixty two-byte "é" characters: 120 bytes that become 60 dashes, so "team." plus them is 65
  // characters and gets cut and hashed.
  const std::string e60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    const char* name;
    std::string ns;
    std::string agent;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "team", "writer", "team.writer"},
      {"allowed punctuation stays", "team", "a_b-c.d", "team.a_b-c.d"},
      {"other characters become one dash each", "team", "a b/c", "team.a-b-c"},
      {"a multi-byte character is one dash", "team", "caf\xc3\xa9", "team.caf-"},
      {"63 characters stay whole", "team", std::string(58, 'x'), "team." + std::string(58, 'x')},
      {"64 and more are cut and hashed", "team", std::string(70, 'x'),
       "team." + std::string(49, 'x') + "-1daed2d5"},
      {"the hash is of the text before replacement", "team", e60, "team." + std::string(49, '-') + "-fefd4bab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ModelRoute(c.ns, c.agent);
    EXPECT_EQ(got, c.want);
    // Every result, hashed or not, must fit in 63 characters.
    EXPECT_LE(got.size(), 63u);
  }
}

}  // namespace
}  // namespace op::session
