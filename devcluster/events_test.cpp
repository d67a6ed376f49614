// Events through the engine: core v1 and events.k8s.io/v1 as two views of
// one store. Expected objects and messages are what a real API server
// answers to the same requests.
#include "devcluster/events.h"

#include <gtest/gtest.h>

#include "devcluster/engine.h"
#include "devcluster/memory_client.h"

namespace devcluster {
namespace {

// Both resources share plural and kind and differ only in group, so they are two views of one
// store, and tests tell them apart by ApiVersion().
const kube::Resource kCoreEvents{"", "v1", "events", "Event", true};
const kube::Resource kEvents{"events.k8s.io", "v1", "events", "Event", true};

// What the operator's recorder writes.
Json RecorderEvent(const std::string& name) {
  // The body carries every field the events.k8s.io rules require: eventTime with exactly six
  // fraction digits, reportingController, reportingInstance, action, reason and type. Creates
  // through kEvents therefore pass validation. The name is spliced into the JSON text unescaped,
  // so callers pass plain names.
  return Json::parse(R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":")" + name + R"("},
    "eventTime":"2024-05-01T12:00:00.123456Z","reportingController":"tavrin.internal/op","reportingInstance":"op-1",
    "action":"Validate","reason":"SovereigntyViolation","type":"Warning","note":"hello",
    "regarding":{"kind":"ConfigMap","namespace":"default","name":"cm1","uid":"u1","apiVersion":"v1"},
    "related":{"kind":"Pod","name":"p"}})");
}

// An old-style event as client-go's core recorder writes it.
Json CoreEvent(const std::string& name) {
  // There is no eventTime, so only the legacy rules apply. lastTimestamp carries a +02:00 offset
  // so tests can check the UTC rewrite: 12:00:05+02:00 comes back as 10:00:05Z.
  return Json::parse(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":")" + name + R"("},
    "involvedObject":{"kind":"ConfigMap","namespace":"default","name":"cm2"},"reason":"R","message":"m",
    "source":{"component":"comp","host":"h"},"firstTimestamp":"2024-05-01T12:00:00Z",
    "lastTimestamp":"2024-05-01T12:00:05+02:00","count":3,"type":"Normal"})");
}

// Everything but metadata.
Json Fields(Json obj) {
  // Metadata holds server-assigned values such as uid and resourceVersion, so comparisons drop it
  // and match the rest exactly.
  obj.erase("metadata");
  return obj;
}

class EventsTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so engine_ exists before client_ is built on it.
  // Swapping their declarations would hand the client an unconstructed engine.
  EventsTest() : engine_(Options()), client_(engine_) {}
  static EngineOptions Options() {
    EngineOptions o;
    // With no collector thread, nothing changes the store between a test's steps.
    o.background_gc = false;
    return o;
  }
  // Lists across all namespaces and returns the names in list order. A failed list comes back as a
  // single "error: ..." entry, so error cases compare against the same vector type.
  std::vector<std::string> Names(const kube::Resource& r, const std::string& field_selector) {
    kube::ListOptions opts;
    opts.field_selector = field_selector;
    auto list = client_.List(r, "", opts);
    std::vector<std::string> out;
    if (!list) return {"error: " + list.error().message};
    for (const Json& e : (*list)["items"]) out.push_back(e["metadata"]["name"]);
    return out;
  }

  Engine engine_;
  MemoryClient client_;
};

