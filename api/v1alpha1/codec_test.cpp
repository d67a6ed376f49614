/*
 * Tests the JSON codec on every kind and list kind through typed suites, then on single records
 * through table cases. It covers round trips of filled objects, omission of empty optional keys,
 * tolerance of unknown members and nulls, error messages that name the failing path, number
 * handling, and the registration of each kind's resource. Expected values are rebuilt with
 * testing::Filled at each check, so equality compares against a fresh object rather than one the
 * code under test could have touched.
 */
#include "api/v1alpha1/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1alpha1/register.h"
#include "api/v1alpha1/testing/fill.h"
#include "api/v1alpha1/testing/kinds.h"

namespace api::v1alpha1 {
namespace {

using kube::Json;

// Empty fixture; TYPED_TEST_SUITE runs every typed test below once for each type in
// testing::AllKinds.
template <class T>
class KindCodecTest : public ::testing::Test {};
TYPED_TEST_SUITE(KindCodecTest, testing::AllKinds);

TYPED_TEST(KindCodecTest, FullyPopulatedObjectRoundTrips) {
  const TypeParam in = testing::Filled<TypeParam>();
  Json j = ToJson(in);
  EXPECT_EQ(j["apiVersion"], "tavrin.internal/v1alpha1");
  EXPECT_EQ(j["kind"], TypeParam::GetResource().kind);
  // Both the decoded object and its re-encoding are compared, so loss on either side of the round
  // trip fails the test.
  auto out = FromJson<TypeParam>(j);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, in);
  EXPECT_EQ(ToJson(*out), j);
}

TYPED_TEST(KindCodecTest, EmptyObjectOmitsSpecAndStatus) {
  TypeParam in;
  in.metadata.name = "a";
  // Only the name is set, so spec and status keep their defaults; the test checks that status is
  // left out and that reading the sparse JSON rebuilds an equal object.
  Json j = ToJson(in);
  EXPECT_FALSE(j.contains("status"));
  auto out = FromJson<TypeParam>(j);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, in);
}

TYPED_TEST(KindCodecTest, DeepCopySharesNothing) {
  const TypeParam original = testing::Filled<TypeParam>();
  TypeParam copy = original;
  // Changing the copy's spec, status and metadata leaves the original as it was.
  copy.spec = {};
  copy.status = {};
  copy.metadata.labels["added"] = "1";
  // Comparing with a freshly filled value, not with original itself, is what detects shared state.
  EXPECT_EQ(original, testing::Filled<TypeParam>());
  // Guards against the changes being no-ops, which would let the first check pass trivially.
  EXPECT_NE(copy, original);
}

