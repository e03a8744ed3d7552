// Test support for the daemon: a reference broker behind a counting proxy, an isolated user
// environment with one registered domain, and the daemon binary run as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "fuse_mount.h"
#include "korvane/broker/broker.h"
#include "korvane/connection.h"
#include "korvane/hash.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane::daemon::testing {

inline constexpr long kFuseSuperMagic = 0x65735546;

// Polls `predicate` until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

inline korvane::testing::ProcessOptions withEnvironment(std::map<std::string, std::string> environment) {
  korvane::testing::ProcessOptions options;
  options.environment = std::move(environment);
  return options;
}

inline bool isFuseMount(const std::filesystem::path& path) {
  struct statfs fs{};
  return ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kFuseSuperMagic;
}

inline std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The errno of opening `path` for reading; 0 when it opens.
inline int openErrno(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Forwards requests to the broker and counts them by path. `stop()` makes the broker unreachable
// (connections refused) until `restart()` listens on the same port again.
class CountingProxy {
 public:
  explicit CountingProxy(std::uint16_t brokerPort) : brokerPort_(brokerPort) {
    port_ = start(0);
  }
  ~CountingProxy() { stop(); }

  std::uint16_t port() const { return port_; }
  int count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every value of the query parameter `key` in requests to `path`, in the order they came.
  std::vector<std::string> queryValues(const std::string& path, const std::string& key) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [seen, value] : queried_) {
      if (seen == path + "?" + key) out.push_back(value);
    }
    return out;
  }
  // Requests that change something on the broker: creations, saves, moves and deletions.
  int writes() const {
    std::lock_guard lock(mutex_);
    int total = deletions_;
    for (const char* path : {"/create", "/save", "/move"}) {
      auto it = counts_.find(path);
      if (it != counts_.end()) total += it->second;
    }
    return total;
  }
  int countWithQuery(const std::string& path, const std::string& key, const std::string& value) const {
    std::lock_guard lock(mutex_);
    auto it = queryCounts_.find(path + "?" + key + "=" + value);
    return it == queryCounts_.end() ? 0 : it->second;
  }
  // While held, /content requests wait (after being counted) until released.
  void holdContent(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    released_.notify_all();
  }
  // While held, /create and /save requests wait (after being counted) until released; then they
  // go on to the broker, whether or not the sender is still there to hear the answer.
  void holdWrites(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdWrites_ = hold;
    }
    released_.notify_all();
  }
  // While held, /move requests wait (after being counted) until released.
  void holdMoves(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdMoves_ = hold;
    }
    released_.notify_all();
  }
  // While held, deletions (DELETE /item) wait (after being counted) until released.
  void holdDeletions(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdDeletions_ = hold;
    }
    released_.notify_all();
  }
  int deletions() const {
    std::lock_guard lock(mutex_);
    return deletions_;
  }
  // While set, /create, /save and /move requests reach the broker, but their answers are lost on the
  // way back: the sender hears 502 instead.
  void loseWriteAnswers(bool lose) {
    std::lock_guard lock(mutex_);
    loseWriteAnswers_ = lose;
  }
  int lostAnswers() const {
    std::lock_guard lock(mutex_);
    return lostAnswers_;
  }
  // While held, the broker's answers to /changes wait on the way back (counted as they arrive),
  // so that they reach the daemon later than the broker gave them; releaseChangeAnswer() lets one go.
  void holdChangeAnswers(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdChanges_ = hold;
    }
    released_.notify_all();
  }
  void releaseChangeAnswer() {
    {
      std::lock_guard lock(mutex_);
      ++changeAnswersLetGo_;
    }
    released_.notify_all();
  }
  int heldChangeAnswers() const {
    std::lock_guard lock(mutex_);
    return heldChangeAnswers_;
  }
  void stop() {
    if (server_) {
      holdContent(false);
      holdWrites(false);
      holdChangeAnswers(false);
      server_->stop();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
  }
  void restart() { start(port_); }

 private:
  std::uint16_t start(std::uint16_t port) {
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_timeout(1);  // stop() waits for idle keep-alive connections
    server_->set_tcp_nodelay(true);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); });
    server_->Put(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); });
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); });
    server_->Delete(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); });
    int bound = port;
    if (port == 0) {
      bound = server_->bind_to_any_port("127.0.0.1");
    } else if (!server_->bind_to_port("127.0.0.1", port)) {
      bound = -1;
    }
    EXPECT_GT(bound, 0);
    // Bound means listening already: connections wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return static_cast<std::uint16_t>(bound);
  }

  void forward(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mutex_);
      ++counts_[req.path];
      for (const auto& [key, value] : req.params) {
        ++queryCounts_[req.path + "?" + key + "=" + value];
        queried_.emplace_back(req.path + "?" + key, value);
      }
      if (req.path == "/content") released_.wait(lock, [&] { return !hold_; });
      if (req.path == "/create" || req.path == "/save") released_.wait(lock, [&] { return !holdWrites_; });
      if (req.path == "/move") released_.wait(lock, [&] { return !holdMoves_; });
      if (req.method == "DELETE" && req.path == "/item") {
        ++deletions_;
        released_.wait(lock, [&] { return !holdDeletions_; });
      }
    }
    httplib::Client client("127.0.0.1", brokerPort_);
    client.set_read_timeout(120, 0);
    client.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
    const std::string type = "application/octet-stream";
    auto answer = req.method == "PUT"      ? client.Put(req.target, headers, req.body, type)
                  : req.method == "POST"   ? client.Post(req.target, headers, req.body, type)
                  : req.method == "DELETE" ? client.Delete(req.target, headers)
                                           : client.Get(req.target, headers);
    if (!answer) {
      res.status = 502;
      return;
    }
    if (req.path == "/changes") {
      std::unique_lock lock(mutex_);
      if (holdChanges_) {
        ++heldChangeAnswers_;
        released_.wait(lock, [&] { return !holdChanges_ || changeAnswersLetGo_ > 0; });
        if (holdChanges_) --changeAnswersLetGo_;
      }
    }
    if (req.path == "/create" || req.path == "/save" || req.path == "/move") {
      std::lock_guard lock(mutex_);
      if (loseWriteAnswers_) {
        ++lostAnswers_;
        res.status = 502;
        return;
      }
    }
    res.status = answer->status;
    for (const auto& [key, value] : answer->headers) {
      if (key == "Retry-After") res.set_header(key, value);
    }
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
  }

  const std::uint16_t brokerPort_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  bool holdWrites_ = false;
  bool holdMoves_ = false;
  bool holdDeletions_ = false;
  int deletions_ = 0;
  bool loseWriteAnswers_ = false;
  int lostAnswers_ = 0;
  bool holdChanges_ = false;
  int heldChangeAnswers_ = 0;
  int changeAnswersLetGo_ = 0;
  std::map<std::string, int> counts_;
  std::map<std::string, int> queryCounts_;
  std::vector<std::pair<std::string, std::string>> queried_;  // (path?key, value)
};

