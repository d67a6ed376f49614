/*
 * Builds the API server's discovery documents (version info, core versions, group list, single
 * group, resource lists and aggregated discovery) from a flat list of ResourceInfo. Versions
 * within a group are ordered by Before, which ranks GA over beta over alpha and newer over older;
 * groups are listed with built-in ones first in registration order, then custom ones by name.
 * GroupVersions, Groups and GroupEntry are shared by the documents, so every group entry has at
 * least one version and its first version is the preferred one. The core group appears only in
 * ApiVersions, resource lists and the core aggregated form.
 */
#include "devcluster/discovery.h"

#include <algorithm>
#include <set>

namespace devcluster {
namespace {

// Kubernetes version priority: GA before beta before alpha, higher major
// first; anything not of the form v<N>[(alpha|beta)<M>] sorts last by name.
struct VersionKey {
  // Lower stages sort first; stage 3 keeps the defaults and compares by text alone.
  int stage = 3;  // 0 GA, 1 beta, 2 alpha, 3 other
  int major = 0;
  int minor = 0;
  std::string text;
};

// Parses v<major>[beta|alpha<minor>]: "v1" gives (0,1,0), "v2beta3" gives (1,2,3); "v1beta",
// "v1gamma" and "apps" stay stage 3.
VersionKey KeyOf(std::string_view v) {
  VersionKey k;
  k.text = std::string(v);
  if (v.size() < 2 || v[0] != 'v' || v[1] < '0' || v[1] > '9') return k;
  std::size_t i = 1;
  int major = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && major < 100000) major = major * 10 + (v[i++] - '0');
  std::string_view rest = v.substr(i);
  int stage = 0;
  if (rest.starts_with("beta")) {
    stage = 1;
    rest.remove_prefix(4);
  } else if (rest.starts_with("alpha")) {
    stage = 2;
    rest.remove_prefix(5);
  } else if (!rest.empty()) {
    return k;
  }
  int minor = 0;
  if (stage != 0) {
    if (rest.empty()) return k;
    for (char c : rest) {
      // The same guard bounds minor; a minor with a non-digit, as in "v1beta1x", makes the whole
      // version stage 3.
      if (c < '0' || c > '9' || minor > 100000) return k;
      minor = minor * 10 + (c - '0');
    }
  }
  k.stage = stage;
  k.major = major;
  k.minor = minor;
  return k;
}

// Orders {"foo","v1alpha1","v1beta2","v2beta1","v1"} as v1, v2beta1, v1beta2, v1alpha1, foo:
// within a stage, higher major first, then higher minor.
bool Before(const std::string& a, const std::string& b) {
  // Keys are reparsed on every comparison rather than cached.
  VersionKey ka = KeyOf(a), kb = KeyOf(b);
  if (ka.stage != kb.stage) return ka.stage < kb.stage;
  if (ka.stage == 3) return ka.text < kb.text;
  if (ka.major != kb.major) return ka.major > kb.major;
  return ka.minor > kb.minor;
}

Json StringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Group "apps" and version "v1" give {"groupVersion":"apps/v1","version":"v1"}.
Json GroupVersionEntry(std::string_view group, const std::string& version) {
  return Json{{"groupVersion", std::string(group) + "/" + version}, {"version", version}};
}

}  // namespace

// minCompatibilityMinor is the server minor minus one, so kServerMinor must be decimal text for
// stoi: a minor of "10" gives "9"; the other fields are fixed values.
Json VersionInfo() {
  return Json{{"major", kServerMajor},
              {"minor", kServerMinor},
              {"emulationMajor", kServerMajor},
              {"emulationMinor", kServerMinor},
              {"minCompatibilityMajor", kServerMajor},
              {"minCompatibilityMinor", std::to_string(std::stoi(std::string(kServerMinor)) - 1)},
              {"gitVersion", kServerGitVersion},
              {"gitCommit", "0000000000000000000000000000000000000000"},
              {"gitTreeState", "clean"},
              {"buildDate", "2026-01-01T00:00:00Z"},
              {"goVersion", "go1.25.0"},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}};
}

// The core API lists only v1 and one address entry covering every client address.
Json ApiVersions(std::string_view server_address) {
  return Json{{"kind", "APIVersions"},
              {"versions", Json::array({"v1"})},
              {"serverAddressByClientCIDRs",
               Json::array({Json{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}})}};
}

// Versions are deduplicated by the set and ordered by Before; a group with no resources gives an
// empty list, and "" selects the core group.
std::vector<std::string> GroupVersions(const std::vector<ResourceInfo>& resources, std::string_view group) {
  std::set<std::string> seen;
  for (const auto& r : resources) {
    if (r.resource.group == group) seen.insert(r.resource.version);
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end(), Before);
  return out;
}

