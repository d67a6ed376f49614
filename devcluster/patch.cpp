/*
 * Applies the three PATCH formats to a parsed object and turns failures into API Status values.
 * Each public entry parses the body with Parse and checks its top-level shape, then hands off to
 * one of three paths. JSON merge patch goes to the recursive MergePatch, JSON patch to the
 * library's own patch call, and strategic merge patch to Strategic, which recurses through objects
 * and passes each list to MergeList. MergeList calls back into Strategic for list elements that
 * match by merge key, and StripDirectives cleans patch content inserted without a counterpart in
 * the target. The target is taken by const reference and every path builds its result separately.
 */
#include "devcluster/patch.h"

#include <algorithm>
#include <string>

namespace devcluster {
namespace {

using kube::Json;

// Leaves result at its default; only ok and status carry the failure.
PatchOutcome Fail(int code, std::string_view reason, std::string message) {
  PatchOutcome o;
  o.ok = false;
  o.status = kube::SimpleStatus(code, reason, message);
  return o;
}

// The final false argument makes parse return a discarded value instead of throwing on bad text;
// success returns a default outcome, whose ok is true, so callers test only ok.
PatchOutcome Parse(std::string_view text, Json* out) {
  *out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out->is_discarded()) {
    return Fail(400, kube::reason::kBadRequest, "error decoding patch: invalid JSON");
  }
  return {};
}

// Merge keys of the lists of built-in kinds that merge instead of replace.
// The same field name means the same list across the kinds served here.
bool IsDirective(const Json& e, std::string_view what) {
  if (!e.is_object()) return false;
  auto it = e.find("$patch");
  return it != e.end() && it->is_string() && it->get<std::string>() == what;
}

// Returns the key whose value identifies an element of the named list, or null for lists that are
// replaced whole. For "ports" the key depends on the patch: if any element has containerPort it is
// used, else "port"; e.g. [{"containerPort":80}] gives "containerPort".
const char* MergeKeyFor(std::string_view field, const Json& patch_list) {
  if (field == "containers" || field == "initContainers" || field == "ephemeralContainers" || field == "volumes" ||
      field == "env" || field == "imagePullSecrets" || field == "secrets") {
    return "name";
  }
  if (field == "volumeMounts") return "mountPath";
  if (field == "volumeDevices") return "devicePath";
  if (field == "conditions") return "type";
  if (field == "ownerReferences") return "uid";
  if (field == "hostAliases") return "ip";
  if (field == "topologySpreadConstraints") return "topologyKey";
  if (field == "ports") {
    for (const Json& e : patch_list) {
      if (e.is_object() && e.contains("containerPort")) return "containerPort";
    }
    return "port";
  }
  return nullptr;
}

// Lists of scalars that merge as sets.
bool IsPrimitiveMergeList(std::string_view field) { return field == "finalizers"; }

// Removes what must not reach a stored object when patch content is copied in with no target part
// to merge with: object keys starting with '$', members set to null, and list elements that are
// {"$patch":"delete"}, at every depth. For example {"a":null,"b":[{"$patch":"delete"},1]} becomes
// {"b":[1]}.
Json StripDirectives(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.key().empty() && it.key()[0] == '$') continue;
      if (it.value().is_null()) continue;
      out[it.key()] = StripDirectives(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) {
      if (IsDirective(e, "delete")) continue;
      out.push_back(StripDirectives(e));
    }
    return out;
  }
  return v;
}

// Declared ahead because MergeList and Strategic call each other.
Json Strategic(const Json& target, const Json& patch);

Json MergeList(std::string_view field, const Json& target, const Json& patch) {
  // A scalar set list keeps the target order and appends each patch value not already present;
  // ["a"] patched with ["a","b"] gives ["a","b"], and an empty patch list leaves the target as is.
  if (IsPrimitiveMergeList(field)) {
    Json out = target.is_array() ? target : Json::array();
    for (const Json& e : patch) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    return out;
  }
  const char* key = MergeKeyFor(field, patch);
  bool objects = std::all_of(patch.begin(), patch.end(), [](const Json& e) { return e.is_object(); });
  // Without a merge key, or when any element is not an object, the patch list replaces the target
  // list whole. An empty patch list for a keyed field passes this test and leaves the target
  // unchanged.
  if (key == nullptr || !objects) return StripDirectives(patch);
  Json out = target.is_array() ? target : Json::array();
  for (const Json& e : patch) {
    // An element that is only {"$patch":"replace"} makes the result an empty list at once; the
    // other elements of the patch are not applied.
    if (e.size() == 1 && IsDirective(e, "replace")) return Json::array();
    auto k = e.find(key);
    // Elements lacking the merge key cannot be matched and are appended.
    if (k == e.end()) {
      out.push_back(StripDirectives(e));
      continue;
    }
    // Matches the first target element with an equal key value; patching env
    // [{"name":"B","value":"3"}] onto A and B merges into B where it stands, keeping its position.
    auto match = std::find_if(out.begin(), out.end(), [&](const Json& t) {
      return t.is_object() && t.contains(key) && t[key] == *k;
    });
    if (IsDirective(e, "delete")) {
      if (match != out.end()) out.erase(match);
      continue;
    }
    if (match != out.end()) {
      *match = Strategic(*match, e);
    } else {
      out.push_back(StripDirectives(e));
    }
  }
  return out;
}