// The daemon binary as a child process; its standard error goes to a file.
class DaemonProcess {
 public:
  DaemonProcess(std::vector<std::string> arguments, std::map<std::string, std::string> environment,
                std::filesystem::path errorLog)
      : errorLog_(std::move(errorLog)) {
    pid_ = korvane::testing::startProcess(arguments, environment, "/dev/null", errorLog_);
    EXPECT_GT(pid_, 0) << arguments[0] << ": " << std::strerror(errno);
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }

  void kill(int signal) { ::kill(pid_, signal); }
  // The exit status, or 128 + the signal's number.
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // The exit status (as wait() tells it) if the process has ended, without waiting.
  std::optional<int> ended() {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string errors() const { return readFile(errorLog_).value_or(""); }

 private:
  std::filesystem::path errorLog_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// One user with one registered domain served by a seeded broker behind a counting proxy.
class DomainFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  void SetUp() override {
    environment_ = korvane::testing::isolatedEnvironment(scratch_.path());
    paths_ = LinuxPlatformPaths{scratch_.path() / "state", scratch_.path() / "data", scratch_.path() / "runtime"};
    platform_ = std::make_unique<LinuxPlatform>(paths_);
    seedFolder_ = scratch_.path() / "seed";
    seed();
    broker::Options options{.store = scratch_.path() / "store", .token = kToken, .seed = seedFolder_};
    options.change_log_limit = changeLogLimit();
    auto started = broker::Broker::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    broker_ = std::move(*started);
    proxy_ = std::make_unique<CountingProxy>(broker_->port());
    configure();
  }

  void TearDown() override {
    proxy_.reset();
    broker_.reset();
  }

  // The seeded tree: files at several depths and one folder of more than one page.
  virtual void seed() {
    write("a.txt", "alpha\n");
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    write("docs/b.bin", big);
    write("docs/sub/c.txt", "gamma");
    write("docs/empty.txt", "");
    for (int i = 0; i < 130; ++i) write("many/f" + std::to_string(1000 + i) + ".txt", "file " + std::to_string(i));
  }
  virtual std::int64_t changeLogLimit() const { return 100000; }

  void write(const std::string& relative, const std::string& bytes) {
    const auto path = seedFolder_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  void configure() {
    const std::string origin = "http://localhost";
    accountKey_ = driveHash(origin + "\ndemo\n1");
    auto container = platform_->containerForGroup(DriveConnection::group);
    ASSERT_TRUE(container);
    std::ofstream(*container / (accountKey_ + ".json"))
        << R"({"version":1,"accountKey":")" << accountKey_ << R"(","tenant":"demo","userId":1,"origin":")" << origin
        << R"(","port":)" << proxy_->port() << R"(,"token":")" << kToken << R"("})";
    std::filesystem::permissions(*container / (accountKey_ + ".json"), std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write);
    ASSERT_TRUE(platform_->addDomain(Domain{accountKey_, "Demo"}));
  }

  std::filesystem::path root() const { return platform_ ? platform_->domainRoot(accountKey_) : std::filesystem::path(); }
  Domain domain() const { return Domain{accountKey_, "Demo"}; }

  // The broker's id of `name` in `container`, from the broker's own listing.
  std::string idOf(const std::string& container, const std::string& name) const {
    httplib::Client http("127.0.0.1", broker_->port());
    http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    auto answer = http.Get("/list?container=" + container + "&offset=0&limit=1000");
    if (!answer || answer->status != 200) return {};
    const auto json = nlohmann::json::parse(answer->body);
    for (const auto& item : json["items"]) {
      if (item["name"] == name) return item["id"].get<std::string>();
    }
    return {};
  }

  // The broker's record of `name` in `container`.
  std::optional<broker::Item> brokerItem(const std::string& container, const std::string& name) const {
    const std::string id = idOf(container, name);
    if (id.empty()) return std::nullopt;
    auto item = broker_->item(id);
    if (!item) return std::nullopt;
    return *item;
  }

  // The names of the items in `container`, from the broker's own listing.
  std::set<std::string> brokerNames(const std::string& container) const {
    httplib::Client http("127.0.0.1", broker_->port());
    http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    auto answer = http.Get("/list?container=" + container + "&offset=0&limit=1000");
    std::set<std::string> names;
    if (!answer || answer->status != 200) return names;
    const auto json = nlohmann::json::parse(answer->body);
    for (const auto& item : json["items"]) names.insert(item["name"].get<std::string>());
    return names;
  }

  korvane::testing::ScratchFolder scratch_;
  std::map<std::string, std::string> environment_;
  LinuxPlatformPaths paths_;
  std::unique_ptr<LinuxPlatform> platform_;
  std::filesystem::path seedFolder_;
  std::unique_ptr<broker::Broker> broker_;
  std::unique_ptr<CountingProxy> proxy_;
  std::string accountKey_;
};

