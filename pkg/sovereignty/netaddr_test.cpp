/*
 * Table-driven tests pin down which texts ParseAddr and ParsePrefix accept, the canonical ToString
 * output, unmapping and range membership. Each row runs under SCOPED_TRACE with its input, so a
 * failure names the text that broke it. One test also checks acceptance and bytes against the C
 * library's inet_pton.
 */
#include "pkg/sovereignty/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace sovereignty {
namespace {

// One row of the address table: the input, whether it must parse, and the text ToString must give
// back; canonical is read only when ok is true.
struct AddrCase {
  std::string_view text;
  bool ok;
  std::string_view canonical;  // ToString when ok
};

TEST(ParseAddr, AcceptsExactFormsOfBothFamilies) {
  const AddrCase cases[] = {
      {"0.0.0.0", true, "0.0.0.0"},
      {"10.0.0.5", true, "10.0.0.5"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"256.0.0.1", false, ""},
      {"010.0.0.1", false, ""},  // leading zero: octal in some resolvers
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1..2.3", false, ""},
      {"1.2.3.4.", false, ""},
      {"0x7f.0.0.1", false, ""},
      {"2130706433", false, ""},
      {"1.2.3.4%eth0", false, ""},
      {" 1.2.3.4", false, ""},
      {"", false, ""},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"1::", true, "1::"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1:2:3:4:5:6:7", false, ""},
      {"1:2:3:4:5:6:7::8", false, ""},  // "::" standing for no group
      {"1::2::3", false, ""},
      {"12345::1", false, ""},
      {":1", false, ""},
      {"1:", false, ""},
      {":::", false, ""},
      {"::ffff:10.1.2.3", true, "::ffff:10.1.2.3"},
      {"::10.1.2.3", true, "::a01:203"},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", false, ""},
      {"1:2:3:4:5:1.2.3.4", false, ""},
      {"::ffff:01.2.3.4", false, ""},
      {"::ffff:1.2.3", false, ""},
      {"fe80::1%eth0", true, "fe80::1%eth0"},
      {"fe80::1%", false, ""},
      {"g::1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto addr = ParseAddr(c.text);
    // ASSERT rather than EXPECT ends the loop at the first row that disagrees; the streamed text
    // is the parser's error message only when parsing failed.
    ASSERT_EQ(addr.has_value(), c.ok) << (addr ? "" : addr.error().message);
    if (c.ok) {
      EXPECT_EQ(addr->ToString(), c.canonical);
    }
  }
}

// Our parsers agree with the C library on every zone-less input it knows.
TEST(ParseAddr, AgreesWithInetPton) {
  // No input has a zone, because inet_pton knows no "%zone" suffix; the list mixes accepted and
  // rejected forms so both sides of the agreement are exercised.
  const char* inputs[] = {
      "1.2.3.4", "01.2.3.4", "1.2.3.256", "1.2.3", "::", "::1", "1::", "::ffff:1.2.3.4",
      "::1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1::2::3", "1:2:3:4:5:6:7::8",
      "::1:2:3:4:5:6:7", "1:2:3:4:5:6:7::", "ABCD:ef01::", "abcde::", "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4", ":", ":::", "1.2.3.4:", "::ffff:1.2.3.04", "0.0.0.0",
      "255.255.255.255", "1.2.3.4.5", "::0:0:0:0:0:0:0", "0:0:0:0:0:0:0::", "1:2:3:4:5::1.2.3.4",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    unsigned char buf[16];
    // The family is picked by the presence of a colon, since any text containing ':' can only be
    // IPv6.
    const bool v6 = std::strchr(in, ':') != nullptr;
    const bool want = inet_pton(v6 ? AF_INET6 : AF_INET, in, buf) == 1;
    auto got = ParseAddr(in);
    ASSERT_EQ(got.has_value(), want);
    if (want) {
      // Beyond accepting the same inputs, the network-order bytes must match: 16 for IPv6, 4 for
      // IPv4.
      EXPECT_EQ(std::memcmp(got->bytes(), buf, v6 ? 16 : 4), 0);
    }
  }
}

TEST(IpAddr, UnmapsOnlyMappedAddressesWithoutZone) {
  EXPECT_TRUE(ParseAddr("::ffff:10.0.0.1")->Unmap().Is4());
  EXPECT_EQ(ParseAddr("::ffff:10.0.0.1")->Unmap().ToString(), "10.0.0.1");
  EXPECT_FALSE(ParseAddr("::10.0.0.1")->Unmap().Is4());
  EXPECT_FALSE(ParseAddr("::ffff:10.0.0.1%eth0")->Unmap().Is4());
  EXPECT_TRUE(ParseAddr("10.0.0.1")->Unmap().Is4());
}

struct PrefixCase {
  std::string_view text;
  bool ok;
  std::string_view canonical;
};

TEST(ParsePrefix, ParsesAndClearsHostBits) {
  const PrefixCase cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"10.1.2.3/8", true, "10.0.0.0/8"},
      {"10.1.2.3/32", true, "10.1.2.3/32"},
      {"10.1.2.3/0", true, "0.0.0.0/0"},
      {"192.168.1.129/25", true, "192.168.1.128/25"},
      {"10.0.0.0/33", false, ""},
      {"10.0.0.0/08", false, ""},
      {"10.0.0.0/+8", false, ""},
      {"10.0.0.0/", false, ""},
      {"10.0.0.0", false, ""},
      {"10.0.0/8", false, ""},
      {"/8", false, ""},
      {"2001:db8::1/32", true, "2001:db8::/32"},
      {"2001:db8:ffff::/33", true, "2001:db8:8000::/33"},
      {"::/0", true, "::/0"},
      {"::1/128", true, "::1/128"},
      {"::1/129", false, ""},
      {"fe80::%eth0/64", false, ""},
      {"::ffff:10.0.0.0/104", true, "::ffff:10.0.0.0/104"},
      {"10.0.0.0/8/8", false, ""},
      {"10.0.0.0/1000", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto p = ParsePrefix(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message);
    if (c.ok) {
      EXPECT_EQ(p->ToString(), c.canonical);
    }
  }
}

struct ContainsCase {
  std::string_view prefix;
  std::string_view addr;
  bool in;
};

TEST(Prefix, ContainsOnlyItsOwnFamily) {
  const ContainsCase cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.6", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},  // the v6 form, before unmapping
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses lie in no range
      {"2001:db8:8000::/33", "2001:db8:7fff::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.addr));
    auto p = ParsePrefix(c.prefix);
    auto a = ParseAddr(c.addr);
    // Both sides must parse, so a Contains result is never read from a failed parse.
    ASSERT_TRUE(p && a);
    EXPECT_EQ(p->Contains(*a), c.in);
  }
}

}  // namespace
}  // namespace sovereignty
