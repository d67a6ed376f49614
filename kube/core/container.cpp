/*
 * Converts the container value types between their structs and JSON, and builds their OpenAPI
 * schemas. Decoding goes down through small readers in the anonymous namespace. Each reader treats
 * a missing or null member as absent and leaves its output untouched. Each one extends a dotted
 * path, so a type mismatch reports the exact member that failed. Encoding always writes required
 * members and writes optional ones only when they are non-empty. The schema builders reuse Str and
 * Object so that the schema shapes follow the members the decoders read.
 */
#include "kube/core/container.h"

#include <utility>

namespace kube::core {
namespace {

using support::Fail;
using support::Status;

// Joins a path and a member name with a dot. An empty path yields the key alone, so top-level
// errors read "name" rather than ".name". For example, ("spec", "env") gives "spec.env".
std::string Member(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

// Builds the text of every type-mismatch error, for example "spec.resources.limits: expected
// object".
Status Mismatch(std::string_view path, std::string_view want) {
  return Fail(std::string(path) + ": expected " + std::string(want));
}

// Looks up `key` in the object `j`; null counts as absent.
const Json* Find(const Json& j, std::string_view key) {
  // Every caller checks that j is an object before looking up its members.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// When the member is absent or null, out keeps its prior value, so the caller's reset default
// survives. A non-string such as 5 fails with "path.key: expected string".
Status ReadString(const Json& j, std::string_view key, std::string_view path, std::string& out) {
  const Json* v = Find(j, key);
  if (v == nullptr) return support::Ok();
  if (!v->is_string()) return Mismatch(Member(path, key), "string");
  out = v->get<std::string>();
  return support::Ok();
}

// Out stays nullopt when the member is absent, so the encoder can tell "unset" apart from an
// explicit false.
Status ReadOptBool(const Json& j, std::string_view key, std::string_view path,
                   std::optional<bool>& out) {
  const Json* v = Find(j, key);
  if (v == nullptr) return support::Ok();
  if (!v->is_boolean()) return Mismatch(Member(path, key), "boolean");
  out = v->get<bool>();
  return support::Ok();
}

Status ExpectObject(const Json& j, std::string_view path) {
  return j.is_object() ? support::Ok() : Mismatch(path, "object");
}

// Each entry is decoded by FromJson(Quantity), so a value may be a string, a number or null, and
// null gives an empty quantity. An error names the entry, for example
// "spec.resources.limits.memory". Out is not cleared here; the caller resets the whole struct
// beforehand.
Status ReadQuantityMap(const Json& j, std::string_view key, std::string_view path,
                       std::map<std::string, Quantity>& out) {
  const Json* v = Find(j, key);
  if (v == nullptr) return support::Ok();
  std::string here = Member(path, key);
  RETURN_IF_ERROR(ExpectObject(*v, here));
  for (const auto& [name, q] : v->items()) {
    Quantity parsed;
    RETURN_IF_ERROR(FromJson(q, parsed, here + "." + name));
    out.emplace(name, std::move(parsed));
  }
  return support::Ok();
}

// Out is assigned only after all three members decode, so a failure partway leaves it nullopt.
Status ReadKeySelector(const Json& j, std::string_view key, std::string_view path,
                       std::optional<KeySelector>& out) {
  const Json* v = Find(j, key);
  if (v == nullptr) return support::Ok();
  std::string here = Member(path, key);
  RETURN_IF_ERROR(ExpectObject(*v, here));
  KeySelector s;
  RETURN_IF_ERROR(ReadString(*v, "name", here, s.name));
  RETURN_IF_ERROR(ReadString(*v, "key", here, s.key));
  RETURN_IF_ERROR(ReadOptBool(*v, "optional", here, s.optional));
  out = std::move(s);
  return support::Ok();
}

// The four sources are read independently, so several can be set at once. Their order decides
// which error is reported first. The divisor is decoded only when it is present and non-null;
// otherwise it stays empty and the encoder omits it.
Status ReadEnvVarSource(const Json& j, std::string_view path, EnvVarSource& out) {
  RETURN_IF_ERROR(ExpectObject(j, path));
  if (const Json* f = Find(j, "fieldRef")) {
    std::string here = Member(path, "fieldRef");
    RETURN_IF_ERROR(ExpectObject(*f, here));
    ObjectFieldSelector s;
    RETURN_IF_ERROR(ReadString(*f, "apiVersion", here, s.api_version));
    RETURN_IF_ERROR(ReadString(*f, "fieldPath", here, s.field_path));
    out.field_ref = std::move(s);
  }
  if (const Json* r = Find(j, "resourceFieldRef")) {
    std::string here = Member(path, "resourceFieldRef");
    RETURN_IF_ERROR(ExpectObject(*r, here));
    ResourceFieldSelector s;
    RETURN_IF_ERROR(ReadString(*r, "containerName", here, s.container_name));
    RETURN_IF_ERROR(ReadString(*r, "resource", here, s.resource));
    if (const Json* d = Find(*r, "divisor")) {
      RETURN_IF_ERROR(FromJson(*d, s.divisor, Member(here, "divisor")));
    }
    out.resource_field_ref = std::move(s);
  }
  RETURN_IF_ERROR(ReadKeySelector(j, "configMapKeyRef", path, out.config_map_key_ref));
  RETURN_IF_ERROR(ReadKeySelector(j, "secretKeyRef", path, out.secret_key_ref));
  return support::Ok();
}

// The key is always written, even when empty. Optional is written only when set, so an explicit
// false round-trips.
Json KeySelectorJson(const KeySelector& s) {
  Json j = Json::object();
  if (!s.name.empty()) j["name"] = s.name;
  j["key"] = s.key;
  if (s.optional) j["optional"] = *s.optional;
  return j;
}

// Iterating the std::map writes resource names in sorted order.
Json QuantityMapJson(const std::map<std::string, Quantity>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = ToJson(v);
  return j;
}

Json Str() { return Json{{"type", "string"}}; }

// Wraps a properties object in the structural form that every schema here uses.
Json Object(Json properties) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

Json KeySelectorSchema() {
  return Object({{"name", Str()}, {"key", Str()}, {"optional", {{"type", "boolean"}}}});
}

}  // namespace

// Always emits a JSON string, so a quantity decoded from the integer 2 is written back as "2".
Json ToJson(const Quantity& q) { return q.text; }

// The name is always written and the value only when non-empty. A set value_from writes valueFrom
// even when none of its sources are set, which yields an empty object.
Json ToJson(const EnvVar& e) {
  Json j = Json::object();
  j["name"] = e.name;
  if (!e.value.empty()) j["value"] = e.value;
  if (e.value_from) {
    const EnvVarSource& s = *e.value_from;
    Json from = Json::object();
    if (s.field_ref) {
      Json f = Json::object();
      if (!s.field_ref->api_version.empty()) f["apiVersion"] = s.field_ref->api_version;
      f["fieldPath"] = s.field_ref->field_path;
      from["fieldRef"] = std::move(f);
    }
    if (s.resource_field_ref) {
      Json r = Json::object();
      if (!s.resource_field_ref->container_name.empty()) {
        r["containerName"] = s.resource_field_ref->container_name;
      }
      r["resource"] = s.resource_field_ref->resource;
      if (!s.resource_field_ref->divisor.empty()) r["divisor"] = ToJson(s.resource_field_ref->divisor);
      from["resourceFieldRef"] = std::move(r);
    }
    if (s.config_map_key_ref) from["configMapKeyRef"] = KeySelectorJson(*s.config_map_key_ref);
    if (s.secret_key_ref) from["secretKeyRef"] = KeySelectorJson(*s.secret_key_ref);
    j["valueFrom"] = std::move(from);
  }
  return j;
}

// An empty ResourceRequirements encodes as {}. A claim's request is omitted when empty.
Json ToJson(const ResourceRequirements& r) {
  Json j = Json::object();
  if (!r.limits.empty()) j["limits"] = QuantityMapJson(r.limits);
  if (!r.requests.empty()) j["requests"] = QuantityMapJson(r.requests);
  if (!r.claims.empty()) {
    Json claims = Json::array();
    for (const auto& c : r.claims) {
      Json cj = {{"name", c.name}};
      if (!c.request.empty()) cj["request"] = c.request;
      claims.push_back(std::move(cj));
    }
    j["claims"] = std::move(claims);
  }
  return j;
}

// Out is reset first so that null yields an empty quantity rather than stale text.
Status FromJson(const Json& j, Quantity& out, std::string_view path) {
  out = Quantity{};
  if (j.is_null()) return support::Ok();
  if (j.is_string()) {
    out.text = j.get<std::string>();
    return support::Ok();
  }
  // An int-or-string field: integers keep their decimal text. Other numbers
  // are written as JSON writes them, so Parse() still sees the value.
  if (j.is_number()) {
    // For example, 2 becomes "2". Booleans, objects and arrays fall through to the error.
    out.text = j.dump();
    return support::Ok();
  }
  return Mismatch(path, "string or integer");
}

Status FromJson(const Json& j, EnvVar& out, std::string_view path) {
  // The reset matters because ReadString leaves absent members untouched.
  out = EnvVar{};
  if (j.is_null()) return support::Ok();
  RETURN_IF_ERROR(ExpectObject(j, path));
  RETURN_IF_ERROR(ReadString(j, "name", path, out.name));
  RETURN_IF_ERROR(ReadString(j, "value", path, out.value));
  if (const Json* from = Find(j, "valueFrom")) {
    EnvVarSource s;
    RETURN_IF_ERROR(ReadEnvVarSource(*from, Member(path, "valueFrom"), s));
    out.value_from = std::move(s);
  }
  return support::Ok();
}

// A null claim element becomes an empty claim rather than being skipped, so the vector's indexes
// keep matching the array. Errors name the element, for example "spec.resources.claims[1]".
Status FromJson(const Json& j, ResourceRequirements& out, std::string_view path) {
  out = ResourceRequirements{};
  if (j.is_null()) return support::Ok();
  RETURN_IF_ERROR(ExpectObject(j, path));
  RETURN_IF_ERROR(ReadQuantityMap(j, "limits", path, out.limits));
  RETURN_IF_ERROR(ReadQuantityMap(j, "requests", path, out.requests));
  if (const Json* claims = Find(j, "claims")) {
    std::string here = Member(path, "claims");
    if (!claims->is_array()) return Mismatch(here, "array");
    for (std::size_t i = 0; i < claims->size(); ++i) {
      const Json& c = (*claims)[i];
      std::string at = here + "[" + std::to_string(i) + "]";
      ResourceClaim claim;
      if (!c.is_null()) {
        RETURN_IF_ERROR(ExpectObject(c, at));
        RETURN_IF_ERROR(ReadString(c, "name", at, claim.name));
        RETURN_IF_ERROR(ReadString(c, "request", at, claim.request));
      }
      out.claims.push_back(std::move(claim));
    }
  }
  return support::Ok();
}

// Declares the integer-or-string shape the decoder accepts, marked with
// x-kubernetes-int-or-string.
Json QuantitySchema() {
  return Json{{"anyOf", Json::array({Json{{"type", "integer"}}, Json{{"type", "string"}}})},
              {"x-kubernetes-int-or-string", true}};
}

Json EnvVarSchema() {
  Json source = Object({
      {"fieldRef", Object({{"apiVersion", Str()}, {"fieldPath", Str()}})},
      {"resourceFieldRef",
       Object({{"containerName", Str()}, {"resource", Str()}, {"divisor", QuantitySchema()}})},
      {"configMapKeyRef", KeySelectorSchema()},
      {"secretKeyRef", KeySelectorSchema()},
  });
  return Object({{"name", Str()}, {"value", Str()}, {"valueFrom", std::move(source)}});
}

Json ResourceRequirementsSchema() {
  // Limits and requests use additionalProperties because their keys are arbitrary resource names.
  Json quantities = {{"type", "object"}, {"additionalProperties", QuantitySchema()}};
  Json claim = Object({{"name", Str()}, {"request", Str()}});
  return Object({{"limits", quantities},
                 {"requests", quantities},
                 {"claims", {{"type", "array"}, {"items", std::move(claim)}}}});
}

}  // namespace kube::core
