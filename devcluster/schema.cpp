/*
 * Prunes, defaults and validates custom objects against a structural schema held as JSON. The
 * private Prune, Default and Validate functions walk the value and the schema together, choosing
 * each key's schema from `properties` first and then from an object-valued `additionalProperties`,
 * and each element's schema from an object-valued `items`. PruneObject, DefaultObject and
 * ValidateObject handle the root object, where apiVersion, kind and metadata are exempt from the
 * schema. Pruning erases nulls in non-nullable fields, so running it before DefaultObject lets
 * those fields take their defaults. Validation collects every violation as a StatusCause instead
 * of stopping at the first one.
 */
#include "devcluster/schema.h"

#include <cmath>
#include <regex>

namespace devcluster {
namespace {

using kube::Json;

// The metadata keys kept by pruning; any other key directly under an object's metadata is erased.
constexpr const char* kMetaFields[] = {"name", "generateName", "namespace", "uid", "resourceVersion", "generation",
                                       "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
                                       "labels", "annotations", "finalizers", "ownerReferences", "managedFields",
                                       "selfLink"};

// True only for a JSON boolean true, so a missing key, a string "true" or the number 1 all read as
// false.
bool Flag(const Json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

// Builds dotted field paths: Join("", "spec") gives "spec" and Join("spec", "x") gives "spec.x".
std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Erases from `v`, in place, keys the schema neither declares nor allows, and appends each erased
// key's full path to `pruned`. An unknown key survives when the schema has preserve-unknown-fields
// or `additionalProperties: true`. Array elements are pruned against `items` with paths such as
// "spec.list[2]". Scalars, and any value whose schema is not an object, are left as they are.
void Prune(Json& v, const Json& schema, const std::string& path, std::vector<std::string>& pruned) {
  if (!schema.is_object()) return;
  if (v.is_object()) {
    const bool preserve = Flag(schema, "x-kubernetes-preserve-unknown-fields");
    const Json* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    const Json* additional = nullptr;
    if (auto a = schema.find("additionalProperties"); a != schema.end() && a->is_object()) additional = &*a;
    if (Flag(schema, "x-kubernetes-embedded-resource")) {
      // apiVersion, kind and metadata of an embedded object are always known.
      if (auto m = v.find("metadata"); m != v.end() && m->is_object()) {
        // Unknown metadata keys of an embedded object are erased without being added to `pruned`;
        // erase returns the next iterator, so the loop advances only when the key is kept.
        for (auto it = m->begin(); it != m->end();) {
          bool known = false;
          for (const char* f : kMetaFields) known = known || it.key() == f;
          it = known ? std::next(it) : m->erase(it);
        }
      }
    }
    for (auto it = v.begin(); it != v.end();) {
      const std::string& key = it.key();
      const Json* sub = nullptr;
      if (props != nullptr) {
        if (auto s = props->find(key); s != props->end()) sub = &*s;
      }
      if (sub == nullptr && additional != nullptr) sub = additional;
      // The three embedded-resource keys are kept unchanged only when no `properties` or
      // `additionalProperties` schema matched them; otherwise they are pruned like any other
      // field.
      if (sub == nullptr && Flag(schema, "x-kubernetes-embedded-resource") &&
          (key == "apiVersion" || key == "kind" || key == "metadata")) {
        ++it;
        continue;
      }
      if (sub == nullptr) {
        // An `additionalProperties` that is absent or false, without preserve-unknown-fields,
        // prunes the key.
        if (preserve || (schema.contains("additionalProperties") && schema["additionalProperties"].is_boolean() &&
                         schema["additionalProperties"].get<bool>())) {
          ++it;
          continue;
        }
        pruned.push_back(Join(path, key));
        it = v.erase(it);
        continue;
      }
      // A null in a non-nullable field is dropped, so that defaulting fills it.
      if (it.value().is_null() && !Flag(*sub, "nullable")) {
        it = v.erase(it);
        continue;
      }
      Prune(it.value(), *sub, Join(path, key), pruned);
      ++it;
    }
  } else if (v.is_array()) {
    // Only a single object `items` schema is followed; an array value under any other `items` form
    // keeps every element untouched.
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        Prune(v[i], *items, path + "[" + std::to_string(i) + "]", pruned);
      }
    }
  }
}

// Inserts a copy of each declared property's `default` when the key is absent, then recurses into
// the field, so defaults nested in a freshly inserted default are filled too. For example, a
// `spec` default of {} whose `replicas` property has default 1 yields {"replicas":1}. A key
// present with a null value counts as present and is not replaced.
void Default(Json& v, const Json& schema) {
  if (!schema.is_object()) return;
  if (v.is_object()) {
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) {
      for (auto it = p->begin(); it != p->end(); ++it) {
        if (!it.value().is_object()) continue;
        if (!v.contains(it.key())) {
          if (auto d = it.value().find("default"); d != it.value().end()) v[it.key()] = *d;
        }
        if (auto c = v.find(it.key()); c != v.end()) Default(*c, it.value());
      }
    }
    if (auto a = schema.find("additionalProperties"); a != schema.end() && a->is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) Default(it.value(), *a);
    }
  } else if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (Json& e : v) Default(e, *items);
    }
  }
}

