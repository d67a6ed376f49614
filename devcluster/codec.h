// File: codec.h
//
// Small encodings the engine needs: base64 (Secret data), base64url (continue
// tokens), v4 UUIDs and the name checks of object metadata with the API
// server's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace devcluster {

std::string Base64Encode(std::string_view in, bool url = false);
// Accepts padded and unpadded input; std::nullopt on a bad character.
std::optional<std::string> Base64Decode(std::string_view in, bool url = false);

// A DNS-1123 subdomain (most object names): "" when valid, else the message.
std::string CheckDnsSubdomain(std::string_view name);
// A DNS-1123 label (namespace names).
std::string CheckDnsLabel(std::string_view name);
// A name usable as a URL path segment (core events): not "." or "..", no '/' or '%'.
std::string CheckPathSegment(std::string_view name);

}  // namespace devcluster
