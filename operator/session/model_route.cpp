/*
 * Builds a gateway model-route name from a namespace and name, replacing disallowed characters and
 * shortening long results with a hash suffix.
 */
#include "operator/session/model_route.h"

#include <openssl/sha.h>

#include <cstdio>

#include "support/format.h"

namespace op::session {
namespace {

bool RouteChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string ModelRoute(std::string_view ns, std::string_view name) {
  std::string joined;
  joined.append(ns).append(".").append(name);
  std::string route;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const support::DecodedRune r = support::DecodeRune(rest);
    // A multi-byte character decodes with r.size above 1, so all its bytes yield a single dash.
    route.push_back(r.size == 1 && RouteChar(rest[0]) ? rest[0] : '-');
    rest.remove_prefix(r.size);
  }
  if (route.size() < 64) return route;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  // 54 kept characters, a dash and 8 hex digits make 63; the hash covers the joined text before
  // replacement.
  return route.substr(0, 54) + "-" + hex;
}

}  // namespace op::session
