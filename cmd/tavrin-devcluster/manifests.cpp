/*
 * Turns a manifest file, or a folder of manifests, into a flat list of JSON objects. ReadManifests
 * gathers the file paths, sorting them when it walks a folder, reads each file whole and hands the
 * text to ParseYamlDocuments. ParseYamlDocuments loads every YAML document, converts it to JSON
 * and expands List documents. Any failure discards everything read so far and returns one error.
 */
#include "cmd/tavrin-devcluster/manifests.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/yaml.h"

namespace devcluster_cmd {

using Json = nlohmann::json;

support::Result<std::vector<Json>> ParseYamlDocuments(std::string_view text) {
  auto nodes = support::yaml::LoadAll(text);
  if (!nodes) return support::Fail("parse YAML: " + nodes.error().message);
  std::vector<Json> out;
  for (const auto& n : *nodes) {
    ASSIGN_OR_RETURN(Json doc, support::yaml::ToJson(n));
    // Null documents, such as an empty document between two "---" separators, are skipped.
    if (doc.is_null()) continue;
    if (!doc.is_object()) return support::Fail("a manifest document must be a mapping");
    // Only one level is expanded: each item is added as it is, without checking that it is an
    // object, and a List nested inside items stays as it is.
    if (doc.value("kind", "") == "List" && doc.contains("items") && doc["items"].is_array()) {
      for (auto& item : doc["items"]) out.push_back(std::move(item));
      continue;
    }
    out.push_back(std::move(doc));
  }
  return out;
}

support::Result<std::vector<Json>> ReadManifests(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // An iteration error ends the walk and is reported after the loop. Entries that are not regular
  // files are skipped, and sorting gives the same order on every run.
  if (fs::is_directory(path, ec)) {
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string ext = it->path().extension().string();
      if (ext == ".yaml" || ext == ".yml" || ext == ".json") files.push_back(it->path());
    }
    if (ec) return support::Fail("read folder " + path + ": " + ec.message());
    std::sort(files.begin(), files.end());
  } else if (fs::exists(path, ec)) {
    files.push_back(path);
  } else {
    return support::Fail("manifest path " + path + " does not exist");
  }
  std::vector<Json> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return support::Fail("open " + f.string() + " failed");
    std::stringstream ss;
    ss << in.rdbuf();
    auto docs = ParseYamlDocuments(ss.str());
    // The error is prefixed with the file path, so the message names the file that failed.
    if (!docs) return support::Wrap(docs.error(), f.string());
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace devcluster_cmd