TEST_F(EventsTest, OneStoreServesBothViews) {
  auto created = client_.Create(kEvents, "default", RecorderEvent("e1"));
  ASSERT_TRUE(created) << created.error().message;
  // The stored core form keeps source and both timestamps even when unset. The view therefore
  // shows deprecatedSource as {} and the deprecated timestamps as null, while deprecatedCount
  // stays absent because count was never set.
  EXPECT_EQ(Fields(*created), Json::parse(R"({"apiVersion":"events.k8s.io/v1","kind":"Event",
    "eventTime":"2024-05-01T12:00:00.123456Z","reportingController":"tavrin.internal/op","reportingInstance":"op-1",
    "action":"Validate","reason":"SovereigntyViolation","type":"Warning","note":"hello",
    "regarding":{"kind":"ConfigMap","namespace":"default","name":"cm1","uid":"u1","apiVersion":"v1"},
    "related":{"kind":"Pod","name":"p"},
    "deprecatedSource":{},"deprecatedFirstTimestamp":null,"deprecatedLastTimestamp":null})"));

  auto core = client_.Get(kCoreEvents, "default", "e1");
  ASSERT_TRUE(core) << core.error().message;
  EXPECT_EQ(Fields(*core), Json::parse(R"({"apiVersion":"v1","kind":"Event",
    "involvedObject":{"kind":"ConfigMap","namespace":"default","name":"cm1","uid":"u1","apiVersion":"v1"},
    "reason":"SovereigntyViolation","message":"hello","source":{},"firstTimestamp":null,"lastTimestamp":null,
    "type":"Warning","eventTime":"2024-05-01T12:00:00.123456Z","action":"Validate",
    "related":{"kind":"Pod","name":"p"},"reportingComponent":"tavrin.internal/op","reportingInstance":"op-1"})"));
  // Both reads return the same stored object, so uid and resourceVersion match.
  EXPECT_EQ((*core)["metadata"], (*created)["metadata"]);  // same uid and resourceVersion

  // A series update through one view shows in the other; the count stays unset.
  auto patched = client_.Patch(kEvents, "default", "e1", kube::PatchType::kMerge,
                               Json::parse(R"({"series":{"count":2,"lastObservedTime":"2024-05-01T12:01:00.000000Z"}})"));
  // series has the same name in both views, so the merge patch passes through without renaming.
  ASSERT_TRUE(patched) << patched.error().message;
  core = client_.Get(kCoreEvents, "default", "e1");
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)["series"], Json::parse(R"({"count":2,"lastObservedTime":"2024-05-01T12:01:00.000000Z"})"));
  // series and the deprecated count are separate fields; setting one leaves the other unset.
  EXPECT_FALSE(core->contains("count"));
  // The patch produced the stored object's current resourceVersion, and the core read returns that
  // same version.
  EXPECT_EQ((*core)["metadata"]["resourceVersion"], (*patched)["metadata"]["resourceVersion"]);

  // The other direction: deprecated fields, times rewritten in UTC.
  ASSERT_TRUE(client_.Create(kCoreEvents, "default", CoreEvent("c1")));
  auto as_new = client_.Get(kEvents, "default", "c1");
  ASSERT_TRUE(as_new);
  // The core event had no eventTime, so the new view shows it as null. Its +02:00 lastTimestamp is
  // back in UTC, two hours earlier.
  EXPECT_EQ(Fields(*as_new), Json::parse(R"({"apiVersion":"events.k8s.io/v1","kind":"Event","eventTime":null,
    "reason":"R","regarding":{"kind":"ConfigMap","namespace":"default","name":"cm2"},"note":"m","type":"Normal",
    "deprecatedSource":{"component":"comp","host":"h"},"deprecatedFirstTimestamp":"2024-05-01T12:00:00Z",
    "deprecatedLastTimestamp":"2024-05-01T10:00:05Z","deprecatedCount":3})"));

  // Lists of either version hold both; a delete through one removes from both.
  for (const kube::Resource& r : {kCoreEvents, kEvents}) {
    // Both objects were created in "default", so each view's list holds both.
    auto list = client_.List(r, "default", {});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["kind"], "EventList");
    EXPECT_EQ((*list)["apiVersion"], r.ApiVersion());
    ASSERT_EQ((*list)["items"].size(), 2u);
    // Whichever item comes first, only the events.k8s.io view renames message to note.
    EXPECT_EQ((*list)["items"][0].contains("note"), r.group == "events.k8s.io");
  }
  ASSERT_TRUE(client_.Delete(kCoreEvents, "default", "e1"));
  auto gone = client_.Get(kEvents, "default", "e1");
  ASSERT_FALSE(gone);
  // The not-found message names the resource as plural.group of the view that was asked, not the
  // one used to delete.
  EXPECT_EQ(gone.error().message, "events.events.k8s.io \"e1\" not found");
}

