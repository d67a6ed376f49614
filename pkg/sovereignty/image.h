// File: image.h
//
// Container image references, read the way the container runtime names them:
// a registry host (with port, or a bracketed IPv6 address) when the first path
// part looks like one, Docker Hub otherwise; Docker Hub's alias names become
// its canonical name and its single-part repositories get "library/".
//
//   auto ref = sovereignty::ParseImage("nginx:1.27");
//   // ref->registry "docker.io", ref->repository "library/nginx", ref->tag "1.27"
//   ref->Name();  // "docker.io/library/nginx"
//
// Parsing is deliberately lenient about tags and digests (a digest only needs
// a ":"; CheckImage judges its form) and strict about what decides the
// registry: the repository must be non-empty, have no empty path part and no
// upper-case letters.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace sovereignty {

// Docker Hub's canonical registry name and its two aliases.
inline constexpr std::string_view kDockerHub = "docker.io";
inline constexpr std::string_view kDockerHubIndex = "index.docker.io";
inline constexpr std::string_view kDockerHubRegistry1 = "registry-1.docker.io";

struct ImageRef {
  std::string registry;    // lower-cased host[:port]
  std::string repository;  // path below the registry
  std::string tag;         // may be empty
  std::string digest;      // may be empty; "algorithm:hex" as written

  // registry + "/" + repository.
  std::string Name() const { return registry + "/" + repository; }
  bool operator==(const ImageRef&) const = default;
};

// Parses a reference. Errors, quoting the reference as given:
// "empty image reference", "invalid image reference %q", "invalid digest in %q",
// "empty tag in %q", "invalid repository in %q",
// "repository must be lowercase in %q".
support::Result<ImageRef> ParseImage(std::string_view reference);

// Maps Docker Hub's alias host names to the canonical one; other names stay.
std::string_view CanonicalRegistry(std::string_view host);

// True when `digest` is "sha256:" followed by exactly 64 lower-case hex digits.
bool ValidDigest(std::string_view digest);

}  // namespace sovereignty
