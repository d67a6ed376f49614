// File: buildinfo.h
//
// The build record every component of the platform describes itself with:
// component, release version, source revision, build date, toolchain,
// platform and build tags. The operator publishes it as the
// `tavrin_build_info` gauge, as JSON at "/version" on the metrics server and
// as the ConfigMap `tavrin-operator-info` (publisher.h).
//
//   op::buildinfo::Info info = op::buildinfo::New("operator", op::buildinfo::BuildVersion(),
//                                                 op::buildinfo::BuildCommit(),
//                                                 op::buildinfo::BuildDate());
//   info.String();   // "v0.1.0 (0123456789ab)"
//   info.Serve("GET").body;  // {"component":"operator","version":"v0.1.0",...}
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace op::buildinfo {

// One setting of a build's version-control record ("vcs.revision",
// "vcs.time", "vcs.modified", "-tags").
struct Setting {
  std::string key;
  std::string value;
};

// An HTTP answer, independent of the server library.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Info {
  std::string component;
  std::string version;
  std::string commit;      // omitted from JSON when empty
  std::string build_date;  // RFC 3339; omitted from JSON when empty
  std::string go_version;  // the toolchain that built the program, "g++ 12.2.0"
  std::string platform;    // "linux/amd64"
  std::vector<std::string> tags;  // sorted; omitted from JSON when empty

  // The version alone when there is no commit, else "VERSION (SHORTCOMMIT)".
  std::string String() const;
  // One JSON object: component, version, commit, buildDate, goVersion,
  // platform, tags.
  std::string Json() const;
  // The "/version" handler: GET and HEAD answer 200 with the JSON record
  // (the server drops the body of HEAD); other methods 405.
  HttpAnswer Serve(std::string_view method) const;
  // The data of the ConfigMap `tavrin-operator-info`: every key present,
  // empty values included.
  std::map<std::string, std::string> ConfigMapData(std::string_view pod,
                                                   std::string_view updated_at) const;
  // The tags joined with ",".
  std::string JoinedTags() const;
};

// The record of this program: the given strings ("dev" for an empty
// version), the toolchain and platform, completed from the program's
// embedded version-control record.
Info New(std::string_view component, std::string_view version, std::string_view commit,
         std::string_view build_date);

// The same with an explicit version-control record (`record` null: none
// available).
Info NewWithRecord(std::string_view component, std::string_view version, std::string_view commit,
                   std::string_view build_date, const std::vector<Setting>* record);

// The first 12 characters of a commit longer than 12 whose first 12 contain
// no "-"; otherwise the commit unchanged.
std::string ShortCommit(std::string_view commit);

// The three strings injected by the build (empty when the build gave none).
std::string_view BuildVersion();
std::string_view BuildCommit();
std::string_view BuildDate();
// The version-control record captured by the build (null when the source was
// not a repository checkout).
const std::vector<Setting>* EmbeddedBuildRecord();

// "g++ 12.2.0", "clang++ 14.0.6": the compiler that built this file.
std::string ToolchainVersion();
// "linux/amd64", "linux/arm64".
std::string Platform();

}  // namespace op::buildinfo
