/*
 * Table-driven test of AgentSpec::EffectiveScopes. Each case sets explicit scopes, tool names and
 * a profile, then expects the resulting scope list. The cases show that explicit scopes replace
 * the scopes derived from tools, and that "browser" and "codeInterpreter" each append one scope
 * unless it is already there. They also show that profile names are matched case-sensitively.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1alpha1/types.h"

namespace api::v1alpha1 {
namespace {

TEST(AgentSpec, EffectiveScopes) {
  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    std::vector<std::string> tools;
    std::string profile;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "", {}},
      {"tools become scopes in order", {}, {"search", "fs"}, "", {"tools:search", "tools:fs"}},
      {"explicit scopes win over tools", {"tools:a", "models:x"}, {"search"}, "",
       {"tools:a", "models:x"}},
      {"browser alone", {}, {}, "browser", {"tools:tavrin-egress"}},
      {"browser after tools", {}, {"fs"}, "browser", {"tools:fs", "tools:tavrin-egress"}},
      {"codeInterpreter appends exec", {"tools:a"}, {}, "codeInterpreter",
       {"tools:a", "tools:tavrin-exec"}},
      {"codeInterpreter does not duplicate", {"tools:tavrin-exec", "tools:a"}, {},
       "codeInterpreter", {"tools:tavrin-exec", "tools:a"}},
      {"browser tool binding already named egress", {}, {"tavrin-egress"}, "browser",
       {"tools:tavrin-egress"}},
      {"default profile adds nothing", {}, {"fs"}, "default", {"tools:fs"}},
      {"unknown profile adds nothing", {}, {"fs"}, "Browser", {"tools:fs"}},
      {"browser does not add exec", {"tools:tavrin-exec"}, {}, "browser",
       {"tools:tavrin-exec", "tools:tavrin-egress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSpec spec;
    spec.scopes = c.scopes;
    // Only the tool name matters to these cases, so the other two ToolSpec fields stay empty; a
    // tool "fs" yields scope "tools:fs".
    for (const auto& t : c.tools) spec.tools.push_back(ToolSpec{t, "", std::nullopt});
    spec.profile = c.profile;
    EXPECT_EQ(spec.EffectiveScopes(), c.want);
    // Guards that EffectiveScopes builds a new list instead of writing derived scopes back into
    // the spec.
    EXPECT_EQ(spec.scopes, c.scopes);  // the spec itself is not changed
  }
}

}  // namespace
}  // namespace api::v1alpha1
