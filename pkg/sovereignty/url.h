// File: url.h
//
// A URL reader for endpoint checks: enough of RFC 3986 to find the scheme,
// the user information and the host of an endpoint exactly, and to reject what
// is malformed instead of guessing.
//
//   auto u = sovereignty::ParseUrl("https://user:pw@[fe80::1%25eth0]:8443/v1");
//   // u->scheme "https", u->has_userinfo, u->host "fe80::1%eth0", u->port "8443"
//   std::string shown = sovereignty::Redact(text, *u);  // "https://[fe80::1%25eth0]:8443/v1"
//
// Rules:
// - Control characters (below 0x20, 0x7F) anywhere make the URL invalid.
// - The fragment starts at the first "#", the query at the first "?"; a scheme
//   is letters followed by letters, digits, "+", "-" or "."; it is lower-cased.
// - Without "//" after the scheme the URL is opaque and has no host
//   ("http:example.org").
// - The user information runs to the last "@" of the authority; it may only
//   hold unreserved and sub-delimiter characters, ":" and "%" escapes.
// - A bracketed host must be an IPv6 address, optionally with a zone written
//   "%25zone"; an unbracketed host may not contain ":" except before the port.
// - Host names may hold letters, digits, "-._~", sub-delimiters and any byte
//   above 0x7F (internationalised names stay in UTF-8); "%" escapes in a host
//   name only encode bytes above 0x7F (or "%25") and are decoded.
// - The port is empty or decimal up to 65535.
// - "%" escapes in path and fragment must be two hex digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace sovereignty {

struct Url {
  std::string scheme;         // lower-cased; empty when there is none
  bool has_authority = false; // "//" followed
  bool has_userinfo = false;  // an "@" in the authority
  std::string host;           // without brackets and port; decoded; zone as "%zone"
  bool bracketed = false;     // the host was an IPv6 literal in brackets
  std::string port;           // digits, possibly empty
  std::string opaque;         // for a URL without "//": the part after "scheme:"

  // The span of the user information including its "@", as offsets into the
  // parsed text; empty when there is none. Used by Redact.
  std::size_t userinfo_begin = 0;
  std::size_t userinfo_end = 0;
};

// Error reason set when the failure lies in the authority (user information,
// host or port); the parse error may then quote parts of it.
inline constexpr std::string_view kAuthorityFailure = "InvalidAuthority";

// Parses `text` as given (callers trim first). Errors name the first problem
// found; authority failures carry the reason kAuthorityFailure.
support::Result<Url> ParseUrl(std::string_view text);

// `text` (the string that was parsed) with the user information and its "@"
// removed, so that no credential is shown; an opaque URL loses everything up
// to the last "@" before any "/", "?" or "#".
std::string Redact(std::string_view text, const Url& url);

// Best effort for text that did not parse: when an "@" follows the first "//",
// everything from that "//" to the last "@" is removed; otherwise the text is
// returned unchanged. Reports whether something was removed.
std::string RedactUnparsed(std::string_view text, bool* removed = nullptr);

}  // namespace sovereignty
