/*
 * Table-driven tests for the three patch formats: RFC 7386 cases on parsed values, strategic merge
 * directives through the text entry point, and a JSON patch sequence followed by failures checked
 * only by status code.
 */
#include "devcluster/patch.h"

#include <gtest/gtest.h>

namespace devcluster {
namespace {

using kube::Json;

TEST(MergePatch, FollowsRfc7386) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  // The fourth case shows lists are replaced whole rather than merged; the last has a list as
  // target, which an object patch discards, starting from an empty object.
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"(["a"])", R"({"a":"c"})", R"({"a":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(MergePatch(Json::parse(c.target), Json::parse(c.patch)), Json::parse(c.want));
  }
}

TEST(StrategicMergePatch, Directives) {
  struct Case {
    const char* name;
    const char* target;
    const char* patch;
    const char* want;
  };
  // In "set element order ignored" the directive key is dropped and the volume named "a" is merged
  // with the patch element, gaining emptyDir; in "other lists replaced" args has no merge key, so
  // ["z"] replaces the list.
  const Case cases[] = {
      {"env merged by name", R"({"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})",
       R"({"env":[{"name":"B","value":"3"},{"name":"C","value":"4"}]})",
       R"({"env":[{"name":"A","value":"1"},{"name":"B","value":"3"},{"name":"C","value":"4"}]})"},
      {"set element order ignored", R"({"volumes":[{"name":"a"}]})",
       R"({"$setElementOrder/volumes":[{"name":"a"}],"volumes":[{"name":"a","emptyDir":{}}]})",
       R"({"volumes":[{"name":"a","emptyDir":{}}]})"},
      {"finalizers merge as a set", R"({"finalizers":["a"]})", R"({"finalizers":["a","b"]})",
       R"({"finalizers":["a","b"]})"},
      {"delete from primitive list", R"({"finalizers":["a","b"]})", R"({"$deleteFromPrimitiveList/finalizers":["a"]})",
       R"({"finalizers":["b"]})"},
      {"replace a map", R"({"m":{"a":1,"b":2}})", R"({"m":{"$patch":"replace","c":3}})", R"({"m":{"c":3}})"},
      {"retain keys", R"({"s":{"a":1,"b":2}})", R"({"s":{"$retainKeys":["a"],"a":5}})", R"({"s":{"a":5}})"},
      {"other lists replaced", R"({"args":["x","y"]})", R"({"args":["z"]})", R"({"args":["z"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchOutcome o = ApplyStrategicMergePatch(Json::parse(c.target), c.patch);
    ASSERT_TRUE(o.ok) << o.status.message;
    EXPECT_EQ(o.result, Json::parse(c.want));
  }
}

TEST(JsonPatch, OperationsAndFailures) {
  const Json target = Json::parse(R"({"a":{"b":[1,2]}})");
  // Operations run in order: add appends 3 giving [1,2,3], remove drops index 0 giving [2,3], move
  // takes the list out of "a" to "/c" leaving "a" empty, and test then finds [2,3] there.
  PatchOutcome ok = ApplyJsonPatch(target, R"([{"op":"add","path":"/a/b/-","value":3},{"op":"remove","path":"/a/b/0"},
      {"op":"move","from":"/a/b","path":"/c"},{"op":"test","path":"/c","value":[2,3]}])");
  ASSERT_TRUE(ok.ok) << ok.status.message;
  EXPECT_EQ(ok.result, Json::parse(R"({"a":{},"c":[2,3]})"));

  struct Case {
    const char* patch;
    int code;
  };
  // A failed test and a missing path come back as 422 from the apply step; an object body, an
  // operation without op, and unparsable text are rejected as 400 before any operation runs.
  const Case cases[] = {
      {R"([{"op":"test","path":"/a","value":1}])", 422},
      {R"([{"op":"remove","path":"/zz"}])", 422},
      {R"({"op":"add"})", 400},
      {R"([{"path":"/a"}])", 400},
      {"[", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    PatchOutcome o = ApplyJsonPatch(target, c.patch);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status.code, c.code);
  }
}

}  // namespace
}  // namespace devcluster