TYPED_TEST(KindCodecTest, KubeDecodeUsesTheCodecAndNeverThrows) {
  auto ok = kube::Decode<TypeParam>(ToJson(testing::Filled<TypeParam>()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, testing::Filled<TypeParam>());
  // A string where spec needs an object: the from_json hook throws, and kube::Decode must return
  // the codec's message with its spec path.
  auto bad = kube::Decode<TypeParam>(Json{{"spec", "not an object"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("spec: expected object, got string"), std::string::npos)
      << bad.error().message;
}

TEST(DeepCopy, NestedListsMapsAndOptionalsAreIndependent) {
  const Agent original = testing::Filled<Agent>();
  Agent copy = original;
  // Indexing [0] and dereferencing the optionals assume Filled gives each of these lists at least
  // one entry and sets each optional.
  copy.spec.tools[0].name = "changed";
  copy.spec.tools[0].server_ref->name = "changed";
  copy.spec.env.push_back({});
  copy.spec.resources.limits["cpu"] = {"2"};
  copy.spec.budget->per_day_usd->text = "1";
  copy.spec.a2a->skills[0].tags.push_back("t");
  copy.spec.model.fallbacks.clear();
  copy.status.conditions[0].message = "changed";
  copy.metadata.annotations["a"] = "b";
  EXPECT_EQ(original, testing::Filled<Agent>());

  const BudgetPolicy policy = testing::Filled<BudgetPolicy>();
  BudgetPolicy policy_copy = policy;
  // operator[] edits the copy's entry for k and erase drops it; neither may reach policy's map.
  policy_copy.spec.namespaces["k"].currency = "EUR";
  policy_copy.spec.users.erase("k");
  EXPECT_EQ(policy, testing::Filled<BudgetPolicy>());

  const Tenant tenant = testing::Filled<Tenant>();
  Tenant tenant_copy = tenant;
  tenant_copy.spec.admin->roles["k"].push_back("admin");
  EXPECT_EQ(tenant, testing::Filled<Tenant>());
}

template <class T>
class ListCodecTest : public ::testing::Test {};
TYPED_TEST_SUITE(ListCodecTest, testing::AllLists);

TYPED_TEST(ListCodecTest, ListRoundTripsWithItems) {
  TypeParam list;
  list.metadata.resource_version = "42";
  list.metadata.continue_ = "next";
  // One filled item and one default item check that items survive in order whether or not their
  // spec and status are empty.
  list.items.push_back(testing::Filled<typename decltype(list.items)::value_type>());
  list.items.emplace_back();
  Json j = ToJson(list);
  EXPECT_EQ(j["kind"], TypeParam::GetResource().kind + "List");
  // remainingItemCount is unset, so the list metadata holds exactly the two keys set above.
  EXPECT_EQ(j["metadata"], (Json{{"resourceVersion", "42"}, {"continue", "next"}}));
  auto out = FromJson<TypeParam>(j);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, list);
  // A list with no items still writes an empty items array.
  EXPECT_EQ(ToJson(TypeParam{})["items"], Json::array());
}

TEST(Codec, RequiredKeysAreWrittenAndOptionalOnesOmittedWhenEmpty) {
  // A default AgentSpec writes only image and tier, the keys not marked optional, as empty
  // strings; every other key is empty and dropped.
  EXPECT_EQ(ToJson(AgentSpec{}), (Json{{"image", ""}, {"tier", ""}}));
  EXPECT_EQ(ToJson(AgentRevocationStatus{}), (Json{{"affectedSessions", 0}}));
  EXPECT_EQ(ToJson(AgentRevocationSpec{}), (Json{{"match", Json::object()}}));
  // The set name is written while the empty second field and the unset optional are dropped.
  EXPECT_EQ(ToJson(ToolSpec{"fs", "", std::nullopt}), (Json{{"name", "fs"}}));
  // An unset required timestamp is null, as the API writes a zero time.
  EXPECT_EQ(ToJson(SessionOutcome{})["finishedAt"], nullptr);
}

TEST(Codec, OptionalFieldsKeepAbsentAndZeroApart) {
  AgentSpec zero;
  zero.max_concurrent_sessions = 0;
  zero.a2a = AgentA2ASpec{};
  zero.idle_timeout = Duration{""};
  // Each optional holds a zero or empty value; only an unset optional counts as empty, so all
  // three keys are written.
  Json j = ToJson(zero);
  EXPECT_EQ(j["maxConcurrentSessions"], 0);
  EXPECT_EQ(j["a2a"], (Json{{"expose", false}}));
  EXPECT_EQ(j["idleTimeout"], "");

  auto back = FromJson<AgentSpec>(j);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->max_concurrent_sessions, std::optional<std::int32_t>(0));
  EXPECT_TRUE(back->a2a.has_value());
  // budget was never set, so it stays unset after the round trip.
  EXPECT_FALSE(back->budget.has_value());

  auto absent = FromJson<AgentSpec>(Json{{"image", "i"}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->max_concurrent_sessions.has_value());
  // A false boolean inside an optional reads as set, and it is written back because the optional
  // has a value.
  auto peer = FromJson<A2APeerSpec>(Json{{"requireSignedCard", false}});
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->require_signed_card, std::optional<bool>(false));
  EXPECT_EQ(ToJson(*peer)["requireSignedCard"], false);
}

TEST(Codec, UnknownMembersAreIgnoredAndNullReadsAsAbsent) {
  // Unknown keys sit at the top level, inside spec and inside a nested record; the null spec
  // fields and the null status must read as their defaults.
  Json j = {{"apiVersion", "tavrin.internal/v1alpha1"},
            {"kind", "AgentSession"},
            {"metadata", {{"name", "s1"}, {"namespace", "team"}}},
            {"spec",
             {{"agentRef", "a"},
              {"user", "u"},
              {"surprise", {{"deep", 1}}},
              {"ttl", nullptr},
              {"scopes", nullptr},
              {"input", {{"task", "t"}, {"extra", true}}}}},
            {"status", nullptr},
            {"other", 1}};
  auto s = FromJson<AgentSession>(j);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->spec.agent_ref, "a");
  EXPECT_FALSE(s->spec.ttl.has_value());
  EXPECT_TRUE(s->spec.scopes.empty());
  ASSERT_TRUE(s->spec.input.has_value());
  EXPECT_EQ(s->spec.input->task, "t");
  EXPECT_EQ(s->metadata.namespace_, "team");
}

