/*
 * Tests Cedar compilation: the metadata read from annotations and the ids it is keyed under, the
 * exact error text for each rejected annotation, parse errors with their positions, and the
 * registered adapter as `PolicyDoc::Validate` and `policy::Parse` use it, including the size limit
 * on Cedar text.
 */
#include "pkg/policy/cedar/compile.h"

#include <gtest/gtest.h>

#include "pkg/policy/policy.h"

namespace cedar {
namespace {

constexpr std::string_view kPermit = "permit(principal, action, resource);\n";

TEST(Compile, Metadata) {
  // Three policies: an unnamed one (policy0), one with a full set of annotations (ask), and
  // another unnamed one (policy2). `@note` is no metadata field, but it stays in the parsed
  // policy's annotations.
  auto c = CompileText("p", std::string(kPermit) +
                                "@id(\"ask\") @reason(\"big spend\") @action(\"require_approval\")"
                                " @approverGroups(\"finance,leads\") @minApprovers(\"2\") @note(\"kept\")\n"
                                "forbid(principal, action, resource) when { context.amount > 100 };\n" +
                                std::string(kPermit));
  ASSERT_TRUE(c) << c.error().message;
  const auto& meta = (*c)->meta();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_TRUE(meta.contains("policy0"));
  EXPECT_TRUE(meta.contains("policy2"));
  const PolicyMeta& ask = meta.at("ask");
  EXPECT_EQ(ask.reason, "big spend");
  EXPECT_EQ(ask.action, "require_approval");
  EXPECT_EQ(ask.groups, "finance,leads");
  EXPECT_EQ(ask.min, 2);
  // `ids` maps an id to the policy's position in text order, so "ask" is 1.
  EXPECT_EQ((*c)->ids().at("ask"), 1u);
  EXPECT_EQ((*c)->policy_set().policies[1].annotations.at("note"), "kept");
  // `Evaluate` fails whatever the input, because evaluation is not done here.
  EXPECT_TRUE((*c)->Evaluate({}).err.has_value());
}

TEST(Compile, Errors) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: compiles
  };
  const Case cases[] = {
      {"only comments", "// nothing here\n", "no policies in cedar text"},
      {"empty id counts as absent", "@id(\"\") " + std::string(kPermit) + "@id(\"policy0\") " +
       std::string(kPermit), "duplicate @id \"policy0\""},
      {"duplicate id", "@id(\"x\") " + std::string(kPermit) + "@id(\"x\") " + std::string(kPermit),
       "duplicate @id \"x\""},
      {"bad action", "@action(\"deny\") " + std::string(kPermit),
       "policy policy0: @action must be \"require_approval\""},
      {"approvers 11", "@id(\"a\") @minApprovers(\"11\") " + std::string(kPermit),
       "policy a: @minApprovers must be 0..10"},
      {"approvers -1", "@minApprovers(\"-1\") " + std::string(kPermit), "policy policy0: @minApprovers must be 0..10"},
      {"approvers word", "@minApprovers(\"two\") " + std::string(kPermit),
       "policy policy0: @minApprovers must be 0..10"},
      {"approvers 0", "@minApprovers(\"0\") " + std::string(kPermit), ""},
      {"approvers 10", "@minApprovers(\"10\") " + std::string(kPermit), ""},
      {"approvers without value", "@minApprovers " + std::string(kPermit), ""},
      {"syntax error", "permit(principal, action, resource) when { true && };",
       "team.cedar:1:52: unexpected token `}`"},
      {"template", "permit(principal == ?principal, action, resource);",
       "team.cedar:1:21: template slots are not allowed in a static policy set: ?principal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the parse-error cases use the name "team", so their messages show the "team.cedar" file
    // name the compiler derives.
    auto compiled = CompileText(c.name == "syntax error" || c.name == "template" ? "team" : "p", c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(compiled) << compiled.error().message;
    } else {
      ASSERT_FALSE(compiled);
      EXPECT_EQ(compiled.error().message, c.error);
    }
  }
}

// The registered adapter is what document validation uses.
TEST(Compile, ThroughDocumentValidation) {
  Register();
  // A document named "team-a" is compiled as "team-a.cedar", and `Validate` prefixes the parser's
  // message with the policy name and "cedar:".
  policy::PolicyDoc d{.name = "team-a", .cedar = "permit(principal, action, resource) when { 1 < };"};
  auto st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "policy \"team-a\": cedar: team-a.cedar:1:48: unexpected token `}`");

  d.cedar = std::string(kPermit);
  // Spaces pad the text to exactly 65536 bytes, which is still accepted. The next step adds one
  // byte to show where the limit lies.
  d.cedar += std::string(65536 - d.cedar.size(), ' ');
  ASSERT_EQ(d.cedar.size(), 65536u);
  ASSERT_TRUE(d.Validate());
  EXPECT_NE(d.external, nullptr);

  // At 65537 bytes validation fails before parsing, and `external` is reset to null instead of
  // keeping the previous compiled set.
  d.cedar.push_back(' ');
  st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "policy \"team-a\": cedar: 65537 bytes exceeds the 65536 byte limit");
  EXPECT_EQ(d.external, nullptr);

  // Because `Register` ran earlier in this test, `policy::Parse` compiles the document's Cedar
  // member while parsing it.
  auto docs = policy::Parse(R"({"name":"p","cedar":"@id(\"a\") permit(principal, action, resource);"})");
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_NE((*docs)[0].external, nullptr);
}

}  // namespace
}  // namespace cedar
