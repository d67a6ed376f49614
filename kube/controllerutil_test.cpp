// CreateOrUpdate, finalizers and controller references against the in-memory
// API server.
#include "kube/controllerutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/kinds.h"
#include "kube/testing/crontab.h"

namespace kube {
namespace {

using testing::CronTabCrd;
using testing::kCronTabGvk;
using testing::kCronTabs;

class ControllerUtilTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so client_ is built with scheme_ before the body
  // registers any kinds.
  ControllerUtilTest() : engine_(Options()), api_(engine_), client_(api_, scheme_) {
    scheme_.Add<ConfigMap>();
    scheme_.Add<Secret>();
    scheme_.AddUnstructured(kCronTabs);
    (void)engine_.Apply(CronTabCrd());
  }
  static devcluster::EngineOptions Options() {
    devcluster::EngineOptions o;
    // With background collection off, owned objects are collected only when the test calls Flush.
    o.background_gc = false;
    return o;
  }
  // Writes of every kind so far.
  std::int64_t Writes() {
    // Sums every request count whose key starts with a write verb. Tests compare the value before
    // and after a call.
    std::int64_t n = 0;
    for (const auto& [key, count] : engine_.RequestCounts()) {
      if (key.starts_with("create ") || key.starts_with("update ") || key.starts_with("patch ") ||
          key.starts_with("delete ")) {
        n += count;
      }
    }
    return n;
  }
  static ConfigMap Named(std::string name) {
    ConfigMap cm;
    cm.metadata.namespace_ = "default";
    cm.metadata.name = std::move(name);
    return cm;
  }
  std::optional<ConfigMap> Stored(const std::string& name) {
    auto cm = client_.Get<ConfigMap>("default", name);
    // Any read error, not only NotFound, is reported as absent.
    if (!cm) return std::nullopt;
    return *cm;
  }

  devcluster::Engine engine_;
  devcluster::MemoryClient api_;
  Scheme scheme_;
  Client client_;
};

TEST_F(ControllerUtilTest, CreateOrUpdateWritesOnlyWhatChanged) {
  using Mutation = std::function<support::Status(ConfigMap&)>;
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> existing;  // data of the stored object, if any
    Mutation mutate;
    OperationResult want;
    std::map<std::string, std::string> want_data;
    std::map<std::string, std::string> want_labels;
    std::int64_t want_writes;
  };
  auto set_a = [](ConfigMap& cm) {
    cm.data["a"] = "1";
    return support::Ok();
  };
  const Case cases[] = {
      // The skeleton's label reaches a new object only.
      {"absent: created with the skeleton and the change", std::nullopt, set_a, OperationResult::kCreated,
       {{"a", "1"}}, {{"skeleton", "yes"}}, 1},
      {"present and already as wanted: nothing written", std::map<std::string, std::string>{{"a", "1"}}, set_a,
       OperationResult::kUnchanged, {{"a", "1"}}, {}, 0},
      {"present and different: updated, other keys kept", std::map<std::string, std::string>{{"a", "0"}, {"b", "2"}},
       set_a, OperationResult::kUpdated, {{"a", "1"}, {"b", "2"}}, {}, 1},
      {"a change that sets what is already there is no change", std::map<std::string, std::string>{{"a", "1"}},
       [](ConfigMap& cm) {
         // Replaces data with an equal map and clears binary_data, which is already empty. The
         // JSON therefore matches what was read, so nothing is written.
         cm.data = {{"a", "1"}};
         cm.binary_data.clear();
         return support::Ok();
       },
       OperationResult::kUnchanged, {{"a", "1"}}, {}, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct name per case keeps the stored objects of earlier cases out of the way.
    const std::string name = "cm-" + std::to_string(i++);
    if (c.existing) {
      ConfigMap seed = Named(name);
      seed.data = *c.existing;
      ASSERT_TRUE(client_.Create(seed));
    }
    const std::int64_t before = Writes();
    ConfigMap obj = Named(name);
    // This label reaches the server only when the object is created. When it exists, obj is
    // replaced by the stored copy before the mutation runs.
    obj.metadata.labels["skeleton"] = "yes";
    auto r = CreateOrUpdate(client_, obj, c.mutate);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(Writes() - before, c.want_writes);
    auto stored = Stored(name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, c.want_data);
    EXPECT_EQ(stored->metadata.labels, c.want_labels);
    // `obj` is the object as stored (or as read when nothing was written).
    EXPECT_EQ(obj.metadata.resource_version, stored->metadata.resource_version);
    EXPECT_FALSE(obj.metadata.uid.empty());
  }
}

TEST_F(ControllerUtilTest, CreateOrUpdateStopsOnAFailedChangeOrARename) {
  struct Case {
    const char* name;
    bool existing;
    std::function<support::Status(ConfigMap&)> mutate;
    std::string want_error;
  };
  auto fail = [](ConfigMap& cm) {
    // The change is made before the failure, to show that it is never written.
    cm.data["a"] = "1";
    return support::Status(support::Fail("cannot render"));
  };
  auto rename = [](ConfigMap& cm) {
    cm.metadata.name = "other";
    return support::Ok();
  };
  auto move = [](ConfigMap& cm) {
    cm.metadata.namespace_ = "kube-system";
    return support::Ok();
  };
  const std::string changed = "create or update configmap default/x: the change must not alter the name or namespace";
  const Case cases[] = {
      {"failed change, absent", false, fail, "cannot render"},
      {"failed change, present", true, fail, "cannot render"},
      {"rename, absent", false, rename, changed},
      {"rename, present", true, rename, changed},
      {"other namespace, present", true, move, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)client_.Delete(Named("x"));
    if (c.existing) {
      ConfigMap seed = Named("x");
      ASSERT_TRUE(client_.Create(seed));
    }
    const std::int64_t before = Writes();
    ConfigMap obj = Named("x");
    auto r = CreateOrUpdate(client_, obj, c.mutate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want_error);
    // No case may write anything, whether the object was absent or present.
    EXPECT_EQ(Writes(), before);
    // The renamed object must not have been created under its new name.
    EXPECT_FALSE(Stored("other"));
  }
}

TEST_F(ControllerUtilTest, CreateOrUpdateAcceptsAMutationWithoutResult) {
  Secret s;
  s.metadata.namespace_ = "default";
  s.metadata.name = "creds";
  auto r = CreateOrUpdate(client_, s, [](Secret& cur) {
    cur.type = "Opaque";
    // The two-argument constructor keeps the NUL byte, which a plain literal would end at.
    cur.data = {{"token", std::string("\0\xff", 2)}};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kCreated);
  Secret again;
  again.metadata = s.metadata;
  // A mutation returning void works too. Setting the same bytes again yields kUnchanged.
  r = CreateOrUpdate(client_, again, [](Secret& cur) { cur.data = {{"token", std::string("\0\xff", 2)}}; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kUnchanged);
}

TEST_F(ControllerUtilTest, CreateOrUpdateReportsApiErrorsWithTheVerbAndKeepsTheirReason) {
  ConfigMap seed = Named("x");
  ASSERT_TRUE(client_.Create(seed));
  auto set = [](ConfigMap& cm) { cm.data["a"] = "1"; };

  // Another writer came first: the update is refused as a conflict.
  engine_.SetFaults(devcluster::FaultConfig{.conflict_rate = 1});
  ConfigMap obj = Named("x");
  auto r = CreateOrUpdate(client_, obj, set);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error())) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("update configmap default/x: ")) << r.error().message;

