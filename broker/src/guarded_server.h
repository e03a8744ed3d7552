// An HTTP server that slow or silent peers cannot starve.
//
// Every connection gets a worker of its own from a pool that grows on demand (up to
// `max_workers`), so a connection that trickles its request in holds only its own worker, never
// one that others wait for. A request's head (request line and headers) must arrive whole within
// `header_timeout` of the connection opening, or, on a kept-alive connection, of the next
// request's first byte; otherwise the connection is closed. Bodies and answers keep the usual
// per-read and per-write timeouts. An answer with "Connection: close" ends its connection.
//
// The server's logger is its own (it ends connections after a closing answer), so set_logger()
// is not available.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace korvane::broker {

class GuardedServer : public httplib::Server {
 public:
  GuardedServer(std::chrono::milliseconds header_timeout, std::size_t max_workers);

  // Lets the kernel hold up to `backlog` connections not yet accepted, instead of the library's
  // handful, so that a burst of connections is not slowed down by dropped handshakes.
  // REQUIRES: bound (bind_to_port or bind_to_any_port succeeded). False when refused.
  bool set_backlog(int backlog);

 private:
  using httplib::Server::set_logger;
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds header_timeout_;
};

}  // namespace korvane::broker
