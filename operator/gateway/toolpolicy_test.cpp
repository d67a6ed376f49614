/*
 * Tests the tool-policy render and its reconciler. A pure table test pins the exact bytes of the
 * document, and `OwnOutputPredicate` and `TriggerMapping` are checked on their own. A fixture then
 * drives `Reconcile` against a test environment: it checks what lands in the ConfigMap, the Ready
 * conditions written on each policy, and that a second pass over unchanged objects makes no
 * writes. It also covers how a refused status write, a huge error message and tampering with the
 * published objects are handled. The last test checks `PublishSecret`, which replaces a Secret's
 * data outright instead of keeping foreign keys.
 */
#include "operator/gateway/toolpolicy.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/conditions.h"
#include "kube/kinds.h"
#include "operator/gateway/publish.h"
#include "operator/testing/env.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;

// Builds a policy with a single rule "r1" that matches the tool "search". Passing an `action` the
// reader rejects, such as "block", makes the policy invalid while it stays structurally complete.
v1::ToolPolicy Policy(std::string ns, std::string name, std::string action = "allow") {
  v1::ToolPolicy p;
  p.metadata.namespace_ = std::move(ns);
  p.metadata.name = std::move(name);
  v1::ToolPolicyRule r;
  r.name = "r1";
  r.tools = {"search"};
  r.action = std::move(action);
  p.spec.rules.push_back(std::move(r));
  return p;
}

// Each case compares the whole serialised document byte for byte, so any change to member order,
// omission of empty fields or escaping shows up here.
TEST(RenderToolPolicies, DocumentShape) {
  struct Case {
    const char* name;
    std::vector<v1::ToolPolicy> in;
    std::string want;
    std::map<std::string, std::string> errors;
  };
  v1::ToolPolicy html = Policy("a", "p");
  html.spec.rules[0].reason = "x < y & z > 0";
  // Only the presence of a deletion timestamp matters: such an object is dropped without any error
  // entry.
  v1::ToolPolicy deleting = Policy("a", "gone");
  deleting.metadata.deletion_timestamp = "2026-01-01T00:00:00Z";
  // Fills every optional member so that the expected string fixes their order. `arg_match` is
  // given as b then a but must come out as a then b, because map members are written by key.
  v1::ToolPolicy full = Policy("a", "full");
  full.spec.agents = {"bot"};
  full.spec.default_action = "allow";
  full.spec.enforcement = "dryRun";
  full.spec.rules[0].arg_match = {{"b", "2"}, {"a", "1"}};
  full.spec.rules[0].max_calls_per_minute = 5;
  full.spec.rules[0].principals.emplace().users = {"ann"};
  v1::PolicyCondition cond;
  cond.arg = "n";
  cond.op = "in";
  cond.values = {"1", "2"};
  full.spec.rules[0].when = {cond};
  v1::ToolPinSet pins;
  pins.server = "s";
  pins.mode = "enforce";
  pins.pins = {{"t", "sha256:" + std::string(64, 'a')}};
  full.spec.tool_pins = {pins};
  // The expected strings show that an unset default action is written as "deny", and that records
  // are sorted by namespace and then name, whatever the input order.
  Case cases[] = {
      {"empty", {}, R"({"policies":[]})", {}},
      {"default action is deny", {Policy("a", "p")},
       R"({"policies":[{"name":"p","namespace":"a","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]}]})",
       {}},
      {"ordered by namespace then name", {Policy("x", "a"), Policy("w", "a")},
       R"({"policies":[{"name":"a","namespace":"w","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]},)"
       R"({"name":"a","namespace":"x","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]}]})",
       {}},
      {"html-safe escaping", {html},
       R"({"policies":[{"name":"p","namespace":"a","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow","reason":"x \u003c y \u0026 z \u003e 0"}]}]})",
       {}},
      {"invalid left out, others kept", {Policy("a", "bad", "block"), Policy("a", "good")},
       R"({"policies":[{"name":"good","namespace":"a","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]}]})",
       {{"a/bad", "policy \"bad\" rule r1: invalid action \"block\""}}},
      {"deleting objects left out", {deleting}, R"({"policies":[]})", {}},
      {"members in record order, maps by key", {full},
       R"({"policies":[{"name":"full","namespace":"a","agents":["bot"],"defaultAction":"allow","rules":[{"name":"r1","tools":["search"],"action":"allow","argMatch":{"a":"1","b":"2"},"maxCallsPerMinute":5,"principals":{"users":["ann"]},"when":[{"arg":"n","op":"in","values":["1","2"]}]}],"enforcement":"dryRun","toolPins":[{"server":"s","mode":"enforce","pins":{"t":"sha256:)" +
           std::string(64, 'a') + R"("}}]}]})",
       {}},
  };
  // `ASSERT_TRUE` stops a case whose render failed as a whole, because a failed result has no
  // `document` to compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RenderToolPolicies(c.in);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->document, c.want);
    EXPECT_EQ(r->errors, c.errors);
  }
}