  // The server fails every request: the read is the step that failed.
  engine_.SetFaults(devcluster::FaultConfig{.error_rate = 1});
  obj = Named("x");
  r = CreateOrUpdate(client_, obj, set);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNotFound(r.error()));
  EXPECT_TRUE(r.error().code == 500 || r.error().code == 429) << r.error().code;
  EXPECT_TRUE(r.error().message.starts_with("get configmap default/x: ")) << r.error().message;
  engine_.SetFaults(devcluster::FaultConfig{});

  // The namespace does not exist: the create is refused.
  ConfigMap elsewhere = Named("y");
  elsewhere.metadata.namespace_ = "nowhere";
  r = CreateOrUpdate(client_, elsewhere, set);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_TRUE(r.error().message.starts_with("create configmap nowhere/y: ")) << r.error().message;
  // None of the failed attempts changed "x".
  EXPECT_TRUE(Stored("x")->data.empty());
}

TEST_F(ControllerUtilTest, CreateOrUpdateOfUnstructuredKinds) {
  auto crontab = [] {
    Unstructured u;
    u.SetGvk(kCronTabGvk);
    u.metadata.namespace_ = "default";
    u.metadata.name = "nightly";
    return u;
  };
  auto schedule = [](std::string s) {
    // Each call returns a mutation that sets spec.schedule in the object's JSON.
    return [s](Unstructured& u) { u.object["spec"]["schedule"] = s; };
  };
  Unstructured u = crontab();
  auto r = CreateOrUpdate(client_, u, schedule("0 1 * * *"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kCreated);

  u = crontab();
  const std::int64_t before = Writes();
  r = CreateOrUpdate(client_, u, schedule("0 1 * * *"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kUnchanged);
  EXPECT_EQ(Writes(), before);
  // The read result kept its group, version and kind, set from the request when the response
  // lacked them.
  EXPECT_EQ(u.Gvk(), kCronTabGvk);

  u = crontab();
  r = CreateOrUpdate(client_, u, schedule("0 2 * * *"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kUpdated);
  auto stored = client_.Get(kCronTabGvk, "default", "nightly");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->object["spec"]["schedule"], "0 2 * * *");

  // A kind the scheme does not know is an error, not a create.
  Unstructured unknown;
  unknown.SetGvk({"example.com", "v1", "Widget"});
  unknown.metadata.namespace_ = "default";
  unknown.metadata.name = "w";
  r = CreateOrUpdate(client_, unknown, [](Unstructured&) {});
  ASSERT_FALSE(r);
  // The failed read is a NoMatch, not a NotFound, so no create is attempted.
  EXPECT_TRUE(IsNoMatch(r.error())) << r.error().message;
}

TEST(Finalizers, AddRemoveAndContainOnTypedAndUnstructuredObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> start;
    bool add;  // false: remove
    std::vector<std::string> want;
    bool want_changed;
  };
  const Case cases[] = {
      {"add to none", {}, true, {"tavrin.internal/cleanup"}, true},
      {"add keeps others and appends", {"a/b"}, true, {"a/b", "tavrin.internal/cleanup"}, true},
      {"add when present", {"tavrin.internal/cleanup"}, true, {"tavrin.internal/cleanup"}, false},
      {"remove the only one", {"tavrin.internal/cleanup"}, false, {}, true},
      {"remove keeps others in order", {"x/1", "tavrin.internal/cleanup", "x/2"}, false, {"x/1", "x/2"}, true},
      {"remove every copy", {"tavrin.internal/cleanup", "x/1", "tavrin.internal/cleanup"}, false, {"x/1"}, true},
      {"remove when absent", {"x/1"}, false, {"x/1"}, false},
  };
  constexpr std::string_view f = "tavrin.internal/cleanup";
  // Every case runs on a typed and an Unstructured object, which must agree on both the return
  // value and the resulting list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMap typed;
    typed.metadata.finalizers = c.start;
    Unstructured u;
    u.metadata.finalizers = c.start;
    EXPECT_EQ(c.add ? AddFinalizer(typed, f) : RemoveFinalizer(typed, f), c.want_changed);
    EXPECT_EQ(c.add ? AddFinalizer(u, f) : RemoveFinalizer(u, f), c.want_changed);
    EXPECT_EQ(typed.metadata.finalizers, c.want);
    EXPECT_EQ(u.metadata.finalizers, c.want);
    // Once the call succeeds, the finalizer is present exactly when it was added.
    EXPECT_EQ(ContainsFinalizer(typed, f), c.add);
    EXPECT_EQ(ContainsFinalizer(u, f), c.add);
    // The Unstructured object carries the change in its JSON form too.
    Json j = u;
    // The list must also appear in the JSON form, under metadata.finalizers.
    EXPECT_EQ(j["metadata"].value("finalizers", std::vector<std::string>{}), c.want);
  }
}