// Serializes without throwing on invalid UTF-8.
std::string Text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Signed and unsigned integers both report "integer", floats "number"; other value kinds such as
// discarded or binary fall to "unknown".
std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "unknown";
  }
}

// A float counts as an integer when it is finite and has no fraction: 3.0 passes, 3.5, infinity
// and NaN fail.
bool IsIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// "number" accepts integers as well as floats, and a type name not listed here accepts any value.
bool TypeMatches(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "integer") return IsIntegral(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return true;
}

// The value as the server prints it in a field error: strings quoted, numbers bare.
std::string Shown(const Json& v) {
  // dump keeps the quotes and escapes of a string; arrays, objects and null are shown as their
  // quoted type name.
  if (v.is_string()) return Text(v);
  if (v.is_number() || v.is_boolean()) return Text(v);
  return "\"" + TypeName(v) + "\"";
}

std::string NumberText(const Json& v) {
  // An integral bound prints without a fraction, so a maximum of 10.0 reads "10" rather than
  // "10.0".
  if (IsIntegral(v)) return std::to_string(static_cast<long long>(v.get<double>()));
  return Text(v);
}

// Checks `v` against one schema node and appends a cause per violation with `path` as its field. A
// null in a nullable field passes with no further checks; a null elsewhere falls through to the
// type check. A type mismatch returns at once, so neither keyword checks nor child validation run
// on a value of the wrong type.
void Validate(const Json& v, const Json& schema, const std::string& path, std::vector<kube::StatusCause>& causes) {
  if (!schema.is_object()) return;
  if (v.is_null()) {
    if (Flag(schema, "nullable")) return;
  }
  const bool int_or_string = Flag(schema, "x-kubernetes-int-or-string");
  if (int_or_string) {
    if (!(IsIntegral(v) || v.is_string())) {
      causes.push_back({"FieldValueTypeInvalid",
                        "Invalid value: \"" + TypeName(v) + "\": " + path + " in body must be of type integer,string: \"" +
                            TypeName(v) + "\"",
                        path});
      return;
    }
  } else if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const std::string type = t->get<std::string>();
    if (!TypeMatches(v, type)) {
      causes.push_back({"FieldValueTypeInvalid",
                        "Invalid value: \"" + TypeName(v) + "\": " + path + " in body must be of type " + type + ": \"" +
                            TypeName(v) + "\"",
                        path});
      return;
    }
  }
  // Membership uses JSON equality against each listed value; the message lists every allowed value
  // as dumped JSON, strings quoted.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const Json& x : *e) found = found || x == v;
    if (!found) {
      std::string supported;
      for (const Json& x : *e) supported += (supported.empty() ? "" : ", ") + Text(x);
      causes.push_back({"FieldValueNotSupported", "Unsupported value: " + Shown(v) + ": supported values: " + supported,
                        path});
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number()) {
      bool excl = Flag(schema, "exclusiveMaximum");
      // The exclusive flags are read as booleans next to the bound. With maximum 10, the value 10
      // fails only when exclusive ("less than 10"), and 11 fails either way.
      if (excl ? d >= m->get<double>() : d > m->get<double>()) {
        causes.push_back({"FieldValueInvalid",
                          "Invalid value: " + Text(v) + ": " + path + " in body should be less than " +
                              (excl ? "" : "or equal to ") + NumberText(*m),
                          path});
      }
    }
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number()) {
      bool excl = Flag(schema, "exclusiveMinimum");
      if (excl ? d <= m->get<double>() : d < m->get<double>()) {
        causes.push_back({"FieldValueInvalid",
                          "Invalid value: " + Text(v) + ": " + path + " in body should be greater than " +
                              (excl ? "" : "or equal to ") + NumberText(*m),
                          path});
      }
    }
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Lengths are counted in bytes of the stored UTF-8 string, not in characters; both bounds are
    // used only when they are JSON integers.
    if (auto m = schema.find("maxLength"); m != schema.end() && m->is_number_integer() &&
                                            s.size() > m->get<std::size_t>()) {
      causes.push_back({"FieldValueTooLong", "Too long: may not be more than " + m->dump() + " bytes", path});
    }
    if (auto m = schema.find("minLength"); m != schema.end() && m->is_number_integer() &&
                                            s.size() < m->get<std::size_t>()) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + Text(v) + ": " + path + " in body should be at least " + m->dump() +
                            " chars long",
                        path});
    }
    if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
      try {
        // The pattern is compiled again for every value checked, and regex_search matches anywhere
        // in the string unless the pattern itself is anchored.
        std::regex re(p->get<std::string>(), std::regex::ECMAScript);
        if (!std::regex_search(s, re)) {
          causes.push_back({"FieldValueInvalid",
                            "Invalid value: " + Text(v) + ": " + path + " in body should match '" +
                                p->get<std::string>() + "'",
                            path});
        }
      } catch (const std::exception&) {
        // A pattern this regex engine cannot compile is not enforced.
      }
    }
  }
  if (v.is_array()) {
    if (auto m = schema.find("maxItems"); m != schema.end() && m->is_number_integer() &&
                                           v.size() > m->get<std::size_t>()) {
      causes.push_back({"FieldValueTooMany",
                        "Too many: " + std::to_string(v.size()) + ": must have at most " + m->dump() + " items", path});
    }
    if (auto m = schema.find("minItems"); m != schema.end() && m->is_number_integer() &&
                                           v.size() < m->get<std::size_t>()) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + std::to_string(v.size()) + ": " + path + " in body should have at least " +
                            m->dump() + " items",
                        path});
    }
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < v.size(); ++i) Validate(v[i], *items, path + "[" + std::to_string(i) + "]", causes);
    }
  }
  if (v.is_object()) {
    // A required key present with a null value satisfies this check; only a missing key is
    // reported, with a path such as "spec.name".
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const Json& name : *r) {
        if (name.is_string() && !v.contains(name.get<std::string>())) {
          causes.push_back({"FieldValueRequired", "Required value", Join(path, name.get<std::string>())});
        }
      }
    }
    const Json* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    const Json* additional = nullptr;
    if (auto a = schema.find("additionalProperties"); a != schema.end() && a->is_object()) additional = &*a;
    // Keys with no schema from either source are not validated at all.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json* sub = nullptr;
      if (props != nullptr) {
        if (auto s = props->find(it.key()); s != props->end()) sub = &*s;
      }
      if (sub == nullptr) sub = additional;
      if (sub != nullptr) Validate(it.value(), *sub, Join(path, it.key()), causes);
    }
  }
}

}  // namespace

