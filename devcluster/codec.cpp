/*
 * Checks Kubernetes metadata formats by hand-written matchers of the documented patterns,
 * returning the messages to report, in order. Small helpers implement the label, subdomain and
 * qualified-name patterns; the public functions combine a length check with one or more of them,
 * so one value can yield several messages. CheckPathSegment differs, returning only the first rule
 * broken, or an empty string when the name passes.
 */
#include "devcluster/codec.h"

#include <algorithm>

namespace devcluster {
namespace {

// Messages appended verbatim when a pattern check fails; each quotes the pattern its matcher
// implements.
constexpr std::string_view kDnsLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
constexpr std::string_view kDnsSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view kQualifiedNameMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr std::string_view kLabelValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// ASCII-only, so results do not depend on locale or on the signedness of char.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool QualifiedPartOk(std::string_view s) {
  // One character must be alphanumeric, since front and back are then the same: "a" passes, "-"
  // and "." fail.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool LabelPatternOk(std::string_view s) {
  // Only lowercase letters and digits may start or end a label, with '-' allowed inside: "my-name"
  // passes, "My" and "a-" fail.
  if (s.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// Labels joined by dots; the pattern alone, lengths are checked apart.
bool SubdomainPatternOk(std::string_view name) {
  // Splits on each dot and checks every piece as a label, so an empty piece fails: "a.b-c" passes,
  // while "a..b", ".a" and "a." fail.
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (!LabelPatternOk(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::vector<std::string> DnsSubdomainErrors(std::string_view name) {
  std::vector<std::string> errs;
  // Length and pattern are checked independently, so a 300-character uppercase name yields both
  // messages.
  if (name.size() > 253) errs.emplace_back("must be no more than 253 characters");
  if (!SubdomainPatternOk(name)) errs.emplace_back(kDnsSubdomainMsg);
  return errs;
}

std::vector<std::string> DnsLabelErrors(std::string_view name) {
  std::vector<std::string> errs;
  if (name.size() > 63) errs.emplace_back("must be no more than 63 characters");
  if (!LabelPatternOk(name)) {
    // A valid subdomain that is no label can only have dots in it.
    errs.emplace_back(SubdomainPatternOk(name) ? std::string("must not contain dots") : std::string(kDnsLabelMsg));
  }
  return errs;
}

std::vector<std::string> QualifiedNameErrors(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  // Two or more slashes produce one combined message and no further checks.
  const auto slashes = std::count(value.begin(), value.end(), '/');
  if (slashes > 1) {
    errs.push_back("a valid label key " + std::string(kQualifiedNameMsg) +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  if (slashes == 1) {
    // The prefix is everything before the slash and follows subdomain rules but with the limit
    // worded in bytes: "example.com/app" gives prefix "example.com" and name "app".
    const std::string_view prefix = value.substr(0, value.find('/'));
    name = value.substr(value.find('/') + 1);
    if (prefix.empty()) {
      errs.emplace_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > 253) errs.emplace_back("prefix part must be no more than 253 bytes");
      if (!SubdomainPatternOk(prefix)) errs.push_back("prefix part " + std::string(kDnsSubdomainMsg));
    }
  }
  // An empty name part gets both this message and the pattern message below, because
  // QualifiedPartOk rejects empty input; "example.com/" yields two errors.
  if (name.empty()) {
    errs.emplace_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.emplace_back("name part must be no more than 63 bytes");
  }
  if (!QualifiedPartOk(name)) errs.push_back("name part " + std::string(kQualifiedNameMsg));
  return errs;
}

std::vector<std::string> LabelValueErrors(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.emplace_back("must be no more than 63 bytes");
  // An empty label value is valid; a non-empty one follows the qualified-name pattern, so "-x"
  // fails.
  if (!value.empty() && !QualifiedPartOk(value)) errs.emplace_back(kLabelValueMsg);
  return errs;
}

std::string CheckPathSegment(std::string_view name) {
  // An empty name passes; "a/b" reports the slash and "a%b" the percent sign.
  if (name == "." || name == "..") return "may not be '" + std::string(name) + "'";
  if (name.find('/') != std::string_view::npos) return "may not contain '/'";
  if (name.find('%') != std::string_view::npos) return "may not contain '%'";
  return "";
}

}  // namespace devcluster
