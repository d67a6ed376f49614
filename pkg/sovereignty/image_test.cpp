/*
 * Table tests for ParseImage's normalisation and its error messages, for Name joining registry and
 * repository, and for ValidDigest's exact form. Each ImageCase either names an expected error
 * message or gives the four fields of a successful parse, with omitted fields defaulting to empty.
 */
#include "pkg/sovereignty/image.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sovereignty {
namespace {

// "sha256:" followed by 64 lower-case hex digits, which ValidDigest accepts.
constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ImageCase {
  std::string reference;
  // When error is non-empty, the remaining fields are not compared.
  std::string_view error;  // empty: parses to the fields below
  std::string_view registry = {};
  std::string_view repository = {};
  std::string_view tag = {};
  std::string digest = {};
};

TEST(ParseImage, NormalisesAsTheRuntimeDoes) {
  // Bracketed IPv6 hosts contain ":", so they count as registries, and the colon inside the
  // brackets comes before the last slash, so it is not taken as a tag. In "ghcr.io/app:@sha256:x"
  // the digest is split off first, leaving an empty tag. In "@sha256:abc" and ":tag" only an empty
  // repository remains, which becomes "library/" and is rejected.
  const ImageCase cases[] = {
      {"nginx", "", "docker.io", "library/nginx"},
      {"  nginx:1.27\t", "", "docker.io", "library/nginx", "1.27"},
      {"myorg/app", "", "docker.io", "myorg/app"},
      {"docker.io/nginx", "", "docker.io", "library/nginx"},
      {"index.docker.io/library/nginx", "", "docker.io", "library/nginx"},
      {"registry-1.docker.io/nginx:latest", "", "docker.io", "library/nginx", "latest"},
      {"INDEX.DOCKER.IO/nginx", "", "docker.io", "library/nginx"},
      {"Registry.Example.COM:5000/team/app:V1", "", "registry.example.com:5000", "team/app", "V1"},
      {"localhost:5000/app", "", "localhost:5000", "app"},
      {"localhost:5000", "", "docker.io", "library/localhost", "5000"},
      {"localhost/app", "", "localhost", "app"},
      {"[::1]:5000/x", "", "[::1]:5000", "x"},
      {"[::1]:5000/x:v1", "", "[::1]:5000", "x", "v1"},
      {"[fd00::1]/team/x", "", "[fd00::1]", "team/x"},
      {"ghcr.io/org/app@" + std::string(kDigest), "", "ghcr.io", "org/app", "", std::string(kDigest)},
      {"ghcr.io/org/app:v2@" + std::string(kDigest), "", "ghcr.io", "org/app", "v2",
       std::string(kDigest)},
      {"ghcr.io/org/app@sha256:abc", "", "ghcr.io", "org/app", "", "sha256:abc"},
      {"app@x@sha256:abc", "", "docker.io", "library/app", "", "x@sha256:abc"},
      {"a.b/c.d/e:f", "", "a.b", "c.d/e", "f"},
      {"host:5000/ns/app:tag", "", "host:5000", "ns/app", "tag"},
      {"ghcr.io/org/App:V1", "repository must be lowercase in \"ghcr.io/org/App:V1\""},
      {"Nginx", "repository must be lowercase in \"Nginx\""},
      {"LOCALHOST/app", "repository must be lowercase in \"LOCALHOST/app\""},
      {"ghcr.io/org/Ärger", "repository must be lowercase in \"ghcr.io/org/Ärger\""},
      {"", "empty image reference"},
      {" \t\n", "empty image reference"},
      {"ngi nx", "invalid image reference \"ngi nx\""},
      {"nginx\t:1", "invalid image reference \"nginx\\t:1\""},
      {"https://ghcr.io/org/app", "invalid image reference \"https://ghcr.io/org/app\""},
      {"app@sha256", "invalid digest in \"app@sha256\""},
      {"app@", "invalid digest in \"app@\""},
      {"app:", "empty tag in \"app:\""},
      {"ghcr.io/app:@sha256:x", "empty tag in \"ghcr.io/app:@sha256:x\""},
      {"ghcr.io/", "invalid repository in \"ghcr.io/\""},
      {"ghcr.io//x", "invalid repository in \"ghcr.io//x\""},
      {"ghcr.io/x/", "invalid repository in \"ghcr.io/x/\""},
      {"/x", "invalid repository in \"/x\""},
      {"@sha256:abc", "invalid repository in \"@sha256:abc\""},
      {":tag", "invalid repository in \":tag\""},
      {"ghcr.io:5000/", "invalid repository in \"ghcr.io:5000/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto ref = ParseImage(c.reference);
    if (!c.error.empty()) {
      // On this failure path ref holds a value, so printing its Name is valid.
      ASSERT_FALSE(ref.has_value()) << ref->Name();
      EXPECT_EQ(ref.error().message, c.error);
      continue;
    }
    // On this failure path ref holds an error, so its message is what gets printed.
    ASSERT_TRUE(ref.has_value()) << ref.error().message;
    EXPECT_EQ(ref->registry, c.registry);
    EXPECT_EQ(ref->repository, c.repository);
    EXPECT_EQ(ref->tag, c.tag);
    EXPECT_EQ(ref->digest, c.digest);
  }
}

TEST(ParseImage, NameJoinsRegistryAndRepository) {
  EXPECT_EQ(ParseImage("nginx")->Name(), "docker.io/library/nginx");
  EXPECT_EQ(ParseImage("[::1]:5000/x")->Name(), "[::1]:5000/x");
}

TEST(ValidDigest, WantsSha256AndSixtyFourLowerHexDigits) {
  EXPECT_TRUE(ValidDigest(kDigest));
  // The negative cases are one digit short, one digit extra, an upper-case hex digit, the wrong
  // algorithm name and an empty string.
  EXPECT_FALSE(ValidDigest(kDigest.substr(0, kDigest.size() - 1)));
  EXPECT_FALSE(ValidDigest(std::string(kDigest) + "0"));
  std::string upper(kDigest);
  upper.back() = 'F';
  EXPECT_FALSE(ValidDigest(upper));
  EXPECT_FALSE(ValidDigest("sha512:" + std::string(kDigest.substr(7))));
  EXPECT_FALSE(ValidDigest(""));
}

}  // namespace
}  // namespace sovereignty
