// File: quantity.h
//
// Kubernetes resource quantities ("512Mi", "100m", "1e3", "0.5"): parsing,
// comparison and the canonical text form, with the semantics of the API
// machinery's resource.Quantity.
//
//   Result<Quantity> q = ParseQuantity("1024Ki");
//   q->String() == "1Mi";  q->Value() == 1048576;  q->Sign() == 1
//
// Syntax: an optional sign, a decimal number with an optional fraction
// ("1", "1.5", ".5", "1."), then one suffix:
//   binary SI   Ki Mi Gi Ti Pi Ei            (powers of 1024)
//   decimal SI  n u m "" k M G T P E         (powers of 1000)
//   exponent    e<int> or E<int>             ("1e3", "5E-1")
// A quantity is exact to the nano unit: finer fractions are rounded up in
// magnitude ("0.1n" is 1n, "-0.1n" is -1n). Binary-SI values are capped at
// 2^63-1. Magnitudes of 10^29 and more are rejected.
//
// String() writes the canonical form: the largest suffix of the quantity's
// format that needs no fraction ("1.5" -> "1500m", "1.5Gi" -> "1536Mi", "1e3"
// -> "1e3"), no "+" sign, and "0" for zero. Binary-SI values below 1024 in
// magnitude or with a fraction are written in decimal SI ("0.5Ki" -> "512").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

enum class QuantityFormat { kDecimalSI, kBinarySI, kDecimalExponent };

class Quantity {
 public:
  __extension__ typedef __int128 Int128;

  // Zero in decimal SI.
  Quantity() = default;

  // An integer number of units, e.g. FromValue(1 << 30, kBinarySI) is "1Gi".
  static Quantity FromValue(std::int64_t units, QuantityFormat format = QuantityFormat::kDecimalSI);
  // A number of thousandths: FromMilli(1500) is "1500m".
  static Quantity FromMilli(std::int64_t milli, QuantityFormat format = QuantityFormat::kDecimalSI);

  // -1, 0 or 1.
  int Sign() const { return nanos_ < 0 ? -1 : (nanos_ > 0 ? 1 : 0); }
  bool IsZero() const { return nanos_ == 0; }

  // -1, 0 or 1 as the value of *this is below, equal to or above `other`'s;
  // the format plays no part.
  int Compare(const Quantity& other) const {
    return nanos_ < other.nanos_ ? -1 : (nanos_ > other.nanos_ ? 1 : 0);
  }
  bool operator==(const Quantity& other) const { return nanos_ == other.nanos_; }
  std::strong_ordering operator<=>(const Quantity& other) const {
    return Compare(other) <=> 0;
  }

  // Adds `other` (the sum saturates at the largest magnitude a quantity can
  // hold); the format stays this quantity's.
  Quantity& operator+=(const Quantity& other);

  // The value in units, rounded up in magnitude to a whole number
  // (0.1 -> 1, -0.1 -> -1); saturates at the int64 limits.
  std::int64_t Value() const;
  // The value in thousandths, rounded up in magnitude like Value().
  std::int64_t MilliValue() const;
  // The value as the nearest double.
  double AsApproximateDouble() const;

  QuantityFormat Format() const { return format_; }

  // The canonical text form (see the file comment).
  std::string String() const;

 private:
  friend Result<Quantity> ParseQuantity(std::string_view s);
  Quantity(Int128 nanos, QuantityFormat format) : nanos_(nanos), format_(format) {}

  Int128 nanos_ = 0;  // the value in units of 10^-9
  QuantityFormat format_ = QuantityFormat::kDecimalSI;
};

Result<Quantity> ParseQuantity(std::string_view s);

}  // namespace support
