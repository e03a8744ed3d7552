#pragma once
// Events over Unix stream sockets: a target process serves "<runtime>/korvane-events/<pid>.sock";
// a sender connects, checks that the peer really is that process, writes one request frame and
// reads one reply frame. One connection carries one event.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "event_wire.h"

namespace wordexport {

using Deadline = std::chrono::steady_clock::time_point;

std::string EventSocketDirectory(const std::string& runtimeDirectory);
std::string EventSocketPath(const std::string& runtimeDirectory, std::int32_t pid);

// Sends `message` to process `pid` through the socket at `path` and, when the send mode asks for
// a reply, waits for it until `deadline`. Returns the reply event (class "aevt", ID "ansr"; with no
// parameters when no reply was asked for) or the send error code (see send_error).
// Thread-safe; blocks the calling thread.
std::expected<Event, std::int64_t> SendOverEventSocket(const std::string& path,
                                                            std::int32_t pid,
                                                            const EventMessage& message,
                                                            Deadline deadline);

// The serving side, used by programs that answer events.
class EventSocketServer {
 public:
  // Creates the socket directory (mode 0700) if needed, replaces a stale socket at `path` and
  // listens. Returns a description of the failure otherwise.
  static std::expected<EventSocketServer, std::string> Listen(const std::string& path);

  EventSocketServer(EventSocketServer&& other) noexcept;
  EventSocketServer& operator=(EventSocketServer&&) = delete;
  EventSocketServer(const EventSocketServer&) = delete;
  // Closes the socket and removes its file.
  ~EventSocketServer();

  // Blocks until a sender connects; returns the connection's descriptor (owned by the caller)
  // or -1 on failure.
  int accept() const;
  // The listening socket, for a server that waits with poll.
  int fd() const { return fd_; }

 private:
  EventSocketServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Frame I/O on a connected socket, bounded by `deadline`.
std::optional<EventMessage> ReadEventFrame(int fd, Deadline deadline);
bool WriteEventFrame(int fd, const EventMessage& message, Deadline deadline);

}  // namespace wordexport
