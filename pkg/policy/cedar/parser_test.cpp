/*
 * Checks ParsePolicies against line-per-case JSON corpora and against hand-written inputs. The
 * first two tests read their cases through ReadCases from CEDAR_TESTDATA_DIR. They check the
 * accept or reject verdict, policy counts, effects and annotations, and that rejection of deep
 * nesting names the limit. The remaining tests pin exact diagnostic strings and the shape of one
 * parsed syntax tree.
 */
#include "pkg/policy/cedar/parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cedar {
namespace {

using nlohmann::json;

// Each non-blank line is one JSON object. A line that fails to parse is dropped without notice,
// because parsing with exceptions off yields a discarded value. A missing file gives an empty
// vector, which is why the callers assert on the count.
std::vector<json> ReadCases(const std::string& file) {
  std::ifstream in(std::string(CEDAR_TESTDATA_DIR) + "/" + file);
  std::vector<json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Every text of the corpus gets the reference engine's verdict, policy count,
// effects and annotations.
TEST(ParsePolicies, AgreesWithTheCorpus) {
  const auto cases = ReadCases("corpus.jsonl");
  // Without this floor, a missing or truncated corpus would pass with nothing checked.
  ASSERT_GT(cases.size(), 500u);
  int failures = 0;
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const std::string text = c.at("text").get<std::string>();
    auto set = ParsePolicies(text, "corpus.cedar");
    const bool ok = c.at("ok").get<bool>();
    // On a verdict mismatch the case is counted and its structure is not compared.
    if (ok != static_cast<bool>(set)) {
      ++failures;
      ADD_FAILURE() << "verdict: want " << ok << ", got "
                    << (set ? std::string("ok") : set.error().message) << "\n" << text;
      continue;
    }
    if (!set) {
      // An rfind at position 0 acts as a starts-with test: every rejection must lead with the file
      // name given to the parser.
      EXPECT_EQ(set.error().message.rfind("corpus.cedar:", 0), 0u) << set.error().message;
      continue;
    }
    // ASSERT ends the whole test here, because indexing annotations[i] and effects[i] needs the
    // counts to agree.
    ASSERT_EQ(set->policies.size(), c.at("policies").get<std::size_t>());
    const auto& annotations = c.at("annotations");
    const auto& effects = c.at("effects");
    for (std::size_t i = 0; i < set->policies.size(); ++i) {
      std::map<std::string, std::string> want = annotations[i].get<std::map<std::string, std::string>>();
      EXPECT_EQ(set->policies[i].annotations, want) << "policy " << i;
      EXPECT_EQ(set->policies[i].effect == Effect::kPermit ? "permit" : "forbid",
                effects[i].get<std::string>());
    }
  }
  EXPECT_EQ(failures, 0);
}

// Texts nested beyond any reasonable depth get an answer, never a crash.
TEST(ParsePolicies, DeepNestingIsBounded) {
  const auto cases = ReadCases("deep-nesting.jsonl");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto set = ParsePolicies(c.at("text").get<std::string>(), "deep.cedar");
    // Deep cases may be either accepted or rejected, but a rejection must carry the nesting-limit
    // message.
    if (!set) {
      EXPECT_NE(set.error().message.find("nested more than"), std::string::npos) << set.error().message;
    }
  }
  // 100000 parentheses is far past kMaxNesting of 200, so this input must be rejected rather than
  // overflow the stack.
  const std::string deep = "permit(principal, action, resource) when { " + std::string(100000, '(') +
                           "true" + std::string(100000, ')') + " };";
  EXPECT_FALSE(ParsePolicies(deep, "deep.cedar"));
  // Twenty thousand chained additions are long but flat, so they must still parse: the limit
  // bounds depth, not length.
  std::string chain = "permit(principal, action, resource) when { 1";
  for (int i = 0; i < 20000; ++i) chain += " + 1";
  chain += " == 2 };";
  EXPECT_TRUE(ParsePolicies(chain, "chain.cedar"));
}

TEST(ParsePolicies, DiagnosticsNameFileLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. For example, in "when { true && };" the text before `}` is 15
  // characters, so `}` sits at column 16.
  const Case cases[] = {
      {"permit(principal, action, resource)\nwhen { true && };",
       "p.cedar:2:16: unexpected token `}`"},
      {"permit(principal, action, resource);\n  forbid(principal, action resource);",
       "p.cedar:2:28: unexpected token `resource`"},
      {"permit(principal, action, resource)", "p.cedar:1:36: unexpected end of input"},
      {"permit(principal, action, resource) when { \"é\" == `x` };", "p.cedar:1:51: invalid token"},
      {"permit(principal, action, resource) when { context.s == \"\\q\" };",
       "p.cedar:1:57: the input `\\q` is not a valid escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = ParsePolicies(c.text, "p.cedar");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.error);
  }
}

TEST(ParsePolicies, BuildsTheSyntaxTree) {
  auto set = ParsePolicies(
      "@id(\"a\") forbid(principal is NS::User in NS::Group::\"g\", action in [Action::\"r\", NS::Action::\"w\"],"
      " resource) unless { resource has owner.name && context.path like \"/tmp/\\*\" };",
      "p.cedar");
  ASSERT_TRUE(set) << set.error().message;
  const Policy& p = set->policies[0];
  EXPECT_EQ(p.effect, Effect::kForbid);
  EXPECT_EQ(p.principal.op, ScopeConstraint::Op::kIsIn);
  EXPECT_EQ(p.principal.type, "NS::User");
  EXPECT_EQ(p.principal.entities, (std::vector<EntityUid>{{"NS::Group", "g"}}));
  EXPECT_TRUE(p.action.list);
  EXPECT_EQ(p.action.entities.size(), 2u);
  EXPECT_EQ(p.resource.op, ScopeConstraint::Op::kAny);
  ASSERT_EQ(p.clauses.size(), 1u);
  EXPECT_FALSE(p.clauses[0].when);
  // Expressions live in a flat array on the set, and clause bodies and kids refer to them by
  // index.
  const Expr& body = set->exprs[p.clauses[0].body];
  ASSERT_EQ(body.kind, ExprKind::kAnd);
  const Expr& has = set->exprs[body.kids[0]];
  EXPECT_EQ(has.kind, ExprKind::kHas);
  EXPECT_EQ(has.keys, (std::vector<std::string>{"owner", "name"}));
  const Expr& like = set->exprs[body.kids[1]];
  EXPECT_EQ(like.kind, ExprKind::kLike);
  // The like pattern keeps its backslash escape as written in the policy text, which is /tmp/\*
  // here.
  EXPECT_EQ(like.text, "/tmp/\\*");
}

}  // namespace
}  // namespace cedar
