// File: codec.h
//
// The name checks of object metadata, with the API server's messages.
#pragma once

#include <string>
#include <string_view>

namespace devcluster {

// A DNS-1123 subdomain (most object names): "" when valid, else the message.
std::string CheckDnsSubdomain(std::string_view name);
// A DNS-1123 label (namespace names).
std::string CheckDnsLabel(std::string_view name);
// A name usable as a URL path segment (core events): not "." or "..", no '/' or '%'.
std::string CheckPathSegment(std::string_view name);

}  // namespace devcluster