TEST_F(EventsTest, UpdatesThroughEitherViewAndPutCreates) {
  // PUT of a missing event creates it (both versions allow it).
  Reply put = engine_.Update(kCoreEvents, "default", "c1", CoreEvent("c1"), {});
  // Code 201 rather than 200 shows the PUT created the object.
  ASSERT_EQ(put.code, 201) << put.body.dump();
  Json edit = CoreEvent("c1");
  edit["message"] = "changed";
  edit["count"] = 4;
  // The update goes through the core view; message and count then surface as note and
  // deprecatedCount.
  auto updated = client_.Update(kCoreEvents, "default", edit);
  ASSERT_TRUE(updated) << updated.error().message;
  auto as_new = client_.Get(kEvents, "default", "c1");
  ASSERT_TRUE(as_new);
  EXPECT_EQ((*as_new)["note"], "changed");
  EXPECT_EQ((*as_new)["deprecatedCount"], 4);

  // Through events.k8s.io the recorded facts are immutable.
  ASSERT_TRUE(client_.Create(kEvents, "default", RecorderEvent("e1")));
  Json changed = RecorderEvent("e1");
  changed["reason"] = "Other";
  changed["note"] = "changed";
  changed.erase("related");
  // Calling the engine directly yields the raw Reply with its code and status body, rather than
  // the client's error.
  Reply refused = engine_.Update(kEvents, "default", "e1", changed, {});
  EXPECT_EQ(refused.code, 422);
  EXPECT_EQ(refused.body["message"],
            "Event \"e1\" is invalid: [reason: Invalid value: \"Other\": field is immutable, message: Invalid value: "
            "\"changed\": field is immutable, related: Invalid value: null: field is immutable]");
  EXPECT_EQ(refused.body["details"]["causes"].size(), 4u);  // the server checks the reason twice
  // The core view has no such rule.
  Json core = Json::parse(R"({"metadata":{"name":"e1"},"reason":"Other","message":"changed"})");
  auto overwritten = client_.Update(kCoreEvents, "default", core);
  ASSERT_TRUE(overwritten) << overwritten.error().message;
  EXPECT_EQ((*overwritten)["involvedObject"], Json::object());
  EXPECT_EQ((*overwritten)["eventTime"], nullptr);
}

TEST_F(EventsTest, WritesAreReadAndValidatedAsTheServerDoes) {
  struct Case {
    std::string name;
    const kube::Resource* r;
    std::string body;
    int code;
    std::string message;
  };
  // The first case gives each create a body and the expected code and message; an empty message
  // checks only the code.
  const Case cases[] = {
      {"new event without eventTime or type", &kEvents, R"({"metadata":{"name":"bad1"},"note":"x"})", 422,
       "Event \"bad1\" is invalid: [eventTime: Required value, type: Invalid value: \"\": has invalid value: ]"},
      {"core event with eventTime takes the new rules", &kCoreEvents,
       R"({"metadata":{"name":"bad2"},"eventTime":"2024-05-01T12:00:00.000000Z","involvedObject":{"namespace":"other"}})",
       422,
       "Event \"bad2\" is invalid: [reportingComponent: Required value, reportingComponent: Invalid value: \"\": name "
       "part must be non-empty, reportingComponent: Invalid value: \"\": name part must consist of alphanumeric "
       "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or "
       "'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]'), "
       "reportingInstance: Required value, action: Required value, reason: Required value]"},
      {"old event in another namespace", &kCoreEvents,
       R"({"metadata":{"name":"bad3"},"involvedObject":{"namespace":"other"}})", 422,
       "Event \"bad3\" is invalid: involvedObject.namespace: Invalid value: \"other\": does not match event.namespace"},
      {"eventTime without microseconds", &kEvents,
       R"({"metadata":{"name":"bad4"},"eventTime":"2024-05-01T12:00:00Z"})", 400,
       "Event in version \"v1\" cannot be handled as a Event: parsing time \"2024-05-01T12:00:00Z\" as "
       "\"2006-01-02T15:04:05.000000Z07:00\": cannot parse \"Z\" as \".000000\""},
      {"series and deprecated count", &kEvents,
       R"({"metadata":{"name":"bad5"},"eventTime":"2024-05-01T12:00:00.000000Z","reportingController":"c",
           "reportingInstance":"i","action":"A","reason":"R","type":"Normal","regarding":{"namespace":"default"},
           "series":{"count":1},"deprecatedCount":2})",
       422,
       "Event \"bad5\" is invalid: [series.count: Invalid value: \"\": should be at least 2, "
       "series.lastObservedTime: Required value, count: Invalid value: \"\": needs to be unset]"},
      {"count of the wrong type", &kCoreEvents, R"({"metadata":{"name":"t1"},"count":"3"})", 400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal string into Go struct field "
       "Event.count of type int32"},
      {"count out of range", &kCoreEvents, R"({"metadata":{"name":"t1"},"count":3000000000})", 400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal number 3000000000 into Go struct "
       "field Event.count of type int32"},
      {"reference field of the wrong type", &kCoreEvents, R"({"metadata":{"name":"t1"},"involvedObject":{"name":5}})",
       400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal number into Go struct field "
       "ObjectReference.involvedObject.name of type string"},
      {"note of the wrong type", &kEvents, R"({"metadata":{"name":"t9"},"note":5})", 400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal number into Go struct field "
       "Event.note of type string"},
      {"related not an object", &kCoreEvents, R"({"metadata":{"name":"t2"},"related":"x"})", 400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal string into Go struct field "
       "Event.related of type v1.ObjectReference"},
      {"core names need not be DNS names", &kCoreEvents, R"({"metadata":{"name":"Bad_Name"}})", 201, ""},
      {"new events need DNS names", &kEvents,
       R"({"metadata":{"name":"Bad_Name"},"eventTime":"2024-05-01T12:00:00.000000Z","reportingController":"c",
           "reportingInstance":"i","action":"A","reason":"R","type":"Normal","regarding":{"namespace":"default"}})",
       422,
       "Event \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a lowercase RFC 1123 subdomain must "
       "consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
       "character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is created in "default", which the namespace cases compare against.
    Reply r = engine_.Create(*c.r, "default", Json::parse(c.body), {});
    EXPECT_EQ(r.code, c.code) << r.body.dump();
    // The one 201 case has no message to compare.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body.value("message", ""), c.message);
    }
  }

  // Unknown fields are dropped with a warning, or refused when strict.
  Json extra = Json::parse(R"({"metadata":{"name":"t1"},"foo":1,"source":{"bar":2},
    "series":{"lastObservedTime":"2024-05-01T12:00:00.123456+02:00"},"firstTimestamp":"2024-05-01T12:00:00.9Z"})");
  // Under the default field validation, unknown fields are dropped and reported as warnings, and
  // the create succeeds.
  Reply warned = engine_.Create(kCoreEvents, "default", extra, {});
  ASSERT_EQ(warned.code, 201) << warned.body.dump();
  EXPECT_EQ(warned.warnings, (std::vector<std::string>{"unknown field \"foo\"", "unknown field \"source.bar\""}));
  EXPECT_FALSE(warned.body.contains("foo"));
  EXPECT_EQ(warned.body["source"], Json::object());
  // The series time is a MicroTime: +02:00 is shifted to UTC and the six fraction digits are kept.
  EXPECT_EQ(warned.body["series"], Json::parse(R"({"lastObservedTime":"2024-05-01T10:00:00.123456Z"})"));
  // firstTimestamp is a plain metav1.Time, so the fraction is dropped, not rounded: .9 gives
  // 12:00:00Z.
  EXPECT_EQ(warned.body["firstTimestamp"], "2024-05-01T12:00:00Z");
  WriteOptions strict;
  strict.field_validation = "Strict";
  // t1 now exists, so the strict attempt needs a fresh name to reach field validation instead of
  // an already-exists conflict.
  extra["metadata"]["name"] = "t2";
  // Strict validation turns the same two unknown fields into a 400 that lists both, in the same
  // order as the warnings.
  Reply refused = engine_.Create(kCoreEvents, "default", extra, strict);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body["message"],
            "Event in version \"v1\" cannot be handled as a Event: strict decoding error: unknown field \"foo\", "
            "unknown field \"source.bar\"");
}

