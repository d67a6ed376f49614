/*
 * Builds the OpenAPI documents from the resource registry: one OpenAPI 3 document per
 * group-version and a single Swagger 2 document. Each kind contributes a schema named by
 * DefinitionName and built by KindSchema. AddPaths adds collection, item and status paths whose
 * operations follow the resource's verbs. OpenApiV3Root needs a hash for each document key, which
 * callers can compute by passing each document's text to DocumentHash. The v2 document carries
 * only a patch operation per item path.
 */
#include "devcluster/openapi.h"

#include <openssl/evp.h>

#include "devcluster/discovery.h"

namespace devcluster {
namespace {

// Built-in groups and the package path of their definitions.
std::string BuiltinPackage(const std::string& group) {
  // The core group is empty and apiextensions has its own package. Other groups use their first
  // label: "rbac.authorization.k8s.io" becomes "io.k8s.api.rbac".
  if (group.empty()) return "io.k8s.api.core";
  if (group == "apiextensions.k8s.io") return "io.k8s.apiextensions-apiserver.pkg.apis.apiextensions";
  std::string first = group.substr(0, group.find('.'));
  return "io.k8s.api." + first;
}

// Splits on dots and joins the parts in reverse: "example.com" becomes "com.example". An empty
// group stays empty.
std::string ReverseGroup(const std::string& group) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = group.find('.', start);
    parts.push_back(group.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += ".";
    out += *it;
  }
  return out;
}

Json Gvk(const ResourceInfo& r) {
  return Json{{"group", r.resource.group}, {"version", r.resource.version}, {"kind", r.resource.kind}};
}

// The core group is served under /api ("/api/v1"), and other groups under /apis ("/apis/apps/v1").
std::string BasePath(const ResourceInfo& r) {
  return r.resource.group.empty() ? "/api/" + r.resource.version
                                  : "/apis/" + r.resource.group + "/" + r.resource.version;
}

Json QueryParam(const char* name, const char* description) {
  return Json{{"name", name},
              {"in", "query"},
              {"description", description},
              {"schema", Json{{"type", "string"}, {"uniqueItems", true}}}};
}

Json WriteParams() {
  return Json::array({QueryParam("dryRun", "When present, indicates that modifications should not be persisted."),
                      QueryParam("fieldManager", "fieldManager is a name associated with the actor or entity "
                                                 "that is making these changes."),
                      QueryParam("fieldValidation", "fieldValidation instructs the server on how to handle objects "
                                                    "in the request containing unknown or duplicate fields.")});
}

Json PathParam(const char* name) {
  return Json{{"name", name}, {"in", "path"}, {"required", true}, {"schema", Json{{"type", "string"}}}};
}

bool HasVerb(const ResourceInfo& r, std::string_view verb) {
  for (const auto& v : r.verbs) {
    if (v == verb) return true;
  }
  return false;
}

// The kind's schema: the CRD's structural schema for custom resources, an
// open object for built-in kinds.
Json KindSchema(const ResourceInfo& r) {
  // A custom kind with an object schema is copied, and anything else gets an open object. An empty
  // properties map is added only when properties is missing and preserve-unknown-fields is absent.
  // apiVersion, kind and metadata are then set, overwriting any CRD definitions, whenever
  // properties is an object.
  Json s;
  if (r.custom && r.schema.is_object()) {
    s = r.schema;
  } else {
    s = Json{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  }
  if (!s.contains("properties") || !s["properties"].is_object()) {
    if (!s.contains("x-kubernetes-preserve-unknown-fields")) s["properties"] = Json::object();
  }
  if (s.contains("properties") && s["properties"].is_object()) {
    s["properties"]["apiVersion"] = Json{{"type", "string"}};
    s["properties"]["kind"] = Json{{"type", "string"}};
    s["properties"]["metadata"] = Json{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  }
  s["x-kubernetes-group-version-kind"] = Json::array({Gvk(r)});
  return s;
}

Json Operation(const ResourceInfo& r, const std::string& action, const std::string& ref, bool write,
               const Json& request_types) {
  // operationId joins action and kind, such as "listConfigMap". Each request content type
  // references the same schema as the response.
  Json op{{"operationId", action + r.resource.kind},
          {"x-kubernetes-action", action},
          {"x-kubernetes-group-version-kind", Gvk(r)},
          {"responses",
           Json{{"200", Json{{"description", "OK"},
                             {"content", Json{{"application/json", Json{{"schema", Json{{"$ref", ref}}}}}}}}}}}};
  if (write) op["parameters"] = WriteParams();
  if (!request_types.empty()) {
    Json content = Json::object();
    for (const auto& t : request_types) content[t.get<std::string>()] = Json{{"schema", Json{{"$ref", ref}}}};
    op["requestBody"] = Json{{"content", content}, {"required", true}};
  }
  return op;
}

// Collection operations are list, post and deletecollection. Item operations are get, put, patch
// and delete, each included only when the resource has that verb. The status path always gets get,
// put and patch whenever the resource has status.
void AddPaths(const ResourceInfo& r, Json& paths, const std::string& ref) {
  const std::string base = BasePath(r);
  const std::string collection = r.resource.namespaced
                                     ? base + "/namespaces/{namespace}/" + r.resource.resource
                                     : base + "/" + r.resource.resource;
  const std::string item = collection + "/{name}";
  Json path_params = Json::array();
  if (r.resource.namespaced) path_params.push_back(PathParam("namespace"));

  Json coll{{"parameters", path_params}};
  if (HasVerb(r, "list")) coll["get"] = Operation(r, "list", ref, false, Json::array());
  if (HasVerb(r, "create")) coll["post"] = Operation(r, "post", ref, true, Json::array({"application/json"}));
  if (HasVerb(r, "deletecollection")) coll["delete"] = Operation(r, "deletecollection", ref, false, Json::array());
  paths[collection] = coll;

  Json item_params = path_params;
  item_params.push_back(PathParam("name"));
  Json it{{"parameters", item_params}};
  const Json patch_types = Json::array({"application/json-patch+json", "application/merge-patch+json"});
  if (HasVerb(r, "get")) it["get"] = Operation(r, "get", ref, false, Json::array());
  if (HasVerb(r, "update")) it["put"] = Operation(r, "put", ref, true, Json::array({"application/json"}));
  if (HasVerb(r, "patch")) it["patch"] = Operation(r, "patch", ref, true, patch_types);
  if (HasVerb(r, "delete")) it["delete"] = Operation(r, "delete", ref, false, Json::array());
  paths[item] = it;

  if (r.has_status) {
    Json st{{"parameters", item_params},
            {"get", Operation(r, "get", ref, false, Json::array())},
            {"put", Operation(r, "put", ref, true, Json::array({"application/json"}))},
            {"patch", Operation(r, "patch", ref, true, patch_types)}};
    paths[item + "/status"] = st;
  }
}

}  // namespace

std::string DefinitionName(const ResourceInfo& info) {
  const auto& r = info.resource;
  // A custom group "example.com" at v1 with kind Widget gives "com.example.v1.Widget". Built-in
  // apps/v1 Deployment gives "io.k8s.api.apps.v1.Deployment".
  if (info.custom) return ReverseGroup(r.group) + "." + r.version + "." + r.kind;
  return BuiltinPackage(r.group) + "." + r.version + "." + r.kind;
}

// Uppercase hex of the SHA-512 digest: 64 bytes give 128 characters. A digest failure returns "0".
std::string DocumentHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr) != 1) return "0";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len && i < 64; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::map<std::string, Json> OpenApiV3Documents(const std::vector<ResourceInfo>& resources) {
  std::map<std::string, Json> docs;
  for (const auto& r : resources) {
    // The key is the base path without its leading slash, such as "apis/apps/v1". try_emplace
    // creates each group-version's document the first time it is seen. Later kinds add to that
    // document, and a repeated definition name overwrites the earlier schema.
    const std::string key = BasePath(r).substr(1);
    auto [it, inserted] = docs.try_emplace(key);
    Json& doc = it->second;
    if (inserted) {
      doc = Json{{"openapi", "3.0.0"},
                 {"info", Json{{"title", "Kubernetes"}, {"version", kServerGitVersion}}},
                 {"paths", Json::object()},
                 {"components", Json{{"schemas", Json::object()}}}};
    }
    const std::string name = DefinitionName(r);
    doc["components"]["schemas"][name] = KindSchema(r);
    AddPaths(r, doc["paths"], "#/components/schemas/" + name);
  }
  return docs;
}

