// kubectl-tavrin on a folder of good and bad manifests: the diagnostics (with
// their positions), the rendered document and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/v1alpha1/conditions.h"
#include "cmd/kubectl-tavrin/plugin.h"
#include "cmd/kubectl-tavrin/sessions.h"

namespace kubectl_tavrin {
namespace {

namespace v1 = api::v1alpha1;

// -1 is a value Main never returns, so a case that did not run shows up.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program in the fixture folder, so that paths print as given.
Outcome Plugin(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  // The working directory is process-wide, so these tests must not run Main concurrently within
  // one process.
  const auto cwd = std::filesystem::current_path();
  // Relative paths such as "bad/action.yaml" resolve here and print exactly as given.
  std::filesystem::current_path(TAVRIN_PLUGIN_TESTDATA);
  // Defaults to empty, so a "-" path in a case reads nothing.
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  Outcome r;
  r.code = Main(args, in, out, err);
  std::filesystem::current_path(cwd);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// out is compared exactly with stdout, while err_has is a substring of stderr that is not checked
// when empty.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int code;
  std::string err_has = "";
};

// The rendered document of testdata/good: records by namespace, then name;
// the rule without defaultAction gets "deny"; "<", ">" and "&" HTML-escaped.
const std::string kGoodDocument =
    R"({"policies":[{"name":"payments","namespace":"default","defaultAction":"allow","rules":[{"name":"",)"
    R"("servers":["payments"],"action":"require_approval","approval":{"minApprovers":2,"approverGroups":["finance"]}}]},)"
    R"({"name":"web","namespace":"team-a","agents":["research-*"],"defaultAction":"deny","rules":[{"name":"search",)"
    R"("servers":["web-search"],"action":"allow","reason":"\u003csearch\u003e \u0026 fetch","when":[{"arg":"amount",)"
    R"("op":"lt","value":"100"}],"schedule":{"timezone":"Europe/Berlin","windows":["mon-fri 07:00-20:00"]}}],)"
    R"("cedar":"@id(\"no-delete\")\nforbid(principal, action, resource)\nwhen { resource.tool == \"delete\" };\n"}]})";

// Built once and shared by the table test.
const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"valid policies and other kinds", {"check", "good"}, "", 0, "2 ToolPolicies checked in 1 file, 0 invalid"},
      {"bad action points at the value",
       {"check", "bad/action.yaml"},
       "bad/action.yaml:12:15: policy \"bad-action\" rule r2: invalid action \"block\"\n",
       1},
      {"cedar syntax error in a literal block keeps its line and column, offset into the file",
       {"check", "bad/cedar.yaml"},
       "bad/cedar.yaml:14:30: policy \"bad-cedar\": cedar: bad-cedar.cedar:4:26: unexpected token `resource`\n",
       1},
      {"cedar syntax error in a quoted one-line string",
       {"check", "bad/cedar-inline.yaml"},
       "bad/cedar-inline.yaml:7:58: policy \"inline-cedar\": cedar: inline-cedar.cedar:1:48: unexpected token `}`\n",
       1},
      {"cedar in a literal block with an indentation indicator",
       {"check", "bad/cedar-indent.yaml"},
       "bad/cedar-indent.yaml:9:32: policy \"indented\": cedar: indented.cedar:1:28: unexpected token `resource`\n",
       1},
      {"cedar in a folded block: lines do not map, the cedar member is shown",
       {"check", "bad/cedar-folded.yaml"},
       "bad/cedar-folded.yaml:7:10: policy \"folded\": cedar: folded.cedar:2:1: unexpected end of input\n",
       1},
      {"one diagnostic per invalid policy, each at its member",
       {"check", "bad/several.yaml"},
       // The second rule named "same" is the one that fails.
       "bad/several.yaml:16:18: policy \"condition\" rule same: when[0] (amount lt): value \"ten\" is not a finite "
       "number\n"
       "bad/several.yaml:31:13: policy \"schedule\" rule #1: schedule: window \"funday 07:00-20:00\": unknown day "
       "\"funday\" (Mon..Sun)\n"
       "bad/several.yaml:42:26: policy \"decode\": spec.rules[0].maxCallsPerMinute: expected integer, got string\n"
       "bad/several.yaml:53:17: policy \"pins\" toolPins[0]: pins[search]: \"sha256:ABC\" is not sha256:<64 hex>\n"
       "bad/several.yaml:58:9: policy \"schedule\": defined again in namespace \"team-b\" (first at "
       "bad/several.yaml:18:1)\n",
       1},
      {"tool labels before tool pins",
       {"check", "bad/labels.yaml"},
       "bad/labels.yaml:10:7: policy \"labels\" toolLabels[1]: one of taints, sinks or clearTaints is required\n",
       1},
      {"unknown fields, as kubectl's strict validation finds them, then the operator's check",
       {"check", "bad/unknown.yaml"},
       "bad/unknown.yaml:10:7: policy \"typo\": unknown field \"spec.rules[0].acton\"\n"
       "bad/unknown.yaml:13:3: policy \"typo\": unknown field \"spec.toolPin\"\n"
       "bad/unknown.yaml:9:7: policy \"typo\" rule r1: invalid action \"\"\n",
       1,
       "1 ToolPolicy checked in 1 file, 1 invalid"},
      {"render leaves out what kubectl would refuse", {"render", "bad/unknown.yaml"}, "{\"policies\":[]}", 1},
      {"a policy inside a List",
       {"check", "bad/list.yaml"},
       "bad/list.yaml:11:16: policy \"listed\": agents: bad glob \"[a-\": syntax error in pattern\n",
       1},
      {"namespace flag for manifests without one",
       {"check", "-n", "team-z", "--output=text", "good"},
       "",
       0},
      {"YAML syntax error", {"check", "bad-yaml.yaml", "good"}, "", 2,
       "bad-yaml.yaml:6:1: YAML syntax error: end of sequence flow not found"},
      {"missing file, the others still checked",
       {"check", "missing.yaml", "bad/action.yaml"},
       "bad/action.yaml:12:15: policy \"bad-action\" rule r2: invalid action \"block\"\n",
       2,
       "error: read manifest missing.yaml: no such file or unreadable"},
      {"no files", {"check"}, "", 2, "check needs at least one file or folder"},
      {"bad output format", {"check", "-o", "yaml", "good"}, "", 2, "--output must be text or json"},
      {"unknown command", {"lint", "good"}, "", 2, "unknown command \"lint\""},
      {"unknown flag", {"check", "--fix", "good"}, "", 2, "unknown flag --fix"},
      {"render", {"render", "good"}, kGoodDocument, 0},
      {"render leaves invalid policies out, as the operator does",
       {"render", "good", "bad/action.yaml"},
       kGoodDocument,
       1,
       "bad/action.yaml:12:15: policy \"bad-action\" rule r2: invalid action \"block\""},
      {"render of unreadable input prints nothing", {"render", "bad-yaml.yaml"}, "", 2, "YAML syntax error"},
      {"render of nothing", {"render", "bad-yaml-free-folder-does-not-exist"}, "", 2, "read manifest"},
  };
  return kCases;
}

