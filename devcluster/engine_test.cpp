/*
 * Drives the in-memory cluster engine, through MemoryClient and through direct Engine calls, and
 * checks that it answers writes, reads, lists, watches and patches with the API server's codes,
 * reasons and messages. Every EngineTest builds a fresh Engine with background collection off, so
 * a test that needs deletion cascades calls Flush to run them at a known point. Tests that need
 * other options, such as a short history, a small watch queue, bookmarks or the background
 * collector, build their own Engine. Client calls return a value or an error carrying code, reason
 * and message. Engine calls return a Reply or WatchReply with a code and a JSON body.
 */
#include "devcluster/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "devcluster/memory_client.h"
#include "kube/errors.h"

namespace devcluster {
namespace {

// Resource descriptors: group, version, plural resource, kind and a flag. The flag is false only
// for the two resources that the tests address with an empty namespace.
const kube::Resource kConfigMaps{"", "v1", "configmaps", "ConfigMap", true};
const kube::Resource kSecrets{"", "v1", "secrets", "Secret", true};
const kube::Resource kNamespaces{"", "v1", "namespaces", "Namespace", false};
const kube::Resource kLeases{"coordination.k8s.io", "v1", "leases", "Lease", true};
const kube::Resource kPods{"", "v1", "pods", "Pod", true};
const kube::Resource kDeployments{"apps", "v1", "deployments", "Deployment", true};
const kube::Resource kClaims{"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true};
const kube::Resource kCrds{"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
                           false};
// Served only after InstallCronTab has created the definition; before that the engine does not
// know this resource.
const kube::Resource kCronTabs{"stable.example.com", "v1", "crontabs", "CronTab", true};

// The name may be empty when the caller replaces metadata itself, as the generateName case does.
Json ConfigMap(std::string name, Json data = Json::object()) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
}

// Gives CronTab a status subresource, one printer column, and a schema in which replicas defaults
// to 1 with a maximum of 10 and extra keeps unknown fields. Later tests rely on each of these
// pieces.
Json CronTabCrd() {
  return Json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "crontabs.stable.example.com"},
    "spec": {"group": "stable.example.com", "scope": "Namespaced",
      "names": {"plural": "crontabs", "singular": "crontab", "kind": "CronTab", "shortNames": ["ct"]},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "subresources": {"status": {}},
        "additionalPrinterColumns": [{"name": "Spec", "type": "string", "jsonPath": ".spec.cronSpec"}],
        "schema": {"openAPIV3Schema": {"type": "object", "properties": {
          "spec": {"type": "object", "properties": {
            "cronSpec": {"type": "string"},
            "image": {"type": "string"},
            "replicas": {"type": "integer", "maximum": 10, "default": 1},
            "extra": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}},
          "status": {"type": "object", "properties": {"phase": {"type": "string"}}}}}}}]}})");
}

// The spec is passed through unchanged, so tests can put unknown or wrongly typed fields in it.
Json CronTab(std::string name, Json spec) {
  return {{"apiVersion", "stable.example.com/v1"}, {"kind", "CronTab"}, {"metadata", {{"name", name}}},
          {"spec", spec}};
}

class EngineTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so engine_ exists before client_ is built from it.
  // Swapping the two fields would hand client_ an engine that is not yet constructed.
  EngineTest() : engine_(Options()), client_(engine_) {}
  static EngineOptions Options() {
    EngineOptions o;
    o.background_gc = false;  // tests flush garbage collection explicitly
    return o;
  }
  // A fatal assertion in a void helper returns only from the helper, so the calling test keeps
  // running after a failed install.
  void InstallCronTab() { ASSERT_TRUE(client_.Create(kCrds, "", CronTabCrd())); }

  Engine engine_;
  MemoryClient client_;
};

// The engine writes resourceVersion as a decimal string; tests compare it as text or convert it
// with stoull.
std::string Rv(const Json& obj) { return obj["metadata"]["resourceVersion"].get<std::string>(); }

TEST_F(EngineTest, CreateSetsServerFields) {
  auto a = client_.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_TRUE(a) << a.error().message;
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ((*a)["metadata"]["uid"].get<std::string>().size(), 36u);
  EXPECT_TRUE((*a)["metadata"].contains("creationTimestamp"));
  EXPECT_EQ((*a)["metadata"]["namespace"], "default");
  auto b = client_.Create(kConfigMaps, "default", ConfigMap("b"));
  ASSERT_TRUE(b);
  // Compared as integers because text comparison would order "10" before "9".
  EXPECT_GT(std::stoull(Rv(*b)), std::stoull(Rv(*a)));  // one global counter

  // The whole metadata is replaced, so only generateName is sent. The server appends a suffix: 9
  // characters in all means 5 generated after the 4 of "web-".
  Json gen = ConfigMap("");
  gen["metadata"] = {{"generateName", "web-"}};
  auto g = client_.Create(kConfigMaps, "default", gen);
  ASSERT_TRUE(g);
  const std::string name = (*g)["metadata"]["name"];
  ASSERT_EQ(name.size(), 9u);
  EXPECT_EQ(name.substr(0, 4), "web-");
}