Json OpenApiV3Root(const std::map<std::string, std::string>& hashes) {
  Json paths = Json::object();
  for (const auto& [key, hash] : hashes) {
    // Each root entry points at the document path with its hash as the query, in the map's key
    // order.
    paths[key] = Json{{"serverRelativeURL", "/openapi/v3/" + key + "?hash=" + hash}};
  }
  return Json{{"paths", paths}};
}

// Parameters here use the Swagger 2 form, with `type` on the parameter itself rather than inside a
// schema.
Json OpenApiV2(const std::vector<ResourceInfo>& resources) {
  Json definitions = Json::object();
  Json paths = Json::object();
  for (const auto& r : resources) {
    const std::string name = DefinitionName(r);
    definitions[name] = KindSchema(r);
    const std::string base = BasePath(r);
    const std::string item = (r.resource.namespaced ? base + "/namespaces/{namespace}/" : base + "/") +
                             r.resource.resource + "/{name}";
    Json params = Json::array();
    for (const char* p : {"dryRun", "fieldManager", "fieldValidation"}) {
      params.push_back(Json{{"name", p}, {"in", "query"}, {"type", "string"}, {"uniqueItems", true}});
    }
    paths[item] = Json{{"patch", Json{{"operationId", "patch" + r.resource.kind},
                                      {"consumes", Json::array({"application/json-patch+json",
                                                                "application/merge-patch+json"})},
                                      {"produces", Json::array({"application/json"})},
                                      {"parameters", params},
                                      {"responses", Json{{"200", Json{{"description", "OK"},
                                                                      {"schema", Json{{"$ref", "#/definitions/" + name}}}}}}},
                                      {"x-kubernetes-action", "patch"},
                                      {"x-kubernetes-group-version-kind", Gvk(r)}}}};
  }
  return Json{{"swagger", "2.0"},
              {"info", Json{{"title", "Kubernetes"}, {"version", kServerGitVersion}}},
              {"paths", paths},
              {"definitions", definitions}};
}

}  // namespace devcluster
