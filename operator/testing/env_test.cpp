/*
 * Tests for the fake-cluster `Env`: how `CallMatch` selects client calls, how injected faults
 * answer those calls and then stop, how writes are counted, how recorded events are read back and
 * folded into series, how kinds without a C++ struct work once their CRD is applied, and garbage
 * collection on demand. Objects are seeded through `Env` helpers and then exercised through
 * `env.client()`, the client the code under test uses. Each test builds its own `Env`, so no state
 * is shared between tests.
 */
#include "operator/testing/env.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/types.h"

namespace op::testenv {
namespace {

namespace v1 = api::v1alpha1;

// Builds a ConfigMap that has only its namespace and name set, enough for the store to accept it
// in these tests.
kube::ConfigMap Cm(std::string ns, std::string name) {
  kube::ConfigMap cm;
  cm.metadata.namespace_ = std::move(ns);
  cm.metadata.name = std::move(name);
  return cm;
}

// Table test of `CallMatch::Matches`. An empty verb or an omitted resource matches any value.
// `In`, `Named` and `Subresource` narrow the match. An unset subresource matches both object and
// status writes, while `Subresource("")` matches object writes only.
TEST(CallMatch, SelectsCallsByVerbResourceNamespaceNameAndSubresource) {
  const kube::Resource& secrets = kube::Secret::GetResource();
  const kube::Resource& sessions = v1::AgentSession::GetResource();
  // Builds a `Call` like the ones the client records. `resource` points at the kind's
  // `GetResource()` result, which outlives the cases.
  auto call = [](std::string_view verb, const kube::Resource& r, std::string_view ns, std::string_view name,
                 std::string_view sub) {
    Call c;
    c.verb = verb;
    c.resource = &r;
    c.namespace_ = ns;
    c.name = name;
    c.subresource = sub;
    return c;
  };
  struct Case {
    const char* name;
    CallMatch match;
    Call call;
    bool want;
  };
  // In the "namespace" case the matcher asks for "ops" and the call is in "team", so it must not
  // match.
  const Case cases[] = {
      {"verb and resource", Calls("create", "secrets"), call("create", secrets, "team", "s", ""), true},
      {"other verb", Calls("create", "secrets"), call("update", secrets, "team", "s", ""), false},
      {"other resource", Calls("create", "secrets"), call("create", sessions, "team", "s", ""), false},
      {"any resource", Calls("delete"), call("delete", sessions, "team", "s", ""), true},
      {"any verb", Calls("", "secrets"), call("get", secrets, "team", "s", ""), true},
      {"namespace", Calls("get").In("ops"), call("get", secrets, "team", "s", ""), false},
      {"name", Calls("get").Named("s"), call("get", secrets, "team", "s", ""), true},
      {"other name", Calls("get").Named("t"), call("get", secrets, "team", "s", ""), false},
      {"subresource unset matches the object", Calls("update", "agentsessions"),
       call("update", sessions, "team", "s", ""), true},
      {"subresource unset matches the status", Calls("update", "agentsessions"),
       call("update", sessions, "team", "s", "status"), true},
      {"status only", Calls("update", "agentsessions").Subresource("status"),
       call("update", sessions, "team", "s", ""), false},
      {"object only", Calls("update", "agentsessions").Subresource(""),
       call("update", sessions, "team", "s", "status"), false},
  };
  // SCOPED_TRACE labels any failed expectation with the case name, because every case runs through
  // the same EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match.Matches(c.call), c.want);
  }
}

// Objects seeded through `Env` are visible to the typed client. The status subresource behaves
// like a real API server: a status write cannot change the spec. `Env` also comes up with a system
// namespace and a clock set to `kStart`.
TEST(Env, InstallsTheKindsAndNamespaces) {
  Env env;
  v1::AgentSession s;
  s.metadata.namespace_ = "team";
  s.metadata.name = "run";
  s.spec.agent_ref = "a";
  // `Create` returns the object as stored, so fields the store fills in, such as the uid, can be
  // checked on the result.
  const v1::AgentSession stored = env.Create(s);
  EXPECT_FALSE(stored.metadata.uid.empty());
  // The code under test reads it through its typed client.
  auto read = env.client().Get<v1::AgentSession>("team", "run");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->spec.agent_ref, "a");
  // The status subresource is served: a status write keeps the spec.
  v1::AgentSession with_status = stored;
  with_status.status.phase = "Running";
  with_status.spec.agent_ref = "ignored";
  EXPECT_EQ(env.UpdateStatus(with_status).spec.agent_ref, "a");
  EXPECT_EQ(env.Get<v1::AgentSession>("team", "run").status.phase, "Running");
  // `Find` returns an empty result for a missing object. `Get` is used only where the object must
  // exist.
  EXPECT_FALSE(env.Find<v1::AgentSession>("team", "other"));
  EXPECT_TRUE(env.Find<kube::Namespace>("", "tavrin-system"));
  EXPECT_EQ(env.clock().Now(), support::Clock::WallTime(kStart));
}