TEST(Plugin, CheckAndRenderTable) {
  // SCOPED_TRACE tags every failure with the case name, since all cases share one test.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome r = Plugin(c.args);
    // An expected "" asserts that nothing was printed, which is what a fully valid check gives.
    EXPECT_EQ(r.out, c.out);
    // stderr is attached to a code mismatch, since the cause usually appears there.
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

TEST(Plugin, StandardInput) {
  const std::string text =
      "apiVersion: tavrin.internal/v1alpha1\nkind: ToolPolicy\nmetadata:\n  name: piped\nspec:\n  rules:\n"
      "    - action: maybe\n";
  Outcome r = Plugin({"check", "-"}, text);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "<stdin>:7:15: policy \"piped\" rule #0: invalid action \"maybe\"\n");

  // The manifest has no namespace, so it takes "ns" from -n. With no spec it renders defaultAction
  // "deny", and the output has no trailing newline.
  r = Plugin({"render", "-n", "ns", "-"}, "apiVersion: tavrin.internal/v1alpha1\nkind: ToolPolicy\nmetadata:\n  name: p\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"policies":[{"name":"p","namespace":"ns","defaultAction":"deny"}]})");
}

TEST(Plugin, Help) {
  // Help at the top level and after a subcommand both print to stdout and exit 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"check", "-h"}, {"sessions", "--help"}}) {
    const Outcome r = Plugin(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("kubectl tavrin check"), std::string::npos);
  }
}

TEST(Plugin, CheckJsonOutput) {
  // One invalid cedar policy, two good ones and a missing file: 3 checked and 1 invalid, yet exit
  // 2 because an input error outranks invalid policies.
  const Outcome r = Plugin({"check", "--output", "json", "bad/cedar.yaml", "good", "missing.yaml"});
  EXPECT_EQ(r.code, 2);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  // checked counts policies loaded, not files or diagnostics.
  EXPECT_EQ(doc["checked"], 3);
  EXPECT_EQ(doc["invalid"], 1);
  EXPECT_EQ(doc["exitCode"], 2);
  ASSERT_EQ(doc["diagnostics"].size(), 1u);
  const auto& d = doc["diagnostics"][0];
  EXPECT_EQ(d["file"], "bad/cedar.yaml");
  EXPECT_EQ(d["line"], 14);
  EXPECT_EQ(d["column"], 30);
  EXPECT_EQ(d["namespace"], "team-a");
  EXPECT_EQ(d["policy"], "bad-cedar");
  EXPECT_EQ(d["message"], "policy \"bad-cedar\": cedar: bad-cedar.cedar:4:26: unexpected token `resource`");
  ASSERT_EQ(doc["errors"].size(), 1u);
  EXPECT_EQ(doc["errors"][0]["message"], "read manifest missing.yaml: no such file or unreadable");
}