TEST(Codec, WrongTypesAreErrorsNamingThePath) {
  struct Case {
    const char* name;
    Json spec;
    const char* want;
  };
  // Each case puts one ill-typed value into an otherwise empty Agent spec; want is matched as a
  // substring, so some cases check only the path and the expected type.
  const std::vector<Case> cases = {
      {"string field", {{"image", 5}}, "spec.image: expected string, got integer"},
      {"list field", {{"command", "ls"}}, "spec.command: expected array, got string"},
      {"list entry", {{"tools", {{{"name", true}}}}}, "spec.tools[0].name: expected string"},
      {"nested record", {{"model", {{"fallbacks", {1}}}}},
       "spec.model.fallbacks[0]: expected object, got integer"},
      {"optional int", {{"maxConcurrentSessions", "3"}},
       "spec.maxConcurrentSessions: expected integer, got string"},
      {"int32 overflow", {{"maxConcurrentSessions", 3000000000LL}},
       "spec.maxConcurrentSessions: 3000000000 is out of range for int32"},
      {"fraction", {{"maxConcurrentSessions", 1.5}}, "is not a whole int32"},
      {"duration", {{"idleTimeout", 30}}, "spec.idleTimeout: expected string, got integer"},
      {"quantity", {{"budget", {{"perDayUSD", true}}}},
       "spec.budget.perDayUSD: expected string or integer"},
      {"env var source", {{"env", {{{"name", "A"}, {"valueFrom", {{"secretKeyRef", 1}}}}}}},
       "spec.env[0].valueFrom.secretKeyRef: expected object"},
      {"resources", {{"resources", {{"limits", {{"cpu", Json::array()}}}}}},
       "spec.resources.limits.cpu: expected string or integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = FromJson<Agent>(Json{{"spec", c.spec}});
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message.find(c.want), std::string::npos) << a.error().message;
  }
  // A map entry shows its key in brackets in the path.
  auto map_entry = FromJson<TrustTier>(Json{{"spec", {{"allowedNodeLabels", {{"zone", 1}}}}}});
  ASSERT_FALSE(map_entry);
  EXPECT_NE(map_entry.error().message.find("spec.allowedNodeLabels[zone]: expected string"),
            std::string::npos);
  // A non-object top level fails, and so does an ill-typed label, through DecodeObjectMeta.
  EXPECT_FALSE(FromJson<Agent>(Json::array()));
  EXPECT_FALSE(FromJson<Agent>(Json{{"metadata", {{"labels", {{"a", 1}}}}}}));
}

