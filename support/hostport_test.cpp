/*
 * Checks SplitHostPort against accepted and rejected addresses with their exact messages, the
 * round trip through JoinHostPort, and the off values of ParseBindAddress.
 */
#include "support/hostport.h"

#include <gtest/gtest.h>

namespace support {
namespace {

// The valid cases cover a wildcard host, ports 0 and 65535, and empty brackets, which yield an
// empty host. The rejected ones cover each error SplitHostPort writes, including ports that are
// out of range or not decimal.
TEST(SplitHostPort, ReadsTheFormsServersListenOn) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    std::string err;  // empty: valid
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {":8081", "", 8081, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1]:6443", "::1", 6443, ""},
      {"[::]:65535", "::", 65535, ""},
      {"[]:80", "", 80, ""},
      {"8080", "", 0, "address 8080: missing port in address"},
      {"", "", 0, "address : missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1]80", "", 0, "address [::1]80: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]:80:90", "", 0, "address [::1]:80:90: too many colons in address"},
      {"a]:80", "", 0, "address a]:80: unexpected bracket in address"},
      {"host:", "", 0, "address host:: invalid port"},
      {"host:http", "", 0, "address host:http: invalid port"},
      {"host:65536", "", 0, "address host:65536: invalid port"},
      {"host:-1", "", 0, "address host:-1: invalid port"},
      {"host:0x50", "", 0, "address host:0x50: invalid port"},
      {"host:123456", "", 0, "address host:123456: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      // Prints the parse error when a valid case fails, which the assertion alone would not show.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      // A rejected case stops here if it parsed, so error() is only read on a failure.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

TEST(JoinHostPort, BracketsIPv6Literals) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(JoinHostPort("::1", 6443), "[::1]:6443");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
  // Splitting then joining must give the input back, brackets and empty host included.
  for (const std::string in : {"[::1]:6443", "127.0.0.1:0", ":9"}) {
    auto hp = SplitHostPort(in);
    ASSERT_TRUE(hp);
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), in);
  }
}

TEST(ParseBindAddress, ZeroOrEmptyTurnsTheServerOff) {
  for (const char* off : {"", "0"}) {
    auto got = ParseBindAddress(off);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  auto on = ParseBindAddress(":8080");
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->has_value());
  EXPECT_EQ((*on)->port, 8080);
  // Only the exact strings "" and "0" switch the server off.
  auto bad = ParseBindAddress("00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "address 00: missing port in address");
}

}  // namespace
}  // namespace support
