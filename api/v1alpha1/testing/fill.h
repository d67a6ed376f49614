// File: fill.h
//
// Test helper: an object of any kind or record with every field set to a
// non-empty value (every optional present, every list and map with one
// entry), built from the field tables, so that tests reach every JSON key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/fields.h"
#include "api/v1alpha1/types.h"

namespace api::v1alpha1::testing {

// Returns a T with every field set to a non-empty value; the definition below picks how by the
// type, at compile time.
template <class T>
T Filled();

// Set by hand rather than from field tables: every reference of the value source is set at once,
// so each of its keys appears in the JSON. The two key selectors use different booleans so both
// values are encoded.
inline kube::core::EnvVar FilledEnvVar() {
  kube::core::EnvVar e;
  e.name = "TOKEN";
  e.value = "v";
  kube::core::EnvVarSource s;
  s.field_ref = kube::core::ObjectFieldSelector{"v1", "metadata.name"};
  s.resource_field_ref = kube::core::ResourceFieldSelector{"agent", "limits.cpu", {"1m"}};
  s.config_map_key_ref = kube::core::KeySelector{"cm", "k", true};
  s.secret_key_ref = kube::core::KeySelector{"sec", "k", false};
  e.value_from = s;
  return e;
}

// One entry each in limits, requests and claims, so all three keys are emitted.
inline kube::core::ResourceRequirements FilledResources() {
  kube::core::ResourceRequirements r;
  r.limits["memory"] = {"1Gi"};
  r.requests["cpu"] = {"250m"};
  r.claims.push_back({"gpu", "a100"});
  return r;
}

// The if constexpr branches are tried in order. Scalars and the hand-built kube types come before
// the generic container and record branches, so those types never reach the field-table branch at
// the end.
template <class T>
T Filled() {
  using codec_internal::IsOptional;
  using codec_internal::IsStringMap;
  using codec_internal::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    return "x";
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return 7;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return 9;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return Duration{"1m30s"};
  } else if constexpr (std::is_same_v<T, Time>) {
    return Time{"2026-01-02T03:04:05Z"};
  } else if constexpr (std::is_same_v<T, kube::core::Quantity>) {
    return kube::core::Quantity{"250m"};
  } else if constexpr (std::is_same_v<T, kube::core::EnvVar>) {
    return FilledEnvVar();
  } else if constexpr (std::is_same_v<T, kube::core::ResourceRequirements>) {
    return FilledResources();
  } else if constexpr (IsOptional<T>::value) {
    // Constructing from a value gives an engaged optional.
    return T(Filled<typename T::value_type>());
  } else if constexpr (IsVector<T>::value) {
    // Brace initialisation makes a list with exactly one filled element.
    return T{Filled<typename T::value_type>()};
  } else if constexpr (IsStringMap<T>::value) {
    T m;
    m.emplace("k", Filled<typename T::mapped_type>());
    return m;
  } else if constexpr (Kind<T>) {
    T k;
    k.metadata.name = "n";
    if (T::GetResource().namespaced) k.metadata.namespace_ = "ns";
    k.spec = Filled<decltype(k.spec)>();
    k.status = Filled<decltype(k.status)>();
    return k;
  } else {
    // FieldsOf yields a tuple of field descriptors. The fold assigns a filled value through each
    // member pointer, using the member's type with const and reference removed; a type without a
    // field table does not compile here.
    T v{};
    std::apply(
        [&](const auto&... f) {
          ((v.*(f.member) = Filled<std::remove_cvref_t<decltype(v.*(f.member))>>()), ...);
        },
        FieldsOf(Tag<T>{}));
    return v;
  }
}

}  // namespace api::v1alpha1::testing
