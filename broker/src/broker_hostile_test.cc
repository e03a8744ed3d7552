// The broker against hostile or broken peers and a damaged store: slow request heads, framing
// it cannot trust, error answers from the HTTP layer itself, content files gone missing, and the
// store's modes under a permissive umask.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "broker_test_support.h"
#include "korvane/broker/broker.h"

// See broker_api_test.cc: the HTTP library is not built with ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {
  // The ThreadSanitizer runtime finds this hook by its plain name, hence the C linkage. Builds
  // without the sanitizer never call it.
  return "called_from_lib:libcpp-httplib.so.0.11\n";
}

namespace korvane::broker {
namespace {

using nlohmann::json;
using testing::Client;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Sixty-four lower-case hex digits, the form that connection_record demands of a token.
const std::string kToken(64, 'a');
// Carries its own line end, so a request can put it between other header lines. The blank line
// that ends the head is left to each request. It is built from kToken and so has to be defined
// after it.
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
// Generous: far longer than any answer needs, far shorter than the failures these tests catch.
constexpr auto kBound = std::chrono::seconds(20);

// A raw TCP connection to the broker, for requests no well-behaved client would send.
class Peer {
 public:
  // A constructor cannot return a failure, so tests ask connected() before they use the peer.
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a socket the && skips connect, so a descriptor of -1 is not passed on.
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  // The destructor closes the descriptor. A copy would close the same number twice, and by then it
  // could belong to another connection.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the broker has closed into a plain false. Without
    // it SIGPIPE would end the whole test run. A short count is false too.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Waits up to `timeout` for the broker to answer or close: true when it did.
  bool readable(std::chrono::milliseconds timeout) {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    // A closed connection counts as readable as well, so true means either bytes or the end, and
    // only recv tells which. A timeout gives 0 and an error gives -1, and both come out as false.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Reads until the broker closes the connection (at most kBound).
  std::string read_to_end() {
    // When the time runs out, the bytes read so far are returned and closed_ stays false. Tests
    // that need the broker to hang up therefore check closed() as well.
    std::string out;
    const auto deadline = Clock::now() + kBound;
    char buffer[4096];
    while (Clock::now() < deadline &&
           readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads one answer whose body has a Content-Length (at most kBound).
  std::string read_answer() {
    // Stops at the end of one answer, so the connection can carry the next request. If the
    // connection ends or the time runs out first, the partial answer is returned.
    std::string out;
    const auto deadline = Clock::now() + kBound;
    char buffer[4096];
    while (Clock::now() < deadline) {
      const auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = out.find("Content-Length: ");
        // The 16 skips "Content-Length: ", and stoul stops at the line end after the digits.
        // Without that header the length is 0 and the answer ends with its head.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
        // The 4 is the blank line's own bytes. With head_end at 50 and a length of 4, the answer
        // is complete at 58 bytes.
        if (out.size() >= head_end + 4 + length) return out;
      }
      if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

int status_of(const std::string& answer) {
  // "HTTP/1.1 " takes 9 characters and the status the next 3, so anything below 12 cannot hold
  // one. "HTTP/1.1 404 Not Found" gives 404, and a connection closed without an answer gives -1.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

json body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return json();
  // With exceptions off, text that is not JSON yields a discarded value. That is not an object, so
  // has_error_body reports false for it and the test fails with its own message.
  return json::parse(answer.substr(at + 4), nullptr, false);
}

bool has_error_body(const std::string& answer) {
  const auto body = body_of(answer);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         !body["error"].get<std::string>().empty();
}

class broker_hostile : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    // The earlier broker has to be gone before a new one opens the same store, since tests call
    // start() again to act out a restart.
    broker_.reset();
    // The store and token of the options passed in are overwritten, so tests set only the limits
    // they care about.
    options.store = store();
    options.token = kToken;
    auto started = Broker::start(std::move(options));
    // ASSERT leaves only this function, not the test that called it. On a failed start broker_
    // stays null.
    ASSERT_TRUE(started) << started.error();
    broker_ = std::move(*started);
    client_ = std::make_unique<Client>(broker_->port(), kToken);
  }
  std::filesystem::path store() const { return dir_.path() / "store"; }
  bool confirmed() {
    // A missing field reads as false, the same as a damaged store.
    return Client::json(client_->get("/health")).value("confirmed", false);
  }
  std::vector<std::string> root_names() {
    std::vector<std::string> names;
    const auto page = Client::json(client_->get("/list", {{"container", "root"}}));
    for (const auto& item : page.value("items", json::array())) {
      names.push_back(item["name"]);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the client goes first, then the broker, and the
  // folder last. The broker must not outlive the folder that holds its store.
  TempDir dir_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Client> client_;
};

// If an unfinished head took up a worker, a hundred of them could leave none for the ordinary
// client. The 120 second deadline is longer than that client's 20 second bound, so an answer
// cannot come merely from the slow peers having been cut off.
TEST_F(broker_hostile, SlowHeadsDoNotHoldTheWorkersOthersNeed) {
  // A long deadline: the slow connections stay open while /health is asked.
  start({.header_timeout = std::chrono::seconds(120)});
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Peer>(broker_->port()));
    ASSERT_TRUE(slow.back()->connected());
    // There is no line end after X-Slow, so the broker cannot regard the head as complete.
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\nX-Slow: "));
  }
  httplib::Client other("127.0.0.1", broker_->port());
  other.set_default_headers({{"Authorization", "Bearer " + kToken}});
  // With both timeouts set, a blocked broker shows up as an empty result here instead of hanging
  // the test.
  other.set_connection_timeout(kBound);
  other.set_read_timeout(kBound);
  const auto answer = other.Get("/health");
  ASSERT_TRUE(answer) << "no answer while 100 slow connections are open";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(json::parse(answer->body, nullptr, false), (json{{"confirmed", true}}));
  // The slow peers were waited for, not dropped.
  for (auto& peer : slow) EXPECT_FALSE(peer->readable(std::chrono::milliseconds(0)));
}

// A time limit that began anew with each byte received would never run out here. The test passes
// only if the 300 ms are counted over the head as a whole.
TEST_F(broker_hostile, AHeadTricklingInIsCutOffAtItsDeadline) {
  start({.header_timeout = std::chrono::milliseconds(300)});
  Peer peer(broker_->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("GET /health HTTP/1.1\r\n" + kAuth + "X-Drip: "));
  // One byte every 100 ms keeps each single read short, but the head never ends.
  const auto give_up = Clock::now() + kBound;
  bool ended = false;
  while (!ended && Clock::now() < give_up) {
    // The wait for an answer is also the pause between two bytes. At 100 ms a round, the deadline
    // should fall after about three of them.
    ended = peer.readable(std::chrono::milliseconds(100));
    if (!ended) {
      ASSERT_TRUE(peer.send("a"));
    }
  }
  ASSERT_TRUE(ended) << "the broker still waits for the head";
  const auto answer = peer.read_to_end();
  EXPECT_TRUE(peer.closed());
  // Both a bare close (status -1) and an error answer are accepted. Only a 200 would mean that the
  // unfinished head had been taken for a request.
  EXPECT_NE(status_of(answer), 200) << answer;
  EXPECT_TRUE(confirmed());
}

// One connection passes through three waits: for the body, between requests, and for the second
// answer. Each of the first two lasts 900 ms, three times the head's deadline, so a timer left
// running after the head would close the connection.
TEST_F(broker_hostile, TheDeadlineCoversHeadsOnlyNotBodiesOrIdleKeptAliveConnections) {
  const auto deadline = std::chrono::milliseconds(300);
  start({.header_timeout = deadline});
  Peer peer(broker_->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("PUT /create?parent=root&name=late&folder=0 HTTP/1.1\r\n" + kAuth +
                        "Content-Length: 4\r\n\r\n"));
  // Well past the head's deadline, the body is still awaited, not cut off.
  EXPECT_FALSE(peer.readable(3 * deadline));
  ASSERT_TRUE(peer.send("body"));
  // read_to_end would not do here, because the connection is kept alive and the next request goes
  // over it.
  const auto created = peer.read_answer();
  EXPECT_EQ(status_of(created), 200) << created;
  EXPECT_EQ(body_of(created).value("confirmed", false), true);
  // Idle on the kept-alive connection, then the next request gets a fresh deadline.
  EXPECT_FALSE(peer.readable(3 * deadline));
  ASSERT_TRUE(peer.send("GET /health HTTP/1.1\r\n" + kAuth + "\r\n"));
  const auto health = peer.read_answer();
  EXPECT_EQ(status_of(health), 200) << health;
  EXPECT_EQ(root_names(), std::vector<std::string>{"late"});
}

// Each request carries "abc" and then a complete second request. A parser that read "3x" or "+3"
// as 3 would take "abc" for the body and go on to create the folder g. Finding the root empty
// after all rounds shows that neither f nor g was made.
TEST_F(broker_hostile, AContentLengthThatIsNotANumberIsRefusedAndChangesNothing) {
  start();
  // Each entry tempts a lenient parser in its own way: a sign, trailing letters, a hex prefix, a
  // list, a value too large for 64 bits, or two headers that disagree.
  const std::vector<std::string> lengths = {
      "Content-Length: abc\r\n",   "Content-Length: -1\r\n",  "Content-Length: +3\r\n",
      "Content-Length: 3x\r\n",    "Content-Length: 1 2\r\n", "Content-Length: 0x3\r\n",
      "Content-Length: 3, 3\r\n",  "Content-Length: 99999999999999999999999\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n"};
  for (const auto& length : lengths) {
    SCOPED_TRACE(length);
    Peer peer(broker_->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send("PUT /create?parent=root&name=f&folder=0 HTTP/1.1\r\n" + kAuth + length +
                          "\r\nabcPUT /create?parent=root&name=g&folder=1 HTTP/1.1\r\n" + kAuth +
                          "Content-Length: 0\r\n\r\n"));
    const auto answer = peer.read_to_end();
    EXPECT_EQ(status_of(answer), 400) << answer;
    EXPECT_TRUE(has_error_body(answer)) << answer;
    // The connection ends: the bytes after the head are never taken for a request.
    EXPECT_TRUE(peer.closed());
  }
  EXPECT_TRUE(root_names().empty());
}

TEST_F(broker_hostile, EveryErrorAnswerCarriesAnErrorBody) {
  // The limit is lowered so that the 5000 byte body in the table goes over it.
  start({.upload_limit = 1000});
  // Asking for the connection to be closed lets read_to_end return straight after the answer
  // instead of waiting for an idle connection to end.
  const std::string close = "Connection: close\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The rows mix errors found while the request is read, such as 414 and 413, with those found
  // once it is handled, such as a missing item. Clients can then rely on one form of error body.
  const std::vector<Case> cases = {
      {"unknown path", "GET /no-such-path HTTP/1.1\r\n" + kAuth + close + "\r\n", 404},
      {"unknown method", "BREW /health HTTP/1.1\r\n" + kAuth + close + "\r\n", 400},
      {"no request line", "nonsense\r\n" + close + "\r\n", 400},
      {"request line too long",
       "GET /health?x=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + kAuth + close + "\r\n", 414},
      {"body over the limit",
       "DELETE /item?id=root HTTP/1.1\r\n" + kAuth + close + "Content-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       413},
      {"bad range", "GET /health HTTP/1.1\r\n" + kAuth + close + "Range: bytes=x\r\n\r\n", 416},
      {"no token", "GET /health HTTP/1.1\r\n" + close + "\r\n", 401},
      {"missing item", "GET /item?id=nope HTTP/1.1\r\n" + kAuth + close + "\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(broker_->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(c.request));
    const auto answer = peer.read_to_end();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
    EXPECT_TRUE(has_error_body(answer)) << answer.substr(0, 300);
  }
}

// The loss is noticed by a read and not at the moment the file goes. The store still counts as
// confirmed after the removal, and turns unconfirmed when the download finds nothing to send.
TEST_F(broker_hostile, AContentFileFoundMissingMarksTheStoreDamaged) {
  start();
  const auto item = broker_->create("root", "a", false, "content of a").value();
  const auto file = store() / "content" / item.sha256;
  // remove returns true only if something was there, which also proves that the content lies under
  // its hash.
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(confirmed()) << "nothing has looked at the file yet";
  const auto download = client_->get("/content", {{"id", item.id}});
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 500);
  EXPECT_TRUE(json::parse(download->body, nullptr, false).contains("error"));
  EXPECT_FALSE(confirmed());
  // The fallback is true here, so an answer without the field fails the check.
  EXPECT_FALSE(Client::json(client_->get("/catalog-status")).value("confirmed", true));
  // Storing that content again puts the file back.
  ASSERT_TRUE(broker_->create("root", "b", false, "content of a"));
  EXPECT_TRUE(confirmed());
  // Items a and b have the same bytes and so the same file. Storing b has made a readable again.
  EXPECT_EQ(client_->get("/content", {{"id", item.id}})->body, "content of a");
}

TEST_F(broker_hostile, TheStartUpCheckFindsEveryUnusableContentFile) {
  // The lambdas capture nothing and so convert to plain function pointers. Each keeps the path in
  // question but leaves no usable content: no file, 5 bytes in place of 29, or a folder of the
  // same name.
  const std::vector<std::pair<const char*, void (*)(const std::filesystem::path&)>> damages = {
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"cut short", [](const std::filesystem::path& file) { std::ofstream(file) << "short"; }},
      {"a folder now",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(store());
    start();
    const auto item = broker_->create("root", "a", false, "the content of a, long enough").value();
    ASSERT_TRUE(confirmed());
    // The broker is stopped before the damage is done, so the next start is the first to meet it.
    broker_.reset();
    damage(store() / "content" / item.sha256);
    start();
    // No content has been requested since the restart, so the damage must have been found by the
    // start itself.
    EXPECT_FALSE(confirmed());
  }
}

TEST_F(broker_hostile, TheStoreIsPrivateWhateverTheUmask) {
  struct Umask {
    // With a umask of 0, no permission bits are masked away, so private modes must come from the
    // broker itself. The umask belongs to the whole process, which is why the destructor puts the
    // old one back.
    Umask() : old(::umask(0)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
  } permissive;
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the path itself and does not follow a link. The mask keeps the permission
    // bits with setuid, setgid and sticky, so a stray one of those fails too. A missing path gives
    // -1, which equals no expected mode.
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "a loose store from before" : "a new store");
    broker_.reset();
    std::filesystem::remove_all(store());
    // In the second round the broker meets its folders and files with mode 0777 and has to tighten
    // them, since a mode given at creation does not affect what exists.
    if (existed) {
      // Made by hand or by an older broker, open to everyone.
      std::filesystem::create_directories(store() / "content");
      std::ofstream(store() / "catalog.sqlite");
      std::ofstream(store() / "lock");
      for (const auto& path : {store(), store() / "content", store() / "catalog.sqlite", store() / "lock"}) {
        std::filesystem::permissions(path, std::filesystem::perms::all);
      }
    }
    start();
    const auto item = broker_->create("root", "a", false, "private").value();
    // Content is stored once by a direct call and once over HTTP, so the database has been written
    // both ways before the modes are read.
    ASSERT_EQ(client_->put("/create", {{"parent", "root"}, {"name", "b"}, {"folder", "0"}}, "bytes")->status, 200);
    for (const auto& folder : {store(), store() / "content", store() / "tmp"}) {
      EXPECT_EQ(mode(folder), 0700) << folder;
    }
    // The -wal and -shm files are SQLite's companions to a database in write-ahead mode. They
    // normally vanish when the last connection closes, so the broker must still be running here.
    for (const char* name : {"catalog.sqlite", "catalog.sqlite-wal", "catalog.sqlite-shm", "lock"}) {
      EXPECT_EQ(mode(store() / name), 0600) << name;
    }
    EXPECT_EQ(mode(store() / "content" / item.sha256), 0600);
  }
}

}  // namespace
}  // namespace korvane::broker