OwnerReference Ref(std::string api_version, std::string kind, std::string name, std::string uid,
                   std::optional<bool> controller) {
  OwnerReference r;
  r.api_version = std::move(api_version);
  r.kind = std::move(kind);
  r.name = std::move(name);
  r.uid = std::move(uid);
  r.controller = controller;
  // block_owner_deletion is set only when the controller mark is given, and then with the same
  // value.
  if (controller) r.block_owner_deletion = controller;
  return r;
}

TEST(SetControllerReference, AddsReplacesOrRefuses) {
  Scheme scheme;
  scheme.Add<ConfigMap>();
  scheme.AddUnstructured(kCronTabs);
  Unstructured owner;
  owner.SetGvk(kCronTabGvk);
  owner.metadata.namespace_ = "team";
  owner.metadata.name = "nightly";
  owner.metadata.uid = "uid-1";
  // The apiVersion is built from the CronTab group and version.
  const OwnerReference want = Ref("stable.example.com/v1", "CronTab", "nightly", "uid-1", true);

  struct Case {
    const char* name;
    std::string object_ns;
    std::vector<OwnerReference> start;
    std::vector<OwnerReference> want;  // unchanged when an error is expected
    std::string want_error;
    bool already_owned = false;
  };
  const OwnerReference other_plain = Ref("v1", "ConfigMap", "cfg", "uid-9", std::nullopt);
  const OwnerReference other_controller = Ref("apps/v1", "Deployment", "web", "uid-7", true);
  const Case cases[] = {
      {"first reference", "team", {}, {want}, ""},
      {"appended after plain references", "team", {other_plain}, {other_plain, want}, ""},
      {"same owner at an older version is replaced in place", "team",
       {Ref("stable.example.com/v1beta1", "CronTab", "nightly", "uid-0", true), other_plain},
       {want, other_plain}, ""},
      {"same owner without the controller mark becomes the controller", "team",
       {other_plain, Ref("stable.example.com/v1", "CronTab", "nightly", "uid-1", std::nullopt)},
       {other_plain, want}, ""},
      {"another controller", "team", {other_controller}, {other_controller},
       "Object team/obj is already owned by another Deployment controller web", true},
      {"same name and kind in another group is another controller", "team",
       {Ref("other.example.com/v1", "CronTab", "nightly", "uid-5", true)},
       {Ref("other.example.com/v1", "CronTab", "nightly", "uid-5", true)},
       "Object team/obj is already owned by another CronTab controller nightly", true},
      {"object in another namespace", "ops", {}, {},
       "cross-namespace owner references are disallowed, owner's namespace team, obj's namespace ops"},
      {"cluster-scoped object", "", {}, {},
       "cluster-scoped resource must not have a namespace-scoped owner, owner's namespace team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMap obj;
    obj.metadata.namespace_ = c.object_ns;
    obj.metadata.name = "obj";
    obj.metadata.owner_references = c.start;
    // The owner is Unstructured, so its kind comes from its own apiVersion and kind, not from the
    // scheme.
    support::Status st = SetControllerReference(owner, obj, scheme);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.want_error);
      EXPECT_EQ(IsAlreadyOwned(st.error()), c.already_owned);
    }
    // In the failing cases the references are exactly the starting ones.
    EXPECT_EQ(obj.metadata.owner_references, c.want);
  }
}

