#include "pkg/policy/zoneinfo.h"

#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace policy::zoneinfo {
namespace {

namespace cctz = absl::time_internal::cctz;

// Reads one embedded zone file as abseil reads a file: fread and fseek.
class EmbeddedSource final : public cctz::ZoneInfoSource {
 public:
  explicit EmbeddedSource(std::string_view data) : data_(data) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }

  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) {
      pos_ = data_.size();
      return -1;
    }
    pos_ += offset;
    return 0;
  }

  std::string Version() const override { return std::string(zoneinfo_data::Version()); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The zone source of every abseil time zone in the process: the embedded
// database only. The fallback, which reads the host's files, is never called.
std::unique_ptr<cctz::ZoneInfoSource> EmbeddedZoneSource(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& /*host_files*/) {
  const std::string_view data = Find(name);
  if (data.empty()) return nullptr;
  return std::make_unique<EmbeddedSource>(data);
}

}  // namespace

std::string_view Version() { return zoneinfo_data::Version(); }

std::span<const zoneinfo_data::ZoneEntry> Zones() { return zoneinfo_data::Zones(); }

std::string_view Find(std::string_view name) {
  const auto zones = zoneinfo_data::Zones();
  const auto it = std::lower_bound(zones.begin(), zones.end(), name,
                                   [](const zoneinfo_data::ZoneEntry& z, std::string_view n) { return z.name < n; });
  if (it == zones.end() || it->name != name) return {};
  return it->data;
}

support::Result<absl::TimeZone> Load(std::string_view name) {
  // Only names of the table reach abseil, whose cache of loaded zones thus
  // holds at most one entry per embedded zone.
  absl::TimeZone tz;
  if (Find(name).empty() || !absl::LoadTimeZone(std::string(name), &tz)) {
    return support::Error("unknown time zone (IANA database " + std::string(Version()) + ")");
  }
  return tz;
}

}  // namespace policy::zoneinfo

// abseil's documented hook for where zone data comes from; this definition
// replaces the library's default, which reads the host's zone files.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = policy::zoneinfo::EmbeddedZoneSource;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl
