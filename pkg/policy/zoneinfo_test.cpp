#include "pkg/policy/zoneinfo.h"

#include <absl/time/internal/cctz/include/cctz/time_zone.h>
#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace policy {
namespace {

namespace fs = std::filesystem;
namespace cctz = absl::time_internal::cctz;

// A temporary zone folder that abseil's default source would read: TZDIR
// points at it while the fixture lives.
class HostZoneFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zones-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* old = std::getenv("TZDIR")) old_tzdir_ = old;
    setenv("TZDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tzdir_) {
      setenv("TZDIR", old_tzdir_->c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, std::string_view data) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  fs::path dir_;
  std::optional<std::string> old_tzdir_;
};

int OffsetAt(const absl::TimeZone& tz, int year, int month, int day) {
  return tz.At(absl::FromCivil(absl::CivilSecond(year, month, day, 12, 0, 0), absl::UTCTimeZone())).offset;
}

// The host's folder holds Tokyo's rules under other names; none of them may
// be used, through our lookup or through abseil directly.
TEST_F(HostZoneFolder, HostFilesAreNeverRead) {
  const std::string_view tokyo = zoneinfo::Find("Asia/Tokyo");
  ASSERT_FALSE(tokyo.empty());
  for (const char* name : {"Host/Only", "Europe/Lisbon", "localtime", "posixrules", "Factory"}) {
    Write(name, tokyo);
  }
  for (const char* name : {"Host/Only", "localtime", "posixrules", "Factory"}) {
    SCOPED_TRACE(name);
    auto tz = zoneinfo::Load(name);
    ASSERT_FALSE(tz);
    EXPECT_EQ(tz.error().message, "unknown time zone (IANA database " + std::string(zoneinfo::Version()) + ")");
    // (abseil answers "localtime" itself, with the zone TZ names, else UTC.)
    absl::TimeZone direct;
    if (std::string_view(name) != "localtime") {
      EXPECT_FALSE(absl::LoadTimeZone(name, &direct));
    }
  }
  auto lisbon = zoneinfo::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon) << lisbon.error().message;
  EXPECT_EQ(OffsetAt(*lisbon, 2024, 1, 15), 0);
  EXPECT_EQ(OffsetAt(*lisbon, 2024, 7, 1), 3600);
  absl::TimeZone direct;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Lisbon", &direct));
  EXPECT_EQ(OffsetAt(direct, 2024, 7, 1), 3600);
  // The version abseil reports comes from the embedded source.
  EXPECT_EQ(cctz::time_zone(*lisbon).version(), zoneinfo::Version());

  // abseil's zone source, asked directly (no cache in between): the embedded
  // bytes, and never its fallback to the host's files.
  bool fallback_called = false;
  const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)> fallback =
      [&](const std::string&) {
        fallback_called = true;
        return std::unique_ptr<cctz::ZoneInfoSource>();
      };
  auto source = absl::time_internal::cctz_extension::zone_info_source_factory("Europe/Lisbon", fallback);
  ASSERT_NE(source, nullptr);
  std::string bytes(1 << 16, '\0');
  bytes.resize(source->Read(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, zoneinfo::Find("Europe/Lisbon"));
  EXPECT_EQ(source->Version(), zoneinfo::Version());
  for (const char* name : {"Host/Only", "localtime", "/etc/localtime", "file:Europe/Lisbon", "../Europe/Lisbon"}) {
    EXPECT_EQ(absl::time_internal::cctz_extension::zone_info_source_factory(name, fallback), nullptr) << name;
  }
  EXPECT_FALSE(fallback_called);
}

// With an empty zone folder every name of the embedded database still loads.
TEST_F(HostZoneFolder, EveryEmbeddedZoneLoads) {
  EXPECT_TRUE(std::regex_match(std::string(zoneinfo::Version()), std::regex("[0-9]{4}[a-z]")))
      << zoneinfo::Version();
  const auto zones = zoneinfo::Zones();
  ASSERT_GT(zones.size(), 400u);
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end(),
                               [](const auto& a, const auto& b) { return a.name == b.name; }),
            zones.end());
  for (const auto& z : zones) {
    SCOPED_TRACE(z.name);
    EXPECT_TRUE(z.data.starts_with("TZif"));
    auto tz = zoneinfo::Load(z.name);
    ASSERT_TRUE(tz) << tz.error().message;
    if (z.name != "UTC") {  // abseil's UTC is built in
      EXPECT_EQ(cctz::time_zone(*tz).version(), zoneinfo::Version());
    }
  }
  // Zones, backward links and the Etc zones are there; files that are not
  // zones are not.
  for (const char* name : {"Europe/Berlin", "Asia/Kolkata", "Asia/Calcutta", "US/Eastern", "Etc/GMT+5", "UTC"}) {
    EXPECT_FALSE(zoneinfo::Find(name).empty()) << name;
  }
  for (const char* name : {"Factory", "localtime", "posixrules", "posix/Europe/Berlin", "right/UTC",
                           "zone.tab", "tzdata.zi", "leapseconds", ""}) {
    EXPECT_TRUE(zoneinfo::Find(name).empty()) << name;
  }
  EXPECT_EQ(zoneinfo::Find("Asia/Calcutta"), zoneinfo::Find("Asia/Kolkata"));  // a link shares its data

  auto berlin = zoneinfo::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(OffsetAt(*berlin, 2024, 1, 15), 3600);
  EXPECT_EQ(OffsetAt(*berlin, 2024, 7, 1), 7200);
  auto new_york = zoneinfo::Load("America/New_York");
  ASSERT_TRUE(new_york);
  EXPECT_EQ(OffsetAt(*new_york, 2024, 7, 1), -4 * 3600);
}

}  // namespace
}  // namespace policy
