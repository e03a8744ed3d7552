#include "guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "worker_pool.h"

namespace korvane::broker {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long, so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kSlice{100};
// Set on a worker's thread when the answer just written closes the connection.
thread_local bool answer_closes = false;

// Workers idle this long end.
constexpr std::chrono::milliseconds kIdleWorker{10000};

std::chrono::microseconds duration_of(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// One connection's byte stream. While a request's head is expected, every read ends at the
// head's deadline; once the blank line that closes the head has been read, reads wait the usual
// read timeout again.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout, const std::atomic<socket_t>& listener)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), listener_(listener) {}

  // The next bytes read start a request whose head must be read whole by `deadline`.
  void expect_head(Clock::time_point deadline) {
    head_deadline_ = deadline;
    head_pending_ = true;
    line_start_ = true;
    carriage_return_ = false;
  }

  // Whether a byte of a next request arrives by `deadline` (buffered bytes count).
  bool wait_for_request(Clock::time_point deadline) const {
    return buffered() > 0 || wait(POLLIN, deadline, true);
  }

  bool is_readable() const override {
    return buffered() > 0 || wait(POLLIN, read_deadline(), head_pending_);
  }

  bool is_writable() const override { return wait(POLLOUT, Clock::now() + write_timeout_, false); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (size == 0) return 0;
    if (buffered() == 0) {
      if (!wait(POLLIN, read_deadline(), head_pending_)) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      used_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + used_, n);
    used_ += n;
    if (head_pending_) scan_head(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    // Blocking, so that a large chunk goes in one call; the socket's send time-out (set when the
    // connection is taken on) bounds the wait.
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }

  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return filled_ - used_; }

  Clock::time_point read_deadline() const {
    return head_pending_ ? head_deadline_ : Clock::now() + read_timeout_;
  }

  // Waits until the socket is ready for `events` or the deadline passes; between requests
  // (`between_requests`), also until the server stops. A request under way is left to finish.
  bool wait(short events, Clock::time_point deadline, bool between_requests) const {
    for (;;) {
      if (between_requests && listener_ == INVALID_SOCKET) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{.fd = sock_, .events = events, .revents = 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // Finds the empty line that ends the head (lines end in CR LF, or in a bare LF).
  void scan_head(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && head_pending_; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (line_start_) head_pending_ = false;
        line_start_ = true;
        carriage_return_ = false;
      } else if (c == '\r' && line_start_ && !carriage_return_) {
        carriage_return_ = true;
      } else {
        line_start_ = false;
        carriage_return_ = false;
      }
    }
  }

  const int sock_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  const std::atomic<socket_t>& listener_;
  std::array<char, 4096> buffer_{};
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
  bool head_pending_ = false;
  Clock::time_point head_deadline_{};
  bool line_start_ = true;
  bool carriage_return_ = false;
};

}  // namespace

GuardedServer::GuardedServer(std::chrono::milliseconds header_timeout, std::size_t max_workers)
    : header_timeout_(header_timeout) {
  new_task_queue = [max_workers] { return new WorkerPool(max_workers, kIdleWorker); };
  // An answer marked "Connection: close" (a body left unread, a request the peer cannot frame)
  // ends the connection; the logger runs on the worker once the answer is written.
  set_logger([](const httplib::Request&, const httplib::Response& res) {
    answer_closes = res.get_header_value("Connection") == "close";
  });
}

bool GuardedServer::set_backlog(int backlog) {
  const socket_t listener = svr_sock_;
  return listener != INVALID_SOCKET && ::listen(listener, backlog) == 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto write_timeout = duration_of(write_timeout_sec_, write_timeout_usec_);
  timeval send_timeout{.tv_sec = static_cast<time_t>(write_timeout.count() / 1000000),
                       .tv_usec = static_cast<suseconds_t>(write_timeout.count() % 1000000)};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
  ConnectionStream stream(sock, duration_of(read_timeout_sec_, read_timeout_usec_), write_timeout,
                          svr_sock_);
  bool ok = false;
  auto head_deadline = Clock::now() + header_timeout_;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (left != keep_alive_max_count_) {
      // A kept-alive connection may idle between requests; the next head's time starts with
      // its first byte.
      if (!stream.wait_for_request(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) {
        break;
      }
      head_deadline = Clock::now() + header_timeout_;
    }
    stream.expect_head(head_deadline);
    bool connection_closed = false;
    answer_closes = false;
    ok = process_request(stream, left == 1, connection_closed, nullptr);
    if (!ok || connection_closed || answer_closes) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace korvane::broker
