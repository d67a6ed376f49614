/*
 * Tests the input handling against a fixture cluster. A table checks which ValidateInput message
 * wins at each boundary and when problems combine. Further tables check how ResolveTask picks data
 * or binary data, and how it reports pending and invalid values. Fault injection shows that the
 * ConfigMap read goes to the live reader and that other read errors come back as errors. The last
 * tests check that the input Secret has its labels and owner, is created once and never rewritten,
 * and that read and create errors are returned while a stale NotFound read followed by
 * AlreadyExists counts as success.
 */
#include "operator/session/input.h"

#include <gtest/gtest.h>

#include <string>

#include "kube/errors.h"
#include "kube/kinds.h"
#include "operator/session/testing/env_fixture.h"

namespace op::session {
namespace {

using testing::EnvFixture;
using testing::kNs;

// Every variable gets the value "v", since only the names matter to validation.
v1::SessionInput EnvInput(std::initializer_list<std::string> names) {
  v1::SessionInput in;
  for (const auto& n : names) in.env[n] = "v";
  return in;
}

TEST(ValidateInput, ReportsTheFirstProblem) {
  v1::SessionInput both;
  both.task = "do it";
  both.config_map_ref = v1::InputConfigMapRef{"in", "task"};
  v1::SessionInput ref_only;
  ref_only.config_map_ref = v1::InputConfigMapRef{"in", "task"};
  v1::SessionInput at_limit;
  // These are one byte on each side of the task limit.
  at_limit.task = std::string(65536, 'x');
  v1::SessionInput over_limit;
  over_limit.task = std::string(65537, 'x');
  v1::SessionInput many;
  v1::SessionInput too_many;
  // `many` ends with V0..V63, 64 entries, and `too_many` with V0..V64, 65 entries.
  for (int i = 0; i < 65; ++i) {
    if (i < 64) many.env["V" + std::to_string(i)] = "x";
    too_many.env["V" + std::to_string(i)] = "x";
  }
  // Too many variables win over bad names.
  v1::SessionInput too_many_bad = too_many;
  // Adding "bad" makes 66 entries. The count message still wins over the bad name.
  too_many_bad.env["bad"] = "x";
  // A task over the limit wins over the variables.
  v1::SessionInput big_and_bad = over_limit;
  // The oversized task plus a bad name must report only the size.
  big_and_bad.env["bad"] = "x";

  struct Case {
    const char* name;
    std::optional<v1::SessionInput> input;
    std::string want;
  };
  // A ConfigMap reference with an empty task is valid, since only a non-empty task conflicts with
  // a reference.
  const Case cases[] = {
      {"no input", std::nullopt, ""},
      {"empty input", v1::SessionInput{}, ""},
      {"task and configMapRef", both, "spec.input: set at most one of task and configMapRef"},
      {"configMapRef with an empty task", ref_only, ""},
      {"task of 65536 bytes", at_limit, ""},
      {"task of 65537 bytes", over_limit, "spec.input.task is 65537 bytes; the limit is 65536"},
      {"task over the limit and bad names", big_and_bad, "spec.input.task is 65537 bytes; the limit is 65536"},
      {"64 variables", many, ""},
      {"65 variables", too_many, "spec.input.env has 65 entries; the limit is 64"},
      {"66 variables, one badly named", too_many_bad, "spec.input.env has 66 entries; the limit is 64"},
      {"good names", EnvInput({"A", "A_1", "MY_VAR_2", "TAVRIN"}), ""},
      {"every kind of bad name, sorted", EnvInput({"lower", "TAVRIN_X", "A-B", "1ABC", "A_1", "_X", "A.B"}),
       "spec.input.env keys [\"1ABC\" \"A-B\" \"A.B\" \"TAVRIN_X\" \"_X\" \"lower\"] must match "
       "^[A-Z][A-Z0-9_]*$ and must not start with TAVRIN_"},
      {"empty name", EnvInput({""}),
       "spec.input.env keys [\"\"] must match ^[A-Z][A-Z0-9_]*$ and must not start with TAVRIN_"},
      {"a name that needs quoting", EnvInput({"A\"B\n"}),
       "spec.input.env keys [\"A\\\"B\\n\"] must match ^[A-Z][A-Z0-9_]*$ and must not start with TAVRIN_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateInput(c.input), c.want);
  }
}

// The fixture gives each test a fresh environment, client and fault table.
class InputTest : public ::testing::Test {
 protected:
  // The ConfigMap is created in the test namespace through the fixture client. ASSERT inside a
  // void helper stops only this helper.
  void ConfigMap(const std::string& name, std::map<std::string, std::string> data,
                 std::map<std::string, std::string> binary = {}) {
    kube::ConfigMap cm;
    cm.metadata.name = name;
    cm.metadata.namespace_ = kNs;
    cm.data = std::move(data);
    cm.binary_data = std::move(binary);
    ASSERT_TRUE(f.client.Create(cm));
  }
  // The session has input with only a reference, so the inline task stays empty.
  v1::AgentSession WithRef(const std::string& cm, const std::string& key) {
    v1::AgentSession s = EnvFixture::Session("s1");
    s.spec.input.emplace();
    s.spec.input->config_map_ref = v1::InputConfigMapRef{cm, key};
    return s;
  }
  // A failed resolve is flagged and yields an empty result, so the remaining table rows still run.
  ResolvedTask Resolve(const v1::AgentSession& s) {
    auto r = ResolveTask(f.env, s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ResolvedTask{};
  }

  EnvFixture f;
};

TEST_F(InputTest, ResolvesTheTaskInlineOrFromTheConfigMap) {
  // "task" is set in both data and binary data, to show that text data wins. "big" and "max" sit
  // one byte apart at the limit.
  ConfigMap("in", {{"task", "from the map"}, {"empty", ""}, {"big", std::string(65537, 'y')},
                   {"max", std::string(65536, 'y')}},
            {{"bin", "binary text"}, {"task", "shadowed by data"}});

  v1::AgentSession inline_task = EnvFixture::Session("s1");
  inline_task.spec.input.emplace();
  inline_task.spec.input->task = "inline";

  struct Case {
    const char* name;
    v1::AgentSession session;
    ResolvedTask want;
  };
  // Each expected value lists task, pending and invalid in that order.
  const Case cases[] = {
      {"no input", EnvFixture::Session("s1"), {}},
      {"inline", inline_task, {"inline", "", ""}},
      {"text data wins over binary data", WithRef("in", "task"), {"from the map", "", ""}},
      {"binary data as text", WithRef("in", "bin"), {"binary text", "", ""}},
      {"an empty value is an empty task", WithRef("in", "empty"), {"", "", ""}},
      {"65536 bytes", WithRef("in", "max"), {std::string(65536, 'y'), "", ""}},
      {"65537 bytes", WithRef("in", "big"), {"", "", "configmap \"in\" key \"big\" is 65537 bytes; the task limit is 65536"}},
      {"missing key", WithRef("in", "nope"), {"", "waiting for key \"nope\" in input configmap \"in\"", ""}},
      {"missing ConfigMap", WithRef("later", "task"), {"", "waiting for input configmap \"later\"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.session), c.want);
  }
}

TEST_F(InputTest, ReadsTheConfigMapLiveAndReturnsReadErrors) {
  ConfigMap("in", {{"task", "t"}});
  // The cached client cannot see ConfigMaps outside the gateway namespace;
  // the read must go to the live reader.
  testing::FaultyClient blind(f.api);
  blind.Add("get", "configmaps", "", support::Error("configmaps \"in\" not found", 404, "NotFound"));
  kube::Client cached(blind, f.scheme);
  // Only the cached slot is blinded. The expected task "t" shows the read went through the live
  // reader.
  SessionEnv env(cached, f.client, f.options);
  auto r = ResolveTask(env, WithRef("in", "task"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->task, "t");

  // With a get fault on configmaps the read fails with code 500, and that is returned as an error,
  // not as pending.
  f.faults.Add("get", "configmaps");
  auto failed = ResolveTask(f.env, WithRef("in", "task"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 500);
}

TEST_F(InputTest, InputSecretIsWrittenOnceAndNeverRewritten) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));
  ASSERT_TRUE(EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "first task"));

  // The Secret's name is the session name followed by the input suffix.
  auto secret = f.client.Get<kube::Secret>(kNs, "s1-tavrin-input");
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->type, "Opaque");
  EXPECT_EQ(secret->immutable, std::optional<bool>(true));
  EXPECT_EQ(secret->data, (std::map<std::string, std::string>{{"task", "first task"}}));
  // These are the per-session labels for the session, its agent and its tier.
  EXPECT_EQ(secret->metadata.labels, (std::map<std::string, std::string>{
                                         {"app.kubernetes.io/managed-by", "tavrin-operator"},
                                         {"tavrin.internal/session", "s1"},
                                         {"tavrin.internal/agent", "coder"},
                                         {"tavrin.internal/tier", "standard"},
                                     }));
  // Exactly one owner reference, a controller that blocks owner deletion, pointing at the
  // session's uid.
  ASSERT_EQ(secret->metadata.owner_references.size(), 1u);
  const kube::OwnerReference& owner = secret->metadata.owner_references[0];
  EXPECT_EQ(owner.kind, "AgentSession");
  EXPECT_EQ(owner.name, "s1");
  EXPECT_EQ(owner.uid, s.metadata.uid);
  EXPECT_EQ(owner.controller, std::optional<bool>(true));
  EXPECT_EQ(owner.block_owner_deletion, std::optional<bool>(true));

  // Later passes, even with a changed task, write nothing.
  const int creates = f.faults.Count("create", "secrets");
  ASSERT_TRUE(EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "changed task"));
  EXPECT_EQ(f.faults.Count("create", "secrets"), creates);
  EXPECT_EQ(f.faults.Count("update", "secrets"), 0);
  // The stored task is still the first one after the call with the changed task.
  EXPECT_EQ(f.client.Get<kube::Secret>(kNs, "s1-tavrin-input")->data.at("task"), "first task");
}

TEST_F(InputTest, InputSecretErrors) {
  v1::AgentSession s = f.CreateSession(EnvFixture::Session("s1"));

  // A read error is returned and nothing is created.
  f.faults.Add("get", "secrets", "s1-tavrin-input", support::Error("boom", 500, "InternalError"), 1);
  auto st = EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 500);
  // After a failed read no create is attempted.
  EXPECT_EQ(f.faults.Count("create", "secrets"), 0);

  // A create error is returned.
  f.faults.Add("create", "secrets", "s1-tavrin-input", support::Error("boom", 503, "ServiceUnavailable"), 1);
  st = EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 503);
  // The failed create leaves no Secret behind.
  EXPECT_FALSE(f.Exists(kube::Secret::GetResource(), "s1-tavrin-input"));

  // A stale read that misses an existing Secret: the create finds it there,
  // which is success, and the Secret keeps its task.
  ASSERT_TRUE(EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "t"));
  // One NotFound read makes the Secret look absent. The create then meets AlreadyExists, which
  // counts as success.
  f.faults.Add("get", "secrets", "s1-tavrin-input", support::Error("not found", 404, "NotFound"), 1);
  EXPECT_TRUE(EnsureInputSecret(f.env, s, EnvFixture::Agent(), EnvFixture::Tier(), "other"));
  // The existing Secret keeps "t" rather than "other".
  EXPECT_EQ(f.client.Get<kube::Secret>(kNs, "s1-tavrin-input")->data.at("task"), "t");
}

}  // namespace
}  // namespace op::session
