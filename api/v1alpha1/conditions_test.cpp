/*
 * Tests SetCond with a table of steps applied in order to one list, so each step starts from the
 * state the previous one left. Other tests cover lookup, removal, the replacement of an Unknown
 * status and the cut of long messages. Times come from fixed clock values, so the expected RFC
 * 3339 texts are exact.
 */
#include "api/v1alpha1/conditions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace api::v1alpha1 {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point(seconds(1767225600));  // 2026-01-01T00:00:00Z
const Clock::time_point kT1 = kT0 + seconds(90);

// Builds the expected Ready condition with its fields in declaration order: type, status, observed
// generation, transition time, reason, message.
Condition Ready(std::string status, std::string reason, std::string message, std::int64_t gen,
                std::string time) {
  return Condition{"Ready", std::move(status), gen, Time{std::move(time)}, std::move(reason),
                   std::move(message)};
}

TEST(SetCond, TransitionTimeChangesOnlyWithTheStatusValue) {
  struct Step {
    const char* name;
    bool ok;
    const char* reason;
    const char* message;
    std::int64_t generation;
    bool want_changed;
    Condition want;
  };
  const char* t0 = "2026-01-01T00:00:00Z";
  const char* t1 = "2026-01-01T00:01:30Z";
  const Step steps[] = {
      {"new condition", true, "Published", "", 1, true, Ready("True", "Published", "", 1, t0)},
      {"identical is a no-op", true, "Published", "", 1, false,
       Ready("True", "Published", "", 1, t0)},
      {"same status, new message keeps the time", true, "Published", "now 3 tools", 1, true,
       Ready("True", "Published", "now 3 tools", 1, t0)},
      {"same status, new generation keeps the time", true, "Published", "now 3 tools", 2, true,
       Ready("True", "Published", "now 3 tools", 2, t0)},
      {"status flips: new time", false, "InvalidSpec", "bad", 2, true,
       Ready("False", "InvalidSpec", "bad", 2, t1)},
      {"same status, new reason keeps the time", false, "TierNotFound", "bad", 2, true,
       Ready("False", "TierNotFound", "bad", 2, t1)},
  };
  std::vector<Condition> conds;
  Clock::time_point now = kT0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Every failing step resets now to kT1, the time that the status flip records.
    if (!s.ok) now = kT1;
    EXPECT_EQ(SetCond(conds, s.generation, "Ready", s.ok, s.reason, s.message, now),
              s.want_changed);
    // Every step updates the single Ready entry rather than adding another.
    ASSERT_EQ(conds.size(), 1u);
    EXPECT_EQ(conds[0], s.want);
    now += seconds(7);  // later calls with the same status must not take this time
  }
}

TEST(SetCond, OtherTypesAreLeftAloneAndOrderIsKept) {
  std::vector<Condition> conds;
  SetCond(conds, 1, "TierFound", true, "Found", "", kT0);
  SetCond(conds, 1, "Ready", false, "NotReady", "waiting", kT0);
  // Flipping TierFound to False moves only its own time to kT1, leaving Ready untouched and still
  // second.
  SetCond(conds, 1, "TierFound", false, "TierNotFound", "gone", kT1);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].type, "TierFound");
  EXPECT_EQ(conds[0].last_transition_time.text, "2026-01-01T00:01:30Z");
  EXPECT_EQ(conds[1], Ready("False", "NotReady", "waiting", 1, "2026-01-01T00:00:00Z"));
  EXPECT_FALSE(IsCondTrue(conds, "TierFound"));
  // FindCond returns a pointer into the vector itself, so its address equals that of the element.
  EXPECT_EQ(FindCond(conds, "Ready"), &conds[1]);
  EXPECT_EQ(FindCond(conds, "Missing"), nullptr);
  EXPECT_TRUE(RemoveCond(conds, "TierFound"));
  // A second removal finds nothing and reports false.
  EXPECT_FALSE(RemoveCond(conds, "TierFound"));
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(conds[0].type, "Ready");
}

TEST(SetCond, UnknownStatusBecomesTrueOrFalseWithANewTime) {
  // Unknown differs from both True and False, so setting either counts as a transition and takes
  // the new time.
  std::vector<Condition> conds = {Ready("Unknown", "Pending", "", 1, "2025-01-01T00:00:00Z")};
  EXPECT_TRUE(SetCond(conds, 1, "Ready", true, "Pending", "", kT0));
  EXPECT_EQ(conds[0].status, "True");
  EXPECT_EQ(conds[0].last_transition_time.text, "2026-01-01T00:00:00Z");
}

TEST(SetCond, LongMessagesAreCutAtACharacterBoundary) {
  // 300 KB of quoted user input, with the limit falling inside a
  // two-byte character: the cut leaves the character out.
  std::string long_message = "x";
  while (long_message.size() < 300'000) long_message += "\xc3\xa9";
  // An odd size confirms that the two-byte sequences follow the single leading byte, which fixes
  // where the limit lands.
  ASSERT_EQ(long_message.size() % 2, 1u);
  std::vector<Condition> conds;
  EXPECT_TRUE(SetCond(conds, 1, "Ready", false, "InvalidPolicy", long_message, kT0));
  ASSERT_EQ(conds.size(), 1u);
  // With one leading byte, each pair starts at an odd offset; the last byte allowed, at offset
  // 32767, is the first half of a pair, so the cut keeps 32767 bytes.
  EXPECT_EQ(conds[0].message.size(), kMaxConditionMessageBytes - 1);
  EXPECT_EQ(conds[0].message, long_message.substr(0, kMaxConditionMessageBytes - 1));
  // Setting the same long message again is a no-op; a message at the limit stays whole.
  EXPECT_FALSE(SetCond(conds, 1, "Ready", false, "InvalidPolicy", long_message, kT0));
  // Exactly kMaxConditionMessageBytes one-byte characters fit, so this message is kept whole.
  const std::string at_limit(kMaxConditionMessageBytes, 'y');
  EXPECT_TRUE(SetCond(conds, 1, "Ready", false, "InvalidPolicy", at_limit, kT0));
  EXPECT_EQ(conds[0].message, at_limit);
}

}  // namespace
}  // namespace api::v1alpha1