// Runs the root pass: metadata is pruned to the known ObjectMeta keys, each erased one recorded as
// "metadata.<key>", and then every other top-level key is checked against `properties` and handed
// to Prune. At the root only preserve-unknown-fields can keep an undeclared key;
// `additionalProperties` is not consulted here. A non-object input returns an empty list
// unchanged.
std::vector<std::string> PruneObject(Json& object, const Json& schema) {
  std::vector<std::string> pruned;
  if (!object.is_object()) return pruned;
  if (auto m = object.find("metadata"); m != object.end() && m->is_object()) {
    for (auto it = m->begin(); it != m->end();) {
      bool known = false;
      for (const char* f : kMetaFields) known = known || it.key() == f;
      if (known) {
        ++it;
      } else {
        pruned.push_back("metadata." + it.key());
        it = m->erase(it);
      }
    }
  }
  // Metadata has already been pruned at this point, so it is cut to the known keys even when the
  // schema is not an object.
  if (!schema.is_object()) return pruned;
  const bool preserve = Flag(schema, "x-kubernetes-preserve-unknown-fields");
  const Json* props = nullptr;
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
  for (auto it = object.begin(); it != object.end();) {
    const std::string& key = it.key();
    if (key == "apiVersion" || key == "kind" || key == "metadata") {
      ++it;
      continue;
    }
    const Json* sub = nullptr;
    if (props != nullptr) {
      if (auto s = props->find(key); s != props->end()) sub = &*s;
    }
    if (sub == nullptr) {
      if (preserve) {
        ++it;
      } else {
        pruned.push_back(key);
        it = object.erase(it);
      }
      continue;
    }
    // As below the root, a null in a non-nullable field is erased without being listed in the
    // returned paths.
    if (it.value().is_null() && !Flag(*sub, "nullable")) {
      it = object.erase(it);
      continue;
    }
    Prune(it.value(), *sub, key, pruned);
    ++it;
  }
  return pruned;
}

