/*
 * Builds and presents a component's build record. NewWithRecord fills an Info from injected
 * strings, the toolchain, the platform and an optional version-control record, and New passes it
 * the embedded record. The Info then renders itself as a short string, compact JSON, an HTTP
 * answer for GET and HEAD, or ConfigMap data.
 */
#include "operator/buildinfo/buildinfo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/strings.h"

namespace op::buildinfo {

std::string ShortCommit(std::string_view commit) {
  // A dash within the first 12 characters keeps the commit whole, as with "v0.1-3-gabcdef012345".
  // "0123456789ab-dirty" becomes "0123456789ab" because its dash sits at index 12.
  if (commit.size() > 12 && commit.substr(0, 12).find('-') == std::string_view::npos) {
    return std::string(commit.substr(0, 12));
  }
  return std::string(commit);
}

std::string Info::String() const {
  if (commit.empty()) return version;
  return version + " (" + ShortCommit(commit) + ")";
}

std::string Info::JoinedTags() const {
  std::string out;
  // A comma goes before every tag after the first, so no tags give "" and there is never a
  // trailing comma.
  for (const std::string& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

std::string Info::Json() const {
  // ordered_json keeps insertion order, so keys come out exactly in the order assigned below. The
  // dump is compact, with no added whitespace.
  nlohmann::ordered_json j;
  j["component"] = component;
  j["version"] = version;
  if (!commit.empty()) j["commit"] = commit;
  if (!build_date.empty()) j["buildDate"] = build_date;
  j["goVersion"] = go_version;
  j["platform"] = platform;
  if (!tags.empty()) j["tags"] = tags;
  // Replacement of invalid UTF-8 keeps the handler from ever failing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HttpAnswer Info::Serve(std::string_view method) const {
  HttpAnswer a;
  // The method is compared case-sensitively, so "get" is refused with 405.
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.headers = {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}};
    a.body = "method not allowed";
    return a;
  }
  a.status = 200;
  a.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  a.body = Json() + "\n";
  return a;
}

std::map<std::string, std::string> Info::ConfigMapData(std::string_view pod,
                                                       std::string_view updated_at) const {
  // Unlike Json, every key is always present, empty values included, giving a fixed set of nine
  // keys.
  return {
      {"component", component},
      {"version", version},
      {"commit", commit},
      {"buildDate", build_date},
      {"goVersion", go_version},
      {"platform", platform},
      {"tags", JoinedTags()},
      {"pod", std::string(pod)},
      {"updatedAt", std::string(updated_at)},
  };
}

Info NewWithRecord(std::string_view component, std::string_view version, std::string_view commit,
                   std::string_view build_date, const std::vector<Setting>* record) {
  Info info;
  info.component = std::string(component);
  info.version = version.empty() ? "dev" : std::string(version);
  info.commit = std::string(commit);
  info.build_date = std::string(build_date);
  info.go_version = ToolchainVersion();
  info.platform = Platform();
  // Record values only fill fields the caller left empty, so injected commit and date win.
  if (record != nullptr) {
    bool dirty = false;
    for (const Setting& s : *record) {
      if (s.key == "vcs.time") {
        if (info.build_date.empty()) info.build_date = s.value;
      } else if (s.key == "vcs.revision") {
        if (info.commit.empty()) info.commit = s.value;
      } else if (s.key == "vcs.modified") {
        // Any "vcs.modified" setting equal to "true" marks the tree dirty, even if another setting
        // says otherwise.
        dirty = dirty || s.value == "true";
      } else if (s.key == "-tags") {
        for (std::string& tag : support::SplitCommaList(s.value)) info.tags.push_back(std::move(tag));
      }
    }
    // This tests the injected commit parameter, not info.commit, so "-dirty" is appended only to a
    // revision taken from the record.
    if (dirty && commit.empty() && !info.commit.empty()) info.commit += "-dirty";
  }
  // Tags are sorted whether or not a record was given.
  std::sort(info.tags.begin(), info.tags.end());
  return info;
}

Info New(std::string_view component, std::string_view version, std::string_view commit,
         std::string_view build_date) {
  return NewWithRecord(component, version, commit, build_date, EmbeddedBuildRecord());
}

std::string ToolchainVersion() {
#if defined(__clang__)
  std::string v = std::string("clang++ ") + __clang_version__;
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

// The OS and the architecture are each chosen from compiler macros, with "unknown" for anything
// not listed.
std::string Platform() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

}  // namespace op::buildinfo
