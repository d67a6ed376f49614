#include "cmd/tavrin-devcluster/manifests.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devcluster_cmd {
namespace {

using Json = nlohmann::json;

bool IsNullWord(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> BoolWord(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<Json> NumberWord(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  bool digits_only = std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    std::int64_t v = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return Json(v);
    return std::nullopt;
  }
  // Decimal and exponent forms of YAML 1.2's core schema.
  bool seen_digit = false, seen_dot = false, seen_exp = false;
  for (std::size_t k = i; k < s.size(); ++k) {
    char c = s[k];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
    } else if (c == '.' && !seen_dot && !seen_exp) {
      seen_dot = true;
    } else if ((c == 'e' || c == 'E') && seen_digit && !seen_exp) {
      seen_exp = true;
      if (k + 1 < s.size() && (s[k + 1] == '+' || s[k + 1] == '-')) ++k;
      if (k + 1 >= s.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!seen_digit) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return Json(d);
}

support::Result<Json> ToJson(const YAML::Node& node, int depth) {
  if (depth > 200) return support::Fail("YAML nesting too deep");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(s);
      if (tag == "tag:yaml.org,2002:null") return Json(nullptr);
      if (IsNullWord(s)) return Json(nullptr);
      if (auto b = BoolWord(s)) return Json(*b);
      if (auto n = NumberWord(s)) return *n;
      return Json(s);
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) {
        ASSIGN_OR_RETURN(Json v, ToJson(item, depth + 1));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return support::Fail("YAML mapping keys must be scalars");
        ASSIGN_OR_RETURN(Json v, ToJson(kv.second, depth + 1));
        obj[kv.first.Scalar()] = std::move(v);
      }
      return obj;
    }
  }
  return Json(nullptr);
}

}  // namespace

support::Result<std::vector<Json>> ParseYamlDocuments(std::string_view text) {
  std::vector<YAML::Node> nodes;
  try {
    nodes = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return support::Fail(std::string("parse YAML: ") + e.what());
  }
  std::vector<Json> out;
  for (const auto& n : nodes) {
    ASSIGN_OR_RETURN(Json doc, ToJson(n, 0));
    if (doc.is_null()) continue;
    if (!doc.is_object()) return support::Fail("a manifest document must be a mapping");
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
    if (!docs) return support::Wrap(docs.error(), f.string());
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace devcluster_cmd