TEST(SetControllerReference, OwnerKinds) {
  Scheme scheme;
  scheme.Add<ConfigMap>();
  Secret obj;
  obj.metadata.namespace_ = "team";
  obj.metadata.name = "s";

  // A typed owner takes its kind from its Resource.
  ConfigMap cm;
  cm.metadata.namespace_ = "team";
  cm.metadata.name = "cfg";
  cm.metadata.uid = "u";
  ASSERT_TRUE(SetControllerReference(cm, obj, scheme));
  // A core-group owner gets apiVersion "v1".
  EXPECT_EQ(obj.metadata.owner_references, (std::vector<OwnerReference>{Ref("v1", "ConfigMap", "cfg", "u", true)}));

  // A cluster-scoped owner may own a namespaced object.
  Namespace ns;
  ns.metadata.name = "team";
  ns.metadata.uid = "n";
  Scheme with_ns;
  with_ns.Add<Namespace>();
  Secret other;
  other.metadata.namespace_ = "team";
  // A cluster-scoped owner passes the namespace checks for a namespaced object.
  ASSERT_TRUE(SetControllerReference(ns, other, with_ns));
  EXPECT_EQ(other.metadata.owner_references, (std::vector<OwnerReference>{Ref("v1", "Namespace", "team", "n", true)}));

  // A typed owner missing from the scheme, an Unstructured one without kind.
  Secret third;
  third.metadata.namespace_ = "team";
  // Namespace is registered in with_ns but not in scheme, so the lookup fails.
  support::Status st = SetControllerReference(ns, third, scheme);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "kind Namespace of version v1 is not registered in the scheme");
  Unstructured bare;
  bare.metadata.name = "x";
  st = SetControllerReference(bare, third, scheme);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "owner x has no apiVersion or kind");
  // Neither failure added a reference.
  EXPECT_TRUE(third.metadata.owner_references.empty());
}

TEST_F(ControllerUtilTest, OwnedObjectIsAcceptedByTheServerAndCollectedWithItsOwner) {
  Unstructured owner;
  owner.SetGvk(kCronTabGvk);
  owner.metadata.namespace_ = "default";
  owner.metadata.name = "nightly";
  ASSERT_TRUE(client_.Create(owner));
  ConfigMap cm = Named("nightly-config");
  auto r = CreateOrUpdate(client_, cm, [&](ConfigMap& cur) { return SetControllerReference(owner, cur, scheme_); });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(cm.metadata.owner_references.size(), 1u);
  // The uid the server gave the owner on create is the one written into the reference.
  EXPECT_EQ(cm.metadata.owner_references[0].uid, owner.metadata.uid);

  // Setting it again changes nothing.
  cm = Named("nightly-config");
  // The reference is identical the second time, so the JSON matches and nothing is written.
  r = CreateOrUpdate(client_, cm, [&](ConfigMap& cur) { return SetControllerReference(owner, cur, scheme_); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, OperationResult::kUnchanged);

  ASSERT_TRUE(client_.Delete(owner));
  // After the owner is deleted and the engine flushed, the owned ConfigMap must be gone.
  engine_.Flush();
  EXPECT_FALSE(Stored("nightly-config"));
}

}  // namespace
}  // namespace kube
