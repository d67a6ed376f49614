// File: codec.h
//
// JSON codecs of every kind, list kind and record of the API, derived from
// the field tables of fields.h:
//
//   support::Result<AgentSession> s = FromJson<AgentSession>(json);
//   if (!s) return ReportInvalid(s.error().message);   // "spec.ttl: expected string, got number"
//   kube::Json out = ToJson(*s);
//
// Writing: keys marked optional are omitted when empty (empty string, list or
// map, false, 0, absent optional, a record equal to its default); other keys
// are always written. A kind always carries apiVersion, kind and metadata;
// "spec" and "status" are omitted when empty. A list always carries "items".
//
// Reading: unknown members are ignored and `null` reads as absent. Any value
// of the type its schema declares is accepted; a value of another type is an
// error naming its path. Reading never throws. Integers also read from whole
// floating-point numbers (1.0); out-of-range values are errors.
//
// `to_json`/`from_json` hooks make the kinds usable with nlohmann's
// conversions and with `kube::Decode<T>`; `from_json` reports errors by
// throwing, which `kube::Decode` turns back into an error value.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/v1alpha1/fields.h"
#include "api/v1alpha1/types.h"
#include "kube/core/container.h"
#include "kube/meta.h"
#include "support/result.h"

namespace api::v1alpha1 {

// A top-level kind: metadata, spec, status and its Resource.
template <class T>
concept Kind = requires(T t) {
  { t.metadata } -> std::convertible_to<kube::ObjectMeta>;
  t.spec;
  t.status;
  { T::GetResource() } -> std::same_as<const kube::Resource&>;
};

// A list kind: list metadata and items.
template <class T>
concept ListKind = requires(T t) {
  { t.metadata } -> std::convertible_to<ListMeta>;
  t.items;
  { T::GetResource() } -> std::same_as<const kube::Resource&>;
};

namespace codec_internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr bool kIsContainerType = std::is_same_v<T, kube::core::Quantity> ||
                                  std::is_same_v<T, kube::core::EnvVar> ||
                                  std::is_same_v<T, kube::core::ResourceRequirements>;

inline std::string Member(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

inline const char* TypeName(const kube::Json& j) {
  switch (j.type()) {
    case kube::Json::value_t::null: return "null";
    case kube::Json::value_t::object: return "object";
    case kube::Json::value_t::array: return "array";
    case kube::Json::value_t::string: return "string";
    case kube::Json::value_t::boolean: return "boolean";
    case kube::Json::value_t::number_integer:
    case kube::Json::value_t::number_unsigned: return "integer";
    case kube::Json::value_t::number_float: return "number";
    case kube::Json::value_t::binary: return "binary";
    case kube::Json::value_t::discarded: return "invalid";
  }
  return "invalid";
}

inline support::Error Mismatch(const std::string& path, std::string_view want,
                               const kube::Json& got) {
  return support::Error((path.empty() ? std::string("object") : path) + ": expected " +
                       std::string(want) + ", got " + TypeName(got));
}

template <class Int>
support::Status DecodeInteger(const kube::Json& j, Int& out, const std::string& path) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  const char* want = sizeof(Int) == 4 ? "int32" : "int64";
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) {
      return support::Fail(path + ": " + j.dump() + " is out of range for " + want);
    }
    out = static_cast<Int>(v);
    return support::Ok();
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < kMin || v > kMax) {
      return support::Fail(path + ": " + j.dump() + " is out of range for " + want);
    }
    out = static_cast<Int>(v);
    return support::Ok();
  }
  if (j.is_number_float()) {
    double v = j.get<double>();
    // 2^63 is the first double above the int64 range.
    if (std::isfinite(v) && std::trunc(v) == v && v >= static_cast<double>(kMin) &&
        v < (sizeof(Int) == 4 ? static_cast<double>(kMax) + 1 : 9223372036854775808.0)) {
      out = static_cast<Int>(v);
      return support::Ok();
    }
    return support::Fail(path + ": " + j.dump() + " is not a whole " + want);
  }
  return Mismatch(path, "integer", j);
}

// True when an "optional" key of this value is left out.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class T>
kube::Json Encode(const T& v);

template <class T>
support::Status Decode(const kube::Json& j, T& out, const std::string& path);

template <class T>
kube::Json EncodeRecord(const T& v) {
  kube::Json j = kube::Json::object();
  std::apply(
      [&](const auto&... f) {
        ((f.omit_empty && IsEmpty(v.*(f.member)) ? void()
                                                 : void(j[std::string(f.key)] = Encode(v.*(f.member)))),
         ...);
      },
      FieldsOf(Tag<T>{}));
  return j;
}

template <class T>
support::Status DecodeRecord(const kube::Json& j, T& out, const std::string& path) {
  if (!j.is_object()) return Mismatch(path, "object", j);
  support::Status status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!status) return;
          auto it = j.find(std::string(field.key));
          if (it == j.end()) return;
          status = Decode(*it, out.*(field.member), Member(path, field.key));
        };
        (one(f), ...);
      },
      FieldsOf(Tag<T>{}));
  return status;
}

