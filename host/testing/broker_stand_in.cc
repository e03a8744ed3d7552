/*
 * Runs the host tool inside a test process against a scripted broker on the loopback interface.
 * The server thread takes each request, records its header and path, and answers from the path's
 * queue first, then from its standing answer, then with 404; one mutex guards the script and the
 * records, so tests may change or read them while a run is going on. A test stores a connection
 * record that carries the server's port, or that of a bound socket nobody listens on, then starts
 * the tool with memory files as its streams and reads them back afterwards.
 */
#include "korvane/host_testing/broker_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/hash.h"

namespace korvane::testing {

namespace {

constexpr std::string_view kRootRecord =
    R"({"id":"root","parent":"root","name":"","kind":"folder","size":0,"revision":"r1","metadataRevision":"m1",)"
    R"("writable":true,"deletable":false,"movable":false})";

// The caller owns the descriptor and closes it. It is rewound before it is returned, so the reader
// starts at the first byte.
int memoryFile(const char* name, const std::string& content) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::string_view rest = content;
  while (!rest.empty()) {
    // A write may take only part of the data, so the loop goes on with the rest until nothing is
    // left.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("write failed");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, because writing has left the shared file offset at the end. A read error ends the
// loop just as the end of the file does.
std::string contentOf(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

BrokerStandIn::BrokerStandIn() : server_(std::make_unique<httplib::Server>()) {
  standing_["/health"] = {200, R"({"confirmed":true})"};
  standing_["/catalog-status"] = {200, R"({"confirmed":true,"scanning":false,"retryAfter":0})"};
  standing_["/item"] = {200, std::string(kRootRecord)};
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    {
      // The lock has to be released before next() is called, since next() takes the same
      // non-recursive mutex.
      std::lock_guard lock(mutex_);
      last_authorization_ = request.get_header_value("Authorization");
    }
    Answer answer = next(request.path);
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
  };
  // One request per connection: a connection the client keeps open would hold stop() for the
  // server's keep-alive time.
  server_->set_keep_alive_max_count(1);
  // The pattern matches every path, so even a path without a script reaches next() and is counted.
  server_->Get(".*", handle);
  server_->Put(".*", handle);
  server_->Post(".*", handle);
  server_->Delete(".*", handle);
  // Binding happens before the thread starts, so port_ is final before any other thread or the
  // test can read it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the broker stand-in");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens; wait until the loop runs so that stop() cannot come before it.
  while (!server_->is_running()) std::this_thread::yield();
}

BrokerStandIn::~BrokerStandIn() {
  // stop() makes the listening loop return; without it the join would wait forever.
  server_->stop();
  thread_.join();
}

// With a 503 queued once over a standing 200, the first request gets 503 and the second 200; both
// are counted, as is a request that ends in 404.
BrokerStandIn::Answer BrokerStandIn::next(const std::string& path) {
  std::lock_guard lock(mutex_);
  ++requests_[path];
  if (auto& queue = queued_[path]; !queue.empty()) {
    Answer answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
  // Looked up with find, because operator[] would create a default Answer, which has status 200
  // and not 404.
  auto it = standing_.find(path);
  return it == standing_.end() ? Answer{404, "{}"} : it->second;
}

// Replaces the standing answer only; answers already queued for the path are still used first.
void BrokerStandIn::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(answer);
}

void BrokerStandIn::answerOnce(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(answer));
}

void BrokerStandIn::dropQueuedAnswers(const std::string& path) {
  std::lock_guard lock(mutex_);
  queued_[path].clear();
}

int BrokerStandIn::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::string BrokerStandIn::lastAuthorization() const {
  std::lock_guard lock(mutex_);
  return last_authorization_;
}

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname then reads back
// which one it was.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// Same text and order as the hash check in isDisconnectedSibling, so a stored test account passes
// that check.
std::string TestAccount::key() const { return driveHash(origin + "\n" + tenant + "\n" + std::to_string(userId)); }

// The strings go in unescaped, so origin, tenant and token must not contain quotes or backslashes.
std::string TestAccount::connectionJSON(std::int64_t port) const {
  return R"({"version":1,"accountKey":")" + key() + R"(","tenant":")" + tenant + R"(","userId":)" +
         std::to_string(userId) + R"(,"origin":")" + origin + R"(","port":)" + std::to_string(port) +
         R"(,"token":")" + token + R"("})";
}

void storeConnection(const Platform& platform, const TestAccount& account, std::int64_t port) {
  auto container = platform.containerForGroup(DriveConnection::group);
  if (!container) throw std::runtime_error("no container");
  // The file is named after the account key, and the tool finds the record by that key.
  auto written = writeFileAtomically(*container / (account.key() + ".json"), account.connectionJSON(port));
  if (!written) throw std::runtime_error(written.error().describe());
}

TestHostOptions::TestHostOptions() {
  // Records a test failure instead of ending the process, which would take the other tests with
  // it.
  options.exitProcess = [](int status) { ADD_FAILURE() << "the watchdog ended the run with " << status; };
  // The lambda holds its own share of the counter, so copies of the options count into the same
  // number and stay valid after this object is gone.
  options.retryWait = [waits = waits]() -> Status {
    ++*waits;
    return {};
  };
}

HostRun runHost(Platform& platform, const std::vector<std::string>& operands, const std::string& input,
                const HostOptions& options) {
  // The program name takes place 0, so the first operand becomes arguments[1], which commandWord()
  // reads.
  std::vector<std::string> arguments{"KorvaneDriveHost"};
  arguments.reserve(1 + operands.size());
  for (const auto& operand : operands) arguments.push_back(operand);
  // Memory files need no reader during the run, so long output cannot block the tool as a full
  // pipe would.
  HostStreams streams{memoryFile("stdin", input), memoryFile("stdout", ""), memoryFile("stderr", "")};
  HostRun run;
  run.status = runDriveHost(arguments, platform, streams, options);
  run.out = contentOf(streams.output);
  run.err = contentOf(streams.error);
  for (int fd : {streams.input, streams.output, streams.error}) ::close(fd);
  return run;
}

std::string errorLine(std::string_view domain, std::int64_t code) {
  return "KORVANE-Dateianbieter konnte die Aktion nicht abschließen: " + std::string(domain) + " / " +
         std::to_string(code) + "\n";
}

}  // namespace korvane::testing