// The cases run in order against shared state: the ConfigMap "a" created above makes the duplicate
// case fail, and the lease case creates its own lease inside its lambda.
TEST_F(EngineTest, WriteErrorsCarryTheServersStatus) {
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("a")));
  struct Case {
    std::string name;
    std::function<support::Error()> act;
    int code;
    std::string reason;
    std::string message;
  };
  std::vector<Case> cases = {
      {"duplicate", [&] { return client_.Create(kConfigMaps, "default", ConfigMap("a")).error(); }, 409,
       "AlreadyExists", "configmaps \"a\" already exists"},
      {"missing", [&] { return client_.Get(kConfigMaps, "default", "zz").error(); }, 404, "NotFound",
       "configmaps \"zz\" not found"},
      {"missing namespace", [&] { return client_.Create(kConfigMaps, "nope", ConfigMap("a")).error(); }, 404,
       "NotFound", "namespaces \"nope\" not found"},
      {"invalid name", [&] { return client_.Create(kConfigMaps, "default", ConfigMap("Bad_Name")).error(); }, 422,
       "Invalid",
       "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a lowercase RFC 1123 subdomain "
       "must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
       "character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"stale update",
       [&] {
         // A resourceVersion that differs from the stored one turns the update into a conflict
         // instead of an overwrite.
         Json stale = ConfigMap("a");
         stale["metadata"]["resourceVersion"] = "1";
         return client_.Update(kConfigMaps, "default", stale).error();
       },
       409, "Conflict",
       "Operation cannot be fulfilled on configmaps \"a\": the object has been modified; please apply your changes "
       "to the latest version and try again"},
      {"wrong kind",
       [&] {
         // The body's kind must match the resource addressed, even when the rest of the body is
         // valid.
         Json s = ConfigMap("x");
         s["kind"] = "Secret";
         return client_.Create(kConfigMaps, "default", s).error();
       },
       400, "BadRequest",
       "Secret in version \"v1\" cannot be handled as a ConfigMap: converting (v1.Secret) to (core.ConfigMap): "
       "unknown conversion"},
      {"namespace mismatch",
       [&] {
         // A namespace in the body must agree with the namespace of the request.
         Json s = ConfigMap("x");
         s["metadata"]["namespace"] = "kube-system";
         return client_.Create(kConfigMaps, "default", s).error();
       },
       400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"lease update without resourceVersion",
       [&] {
         // EXPECT rather than ASSERT, because a fatal assertion cannot return from a lambda that
         // must yield an Error. Unlike a ConfigMap, a Lease update without a resourceVersion is
         // refused.
         Json l = {{"metadata", {{"name", "l"}}}, {"spec", {{"holderIdentity", "a"}}}};
         EXPECT_TRUE(client_.Create(kLeases, "default", l));
         return client_.Update(kLeases, "default", l).error();
       },
       422, "Invalid",
       "leases.coordination.k8s.io \"l\" is invalid: metadata.resourceVersion: Invalid value: 0: must be "
       "specified for an update"},
      {"protected namespace",
       [&] { return client_.Delete(kNamespaces, "", "default").error(); }, 403, "Forbidden",
       "namespaces \"default\" is forbidden: this namespace may not be deleted"},
  };
  // SCOPED_TRACE tags any failure with the case name. Code, reason and full message must each
  // match exactly.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Error e = c.act();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.message, c.message);
  }
}

// Built-in kinds such as ConfigMap treat an update without resourceVersion as an unconditional
// overwrite. Leases and custom resources refuse it.
TEST_F(EngineTest, UpdateWithoutResourceVersionOverwritesBuiltins) {
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("a", {{"k", "1"}})));
  auto u = client_.Update(kConfigMaps, "default", ConfigMap("a", {{"k", "2"}}));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)["data"]["k"], "2");
}

// Sending back the stored object unchanged makes no new version, so the counter does not move.
TEST_F(EngineTest, NoOpUpdateKeepsResourceVersion) {
  auto a = client_.Create(kConfigMaps, "default", ConfigMap("a", {{"k", "1"}}));
  ASSERT_TRUE(a);
  auto u = client_.Update(kConfigMaps, "default", *a);
  ASSERT_TRUE(u);
  EXPECT_EQ(Rv(*u), Rv(*a));
}

// stringData values are base64 encoded into data, so "hello" becomes "aGVsbG8=". Existing data
// keys stay, stringData is dropped, and type defaults to Opaque.
TEST_F(EngineTest, SecretStringDataIsMergedIntoData) {
  Json s = {{"metadata", {{"name", "s"}}}, {"data", {{"a", "eA=="}}}, {"stringData", {{"b", "hello"}}}};
  auto got = client_.Create(kSecrets, "default", s);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["data"], Json({{"a", "eA=="}, {"b", "aGVsbG8="}}));
  EXPECT_FALSE(got->contains("stringData"));
  EXPECT_EQ((*got)["type"], "Opaque");
}

// A dry run answers with the same 201 as a real create, but nothing is stored, so the following
// Get gives 404.
TEST_F(EngineTest, DryRunDoesNotPersist) {
  WriteOptions dry;
  dry.dry_run = true;
  Reply r = engine_.Create(kConfigMaps, "default", ConfigMap("d"), dry);
  EXPECT_EQ(r.code, 201);
  EXPECT_EQ(engine_.Get(kConfigMaps, "default", "d").code, 404);
}

// With a finalizer present, Delete only marks the object: it sets deletionTimestamp with a grace
// of 0 and returns the object instead of a status.
TEST_F(EngineTest, FinalizerHoldsDeletionUntilRemoved) {
  Json cm = ConfigMap("f");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", cm));
  auto del = client_.Delete(kConfigMaps, "default", "f");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["kind"], "ConfigMap");  // still there, returned as the object
  auto got = client_.Get(kConfigMaps, "default", "f");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ((*got)["metadata"]["deletionGracePeriodSeconds"], 0);

  // Copying the current object keeps its resourceVersion, so the refusal comes from the finalizer
  // rule and not from a conflict.
  Json more = *got;
  more["metadata"]["finalizers"].push_back("example.com/late");
  auto refused = client_.Update(kConfigMaps, "default", more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "ConfigMap \"f\" is invalid: metadata.finalizers: Forbidden: no new finalizers can be added if the object "
            "is being deleted, found new finalizers []string{\"example.com/late\"}");

  // A merge patch that sets finalizers to null removes them. Deletion then finishes at once,
  // without a Flush.
  auto cleared = client_.Patch(kConfigMaps, "default", "f", kube::PatchType::kMerge,
                               {{"metadata", {{"finalizers", nullptr}}}});
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_TRUE(kube::IsNotFound(client_.Get(kConfigMaps, "default", "f").error()));
}

// Replaces any ownerReferences with a single reference to the owner's name and uid. apiVersion and
// kind are fixed to v1 ConfigMap whatever the owner is.
Json OwnedBy(Json obj, const Json& owner, bool block = false) {
  Json ref = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", owner["metadata"]["name"]},
              {"uid", owner["metadata"]["uid"]}};
  if (block) ref["blockOwnerDeletion"] = true;
  obj["metadata"]["ownerReferences"] = Json::array({ref});
  return obj;
}

