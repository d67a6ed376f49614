/*
 * Checks the scalar typing rules, the positions returned through values, keys and At (including
 * key escaping and skipped empty documents), and the failure paths: syntax errors with positions,
 * stray top-level commas, non-scalar keys and excessive nesting.
 */
#include "support/yaml.h"

#include <gtest/gtest.h>

namespace support::yaml {
namespace {

using Json = nlohmann::json;

TEST(Yaml, CoreSchemaTyping) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"a: 3", Json{{"a", 3}}},
      {"a: \"3\"", Json{{"a", "3"}}},
      {"a: -1.5e3", Json{{"a", -1500.0}}},
      {"a: true", Json{{"a", true}}},
      {"a: yes", Json{{"a", "yes"}}},  // YAML 1.2: a string
      {"a: ~", Json{{"a", nullptr}}},
      {"a:", Json{{"a", nullptr}}},
      {"a: !!str 12", Json{{"a", "12"}}},
      {"a: [1, x]", Json{{"a", Json::array({1, "x"})}}},
  };
  for (const auto& [text, want] : cases) {
    auto docs = ParseDocuments(text);
    ASSERT_TRUE(docs) << text << ": " << docs.error().message;
    ASSERT_EQ(docs->size(), 1u) << text;
    EXPECT_EQ((*docs)[0].value, want) << text;
  }
}

TEST(Yaml, PositionsOfValuesAndKeys) {
  const std::string text =
      "---\n"
      "# comment\n"
      "kind: X\n"
      "spec:\n"
      "  rules:\n"
      "    - name: r1\n"
      "      action: block\n"
      "  a/b~c: {x: 1}\n"
      "---\n"
      "---\n"
      "second: true\n";
  auto docs = ParseDocuments(text);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 2u);  // the empty document is skipped
  const Document& d = (*docs)[0];
  auto at = [&](const std::string& p) {
    const Mark m = d.At(p);
    return std::to_string(m.line) + ":" + std::to_string(m.column);
  };
  EXPECT_EQ(at("/spec/rules/0/action"), "7:15");  // a scalar: its value
  // The entry's mapping begins at "name", two columns after the dash.
  EXPECT_EQ(at("/spec/rules/0"), "6:7");          // a sequence entry: itself
  EXPECT_EQ(at("/spec/rules"), "5:3");            // a collection under a key: the key
  EXPECT_EQ(at("/spec/rules/0/missing"), "6:7");  // unknown: the nearest ancestor
  // The key "a/b~c" appears escaped in the pointer; 8:14 is where the scalar 1 sits inside the
  // flow mapping.
  EXPECT_EQ(at("/spec/a~1b~0c/x"), "8:14");
  // The root mapping starts at "kind", after the "---" line and the comment line.
  EXPECT_EQ(at(""), "3:1");
  EXPECT_EQ(d.keys.at("/spec/rules/0/action").column, 7);
  // offset is a byte offset into the original text.
  EXPECT_EQ(text.substr(d.values.at("/spec/rules/0/action").offset, 5), "block");
  EXPECT_EQ((*docs)[1].At("/second").line, 11);
}

TEST(Yaml, SyntaxErrorsCarryTheirPosition) {
  Mark m;
  auto docs = ParseDocuments("a: 1\nb: [x, y\n", &m);
  ASSERT_FALSE(docs);
  EXPECT_EQ(m.line, 3);
  EXPECT_EQ(docs.error().message.rfind("line 3, column 1: ", 0), 0u) << docs.error().message;

  // yaml-cpp alone would add empty documents here until memory runs out.
  for (const char* stray : {",\n", "a: 1\n---\n, b\n", "# c\n , x\n"}) {
    auto looping = ParseDocuments(stray);
    ASSERT_FALSE(looping) << stray;
    EXPECT_NE(looping.error().message.find("unexpected character at the top level"), std::string::npos)
        << looping.error().message;
  }
  auto empty = ParseDocuments("---\n---\n---\na: 1\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->size(), 1u);

  // A complex key written with "?" is a sequence, so conversion rejects it.
  auto keys = ParseDocuments("? [a, b]\n: 1\n");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "YAML mapping keys must be scalars");

  // 300 nested sequences exceed the 200-level limit; the test asserts only that parsing fails, not
  // the message.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  auto nested = ParseDocuments(deep + std::string(300, ']'));
  ASSERT_FALSE(nested);
}

}  // namespace
}  // namespace support::yaml
