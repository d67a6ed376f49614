/*
 * Table-driven tests check matching and exact error texts. Label cases run against one fixed map
 * and field cases against one JSON object. SCOPED_TRACE tags each failure with its selector.
 */
#include "kube/selector.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(LabelSelector, Matches) {
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}, {"n", "5"}};
  struct Case {
    std::string_view selector;
    bool want;
  };
  // Cases include the empty selector, which matches everything, and a missing key, which passes !=
  // and notin. "app=" parses to the value "", which differs from "web".
  const Case cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=api", false},
      {"app!=api", true},
      {"missing!=x", true},
      {"tier in (front,back)", true},
      {"tier in (back)", false},
      {"tier notin (back)", true},
      {"missing notin (a)", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"app=web,tier=back", false},
      {"app=web, tier in (front)", true},
      {"n>4", true},
      {"n<5", false},
      {"app=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->Matches(labels), c.want);
  }
}

TEST(LabelSelector, ParseErrors) {
  struct Case {
    std::string_view selector;
    std::string_view message;
  };
  // Messages are compared in full. "app=web," quotes '' because the kEnd token has empty text.
  const Case cases[] = {
      {"tier in front", "unable to parse requirement: found 'front' expected: '('"},
      {"app=web,", "found '', expected: identifier after ','"},
      {"=x", "found '=', expected: !, identifier, or 'end of string'"},
      {"a b", "found 'b', expected: in, notin, =, ==, !=, gt, lt"},
      {"n>x", "unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().code, 400);
  }
  // "-bad" lexes as one identifier and fails ValidateKey for starting with '-'; only the quoted
  // key is looked for in the message.
  auto bad_key = LabelSelector::Parse("-bad=x");
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().message.find("Invalid value: \"-bad\""), std::string::npos);
}

TEST(LabelSelector, FromJson) {
  auto s = LabelSelector::FromJson(Json::parse(
      R"({"matchLabels":{"app":"web"},"matchExpressions":[{"key":"tier","operator":"NotIn","values":["db"]}]})"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->Matches(std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_FALSE(s->Matches(std::map<std::string, std::string>{{"app", "web"}, {"tier", "db"}}));
  // "Near" is not one of the four operators FromJson accepts.
  EXPECT_FALSE(LabelSelector::FromJson(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Near"}]})")));
}

TEST(FieldSelector, ParseAndMatch) {
  const Json obj = Json::parse(R"({"metadata":{"name":"a","namespace":"ns1"},"type":"Opaque"})");
  struct Case {
    std::string_view selector;
    bool want;
  };
  // "metadata.uid=" is true because the missing field reads as "" and equals the empty value.
  const Case cases[] = {
      {"metadata.name=a", true},
      {"metadata.name==a", true},
      {"metadata.name!=a", false},
      {"metadata.namespace=ns1,metadata.name=b", false},
      {"type=Opaque", true},
      {"metadata.uid=", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->Matches(obj), c.want);
  }
  // A term with no '=' fails, and the message quotes both the whole text and the term.
  auto bad = FieldSelector::Parse("metadata.name");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid selector: 'metadata.name'; can't understand 'metadata.name'");
}

}  // namespace
}  // namespace kube
