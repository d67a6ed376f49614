#include "pkg/sovereignty/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sovereignty {
namespace {

struct UrlCase {
  std::string_view text;
  std::string_view error;  // empty: parses
  std::string_view scheme = {};
  std::string_view host = {};
  std::string_view port = {};
  bool userinfo = false;
};

TEST(ParseUrl, FindsSchemeUserinfoHostAndPort) {
  const UrlCase cases[] = {
      {"https://api.example.org/v1", "", "https", "api.example.org"},
      {"HTTPS://API.Example.org", "", "https", "API.Example.org"},
      {"http://example.org:8080/x?y#z", "", "http", "example.org", "8080"},
      {"http://example.org:/x", "", "http", "example.org", ""},
      {"http://example.org.:443", "", "http", "example.org.", "443"},
      {"http://[::1]:8443/", "", "http", "::1", "8443"},
      {"http://[2001:DB8::1]/", "", "http", "2001:DB8::1"},
      {"http://[fe80::1%25eth0]:80/", "", "http", "fe80::1%eth0", "80"},
      {"http://[::ffff:10.0.0.5]/", "", "http", "::ffff:10.0.0.5"},
      {"http://user:pw@example.org/", "", "http", "example.org", "", true},
      {"http://@example.org/", "", "http", "example.org", "", true},
      {"http://a@b@example.org/", "", "http", "example.org", "", true},
      {"http://user%3A@example.org/", "", "http", "example.org", "", true},
      {"http://example.org/p@th", "", "http", "example.org"},
      {"http://münchen.de/", "", "http", "münchen.de"},
      {"http://m%C3%BCnchen.de/", "", "http", "münchen.de"},
      {"http://10.0.0.5/", "", "http", "10.0.0.5"},
      {"http:example.org", "", "http", ""},
      {"http:///path", "", "http", ""},
      {"http://:80/", "", "http", "", "80"},
      {"//example.org/x", "", "", "example.org"},
      {"example.org", "", "", ""},
      {"", "", "", ""},
      {"ftp://files.example.org/", "", "ftp", "files.example.org"},
      {"http://example.org/#frag", "", "http", "example.org"},
      // Malformed input.
      {"://example.org", "missing protocol scheme"},
      {"http://example.org:80a/", "invalid port \":80a\" after host"},
      {"http://example.org:65536/", "invalid port \":65536\" after host"},
      {"http://example.org:99999999999999999999/", "invalid port \":99999999999999999999\" after host"},
      {"http://example.org:8080:80/", "invalid character \":\" in host name"},
      {"http://::1/", "invalid character \":\" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[1.2.3.4]/", "invalid IPv6 address \"1.2.3.4\" in host"},
      {"http://[example.org]/", "invalid IPv6 address \"example.org\" in host"},
      {"http://[fe80::1%eth0]/", "invalid URL escape \"%et\""},
      {"http://[fe80::1%25]/", "empty IPv6 zone in host"},
      {"http://exa mple.org/", "invalid character \" \" in host name"},
      {"http://exa<mple.org/", "invalid character \"<\" in host name"},
      {"http://exa%2emple.org/", "invalid URL escape \"%2e\""},
      {"http://exa%zzmple.org/", "invalid URL escape \"%zz\""},
      {"http://user name@example.org/", "invalid user information"},
      {"http://üser@example.org/", "invalid user information"},
      {"http://example.org/%zz", "invalid URL escape \"%zz\""},
      {"http://example.org/#%", "invalid URL escape \"%\""},
      {"http://example.org/\n", "invalid control character in URL"},
      {"http://exa\x7fmple.org/", "invalid control character in URL"},
      {"a:b/c", "", "a", ""},
      {"1http://x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto u = ParseUrl(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->has_userinfo, c.userinfo);
  }
}

TEST(ParseUrl, MarksAuthorityFailures) {
  EXPECT_EQ(ParseUrl("http://a:b@h:x/").error().reason, kAuthorityFailure);
  EXPECT_EQ(ParseUrl("http://h/%zz").error().reason, "");
}

struct RedactCase {
  std::string_view text;
  std::string_view shown;
};

TEST(Redact, RemovesUserInformation) {
  const RedactCase cases[] = {
      {"https://user:s3cret@example.org/v1", "https://example.org/v1"},
      {"https://@example.org", "https://example.org"},
      {"https://a@b@example.org/x@y", "https://example.org/x@y"},
      {"https://example.org/x@y", "https://example.org/x@y"},
      {"mailto:user:s3cret@example.org", "mailto:example.org"},
      {"mailto:x/y@z", "mailto:x/y@z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(Redact(c.text, *u), c.shown);
  }
}

TEST(RedactUnparsed, CutsFromSlashesToLastAt) {
  bool removed = false;
  EXPECT_EQ(RedactUnparsed("http://u:p#ss@host/", &removed), "http://host/");
  EXPECT_TRUE(removed);
  EXPECT_EQ(RedactUnparsed("http://host:x/", &removed), "http://host:x/");
  EXPECT_FALSE(removed);
  EXPECT_EQ(RedactUnparsed("a@b//c", &removed), "a@b//c");
  EXPECT_FALSE(removed);
}

}  // namespace
}  // namespace sovereignty
