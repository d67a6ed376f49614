/*
 * Checks the JSON form of ExternalInput: that empty members are omitted, that every member
 * survives a round trip through DecodeExternalInput, and that decoding reports malformed input as
 * error values while normalising offsets to UTC.
 */
#include "pkg/policy/external.h"

#include <gtest/gtest.h>

namespace policy {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// 1714557600 seconds is 2024-05-01T10:00:00Z. Only the four fixed request members appear, along
// with an empty labels object and the time.
TEST(ExternalInput, JsonOmitsEmptyMembers) {
  ExternalInput in;
  in.request = {.namespace_name = "team-a", .agent = "bot", .server = "github", .tool = "create_issue"};
  in.time = system_clock::time_point(seconds(1714557600));
  const json j = in;
  EXPECT_EQ(j, json::parse(R"({"request":{"namespace":"team-a","agent":"bot","server":"github",
      "tool":"create_issue"},"labels":{},"time":"2024-05-01T10:00:00Z"})"));
}

TEST(ExternalInput, RoundTripsEveryMember) {
  ExternalInput in;
  in.request = {.namespace_name = "n", .agent = "a", .session = "s", .user = "u", .server = "srv",
                .tool = "t", .args = {{"amount", json(12.5)}, {"path", json("/tmp")}},
                .groups = {"g"}, .scopes = {"repo:read"}, .session_taints = {"pii"},
                .sinks = {"web"}, .at = system_clock::time_point(seconds(1714557600)) +
                                        std::chrono::milliseconds(250)};
  in.labels = {.taints = {"x"}, .sinks = {"y"}, .clear_taints = {"z"}};
  in.policy = "p";
  in.policy_namespace = "ns";
  in.time = system_clock::time_point(seconds(1714557601));
  const json j = in;
  // Adding 250 ms gives the fraction 250000000 ns, which FormatTime shortens to ".25".
  EXPECT_EQ(j["request"]["at"], "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(j["request"]["sessionTaints"], json::array({"pii"}));
  EXPECT_EQ(j["labels"]["clearTaints"], json::array({"z"}));
  EXPECT_EQ(j["policyNamespace"], "ns");

  auto back = DecodeExternalInput(j);
  ASSERT_TRUE(back) << back.error().message;
  // Re-encoding the decoded value must reproduce j exactly, so no member is lost or reshaped.
  EXPECT_EQ(json(*back), j);
}

TEST(ExternalInput, DecodeErrorsAreValues) {
  EXPECT_FALSE(DecodeExternalInput(json::array()));
  EXPECT_FALSE(DecodeExternalInput(json::parse(R"({"request":{"agent":5}})")));
  auto bad_time = DecodeExternalInput(json::parse(R"({"time":"yesterday"})"));
  ASSERT_FALSE(bad_time);
  EXPECT_NE(bad_time.error().message.find("yesterday"), std::string::npos);
  // The +02:00 offset is subtracted on decoding, so 12:00 local time becomes 10:00 UTC.
  auto offset = DecodeExternalInput(json::parse(R"({"time":"2024-05-01T12:00:00+02:00"})"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatTime(offset->time), "2024-05-01T10:00:00Z");
}

}  // namespace
}  // namespace policy
