// File: hostport.h
//
// "host:port" network addresses as Go's net package reads and writes them,
// and the bind addresses of the servers' flags.
//
//   SplitHostPort("127.0.0.1:8080")  // {"127.0.0.1", 8080}
//   SplitHostPort(":8080")           // {"", 8080}: every interface
//   SplitHostPort("[::1]:0")         // {"::1", 0}: a free port
//   JoinHostPort("::1", 80)          // "[::1]:80"
//   ParseBindAddress("0")            // nullopt: the server is off
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

struct HostPort {
  std::string host;  // without brackets; empty: every interface
  int port = 0;      // 0: a free port
};

// Splits `address` into host and decimal port (0 to 65535). An IPv6 host
// is written in brackets. Errors name the address: "address 8080: missing
// port in address", "address ::1:80: too many colons in address", "address
// x:http: invalid port".
Result<HostPort> SplitHostPort(std::string_view address);

// "HOST:PORT", with a host that holds a colon (IPv6) in brackets.
std::string JoinHostPort(std::string_view host, int port);

// The value of a bind-address flag: "0" or "" turn the server off
// (nullopt); anything else is split as above.
Result<std::optional<HostPort>> ParseBindAddress(std::string_view address);

}  // namespace support
