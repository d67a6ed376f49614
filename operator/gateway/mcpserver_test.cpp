/*
 * Exercises MCPServerReconciler against a test environment, and calls ApplyPinStatus and
 * ToolPinsChangedPredicate directly. Each reconciler test creates Secrets and MCPServers in
 * testenv::Env and runs passes through the fixture's Pass. It then inspects the published
 * ConfigMap document, the credentials Secret and each server's conditions. Failure tests inject
 * errors into chosen calls and check that nothing later in the pass is written. The pin tests feed
 * annotation values into ApplyPinStatus and compare the resulting Pinned condition and status
 * fields case by case.
 */
#include "operator/gateway/mcpserver.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/conditions.h"
#include "api/v1alpha1/constants.h"
#include "kube/kinds.h"
#include "operator/testing/env.h"
#include "support/timefmt.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using std::chrono::seconds;

// Marker placed inside credential values and URLs; the leak test searches every condition message,
// ConfigMap value and event for it and expects no match.
constexpr std::string_view kCanary = "canary-7f3e9b2c41d5";

// Builds an MCPServer with no auth. The default URL's host is under example.eu, which the
// sovereignty test's *.example.eu allow list accepts.
v1::MCPServer Server(std::string ns, std::string name, std::string url = "https://mcp.example.eu/mcp") {
  v1::MCPServer s;
  s.metadata.namespace_ = std::move(ns);
  s.metadata.name = std::move(name);
  s.spec.url = std::move(url);
  return s;
}

// Adds bearerSecret auth that points at key `key` of Secret `secret` in the same namespace. The
// Secret need not exist, which is how the CredentialsMissing cases arise.
v1::MCPServer Bearer(std::string ns, std::string name, std::string secret, std::string key = "token") {
  v1::MCPServer s = Server(std::move(ns), std::move(name));
  s.spec.auth.emplace();
  s.spec.auth->type = "bearerSecret";
  v1::SecretKeyRef ref;
  ref.name = std::move(secret);
  ref.key = std::move(key);
  s.spec.auth->secret_ref = ref;
  return s;
}

class MCPServerControllerTest : public ::testing::Test {
 protected:
  // The reconciler reads and writes through the environment's client and uses its fake clock.
  // api_reader stays null, so reads fall back to `client`. A resync of 2 seconds keeps the requeue
  // checks distinct from the 60-second fallback.
  MCPServerControllerTest() {
    reconciler_.client = &env_.client();
    reconciler_.clock = &env_.clock();
    reconciler_.resync = seconds(2);
  }

  // Creates the Secret or, when it already exists, replaces only its data and updates it in place,
  // so rotation tests keep the same object.
  void PutSecret(std::string ns, std::string name, std::map<std::string, std::string> data) {
    kube::Secret s;
    s.metadata.namespace_ = std::move(ns);
    s.metadata.name = std::move(name);
    s.data = std::move(data);
    if (auto old = env_.Find<kube::Secret>(s.metadata.namespace_, s.metadata.name)) {
      old->data = s.data;
      env_.Update(*old);
      return;
    }
    env_.Create(s);
  }
  // Runs one pass with the trigger request. A failure is recorded as a test failure and an empty
  // result is returned, so the caller can carry on.
  kube::ReconcileResult Pass() {
    auto r = reconciler_.Reconcile({"", "__upstreams__"});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : kube::ReconcileResult{};
  }
  // The document is key upstreams.json of ConfigMap tavrin-system/tavrin-upstreams; nullopt means
  // that ConfigMap was never created.
  std::optional<std::string> Document() {
    auto cm = env_.Find<kube::ConfigMap>("tavrin-system", "tavrin-upstreams");
    if (!cm) return std::nullopt;
    return cm->data["upstreams.json"];
  }
  std::optional<kube::Secret> Credentials() { return env_.Find<kube::Secret>("tavrin-system", "tavrin-upstream-credentials"); }
  // Reads the server fresh and returns its condition of `type`. When that condition is absent, it
  // fails the test and returns an empty condition.
  v1::Condition Cond(std::string_view ns, std::string_view name, std::string_view type) {
    const v1::MCPServer s = env_.Get<v1::MCPServer>(ns, name);
    const v1::Condition* c = v1::FindCond(s.status.conditions, type);
    EXPECT_NE(c, nullptr) << ns << "/" << name << " " << type;
    return c != nullptr ? *c : v1::Condition{};
  }