// The predicate passes an object only when both its namespace and its name are on the list. The
// trigger mapping turns any object into the single request {"", "__all__"}.
TEST(OwnOutputPredicate, PassesOnlyTheControllersOwnObjects) {
  kube::Predicate p = OwnOutputPredicate("tavrin-system", {"tavrin-policies"});
  auto obj = [](std::string ns, std::string name) {
    auto cm = std::make_shared<kube::ConfigMap>();
    cm->metadata.namespace_ = std::move(ns);
    cm->metadata.name = std::move(name);
    return kube::CachedObject{cm, &cm->metadata};
  };
  EXPECT_TRUE(p.create(obj("tavrin-system", "tavrin-policies")));
  EXPECT_TRUE(p.del(obj("tavrin-system", "tavrin-policies")));
  // An update is judged by its new object: it passes even though the old one is foreign.
  EXPECT_TRUE(p.update(obj("x", "y"), obj("tavrin-system", "tavrin-policies")));
  EXPECT_FALSE(p.create(obj("other", "tavrin-policies")));
  EXPECT_FALSE(p.create(obj("tavrin-system", "tavrin-models")));
  auto reqs = TriggerMapping("__all__")(obj("a", "b"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], (kube::Request{"", "__all__"}));
}

// The fixture leaves `metrics` null, so no size gauge is set. `gateway_namespace` keeps its
// default, which is why the ConfigMap is read from "tavrin-system".
class ToolPolicyControllerTest : public ::testing::Test {
 protected:
  ToolPolicyControllerTest() {
    env_.CreateNamespace("ops");
    reconciler_.client = &env_.client();
    reconciler_.clock = &env_.clock();
  }

