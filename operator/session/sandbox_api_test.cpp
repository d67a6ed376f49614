/*
 * Tests SandboxAPI against both field layouts. Each case builds a JSON literal, decodes it into a
 * kube::Unstructured through Obj, and checks what a method writes or reads. Table-driven cases
 * cover the version rule behind Legacy, the exact-match reading of IsSuspendRequested, and that
 * SetSuspended and SetClaimRef keep the other spec members and leave a non-object spec as it was
 * on error. They also cover the kinds AddToScheme registers. The free functions ConditionStatus
 * and IsFinished are checked on malformed condition lists and on observedGeneration edge cases.
 */
#include "operator/session/sandbox_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/resource.h"
#include "kube/scheme.h"

namespace op {
namespace {

using kube::Json;

// Decodes a JSON literal into an Unstructured. A decode failure is recorded as a test failure and
// an empty object is returned, so the calling test keeps running instead of crashing.
kube::Unstructured Obj(const Json& j) {
  auto u = kube::Decode<kube::Unstructured>(j);
  EXPECT_TRUE(u) << u.error().message;
  return u ? *u : kube::Unstructured{};
}

TEST(SandboxAPI, VersionDecidesTheSuspensionField) {
  struct Case {
    std::string version;
    bool legacy;
  };
  // "v1alpha" alone is legacy because it is exactly the 7-character prefix. "v1al" is too short,
  // and "v2alpha1" does not start with the prefix, so both use the current layout.
  const std::vector<Case> cases = {
      {"v1alpha1", true}, {"v1alpha", true},  {"v1alpha2", true}, {"v1al", false},
      {"v1beta1", false}, {"v1", false},      {"", false},        {"v2alpha1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + c.version);
    const SandboxAPI api{c.version};
    EXPECT_EQ(api.Legacy(), c.legacy);

    // The object's own apiVersion is the same in every case, so the layout can only come from the
    // SandboxAPI version and never from the object.
    kube::Unstructured sb = Obj({{"apiVersion", "agents.x-k8s.io/v1"}, {"kind", "Sandbox"}});
    // The object has no spec yet, so SetSuspended has to create it. That is why the expected spec
    // holds exactly one member.
    ASSERT_TRUE(api.SetSuspended(sb, true));
    if (c.legacy) {
      EXPECT_EQ(sb.object["spec"], Json({{"replicas", 0}}));
    } else {
      EXPECT_EQ(sb.object["spec"], Json({{"operatingMode", "Suspended"}}));
    }
    EXPECT_TRUE(api.IsSuspendRequested(sb));

    // Writes to the same object again, so the expected spec shows the field overwritten in place
    // rather than a second field added beside it.
    ASSERT_TRUE(api.SetSuspended(sb, false));
    if (c.legacy) {
      EXPECT_EQ(sb.object["spec"], Json({{"replicas", 1}}));
    } else {
      EXPECT_EQ(sb.object["spec"], Json({{"operatingMode", "Running"}}));
    }
    EXPECT_FALSE(api.IsSuspendRequested(sb));
  }
}

TEST(SandboxAPI, IsSuspendRequestedReadsOnlyTheExactFieldOfTheLayout) {
  struct Case {
    std::string name;
    std::string version;
    Json spec;  // null: no spec at all
    bool want;
  };
  // The cases check strict typing: replicas "0" (text) and 0.0 (float) are not the integer 0. Each
  // layout ignores the other layout's field, and a spec that is a string or an array reads as not
  // suspended.
  const std::vector<Case> cases = {
      {"legacy without spec", "v1alpha1", nullptr, false},
      {"legacy without replicas", "v1alpha1", Json::object(), false},
      {"legacy replicas 0", "v1alpha1", {{"replicas", 0}}, true},
      {"legacy replicas 1", "v1alpha1", {{"replicas", 1}}, false},
      {"legacy replicas -1", "v1alpha1", {{"replicas", -1}}, false},
      {"legacy replicas as text", "v1alpha1", {{"replicas", "0"}}, false},
      {"legacy replicas as a float", "v1alpha1", {{"replicas", 0.0}}, false},
      {"legacy ignores operatingMode", "v1alpha1", {{"operatingMode", "Suspended"}}, false},
      {"current Suspended", "v1beta1", {{"operatingMode", "Suspended"}}, true},
      {"current lower case", "v1beta1", {{"operatingMode", "suspended"}}, false},
      {"current Running", "v1beta1", {{"operatingMode", "Running"}}, false},
      {"current not a string", "v1beta1", {{"operatingMode", true}}, false},
      {"current ignores replicas", "v1beta1", {{"replicas", 0}}, false},
      {"spec not a map", "v1beta1", "Suspended", false},
      {"legacy spec not a map", "v1alpha1", Json::array({0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = {{"kind", "Sandbox"}};
    // A null case spec means the "spec" member is left out entirely, rather than written as a JSON
    // null.
    if (!c.spec.is_null()) j["spec"] = c.spec;
    EXPECT_EQ(SandboxAPI{c.version}.IsSuspendRequested(Obj(j)), c.want);
  }
}

TEST(SandboxAPI, SetSuspendedKeepsTheRestOfTheSpecAndFailsOnANonMap) {
  const SandboxAPI api{"v1beta1"};
  // The shutdownTime member has nothing to do with suspension. It must come through unchanged
  // while operatingMode flips from Running to Suspended.
  kube::Unstructured sb = Obj({{"spec", {{"shutdownTime", "2026-01-01T00:00:00Z"}, {"operatingMode", "Running"}}}});
  ASSERT_TRUE(api.SetSuspended(sb, true));
  EXPECT_EQ(sb.object["spec"], Json({{"shutdownTime", "2026-01-01T00:00:00Z"}, {"operatingMode", "Suspended"}}));

  // Each non-object spec must fail with a message naming "spec" and stay exactly as it was. The
  // legacy version makes the failing path the replicas write.
  for (const Json& bad : {Json("x"), Json(3), Json::array()}) {
    SCOPED_TRACE(bad.dump());
    kube::Unstructured b = Obj({{"spec", bad}});
    auto st = SandboxAPI{"v1alpha1"}.SetSuspended(b, true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("spec"), std::string::npos) << st.error().message;
    EXPECT_EQ(b.object["spec"], bad);
  }

  // A null spec counts as missing.
  kube::Unstructured n = Obj({{"spec", nullptr}});
  // The legacy layout with suspend false writes replicas 1 into the spec created in place of the
  // null.
  ASSERT_TRUE(SandboxAPI{"v1alpha1"}.SetSuspended(n, false));
  EXPECT_EQ(n.object["spec"], Json({{"replicas", 1}}));
}

TEST(SandboxAPI, SetClaimRefPointsAtTheTemplateOrTheTierPool) {
  struct Case {
    std::string version;
    Json want_spec;
  };
  // Both cases use tier "gold" and template "gold-template". Legacy copies the template name
  // verbatim; current ignores it and prefixes the tier with kWarmPoolPrefix, giving "tavrin-gold".
  const std::vector<Case> cases = {
      {"v1alpha1", {{"sandboxTemplateRef", {{"name", "gold-template"}}}}},
      {"v1beta1", {{"warmPoolRef", {{"name", "tavrin-gold"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    kube::Unstructured claim = Obj({{"kind", "SandboxClaim"}});
    ASSERT_TRUE(SandboxAPI{c.version}.SetClaimRef(claim, "gold", "gold-template"));
    EXPECT_EQ(claim.object["spec"], c.want_spec);
  }

  // An existing warmPoolRef named "old" is replaced by "tavrin-silver" while lifecycle stays. The
  // template argument "t" plays no part in the current layout.
  kube::Unstructured keep = Obj({{"spec", {{"lifecycle", {{"shutdownPolicy", "Delete"}}}, {"warmPoolRef", {{"name", "old"}}}}}});
  ASSERT_TRUE(SandboxAPI{"v1beta1"}.SetClaimRef(keep, "silver", "t"));
  EXPECT_EQ(keep.object["spec"],
            Json({{"lifecycle", {{"shutdownPolicy", "Delete"}}}, {"warmPoolRef", {{"name", "tavrin-silver"}}}}));

  // warmPoolRef is a string where an object is needed, so the error names the full path
  // spec.warmPoolRef, not just spec.
  kube::Unstructured bad = Obj({{"spec", {{"warmPoolRef", "tavrin-gold"}}}});
  auto st = SandboxAPI{"v1beta1"}.SetClaimRef(bad, "gold", "t");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("spec.warmPoolRef"), std::string::npos) << st.error().message;
}

TEST(SandboxAPI, AddToSchemeRegistersTheFourKindsAtTheVersion) {
  kube::Scheme scheme;
  const SandboxAPI api{"v1alpha1"};
  api.AddToScheme(scheme);
  struct Case {
    std::string group, kind, plural;
  };
  // Sandbox is in kSandboxGroup and the other three kinds are in kSandboxExtensionsGroup. Each
  // resolves to its lower-case plural.
  for (const Case& c : std::vector<Case>{{"agents.x-k8s.io", "Sandbox", "sandboxes"},
                                         {"extensions.agents.x-k8s.io", "SandboxClaim", "sandboxclaims"},
                                         {"extensions.agents.x-k8s.io", "SandboxWarmPool", "sandboxwarmpools"},
                                         {"extensions.agents.x-k8s.io", "SandboxTemplate", "sandboxtemplates"}}) {
    SCOPED_TRACE(c.kind);
    // Every kind resolves at the registered version and is namespaced. The v1beta1 lookup below
    // must fail, since AddToScheme registers one version only.
    auto r = scheme.ResourceFor({c.group, "v1alpha1", c.kind});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->resource, c.plural);
    EXPECT_TRUE(r->namespaced);
    EXPECT_FALSE(scheme.ResourceFor({c.group, "v1beta1", c.kind}));
  }
  // ApiVersion joins group and version with a slash.
  EXPECT_EQ(api.SandboxClaimGvk().ApiVersion(), "extensions.agents.x-k8s.io/v1alpha1");
}

TEST(SandboxConditions, ConditionStatusTakesTheFirstObjectOfTheType) {
  struct Case {
    std::string name;
    Json status;  // the object's "status"
    SandboxCondition want;
  };
  // A "conditions" member that is an object rather than a list gives the same empty result as no
  // status at all.
  const std::vector<Case> cases = {
      {"no status", nullptr, {}},
      {"no conditions", Json::object(), {}},
      {"conditions not a list", {{"conditions", {{"type", "Ready"}}}}, {}},
      {"found",
       {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "PodReady"}, {"message", "up"}}}}},
       {"True", "PodReady", "up"}},
      {"non-object entry before it is skipped",
       {{"conditions", {"Ready", 7, nullptr, {{"type", "Ready"}, {"status", "False"}}}}},
       {"False", "", ""}},
      {"first of two wins",
       {{"conditions", {{{"type", "Ready"}, {"status", "False"}}, {{"type", "Ready"}, {"status", "True"}}}}},
       {"False", "", ""}},
      {"fields that are not strings read as empty",
       {{"conditions", {{{"type", "Ready"}, {"status", true}, {"reason", 1}, {"message", nullptr}}}}},
       {"", "", ""}},
      {"type not a string never matches", {{"conditions", {{{"type", 1}, {"status", "True"}}}}}, {}},
      {"other types only", {{"conditions", {{{"type", "Finished"}, {"status", "True"}}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = {{"kind", "Sandbox"}};
    // A null case status leaves the "status" member out of the object.
    if (!c.status.is_null()) j["status"] = c.status;
    EXPECT_EQ(ConditionStatus(Obj(j), "Ready"), c.want);
  }
}

TEST(SandboxConditions, IsFinishedIgnoresConditionsOfAnOlderSpec) {
  // Builds a True Finished condition with reason PodSucceeded and message "exit 0". Members of
  // extra override these through update, so each case changes only the field it is about.
  auto finished = [](Json extra) {
    Json c = {{"type", "Finished"}, {"status", "True"}, {"reason", "PodSucceeded"}, {"message", "exit 0"}};
    if (extra.is_object()) c.update(extra);
    return c;
  };
  struct Case {
    std::string name;
    std::int64_t generation;
    Json conditions;
    FinishState want;
  };
  // Trace with generation 3: observedGeneration 2 is above 0 and below 3, so that condition
  // describes an older spec and is ignored. The values 0, 3, 4, -1 and the string "2" each fall
  // outside that rule and still count as finished.
  const std::vector<Case> cases = {
      {"no conditions", 1, Json::array(), {}},
      {"finished, no observedGeneration", 3, Json::array({finished({})}), {true, "PodSucceeded: exit 0"}},
      {"observedGeneration 0", 3, Json::array({finished({{"observedGeneration", 0}})}),
       {true, "PodSucceeded: exit 0"}},
      {"older spec", 3, Json::array({finished({{"observedGeneration", 2}})}), {}},
      {"current spec", 3, Json::array({finished({{"observedGeneration", 3}})}), {true, "PodSucceeded: exit 0"}},
      {"newer than the object", 3, Json::array({finished({{"observedGeneration", 4}})}),
       {true, "PodSucceeded: exit 0"}},
      {"negative observedGeneration", 3, Json::array({finished({{"observedGeneration", -1}})}),
       {true, "PodSucceeded: exit 0"}},
      {"observedGeneration not an integer", 3, Json::array({finished({{"observedGeneration", "2"}})}),
       {true, "PodSucceeded: exit 0"}},
      {"object without generation", 0, Json::array({finished({{"observedGeneration", 2}})}),
       {true, "PodSucceeded: exit 0"}},
      {"status False", 1, Json::array({finished({{"status", "False"}})}), {}},
      {"status true in lower case", 1, Json::array({finished({{"status", "true"}})}), {}},
      {"first True entry counts", 1,
       Json::array({finished({{"status", "False"}, {"reason", "Running"}}), "junk",
                    finished({{"reason", "SandboxExpired"}})}),
       {true, "SandboxExpired: exit 0"}},
      {"reason and message absent", 1, Json::array({{{"type", "Finished"}, {"status", "True"}}}), {true, ": "}},
      {"non-string reason", 1, Json::array({finished({{"reason", 5}})}), {true, ": exit 0"}},
      {"expiry keeps its reason in front", 1,
       Json::array({finished({{"reason", "SandboxExpired"}, {"message", "shutdown time 10:00: reached"}})}),
       {true, "SandboxExpired: shutdown time 10:00: reached"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = {{"kind", "Sandbox"}, {"metadata", {{"name", "s1"}}}, {"status", {{"conditions", c.conditions}}}};
    // A case generation of 0 leaves metadata.generation out. An observedGeneration of 2 then has
    // nothing to be below, so the "object without generation" case still counts.
    if (c.generation != 0) j["metadata"]["generation"] = c.generation;
    EXPECT_EQ(IsFinished(Obj(j)), c.want);
  }
}

}  // namespace
}  // namespace op
