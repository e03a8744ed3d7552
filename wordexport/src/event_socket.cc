#include "event_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace wordexport {
namespace {

enum class Io { kOk, kEndOfFile, kTimeout, kError };

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int RemainingMilliseconds(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

Io WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const int timeout = RemainingMilliseconds(deadline);
    if (timeout == 0) return Io::kTimeout;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return Io::kOk;
    if (ready == 0) continue;  // re-check the clock: poll may wake early
    if (errno != EINTR) return Io::kError;
  }
}

Io ReadExactly(int fd, char* buffer, std::size_t size, Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, buffer + done, size - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return Io::kEndOfFile;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    if (const Io waited = WaitFor(fd, POLLIN, deadline); waited != Io::kOk) return waited;
  }
  return Io::kOk;
}

Io WriteAll(int fd, const std::string& bytes, Deadline deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    if (const Io waited = WaitFor(fd, POLLOUT, deadline); waited != Io::kOk) return waited;
  }
  return Io::kOk;
}

struct FrameRead {
  Io io;
  std::string body;
};

FrameRead ReadFrameBody(int fd, Deadline deadline) {
  char header[4];
  if (const Io io = ReadExactly(fd, header, sizeof header, deadline); io != Io::kOk) {
    return {io, {}};
  }
  std::uint32_t length = 0;
  for (char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  if (length > kMaxFrameBody) return {Io::kError, {}};
  std::string body(length, '\0');
  if (const Io io = ReadExactly(fd, body.data(), body.size(), deadline); io != Io::kOk) {
    return {io == Io::kEndOfFile ? Io::kEndOfFile : io, {}};
  }
  return {Io::kOk, std::move(body)};
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::int64_t ErrorFor(Io io) {
  switch (io) {
    case Io::kTimeout:
      return send_error::kTimeout;
    case Io::kOk:
    case Io::kEndOfFile:
    case Io::kError:
      break;
  }
  return send_error::kConnectionInvalid;
}

std::int32_t NextReturnID() {
  static std::atomic<std::int32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFF;
}

}  // namespace

std::string EventSocketDirectory(const std::string& runtimeDirectory) {
  return runtimeDirectory + "/korvane-events";
}

std::string EventSocketPath(const std::string& runtimeDirectory, std::int32_t pid) {
  return EventSocketDirectory(runtimeDirectory) + "/" + std::to_string(pid) + ".sock";
}

std::expected<Event, std::int64_t> SendOverEventSocket(const std::string& path,
                                                            std::int32_t pid,
                                                            const EventMessage& message,
                                                            Deadline deadline) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return std::unexpected(send_error::kProcessNotFound);
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(send_error::kProcessNotFound);

  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    // A full backlog: wait for room and try again, within the time-out.
    if (errno == EAGAIN) {
      if (const Io io = WaitFor(socket.get(), POLLOUT, deadline); io != Io::kOk) {
        return std::unexpected(io == Io::kTimeout ? send_error::kTimeout
                                                  : send_error::kProcessNotFound);
      }
      continue;
    }
    return std::unexpected(send_error::kProcessNotFound);
  }

  // The socket file lives in a directory that others may be able to write to; only the process
  // that the event is addressed to, running as this user, may receive it.
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
      peer.pid != pid || peer.uid != ::geteuid()) {
    return std::unexpected(send_error::kProcessNotFound);
  }

  EventMessage request = message;
  if (request.event.returnID == kAutoGenerateReturnID) request.event.returnID = NextReturnID();
  if (const Io io = WriteAll(socket.get(), EncodeFrame(request), deadline); io != Io::kOk) {
    return std::unexpected(ErrorFor(io));
  }

  Event reply;
  reply.eventClass = kReplyEventClass;
  reply.eventID = kReplyEventID;
  reply.returnID = request.event.returnID;
  if ((request.sendMode & send_option::kWaitForReply) != send_option::kWaitForReply) return reply;

  FrameRead frame = ReadFrameBody(socket.get(), deadline);
  if (frame.io != Io::kOk) return std::unexpected(ErrorFor(frame.io));
  auto decoded = DecodeFrameBody(frame.body);
  if (!decoded || decoded->event.eventClass != kReplyEventClass ||
      decoded->event.eventID != kReplyEventID ||
      decoded->event.returnID != request.event.returnID) {
    return std::unexpected(send_error::kCorruptData);
  }
  reply.parameters = std::move(decoded->event.parameters);
  reply.transactionID = decoded->event.transactionID;
  return reply;
}

std::expected<EventSocketServer, std::string> EventSocketServer::Listen(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + directory + ": " + std::strerror(errno));
    }
  }
  sockaddr_un address;
  if (!FillAddress(path, address)) return std::unexpected("socket path too long: " + path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on " + path + ": " + reason);
  }
  return EventSocketServer(fd, path);
}

EventSocketServer::EventSocketServer(EventSocketServer&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

EventSocketServer::~EventSocketServer() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

int EventSocketServer::accept() const {
  for (;;) {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0 || errno != EINTR) return connection;
  }
}

std::optional<EventMessage> ReadEventFrame(int fd, Deadline deadline) {
  FrameRead frame = ReadFrameBody(fd, deadline);
  if (frame.io != Io::kOk) return std::nullopt;
  return DecodeFrameBody(frame.body);
}

bool WriteEventFrame(int fd, const EventMessage& message, Deadline deadline) {
  return WriteAll(fd, EncodeFrame(message), deadline) == Io::kOk;
}

}  // namespace wordexport