  testenv::Env env_;
  MCPServerReconciler reconciler_;
};

// With no servers, the document holds empty bindings and servers maps, and the Secret is empty,
// labelled and without owner references.
TEST_F(MCPServerControllerTest, EmptyClusterPublishesTheEmptyFormsAndRequeues) {
  EXPECT_EQ(Pass().requeue_after, seconds(2));
  EXPECT_EQ(Document(), R"({"bindings":{},"servers":{}})");
  const std::optional<kube::Secret> secret = Credentials();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->type, "Opaque");
  EXPECT_TRUE(secret->data.empty());
  EXPECT_EQ(secret->metadata.labels.at("app.kubernetes.io/managed-by"), "tavrin-operator");
  EXPECT_EQ(secret->metadata.labels.at("app.kubernetes.io/part-of"), "tavrin");
  EXPECT_TRUE(secret->metadata.owner_references.empty());

  // A non-positive resync falls back to 60 seconds; both zero and a negative value are checked.
  reconciler_.resync = seconds(0);
  EXPECT_EQ(Pass().requeue_after, seconds(60));
  reconciler_.resync = seconds(-5);
  EXPECT_EQ(Pass().requeue_after, seconds(60));
}

TEST_F(MCPServerControllerTest, PublishesCredentialsAndStatusesAndFollowsRotation) {
  PutSecret("team", "tok", {{"token", std::string(kCanary) + "-1\n"}});
  env_.Create(Bearer("team", "search", "tok"));
  // nocreds references a Secret that does not exist yet, and tavrin-exec uses a reserved name, so
  // neither appears in the document.
  env_.Create(Bearer("team", "nocreds", "missing"));
  env_.Create(Server("team", "tavrin-exec"));
  Pass();

  // Only team/search is published, and its credentialKey team.search is the prefix of the Secret
  // key team.search.token.
  EXPECT_EQ(Document(),
            R"({"bindings":{},"servers":{"team/search":{"auth":{"credentialKey":"team.search","type":"bearerSecret"},)"
            R"("dataClass":"internal","namespaces":["team"],"trust":"untrusted","url":"https://mcp.example.eu/mcp"}}})");
  // The published value drops the trailing newline that the source token carried.
  EXPECT_EQ(Credentials()->data, (std::map<std::string, std::string>{{"team.search.token", std::string(kCanary) + "-1"}}));

  const v1::MCPServer search = env_.Get<v1::MCPServer>("team", "search");
  EXPECT_EQ(search.status.gateway_key, "team/search");
  // After a successful pass, status.observed_generation matches metadata.generation.
  EXPECT_EQ(search.status.observed_generation, search.metadata.generation);
  struct Want {
    const char* name;
    const char* type;
    const char* status;
    const char* reason;
    const char* message;
  };
  // Ready explains why each server did or did not reach the gateway. With no SovereigntyPolicy,
  // the published server is compliant with reason NoPolicy.
  const Want wants[] = {
      {"search", "Ready", "True", "Published", "published to tavrin-upstreams as team/search"},
      {"search", "SovereigntyCompliant", "True", "NoPolicy", "no SovereigntyPolicy"},
      {"nocreds", "Ready", "False", "CredentialsMissing", "Secret team/missing not found"},
      {"tavrin-exec", "Ready", "False", "ReservedName",
       "name tavrin-exec is reserved for a server built into the gateway"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.name) + " " + w.type);
    const v1::Condition c = Cond("team", w.name, w.type);
    EXPECT_EQ(c.status, w.status);
    EXPECT_EQ(c.reason, w.reason);
    EXPECT_EQ(c.message, w.message);
  }
  // A server that did not publish has an empty gateway_key. With no spec.toolPins and no
  // annotation, no Pinned condition is written.
  EXPECT_EQ(env_.Get<v1::MCPServer>("team", "nocreds").status.gateway_key, "");
  EXPECT_EQ(v1::FindCond(search.status.conditions, "Pinned"), nullptr);

  // Rotation: the next pass carries the new value; the later Secret makes
  // the second server publish.
  PutSecret("team", "tok", {{"token", std::string(kCanary) + "-2"}});
  // Creating the missing Secret lets nocreds publish on the next pass, which adds its key next to
  // the rotated one.
  PutSecret("team", "missing", {{"token", "other"}});
  Pass();
  EXPECT_EQ(Credentials()->data, (std::map<std::string, std::string>{{"team.nocreds.token", "other"},
                                                                    {"team.search.token", std::string(kCanary) + "-2"}}));
  EXPECT_EQ(Cond("team", "nocreds", "Ready").reason, "Published");

  // Servers that leave take their entries with them.
  env_.Delete<v1::MCPServer>("team", "nocreds");
  Pass();
  EXPECT_EQ(Credentials()->data, (std::map<std::string, std::string>{{"team.search.token", std::string(kCanary) + "-2"}}));
}