// Each case uses its own object names, so what an earlier case leaves behind does not collide with
// the next.
TEST_F(EngineTest, GarbageCollectionFollowsPropagation) {
  struct Case {
    std::string name;
    kube::PropagationPolicy policy;
    bool dependent_remains;
  };
  const Case cases[] = {
      {"background", kube::PropagationPolicy::kBackground, false},
      {"foreground", kube::PropagationPolicy::kForeground, false},
      {"orphan", kube::PropagationPolicy::kOrphan, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = client_.Create(kConfigMaps, "default", ConfigMap("owner-" + c.name));
    ASSERT_TRUE(owner);
    ASSERT_TRUE(client_.Create(kConfigMaps, "default", OwnedBy(ConfigMap("dep-" + c.name), *owner, true)));
    kube::DeleteOptions opts;
    opts.propagation = c.policy;
    auto del = client_.Delete(kConfigMaps, "default", "owner-" + c.name, opts);
    ASSERT_TRUE(del);
    // Foreground and orphan deletion add one finalizer that holds the owner until collection runs.
    // Background deletion removes the owner at once.
    if (c.policy != kube::PropagationPolicy::kBackground) {
      // Held by the GC finalizer until the dependents are handled.
      auto held = client_.Get(kConfigMaps, "default", "owner-" + c.name);
      ASSERT_TRUE(held);
      EXPECT_EQ((*held)["metadata"]["finalizers"].size(), 1u);
    }
    // Flush runs collection. Background and foreground remove the dependent; orphan keeps it and
    // strips its ownerReferences.
    engine_.Flush();
    EXPECT_TRUE(kube::IsNotFound(client_.Get(kConfigMaps, "default", "owner-" + c.name).error()));
    auto dep = client_.Get(kConfigMaps, "default", "dep-" + c.name);
    EXPECT_EQ(dep.has_value(), c.dependent_remains);
    // Only the orphan case reaches this check.
    if (dep) {
      EXPECT_FALSE((*dep)["metadata"].contains("ownerReferences"));
    }
  }
}

// Default options leave the collector running on its own, so the test polls up to 200 times at 10
// ms, about 2 seconds, instead of calling Flush.
TEST_F(EngineTest, BackgroundCollectorRunsOnItsOwn) {
  Engine engine;  // background GC on
  MemoryClient client(engine);
  auto owner = client.Create(kConfigMaps, "default", ConfigMap("o"));
  ASSERT_TRUE(owner);
  ASSERT_TRUE(client.Create(kConfigMaps, "default", OwnedBy(ConfigMap("d"), *owner)));
  ASSERT_TRUE(client.Delete(kConfigMaps, "default", "o"));
  // The loop stops as soon as Get fails, so a quick collector ends the wait early.
  for (int i = 0; i < 200 && client.Get(kConfigMaps, "default", "d"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(client.Get(kConfigMaps, "default", "d"));

  // Created with an owner that no longer exists: collected as well.
  Json ghost = {{"metadata", {{"name", "ghost"}, {"uid", "0000"}}}};
  // The owner reference names an object that was never created. The collector removes such
  // dependents just like those whose owner was deleted.
  ASSERT_TRUE(client.Create(kConfigMaps, "default", OwnedBy(ConfigMap("orphaned"), ghost)));
  for (int i = 0; i < 200 && client.Get(kConfigMaps, "default", "orphaned"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(client.Get(kConfigMaps, "default", "orphaned"));
}

// Deleting a namespace first moves it to Terminating. New content is refused with 403 until Flush
// removes the content and then the namespace.
TEST_F(EngineTest, NamespaceDeletionRemovesContent) {
  ASSERT_TRUE(client_.Create(kNamespaces, "", {{"metadata", {{"name", "team"}}}}));
  ASSERT_TRUE(client_.Create(kConfigMaps, "team", ConfigMap("a")));
  auto del = client_.Delete(kNamespaces, "", "team");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["status"]["phase"], "Terminating");
  auto refused = client_.Create(kConfigMaps, "team", ConfigMap("b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 403);
  EXPECT_EQ(refused.error().message,
            "configmaps \"b\" is forbidden: unable to create new content in namespace team because it is being "
            "terminated");
  engine_.Flush();
  EXPECT_FALSE(client_.Get(kConfigMaps, "team", "a"));
  EXPECT_FALSE(client_.Get(kNamespaces, "", "team"));
}

// Flattens details.causes into "field: message" strings. It returns an empty vector when the body
// has no details object, so a success reply matches a case with no expected causes.
std::vector<std::string> CauseTexts(const Reply& r) {
  std::vector<std::string> out;
  if (!r.body.contains("details") || !r.body["details"].is_object()) return out;
  for (const Json& c : r.body["details"].value("causes", Json::array())) {
    out.push_back(c.value("field", "") + ": " + c.value("message", ""));
  }
  return out;
}

// Each case merges its metadata over the ConfigMap's and compares every cause reported, in order,
// so duplicated or missing causes fail.
TEST_F(EngineTest, MetadataIsCheckedAsTheServerDoes) {
  const std::string value_msg =
      "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
      "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
      "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
  const std::string key_msg =
      "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
      "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  // 64 is one byte over the 63 limit on label values and key names.
  const std::string v64(64, 'a'), k64(64, 'k');
  struct Case {
    std::string name;
    Json metadata;  // merged into {"name": "m"}
    std::vector<std::string> want;
  };
  // Each as a real API server answered it.
  const Case cases[] = {
      {"valid", {{"labels", {{"example.com/tier", "web"}, {"empty", ""}}}, {"annotations", {{"Example.com/Note", "x y"}}}},
       {}},
      {"label value of 64", {{"labels", {{"a", v64}}}},
       {"metadata.labels: Invalid value: \"" + v64 + "\": must be no more than 63 bytes"}},
      {"label value with a space", {{"labels", {{"a", "has space"}}}},
       {"metadata.labels: Invalid value: \"has space\": " + value_msg}},
      {"long and badly ended value", {{"labels", {{"a", "-" + v64}}}},
       {"metadata.labels: Invalid value: \"-" + v64 + "\": must be no more than 63 bytes",
        "metadata.labels: Invalid value: \"-" + v64 + "\": " + value_msg}},
      {"key with two slashes", {{"labels", {{"a/b/c", "v"}}}},
       {"metadata.labels: Invalid value: \"a/b/c\": a valid label key " + key_msg +
        " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"}},
      {"empty prefix", {{"labels", {{"/b", "v"}}}}, {"metadata.labels: Invalid value: \"/b\": prefix part must be non-empty"}},
      {"empty name", {{"labels", {{"a/", "v"}}}},
       {"metadata.labels: Invalid value: \"a/\": name part must be non-empty",
        "metadata.labels: Invalid value: \"a/\": name part " + key_msg}},
      {"key name over 63", {{"labels", {{k64, "v"}}}},
       {"metadata.labels: Invalid value: \"" + k64 + "\": name part must be no more than 63 bytes"}},
      {"capitals in a label prefix", {{"labels", {{"Ex.com/b", "v"}}}},
       {"metadata.labels: Invalid value: \"Ex.com/b\": prefix part a lowercase RFC 1123 subdomain must consist of "
        "lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character "
        "(e.g. 'example.com', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*"
        "[a-z0-9])?)*')"}},
      {"annotation key with two slashes", {{"annotations", {{"a/b/c", "v"}}}},
       {"metadata.annotations: Invalid value: \"a/b/c\": a valid label key " + key_msg +
        " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"}},
      {"owner reference without uid or version",
       {{"ownerReferences", {{{"apiVersion", "apps/"}, {"kind", "ConfigMap"}, {"name", "a"}}}}},
       {"metadata.ownerReferences.apiVersion: Invalid value: \"apps/\": version must not be empty",
        "metadata.ownerReferences.uid: Invalid value: \"\": must not be empty"}},
      {"finalizers", {{"finalizers", {"a/b/c", "orphan", "foregroundDeletion"}}},
       {"metadata.finalizers: Invalid value: \"a/b/c\": a valid label key " + key_msg +
            " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')",
        "metadata.finalizers: Invalid value: [\"a/b/c\",\"orphan\",\"foregroundDeletion\"]: finalizer orphan and "
        "foregroundDeletion cannot be both set"}},
  };
  // update merges top-level keys into {"name": "m"}. A successful case deletes "m" so the next
  // case can reuse the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cm = ConfigMap("m");
    cm["metadata"].update(c.metadata);
    Reply r = engine_.Create(kConfigMaps, "default", cm, {});
    // 201 when no causes are expected, 422 otherwise. The body is printed on failure.
    EXPECT_EQ(r.code, c.want.empty() ? 201 : 422) << r.body.dump();
    EXPECT_EQ(CauseTexts(r), c.want);
    if (r.ok()) {
      ASSERT_TRUE(client_.Delete(kConfigMaps, "default", "m"));
    }
  }

  // A bad name is reported with the rest: a namespace name of 64 characters
  // also makes a bad value of the label naming it.
  Reply ns = engine_.Create(kNamespaces, "", {{"metadata", {{"name", v64}}}}, {});
  EXPECT_EQ(CauseTexts(ns), (std::vector<std::string>{
                                "metadata.name: Invalid value: \"" + v64 + "\": must be no more than 63 characters",
                                "metadata.labels: Invalid value: \"" + v64 + "\": must be no more than 63 bytes"}));
  // Namespace names may not contain dots, while ConfigMap names may, as the next line shows.
  Reply dotted = engine_.Create(kNamespaces, "", {{"metadata", {{"name", "a.b"}}}}, {});
  EXPECT_EQ(CauseTexts(dotted), (std::vector<std::string>{"metadata.name: Invalid value: \"a.b\": must not contain dots"}));
  // Long labels of a subdomain are fine; only its length counts.
  EXPECT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap(std::string(70, 'a') + ".b")));

  // An update checks metadata twice, and each kind's own validation again.
  InstallCronTab();
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("u")));
  ASSERT_TRUE(client_.Create(kCronTabs, "default", CronTab("u", {{"cronSpec", "* * * * *"}})));
  // The expected number of copies of the same cause differs by kind: 4 for a ConfigMap, 3 for a
  // CronTab.
  for (const auto& [resource, times] : {std::pair{kConfigMaps, 4}, std::pair{kCronTabs, 3}}) {
    SCOPED_TRACE(resource.resource);
    // The raw patch text goes straight to the engine, with an empty subresource for the main
    // endpoint.
    Reply r = engine_.Patch(resource, "default", "u", kube::PatchType::kMerge,
                            R"({"metadata":{"labels":{"a":"has space"}}})", "", {});
    EXPECT_EQ(CauseTexts(r), std::vector<std::string>(times, "metadata.labels: Invalid value: \"has space\": " +
                                                                 value_msg));
  }
}

// The status sent with the create is replaced by Pending plus a QoS class of Guaranteed, because
// limits are set. Requests are copied from the limits, with cpu "0.5" written as "500m", and
// restartPolicy and serviceAccountName are defaulted.
TEST_F(EngineTest, PodsGetTheServersDefaultsStatusAndChecks) {
  Json pod = Json::parse(R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"a","image":"busybox:1.36",
    "resources":{"limits":{"cpu":"0.5","memory":"256Mi"}}}]},"status":{"phase":"Running"}})");
  auto created = client_.Create(kPods, "default", pod);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["status"], (Json{{"phase", "Pending"}, {"qosClass", "Guaranteed"}}));
  EXPECT_EQ((*created)["metadata"]["generation"], 1);
  EXPECT_EQ((*created)["spec"]["containers"][0]["resources"]["requests"], (Json{{"cpu", "500m"}, {"memory", "256Mi"}}));
  EXPECT_EQ((*created)["spec"]["restartPolicy"], "Always");
  EXPECT_EQ((*created)["spec"]["serviceAccountName"], "default");

  // A status written without the QoS class keeps it; a spec change counts.
  auto status = client_.Patch(kPods, "default", "p", kube::PatchType::kJson,
                              Json::parse(R"([{"op":"replace","path":"/status","value":{"phase":"Running"}}])"), "status");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["status"], (Json{{"phase", "Running"}, {"qosClass", "Guaranteed"}}));
  EXPECT_EQ((*status)["metadata"]["generation"], 1);
  auto labelled = client_.Patch(kPods, "default", "p", kube::PatchType::kMerge, {{"metadata", {{"labels", {{"a", "b"}}}}}});
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)["metadata"]["generation"], 1);
  auto changed = client_.Patch(kPods, "default", "p", kube::PatchType::kMerge,
                               Json::parse(R"({"spec":{"activeDeadlineSeconds":60}})"));
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["metadata"]["generation"], 2);
  EXPECT_EQ((*changed)["status"]["phase"], "Running");

  // An empty containers list is a validation error (422), not a decoding error.
  auto empty = client_.Create(kPods, "default", Json::parse(R"({"metadata":{"name":"e"},"spec":{"containers":[]}})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 422);
  EXPECT_EQ(empty.error().message, "Pod \"e\" is invalid: spec.containers: Required value");
  // A patch result is validated like a create, so removing the required image is refused.
  auto bad_patch = client_.Patch(kPods, "default", "p", kube::PatchType::kJson,
                                 Json::parse(R"([{"op":"remove","path":"/spec/containers/0/image"}])"));
  ASSERT_FALSE(bad_patch);
  EXPECT_EQ(bad_patch.error().message, "Pod \"p\" is invalid: spec.containers[0].image: Required value");
  // A quantity that cannot be parsed fails while decoding, so the code is 400 rather than 422.
  auto quantity = client_.Create(
      kPods, "default",
      Json::parse(R"({"metadata":{"name":"q"},"spec":{"containers":[{"name":"a","image":"x",
        "resources":{"requests":{"cpu":"lots"}}}]}})"));
  ASSERT_FALSE(quantity);
  EXPECT_EQ(quantity.error().code, 400);
  EXPECT_EQ(quantity.error().message,
            "Pod in version \"v1\" cannot be handled as a Pod: quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  // A status of the wrong shape is the writer's mistake, never a crash.
  for (const char* value : {R"("x")", "[1]", "3"}) {
    SCOPED_TRACE(value);
    auto odd = client_.Patch(kPods, "default", "p", kube::PatchType::kJson,
                             Json::parse(std::string(R"([{"op":"replace","path":"/status","value":)") + value + "}]"),
                             "status");
    if (odd) {
      EXPECT_EQ((*odd)["status"], Json::parse(value));
    }
  }
}

