// File: codec.h
//
// The format checks of object metadata, with the API server's messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devcluster {

// The format checks of metadata, with the API server's messages: empty when
// the value is valid, else each message the server gives, in its order.
// Lengths are "characters" in the name checks and "bytes" in the label
// checks, as the server words them.
//
// A DNS-1123 subdomain (most object names).
std::vector<std::string> DnsSubdomainErrors(std::string_view name);
// A DNS-1123 label (namespace names, container and volume names).
std::vector<std::string> DnsLabelErrors(std::string_view name);
// A qualified name ("example.com/name"): label and annotation keys,
// finalizers, event controllers.
std::vector<std::string> QualifiedNameErrors(std::string_view value);
// A label value: at most 63 characters, alphanumeric at both ends.
std::vector<std::string> LabelValueErrors(std::string_view value);
// A name usable as a URL path segment (core events): not "." or "..", no '/' or '%'.
std::string CheckPathSegment(std::string_view name);

}  // namespace devcluster