TEST(Plugin, JsonOutputOfBytesThatAreNotUtf8) {
  // The 0xff byte in the name is not valid UTF-8, and the invalid action "x" makes a diagnostic
  // carry that name into the JSON output.
  const Outcome r = Plugin({"check", "-o", "json", "-"},
                           "apiVersion: tavrin.internal/v1alpha1\nkind: ToolPolicy\nmetadata:\n  name: t\xff\n"
                           "spec:\n  rules:\n  - action: x\n");
  EXPECT_EQ(r.code, 1) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["diagnostics"][0]["policy"], "t\xef\xbf\xbd");  // U+FFFD in place of the byte
}

TEST(Plugin, TheSamplesCheck) {
  // An absolute path into the source tree, so the fixture working directory does not matter; the
  // shipped samples must check clean.
  const Outcome r = Plugin({"check", std::string(TAVRIN_SOURCE_DIR) + "/config/samples"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("1 ToolPolicy checked"), std::string::npos) << r.err;
}

TEST(Sessions, ShortDurations) {
  // The pairs pin each change of unit: 119s to 2m, 179m to 3h4m, 47h to 3d4h. Negative input
  // clamps to 0s, and 12 days plus 5 seconds shows only 12d.
  const std::vector<std::pair<long long, std::string>> cases = {
      {-5, "0s"},      {0, "0s"},         {119, "119s"},   {120, "2m"},      {312, "5m12s"},
      {600, "10m"},    {3 * 3600 - 1, "179m"}, {3 * 3600 + 240, "3h4m"}, {8 * 3600, "8h"},
      {47 * 3600, "47h"}, {3 * 86400 + 4 * 3600, "3d4h"}, {12 * 86400 + 5, "12d"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(ShortDuration(std::chrono::seconds(secs)), want) << secs;
}

TEST(Sessions, RowsAndTable) {
  // A fixed instant keeps ages and time left deterministic.
  const auto now = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z
  v1::AgentSession running;
  running.metadata.namespace_ = "team-a";
  running.metadata.name = "s1";
  running.metadata.creation_timestamp = "2027-01-15T07:55:00Z";
  running.spec.agent_ref = "researcher";
  running.status.phase = "Running";
  running.status.expires_at = v1::Time{"2027-01-15T08:30:00Z"};
  v1::SetCond(running.status.conditions, 1, "Ready", true, "Running", "", std::chrono::system_clock::time_point(now));

  v1::AgentSession failed;
  failed.metadata.namespace_ = "team-a";
  failed.metadata.name = "s2-with-a-long-name";
  failed.metadata.creation_timestamp = "2027-01-13T08:00:00Z";
  failed.spec.agent_ref = "gone";
  failed.status.phase = "Failed";
  failed.status.expires_at = v1::Time{"2027-01-15T08:30:00Z"};  // finished: no time left
  v1::SetCond(failed.status.conditions, 1, "Admitted", true, "Admitted", "", std::chrono::system_clock::time_point(now));
  v1::SetCond(failed.status.conditions, 1, "Ready", false, "AgentNotFound", "x", std::chrono::system_clock::time_point(now));

  // Created five minutes before now and expiring thirty minutes after, hence "5m" and "30m"; a
  // true Ready condition gives reason "-".
  const SessionRow a = RowOf(running, "standard", now);
  EXPECT_EQ(a.age, "5m");
  EXPECT_EQ(a.time_left, "30m");
  EXPECT_EQ(a.reason, "-");
  // A failed session shows "-" for time left even though expires_at lies ahead. The empty tier
  // shows as "-", and the reason comes from the false Ready condition.
  const SessionRow b = RowOf(failed, "", now);
  EXPECT_EQ(b.age, "2d");
  EXPECT_EQ(b.time_left, "-");
  EXPECT_EQ(b.tier, "-");
  EXPECT_EQ(b.reason, "AgentNotFound");

  // Columns are padded to their widest cell plus three spaces: "s2-with-a-long-name" has 19
  // characters, so NAME takes 22.
  EXPECT_EQ(FormatTable({a, b}, false),
            "NAME                  AGENT        TIER       PHASE     AGE   TIME LEFT   REASON\n"
            "s1                    researcher   standard   Running   5m    30m         -\n"
            "s2-with-a-long-name   gone         -          Failed    2d    -           AgentNotFound\n");
  // With all namespaces a NAMESPACE column comes first, nine characters wide from its header, plus
  // three spaces.
  EXPECT_EQ(FormatTable({a}, true).substr(0, 18), "NAMESPACE   NAME  ");
}

}  // namespace
}  // namespace kubectl_tavrin