Json Strategic(const Json& target, const Json& patch) {
  // A non-object patch value replaces the target. A "replace" directive makes the patch, without
  // its directives, the new value; "delete" returns null, which the caller turns into removing the
  // key, or into an empty object at the top level.
  if (!patch.is_object()) return patch;
  if (auto p = patch.find("$patch"); p != patch.end() && p->is_string()) {
    if (*p == "replace") return StripDirectives(patch);
    if (*p == "delete") return Json();  // removed by the caller
  }
  Json out = target.is_object() ? target : Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    // $setElementOrder is skipped, so merged lists keep the target order with new elements at the
    // end; $retainKeys is applied after the loop.
    if (k == "$patch" || k == "$retainKeys" || k.rfind("$setElementOrder/", 0) == 0) continue;
    // Removes each listed value from the named scalar list; nothing happens if the list is absent
    // or either side is not an array. ["a","b"] with ["a"] leaves ["b"].
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(std::string_view("$deleteFromPrimitiveList/").size());
      auto t = out.find(field);
      if (t != out.end() && t->is_array() && it.value().is_array()) {
        Json kept = Json::array();
        for (const Json& e : *t) {
          if (std::find(it.value().begin(), it.value().end(), e) == it.value().end()) kept.push_back(e);
        }
        *t = std::move(kept);
      }
      continue;
    }
    if (it.value().is_null()) {
      out.erase(k);
      continue;
    }
    if (it.value().is_object()) {
      auto t = out.find(k);
      // A missing key merges into an empty object, so directives in the nested patch still take
      // effect; a nested delete drops the key instead of storing null.
      Json merged = Strategic(t != out.end() ? *t : Json::object(), it.value());
      if (merged.is_null()) {
        out.erase(k);
      } else {
        out[k] = std::move(merged);
      }
      continue;
    }
    if (it.value().is_array()) {
      auto t = out.find(k);
      out[k] = MergeList(k, t != out.end() ? *t : Json::array(), it.value());
      continue;
    }
    out[k] = it.value();
  }
  // Runs after the merge so keys the patch itself set are pruned too: {"a":1,"b":2} with
  // {"$retainKeys":["a"],"a":5} gives {"a":5}.
  if (auto rk = patch.find("$retainKeys"); rk != patch.end() && rk->is_array()) {
    for (auto it = out.begin(); it != out.end();) {
      if (std::find(rk->begin(), rk->end(), it.key()) == rk->end()) {
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

}  // namespace

Json MergePatch(const Json& target, const Json& patch) {
  // A non-object patch replaces the target whole, and an object patch on a non-object target
  // starts from an empty object. An absent member recurses with null, so {"a":{"b":null}} applied
  // to {} yields {"a":{}}.
  if (!patch.is_object()) return patch;
  Json out = target.is_object() ? target : Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      out.erase(it.key());
    } else {
      auto t = out.find(it.key());
      out[it.key()] = MergePatch(t != out.end() ? *t : Json(), it.value());
    }
  }
  return out;
}

PatchOutcome ApplyMergePatch(const Json& target, std::string_view patch) {
  Json p;
  if (PatchOutcome bad = Parse(patch, &p); !bad.ok) return bad;
  PatchOutcome o;
  o.result = MergePatch(target, p);
  return o;
}

PatchOutcome ApplyStrategicMergePatch(const Json& target, std::string_view patch) {
  Json p;
  if (PatchOutcome bad = Parse(patch, &p); !bad.ok) return bad;
  // Rejects lists and scalars here, since Strategic would let them replace the whole target.
  if (!p.is_object()) {
    return Fail(400, kube::reason::kBadRequest, "error decoding patch: the patch must be a JSON object");
  }
  PatchOutcome o;
  o.result = Strategic(target, p);
  // A top-level {"$patch":"delete"} yields null; the result is kept an object.
  if (o.result.is_null()) o.result = Json::object();
  return o;
}

PatchOutcome ApplyJsonPatch(const Json& target, std::string_view patch) {
  Json p;
  if (PatchOutcome bad = Parse(patch, &p); !bad.ok) return bad;
  if (!p.is_array()) {
    return Fail(400, kube::reason::kBadRequest,
                "json: cannot unmarshal object into Go value of type jsonpatch.Patch");
  }
  // Every operation is checked for shape before any is applied, so a malformed entry anywhere
  // gives 400 and no result.
  for (const Json& op : p) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string()) {
      return Fail(400, kube::reason::kBadRequest, "error decoding patch: each operation needs an op and a path");
    }
  }
  PatchOutcome o;
  try {
    // The target is const, so the result is a new value; any failing operation throws, and every
    // such failure maps to the same 422.
    o.result = target.patch(p);
  } catch (const Json::exception&) {
    // The API server answers a failed operation (a failed test, a missing
    // path) with the generic text and no details.
    PatchOutcome failed = Fail(422, kube::reason::kInvalid,
                               "the server rejected our request due to an error in our request");
    failed.status.empty_details = true;
    return failed;
  }
  return o;
}

}  // namespace devcluster
