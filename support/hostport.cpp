/*
 * Parses and formats "host:port" strings, with IPv6 hosts in brackets, and turns a bind-address
 * flag value into an optional HostPort. Each error message is built by AddressError around the
 * address given.
 */
#include "support/hostport.h"

namespace support {
namespace {

Error AddressError(std::string_view address, std::string_view what) {
  return Error("address " + std::string(address) + ": " + std::string(what));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so any earlier colon belongs to the host.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
  HostPort hp;
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, "missing port in address");
    // With brackets, the last colon must follow ']' directly: "[::1]:80:90" has another colon
    // there, and "[::1]80" has a digit.
    if (close + 1 != colon) {
      return AddressError(address, address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(address, "too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return AddressError(address, "unexpected bracket in address");
  const std::string_view port = address.substr(colon + 1);
  // At most five digits keep n within int before the range check; sign characters and hex fail the
  // digit test.
  if (port.empty() || port.size() > 5) return AddressError(address, "invalid port");
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return AddressError(address, "invalid port");
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return AddressError(address, "invalid port");
  hp.host = std::string(host);
  hp.port = n;
  return hp;
}

std::string JoinHostPort(std::string_view host, int port) {
  // Any colon counts as IPv6, so the host gets brackets.
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

Result<std::optional<HostPort>> ParseBindAddress(std::string_view address) {
  // "00" is not an off value and falls through to SplitHostPort, which fails because there is no
  // colon.
  if (address.empty() || address == "0") return std::optional<HostPort>();
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  return std::optional<HostPort>(std::move(hp));
}

}  // namespace support
