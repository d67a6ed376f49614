/*
 * Checks the printing helpers in isolation, with no server or engine. It covers HumanDuration at
 * each unit boundary and EvalJsonPath on every supported path form. ToTable runs on a custom
 * resource list, on a plain object with the default Age column, and on events in both API groups.
 * Each ToTable test passes a fixed now, so age cells are exact.
 */
#include "devcluster/table.h"

#include <gtest/gtest.h>

namespace devcluster {
namespace {

TEST(HumanDuration, MatchesTheServersAgeColumn) {
  // Cases sit on both sides of each threshold, such as 119 versus 120 seconds, and one second
  // under three hours, which still prints in minutes as "179m".
  const std::pair<long long, const char*> cases[] = {
      {-5, "<invalid>"}, {-1, "0s"},        {0, "0s"},          {119, "119s"},     {120, "2m"},
      {150, "2m30s"},    {600, "10m"},      {3 * 3600 - 1, "179m"}, {3 * 3600, "3h"}, {7 * 3600 + 60, "7h1m"},
      {47 * 3600, "47h"}, {2 * 86400 + 3600, "2d1h"}, {9 * 86400, "9d"}, {3 * 365 * 86400, "3y"},
      {3 * 365 * 86400 + 86400, "3y1d"}, {9 * 365 * 86400, "9y"},
  };
  for (const auto& [secs, want] : cases) {
    EXPECT_EQ(HumanDuration(std::chrono::seconds(secs)), want) << secs;
  }
}

TEST(EvalJsonPath, PrinterColumnPaths) {
  const Json obj = Json::parse(R"({"spec":{"replicas":3,"items":[{"name":"a"},{"name":"b"}],"dotted.key":"x"},
    "status":{"conditions":[{"type":"Synced","status":"False"},{"type":"Ready","status":"True"}]}})");
  // The null rows cover a missing member, an index past the end, a path without its leading dot
  // and a non-numeric index; each yields null rather than an error.
  const std::pair<const char*, Json> cases[] = {
      {".spec.replicas", 3},
      {"{.spec.replicas}", 3},
      {".spec.items[1].name", "b"},
      {".spec.items[-1].name", "b"},
      {".spec.items[*].name", "a,b"},
      {".spec['dotted.key']", "x"},
      {R"(.status.conditions[?(@.type=="Ready")].status)", "True"},
      {".spec.missing", nullptr},
      {".spec.items[7].name", nullptr},
      {"spec", nullptr},
      {".spec.items[x]", nullptr},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(EvalJsonPath(obj, path), want) << path;
  }
}

TEST(ToTable, ListWithPrinterColumnsAndDefaultColumns) {
  ResourceInfo info;
  info.resource = {"stable.example.com", "v1", "crontabs", "CronTab", true};
  // Three printer columns plus the leading Name column give the four definitions checked below.
  info.printer_columns = {{"Spec", "string", "", "", ".spec.cronSpec", 0},
                          {"Replicas", "integer", "", "", ".spec.replicas", 0},
                          {"Age", "date", "", "", ".metadata.creationTimestamp", 0}};
  const Json list = Json::parse(R"({"kind":"CronTabList","metadata":{"resourceVersion":"42","continue":"tok"},
    "items":[{"metadata":{"name":"a","creationTimestamp":"2024-05-01T12:00:00Z"},"spec":{"cronSpec":"* * * * */5","replicas":2}},
             {"metadata":{"name":"b"},"spec":{"replicas":"two"}}]})");
  // now sits 150 seconds after item a's creationTimestamp, which is why its Age cell reads
  // "2m30s".
  const auto now = std::chrono::sys_seconds(std::chrono::seconds(1714564800 + 150));
  Json t = ToTable(info, list, IncludeObject::kMetadata, now);
  EXPECT_EQ(t["kind"], "Table");
  EXPECT_EQ(t["apiVersion"], "meta.k8s.io/v1");
  // The non-empty continue token is copied along with resourceVersion.
  EXPECT_EQ(t["metadata"], Json::parse(R"({"resourceVersion":"42","continue":"tok"})"));
  ASSERT_EQ(t["columnDefinitions"].size(), 4u);
  EXPECT_EQ(t["columnDefinitions"][0]["name"], "Name");
  EXPECT_EQ(t["columnDefinitions"][0]["format"], "name");
  EXPECT_EQ(t["rows"][0]["cells"], Json::parse(R"(["a","* * * * */5",2,"2m30s"])"));
  // A value of the wrong type prints as <none> (null); a missing date as <unknown>.
  EXPECT_EQ(t["rows"][1]["cells"], Json::parse(R"(["b",null,null,"<unknown>"])"));
  EXPECT_EQ(t["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(t["rows"][0]["object"]["metadata"]["name"], "a");

  ResourceInfo plain;
  plain.resource = {"", "v1", "configmaps", "ConfigMap", true};
  // configmaps have no printer columns here, so the table falls back to Name and Age, and kNone
  // leaves the row without an object member.
  Json one = ToTable(plain, list["items"][0], IncludeObject::kNone, now);
  ASSERT_EQ(one["columnDefinitions"].size(), 2u);
  EXPECT_EQ(one["columnDefinitions"][1]["name"], "Age");
  EXPECT_EQ(one["columnDefinitions"][1]["type"], "date");
  EXPECT_EQ(one["rows"][0]["cells"], Json::parse(R"(["a","2m30s"])"));
  EXPECT_FALSE(one["rows"][0].contains("object"));
}

// Both the core and the events.k8s.io resource must produce the same ten columns, with Name last
// and shown only in wide output.
TEST(ToTable, EventsGetTheServersEventColumnsInEitherVersion) {
  const auto now = std::chrono::sys_seconds(std::chrono::seconds(1714564800 + 150));  // 12:02:30
  ResourceInfo core;
  core.resource = {"", "v1", "events", "Event", true};
  ResourceInfo events = core;
  events.resource.group = "events.k8s.io";
  struct Case {
    std::string name;
    const ResourceInfo* info;
    std::string event;
    Json cells;
  };
  // A series sets Last Seen and Count. Null timestamps fall back to eventTime, and Count defaults
  // to 1 when absent. An old-style event fills its cells from count, source and its own
  // timestamps. An event with no times shows "<unknown>" in both time columns.
  const Case cases[] = {
      {"recorder event with a series", &events,
       R"({"metadata":{"name":"e1"},"eventTime":"2024-05-01T12:00:00.000000Z","series":{"count":4,
          "lastObservedTime":"2024-05-01T12:02:00.000000Z"},"reportingController":"tavrin.internal/op",
          "reportingInstance":"op-1","reason":"SovereigntyViolation","type":"Warning","note":" audit ",
          "regarding":{"kind":"Agent","name":"a1"},"deprecatedSource":{}})",
       Json::parse(R"(["30s","Warning","SovereigntyViolation","agent/a1","","tavrin.internal/op, op-1","audit",
                       "2m30s",4,"e1"])")},
      {"singleton through the core view", &core,
       R"({"metadata":{"name":"e2"},"eventTime":"2024-05-01T12:00:00.000000Z","reportingComponent":"c",
          "reportingInstance":"","reason":"R","type":"Normal","message":"m","involvedObject":{"kind":"ConfigMap"},
          "firstTimestamp":null,"lastTimestamp":null,"source":{}})",
       Json::parse(R"(["2m30s","Normal","R","configmap","","c","m","2m30s",1,"e2"])")},
      {"old-style event with count and source", &core,
       R"({"metadata":{"name":"c1"},"involvedObject":{"kind":"Pod","name":"p","fieldPath":"spec.containers{a}"},
          "source":{"component":"kubelet","host":"n1"},"firstTimestamp":"2024-05-01T12:00:00Z",
          "lastTimestamp":"2024-05-01T12:02:00Z","count":3,"eventTime":null,"message":"pulled"})",
       Json::parse(R"(["30s","","","pod/p","spec.containers{a}","kubelet, n1","pulled","2m30s",3,"c1"])")},
      {"no times at all", &core, R"({"metadata":{"name":"c2"},"involvedObject":{}})",
       Json::parse(R"(["<unknown>","","","","","","","<unknown>",1,"c2"])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = ToTable(*c.info, Json::parse(c.event), IncludeObject::kMetadata, now);
    // Ten definitions come from EventColumns regardless of which fields the event has.
    ASSERT_EQ(t["columnDefinitions"].size(), 10u);
    EXPECT_EQ(t["columnDefinitions"][0]["name"], "Last Seen");
    EXPECT_EQ(t["columnDefinitions"][9]["name"], "Name");
    EXPECT_EQ(t["columnDefinitions"][9]["priority"], 1);
    EXPECT_EQ(t["rows"][0]["cells"], c.cells);
  }
}

}  // namespace
}  // namespace devcluster
