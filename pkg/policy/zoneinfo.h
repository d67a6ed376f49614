// File: zoneinfo.h
//
// The IANA time-zone database the operator carries in its binary. Zones are
// looked up by their exact IANA name among the zones and links of the embedded
// release and served to abseil's time-zone library from memory, so results do
// not depend on the zone files of the host (which may be missing, older or
// newer) and a name can never reach the file system.
//
//   Result<absl::TimeZone> tz = zoneinfo::Load("Europe/Berlin");
//   absl::TimeZone::CivilInfo ci = tz->At(absl::Now());
//
// Loaded zones are cached by abseil and may be shared between threads.
#pragma once

#include <absl/time/time.h>

#include <span>
#include <string_view>

#include "pkg/policy/zoneinfo_data.h"
#include "support/result.h"

namespace policy::zoneinfo {

// The release of the embedded database, e.g. "2025b".
std::string_view Version();

// Every embedded zone and link, sorted by name.
std::span<const zoneinfo_data::ZoneEntry> Zones();

// The compiled zone file of an IANA name; empty when the name is unknown.
std::string_view Find(std::string_view name);

// Loads a zone by its exact IANA name; fails with "unknown time zone (IANA
// database <version>)" for a name the database does not hold (host files such
// as "localtime", paths and abseil's own "Fixed/..." names included).
support::Result<absl::TimeZone> Load(std::string_view name);

}  // namespace policy::zoneinfo
