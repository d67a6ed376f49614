/*
 * Splits a container image reference into registry, repository, tag and digest. The digest is
 * taken after the first "@", then a tag after the last ":" that follows the last "/". The registry
 * is chosen from the first path part, Docker Hub aliases fold to docker.io and one-part Docker Hub
 * repositories gain "library/". The repository checks run last.
 */
#include "pkg/sovereignty/image.h"

#include "pkg/sovereignty/text.h"
#include "support/format.h"

namespace sovereignty {

std::string_view CanonicalRegistry(std::string_view host) {
  if (host == kDockerHubIndex || host == kDockerHubRegistry1) return kDockerHub;
  return host;
}

bool ValidDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71 characters.
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return false;
  for (char c : digest.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

support::Result<ImageRef> ParseImage(std::string_view reference) {
  std::string_view rest = TrimSpace(reference);
  if (rest.empty()) return support::Fail("empty image reference");
  if (rest.find_first_of(" \t\n") != std::string_view::npos ||
      rest.find("://") != std::string_view::npos) {
    return support::Fail("invalid image reference " + support::Quote(reference));
  }
  ImageRef ref;
  // Splitting at the first "@" means "app@x@sha256:abc" keeps "x@sha256:abc" whole as its digest.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view digest = rest.substr(at + 1);
    if (digest.find(':') == std::string_view::npos) {
      return support::Fail("invalid digest in " + support::Quote(reference));
    }
    ref.digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  const auto last_slash = rest.rfind('/');
  const auto last_colon = rest.rfind(':');
  // A colon before the last slash is a port, not a tag, so "host:5000/app" has no tag.
  if (last_colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || last_colon > last_slash)) {
    ref.tag = std::string(rest.substr(last_colon + 1));
    if (ref.tag.empty()) return support::Fail("empty tag in " + support::Quote(reference));
    rest = rest.substr(0, last_colon);
  }
  const auto first_slash = rest.find('/');
  const std::string_view first = rest.substr(0, first_slash);
  // The first part is a registry only when a slash follows it and it holds "." or ":" or is
  // "localhost". A bare "localhost:5000" therefore parses as repository "localhost" with tag
  // "5000". Only the registry is lower-cased.
  if (first_slash != std::string_view::npos &&
      (first.find_first_of(".:") != std::string_view::npos || first == "localhost")) {
    ref.registry = std::string(CanonicalRegistry(ToLower(first)));
    ref.repository = std::string(rest.substr(first_slash + 1));
  } else {
    ref.registry = std::string(kDockerHub);
    ref.repository = std::string(rest);
  }
  // The prefix is added before the checks, so an empty repository becomes "library/" and fails on
  // its trailing slash.
  if (ref.registry == kDockerHub && ref.repository.find('/') == std::string::npos) {
    ref.repository.insert(0, "library/");
  }
  const std::string_view repo = ref.repository;
  if (repo.empty() || repo.front() == '/' || repo.back() == '/' ||
      repo.find("//") != std::string_view::npos) {
    return support::Fail("invalid repository in " + support::Quote(reference));
  }
  // The repository is never lower-cased, so "LOCALHOST/app", which lands on Docker Hub, fails
  // here.
  if (HasUpper(repo)) {
    return support::Fail("repository must be lowercase in " + support::Quote(reference));
  }
  return ref;
}

}  // namespace sovereignty
