/*
 * Table tests pin Validate's check order, Matches' AND-of-lists and OR-of-patterns rules, Encode's
 * member layout and sorting, timestamp formatting and the action ranks. Each case starts from
 * Base(), which matches agent "alpha", and applies one edit. A case therefore differs from that
 * baseline only in the fields its edit names.
 */
#include "pkg/revocation/revocation.h"

#include <gtest/gtest.h>

namespace revocation {
namespace {

using std::chrono::seconds;

// Dereferences the parse result without checking it; use it only for literal timestamps that are
// known to parse.
TimePoint At(std::string_view text) { return *ParseTime(text); }

Entry Base() {
  Entry e;
  e.id = "team-a/r1";
  e.agents = {"alpha"};
  return e;
}

TEST(RevocationValidate, FirstFailureInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edit lambdas cannot capture; they use the comma operator to
    // set several fields in one expression.
    void (*edit)(Entry&);
    const char* want;  // "" = valid
  };
  // Several cases hold two faults at once, such as "bad action beats bad glob", so that the
  // expected message shows which check runs first.
  const Case cases[] = {
      {"valid", [](Entry&) {}, ""},
      {"blank id", [](Entry& e) { e.id = " \t"; }, "id is required"},
      {"nothing to match",
       [](Entry& e) { e.agents.clear(); },
       "revocation team-a/r1: match must set all or at least one of sessions, agents, users, jtis"},
      {"all alone is enough", [](Entry& e) { e.agents.clear(), e.all = true; }, ""},
      {"bad action beats bad glob",
       [](Entry& e) { e.action = "kill", e.agents = {"["}; },
       "revocation team-a/r1: invalid action \"kill\""},
      {"each action", [](Entry& e) { e.action = "terminate"; }, ""},
      {"empty pattern", [](Entry& e) { e.users = {"ok", ""}; }, "revocation team-a/r1: empty pattern"},
      {"lone bracket", [](Entry& e) { e.agents = {"["}; }, "revocation team-a/r1: bad glob \"[\""},
      {"trailing backslash", [](Entry& e) { e.sessions = {"s\\"}; }, "revocation team-a/r1: bad glob \"s\\\\\""},
      {"sessions checked before agents",
       [](Entry& e) { e.sessions = {"[a"}, e.agents = {"["}; },
       "revocation team-a/r1: bad glob \"[a\""},
      {"empty jti", [](Entry& e) { e.jtis = {"j1", ""}; }, "revocation team-a/r1: empty jti"},
  };
  for (const Case& c : cases) {
    Entry e = Base();
    c.edit(e);
    support::Status st = e.Validate();
    // An empty want means the entry must be valid; the error message is printed if it is not.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      // ASSERT ends the test on an unexpected success, so error() is never read from an Ok status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
    }
  }
}