  void Create(const v1::ToolPolicy& p) { env_.Create(p); }
  // Every pass sends the same "__all__" request, because the reconciler ignores the request and
  // renders everything.
  void Pass() {
    auto r = reconciler_.Reconcile({"", "__all__"});
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string Document() {
    auto cm = client_.Get<kube::ConfigMap>("tavrin-system", "tavrin-policies");
    EXPECT_TRUE(cm) << cm.error().message;
    // Returns "" when the ConfigMap is absent. The `EXPECT_TRUE` above has already failed the test
    // in that case.
    return cm ? cm->data["policies.json"] : "";
  }
  v1::ToolPolicy Read(const std::string& ns, const std::string& name) { return env_.Get<v1::ToolPolicy>(ns, name); }
  std::int64_t Writes() { return env_.Writes(); }

  testenv::Env env_;
  // Initialised from `env_`, which is declared first and therefore already built.
  kube::Client& client_ = env_.client();
  ToolPolicyReconciler reconciler_;
};

// Even an empty cluster gets the ConfigMap, holding {"policies":[]} and the two managed-by and
// part-of labels.
TEST_F(ToolPolicyControllerTest, EmptyClusterPublishesTheEmptyDocument) {
  Pass();
  EXPECT_EQ(Document(), R"({"policies":[]})");
  auto cm = client_.Get<kube::ConfigMap>("tavrin-system", "tavrin-policies");
  EXPECT_EQ(cm->metadata.labels["app.kubernetes.io/managed-by"], "tavrin-operator");
  EXPECT_EQ(cm->metadata.labels["app.kubernetes.io/part-of"], "tavrin");
}

// Three policies go into two namespaces, and one of them is invalid. The document holds only the
// two valid ones, ordered ops before team. Each policy's Ready condition tells it whether it was
// published.
TEST_F(ToolPolicyControllerTest, PublishesValidAndReportsInvalidPolicies) {
  Create(Policy("team", "a"));
  Create(Policy("ops", "a"));
  Create(Policy("team", "bad", "block"));
  Pass();
  EXPECT_EQ(Document(),
            R"({"policies":[{"name":"a","namespace":"ops","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]},)"
            R"({"name":"a","namespace":"team","defaultAction":"deny","rules":[{"name":"r1","tools":["search"],"action":"allow"}]}]})");
  // A published policy gets Ready=True, reason "Published", and `observed_generation` set equal to
  // its generation.
  v1::ToolPolicy good = Read("team", "a");
  const v1::Condition* ready = v1::FindCond(good.status.conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, "True");
  EXPECT_EQ(ready->reason, "Published");
  EXPECT_EQ(ready->message, "aggregated into tavrin-system/tavrin-policies");
  EXPECT_EQ(good.status.observed_generation, good.metadata.generation);
  // For an invalid policy, the message is the reader's error prefixed with "not published: ".
  v1::ToolPolicy bad = Read("team", "bad");
  ready = v1::FindCond(bad.status.conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, "False");
  EXPECT_EQ(ready->reason, "InvalidPolicy");
  EXPECT_EQ(ready->message, "not published: policy \"bad\" rule r1: invalid action \"block\"");

  // Fixing the policy publishes it in the next pass.
  bad.spec.rules[0].action = "deny";
  // The update is written through the client, so the next pass sees the corrected rule without any
  // other trigger.
  ASSERT_TRUE(client_.Update(bad));
  Pass();
  EXPECT_NE(Document().find(R"("name":"bad")"), std::string::npos);
  EXPECT_EQ(v1::FindCond(Read("team", "bad").status.conditions, "Ready")->reason, "Published");
}