// The same domain mounted by the daemon binary, run as a child process.
class DriveFixture : public DomainFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount tests need root (CI runs them as root)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "mount tests need /dev/fuse";
    DomainFixture::SetUp();
  }

  void TearDown() override {
    daemon_.reset();
    for (int i = 0; i < 8 && !root().empty() && mountsAt(root()) > 0; ++i) detachMount(root());
    DomainFixture::TearDown();
  }

  std::unique_ptr<DaemonProcess> spawnDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{KORVANE_DAEMON_BINARY, "--plugin", KORVANE_DRIVE_PROVIDER_PLUGIN};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(arguments, environment_, scratch_.path() / "daemon.log");
  }

  // Starts the daemon and waits for the domain's mount.
  void startDaemon(std::vector<std::string> extra = {}) {
    daemon_ = spawnDaemon(std::move(extra));
    ASSERT_TRUE(eventually([&] { return isFuseMount(root()); })) << daemon_->errors();
  }

  control::ControlClient control() const { return control::ControlClient(control::socketPath(paths_)); }

  // The daemon mounts a domain before it answers for it on the control channel.
  bool stabilised(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    if (!eventually([&] { return control().domainStatus(accountKey_).has_value(); })) return false;
    return control().waitForStabilization(accountKey_, timeout).has_value();
  }

  std::int64_t pending() const {
    auto status = control().domainStatus(accountKey_);
    return status ? status->pending : -1;
  }

  std::optional<RegisteredDomain> registered() const {
    auto domains = platform_->registeredDomains();
    if (!domains) return std::nullopt;
    for (auto& d : *domains) {
      if (d.domain.identifier == accountKey_) return d;
    }
    return std::nullopt;
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace korvane::daemon::testing