TEST(Codec, NumbersAcceptedWhereTheSchemaAdmitsThem) {
  // The float 3.0 reads as an integer, a large integer stays exact in int64, and a quantity reads
  // from a plain integer as well as from a string.
  auto a = FromJson<AgentSpec>(Json{{"maxConcurrentSessions", 3.0},
                                    {"model", {{"tokensPerMinute", 9007199254740993LL}}},
                                    {"budget", {{"perDayUSD", 25}}},
                                    {"workspace", {{"size", "10Gi"}}}});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->max_concurrent_sessions, 3);
  EXPECT_EQ(a->model.tokens_per_minute, 9007199254740993LL);
  // An integer quantity keeps its decimal text and parses.
  ASSERT_TRUE(a->budget && a->budget->per_day_usd);
  EXPECT_EQ(a->budget->per_day_usd->text, "25");
  auto q = a->budget->per_day_usd->Parse();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Value(), 25);
  EXPECT_EQ(a->workspace->size.text, "10Gi");
}

TEST(Codec, InvalidValuesDecodeAndFailOnlyWhenParsed) {
  // Decoding stores duration and time text as given; their validity is checked only when Parse is
  // called.
  auto s = FromJson<AgentSessionSpec>(Json{{"ttl", "soon"}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ttl.has_value());
  EXPECT_FALSE(s->ttl->Parse());
  auto t = FromJson<AgentRevocationSpec>(Json{{"expiresAt", "tomorrow"}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->expires_at->Parse());
  EXPECT_EQ(Duration{"1h30m"}.Parse().value(), std::chrono::minutes(90));
  EXPECT_TRUE(Time{"2026-01-02T03:04:05.123456Z"}.Parse());
}

// Records each resource passed to Add in call order, so registration can be compared with
// Resources(); Add also checks that a filled object of that kind decodes through kube::Decode.
struct RecordingScheme {
  std::vector<kube::Resource> added;
  template <class T>
  void Add() {
    added.push_back(T::GetResource());
    EXPECT_TRUE(kube::Decode<T>(ToJson(testing::Filled<T>())));
  }
};

TEST(Register, EveryKindHasItsResourceAndScope) {
  struct Case {
    const kube::Resource& r;
    const char* plural;
    bool namespaced;
  };
  const Case cases[] = {
      {Agent::GetResource(), "agents", true},
      {TrustTier::GetResource(), "trusttiers", false},
      {AgentSession::GetResource(), "agentsessions", true},
      {AgentSessionSnapshot::GetResource(), "agentsessionsnapshots", true},
      {AgentRevocation::GetResource(), "agentrevocations", true},
      {ToolPolicy::GetResource(), "toolpolicies", true},
      {MCPServer::GetResource(), "mcpservers", true},
      {MemoryStore::GetResource(), "memorystores", true},
      {BudgetPolicy::GetResource(), "budgetpolicies", false},
      {A2APeer::GetResource(), "a2apeers", true},
      {ConnectedAccount::GetResource(), "connectedaccounts", true},
      {Tenant::GetResource(), "tenants", false},
      {SovereigntyPolicy::GetResource(), "sovereigntypolicies", false},
  };
  // The count check means a kind registered without a row in this table fails the test.
  ASSERT_EQ(Resources().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plural);
    EXPECT_EQ(c.r.resource, c.plural);
    EXPECT_EQ(c.r.namespaced, c.namespaced);
    EXPECT_EQ(c.r.ApiVersion(), "tavrin.internal/v1alpha1");
    // FindResource must return the very object that GetResource holds, compared by address.
    EXPECT_EQ(FindResource(c.r.kind), &c.r);
  }
  // A list kind shares the resource of its item kind; only the encoded kind name gains the List
  // suffix.
  EXPECT_EQ(AgentSessionList::GetResource(), AgentSession::GetResource());

  // The scheme builder registers exactly these kinds, and each decodes
  // through kube::Decode as the scheme's cache does.
  RecordingScheme scheme;
  AddToScheme(scheme);
  // Compared as vectors, so registration must follow the same order as Resources().
  EXPECT_EQ(scheme.added, Resources());
  // A kind name that is not registered yields nullptr.
  EXPECT_EQ(FindResource("Pod"), nullptr);
}

}  // namespace
}  // namespace api::v1alpha1
