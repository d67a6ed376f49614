/*
 * Tests commit shortening, the "dev" default, how a version-control record completes an Info, and
 * the JSON, HTTP and ConfigMap renderings.
 */
#include "operator/buildinfo/buildinfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace op::buildinfo {
namespace {

// The cases cover the length boundary (12 kept, 13 cut) and a dash inside versus after the first
// 12 characters.
TEST(ShortCommit, ShortensOnlyLongCommitsWithoutDashInPrefix) {
  struct Case {
    std::string_view commit;
    std::string_view want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", "0123456789ab"},
      {"0123456789abc", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},  // exactly 12: unchanged
      {"abc", "abc"},
      {"", ""},
      {"v0.1-3-gabcdef012345", "v0.1-3-gabcdef012345"},  // "-" among the first 12
      {"0123456789ab-dirty", "0123456789ab"},           // "-" only after 12
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    EXPECT_EQ(ShortCommit(c.commit), c.want);
  }
}

TEST(Info, StringIsVersionAndShortCommit) {
  Info info = NewWithRecord("operator", "v0.1.0", "", "", nullptr);
  EXPECT_EQ(info.String(), "v0.1.0");
  info.commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(info.String(), "v0.1.0 (0123456789ab)");
}

TEST(New, EmptyVersionIsDev) {
  EXPECT_EQ(NewWithRecord("operator", "", "", "", nullptr).version, "dev");
  EXPECT_EQ(NewWithRecord("operator", "v0.1.0", "", "", nullptr).version, "v0.1.0");
}

TEST(New, RecordFillsOnlyWhatTheBuildDidNotInject) {
  const std::vector<Setting> record = {
      {"vcs.revision", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"vcs.time", "2026-01-02T15:04:05Z"},
      {"vcs.modified", "true"},
      {"-tags", " netgo, ,osusergo,"},
  };
  // Both cases share the record's tags " netgo, ,osusergo,", which must come out trimmed, without
  // the blank entries, and sorted.
  struct Case {
    std::string_view name;
    std::string_view commit, date;
    std::string want_commit, want_date;
  } cases[] = {
      {"nothing injected: record fills, dirty marked", "", "",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-dirty", "2026-01-02T15:04:05Z"},
      {"injected values win and are never marked dirty", "bbbb", "2025-01-01T00:00:00Z", "bbbb",
       "2025-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = NewWithRecord("operator", "v0.1.0", c.commit, c.date, &record);
    EXPECT_EQ(info.commit, c.want_commit);
    EXPECT_EQ(info.build_date, c.want_date);
    EXPECT_EQ(info.tags, (std::vector<std::string>{"netgo", "osusergo"}));
  }
}

// A "false" vcs.modified leaves the revision unmarked, and "z,a" is sorted to "a,z".
TEST(New, CleanTreeIsNotDirtyAndTagsAreSorted) {
  const std::vector<Setting> record = {
      {"vcs.modified", "false"}, {"vcs.revision", "cccc"}, {"-tags", "z,a"}};
  Info info = NewWithRecord("operator", "v0.1.0", "", "", &record);
  EXPECT_EQ(info.commit, "cccc");
  EXPECT_EQ(info.tags, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(info.JoinedTags(), "a,z");
}

TEST(New, DescribesToolchainAndPlatform) {
  Info info = New("operator", "v0.1.0", "", "");
  EXPECT_EQ(info.component, "operator");
  EXPECT_FALSE(info.go_version.empty());
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(info.go_version, std::string("g++ ") + __VERSION__);
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.platform, "linux/amd64");
#endif
}

TEST(Info, JsonOmitsEmptyOptionalFieldsAndKeepsOrder) {
  Info info = NewWithRecord("operator", "v0.1.0", "", "", nullptr);
  info.go_version = "g++ 12.2.0";
  info.platform = "linux/amd64";
  EXPECT_EQ(info.Json(),
            R"({"component":"operator","version":"v0.1.0","goVersion":"g++ 12.2.0",)"
            R"("platform":"linux/amd64"})");
  info.commit = "abc";
  info.build_date = "2026-01-02T15:04:05Z";
  info.tags = {"a", "b"};
  EXPECT_EQ(info.Json(),
            R"({"component":"operator","version":"v0.1.0","commit":"abc",)"
            R"("buildDate":"2026-01-02T15:04:05Z","goVersion":"g++ 12.2.0",)"
            R"("platform":"linux/amd64","tags":["a","b"]})");
}

// A missing header returns "<absent>", so the equality checks fail with a readable value.
std::string Header(const HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(Info, ServesGetAndHeadAndRefusesOtherMethods) {
  const Info info = NewWithRecord("operator", "v0.1.0", "abc", "", nullptr);
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpAnswer a = info.Serve(method);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Header(a, "Content-Type"), "application/json");
    EXPECT_EQ(Header(a, "Cache-Control"), "no-store");
    // Parsing with exceptions off yields a discarded value for invalid JSON, which the next
    // assertion catches.
    nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    EXPECT_EQ(body["version"], "v0.1.0");
    EXPECT_EQ(body["commit"], "abc");
  }
  // Lowercase "get" checks that the method match is case-sensitive.
  for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    HttpAnswer a = info.Serve(method);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(Header(a, "Allow"), "GET, HEAD");
    EXPECT_EQ(a.body, "method not allowed");
  }
}

// std::map iterates in key order, so the expected keys are listed alphabetically.
TEST(Info, ConfigMapDataHasEveryKeyEvenWhenEmpty) {
  Info info = NewWithRecord("operator", "v0.1.0", "", "", nullptr);
  auto data = info.ConfigMapData("", "2026-01-02T15:04:05Z");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildDate", "commit", "component", "goVersion",
                                            "platform", "pod", "tags", "updatedAt", "version"}));
  EXPECT_EQ(data["component"], "operator");
  EXPECT_EQ(data["commit"], "");
  EXPECT_EQ(data["updatedAt"], "2026-01-02T15:04:05Z");
}

}  // namespace
}  // namespace op::buildinfo