// One audit-mode policy named default allows only *.example.eu. outside is published yet
// non-compliant. Servers that fail before publishing are NotEvaluated, with their Ready reason in
// the message. nocreds is still evaluated and found Compliant although it lacks credentials.
TEST_F(MCPServerControllerTest, SovereigntyConditionFollowsPolicyAndOutcome) {
  v1::SovereigntyPolicy policy;
  policy.metadata.name = "default";
  policy.spec.allowed_egress_hosts = {"*.example.eu"};
  policy.spec.enforcement = "audit";
  env_.Create(policy);
  env_.Create(Server("team", "outside", "https://mcp.example.com/mcp"));
  env_.Create(Server("team", "tavrin-web"));
  env_.Create(Bearer("team", "nocreds", "missing"));
  env_.Create(Server("team", "ftp", "ftp://mcp.example.eu"));
  Pass();

  struct Want {
    const char* name;
    const char* ready_reason;
    const char* status;
    const char* reason;
    std::string message;
  };
  const std::vector<Want> wants = {
      {"outside", "Published", "False", "SovereigntyViolation", ""},
      {"tavrin-web", "ReservedName", "False", "NotEvaluated", "spec not published: ReservedName"},
      {"nocreds", "CredentialsMissing", "True", "Compliant",
       "url, token URL and jurisdiction comply with the SovereigntyPolicy"},
      {"ftp", "InvalidSpec", "False", "NotEvaluated", "spec not published: InvalidSpec"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(Cond("team", w.name, "Ready").reason, w.ready_reason);
    const v1::Condition c = Cond("team", w.name, "SovereigntyCompliant");
    EXPECT_EQ(c.status, w.status);
    EXPECT_EQ(c.reason, w.reason);
    // An empty expected message skips the exact check; outside's message is only checked for its
    // spec.url prefix below.
    if (!w.message.empty()) {
      EXPECT_EQ(c.message, w.message);
    }
  }
  EXPECT_NE(Cond("team", "outside", "SovereigntyCompliant").message.find("spec.url: "), std::string::npos);
}

// A second pass 30 clock seconds later over the same objects must not write anything. The objects
// include a pinned server with a full report and a reserved-name server, so the check covers
// condition timestamps, pin fields and the document.
TEST_F(MCPServerControllerTest, PassOverUnchangedObjectsWritesNothing) {
  PutSecret("team", "tok", {{"token", "t"}});
  v1::MCPServer pinned = Bearer("team", "search", "tok");
  pinned.spec.tool_pins = v1::MCPToolPins{};
  // A report with drift and an updatedAt, so pin status and last_seen are part of the no-write
  // check.
  pinned.metadata.annotations[std::string(v1::kAnnotationToolPins)] =
      R"({"observedTools":3,"pinned":true,"mode":"enforce","driftedTools":["a"],"updatedAt":"2027-01-15T07:00:00Z"})";
  env_.Create(pinned);
  env_.Create(Server("team", "tavrin-egress"));
  Pass();
  const std::int64_t before = env_.Writes();
  env_.clock().Advance(seconds(30));
  Pass();
  EXPECT_EQ(env_.Writes(), before);
}

// Every Secret get in namespace team fails. The pass returns that server error, and neither the
// ConfigMap, the credentials Secret nor any status is written.
TEST_F(MCPServerControllerTest, ASecretReadFailurePublishesNothing) {
  env_.Create(Bearer("team", "search", "tok"));
  env_.FailCalls(testenv::Calls("get", "secrets").In("team"), testenv::ServerError("etcdserver: leader changed"));
  auto r = reconciler_.Reconcile({"", "__upstreams__"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("etcdserver: leader changed"), std::string::npos);
  EXPECT_FALSE(Document());
  EXPECT_FALSE(Credentials());
  EXPECT_TRUE(env_.Get<v1::MCPServer>("team", "search").status.conditions.empty());
}

// Creating the credentials Secret fails. The ConfigMap, which is published after it, and all
// statuses stay unwritten, which confirms the Secret-first order.
TEST_F(MCPServerControllerTest, ASecretWriteFailureKeepsTheDocumentAndStatusesUnwritten) {
  env_.Create(Server("team", "s"));
  env_.FailCalls(testenv::Calls("create", "secrets").In("tavrin-system"), testenv::ServerError("quota exceeded"));
  ASSERT_FALSE(reconciler_.Reconcile({"", "__upstreams__"}));
  EXPECT_FALSE(Document());
  EXPECT_TRUE(env_.Get<v1::MCPServer>("team", "s").status.conditions.empty());
}

// First, only one status update of a fails with NotFound (count 1): the pass still succeeds and b
// is written. Then every status update fails, and the returned error names the first server,
// team/a.
TEST_F(MCPServerControllerTest, StatusWriteErrors) {
  env_.Create(Server("team", "a"));
  env_.Create(Server("team", "b"));
  // A vanished server is skipped; the next one is still written.
  env_.FailCalls(testenv::Calls("update", "mcpservers").Named("a").Subresource("status"),
                 testenv::NotFoundError(v1::MCPServer::GetResource(), "a"), 1);
  Pass();
  EXPECT_TRUE(env_.Get<v1::MCPServer>("team", "a").status.conditions.empty());
  EXPECT_EQ(Cond("team", "b", "Ready").reason, "Published");

  env_.FailCalls(testenv::Calls("update", "mcpservers").Subresource("status"),
                 testenv::ServerError("etcdserver: request timed out"));
  auto r = reconciler_.Reconcile({"", "__upstreams__"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update status of MCPServer team/a: etcdserver: request timed out");
}

// ctl's token has a newline after the marker, inurl carries the marker as a URL password, and
// badurl has invalid userinfo around it. No condition message, ConfigMap value or event may
// contain the marker.
TEST_F(MCPServerControllerTest, ACredentialNeverReachesStatusOrDocument) {
  // Values that fail validation are the ones most tempting to quote.
  PutSecret("team", "ctl", {{"token", std::string(kCanary) + "\nrest"}});
  PutSecret("team", "ok", {{"token", std::string(kCanary)}});
  env_.Create(Bearer("team", "ctl", "ctl"));
  env_.Create(Bearer("team", "ok", "ok"));
  v1::MCPServer in_url = Server("team", "inurl", "https://user:" + std::string(kCanary) + "@mcp.example.eu");
  env_.Create(in_url);
  v1::MCPServer bad_url = Server("team", "badurl", "https://us^er:" + std::string(kCanary) + "@mcp.example.eu");
  env_.Create(bad_url);
  Pass();
  EXPECT_EQ(Cond("team", "ctl", "Ready").reason, "InvalidCredentials");
  auto servers = env_.client().List<v1::MCPServer>();
  ASSERT_TRUE(servers);
  for (const v1::MCPServer& s : *servers) {
    for (const v1::Condition& c : s.status.conditions) {
      EXPECT_EQ(c.message.find(kCanary), std::string::npos) << s.metadata.name << " " << c.type << ": " << c.message;
    }
  }
  auto configmaps = env_.client().List<kube::ConfigMap>();
  ASSERT_TRUE(configmaps);
  for (const kube::ConfigMap& cm : *configmaps) {
    for (const auto& [k, v] : cm.data) EXPECT_EQ(v.find(kCanary), std::string::npos) << cm.metadata.name << " " << k;
  }
  for (const kube::Event& e : env_.Events()) EXPECT_EQ(e.note.find(kCanary), std::string::npos);
}

// hundred reports 100 drifted names. Only the first 64 (kMaxDriftedTools) are kept, and they are
// listed comma-separated in the message exactly as built in `kept`.
TEST(ApplyPinStatus, TurnsTheGatewayReportIntoStatus) {
  const auto now = std::chrono::system_clock::time_point(testenv::kStart);
  std::string hundred = R"({"observedTools":120,"pinned":true,"mode":"warn","driftedTools":[)";
  for (int i = 0; i < 100; ++i) hundred += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  hundred += "]}";
  std::string kept;
  for (int i = 0; i < 64; ++i) kept += (i ? ", t" : "t") + std::to_string(i);

  struct Case {
    std::string name;
    std::optional<std::string> annotation;
    bool pins;
    std::optional<std::string> status;  // none: no Pinned condition
    std::string reason;
    std::string message;
    std::int32_t observed;
    std::size_t drifted;
    std::optional<std::string> last_seen;
  };
  const std::string before_seen = "2026-12-01T00:00:00Z";
  // An invalid report keeps the old counters and last_seen. Pins with no report give Unknown
  // AwaitingGateway and reset the counters. Neither pins nor report removes the condition. The
  // verified case converts updatedAt 07:59:58.5+01:00 to 06:59:58Z and counts 10 observed minus 2
  // unpinned as 8 matching. A zero updatedAt keeps last_seen. An observed count of 5000000000
  // shows in the message but is stored capped at 1073741824.
  const std::vector<Case> cases = {
      {"no report, pins", std::nullopt, true, "Unknown", "AwaitingGateway",
       "no pin status reported by the gateway yet (list the server's tools through the gateway)", 0, 0, std::nullopt},
      {"no report, no pins", std::nullopt, false, std::nullopt, "", "", 0, 0, std::nullopt},
      {"not json", "{oops", true, "Unknown", "InvalidReport", "annotation tavrin.internal/tool-pins is not valid JSON",
       7, 1, before_seen},
      {"wrong type", R"({"observedTools":"3"})", true, "Unknown", "InvalidReport",
       "annotation tavrin.internal/tool-pins is not valid JSON", 7, 1, before_seen},
      {"not pinned", R"({"observedTools":4,"pinned":false,"extra":1})", false, "False", "NotPinned",
       "no toolPins apply (spec.toolPins or ToolPolicy toolPins); 4 tool(s) observed", 4, 0, before_seen},
      {"drifted", hundred, true, "False", "Drifted",
       "64 tool definition(s) differ from their pins (mode warn): " + kept, 120, 64, before_seen},
      {"verified", R"({"observedTools":10,"pinned":true,"mode":"enforce","unpinnedTools":2,"unobservedTools":1,"updatedAt":"2027-01-15T07:59:58.5+01:00"})",
       true, "True", "Verified",
       "8 observed tool(s) match their pins (mode enforce); 2 tool(s) have no pin; 1 pinned tool(s) not seen yet", 10,
       0, "2027-01-15T06:59:58Z"},
      {"verified plain", R"({"observedTools":3,"pinned":true,"mode":"enforce","updatedAt":"0001-01-01T00:00:00Z"})",
       true, "True", "Verified", "3 observed tool(s) match their pins (mode enforce)", 3, 0, before_seen},
      {"capped", R"({"observedTools":5000000000,"pinned":true,"mode":"m"})", true, "True", "Verified",
       "5000000000 observed tool(s) match their pins (mode m)", 1073741824, 0, before_seen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MCPServer s = Server("team", "s");
    s.metadata.generation = 3;
    if (c.pins) s.spec.tool_pins = v1::MCPToolPins{};
    if (c.annotation) s.metadata.annotations[std::string(v1::kAnnotationToolPins)] = *c.annotation;
    // Prior values, observed 7, one drifted name and a last_seen, show which fields each report
    // replaces and which it leaves alone.
    s.status.observed_tools = 7;
    s.status.drifted_tools = {"old"};
    s.status.last_seen = v1::Time{before_seen};
    // An older Verified condition at generation 2; every remaining condition is expected at
    // generation 3 afterwards.
    v1::SetCond(s.status.conditions, 2, "Pinned", true, "Verified", "old", now - seconds(60));
    ApplyPinStatus(s, now);
    const v1::Condition* pinned = v1::FindCond(s.status.conditions, "Pinned");
    ASSERT_EQ(pinned != nullptr, c.status.has_value());
    if (pinned != nullptr) {
      EXPECT_EQ(pinned->status, *c.status);
      EXPECT_EQ(pinned->reason, c.reason);
      EXPECT_EQ(pinned->message, c.message);
      EXPECT_EQ(pinned->observed_generation, 3);
    }
    EXPECT_EQ(s.status.observed_tools, c.observed);
    EXPECT_EQ(s.status.drifted_tools.size(), c.drifted);
    EXPECT_EQ(s.status.last_seen.has_value(), c.last_seen.has_value());
    if (s.status.last_seen && c.last_seen) {
      EXPECT_EQ(s.status.last_seen->text, *c.last_seen);
    }
  }
}

// Only the tool-pins annotation is compared. A change to another annotation is ignored, and an
// absent value equals the empty string.
TEST(ToolPinsChangedPredicate, PassesOnlyAChangedReport) {
  auto object = [](std::optional<std::string> pins, std::string other) {
    auto s = std::make_shared<v1::MCPServer>(Server("team", "s"));
    if (pins) s->metadata.annotations[std::string(v1::kAnnotationToolPins)] = *pins;
    s->metadata.annotations["note"] = std::move(other);
    kube::CachedObject o;
    o.meta = &s->metadata;
    o.ptr = s;
    return o;
  };
  const kube::Predicate p = ToolPinsChangedPredicate();
  struct Case {
    std::optional<std::string> before, after;
    std::string other_before, other_after;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, "{}", "a", "a", true},
      {"{}", std::nullopt, "a", "a", true},
      {"{}", R"({"pinned":true})", "a", "a", true},
      {"{}", "{}", "a", "b", false},
      {std::nullopt, "", "a", "a", false},  // absent counts as ""
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.update(object(c.before, c.other_before), object(c.after, c.other_after)), c.want)
        << c.before.value_or("<absent>") << " -> " << c.after.value_or("<absent>");
  }
  EXPECT_FALSE(p.create(object("{}", "a")));
  EXPECT_FALSE(p.del(object("{}", "a")));
}

// Repeating Unknown while nothing changes leaves the whole status identical, transition time
// included. After a False report, an unparsable one switches back to Unknown and is stamped with
// the newer time.
TEST(ApplyPinStatus, UnknownKeepsItsTransitionTimeWhileUnchanged) {
  const auto t0 = std::chrono::system_clock::time_point(testenv::kStart);
  v1::MCPServer s = Server("team", "s");
  s.spec.tool_pins = v1::MCPToolPins{};
  ApplyPinStatus(s, t0);
  const v1::MCPServerStatus first = s.status;
  ApplyPinStatus(s, t0 + seconds(90));
  EXPECT_EQ(s.status, first);
  s.metadata.annotations[std::string(v1::kAnnotationToolPins)] = R"({"observedTools":1,"pinned":false})";
  ApplyPinStatus(s, t0 + seconds(120));
  s.metadata.annotations[std::string(v1::kAnnotationToolPins)] = "[";
  ApplyPinStatus(s, t0 + seconds(150));
  const v1::Condition* c = v1::FindCond(s.status.conditions, "Pinned");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "Unknown");
  EXPECT_EQ(c->last_transition_time.text, support::FormatRFC3339(t0 + seconds(150)));
}

}  // namespace
}  // namespace op::gateway
