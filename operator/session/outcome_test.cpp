/*
 * Tests for how a session ends. The pure helpers (FinishedReasonOf, TruncateUTF8,
 * ParseReportedResult, DecideOutcome, SetOutcome) are checked with tables of cases. The
 * OutcomeTest fixture runs the API-facing functions (AgentExitCode, DeleteOwned, Teardown, Fail,
 * Finalize) against the EnvFixture server. There, `f.faults` injects errors per verb, resource and
 * object, and counts calls, so a test can make one step fail and then retry after `Clear`.
 * SessionObjects creates the five labelled objects that provisioning leaves behind. Remaining
 * lists the ones still present, always in the same order, which is how every teardown expectation
 * is written.
 */
#include "operator/session/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1alpha1/conditions.h"
#include "kube/errors.h"
#include "kube/kinds.h"
#include "operator/session/testing/env_fixture.h"
#include "support/timefmt.h"

namespace op::session {
namespace {

using testing::EnvFixture;
using testing::kNs;

// Descriptor for core pods, used to create the pods whose container statuses AgentExitCode reads.
const kube::Resource kPods{"", "v1", "pods", "Pod", true};
// NetworkPolicy descriptor; Teardown never deletes this kind, so after a plain teardown the policy
// is the one object Remaining still reports.
const kube::Resource kNetworkPolicies{"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true};

// Covers whitespace on both sides of the reason, a later colon inside the message that must not
// split it, text with no colon, and a colon at the start giving an empty reason.
TEST(FinishedReasonOf, TakesTheTrimmedTextBeforeTheFirstColon) {
  const std::pair<std::string, std::string> cases[] = {
      {"SandboxExpired: shutdown time reached", "SandboxExpired"},
      {"  PodFailed : container \"agent\" exited: 3", "PodFailed"},
      {"PodSucceeded", "PodSucceeded"},
      {": nothing before", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(FinishedReasonOf(in), want);
  }
}

// "héllo" is six bytes because é takes two, which is why a limit of 6 keeps it whole. Every other
// case cuts either between characters or inside one.
TEST(TruncateUTF8, KeepsTheLongestValidPrefix) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"short text stays", "héllo", 10, "héllo"},
      {"exact length stays", "héllo", 6, "héllo"},
      {"cut between characters", "abcdef", 3, "abc"},
      {"cut inside a two-byte character", "aé", 2, "a"},
      {"cut inside a four-byte character", "ab\xF0\x9F\x98\x80", 5, "ab"},
      {"an invalid byte ends the valid prefix", "a\xFF" "bcd", 3, "a"},
      {"nothing valid", "\xFF" "abc", 2, ""},
      {"zero limit", "abc", 0, ""},
      // Text within the limit is returned whole, valid or not.
      {"invalid text within the limit", "a\xFF", 2, "a\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateUTF8(c.text, c.limit), c.want);
  }
}

// A report passes only as an object whose "result" is exactly "Succeeded" or "Failed"; members of
// the wrong type reject the whole report, while unknown members such as "x" are ignored.
TEST(ParseReportedResult, AcceptsOnlyReportsOfTheRightShape) {
  // 1023 bytes, then a two-byte character across the 1024-byte limit.
  const std::string long_summary = std::string(1023, 'a') + "é" + std::string(5, 'b');
  // 1023 'a' bytes plus the two bytes of é plus 5 'b' bytes make 1030. The é then occupies bytes
  // 1023 and 1024, straddling the 1024-byte cap.
  ASSERT_EQ(long_summary.size(), 1030u);

  struct Case {
    const char* name;
    std::string text;
    std::optional<ReportedResult> want;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"blank", " \n\t", std::nullopt},
      {"not JSON", "Succeeded", std::nullopt},
      {"not an object", "[\"Succeeded\"]", std::nullopt},
      {"lower case result", R"({"result":"succeeded"})", std::nullopt},
      {"unknown result", R"({"result":"Done"})", std::nullopt},
      {"no result", R"({"summary":"s"})", std::nullopt},
      {"result of another type", R"({"result":true})", std::nullopt},
      {"summary of another type", R"({"result":"Succeeded","summary":5})", std::nullopt},
      {"time that is not a time", R"({"result":"Succeeded","at":"yesterday"})", std::nullopt},
      {"succeeded", R"({"result":"Succeeded"})", ReportedResult{"Succeeded", ""}},
      {"failed with summary and time", R"( {"result":"Failed","summary":"tests red","at":"2026-01-01T10:00:00Z","x":1} )",
       ReportedResult{"Failed", "tests red"}},
      {"null members read as absent", R"({"result":"Failed","summary":null,"at":null})",
       ReportedResult{"Failed", ""}},
      {"long summary cut before a split character", R"({"result":"Succeeded","summary":")" + long_summary + R"("})",
       ReportedResult{"Succeeded", std::string(1023, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseReportedResult(c.text), c.want);
  }
}

// Each case sets inputs that match several rules, so the expected reason shows which rule ranks
// higher.
TEST(DecideOutcome, FirstApplicableRuleDecides) {
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z. The extra 700 ms must
  // disappear, showing that finishedAt truncates to whole seconds rather than rounding up.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::milliseconds(700);
  const ReportedResult ok{"Succeeded", "all green"};
  const ReportedResult bad{"Failed", "red"};

  struct Case {
    const char* name;
    OutcomeInputs in;
    std::string result;
    std::string reason;
  };
  // Builds an OutcomeInputs from a filler lambda so each case can be written as one expression
  // inside the const array.
  auto in = [](auto&& fill) {
    OutcomeInputs i;
    fill(i);
    return i;
  };
  const Case cases[] = {
      {"revoked wins over everything", in([&](OutcomeInputs& i) {
         // The commas chain several assignments in one expression statement, with every flag that
         // could compete set at once.
         i.revoked = true, i.expired = true, i.report = ok, i.exit_code = 0, i.failure_reason = "Revoked";
       }),
       "Revoked", "Revoked"},
      {"expiry wins over a clean exit", in([](OutcomeInputs& i) {
         i.expired = true, i.exit_code = 0, i.finish_reason = "SandboxExpired";
       }),
       "Expired", "TTLExpired"},
      {"the agent's report wins over its exit code", in([&](OutcomeInputs& i) { i.report = ok, i.exit_code = 3; }),
       "Succeeded", "AgentReported"},
      {"a failure report", in([&](OutcomeInputs& i) { i.report = bad, i.finish_reason = "PodSucceeded"; }), "Failed",
       "AgentReported"},
      {"exit code 0", in([](OutcomeInputs& i) { i.exit_code = 0, i.finish_reason = "PodFailed"; }), "Succeeded",
       "ExitCode"},
      {"exit code 2", in([](OutcomeInputs& i) { i.exit_code = 2; }), "Failed", "ExitCode"},
      {"pod succeeded", in([](OutcomeInputs& i) { i.finish_reason = "PodSucceeded"; }), "Succeeded", "PodSucceeded"},
      {"another finish reason", in([](OutcomeInputs& i) { i.finish_reason = "PodFailed"; }), "Failed", "PodFailed"},
      {"failure reason", in([](OutcomeInputs& i) { i.failure_reason = "AgentNotFound", i.deleted = true; }), "Failed",
       "AgentNotFound"},
      {"deleted", in([](OutcomeInputs& i) { i.deleted = true; }), "Cancelled", "Deleted"},
      {"deleted with a report", in([&](OutcomeInputs& i) { i.deleted = true, i.report = ok; }), "Succeeded",
       "AgentReported"},
      {"nothing known", OutcomeInputs{}, "Failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v1::SessionOutcome o = DecideOutcome(c.in, now);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.reason, c.reason);
    // The exit code and summary are copied into the outcome whatever rule chose the result; no
    // case sets usage_report, so it stays empty.
    EXPECT_EQ(o.exit_code, c.in.exit_code);
    EXPECT_EQ(o.summary, c.in.report ? c.in.report->summary : "");
    EXPECT_EQ(o.finished_at.text, "2027-01-15T08:00:00Z");
    EXPECT_EQ(o.usage_report, "");
  }
}

// SetOutcome is the only place the annotation is parsed, because DecideOutcome itself uses only
// `in.report`.
TEST(SetOutcome, TheFirstOutcomeStandsAndTheAnnotationIsRead) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  v1::AgentSession s = EnvFixture::Session("s1");
  s.metadata.annotations["tavrin.internal/result"] = R"({"result":"Succeeded","summary":"done"})";
  OutcomeInputs deleted;
  deleted.deleted = true;
  // The input says only "deleted", yet the parsed annotation ranks higher, giving
  // Succeeded/AgentReported.
  SetOutcome(s, deleted, t0);
  ASSERT_TRUE(s.status.outcome);
  EXPECT_EQ(s.status.outcome->result, "Succeeded");
  EXPECT_EQ(s.status.outcome->reason, "AgentReported");
  EXPECT_EQ(s.status.outcome->summary, "done");

  // A later revocation changes nothing.
  OutcomeInputs revoked;
  revoked.revoked = true;
  // An hour later and with revocation, which would otherwise win every rule, the first outcome and
  // its time stay.
  SetOutcome(s, revoked, t0 + std::chrono::hours(1));
  EXPECT_EQ(s.status.outcome->result, "Succeeded");
  EXPECT_EQ(s.status.outcome->finished_at.text, support::FormatRFC3339(t0));

  // A report that is not one is ignored without a trace.
  v1::AgentSession other = EnvFixture::Session("s2");
  other.metadata.annotations["tavrin.internal/result"] = R"({"result":"succeeded"})";
  // The lower-case "succeeded" fails parsing, so no report is used and the deleted rule applies.
  SetOutcome(other, deleted, t0);
  EXPECT_EQ(other.status.outcome->result, "Cancelled");
  EXPECT_EQ(other.status.outcome->reason, "Deleted");
  EXPECT_EQ(other.status.outcome->summary, "");

  // A report given by the caller is used instead of the annotation.
  v1::AgentSession given = EnvFixture::Session("s3");
  given.metadata.annotations["tavrin.internal/result"] = R"({"result":"Succeeded"})";
  OutcomeInputs with_report;
  with_report.report = ReportedResult{"Failed", "mine"};
  // When the caller supplies a report, the annotation's Succeeded is never consulted.
  SetOutcome(given, with_report, t0);
  EXPECT_EQ(given.status.outcome->result, "Failed");
  EXPECT_EQ(given.status.outcome->summary, "mine");
}

// ---- Against the API server ----

class OutcomeTest : public ::testing::Test {
 protected:
  // A pod with one container status per (name, state) pair.
  void Pod(const std::string& name, std::map<std::string, std::string> labels, const kube::Json& container_statuses) {
    kube::Json pod = {{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", {{"name", name}, {"namespace", kNs}, {"labels", labels}}},
                      {"spec", {{"containers", kube::Json::array({{{"name", "agent"}, {"image", "a:1"}}})}}}};
    auto created = f.api.Create(kPods, kNs, pod);
    ASSERT_TRUE(created) << created.error().message;
    kube::Json with_status = *created;
    with_status["status"]["containerStatuses"] = container_statuses;
    auto st = f.api.UpdateStatus(kPods, kNs, with_status);
    ASSERT_TRUE(st) << st.error().message;
  }
  // With `last_state`, the termination goes under lastState and the current state is running, as
  // for a restarted container. This exercises the "else the last termination" path of
  // AgentExitCode.
  static kube::Json Terminated(const std::string& container, int code, const std::string& finished,
                               bool last_state = false) {
    kube::Json term = {{"exitCode", code}, {"finishedAt", finished}, {"reason", code == 0 ? "Completed" : "Error"}};
    kube::Json status = {{"name", container}, {"ready", false}, {"restartCount", 0}, {"image", "a:1"},
                         {"imageID", ""}};
    if (last_state) {
      status["state"] = {{"running", {{"startedAt", finished}}}};
      status["lastState"] = {{"terminated", term}};
    } else {
      status["state"] = {{"terminated", term}};
    }
    return status;
  }
  static kube::Json Running(const std::string& container) {
    return {{"name", container}, {"ready", true}, {"restartCount", 0}, {"image", "a:1"}, {"imageID", ""},
            {"state", {{"running", {{"startedAt", "2027-01-15T07:00:00Z"}}}}}};
  }
  static std::map<std::string, std::string> SessionLabel(const std::string& s) {
    return {{"tavrin.internal/session", s}};
  }

  // The session's objects as provisioning leaves them, all labelled.
  void SessionObjects(const std::string& s) {
    const SandboxAPI& api = f.options.sandbox;
    auto labelled = [&](const kube::Resource& r, const std::string& name) {
      return kube::Json{{"apiVersion", r.ApiVersion()},
                        {"kind", r.kind},
                        {"metadata", {{"name", name}, {"namespace", kNs}, {"labels", SessionLabel(s)}}},
                        {"spec", kube::Json::object()}};
    };
    f.CreateJson(api.Sandbox(), labelled(api.Sandbox(), s));
    f.CreateJson(api.SandboxClaim(), labelled(api.SandboxClaim(), s));
    f.CreateJson(kube::Secret::GetResource(), f.LabelledSecret(s + "-tavrin-input", s));
    f.CreateJson(kube::Secret::GetResource(), f.LabelledSecret(s + "-tavrin-token", s));
    kube::Json np = labelled(kNetworkPolicies, s + "-tavrin");
    np["spec"] = {{"podSelector", kube::Json::object()}};
    f.CreateJson(kNetworkPolicies, np);
  }
  // The fixed order of `objs` is the order of every expected vector in these tests.
  std::vector<std::string> Remaining(const std::string& s) {
    const SandboxAPI& api = f.options.sandbox;
    std::vector<std::string> out;
    const std::pair<kube::Resource, std::string> objs[] = {
        {api.Sandbox(), s},
        {api.SandboxClaim(), s},
        {kube::Secret::GetResource(), s + "-tavrin-input"},
        {kube::Secret::GetResource(), s + "-tavrin-token"},
        {kNetworkPolicies, s + "-tavrin"},
    };
    for (const auto& [r, name] : objs) {
      if (f.Exists(r, name)) out.push_back(r.kind + "/" + name);
    }
    return out;
  }
  // Marks the stored session as deleted (it stays while it has finalizers).
  v1::AgentSession Delete(const std::string& name) {
    auto r = f.api.Delete(v1::AgentSession::GetResource(), kNs, name, {});
    EXPECT_TRUE(r) << r.error().message;
    return f.ReadSession(name);
  }

  EnvFixture f;
};

// For s1, the "old" pod finished at 07:00 with 3, and "new" has agent 4 at 08:00 in lastState. The
// helper's 9 at 09:00 is later but is not the agent container. The running pod reports nothing. So
// 4 wins. s2 sees only its own pod, and s3 has no pods at all.
TEST_F(OutcomeTest, ExitCodeOfTheAgentContainerThatFinishedLast) {
  SandboxRef direct;
  Pod("old", SessionLabel("s1"), kube::Json::array({Terminated("agent", 3, "2027-01-15T07:00:00Z")}));
  Pod("new", SessionLabel("s1"),
      kube::Json::array({Terminated("helper", 9, "2027-01-15T09:00:00Z"),
                         Terminated("agent", 4, "2027-01-15T08:00:00Z", /*last_state=*/true)}));
  Pod("running", SessionLabel("s1"), kube::Json::array({Running("agent")}));
  Pod("other-session", SessionLabel("s2"), kube::Json::array({Terminated("agent", 7, "2027-01-15T10:00:00Z")}));
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s1"), direct), std::optional<std::int32_t>(4));
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s2"), direct), std::optional<std::int32_t>(7));
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s3"), direct), std::nullopt);
}

// Both statuses finish at the same second; a later one replaces the current best only when
// strictly later, so 5 stands.
TEST_F(OutcomeTest, ExitCodeOnEqualFinishTimesIsTheFirstFound) {
  Pod("a", SessionLabel("s1"),
      kube::Json::array({Terminated("agent", 5, "2027-01-15T07:00:00Z"),
                         Terminated("agent", 6, "2027-01-15T07:00:00Z")}));
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s1"), SandboxRef{}), std::optional<std::int32_t>(5));
}

// Claim mode selects pods by the claim-UID label, so the session-labelled pod with a later exit
// code 9 is never seen.
TEST_F(OutcomeTest, ExitCodeInClaimModeComesFromTheClaimedPod) {
  Pod("pooled", {{"agents.x-k8s.io/claim-uid", "uid-1"}},
      kube::Json::array({Terminated("agent", 0, "2027-01-15T07:00:00Z")}));
  // The session label means nothing in claim mode.
  Pod("labelled", SessionLabel("s1"), kube::Json::array({Terminated("agent", 9, "2027-01-15T08:00:00Z")}));
  SandboxRef claim;
  claim.claim = true;
  claim.claim_uid = "uid-1";
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s1"), claim), std::optional<std::int32_t>(0));

  claim.claim_uid = "";
  // The list count before and after shows an empty claim UID returns none without calling the API
  // at all.
  const int lists = f.faults.Count("list", "pods");
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s1"), claim), std::nullopt);
  EXPECT_EQ(f.faults.Count("list", "pods"), lists) << "no UID, no list";
}

// A failing pod list yields no exit code rather than an error, even though a readable pod exists.
TEST_F(OutcomeTest, UnreadablePodsLeaveTheExitCodeUnknown) {
  Pod("p", SessionLabel("s1"), kube::Json::array({Terminated("agent", 1, "2027-01-15T07:00:00Z")}));
  f.faults.Add("list", "pods");
  EXPECT_EQ(AgentExitCode(f.env, EnvFixture::Session("s1"), SandboxRef{}), std::nullopt);
}

// Teardown derives names from the session name and then checks the label, so both a name match and
// a label match are required.
TEST_F(OutcomeTest, TeardownDeletesOnlyTheSessionsOwnObjects) {
  SessionObjects("s1");
  // Named like s1's token Secret but not labelled for it.
  f.CreateJson(kube::Secret::GetResource(), f.LabelledSecret("s2-tavrin-token", "s1"));
  kube::Json foreign = f.LabelledSecret("s3-tavrin-token", "someone-else");
  f.CreateJson(kube::Secret::GetResource(), foreign);
  kube::Json unlabelled = f.LabelledSecret("s4-tavrin-input", "x");
  unlabelled["metadata"].erase("labels");
  f.CreateJson(kube::Secret::GetResource(), unlabelled);

  v1::AgentSession s1 = EnvFixture::Session("s1");
  // With keep_sandbox the Sandbox and the claim stay, and the NetworkPolicy stays in both passes
  // because only Finalize deletes it.
  ASSERT_TRUE(Teardown(f.env, s1, /*keep_sandbox=*/true));
  EXPECT_EQ(Remaining("s1"), (std::vector<std::string>{"Sandbox/s1", "SandboxClaim/s1", "NetworkPolicy/s1-tavrin"}));

  ASSERT_TRUE(Teardown(f.env, s1, /*keep_sandbox=*/false));
  EXPECT_EQ(Remaining("s1"), (std::vector<std::string>{"NetworkPolicy/s1-tavrin"}));

  // Nothing left: a repeat succeeds without deleting anything.
  const int deletes = f.faults.Count("delete", "secrets");
  ASSERT_TRUE(Teardown(f.env, s1, false));
  EXPECT_EQ(f.faults.Count("delete", "secrets"), deletes);

  for (std::string name : {"s3-tavrin-token", "s4-tavrin-input"}) {
    // The session names are "s3" and "s4", the first two characters, which match the secret names.
    // One secret is labelled for someone else and the other has no labels, so both survive.
    v1::AgentSession other = EnvFixture::Session(name.substr(0, 2));
    ASSERT_TRUE(Teardown(f.env, other, false));
    EXPECT_TRUE(f.Exists(kube::Secret::GetResource(), name)) << name;
  }
  // s2's own teardown finds its token Secret labelled for s1 and keeps it.
  ASSERT_TRUE(Teardown(f.env, EnvFixture::Session("s2"), false));
  EXPECT_TRUE(f.Exists(kube::Secret::GetResource(), "s2-tavrin-token"));
}

// Teardown reads each object before deleting it, so a fault on either the get or the delete stops
// the pass at that object. Everything from there on remains.
TEST_F(OutcomeTest, TeardownStopsAtTheFirstError) {
  struct Case {
    const char* name;
    std::string verb;
    std::string resource;
    std::string object;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {"sandbox read", "get", "sandboxes", "s1",
       {"Sandbox/s1", "SandboxClaim/s1", "Secret/s1-tavrin-input", "Secret/s1-tavrin-token", "NetworkPolicy/s1-tavrin"}},
      {"claim delete", "delete", "sandboxclaims", "s1",
       {"SandboxClaim/s1", "Secret/s1-tavrin-input", "Secret/s1-tavrin-token", "NetworkPolicy/s1-tavrin"}},
      {"input Secret delete", "delete", "secrets", "s1-tavrin-input",
       {"Secret/s1-tavrin-input", "Secret/s1-tavrin-token", "NetworkPolicy/s1-tavrin"}},
      {"token Secret read", "get", "secrets", "s1-tavrin-token", {"Secret/s1-tavrin-token", "NetworkPolicy/s1-tavrin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.faults.Clear();
    SessionObjects("s1");
    f.faults.Add(c.verb, c.resource, c.object);
    auto st = Teardown(f.env, EnvFixture::Session("s1"), false);
    ASSERT_FALSE(st);
    // The injected fault surfaces unchanged as a 500 from Teardown.
    EXPECT_EQ(st.error().code, 500);
    EXPECT_EQ(Remaining("s1"), c.remaining);
    // Once the server answers again, teardown finishes.
    f.faults.Clear();
    ASSERT_TRUE(Teardown(f.env, EnvFixture::Session("s1"), false));
    EXPECT_EQ(Remaining("s1"), (std::vector<std::string>{"NetworkPolicy/s1-tavrin"}));
    // Removes the policy by hand so the next case's SessionObjects can create it again.
    ASSERT_TRUE(f.api.Delete(kNetworkPolicies, kNs, "s1-tavrin", {}));
  }
}

// An unknown group and an unserved version of a known kind both count as already deleted.
TEST_F(OutcomeTest, DeleteOwnedTreatsMissingKindsAsDeleted) {
  const kube::Resource widgets{"example.com", "v1", "widgets", "Widget", true};
  EXPECT_TRUE(DeleteOwned(f.env, widgets, EnvFixture::Session("s1")));
  // A sandbox kind at a version the server does not serve.
  SandboxAPI other{"v1alpha9"};
  EXPECT_TRUE(DeleteOwned(f.env, other.Sandbox(), EnvFixture::Session("s1")));

  // A delete that races with another deleter is success too.
  SessionObjects("s1");
  // SessionObjects makes the Secret exist and carry the label, so the read passes; only the delete
  // answers NotFound, as when another deleter gets there first.
  f.faults.Add("delete", "secrets", "s1-tavrin-token", support::Error("gone", 404, "NotFound"));
  EXPECT_TRUE(DeleteOwned(f.env, kube::Secret::GetResource(), EnvFixture::Session("s1"), "s1-tavrin-token"));
}

// "Revoked" is the one failure reason that also changes the result, since the revoked rule
// outranks the failure-reason rule.
TEST_F(OutcomeTest, FailRecordsEverythingAndTearsDown) {
  struct Case {
    const char* reason;
    const char* result;
  };
  const Case cases[] = {{"AgentNotFound", "Failed"}, {"Revoked", "Revoked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SessionObjects("s1");
    v1::AgentSession s = EnvFixture::Session("s1");
    // Both conditions must carry this generation as observedGeneration.
    s.metadata.generation = 4;
    s.status.phase = "Running";
    ASSERT_TRUE(Fail(f.env, s, "AgentFound", c.reason, "agent \"coder\" not found"));
    EXPECT_EQ(s.status.phase, "Failed");
    EXPECT_EQ(s.status.message, "agent \"coder\" not found");
    for (const char* type : {"AgentFound", "Ready"}) {
      const v1::Condition* cond = v1::FindCond(s.status.conditions, type);
      ASSERT_NE(cond, nullptr) << type;
      EXPECT_EQ(cond->status, "False");
      EXPECT_EQ(cond->reason, c.reason);
      EXPECT_EQ(cond->message, "agent \"coder\" not found");
      EXPECT_EQ(cond->observed_generation, 4);
    }
    ASSERT_TRUE(s.status.outcome);
    EXPECT_EQ(s.status.outcome->result, c.result);
    EXPECT_EQ(s.status.outcome->reason, c.reason);
    EXPECT_EQ(Remaining("s1"), (std::vector<std::string>{"NetworkPolicy/s1-tavrin"}));
    ASSERT_TRUE(f.api.Delete(kNetworkPolicies, kNs, "s1-tavrin", {}));
  }
  // Each event's count is summed, since one stored event may stand for several occurrences; the
  // two Fail calls share a message, so two warnings are expected.
  int warnings = 0;
  for (const auto& e : f.Events()) {
    if (e.type == "Warning" && e.note == "agent \"coder\" not found") warnings += e.count;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(f.EventCount("AgentNotFound"), 1);
  EXPECT_EQ(f.EventCount("Revoked"), 1);
}

// Fail sets the whole status before tearing down, so the phase and outcome are in place even when
// the sandbox delete returns an error.
TEST_F(OutcomeTest, FailReturnsTheTeardownErrorWithTheStatusSet) {
  SessionObjects("s1");
  f.faults.Add("delete", "sandboxes");
  v1::AgentSession s = EnvFixture::Session("s1");
  auto st = Fail(f.env, s, "ScopesValid", "ScopeEscalation", "requested scopes [x] are not granted to agent \"a\"");
  ASSERT_FALSE(st);
  EXPECT_EQ(s.status.phase, "Failed");
  ASSERT_TRUE(s.status.outcome);
  EXPECT_EQ(s.status.outcome->reason, "ScopeEscalation");
}

// A Running session without an outcome gets Cancelled/Deleted. The hooks must run in the order
// metrics, usage, forget, and the usage hook's change must come back in `s`.
TEST_F(OutcomeTest, FinalizeOfARunningSessionCancelsCleansUpAndLetsItGo) {
  v1::AgentSession s = EnvFixture::Session("s1");
  s = f.CreateSession(s);
  s.status.phase = "Running";
  ASSERT_TRUE(f.client.UpdateStatus(s));
  SessionObjects("s1");
  s = Delete("s1");
  ASSERT_TRUE(s.metadata.IsDeleting());

  std::vector<std::string> calls;
  FinalizeHooks hooks;
  // `previous` is the status before the outcome was set, so it has none, while the session passed
  // in already does.
  hooks.record_metrics = [&](const v1::AgentSession& now, const v1::AgentSessionStatus& previous) {
    EXPECT_FALSE(previous.outcome);
    ASSERT_TRUE(now.status.outcome);
    calls.push_back("metrics " + now.status.outcome->result);
  };
  hooks.report_usage = [&](v1::AgentSession& session) {
    calls.push_back("usage " + session.status.outcome->result);
    session.status.outcome->usage_report = "reported";
    return support::Ok();
  };
  hooks.forget = [&](const v1::AgentSession& session) { calls.push_back("forget " + session.metadata.name); };

  ASSERT_TRUE(Finalize(f.env, s, hooks));
  EXPECT_EQ(calls, (std::vector<std::string>{"metrics Cancelled", "usage Cancelled", "forget s1"}));
  EXPECT_EQ(Remaining("s1"), std::vector<std::string>{});
  ASSERT_TRUE(s.status.outcome);
  EXPECT_EQ(s.status.outcome->reason, "Deleted");
  EXPECT_EQ(s.status.outcome->usage_report, "reported");
  // finishedAt is the fixture clock's current time, taken when Finalize set the outcome.
  EXPECT_EQ(s.status.outcome->finished_at.text, support::FormatRFC3339(f.clock.Now()));
  // The finalizer was the last one: the session is gone.
  auto gone = f.api.Get(v1::AgentSession::GetResource(), kNs, "s1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kube::IsNotFound(gone.error()));
}

// Only a session that never ended gets a new outcome and a metrics call. A Completed one keeps its
// stored outcome, and a Failed one without an outcome stays without, so neither has a status
// change to record.
TEST_F(OutcomeTest, FinalizeKeepsTheOutcomeOfAnEndedSessionAndUsesTheAgentsReport) {
  struct Case {
    const char* name;
    std::string phase;
    std::string annotation;
    bool has_outcome;
    std::string result;
    std::string reason;
    bool metrics;
  };
  const Case cases[] = {
      {"running with a report", "Running", R"({"result":"Failed","summary":"gave up"})", false, "Failed",
       "AgentReported", true},
      {"completed with an outcome", "Completed", "", true, "Succeeded", "ExitCode", false},
      {"failed without an outcome", "Failed", "", false, "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "s" + std::to_string(++n);
    v1::AgentSession s = EnvFixture::Session(name);
    // Only the first case has an annotation; the report in it replaces Cancelled/Deleted.
    if (!c.annotation.empty()) s.metadata.annotations["tavrin.internal/result"] = c.annotation;
    s = f.CreateSession(s);
    s.status.phase = c.phase;
    if (c.has_outcome) {
      s.status.outcome.emplace();
      s.status.outcome->result = c.result;
      s.status.outcome->reason = c.reason;
      s.status.outcome->finished_at.text = "2027-01-01T00:00:00Z";
    }
    ASSERT_TRUE(f.client.UpdateStatus(s));
    s = Delete(name);
    bool metrics = false;
    FinalizeHooks hooks;
    hooks.record_metrics = [&](const v1::AgentSession&, const v1::AgentSessionStatus&) { metrics = true; };
    ASSERT_TRUE(Finalize(f.env, s, hooks));
    EXPECT_EQ(metrics, c.metrics);
    if (c.result.empty()) {
      EXPECT_FALSE(s.status.outcome);
    } else {
      ASSERT_TRUE(s.status.outcome);
      EXPECT_EQ(s.status.outcome->result, c.result);
      EXPECT_EQ(s.status.outcome->reason, c.reason);
    }
    EXPECT_FALSE(f.Exists(v1::AgentSession::GetResource(), name));
  }
}

TEST_F(OutcomeTest, FinalizeWithoutTheFinalizerDoesNothing) {
  SessionObjects("s1");
  v1::AgentSession s = EnvFixture::Session("s1");
  // The session has a deletion timestamp but is not stored with the finalizer; Finalize must leave
  // all five objects and not call any hook.
  s.metadata.deletion_timestamp = "2027-01-15T08:00:00Z";
  bool called = false;
  FinalizeHooks hooks;
  hooks.report_usage = [&](v1::AgentSession&) {
    called = true;
    return support::Ok();
  };
  ASSERT_TRUE(Finalize(f.env, s, hooks));
  EXPECT_FALSE(called);
  EXPECT_FALSE(s.status.outcome);
  EXPECT_EQ(Remaining("s1").size(), 5u);
}

// One failure per step, in Finalize's order. Each failure must keep the finalizer and skip forget,
// and a retry with the server answering must complete.
TEST_F(OutcomeTest, FinalizeKeepsTheFinalizerUntilAllCleanUpSucceeded) {
  struct Case {
    const char* name;
    std::string verb;
    std::string resource;
    bool usage_fails;
  };
  const Case cases[] = {
      {"status write", "updatestatus", "agentsessions", false},
      {"usage report", "", "", true},
      {"sandbox delete", "delete", "sandboxes", false},
      {"Secret delete", "delete", "secrets", false},
      {"network policy delete", "delete", "networkpolicies", false},
      {"finalizer removal", "update", "agentsessions", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case, because a failed case leaves its session stored and still holding the
    // finalizer.
    const std::string name = "f" + std::to_string(++n);
    v1::AgentSession s = f.CreateSession(EnvFixture::Session(name));
    SessionObjects(name);
    s = Delete(name);

    bool forgotten = false;
    // A local flag captured by reference lets the same hook fail on the first pass and succeed on
    // the retry.
    bool usage_fails = c.usage_fails;
    FinalizeHooks hooks;
    hooks.report_usage = [&](v1::AgentSession&) -> support::Status {
      if (usage_fails) return support::Fail("usage endpoint: 503", 503);
      return support::Ok();
    };
    hooks.forget = [&](const v1::AgentSession&) { forgotten = true; };
    if (!c.verb.empty()) f.faults.Add(c.verb, c.resource);
    ASSERT_FALSE(Finalize(f.env, s, hooks));
    EXPECT_FALSE(forgotten);
    v1::AgentSession stored = f.ReadSession(name);
    EXPECT_TRUE(stored.metadata.HasFinalizer("tavrin.internal/cleanup"));

    // The retry, with the server answering, finishes the job.
    f.faults.Clear();
    usage_fails = false;
    // The retry starts from the stored session, as a new reconcile would, rather than from `s`,
    // which the failed pass may have changed.
    ASSERT_TRUE(Finalize(f.env, stored, hooks));
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(Remaining(name), std::vector<std::string>{});
    EXPECT_FALSE(f.Exists(v1::AgentSession::GetResource(), name));
  }
}

}  // namespace
}  // namespace op::session