template <class T>
kube::Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return kube::Json(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return kube::Json(v.text);
  } else if constexpr (std::is_same_v<T, Time>) {
    // An unset timestamp is null on the wire, as the API writes it.
    return v.text.empty() ? kube::Json(nullptr) : kube::Json(v.text);
  } else if constexpr (kIsContainerType<T>) {
    return kube::core::ToJson(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : kube::Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    kube::Json a = kube::Json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    kube::Json o = kube::Json::object();
    for (const auto& [k, e] : v) o[k] = Encode(e);
    return o;
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    return EncodeRecord(v);
  }
}

template <class T>
support::Status Decode(const kube::Json& j, T& out, const std::string& path) {
  if (j.is_null()) {
    out = T{};
    return support::Ok();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch(path, "string", j);
    out = j.get<std::string>();
    return support::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch(path, "boolean", j);
    out = j.get<bool>();
    return support::Ok();
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return DecodeInteger(j, out, path);
  } else if constexpr (std::is_same_v<T, Duration> || std::is_same_v<T, Time>) {
    if (!j.is_string()) return Mismatch(path, "string", j);
    out.text = j.get<std::string>();
    return support::Ok();
  } else if constexpr (kIsContainerType<T>) {
    return kube::core::FromJson(j, out, path);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    RETURN_IF_ERROR(Decode(j, v, path));
    out = std::move(v);
    return support::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch(path, "array", j);
    T items;
    items.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      RETURN_IF_ERROR(Decode(j[i], e, path + "[" + std::to_string(i) + "]"));
      items.push_back(std::move(e));
    }
    out = std::move(items);
    return support::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return Mismatch(path, "object", j);
    T entries;
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      RETURN_IF_ERROR(Decode(e, v, path + "[" + k + "]"));
      entries.emplace(k, std::move(v));
    }
    out = std::move(entries);
    return support::Ok();
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    T v{};
    RETURN_IF_ERROR(DecodeRecord(j, v, path));
    out = std::move(v);
    return support::Ok();
  }
}

kube::Json EncodeListMeta(const ListMeta& m);
support::Status DecodeListMeta(const kube::Json& j, ListMeta& out);
support::Status DecodeObjectMeta(const kube::Json& j, kube::ObjectMeta& out);

}  // namespace codec_internal

// The JSON form of a kind, list kind or record.
template <class T>
kube::Json ToJson(const T& v) {
  if constexpr (Kind<T>) {
    const kube::Resource& r = T::GetResource();
    kube::Json j = kube::Json::object();
    j["apiVersion"] = r.ApiVersion();
    j["kind"] = r.kind;
    j["metadata"] = v.metadata;
    if (!codec_internal::IsEmpty(v.spec)) j["spec"] = codec_internal::Encode(v.spec);
    if (!codec_internal::IsEmpty(v.status)) j["status"] = codec_internal::Encode(v.status);
    return j;
  } else if constexpr (ListKind<T>) {
    const kube::Resource& r = T::GetResource();
    kube::Json j = kube::Json::object();
    j["apiVersion"] = r.ApiVersion();
    j["kind"] = r.kind + "List";
    j["metadata"] = codec_internal::EncodeListMeta(v.metadata);
    j["items"] = kube::Json::array();
    for (const auto& item : v.items) j["items"].push_back(ToJson(item));
    return j;
  } else {
    return codec_internal::Encode(v);
  }
}

// Reads a kind, list kind or record from JSON; never throws.
template <class T>
support::Result<T> FromJson(const kube::Json& j) {
  T out{};
  if constexpr (Kind<T>) {
    if (!j.is_object()) return codec_internal::Mismatch("", "object", j);
    if (auto it = j.find("metadata"); it != j.end()) {
      RETURN_IF_ERROR(codec_internal::DecodeObjectMeta(*it, out.metadata));
    }
    if (auto it = j.find("spec"); it != j.end()) {
      RETURN_IF_ERROR(codec_internal::Decode(*it, out.spec, "spec"));
    }
    if (auto it = j.find("status"); it != j.end()) {
      RETURN_IF_ERROR(codec_internal::Decode(*it, out.status, "status"));
    }
  } else if constexpr (ListKind<T>) {
    if (!j.is_object()) return codec_internal::Mismatch("", "object", j);
    if (auto it = j.find("metadata"); it != j.end()) {
      RETURN_IF_ERROR(codec_internal::DecodeListMeta(*it, out.metadata));
    }
    if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return codec_internal::Mismatch("items", "array", *it);
      for (std::size_t i = 0; i < it->size(); ++i) {
        auto item = FromJson<typename decltype(out.items)::value_type>((*it)[i]);
        if (!item) return support::Wrap(std::move(item).error(), "items[" + std::to_string(i) + "]");
        out.items.push_back(std::move(*item));
      }
    }
  } else {
    RETURN_IF_ERROR(codec_internal::Decode(j, out, ""));
  }
  return out;
}

// nlohmann hooks for the kinds and list kinds.
template <class T>
  requires Kind<T> || ListKind<T>
void to_json(kube::Json& j, const T& v) {
  j = ToJson(v);
}

template <class T>
  requires Kind<T> || ListKind<T>
void from_json(const kube::Json& j, T& v) {
  auto r = FromJson<T>(j);
  if (!r) throw std::invalid_argument(r.error().message);
  v = std::move(*r);
}

}  // namespace api::v1alpha1