TEST_F(EventsTest, FieldSelectorsFollowTheView) {
  ASSERT_TRUE(client_.Create(kEvents, "default", RecorderEvent("e1")));
  ASSERT_TRUE(client_.Create(kCoreEvents, "default", CoreEvent("c1")));
  struct Case {
    const kube::Resource* r;
    std::string selector;
    std::vector<std::string> want;
  };
  // Each view accepts only its own field labels; a label of the other view, or an unsupported one
  // like note, fails the whole list.
  const Case cases[] = {
      // What kubectl describe asks for.
      {&kCoreEvents, "involvedObject.name=cm1,involvedObject.namespace=default,involvedObject.kind=ConfigMap,"
                     "involvedObject.uid=u1", {"e1"}},
      {&kCoreEvents, "involvedObject.name=cm2,type=Normal", {"c1"}},
      {&kCoreEvents, "reason!=R", {"e1"}},
      {&kCoreEvents, "source=tavrin.internal/op", {"e1"}},  // the reporting controller without a source
      {&kCoreEvents, "source=comp", {"c1"}},
      {&kCoreEvents, "reportingComponent=tavrin.internal/op", {"e1"}},
      {&kEvents, "regarding.name=cm1,reportingController=tavrin.internal/op", {"e1"}},
      {&kEvents, "regarding.apiVersion=v1", {"e1"}},
      {&kEvents, "type=Normal", {"c1"}},
      {&kEvents, "involvedObject.name=cm1", {"error: field label not supported: involvedObject.name"}},
      {&kEvents, "note=m", {"error: field label not supported: note"}},
      {&kCoreEvents, "regarding.name=cm1", {"error: field label not supported: regarding.name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r->ApiVersion() + " " + c.selector);
    EXPECT_EQ(Names(*c.r, c.selector), c.want);
  }
}

TEST_F(EventsTest, WatchesOfEitherViewSeeWritesThroughTheOther) {
  kube::ListOptions by_regarding;
  by_regarding.field_selector = "regarding.name=cm1";
  // This watch is namespaced to "default" and filters on the events.k8s.io label.
  WatchReply new_view = engine_.Watch(kEvents, "default", by_regarding);
  ASSERT_TRUE(new_view.subscription) << new_view.error.body.dump();
  kube::ListOptions by_involved;
  by_involved.field_selector = "involvedObject.name=cm1";
  // An empty namespace watches all namespaces; the filter uses the core label for the same field.
  WatchReply core_view = engine_.Watch(kCoreEvents, "", by_involved);
  ASSERT_TRUE(core_view.subscription) << core_view.error.body.dump();

  // c1 concerns cm2, so neither selector matches it. The first event each watch delivers must
  // therefore be e1.
  ASSERT_TRUE(client_.Create(kCoreEvents, "default", CoreEvent("c1")));  // about cm2: seen by neither
  Json core = RecorderEvent("e1");
  ASSERT_TRUE(client_.Create(kEvents, "default", core));

  WatchEventPtr ev;
  // The events.k8s.io watch delivers e1 in its own form, with note.
  ASSERT_EQ(new_view.subscription->Next(std::chrono::seconds(5), &ev), Subscription::Poll::kEvent);
  EXPECT_EQ(ev->type(), "ADDED");
  EXPECT_EQ(ev->object()["apiVersion"], "events.k8s.io/v1");
  EXPECT_EQ(ev->object()["note"], "hello");
  // The core watch delivers the same write renamed to the core form.
  ASSERT_EQ(core_view.subscription->Next(std::chrono::seconds(5), &ev), Subscription::Poll::kEvent);
  EXPECT_EQ(ev->type(), "ADDED");
  EXPECT_EQ(ev->object()["apiVersion"], "v1");
  EXPECT_EQ(ev->object()["message"], "hello");
  // The serialized watch line carries the core field names too, not only the in-memory object.
  EXPECT_EQ(Json::parse(ev->Line())["object"]["involvedObject"]["name"], "cm1");
  // No second event arrives within 50 ms, confirming c1 was filtered out rather than queued.
  EXPECT_EQ(new_view.subscription->Next(std::chrono::milliseconds(50), &ev), Subscription::Poll::kTimeout);
}

TEST(ParseApiTime, FollowsGoTimeParse) {
  struct Case {
    std::string in;
    bool micro;
    std::string want;  // the normalized time, or the error
  };
  // The fraction ".987" is accepted in the non-micro layout and dropped. A -01:00 offset adds an
  // hour when converted to UTC. February 30 passes the layout but fails the day range check. A
  // seventh fraction digit fails because the micro layout takes exactly six digits and then
  // expects the zone, leaving "7Z".
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", false, "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.987Z", false, "2024-05-01T12:00:00Z"},
      {"2024-05-01T01:30:00+02:00", false, "2024-04-30T23:30:00Z"},
      {"2024-05-01T12:00:00.000001-01:00", true, "2024-05-01T13:00:00.000001Z"},
      {"", false, "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
      {"2024-13-01T00:00:00Z", false, "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-02-30T12:00:00Z", false, "parsing time \"2024-02-30T12:00:00Z\": day out of range"},
      {"2024-05-01T12:00:00Zjunk", false, "parsing time \"2024-05-01T12:00:00Zjunk\": extra text: \"junk\""},
      {"2024-05-01 12:00:00Z", false,
       "parsing time \"2024-05-01 12:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 12:00:00Z\" as \"T\""},
      {"2024-05-01T12:00:00.1234567Z", true,
       "parsing time \"2024-05-01T12:00:00.1234567Z\" as \"2006-01-02T15:04:05.000000Z07:00\": cannot parse \"7Z\" as "
       "\"Z07:00\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string error;
    auto got = ParseApiTime(c.in, c.micro, &error);
    // Each case compares whichever outcome occurred: the normalized time on success, the error
    // text otherwise.
    EXPECT_EQ(got ? *got : error, c.want);
  }
}

}  // namespace
}  // namespace devcluster
