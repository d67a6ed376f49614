// File: model_route.h
//
// The name of an agent's model route at the gateway, which a session's
// scopes carry as "models:" + the route:
//
//   ModelRoute("team", "writer") == "team.writer"
//   ModelRoute("team", "a b")    == "team.a-b"
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace op::session {

// "namespace.name" with every character other than an ASCII letter, digit,
// "-", "." or "_" replaced by one "-" (a multi-byte character counts as one).
// A result of 64 characters or more becomes its first 54 characters, "-",
// and the first 8 hexadecimal digits of the SHA-256 of "namespace.name".
std::string ModelRoute(std::string_view ns, std::string_view name);

}  // namespace op::session
