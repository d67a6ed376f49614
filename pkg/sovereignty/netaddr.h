// File: netaddr.h
//
// Exact parsers for IP addresses and address ranges of both families, as the
// egress rules need them:
//
//   auto range = sovereignty::ParsePrefix("10.0.0.0/8");   // host bits cleared
//   auto addr = sovereignty::ParseAddr("::ffff:10.1.2.3");
//   bool in = range && addr && range->Contains(addr->Unmap());
//
// IPv4 is strict dotted decimal: four fields of 1-3 digits, no leading zeros,
// each at most 255 (so "010.0.0.1", "1.2.3" and "0x7f.0.0.1" are not
// addresses). IPv6 follows RFC 4291 text form: up to eight groups of 1-4 hex
// digits, one "::", an optional trailing dotted IPv4 part and an optional zone
// after "%". Prefixes are "address/bits" with decimal bits without sign or
// leading zeros; zones are not allowed in a prefix.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace sovereignty {

class IpAddr {
 public:
  enum class Family : std::uint8_t { kV4, kV6 };

  IpAddr() = default;
  static IpAddr V4(std::array<std::uint8_t, 4> b);
  static IpAddr V6(std::array<std::uint8_t, 16> b, std::string zone = {});

  Family family() const { return family_; }
  bool Is4() const { return family_ == Family::kV4; }
  // True for an IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address without zone; otherwise
  // the address itself.
  IpAddr Unmap() const;
  const std::string& zone() const { return zone_; }
  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  int BitLength() const { return Is4() ? 32 : 128; }
  // Canonical text: dotted decimal, or RFC 5952 for IPv6 (with "%zone").
  std::string ToString() const;

  bool operator==(const IpAddr&) const = default;

 private:
  Family family_ = Family::kV4;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address range: the address with its host bits cleared and the length of
// the network part.
class Prefix {
 public:
  Prefix() = default;
  Prefix(const IpAddr& addr, int bits);  // clears host bits; bits must fit

  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // True when `ip` has the prefix's family, carries no zone and lies in the
  // range. An IPv4 address never lies in an IPv6 range and the other way round.
  bool Contains(const IpAddr& ip) const;
  std::string ToString() const;

  bool operator==(const Prefix&) const = default;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

support::Result<IpAddr> ParseAddr(std::string_view s);
support::Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace sovereignty
