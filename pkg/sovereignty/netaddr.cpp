/*
 * Parses and formats IPv4 and IPv6 addresses and CIDR prefixes. ParseAddr treats text as IPv6
 * whenever it holds a ":", splits off a "%" zone, and fills 16 bytes through ParseV6, which calls
 * ParseV4 for an embedded dotted tail. IpAddr keeps the family, the bytes and the zone. ToString
 * writes dotted decimal, the "::ffff:" mapped form or compressed lower-case hex. Prefix masks its
 * address at construction, so Contains compares whole bytes and then one partial byte.
 */
#include "pkg/sovereignty/netaddr.h"

#include <algorithm>
#include <cstring>

#include "support/format.h"

namespace sovereignty {
namespace {

// Returns -1 for a non-hex character, which ends the current group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

support::Error AddrError(std::string_view s, std::string_view why) {
  return support::Error("invalid IP address " + support::Quote(s) + ": " + std::string(why));
}

// Parses strict dotted decimal into out[0..3]; returns the reason on failure.
std::string_view ParseV4(std::string_view s, std::uint8_t* out) {
  // Empty text fails with "field has no digits", and so does a trailing dot, because the next
  // field has no digits.
  int field = 0;
  std::size_t i = 0;
  while (true) {
    if (field == 4) return "too many fields";
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The length check comes before adding a fourth digit, so value stays below 1000 and is then
      // range-checked.
      if (i - start == 3) return "field has more than 3 digits";
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return "field has no digits";
    // A field of "0" is accepted, but "01" is rejected.
    if (i - start > 1 && s[start] == '0') return "field has a leading zero";
    if (value > 255) return "field is greater than 255";
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return "unexpected character";
    ++i;
  }
  if (field != 4) return "too few fields";
  return {};
}

// Parses IPv6 text without zone into out[0..15]; returns the reason on failure.
std::string_view ParseV6(std::string_view s, std::uint8_t* out) {
  // Bytes that are never written, including everything after a trailing "::", stay zero.
  std::memset(out, 0, 16);
  int i = 0;          // bytes written
  int ellipsis = -1;  // byte position of "::"
  // A leading "::" is consumed up front and marks the ellipsis at byte 0; "::" alone is the
  // all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return {};
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      if (off == 4) return "group has more than 4 hex digits";
      acc = (acc << 4) | static_cast<unsigned>(h);
      ++off;
    }
    // A dot after the hex digits means the group was really the start of a dotted IPv4 tail, so
    // ParseV4 re-reads the text from the start of that group. Without a "::", it must land exactly
    // at byte 12.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return "embedded IPv4 address must replace the final 2 groups";
      if (i + 4 > 16) return "too many groups to fit an embedded IPv4 address";
      if (std::string_view why = ParseV4(s, out + i); !why.empty()) return why;
      i += 4;
      s = {};
      break;
    }
    if (off == 0) return "group has no hex digits";
    out[i] = static_cast<std::uint8_t>(acc >> 8);
    out[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character";
    if (s.size() == 1) return "trailing colon";
    s.remove_prefix(1);
    // A second colon records the ellipsis at the number of bytes written so far.
    if (s[0] == ':') {
      if (ellipsis >= 0) return "more than one \"::\"";
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return "too many groups";
  // The bytes written after the ellipsis are moved to the end. For example, with 6 bytes written
  // and the ellipsis at 2, n is 10, bytes 2–5 move to 12–15, and bytes 2–11 are zeroed. Copying
  // downward keeps the overlapping move from overwriting bytes not yet read.
  if (i < 16) {
    if (ellipsis < 0) return "too few groups";
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return "\"::\" must stand for at least one group";
  }
  return {};
}

// Writes a 16-bit group without leading zeros, but always writes at least one digit, so a zero
// group prints as "0".
void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

IpAddr IpAddr::V4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  a.family_ = Family::kV4;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::V6(std::array<std::uint8_t, 16> b, std::string zone) {
  IpAddr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// The IPv4-mapped form is ten zero bytes, then 0xFF, 0xFF, then the four IPv4 bytes.
bool IpAddr::Is4In6() const {
  if (Is4()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddr IpAddr::Unmap() const {
  // A zoned address stays IPv6 even when it is mapped.
  if (!Is4In6() || !zone_.empty()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddr::ToString() const {
  std::string out;
  if (Is4()) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string(bytes_[i]);
    }
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:" + Unmap().ToString();
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (bytes_[2 * g] << 8) | bytes_[2 * g + 1];
  // The longest run of two or more zero groups becomes "::" (the first on ties).
  int best = -1, best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len) {
      best = g;
      best_len = end - g;
    }
    g = end;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // Skips the rest of the zero run; the check on the next line then adds no extra colon after
      // "::".
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    AppendHex(out, groups[g]);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// The mask keeps the top keep bits of each byte, after truncating 0xFF00 >> keep to 8 bits: keep 0
// gives 0x00, keep 3 gives 0xE0 and keep 8 gives 0xFF. The rebuilt IPv6 address is given no zone.
Prefix::Prefix(const IpAddr& addr, int bits) : addr_(addr), bits_(bits) {
  std::array<std::uint8_t, 16> b{};
  const int n = addr.Is4() ? 4 : 16;
  std::copy(addr.bytes(), addr.bytes() + n, b.begin());
  for (int i = 0; i < n; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  addr_ = addr.Is4() ? IpAddr::V4({b[0], b[1], b[2], b[3]}) : IpAddr::V6(b);
}

bool Prefix::Contains(const IpAddr& ip) const {
  // An IPv4 address never falls inside an IPv6 prefix, even in mapped form, and a zoned address is
  // never contained.
  if (ip.family() != addr_.family() || !ip.zone().empty()) return false;
  const std::uint8_t* a = addr_.bytes();
  const std::uint8_t* b = ip.bytes();
  // For 20 bits, the first two bytes must match exactly and the third is compared under mask 0xF0.
  const int whole = bits_ / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string Prefix::ToString() const { return addr_.ToString() + "/" + std::to_string(bits_); }

support::Result<IpAddr> ParseAddr(std::string_view s) {
  if (s.empty()) return support::Fail("invalid IP address \"\": empty");
  // Text with no colon is parsed only as dotted IPv4.
  if (s.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b{};
    if (std::string_view why = ParseV4(s, b.data()); !why.empty()) return AddrError(s, why);
    return IpAddr::V4(b);
  }
  std::string_view text = s;
  std::string zone;
  // The zone is everything after the first "%"; a "%" at the very end is rejected as an empty
  // zone.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    text = s.substr(0, pct);
    if (zone.empty()) return AddrError(s, "empty zone");
  }
  std::array<std::uint8_t, 16> b{};
  if (std::string_view why = ParseV6(text, b.data()); !why.empty()) return AddrError(s, why);
  return IpAddr::V6(b, std::move(zone));
}

support::Result<Prefix> ParsePrefix(std::string_view s) {
  // Splitting at the last slash takes the prefix length after it.
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return support::Fail("invalid CIDR " + support::Quote(s) + ": no \"/\"");
  }
  ASSIGN_OR_RETURN(IpAddr addr, ParseAddr(s.substr(0, slash)));
  if (!addr.zone().empty()) {
    return support::Fail("invalid CIDR " + support::Quote(s) + ": zones are not allowed");
  }
  const std::string_view digits = s.substr(slash + 1);
  int bits = 0;
  // The length must have one to three digits with no leading zero, although "0" itself is allowed.
  // It must also not exceed the address's BitLength.
  bool ok = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > addr.BitLength()) {
    return support::Fail("invalid CIDR " + support::Quote(s) + ": bad prefix length " +
                         support::Quote(digits));
  }
  return Prefix(addr, bits);
}

}  // namespace sovereignty
