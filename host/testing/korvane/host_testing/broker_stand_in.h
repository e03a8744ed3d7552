// Test support for the host tool: a broker stand-in on an ephemeral 127.0.0.1 port, accounts whose
// keys derive from their identity, and in-process runs of the tool with captured streams.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/host/drive_host.h"
#include "korvane/platform.h"

namespace httplib {
class Server;
}

namespace korvane::testing {

// An HTTP server that answers the broker's paths from a script, on its own thread for the life
// of the object. Every path has a standing answer; answerOnce() queues answers used first.
class BrokerStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Standing answers: /health confirmed, /catalog-status confirmed and not scanning, /item the root.
  BrokerStandIn();
  ~BrokerStandIn();
  BrokerStandIn(const BrokerStandIn&) = delete;
  BrokerStandIn& operator=(const BrokerStandIn&) = delete;

  int port() const { return port_; }
  void answer(const std::string& path, Answer answer);
  void answerOnce(const std::string& path, Answer answer);
  void dropQueuedAnswers(const std::string& path);
  // Requests received for `path` so far.
  int requests(const std::string& path) const;
  // The Authorization header of the last request.
  std::string lastAuthorization() const;

 private:
  Answer next(const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, int> requests_;
  std::string last_authorization_;
};

// A TCP port on 127.0.0.1 that refuses every connection for the life of the object (bound, never
// listening), so no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline constexpr std::string_view kTestToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

struct TestAccount {
  std::string origin = "https://drive.example";
  std::string tenant = "acme";
  std::int64_t userId = 7;
  std::string token = std::string(kTestToken);

  // driveHash of origin, tenant and user id, one per line.
  std::string key() const;
  // The connection record as the desktop application writes it.
  std::string connectionJSON(std::int64_t port) const;
};

// Writes the account's connection file into the platform's container.
void storeConnection(const Platform& platform, const TestAccount& account, std::int64_t port);

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Options for in-process runs: the real 45 s watchdog (a test that trips it fails), and a retry
// wait that only counts how often it was called.
struct TestHostOptions {
  HostOptions options;
  std::shared_ptr<int> waits = std::make_shared<int>(0);
  TestHostOptions();
};

// One run with the given operands (the program path is added), `input` as standard input and the
// output streams captured.
HostRun runHost(Platform& platform, const std::vector<std::string>& operands, const std::string& input = "",
                const HostOptions& options = TestHostOptions().options);

// The error line for a domain and code, as the tool writes it.
std::string errorLine(std::string_view domain, std::int64_t code);

}  // namespace korvane::testing
