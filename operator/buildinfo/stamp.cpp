// The strings the build injects (see cmake/buildinfo.cmake). Only this file
// sees them, so a new commit recompiles one file.
#include "buildinfo_stamp.h"
#include "operator/buildinfo/buildinfo.h"

#ifndef TAVRIN_BUILD_VERSION
#define TAVRIN_BUILD_VERSION ""
#endif

namespace op::buildinfo {

std::string_view BuildVersion() { return TAVRIN_BUILD_VERSION; }
std::string_view BuildCommit() { return TAVRIN_BUILD_COMMIT; }
std::string_view BuildDate() { return TAVRIN_BUILD_DATE; }

const std::vector<Setting>* EmbeddedBuildRecord() {
#if TAVRIN_VCS_AVAILABLE
  static const std::vector<Setting> record = {
      {"vcs.revision", TAVRIN_VCS_REVISION},
      {"vcs.time", TAVRIN_VCS_TIME},
      {"vcs.modified", TAVRIN_VCS_MODIFIED},
  };
  return &record;
#else
  return nullptr;
#endif
}

}  // namespace op::buildinfo