// Defaults only the declared top-level properties other than metadata, apiVersion and kind; a
// schema with no `properties` object leaves the object untouched.
void DefaultObject(Json& object, const Json& schema) {
  if (!object.is_object() || !schema.is_object()) return;
  auto p = schema.find("properties");
  if (p == schema.end() || !p->is_object()) return;
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (it.key() == "metadata" || it.key() == "apiVersion" || it.key() == "kind" || !it.value().is_object()) continue;
    if (!object.contains(it.key())) {
      if (auto d = it.value().find("default"); d != it.value().end()) object[it.key()] = *d;
    }
    if (auto c = object.find(it.key()); c != object.end()) Default(*c, it.value());
  }
}

// Validates the root: `required` is checked against top-level keys, except metadata, apiVersion
// and kind, then each declared top-level field is validated under its own name as the path. With
// `status_only`, the required check is skipped and only the `status` field is validated. Top-level
// keys missing from `properties` are not validated.
std::vector<kube::StatusCause> ValidateObject(const Json& object, const Json& schema, bool status_only) {
  std::vector<kube::StatusCause> causes;
  if (!object.is_object() || !schema.is_object()) return causes;
  const Json* props = nullptr;
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array() && !status_only) {
    for (const Json& name : *r) {
      if (name.is_string() && name != "metadata" && name != "apiVersion" && name != "kind" &&
          !object.contains(name.get<std::string>())) {
        causes.push_back({"FieldValueRequired", "Required value", name.get<std::string>()});
      }
    }
  }
  // Without a `properties` object only the required-key causes can be returned.
  if (props == nullptr) return causes;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key == "apiVersion" || key == "kind" || key == "metadata") continue;
    if (status_only && key != "status") continue;
    if (auto s = props->find(key); s != props->end()) Validate(it.value(), *s, key, causes);
  }
  return causes;
}

}  // namespace devcluster