// A fault with a count of 2 fails exactly the first two matching client calls. Faults act at the
// client boundary: the failed calls never reach the engine, and the `Env` helpers bypass them.
TEST(Env, FaultsAnswerTheCodeUnderTestOnlyAsOftenAsAsked) {
  Env env;
  env.Create(Cm("team", "a"));
  // The error returned is the `ServerError` given here, so the code under test sees code 500 and
  // this message.
  env.FailCalls(Calls("get", "configmaps").Named("a"), ServerError("etcdserver: request timed out"), 2);
  for (int i = 0; i < 2; ++i) {
    auto r = env.client().Get<kube::ConfigMap>("team", "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 500);
    EXPECT_EQ(r.error().message, "etcdserver: request timed out");
  }
  // The third get succeeds because the fault's two uses are spent.
  EXPECT_TRUE(env.client().Get<kube::ConfigMap>("team", "a"));
  // A failed call never reached the engine.
  EXPECT_EQ(env.Requests("get", "configmaps"), 1);

  // Status writes only, every time, until cleared; the helpers are not affected.
  v1::Agent agent;
  agent.metadata.namespace_ = "team";
  agent.metadata.name = "bot";
  agent = env.Create(agent);
  // No count is given here, unlike the get fault above.
  env.FailCalls(Calls("update", "agents").Subresource("status"), ConflictError(v1::Agent::GetResource(), "bot"));
  agent.status.active_sessions = 1;
  for (int i = 0; i < 3; ++i) {
    v1::Agent copy = agent;
    support::Status st = env.client().UpdateStatus(copy);
    ASSERT_FALSE(st);
    EXPECT_TRUE(kube::IsConflict(st.error()));
  }
  // The object itself still goes through, and the helpers bypass the rules.
  agent.metadata.labels["x"] = "y";
  v1::Agent edited = agent;
  // A plain object update is not a status write, so the `Subresource("status")` fault does not
  // match it.
  EXPECT_TRUE(env.client().Update(edited));
  edited.status.active_sessions = 1;
  // The `Env` helper writes the status even while the fault is installed.
  EXPECT_EQ(env.UpdateStatus(edited).status.active_sessions, 1);
  env.ClearFaults();
  // The object is read back after `ClearFaults` so the client write starts from the state the
  // helper stored.
  edited = env.Get<v1::Agent>("team", "bot");
  edited.status.active_sessions = 2;
  EXPECT_TRUE(env.client().UpdateStatus(edited));
  EXPECT_EQ(env.Get<v1::Agent>("team", "bot").status.active_sessions, 2);
}

// `Writes` counts creates, updates and deletes, in total or for one resource, and reads do not
// count. Baselines are taken first because `Env` may already have written objects while it was set
// up.
TEST(Env, CountsWritesByResource) {
  Env env;
  const std::int64_t all = env.Writes();
  const std::int64_t secrets = env.Writes("secrets");
  kube::Secret s;
  s.metadata.namespace_ = "team";
  s.metadata.name = "s";
  ASSERT_TRUE(env.client().Create(s));
  ASSERT_TRUE(env.client().Update(s));
  kube::ConfigMap cm = Cm("team", "c");
  ASSERT_TRUE(env.client().Create(cm));
  ASSERT_TRUE(env.client().Delete(cm));
  (void)env.client().Get<kube::Secret>("team", "s");
  // The secret was created and updated, so 2. All kinds add the ConfigMap create and delete, so 4.
  // The get is not counted.
  EXPECT_EQ(env.Writes("secrets") - secrets, 2);
  EXPECT_EQ(env.Writes() - all, 4);
}

// Events go through `env.recorder()` and are read back in the order of their last write. An
// identical event repeated within the series window updates the existing event's series count
// instead of creating a second object.
TEST(Env, EventsAreReadBackInOrderAndRepeatsFoldIntoASeries) {
  Env env;
  v1::Agent a;
  a.metadata.namespace_ = "team";
  a.metadata.name = "a";
  a = env.Create(a);
  v1::Agent b = a;
  b.metadata.name = "b";
  b = env.Create(b);
  const kube::Resource& r = v1::Agent::GetResource();
  // This event and the one on the third `Eventf` call have the same target, type, reason, action
  // and note, which makes the second a repeat.
  env.recorder().Eventf(kube::ReferenceTo(a.metadata, r), std::nullopt, "Warning", "SovereigntyViolation", "Check",
                        "first");
  env.recorder().Eventf(kube::ReferenceTo(b.metadata, r), std::nullopt, "Normal", "Valid", "Check", "other");
  env.recorder().Eventf(kube::ReferenceTo(a.metadata, r), std::nullopt, "Warning", "SovereigntyViolation", "Check",
                        "first");

  const std::vector<kube::Event> all = env.Events();
  // Three `Eventf` calls leave two objects, because the repeat folded into the first event's
  // series.
  ASSERT_EQ(all.size(), 2u);
  const std::vector<kube::Event> for_a = env.EventsFor("team", "a");
  ASSERT_EQ(for_a.size(), 1u);
  EXPECT_EQ(for_a[0].type, "Warning");
  EXPECT_EQ(for_a[0].reason, "SovereigntyViolation");
  EXPECT_EQ(for_a[0].note, "first");
  // The recorder stamps the operator's own controller name on each event.
  EXPECT_EQ(for_a[0].reporting_controller, "tavrin-operator");
  ASSERT_TRUE(for_a[0].series);
  EXPECT_EQ(for_a[0].series->count, 2);
  // Event times come from the fake clock.
  EXPECT_TRUE(for_a[0].event_time.starts_with("2027-01-15T08:00:00")) << for_a[0].event_time;
  // In the order of their last write: the series update of a's event came last.
  EXPECT_EQ(all[0].regarding.name, "b");
  EXPECT_EQ(all[1].regarding.name, "a");

  // Past the series window the same event is a new object.
  env.clock().Advance(std::chrono::minutes(7));
  env.recorder().Eventf(kube::ReferenceTo(a.metadata, r), std::nullopt, "Warning", "SovereigntyViolation", "Check",
                        "first");
  EXPECT_EQ(env.EventsFor("team", "a").size(), 2u);
  // `EventsFor` returns an empty list for an object that has no events.
  EXPECT_TRUE(env.EventsFor("team", "nobody").empty());
}

// A kind with no C++ struct is served once its CRD is applied and it is registered as unstructured
// in the scheme. After that it can be created, read by GroupVersionKind, found and deleted like a
// typed kind.
TEST(Env, KindsWithoutAStructAfterTheirCrdIsApplied) {
  Env env;
  env.Apply(kube::Json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced",
      "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})"));
  const kube::GroupVersionKind gvk{"example.com", "v1", "Widget"};
  // The entry repeats the CRD's group, version, plural and kind so the scheme can map the
  // GroupVersionKind to its resource.
  env.scheme().AddUnstructured({"example.com", "v1", "widgets", "Widget", true});
  kube::Unstructured w;
  w.SetGvk(gvk);
  w.metadata.namespace_ = "team";
  w.metadata.name = "w";
  w.object["spec"] = {{"size", 3}};
  env.Create(w);
  // The client's GVK overload returns the object as `Unstructured`, so the spec is read back as
  // JSON.
  auto read = env.client().Get(gvk, "team", "w");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->object["spec"]["size"], 3);
  auto found = env.FindUnstructured(gvk, "team", "w");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Gvk(), gvk);
  env.Delete(*found);
  EXPECT_FALSE(env.FindUnstructured(gvk, "team", "w"));
}

// Owned objects survive their owner's deletion until `CollectGarbage` runs, so tests decide when
// dependents go away.
TEST(Env, GarbageIsCollectedWhenAsked) {
  Env env;
  kube::ConfigMap owner = env.Create(Cm("team", "owner"));
  kube::ConfigMap owned = Cm("team", "owned");
  kube::OwnerReference ref;
  ref.api_version = "v1";
  ref.kind = "ConfigMap";
  ref.name = owner.metadata.name;
  // The reference carries the uid of the stored owner, which is why the owner is taken from
  // `env.Create`'s result and not from the object that was passed in.
  ref.uid = owner.metadata.uid;
  ref.controller = true;
  owned.metadata.owner_references.push_back(ref);
  env.Create(owned);
  env.Delete<kube::ConfigMap>("team", "owner");
  EXPECT_TRUE(env.Find<kube::ConfigMap>("team", "owned"));
  env.CollectGarbage();
  EXPECT_FALSE(env.Find<kube::ConfigMap>("team", "owned"));
}

}  // namespace
}  // namespace op::testenv