// 1024Mi is stored as 1Gi, as checked below.
Json Claim(std::string name) {
  return {{"metadata", {{"name", name}}},
          {"spec", {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1024Mi"}}}}}}}};
}

// An empty node leaves nodeName unset, so the pod counts as unscheduled.
Json PodWithClaim(std::string name, std::string claim, std::string node) {
  Json pod = {{"metadata", {{"name", name}}},
              {"spec",
               {{"containers", {{{"name", "a"}, {"image", "x"}}}},
                {"volumes", {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", claim}}}}}}}}};
  if (!node.empty()) pod["spec"]["nodeName"] = node;
  return pod;
}

// A new claim gets the pvc-protection finalizer, a Pending phase and the Filesystem volume mode.
TEST_F(EngineTest, ClaimsAreProtectedWhileAScheduledPodUsesThem) {
  auto created = client_.Create(kClaims, "default", Claim("c"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["metadata"]["finalizers"], Json::array({"kubernetes.io/pvc-protection"}));
  EXPECT_EQ((*created)["status"], (Json{{"phase", "Pending"}}));
  EXPECT_EQ((*created)["spec"]["volumeMode"], "Filesystem");
  EXPECT_EQ((*created)["spec"]["resources"]["requests"]["storage"], "1Gi");
  // Both missing fields come back in one message, listed in brackets and separated by commas.
  auto invalid = client_.Create(kClaims, "default", {{"metadata", {{"name", "bad"}}}, {"spec", Json::object()}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message,
            "PersistentVolumeClaim \"bad\" is invalid: [spec.accessModes: Required value: at least 1 access mode is "
            "required, spec.resources[storage]: Required value]");

  // A pod that was never scheduled does not hold the claim; a scheduled one
  // does until it goes.
  ASSERT_TRUE(client_.Create(kPods, "default", PodWithClaim("waiting", "c", "")));
  ASSERT_TRUE(client_.Create(kPods, "default", PodWithClaim("running", "c", "node-a")));
  // Delete succeeds but only marks the claim. The Flush that follows keeps it while the scheduled
  // pod "running" exists, even though "waiting" also names it.
  ASSERT_TRUE(client_.Delete(kClaims, "default", "c"));
  engine_.Flush();
  auto held = client_.Get(kClaims, "default", "c");
  ASSERT_TRUE(held) << "a scheduled pod uses the claim";
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(client_.Delete(kPods, "default", "running"));
  engine_.Flush();
  EXPECT_TRUE(kube::IsNotFound(client_.Get(kClaims, "default", "c").error()));

  // A namespace being deleted still empties.
  ASSERT_TRUE(client_.Create(kNamespaces, "", {{"metadata", {{"name", "team"}}}}));
  ASSERT_TRUE(client_.Create(kClaims, "team", Claim("c")));
  ASSERT_TRUE(client_.Create(kPods, "team", PodWithClaim("running", "c", "node-a")));
  ASSERT_TRUE(client_.Delete(kNamespaces, "", "team"));
  engine_.Flush();
  EXPECT_FALSE(client_.Get(kNamespaces, "", "team"));
}

// With the collector running on its own, the 100 ms pause gives it time to act, yet the claim must
// still be held. After the pod goes, the test polls for about 2 seconds.
TEST_F(EngineTest, BackgroundCollectorReleasesAClaimWhenItsPodGoes) {
  Engine engine;  // the background collector on
  MemoryClient client(engine);
  ASSERT_TRUE(client.Create(kClaims, "default", Claim("c")));
  ASSERT_TRUE(client.Create(kPods, "default", PodWithClaim("running", "c", "node-a")));
  ASSERT_TRUE(client.Delete(kClaims, "default", "c"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.Get(kClaims, "default", "c"));
  ASSERT_TRUE(client.Delete(kPods, "default", "running"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !client.Get(kClaims, "default", "c");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// Five ConfigMaps, cm0 to cm4, labelled even or odd by index. The list results come back in name
// order.
TEST_F(EngineTest, ListSelectorsAndPaging) {
  for (int i = 0; i < 5; ++i) {
    Json cm = ConfigMap("cm" + std::to_string(i));
    cm["metadata"]["labels"] = {{"parity", i % 2 ? "odd" : "even"}};
    ASSERT_TRUE(client_.Create(kConfigMaps, "default", cm));
  }
  struct Case {
    std::string label, field;
    std::vector<std::string> want;
  };
  // Label and field selectors combine with AND: parity!=even gives cm1 and cm3, and
  // metadata.name!=cm1 leaves cm3.
  const Case cases[] = {
      {"parity=even", "", {"cm0", "cm2", "cm4"}},
      {"parity in (odd)", "", {"cm1", "cm3"}},
      {"parity!=even", "metadata.name!=cm1", {"cm3"}},
      {"", "metadata.name=cm2", {"cm2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.field);
    kube::ListOptions opts;
    opts.label_selector = c.label;
    opts.field_selector = c.field;
    auto list = client_.List(kConfigMaps, "default", opts);
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const Json& item : (*list)["items"]) names.push_back(item["metadata"]["name"]);
    EXPECT_EQ(names, c.want);
  }

  // With limit 2 the pages are cm0,cm1 then cm2,cm3 then cm4 with no continue token. Every page
  // must report the first page's resourceVersion. The bound of 5 stops a token that never runs
  // out.
  kube::ListOptions page;
  page.limit = 2;
  std::vector<std::string> seen;
  std::string list_rv;
  for (int i = 0; i < 5; ++i) {
    auto list = client_.List(kConfigMaps, "default", page);
    ASSERT_TRUE(list);
    if (list_rv.empty()) list_rv = (*list)["metadata"]["resourceVersion"];
    EXPECT_EQ((*list)["metadata"]["resourceVersion"], list_rv);
    for (const Json& item : (*list)["items"]) {
      EXPECT_FALSE(item.contains("kind"));  // built-in list items carry no kind
      seen.push_back(item["metadata"]["name"]);
    }
    page.continue_token = (*list)["metadata"].value("continue", "");
    if (page.continue_token.empty()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"cm0", "cm1", "cm2", "cm3", "cm4"}));

  // ConfigMap lists accept only metadata.name and metadata.namespace as field selectors. Any other
  // field gives 400.
  kube::ListOptions bad;
  bad.field_selector = "data.k=v";
  auto err = client_.List(kConfigMaps, "default", bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, 400);
  EXPECT_EQ(err.error().message,
            "\"data.k\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"");
}

// Formats each event as "TYPE name". It stops early when Next yields an error or no event, so a
// closed stream returns fewer than n entries.
std::vector<std::string> Drain(kube::WatchStream& w, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto ev = w.Next();
    if (!ev || !*ev) break;
    out.push_back((*ev)->type + " " + (*ev)->object["metadata"].value("name", ""));
  }
  return out;
}

// Watching from the creation's version replays only what came after it: MODIFIED and DELETED, with
// no ADDED. The watch then continues with live events.
TEST_F(EngineTest, WatchResumesFromResourceVersion) {
  auto a = client_.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(client_.Update(kConfigMaps, "default", ConfigMap("a", {{"k", "v"}})));
  ASSERT_TRUE(client_.Delete(kConfigMaps, "default", "a"));
  kube::ListOptions opts;
  opts.resource_version = Rv(*a);
  auto w = client_.Watch(kConfigMaps, "default", opts);
  ASSERT_TRUE(w);
  EXPECT_EQ(Drain(**w, 2), (std::vector<std::string>{"MODIFIED a", "DELETED a"}));
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("b")));
  EXPECT_EQ(Drain(**w, 1), (std::vector<std::string>{"ADDED b"}));
}

// With history_limit 3, six writes push the creation's version out of the kept history. The
// watch's first event is therefore ERROR 410 Expired, and the stream then closes.
TEST_F(EngineTest, WatchFromCompactedVersionGetsGone) {
  EngineOptions o = Options();
  o.history_limit = 3;
  Engine engine(o);
  MemoryClient client(engine);
  auto first = client.Create(kConfigMaps, "default", ConfigMap("a"));
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Update(kConfigMaps, "default", ConfigMap("a", {{"i", std::to_string(i)}})));
  kube::ListOptions opts;
  opts.resource_version = Rv(*first);
  auto w = client.Watch(kConfigMaps, "default", opts);
  ASSERT_TRUE(w);
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->type, "ERROR");
  EXPECT_EQ((*ev)->object["code"], 410);
  EXPECT_EQ((*ev)->object["reason"], "Expired");
  // Only the prefix is checked; the text after the parenthesis is not.
  EXPECT_TRUE((*ev)->object["message"].get<std::string>().starts_with("too old resource version: " + Rv(*first) + " ("));
  auto end = (*w)->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // the stream closes after the error
}

// The continue token ties the page to the version it was listed at. With history_limit 2, three
// more creates drop that version, so the next page gives 410. A token that cannot be read gives
// 400.
TEST_F(EngineTest, ContinueTokenExpiresWithHistory) {
  EngineOptions o = Options();
  o.history_limit = 2;
  Engine engine(o);
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(engine.Create(kConfigMaps, "default", ConfigMap(n), {}).ok());
  kube::ListOptions page;
  page.limit = 1;
  Reply first = engine.List(kConfigMaps, "default", page);
  ASSERT_TRUE(first.ok());
  page.continue_token = first.body["metadata"]["continue"];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.Create(kConfigMaps, "default", ConfigMap("x" + std::to_string(i)), {}).ok());
  Reply late = engine.List(kConfigMaps, "default", page);
  EXPECT_EQ(late.code, 410);
  EXPECT_EQ(late.body["message"],
            "The provided continue parameter is too old to display a consistent list result. You can start a new "
            "list without the continue parameter.");
  page.continue_token = "not-a-token";
  EXPECT_EQ(engine.List(kConfigMaps, "default", page).code, 400);
}

// No one reads while five creates happen. With a queue limit of 2, the engine keeps two events and
// ends the subscription instead of making the creates wait.
TEST_F(EngineTest, SlowWatcherIsClosedWithoutBlockingWriters) {
  EngineOptions o = Options();
  o.watch_queue_limit = 2;
  Engine engine(o);
  WatchReply w = engine.Watch(kConfigMaps, "default", {});
  ASSERT_TRUE(w.subscription);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(engine.Create(kConfigMaps, "default", ConfigMap("c" + std::to_string(i)), {}).ok());
  }
  int events = 0;
  WatchEventPtr ev;
  while (w.subscription->Next(std::chrono::seconds(5), &ev) == Subscription::Poll::kEvent) ++events;
  EXPECT_EQ(events, 2);  // what was queued, then the stream ends
}

// With a selector, an update that brings the object into the selection is reported as ADDED and
// one that takes it out as DELETED. The unlabelled create is not reported at all.
TEST_F(EngineTest, WatchWithSelectorSeesObjectsEnterAndLeave) {
  kube::ListOptions opts;
  opts.label_selector = "app=web";
  auto w = client_.Watch(kConfigMaps, "default", opts);
  ASSERT_TRUE(w);
  Json cm = ConfigMap("a");
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", cm));  // not selected
  cm["metadata"]["labels"] = {{"app", "web"}};
  ASSERT_TRUE(client_.Update(kConfigMaps, "default", cm));  // enters
  cm["metadata"]["labels"] = {{"app", "api"}};
  ASSERT_TRUE(client_.Update(kConfigMaps, "default", cm));  // leaves
  EXPECT_EQ(Drain(**w, 2), (std::vector<std::string>{"ADDED a", "DELETED a"}));
}

// watch_cut_after 2 ends the stream after two of the four creates. Drain asks for 10 and gets 2
// only because the stream closes.
TEST_F(EngineTest, WatchCutAfterFaultEndsStream) {
  FaultConfig f;
  f.watch_cut_after = 2;
  engine_.SetFaults(f);
  auto w = client_.Watch(kConfigMaps, "default", {});
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("c" + std::to_string(i))));
  EXPECT_EQ(Drain(**w, 10).size(), 2u);
}

// conflict_rate 1 makes every update fail as a conflict while reads go through. RequestCount
// counts the update attempt by verb and resource.
TEST_F(EngineTest, ConflictFaultFailsUpdates) {
  ASSERT_TRUE(client_.Create(kConfigMaps, "default", ConfigMap("a")));
  FaultConfig f;
  f.conflict_rate = 1;
  engine_.SetFaults(f);
  auto u = client_.Update(kConfigMaps, "default", ConfigMap("a", {{"k", "v"}}));
  ASSERT_FALSE(u);
  EXPECT_TRUE(kube::IsConflict(u.error()));
  EXPECT_TRUE(client_.Get(kConfigMaps, "default", "a"));  // reads unaffected
  EXPECT_GE(engine_.RequestCount("update", "configmaps"), 1);
}

// Lookup reports what the definition declared: a status subresource and the one printer column.
TEST_F(EngineTest, CustomResourcesArePrunedDefaultedAndTyped) {
  InstallCronTab();
  auto info = engine_.Lookup("stable.example.com", "v1", "crontabs");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->has_status);
  ASSERT_EQ(info->printer_columns.size(), 1u);
  EXPECT_EQ(info->printer_columns[0].json_path, ".spec.cronSpec");

  // On create, the unknown spec field and the unknown metadata field are dropped, extra keeps its
  // content, replicas is defaulted to 1, and status is removed because it belongs to the
  // subresource.
  Json ct = CronTab("c", {{"cronSpec", "* * * * */5"}, {"unknown", 1}, {"extra", {{"kept", true}}}});
  ct["metadata"]["bogus"] = "x";
  ct["status"] = {{"phase", "Done"}};
  auto got = client_.Create(kCronTabs, "default", ct);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE((*got)["spec"].contains("unknown"));
  EXPECT_EQ((*got)["spec"]["extra"]["kept"], true);
  EXPECT_EQ((*got)["spec"]["replicas"], 1);
  EXPECT_FALSE((*got)["metadata"].contains("bogus"));
  EXPECT_FALSE(got->contains("status"));  // status is a subresource
  EXPECT_EQ((*got)["metadata"]["generation"], 1);

  // By default an unknown field is pruned and reported as a warning with its path. With Strict
  // field validation the same body is refused with 400.
  Reply warned = engine_.Create(kCronTabs, "default", CronTab("w", {{"foo", 1}}), {});
  ASSERT_EQ(warned.code, 201);
  EXPECT_EQ(warned.warnings, std::vector<std::string>{"unknown field \"spec.foo\""});
  WriteOptions strict;
  strict.field_validation = "Strict";
  Reply refused = engine_.Create(kCronTabs, "default", CronTab("s", {{"foo", 1}}), strict);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body["message"],
            "CronTab in version \"v1\" cannot be handled as a CronTab: strict decoding error: unknown field "
            "\"spec.foo\"");

  // A value of the wrong type or over the maximum fails schema validation with 422. The raw reply
  // carries the kind and each cause's field and message in details.
  auto bad = client_.Create(kCronTabs, "default", CronTab("d", {{"replicas", "three"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 422);
  EXPECT_EQ(bad.error().message,
            "CronTab.stable.example.com \"d\" is invalid: spec.replicas: Invalid value: \"string\": spec.replicas in "
            "body must be of type integer: \"string\"");
  Reply raw = engine_.Create(kCronTabs, "default", CronTab("d", {{"replicas", 15}}), {});
  ASSERT_EQ(raw.code, 422);
  EXPECT_EQ(raw.body["details"]["kind"], "CronTab");
  EXPECT_EQ(raw.body["details"]["causes"][0]["field"], "spec.replicas");
  EXPECT_EQ(raw.body["details"]["causes"][0]["message"],
            "Invalid value: 15: spec.replicas in body should be less than or equal to 10");

  // Without a resourceVersion a CR update is refused.
  auto norv = client_.Update(kCronTabs, "default", CronTab("c", {{"cronSpec", "x"}}));
  ASSERT_FALSE(norv);
  EXPECT_EQ(norv.error().message,
            "crontabs.stable.example.com \"c\" is invalid: metadata.resourceVersion: Invalid value: 0: must be "
            "specified for an update");

  // Strategic merge patch is for built-in kinds only.
  auto smp = client_.Patch(kCronTabs, "default", "c", kube::PatchType::kStrategicMerge, {{"spec", {{"image", "x"}}}});
  ASSERT_FALSE(smp);
  EXPECT_EQ(smp.error().code, 415);
}

// Through the main endpoint, status is ignored and a spec change raises generation to 2.
TEST_F(EngineTest, StatusSubresourceAndGeneration) {
  InstallCronTab();
  auto c = client_.Create(kCronTabs, "default", CronTab("c", {{"image", "a"}}));
  ASSERT_TRUE(c);
  // Main endpoint: status ignored, spec change bumps generation.
  Json upd = *c;
  upd["spec"]["image"] = "b";
  upd["status"] = {{"phase", "Ignored"}};
  auto u = client_.Update(kCronTabs, "default", upd);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)["metadata"]["generation"], 2);
  EXPECT_FALSE(u->contains("status"));
  // Status endpoint: only status changes, generation stays.
  Json st = *u;
  st["status"] = {{"phase", "Running"}};
  st["spec"]["image"] = "ignored";
  // Through the status endpoint, only status is taken: the spec change is dropped and generation
  // stays 2.
  auto s = client_.UpdateStatus(kCronTabs, "default", st);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["status"]["phase"], "Running");
  EXPECT_EQ((*s)["spec"]["image"], "b");
  EXPECT_EQ((*s)["metadata"]["generation"], 2);
  // Metadata-only changes leave generation alone.
  Json labels = *s;
  labels["metadata"]["labels"] = {{"a", "b"}};
  auto l = client_.Update(kCronTabs, "default", labels);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["metadata"]["generation"], 2);
  // The status subresource of a kind without one is not found.
  auto none = client_.UpdateStatus(kConfigMaps, "default", ConfigMap("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 404);
}

// Deleting the definition unregisters the resource and removes its objects. The list after
// reinstalling is empty, so the CronTab "c" was not kept.
TEST_F(EngineTest, DeletingTheDefinitionRemovesItsObjects) {
  InstallCronTab();
  ASSERT_TRUE(client_.Create(kCronTabs, "default", CronTab("c", Json::object())));
  ASSERT_TRUE(client_.Delete(kCrds, "", "crontabs.stable.example.com"));
  EXPECT_FALSE(engine_.Lookup("stable.example.com", "v1", "crontabs"));
  InstallCronTab();
  auto list = client_.List(kCronTabs, "default", {});
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["items"].empty());
}

// The cases patch the same Deployment in order, each starting from the previous result. b becomes
// b:2, a is deleted by its name key, the merge patch replaces the whole list with c, and the JSON
// patch's test op passes only because that list now starts with c.
TEST_F(EngineTest, PatchTypes) {
  // A Deployment: its pod template's containers may come and go, unlike a
  // Pod's.
  Json deploy = Json::parse(R"({"metadata":{"name":"p"},"spec":{"template":{"spec":{"containers":[
      {"name":"a","image":"a:1","env":[{"name":"X","value":"1"}]},{"name":"b","image":"b:1"}]}}}})");
  ASSERT_TRUE(client_.Create(kDeployments, "default", deploy));
  struct Case {
    std::string name;
    kube::PatchType type;
    Json patch;
    std::string pointer;
    Json want;
  };
  auto containers = [](const char* list) {
    return Json{{"spec", {{"template", {{"spec", {{"containers", Json::parse(list)}}}}}}}};
  };
  const std::string at = "/spec/template/spec/containers";
  const Case cases[] = {
      {"strategic merges containers by name", kube::PatchType::kStrategicMerge,
       containers(R"([{"name":"b","image":"b:2"}])"), at,
       Json::parse(R"([{"name":"a","image":"a:1","env":[{"name":"X","value":"1"}]},{"name":"b","image":"b:2"}])")},
      {"strategic deletes by key", kube::PatchType::kStrategicMerge,
       containers(R"([{"name":"a","$patch":"delete"}])"), at, Json::parse(R"([{"name":"b","image":"b:2"}])")},
      {"merge replaces lists", kube::PatchType::kMerge, containers(R"([{"name":"c","image":"c:1"}])"), at,
       Json::parse(R"([{"name":"c","image":"c:1"}])")},
      {"json patch", kube::PatchType::kJson,
       Json::parse(R"([{"op":"test","path":"/spec/template/spec/containers/0/name","value":"c"},
                       {"op":"add","path":"/metadata/labels","value":{"x":"y"}}])"),
       "/metadata/labels", Json::parse(R"({"x":"y"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client_.Patch(kDeployments, "default", "p", c.type, c.patch);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)[Json::json_pointer(c.pointer)], c.want);
  }
  // A failing test op refuses the whole JSON patch with 422. A body that is not JSON is refused
  // with 400 before any patching.
  auto failed = client_.Patch(
      kDeployments, "default", "p", kube::PatchType::kJson,
      Json::parse(R"([{"op":"test","path":"/spec/template/spec/containers/0/name","value":"zzz"}])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 422);
  Reply malformed = engine_.Patch(kDeployments, "default", "p", kube::PatchType::kMerge, "{not json", "", {});
  EXPECT_EQ(malformed.code, 400);
}

// With bookmarks allowed, a 20 ms interval and no further writes, the first event is a BOOKMARK.
// Its object carries only the kind and the engine's current resourceVersion.
TEST_F(EngineTest, BookmarksCarryTheCurrentResourceVersion) {
  EngineOptions o = Options();
  o.bookmark_interval = std::chrono::milliseconds(20);
  Engine engine(o);
  auto created = engine.Create(kConfigMaps, "default", ConfigMap("a"), {});
  ASSERT_TRUE(created.ok());
  kube::ListOptions opts;
  opts.resource_version = Rv(created.body);
  opts.allow_watch_bookmarks = true;
  WatchReply w = engine.Watch(kConfigMaps, "default", opts);
  ASSERT_TRUE(w.subscription);
  WatchEventPtr ev;
  ASSERT_EQ(w.subscription->Next(std::chrono::seconds(5), &ev), Subscription::Poll::kEvent);
  EXPECT_EQ(ev->type(), "BOOKMARK");
  EXPECT_EQ(ev->object()["kind"], "ConfigMap");
  EXPECT_EQ(ev->object()["metadata"]["resourceVersion"], std::to_string(engine.CurrentResourceVersion()));
  // Shared events serialize as one watch line.
  EXPECT_EQ(Json::parse(ev->Line())["type"], "BOOKMARK");
}

// A PUT to a missing Lease creates it and answers 201.
TEST_F(EngineTest, LeasePutCreatesAndApplyLoadsManifests) {
  Json lease = {{"metadata", {{"name", "leader"}}}, {"spec", {{"holderIdentity", "a"}}}};
  Reply put = engine_.Update(kLeases, "default", "leader", lease, {});
  EXPECT_EQ(put.code, 201);

  // Apply creates the definition with 201, then on a second call updates it with 200. Lookup shows
  // the new short names, so the served resource picks up the change.
  Reply first = engine_.Apply(CronTabCrd());
  ASSERT_EQ(first.code, 201) << first.body.dump();
  EXPECT_EQ(first.body["status"]["conditions"][1]["type"], "Established");
  Json changed = CronTabCrd();
  changed["spec"]["names"]["shortNames"] = {"cts"};
  Reply again = engine_.Apply(changed);
  ASSERT_EQ(again.code, 200) << again.body.dump();
  EXPECT_EQ(engine_.Lookup("stable.example.com", "v1", "crontabs")->short_names, std::vector<std::string>{"cts"});
}

// Only objects that match the selector are deleted; b, labelled no, survives.
TEST_F(EngineTest, DeleteCollectionHonoursSelectors) {
  for (const char* n : {"a", "b"}) {
    Json cm = ConfigMap(n);
    cm["metadata"]["labels"] = {{"del", n == std::string("a") ? "yes" : "no"}};
    ASSERT_TRUE(client_.Create(kConfigMaps, "default", cm));
  }
  kube::ListOptions sel;
  sel.label_selector = "del=yes";
  EXPECT_TRUE(engine_.DeleteCollection(kConfigMaps, "default", sel, {}).ok());
  EXPECT_FALSE(client_.Get(kConfigMaps, "default", "a"));
  EXPECT_TRUE(client_.Get(kConfigMaps, "default", "b"));
}

// Wrong JSON types must give an error reply, never a crash. The CRD gives 422, the numeric label
// value and the string generation give 400, and each odd strategic merge patch may give 200, 400
// or 422.
TEST_F(EngineTest, OddlyTypedInputIsRefusedNotFatal) {
  Json crd = CronTabCrd();
  crd["spec"]["versions"][0]["storage"] = "yes";
  crd["spec"]["versions"][0]["served"] = 1;
  Reply r = engine_.Create(kCrds, "", crd, {});
  EXPECT_EQ(r.code, 422);
  Json cm = ConfigMap("x");
  cm["metadata"]["labels"] = {{"a", 1}};
  EXPECT_EQ(engine_.Create(kConfigMaps, "default", cm, {}).code, 400);
  cm["metadata"] = {{"name", "x"}, {"generation", "one"}};
  EXPECT_EQ(engine_.Create(kConfigMaps, "default", cm, {}).code, 400);
  ASSERT_TRUE(client_.Create(kPods, "default",
                             {{"metadata", {{"name", "p"}}},
                              {"spec", {{"containers", Json::array({{{"name", "a"}, {"image", "a"}}})}}}}));
  for (const char* patch : {R"({"spec":{"containers":[{"name":"a","$patch":5}]}})", R"({"$patch":7})",
                            R"({"spec":{"$retainKeys":"x"}})", R"({"metadata":{"name":7}})", "[]", "null"}) {
    SCOPED_TRACE(patch);
    Reply p = engine_.Patch(kPods, "default", "p", kube::PatchType::kStrategicMerge, patch, "", {});
    EXPECT_TRUE(p.code == 200 || p.code == 400 || p.code == 422) << p.code;
  }
}

// Returns an error reply on failure and nothing on success. A body one byte over kMaxBodyBytes
// gives 413 even though all spaces would not parse either, so the size is checked before parsing.
TEST(ParseRequestBody, RejectsBadBodies) {
  Json out;
  EXPECT_EQ(ParseRequestBody("{", &out)->code, 400);
  EXPECT_EQ(ParseRequestBody("[1]", &out)->code, 400);
  EXPECT_EQ(ParseRequestBody(std::string(kMaxBodyBytes + 1, ' '), &out)->code, 413);
  EXPECT_FALSE(ParseRequestBody(R"({"a":1})", &out));
}

}  // namespace
}  // namespace devcluster
