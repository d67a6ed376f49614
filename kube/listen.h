// File: listen.h
//
// The listening sockets of every HTTP server of the project: the metrics and
// probe servers of the operator and the local cluster's API server.
//
//   httplib::Server srv;
//   ASSIGN_OR_RETURN(int port, kube::Listen(srv, "127.0.0.1", 8080));
//   std::thread serve([&] { srv.listen_after_bind(); });
//
// cpp-httplib's default socket options set SO_REUSEPORT, with which a second
// process binds a port that is already being served and the kernel then
// splits the connections between the two. Listen sets SO_REUSEADDR only (a
// restarted process may still bind while old connections linger in
// TIME_WAIT), so a port in use is refused at once, with the reason:
// "listen on 127.0.0.1:8080: address already in use".
#pragma once

#include <string>

#include "support/result.h"

namespace httplib {
class Server;
}

namespace kube {

// The socket options of a listener: SO_REUSEADDR, never SO_REUSEPORT.
void ListenerSocketOptions(int fd);

// Installs ListenerSocketOptions on `server` and binds `host`:`port` (port 0
// picks a free port). Returns the bound port. Fails with "listen on
// HOST:PORT: REASON" when the address cannot be bound.
support::Result<int> Listen(httplib::Server& server, const std::string& host, int port);

}  // namespace kube
