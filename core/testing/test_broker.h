// A broker stand-in for tests: an HTTP server on an ephemeral 127.0.0.1 port, run on its own
// thread for the life of the fixture, plus the account's connection file written into a
// MemoryPlatform's container.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/memory_platform.h"

namespace korvane::testing {

inline constexpr std::string_view kAccountKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A fresh folder below the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port on which nothing listens (bound once by the kernel's choice, then released).
inline int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class TestBroker {
 public:
  TestBroker() {
    // One request per connection: a stopping server then never waits out a kept-alive client.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TestBroker() {
    server_.stop();
    thread_.join();
  }
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }

  // The connection record JSON for this broker; `port` overrides the real one.
  std::string connectionJSON(std::int64_t port = -1) const {
    return R"({"version":1,"accountKey":")" + std::string(kAccountKey) +
           R"(","tenant":"acme","userId":7,"origin":"https://drive.example","port":)" +
           std::to_string(port < 0 ? port_ : port) + R"(,"token":")" + std::string(kToken) + R"("})";
  }

  void writeConnection(const Platform& platform, std::int64_t port = -1) const {
    auto container = platform.containerForGroup(DriveConnection::group);
    auto written = writeFileAtomically(*container / (std::string(kAccountKey) + ".json"), connectionJSON(port));
    if (!written) throw std::runtime_error(written.error().describe());
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvane::testing