namespace {

// Keeps the first appearance order of named groups; the core group is excluded.
std::vector<std::string> Groups(const std::vector<ResourceInfo>& resources) {
  std::vector<std::string> groups;
  for (const auto& r : resources) {
    if (r.resource.group.empty()) continue;
    if (std::find(groups.begin(), groups.end(), r.resource.group) == groups.end()) groups.push_back(r.resource.group);
  }
  // Built-in groups first (as registered), then custom groups by name.
  std::stable_sort(groups.begin(), groups.end(), [&](const std::string& a, const std::string& b) {
    // A group counts as custom if its first resource in the list is marked custom.
    auto custom = [&](const std::string& g) {
      for (const auto& r : resources) {
        if (r.resource.group == g) return r.custom;
      }
      return false;
    };
    bool ca = custom(a), cb = custom(b);
    // Built-in groups compare equal to each other, so stable_sort leaves them in registration
    // order; custom groups sort by name after all of them.
    if (ca != cb) return !ca;
    return ca ? a < b : false;
  });
  return groups;
}

Json GroupEntry(const std::vector<ResourceInfo>& resources, const std::string& group) {
  Json versions = Json::array();
  std::vector<std::string> vs = GroupVersions(resources, group);
  for (const auto& v : vs) versions.push_back(GroupVersionEntry(group, v));
  // vs.front() is the preferred version; callers only pass groups that have resources, so vs is
  // never empty here.
  return Json{{"name", group}, {"versions", versions}, {"preferredVersion", GroupVersionEntry(group, vs.front())}};
}

}  // namespace

Json ApiGroupList(const std::vector<ResourceInfo>& resources) {
  Json groups = Json::array();
  for (const auto& g : Groups(resources)) groups.push_back(GroupEntry(resources, g));
  return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<Json> ApiGroup(const std::vector<ResourceInfo>& resources, std::string_view group) {
  // The core group and unknown groups both give nullopt, since core versions are served by
  // ApiVersions.
  if (group.empty() || GroupVersions(resources, group).empty()) return std::nullopt;
  Json g = GroupEntry(resources, std::string(group));
  g["kind"] = "APIGroup";
  g["apiVersion"] = "v1";
  return g;
}

std::optional<Json> ApiResourceList(const std::vector<ResourceInfo>& resources, std::string_view group,
                                    std::string_view version) {
  Json list = Json::array();
  // any distinguishes an unknown group/version, which gives nullopt, from a known one.
  bool any = false;
  for (const auto& r : resources) {
    if (r.resource.group != group || r.resource.version != version) continue;
    any = true;
    Json e{{"name", r.resource.resource},
           {"singularName", r.singular},
           {"namespaced", r.resource.namespaced},
           {"kind", r.resource.kind},
           {"verbs", StringArray(r.verbs)}};
    if (!r.short_names.empty()) e["shortNames"] = StringArray(r.short_names);
    if (!r.categories.empty()) e["categories"] = StringArray(r.categories);
    list.push_back(std::move(e));
    // A status subresource follows its resource as its own entry, e.g. "sandboxes/status", with an
    // empty singular name and get, patch and update verbs.
    if (r.has_status) {
      list.push_back(Json{{"name", r.resource.resource + "/status"},
                          {"singularName", ""},
                          {"namespaced", r.resource.namespaced},
                          {"kind", r.resource.kind},
                          {"verbs", Json::array({"get", "patch", "update"})}});
    }
  }
  if (!any) return std::nullopt;
  // The core group's groupVersion is the bare version ("v1"); other groups join with a slash
  // ("apps/v1").
  const std::string gv = group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
  return Json{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", list}};
}

// With core set, the list holds only the unnamed core group; otherwise it holds every named group
// in Groups order, each with its versions in Before order.
Json AggregatedDiscovery(const std::vector<ResourceInfo>& resources, bool core, std::string_view api_version) {
  std::vector<std::string> groups;
  if (core) {
    groups.push_back("");
  } else {
    groups = Groups(resources);
  }
  Json items = Json::array();
  for (const auto& g : groups) {
    Json versions = Json::array();
    for (const auto& v : GroupVersions(resources, g)) {
      Json rs = Json::array();
      for (const auto& r : resources) {
        if (r.resource.group != g || r.resource.version != v) continue;
        // The same responseKind is reused for the resource and its status subresource.
        Json kind{{"group", g}, {"version", v}, {"kind", r.resource.kind}};
        Json e{{"resource", r.resource.resource},
               {"responseKind", kind},
               {"scope", r.resource.namespaced ? "Namespaced" : "Cluster"},
               {"singularResource", r.singular},
               {"verbs", StringArray(r.verbs)}};
        if (!r.short_names.empty()) e["shortNames"] = StringArray(r.short_names);
        if (!r.categories.empty()) e["categories"] = StringArray(r.categories);
        if (r.has_status) {
          e["subresources"] = Json::array({Json{{"subresource", "status"},
                                                {"responseKind", kind},
                                                {"verbs", Json::array({"get", "patch", "update"})}}});
        }
        rs.push_back(std::move(e));
      }
      versions.push_back(Json{{"version", v}, {"resources", rs}, {"freshness", "Current"}});
    }
    // The core group's item carries no name; every item has a null creationTimestamp.
    Json meta = Json{{"creationTimestamp", nullptr}};
    if (!g.empty()) meta["name"] = g;
    items.push_back(Json{{"metadata", meta}, {"versions", versions}});
  }
  return Json{{"kind", "APIGroupDiscoveryList"},
              {"apiVersion", api_version},
              {"metadata", Json::object()},
              {"items", items}};
}

}  // namespace devcluster