TEST(RevocationMatches, ListsCombineWithAndPatternsWithOr) {
  const TimePoint now = At("2026-06-01T12:00:00Z");
  // Subject fields here are positional: namespace, agent, session, user, jti, parent jti.
  const Subject alpha{"team-a", "alpha", "s1", "ann", "", ""};
  struct Case {
    const char* name;
    void (*edit)(Entry&);
    Subject subject;
    bool want;
  };
  // The "expired" case sets expiry equal to now and the next case sets it one nanosecond later,
  // pinning the now >= expiry boundary. "parent jti" keeps agent "alpha", so both the agents and
  // the jtis list must be satisfied.
  const Case cases[] = {
      {"exact agent", [](Entry&) {}, alpha, true},
      {"glob stops at slash", [](Entry& e) { e.agents = {"a*"}; }, {"team-a", "a/b", "s1", "", "", ""}, false},
      {"glob", [](Entry& e) { e.agents = {"a*"}; }, alpha, true},
      {"class and negation", [](Entry& e) { e.agents = {"[^b]lpha"}; }, alpha, true},
      {"escaped star is literal", [](Entry& e) { e.agents = {"alph\\*"}; }, alpha, false},
      {"other namespace", [](Entry& e) { e.namespace_ = "team-b"; }, alpha, false},
      {"same namespace", [](Entry& e) { e.namespace_ = "team-a"; }, alpha, true},
      {"one of two patterns", [](Entry& e) { e.agents = {"beta", "al?ha"}; }, alpha, true},
      {"agent and user both needed", [](Entry& e) { e.users = {"bob"}; }, alpha, false},
      {"all ignores the lists", [](Entry& e) { e.all = true, e.sessions = {"nope"}; }, alpha, true},
      {"no lists no all", [](Entry& e) { e.agents.clear(); }, alpha, false},
      {"expired", [](Entry& e) { e.expires_at = At("2026-06-01T12:00:00Z"); }, alpha, false},
      {"not yet expired", [](Entry& e) { e.expires_at = At("2026-06-01T12:00:00.000000001Z"); }, alpha, true},
      {"jti never matches empty ids", [](Entry& e) { e.agents.clear(), e.jtis = {"j1"}; }, alpha, false},
      {"jti", [](Entry& e) { e.agents.clear(), e.jtis = {"j1"}; }, {"team-a", "", "", "", "j1", ""}, true},
      {"parent jti", [](Entry& e) { e.jtis = {"p"}; }, {"team-a", "alpha", "", "", "x", "p"}, true},
  };
  for (const Case& c : cases) {
    Entry e = Base();
    c.edit(e);
    EXPECT_EQ(e.Matches(now, c.subject), c.want) << c.name;
  }
}

TEST(RevocationEncode, SortedCompactAndEmptyForm) {
  // With no entries the document still has an empty "revocations" array.
  EXPECT_EQ(*Encode({}), R"({"revocations":[]})");

  Entry b;
  b.id = "b/r";
  b.all = true;
  b.action = "block";
  b.reason = "<&>";
  b.created_at = At("2026-01-02T15:04:05Z");
  // The +02:00 offset makes the encoded expiry two hours earlier in UTC, written with the ".25"
  // fraction. Entries come out sorted by id, while the sessions list keeps its given order, and
  // the reason "<&>" is emitted unescaped.
  b.expires_at = At("2026-01-02T17:04:05.250+02:00");
  Entry a;
  a.id = "a/r";
  a.namespace_ = "a";
  a.sessions = {"s2", "s1"};
  a.jtis = {"j"};
  a.action = "terminate";
  EXPECT_EQ(*Encode({b, a}),
            R"({"revocations":[{"id":"a/r","namespace":"a","sessions":["s2","s1"],"jtis":["j"],"action":"terminate"},)"
            R"({"id":"b/r","all":true,"action":"block","reason":"<&>","expiresAt":"2026-01-02T15:04:05.25Z",)"
            R"("createdAt":"2026-01-02T15:04:05Z"}]})");
}

TEST(RevocationTime, FractionWrittenOnlyWhenNotZero) {
  EXPECT_EQ(FormatTime(At("2026-01-02T15:04:05Z")), "2026-01-02T15:04:05Z");
  EXPECT_EQ(FormatTime(At("2026-01-02T15:04:05.000Z")), "2026-01-02T15:04:05Z");
  // Twelve fractional digits are truncated to nine, not rounded.
  EXPECT_EQ(FormatTime(At("2026-01-02T15:04:05.123456789123Z")), "2026-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatTime(At("2026-01-02T00:00:00.5-01:00")), "2026-01-02T01:00:00.5Z");
  // A time before the epoch with a fraction exercises the floor-based split in FormatTime.
  EXPECT_EQ(FormatTime(At("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.5Z");
  EXPECT_FALSE(ParseTime("tomorrow"));
}

TEST(RevocationRank, BlockSuspendTerminate) {
  EXPECT_EQ(ActionRank(""), 1);
  EXPECT_EQ(ActionRank("block"), 1);
  EXPECT_EQ(ActionRank("suspend"), 2);
  EXPECT_EQ(ActionRank("terminate"), 3);
  EXPECT_EQ(ActionRank("kill"), 0);
}

}  // namespace
}  // namespace revocation