// The reader's error quotes the oversized tool pattern. The condition message must be cut to at
// most `kMaxConditionMessageBytes` without splitting a UTF-8 character, and the other policy must
// still be published.
TEST_F(ToolPolicyControllerTest, AHugeInvalidPatternGetsABoundedMessage) {
  // 300 KB of two-byte characters in an unclosed class: the message quotes it.
  v1::ToolPolicy big = Policy("team", "big");
  big.spec.rules[0].tools = {"["};
  // 150,000 copies of a two-byte character add up to 300,000 bytes after the opening "[".
  for (int i = 0; i < 150'000; ++i) big.spec.rules[0].tools[0] += "\xc3\xa9";
  Create(big);
  Create(Policy("team", "later"));
  Pass();
  const v1::ToolPolicy read = Read("team", "big");
  const v1::Condition* ready = v1::FindCond(read.status.conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "InvalidPolicy");
  EXPECT_TRUE(ready->message.starts_with("not published: policy \"big\" rule r1: tools: "))
      << ready->message.substr(0, 200);
  // The lower bound allows up to 3 bytes to be dropped so that the cut falls on a character
  // boundary.
  EXPECT_LE(ready->message.size(), v1::kMaxConditionMessageBytes);
  EXPECT_GE(ready->message.size(), v1::kMaxConditionMessageBytes - 3);
  EXPECT_TRUE(ready->message.ends_with("\xc3\xa9")) << "cut inside a character";
  EXPECT_EQ(v1::FindCond(Read("team", "later").status.conditions, "Ready")->reason, "Published");
}

// When the status write of one policy fails, the pass still writes the status of every other
// policy and then reports the failure, so that the controller retries.
TEST_F(ToolPolicyControllerTest, ARefusedStatusWriteCostsNoOtherPolicyItsStatus) {
  Create(Policy("ops", "a"));
  Create(Policy("team", "a"));
  Create(Policy("team", "b"));
  // The server refuses every status write of team/a; everything else goes through.
  env_.FailCalls(testenv::Calls("update", "toolpolicies").In("team").Named("a").Subresource("status"),
                 testenv::ServerError("etcdserver: request is too large"));
  // The error names the policy and the server's message. A non-OK result is what makes the
  // controller retry with backoff.
  auto r = reconciler_.Reconcile({"", "__all__"});
  ASSERT_FALSE(r);  // retried with backoff
  EXPECT_EQ(r.error().message, "update status of tool policy team/a: etcdserver: request is too large");
  // The refused write leaves no condition at all on team/a.
  EXPECT_TRUE(Read("team", "a").status.conditions.empty());
  for (const char* ns_name : {"ops/a", "team/b"}) {
    SCOPED_TRACE(ns_name);
    const std::string key = ns_name;
    const v1::ToolPolicy p = Read(key.substr(0, key.find('/')), key.substr(key.find('/') + 1));
    const v1::Condition* ready = v1::FindCond(p.status.conditions, "Ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->reason, "Published");
  }
}

// A second pass must compare against what is stored and skip identical writes. This includes the
// status of the invalid policy, whose message does not change.
TEST_F(ToolPolicyControllerTest, PassOverUnchangedObjectsWritesNothing) {
  Create(Policy("team", "a"));
  Create(Policy("team", "bad", "block"));
  Pass();
  const std::int64_t before = Writes();
  Pass();
  EXPECT_EQ(Writes(), before);
}

// The reconciler owns only the "policies.json" key. It rewrites a tampered value and recreates a
// deleted ConfigMap, while foreign data keys and labels survive.
TEST_F(ToolPolicyControllerTest, RestoresTheDocumentAndKeepsForeignKeys) {
  Create(Policy("team", "a"));
  Pass();
  const std::string doc = Document();

  auto cm = client_.Get<kube::ConfigMap>("tavrin-system", "tavrin-policies");
  cm->data["note"] = "kept";
  cm->data["policies.json"] = "tampered";
  cm->metadata.labels["extra"] = "kept";
  ASSERT_TRUE(client_.Update(*cm));
  Pass();
  cm = client_.Get<kube::ConfigMap>("tavrin-system", "tavrin-policies");
  EXPECT_EQ(cm->data["policies.json"], doc);
  EXPECT_EQ(cm->data["note"], "kept");
  EXPECT_EQ(cm->metadata.labels["extra"], "kept");

  ASSERT_TRUE(client_.Delete(*cm));
  Pass();
  EXPECT_EQ(Document(), doc);
}

// Unlike the ConfigMap, a Secret published by `PublishSecret` keeps no foreign keys.
TEST_F(ToolPolicyControllerTest, PublishSecretReplacesTheWholeData) {
  ASSERT_TRUE(PublishSecret(client_, "tavrin-system", "creds", {{"a", "1"}}));
  auto s = client_.Get<kube::Secret>("tavrin-system", "creds");
  ASSERT_TRUE(s);
  // Adds a key the publisher does not know, which the next publish must remove.
  s->data["foreign"] = "x";
  ASSERT_TRUE(client_.Update(*s));
  ASSERT_TRUE(PublishSecret(client_, "tavrin-system", "creds", {{"a", "1"}}));
  s = client_.Get<kube::Secret>("tavrin-system", "creds");
  // After the second publish the data equals exactly the given map, and the type is "Opaque".
  EXPECT_EQ(s->data, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(s->type, "Opaque");
  // Publishing identical data a third time must not write to the server.
  const std::int64_t before = Writes();
  ASSERT_TRUE(PublishSecret(client_, "tavrin-system", "creds", {{"a", "1"}}));
  EXPECT_EQ(Writes(), before);
}

}  // namespace
}  // namespace op::gateway
