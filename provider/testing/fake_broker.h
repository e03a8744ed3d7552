// A broker stand-in for tests: an HTTP server on an ephemeral 127.0.0.1 port that answers with
// handlers the test installs, records every request, and can hold requests or stall a body until
// the test releases them.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::provider::testing {

struct BrokerRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
  std::multimap<std::string, std::string> headers;

  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
};

struct BrokerReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // >= 0: send this many bytes of the body, then wait for releaseStalledBodies() (or the broker to
  // stop) before sending the rest.
  std::int64_t stallAfter = -1;
};

class FakeBroker {
 public:
  using Handler = std::function<BrokerReply(const BrokerRequest&)>;

  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }

  // Answers `method` `path` with `handler`, replacing an earlier one. Other routes answer 404.
  void on(std::string_view method, std::string_view path, Handler handler);
  // From the `from`-th request to `path` on (counting from 1), requests wait before they are
  // answered until release(path).
  void hold(std::string_view path, int from = 1);
  void release(std::string_view path);
  void releaseStalledBodies();
  // Blocks until `count` requests to `path` have arrived (answered or not); false after 30 s.
  bool waitForRequests(std::string_view path, int count);

  std::vector<BrokerRequest> requests(std::string_view path = {}) const;
  int count(std::string_view path) const;

  // Releases everything held and stops serving. Idempotent.
  void stop();

 private:
  void serve(const httplib::Request& request, httplib::Response& response);
  // REQUIRES: lock holds mutex_. Waits while `path` is held for request number `number`.
  void waitWhileHeld(std::unique_lock<std::mutex>& lock, const std::string& path, int number);

  // httplib listens with a backlog of 5. Connections made at once beyond what the queue holds are
  // dropped by the kernel and only retried by TCP a second or more later, so many operations at
  // once could stall for longer than a test waits.
  class Server : public httplib::Server {
   public:
    bool setBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
  };

  Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler, std::less<>> handlers_;  // "METHOD path"
  std::map<std::string, int, std::less<>> held_from_;
  std::vector<BrokerRequest> requests_;
  bool stalls_released_ = false;
  bool stopping_ = false;
};

}  // namespace korvane::provider::testing
