/*
 * Tests the document writer against exact text. It covers member order kept as built, null kept
 * apart from an empty list, 64-bit extremes, and byte-order sorting through SortKeys and the
 * sort_keys option. It also covers escaping of values and keys with and without escape_html, and
 * floats across the plain and exponent ranges, with NaN and infinities rejected.
 */
#include "support/docjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace support {
namespace {

using Json = nlohmann::ordered_json;

TEST(EncodeDocument, CompactInGivenOrderWithoutNewline) {
  Json doc = Json::object();
  doc["servers"] = Json::object();
  doc["bindings"] = {{"b", 1}, {"a", true}};
  doc["absent"] = nullptr;
  doc["empty"] = Json::array();
  doc["list"] = {1, "two", nullptr, false, -3};
  // Insertion order survives: "servers" stays first though "absent" would sort before it, and the
  // nested "b" precedes "a".
  EXPECT_EQ(*EncodeDocument(doc),
            R"({"servers":{},"bindings":{"b":1,"a":true},"absent":null,"empty":[],"list":[1,"two",null,false,-3]})");
  EXPECT_EQ(*EncodeDocument(Json::object()), "{}");
  EXPECT_EQ(*EncodeDocument(Json{{"stores", Json::array()}}), R"({"stores":[]})");
  // The largest uint64 and the smallest int64 print in full, with no rounding through double.
  EXPECT_EQ(*EncodeDocument(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(*EncodeDocument(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(EncodeDocument, SortsMapsByBytes) {
  Json map = Json::object();
  for (const char* k : {"ns/b", "ns/a", "Z", "a", "\xc3\xa9", "ns-x/a", ""}) map[k] = 1;
  // Byte order puts the empty key first, "Z" before "a", and "ns-x/a" before "ns/a" because '-' is
  // below '/'. The key whose first byte is 0xc3 comes last, since that byte is above every ASCII
  // byte.
  const std::string sorted = "{\"\":1,\"Z\":1,\"a\":1,\"ns-x/a\":1,\"ns/a\":1,\"ns/b\":1,\"\xc3\xa9\":1}";
  EXPECT_EQ(*EncodeDocument(SortKeys(map)), sorted);
  // The sort_keys option on a flat map gives the same text as SortKeys.
  EXPECT_EQ(*EncodeDocument(map, {.escape_html = false, .sort_keys = true}), sorted);
  // SortKeys sorts one level: a record holding a map keeps its own order.
  Json rec = {{"z", SortKeys(map)}, {"a", 1}};
  EXPECT_EQ(*EncodeDocument(rec), "{\"z\":" + sorted + ",\"a\":1}");
  // A non-object comes back from SortKeys unchanged.
  EXPECT_EQ(SortKeys(Json(3)), Json(3));
}

TEST(EncodeDocument, EscapesStrings) {
  struct Case {
    std::string in, plain, html;
  } cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(*EncodeDocument(Json(c.in)), c.plain);
    EXPECT_EQ(*EncodeDocument(Json(c.in), {.escape_html = true}), c.html);
    // Keys are escaped the same way.
    EXPECT_EQ(*EncodeDocument(Json{{c.in, 0}}), "{" + c.plain + ":0}");
  }
}

TEST(FormatJSONFloat, ShortestWithPlainAndExponentRanges) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {50.0, "50"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e22, "1.2345e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // Each case must read back through strtod to the identical double, so the shortest form loses
  // nothing; it must also print the same way inside a document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatJSONFloat(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::strtod(got->c_str(), nullptr), c.in);
    EXPECT_EQ(*EncodeDocument(Json{{"x", c.in}}), "{\"x\":" + c.want + "}");
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(FormatJSONFloat(bad));
    // The bad value sits in an array after a good member, so the error has to come up through the
    // recursion.
    auto doc = EncodeDocument(Json{{"ok", 1}, {"bad", {bad}}});
    ASSERT_FALSE(doc);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(doc.error().message.rfind("json: unsupported value: ", 0), 0u);
  }
}

}  // namespace
}  // namespace support
