/*
 * Exercises Parse and PolicyDoc::Validate through table-driven cases that compare the exact error
 * message, or the number of documents on success. Most cases build JSON text and go through Parse.
 * Decoding failures carry the "policies: " prefix, while validation failures name the policy and,
 * for a rule, the rule's name or its index. The Cedar tests swap the process-wide compiler with
 * RegisterCedar and put the earlier one back before returning, so they touch state that every
 * other test in the binary shares.
 */
#include "pkg/policy/policy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace policy {
namespace {

// A pin that ValidPin accepts: the prefix plus 64 lower-case hex digits. The 'a' keeps it
// lower-case, in contrast to the upper-case pin that ToolLabelsAndPins expects to be rejected.
const std::string kPin = "sha256:" + std::string(64, 'a');

// Wraps one rule (JSON text) into a document named "p".
std::string DocWithRule(const std::string& rule) {
  // The rule text is pasted in as is, so a caller may pass several comma-separated rules, as
  // RuleChecksRunBeforeTheNextRule does. Rule errors then begin with policy "p" rule.
  return R"({"name":"p","rules":[)" + rule + "]}";
}

// A case expects success when error is empty. docs, the expected number of documents, is checked
// only in that case.
struct ParseCase {
  std::string_view name;
  std::string input;
  std::string error;  // empty: success
  std::size_t docs = 0;
};

// Covers the three accepted shapes (one document, a list and a bundle), white-space and
// trailing-data handling, and document-level checks. Duplicates are keyed on name and namespace
// together, so the same name in two namespaces passes.
TEST(Parse, ShapesAndDocumentErrors) {
  const ParseCase cases[] = {
      {"only white space", " \n\t ", "policies: empty document"},
      {"letter first", "hello", "policies: expected JSON object or array"},
      {"empty list", "[]", "", 0},
      {"empty bundle", R"({"policies":[]})", "", 0},
      {"empty object", "{}", "policy name is required"},
      {"single document", R"({"name":"p"})", "", 1},
      {"list of two", R"([{"name":"a"},{"name":"b"}])", "", 2},
      {"bundle", R"({"policies":[{"name":"a"}]} )", "", 1},
      {"list trailing white space", "[{\"name\":\"a\"}] \n", "", 1},
      {"list followed by object", R"([{"name":"a"}]{})", "policies: trailing data after JSON document"},
      {"list followed by bracket", R"([{"name":"a"}]])", "policies: trailing data after JSON document"},
      {"duplicate in namespace", R"([{"name":"a","namespace":"n"},{"name":"a","namespace":"n"}])",
       R"(duplicate policy "a" in namespace "n")"},
      {"same name two namespaces", R"([{"name":"a","namespace":"n"},{"name":"a","namespace":"m"}])", "", 2},
      {"blank name", R"({"name":"  "})", "policy name is required"},
      {"bad default action", R"({"name":"p","defaultAction":"block"})",
       R"(policy "p": invalid defaultAction "block")"},
      {"bad namespace glob", R"({"name":"p","namespace":"[a"})",
       R"(policy "p": namespace: bad glob "[a": syntax error in pattern)"},
      {"bad agent glob", R"({"name":"p","agents":["ok","x\\"]})",
       R"(policy "p": agents: bad glob "x\\": syntax error in pattern)"},
      {"bad enforcement", R"({"name":"p","enforcement":"audit"})",
       R"(policy "p": invalid enforcement "audit" (enforce|dryRun))"},
      {"bad dry-run fallback", R"({"name":"p","dryRunFallback":"deny"})",
       R"(policy "p": invalid dryRunFallback "deny" (allow|defaultAction))"},
  };
  for (const auto& c : cases) {
    // Every case runs in this one loop, so the trace adds the case's name to any failure message.
    SCOPED_TRACE(c.name);
    auto docs = Parse(c.input);
    if (c.error.empty()) {
      // ASSERT ends the test before docs is dereferenced if Parse failed, and the streamed message
      // shows why.
      ASSERT_TRUE(docs) << docs.error().message;
      EXPECT_EQ(docs->size(), c.docs);
    } else {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().message, c.error);
    }
  }
}

// Each input fails during JSON decoding rather than validation, so only the prefix is compared.
// The inputs are unknown members in a bundle, a document and a condition; a non-string name; a
// fractional maxCallsPerMinute; a truncated list; and trailing data.
TEST(Parse, DecodingErrorsArePrefixed) {
  const std::string inputs[] = {
      R"({"policies":[],"name":"p"})",          // bundle with an unknown member
      R"({"name":"p","rulez":[]})",             // unknown member of a document
      R"({"name":"p","rules":[{"action":"allow","when":[{"arg":"a","op":"eq","x":1}]}]})",
      R"({"name":"p"} x)",                      // object followed by garbage
      R"({"name":"p"}{})",
      R"({"name":1})",
      R"({"name":"p","rules":[{"action":"allow","maxCallsPerMinute":1.5}]})",
      R"([{"name":"p"})",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    auto docs = Parse(in);
    ASSERT_FALSE(docs);
    // rfind starting at position 0 can only match at the start, so it works as a prefix test.
    EXPECT_EQ(docs.error().message.rfind("policies: ", 0), 0u) << docs.error().message;
  }
}

// Condition values keep their JSON source text: 2.50 stays "2.50" rather than becoming a
// reformatted number, and null in a values list becomes the empty string. A nested object is
// rejected, and its text is echoed in the message.
TEST(Parse, ConditionValuesKeepTheirText) {
  auto docs = Parse(DocWithRule(
      R"({"action":"allow","when":[{"arg":"a","op":"eq","value":2.50},
          {"arg":"b","op":"in","values":[10,true,null,"x"]}]})"));
  ASSERT_TRUE(docs) << docs.error().message;
  const Rule& r = (*docs)[0].rules[0];
  EXPECT_EQ(r.when[0].value, "2.50");
  EXPECT_EQ(r.when[1].values, (std::vector<std::string>{"10", "true", "", "x"}));
  // Validation fills compiled, with one compiled condition per when entry.
  ASSERT_TRUE(r.compiled);
  EXPECT_EQ(r.compiled->conds.size(), 2u);

  auto bad = Parse(DocWithRule(R"({"action":"allow","when":[{"arg":"a","op":"eq","value":{"k":[1.0]}}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            R"(policies: condition value must be a string, number or boolean, got {"k":[1.0]})");
}

// 100000 nested brackets inside a condition value must be rejected with the decoder's depth error.
TEST(Parse, HostileNestingIsAnError) {
  const std::string deep = R"({"name":"p","rules":[{"action":"allow","when":[{"arg":"a","op":"eq","value":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}]}]}";
  auto docs = Parse(deep);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message, "policies: exceeded max depth");
}

// A stream whose buffer throws on underflow checks that the exception's text comes back as a "read
// policies: " error.
TEST(Parse, ReadsStreams) {
  std::istringstream in(R"({"name":"p"})");
  auto docs = Parse(in);
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ((*docs)[0].name, "p");

  struct FailingBuf : std::streambuf {
    int_type underflow() override { throw std::runtime_error("disk gone"); }
  } buf;
  std::istream broken(&buf);
  auto failed = Parse(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read policies: disk gone");
}

struct RuleCase {
  std::string_view name;
  std::string rule;   // JSON of the rule
  std::string error;  // full message; empty: valid
};

// Each rule is wrapped in document "p". An unnamed rule is named by its index (#0). Some checks
// join several problems with newlines, as the principals and approval cases show. Labels are
// bounded at 63 bytes, tested on both sides of the bound, and minApprovers 10 is accepted.
TEST(Validate, RuleMessages) {
  const RuleCase cases[] = {
      {"unnamed rule bad action", R"({"action":"block"})", R"(policy "p" rule #0: invalid action "block")"},
      {"missing action", R"({"name":"r1"})", R"(policy "p" rule r1: invalid action "")"},
      {"negative rate", R"({"name":"r1","action":"allow","maxCallsPerMinute":-1})",
       R"(policy "p" rule r1: maxCallsPerMinute must be >= 0)"},
      {"bad server glob", R"({"name":"r1","action":"allow","servers":["a["]})",
       R"(policy "p" rule r1: servers: bad glob "a[": syntax error in pattern)"},
      {"bad tool glob", R"({"name":"r1","action":"allow","tools":["[]"]})",
       R"(policy "p" rule r1: tools: bad glob "[]": syntax error in pattern)"},
      {"empty argMatch key", R"({"name":"r1","action":"allow","argMatch":{"":"x"}})",
       R"(policy "p" rule r1: argMatch: empty key)"},
      {"bad argMatch glob", R"({"name":"r1","action":"allow","argMatch":{"path":"[z-"}})",
       R"(policy "p" rule r1: argMatch[path]: bad glob "[z-": syntax error in pattern)"},
      {"condition", R"({"name":"r1","action":"allow","when":[{"arg":"amount","op":"lt","value":"ten"}]})",
       R"(policy "p" rule r1: when[0] (amount lt): value "ten" is not a finite number)"},
      {"schedule", R"({"name":"r1","action":"allow","schedule":{"timezone":"Local","windows":["mon"]}})",
       R"(policy "p" rule r1: schedule: timezone "Local" is not allowed; use an IANA name)"},
      {"principals empty", R"({"name":"r1","action":"allow","principals":{}})",
       R"(policy "p" rule r1: principals: at least one of users, groups, notUsers, notGroups is required)"},
      {"principals joined", R"({"name":"r1","action":"allow","principals":{"users":[""],"notGroups":["[x"]}})",
       "policy \"p\" rule r1: principals.users: empty pattern\n"
       "principals.notGroups: bad glob \"[x\": syntax error in pattern"},
      {"bad scope", R"({"name":"r1","action":"allow","scopes":["a b"]})",
       R"(policy "p" rule r1: scopes: invalid scope "a b")"},
      {"blank scope", R"({"name":"r1","action":"allow","scopes":[" "]})",
       R"(policy "p" rule r1: scopes: invalid scope " ")"},
      {"empty taints", R"({"name":"r1","action":"allow","sessionTaints":{}})",
       R"(policy "p" rule r1: sessionTaints: any or all is required)"},
      {"bad taint label", R"({"name":"r1","action":"allow","sessionTaints":{"all":["a,b"]}})",
       R"(policy "p" rule r1: sessionTaints.all: label "a,b" must not contain commas or whitespace)"},
      {"label of 63 bytes", R"({"name":"r1","action":"allow","sinks":[")" + std::string(63, 'x') + R"("]})", ""},
      {"label of 64 bytes", R"({"name":"r1","action":"allow","sinks":[")" + std::string(64, 'x') + R"("]})",
       R"(policy "p" rule r1: sinks: label ")" + std::string(64, 'x') + R"(" must be 1-63 characters)"},
      {"sink glob", R"({"name":"r1","action":"allow","sinks":["web-*","a["]})",
       R"(policy "p" rule r1: sinks: bad glob "a[": syntax error in pattern)"},
      {"approval on deny", R"({"name":"r1","action":"deny","approval":{"minApprovers":1}})",
       R"(policy "p" rule r1: approval is only valid with action require_approval)"},
      {"approvers out of range", R"({"name":"r1","action":"require_approval","approval":{"minApprovers":11}})",
       R"(policy "p" rule r1: approval.minApprovers must be between 0 (= 1) and 10)"},
      {"approver group", R"({"name":"r1","action":"require_approval","approval":{"approverGroups":[""]}})",
       R"(policy "p" rule r1: approval.approverGroups: empty pattern)"},
      {"confirmation", R"({"name":"r1","action":"require_approval","approval":{"userConfirmation":"sms"}})",
       R"(policy "p" rule r1: approval.userConfirmation must be "ciba" (or empty))"},
      {"valid approval", R"({"name":"r1","action":"require_approval","approval":{"minApprovers":10,"userConfirmation":"ciba"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = Parse(DocWithRule(c.rule));
    if (c.error.empty()) {
      EXPECT_TRUE(docs) << docs.error().message;
    } else {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().message, c.error);
    }
  }
}

TEST(Validate, RuleChecksRunBeforeTheNextRule) {
  // The second rule's bad action is not reached: the first rule's condition fails first.
  auto docs = Parse(DocWithRule(
      R"({"name":"a","action":"allow","when":[{"arg":"x","op":"ne"}]},{"name":"b","action":"nope"})"));
  ASSERT_FALSE(docs);
  // The error names rule a and the failing condition's index, argument and op. No message about
  // rule b appears.
  EXPECT_EQ(docs.error().message, R"(policy "p" rule a: when[0] (x ne): unknown op "ne")");
}

// The members are spliced in after the name. A label needs at least one of taints, sinks or
// clearTaints. A pin server must be a plain name, not a glob, and must be unique across toolPins.
TEST(Validate, ToolLabelsAndPins) {
  struct Case {
    std::string_view name;
    std::string members;
    std::string error;
  };
  // Upper-case hex digits make a pin that ValidPin rejects, although its length is right.
  const std::string bad_pin = "sha256:" + std::string(64, 'A');
  const Case cases[] = {
      {"label without effect", R"("toolLabels":[{"servers":["s"],"tools":["t"]}])",
       R"(policy "p" toolLabels[0]: one of taints, sinks or clearTaints is required)"},
      {"label errors joined", R"("toolLabels":[{"taints":["a"]},{"tools":[""],"taints":["x*"],"clearTaints":["[" ]}])",
       "policy \"p\" toolLabels[1]: tools: empty pattern\n"
       "clearTaints: bad glob \"[\": syntax error in pattern"},
      {"taint with comma", R"("toolLabels":[{"taints":["a b"]}])",
       R"(policy "p" toolLabels[0]: taints: label "a b" must not contain commas or whitespace)"},
      {"pins ok", R"("toolPins":[{"server":"s","mode":"enforce","onChange":"alert","pins":{"t":")" + kPin + R"("}}])", ""},
      {"pin server missing", R"("toolPins":[{"mode":"learn"}])", R"(policy "p" toolPins[0]: server is required)"},
      {"pin server glob", R"("toolPins":[{"server":"s*"}])",
       R"(policy "p" toolPins[0]: server "s*" must be a name, not a glob)"},
      {"pin mode", R"("toolPins":[{"server":"s","mode":"on"}])",
       R"(policy "p" toolPins[0]: invalid mode "on" (off|learn|enforce))"},
      {"pin onChange", R"("toolPins":[{"server":"s","onChange":"drop"}])",
       R"(policy "p" toolPins[0]: invalid onChange "drop" (hide|approve|alert))"},
      {"pin upper-case hex", R"("toolPins":[{"server":"s","pins":{"t":")" + bad_pin + R"("}}])",
       R"(policy "p" toolPins[0]: pins[t]: ")" + bad_pin + R"(" is not sha256:<64 hex>)"},
      {"pin empty tool", R"("toolPins":[{"server":"s","pins":{"":")" + kPin + R"("}}])",
       R"(policy "p" toolPins[0]: pins: empty tool name)"},
      {"duplicate server", R"("toolPins":[{"server":"s"},{"server":"s"}])",
       R"(policy "p" toolPins: duplicate server "s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = Parse(R"({"name":"p",)" + c.members + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(docs) << docs.error().message;
    } else {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().message, c.error);
    }
  }
}

// The document is built directly, without JSON, to reach exactly kMaxPins entries. 4096 pins pass
// and a 4097th fails. The same document is validated twice, so Validate can be rerun after an
// edit.
TEST(Validate, PinLimit) {
  PolicyDoc d{.name = "p"};
  ToolPins pins{.server = "s"};
  for (std::size_t i = 0; i < kMaxPins; ++i) pins.pins["t" + std::to_string(i)] = kPin;
  d.tool_pins.push_back(pins);
  EXPECT_TRUE(d.Validate());
  d.tool_pins[0].pins["one-more"] = kPin;
  auto st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(policy "p" toolPins[0]: at most 4096 pins)");
}

// The digit count must be exactly 64, the prefix must be sha256, and a non-hex digit such as 'g'
// is refused.
TEST(ValidPin, Forms) {
  EXPECT_TRUE(ValidPin(kPin));
  EXPECT_FALSE(ValidPin("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(ValidPin("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(ValidPin("sha512:" + std::string(64, 'a')));
  EXPECT_FALSE(ValidPin("sha256:" + std::string(63, 'a') + "g"));
}

// A compiler that records what it was given.
struct FakeExternal : External {
  // Evaluate returns a default result. These tests only check whether Validate stores an
  // evaluator.
  ExternalResult Evaluate(const ExternalInput&) const override { return {}; }
};

// The installed lambda records the policy name it receives and fails on any text containing "bad".
// This lets one test reach the success, blank, compile-error and size-limit paths in turn.
TEST(Validate, CedarGoesThroughTheRegisteredCompiler) {
  // The current compiler is saved so that it can be restored at the end of the test.
  const CedarCompiler previous = GetCedarCompiler();
  std::string seen_name;
  RegisterCedar([&](std::string_view name, std::string_view text)
                    -> support::Result<std::shared_ptr<const External>> {
    seen_name = std::string(name);
    if (text.find("bad") != std::string_view::npos) return support::Error("p.cedar:1:1: bad text");
    return std::shared_ptr<const External>(std::make_shared<FakeExternal>());
  });

  PolicyDoc d{.name = "p", .cedar = "permit(principal, action, resource);"};
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(seen_name, "p");
  EXPECT_NE(d.external, nullptr);

  // Cedar text made only of white space counts as absent. Validate succeeds and resets the
  // external evaluator that the first run set.
  d.cedar = " \n  \n";
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(d.external, nullptr);

  d.cedar = "bad";
  auto st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(policy "p": cedar: p.cedar:1:1: bad text)");
  // A failed compile also leaves external null, so the evaluator from an earlier run does not
  // survive.
  EXPECT_EQ(d.external, nullptr);

  // kMaxCedarBytes + 1 spaces plus "x" gives 65538 bytes. The trailing x keeps the text from being
  // blank, so the size limit is what rejects it.
  d.cedar = std::string(kMaxCedarBytes + 1, ' ') + "x";
  st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(policy "p": cedar: 65538 bytes exceeds the 65536 byte limit)");

  RegisterCedar(previous);
}

TEST(Validate, CedarWithoutCompilerFails) {
  const CedarCompiler previous = GetCedarCompiler();
  // Registering nullptr leaves no compiler. Non-empty Cedar text is then an error rather than
  // being skipped.
  RegisterCedar(nullptr);
  PolicyDoc d{.name = "p", .cedar = "permit(principal, action, resource);"};
  auto st = d.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(policy "p": cedar: no cedar compiler is registered)");
  RegisterCedar(previous);
}

}  // namespace
}  // namespace policy
