#include "kube/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>

#include "support/hostport.h"

namespace kube {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Why `host`:`port` cannot be bound. The server library reports only that
// binding failed, so the bind is repeated on a socket of our own, with the
// same options, to learn the error number.
std::string BindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return LowerFirst(gai_strerror(rc));
  }
  std::string reason = "cannot bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = LowerFirst(std::strerror(errno));
      continue;
    }
    ListenerSocketOptions(fd);
    const int rc = bind(fd, a->ai_addr, a->ai_addrlen);
    const int err = errno;
    close(fd);
    if (rc != 0) {
      reason = LowerFirst(std::strerror(err));
      continue;
    }
    // Bindable now: whatever held it went away in between.
    reason = "cannot bind";
    break;
  }
  freeaddrinfo(found);
  return reason;
}

}  // namespace

void ListenerSocketOptions(int fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

support::Result<int> Listen(httplib::Server& server, const std::string& host, int port) {
  server.set_socket_options(ListenerSocketOptions);
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return support::Fail("listen on " + support::JoinHostPort(host, port) + ": " + BindFailureReason(host, port));
  return bound;
}

}  // namespace kube
