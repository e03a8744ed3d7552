// The korvane-broker program, run as a child process: its command line, its start-up errors,
// and a kill at any moment that loses nothing acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "broker_test_support.h"

// Starts the broker binary with its standard streams on pipes, then judges it by its exit status,
// its output and its answers over HTTP. One-shot commands go through a helper that closes the
// child's input, drains its output and reaps it. Tests that need a running broker start it through
// the fixture, which waits for the printed URL and keeps the port for HTTP clients. The fixture
// also holds the token file and store path, so starting again after a kill reopens the same store.
// The earlier child must be gone by then, because a store in use is refused.
extern char** environ;

namespace korvane::broker {
namespace {

using nlohmann::json;
using testing::Client;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A child process with its standard streams on pipes.
class Child {
 public:
  // Every pipe end is close-on-exec, and the dup2 actions give the child plain copies as 0, 1 and
  // 2. Without the flag the child would also inherit the write end of its own input and never see
  // end of file there.
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    std::vector<std::string> all = {KORVANE_BROKER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, so all must not change from here until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // The parent's copies of the child's ends are closed next. While it held out[1] or err[1],
    // reading that stream to its end would never finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that wait() has not collected, so a test that stops early leaves no
  // broker behind. The pid_ check matters because kill with -1 addresses every process it may
  // signal.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Works once per child: closing the pipe afterwards is what tells the child that its input has
  // ended.
  void write_stdin(const std::string& text) {
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(stdin_);
    stdin_ = -1;
  }
  // Blocks until a whole line (with its line feed) or the end of the output.
  std::string read_line() {
    std::string line;
    char c = 0;
    // Reads one byte at a time so that nothing after the line feed is taken; rest_of_stdout() can
    // then still return it.
    while (::read(stdout_, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // Returns only when no process holds the write end any more or the read fails, so calling it on
  // a running broker blocks.
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  std::string rest_of_stdout() { return drain(stdout_); }
  std::string all_of_stderr() { return drain(stderr_); }
  // Call it before wait(), which resets pid_ to -1.
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or 128 + signal number.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor neither signals nor waits for a pid the system
    // may have given to another process.
    pid_ = -1;
    // A child killed by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

struct Ran {
  int status;
  std::string out, err;
};

Ran run(const std::vector<std::string>& args, const std::string& input = "") {
  Child child(args);
  // Done even for empty input: a command that reads its token from standard input then meets end
  // of file instead of waiting.
  child.write_stdin(input);
  Ran ran;
  ran.out = child.rest_of_stdout();
  ran.err = child.all_of_stderr();
  ran.status = child.wait();
  return ran;
}

// The port of a line "http://127.0.0.1:<port>\n", or -1 for any other text.
int port_of(const std::string& url_line) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url_line.starts_with(prefix) || !url_line.ends_with("\n")) return -1;
  const auto digits = url_line.substr(prefix.size(), url_line.size() - prefix.size() - 1);
  // At most five digits keeps std::stoi within range; 99999 would still pass, as this checks the
  // form and not the port range.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

class broker_cli : public ::testing::Test {
 protected:
  void SetUp() override {
    token_file_ = dir_.path() / "token";
    // The temporary stream closes at the end of the statement, so the token is on disk before any
    // child reads it.
    std::ofstream(token_file_) << kToken << "\n";
    store_ = dir_.path() / "store";
  }
  // Returns once the broker has printed its URL, so callers can connect at once. Each call
  // overwrites port_, so clients made for an earlier broker must not be reused.
  std::unique_ptr<Child> serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--store", store_.string(), "--token-file",
                                     token_file_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(args);
    port_ = port_of(child->read_line());
    // The streamed message is evaluated only when the check fails; draining standard error of a
    // healthy broker would block here.
    EXPECT_GT(port_, 0) << child->all_of_stderr();
    return child;
  }

  TempDir dir_;
  std::filesystem::path token_file_;
  std::filesystem::path store_;
  int port_ = -1;
};

TEST_F(broker_cli, EveryCommandHasHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"serve", "--help"}, {"connection", "--help"}, {"token", "--help"}}) {
    const auto ran = run(args);
    EXPECT_EQ(ran.status, 0) << args.front();
    EXPECT_TRUE(ran.out.starts_with("usage: korvane-broker")) << ran.out;
  }
  // Usage errors exit with 2, while the start-up errors tested further down exit with 1.
  const auto unknown = run({"serve", "--token", kToken});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown option --token"), std::string::npos);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
}

// Starts the child directly because serve() always passes a token file, which would leave standard
// input untested.
TEST_F(broker_cli, ServePrintsItsUrlFirstAndReadsTheTokenFromStandardInput) {
  Child child({"serve", "--store", store_.string()});
  child.write_stdin(kToken + "\n");
  const int port = port_of(child.read_line());
  ASSERT_GT(port, 0);
  EXPECT_EQ(Client::json(Client(port, kToken).get("/health")), (json{{"confirmed", true}}));
  EXPECT_EQ(Client(port, "wrong").get("/health")->status, 401);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // Bytes a child wrote stay readable in the pipe after it exits, so this proves that the URL line
  // was its whole output.
  EXPECT_EQ(child.rest_of_stdout(), "");
}

TEST_F(broker_cli, StartUpErrorsAreClear) {
  // Stays alive through the whole test: it holds the port and the store that the first two cases
  // collide with.
  auto first = serve();
  const auto regular_file = dir_.path() / "file";
  std::ofstream(regular_file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto other_store = (dir_.path() / "other").string();
  // Each case breaks one thing. The busy port is tried with a different store, so the refusal
  // cannot come from the store being in use.
  const std::vector<Case> cases = {
      {{"--store", other_store, "--port", std::to_string(port_)}, "busy"},
      {{"--store", store_.string()}, "in use"},
      {{"--store", regular_file.string()}, "cannot create store"},
      {{"--store", other_store, "--seed", (dir_.path() / "missing").string()}, "not a folder"},
      {{"--store", other_store, "--seed", regular_file.string()}, "not a folder"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"serve", "--token-file", token_file_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto ran = run(args);
    SCOPED_TRACE(ran.err);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("korvane-broker: "));
    EXPECT_NE(ran.err.find(c.message), std::string::npos);
  }
  const auto no_token = run({"serve", "--store", other_store, "--token-file", (dir_.path() / "none").string()});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_NE(no_token.err.find("cannot read token file"), std::string::npos);
  // A token that is only a line feed is refused like a missing one.
  EXPECT_EQ(run({"serve", "--store", other_store}, "\n").status, 1);
}

TEST_F(broker_cli, SeedImportsAFolderTree) {
  const auto seed = dir_.path() / "seed";
  std::filesystem::create_directories(seed / "docs" / "deep");
  std::ofstream(seed / "top.txt") << "top";
  std::ofstream(seed / "docs" / "deep" / "note.txt") << "note";
  // The target lies outside the seed folder; an import that followed the link would show a third
  // item in root.
  std::filesystem::create_symlink("/etc/passwd", seed / "link");
  auto child = serve({"--seed", seed.string()});
  Client client(port_, kToken);
  const auto root = Client::json(client.get("/list", {{"container", "root"}}))["items"];
  ASSERT_EQ(root.size(), 2u);  // the link is not followed
  EXPECT_EQ(root[0]["name"], "docs");
  EXPECT_EQ(root[1]["name"], "top.txt");
  EXPECT_EQ(client.get("/content", {{"id", root[1]["id"]}})->body, "top");
  const auto deep = Client::json(client.get("/list", {{"container", root[0]["id"]}}))["items"];
  ASSERT_EQ(deep.size(), 1u);
  const auto note = Client::json(client.get("/list", {{"container", deep[0]["id"]}}))["items"];
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0]["size"], 4);
  // Seeding again keeps what exists.
  child.reset();
  // The old broker has been killed and reaped, so the store is free for the next serve(). The new
  // text has 7 bytes where the imported one had 3.
  std::ofstream(seed / "top.txt") << "changed";
  child = serve({"--seed", seed.string()});
  Client again(port_, kToken);
  // Compares whole items, ids included, so importing top.txt afresh under a new id would fail too.
  EXPECT_EQ(Client::json(again.get("/list", {{"container", "root"}}))["items"], root);
}

TEST_F(broker_cli, AKillLosesNothingAcknowledged) {
  auto child = serve();
  std::string anchor_before;
  json listing;
  std::map<std::string, std::string> contents;
  {
    Client client(port_, kToken);
    // Taken before anything is created, so all 21 later items count as changes since this anchor.
    anchor_before = Client::json(client.get("/anchor"))["anchor"];
    const auto folder = Client::json(client.put("/create", {{"parent", "root"}, {"name", "box"}, {"folder", "1"}}, ""));
    ASSERT_TRUE(folder.value("confirmed", false));
    for (int i = 0; i < 20; ++i) {
      // Sizes run from 1 to 19001 bytes and each file has its own letter, so no two contents are
      // equal. Even numbers go into the box folder, odd ones into root.
      const std::string body(1000 * static_cast<std::size_t>(i) + 1, static_cast<char>('a' + i));
      const auto made = Client::json(client.put(
          "/create", {{"parent", i % 2 ? "root" : folder["item"]["id"].get<std::string>()},
                      {"name", std::string("f").append(std::to_string(i))}, {"folder", "0"}, {"requestId", std::string("r").append(std::to_string(i))}},
          body));
      ASSERT_TRUE(made.value("confirmed", false));
      contents[made["item"]["id"]] = body;
    }
    const auto first = contents.begin()->first;
    // Replaces the content of one file, so its former bytes no longer belong to any item; the
    // check of the content folder at the end depends on that.
    const auto saved = Client::json(client.put("/save", {{"id", first}, {"base", ""}}, "saved"));
    ASSERT_TRUE(saved.value("confirmed", false));
    contents[first] = "saved";
    listing = Client::json(client.get("/changes", {{"container", "workingSet"}, {"anchor", ""}, {"includeAll", "1"}}));
    // One folder and 20 files; the save changed an existing item and added none.
    ASSERT_EQ(listing["updated"].size(), 21u);

    // An upload in flight when the kill comes was never acknowledged.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Announces 1000000 bytes, of which only 200000 are sent, so the request cannot be complete
    // when the kill arrives.
    const std::string head = "PUT /create?parent=root&name=partial&folder=0 HTTP/1.1\r\nHost: x\r\n"
                             "Authorization: Bearer " + kToken + "\r\nContent-Length: 1000000\r\n\r\n";
    const std::string part(200000, 'p');
    ASSERT_EQ(::send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::send(sock, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    child->signal(SIGKILL);
    // Reaping the child here also makes sure it is gone before serve() opens the store again.
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    ::close(sock);
  }
  child = serve();
  Client client(port_, kToken);
  const auto after = Client::json(client.get("/changes", {{"container", "workingSet"}, {"anchor", ""}, {"includeAll", "1"}}));
  EXPECT_EQ(after["updated"], listing["updated"]);
  for (const auto& [id, body] : contents) {
    const auto got = client.get("/content", {{"id", id}});
    ASSERT_TRUE(got && got->status == 200) << id;
    EXPECT_TRUE(got->body == body) << id;
  }
  // Anchors from before the kill still work; a repeated request still answers as before.
  const auto since = Client::json(client.get("/changes", {{"container", "workingSet"}, {"anchor", anchor_before}}));
  EXPECT_EQ(since["updated"].size(), 21u);
  // Repeats the request of i = 1 with the same requestId but another body. The answer must name an
  // id already known, not a new item.
  const auto repeat = Client::json(client.put("/create", {{"parent", "root"}, {"name", "f1"}, {"folder", "0"}, {"requestId", "r1"}}, "ignored"));
  EXPECT_TRUE(contents.contains(repeat["item"]["id"]));
  // Checked after the restart: nothing of the partial upload may remain.
  EXPECT_TRUE(std::filesystem::is_empty(store_ / "tmp"));
  // Exactly the content files that items use.
  std::set<std::string> shas;
  for (const auto& item : after["updated"]) {
    // Folders are skipped, and the set counts contents shared by several files once.
    if (item["kind"] == "file") shas.insert(item["sha256"]);
  }
  std::set<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(store_ / "content")) stored.insert(entry.path().filename());
  // Equality works both ways: a missing file means lost content, an extra one means leftovers from
  // the save, the cut-off upload or the repeated request.
  EXPECT_EQ(stored, shas);
}

TEST_F(broker_cli, AKillDuringAStreamOfWritesKeepsEveryAcknowledgedOne) {
  auto child = serve();
  std::mutex mutex;
  std::condition_variable acknowledged;
  std::map<std::string, std::string> done;  // id -> content
  // The loop has no end of its own; the kill makes a request fail, and that lets join() return.
  // The thread reads port_ once at its start, and serve() sets it again only after the join.
  std::thread writer([&] {
    Client client(port_, kToken);
    for (int i = 0;; ++i) {
      // Sizes cycle through seven values from 1 to 24577 bytes.
      const std::string body(static_cast<std::size_t>(i % 7) * 4096 + 1, static_cast<char>('a' + i % 26));
      const auto r = client.put("/create", {{"parent", "root"}, {"name", std::string("w").append(std::to_string(i))}, {"folder", "0"}}, body);
      if (!r || r->status != 200) return;  // the broker is gone
      std::lock_guard lock(mutex);
      // Recorded only after a 200 answer. A write cut off by the kill may or may not be in the
      // store, and the test makes no claim about it.
      done[Client::json(r)["item"]["id"]] = body;
      acknowledged.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    // Waits for 40 acknowledged files so that the kill lands while the writer is still sending.
    acknowledged.wait(lock, [&] { return done.size() >= 40; });
  }
  child->signal(SIGKILL);
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  writer.join();
  child = serve();
  Client client(port_, kToken);
  // No lock is needed, since the writer has been joined.
  for (const auto& [id, body] : done) {
    const auto got = client.get("/content", {{"id", id}});
    ASSERT_TRUE(got && got->status == 200) << id;
    EXPECT_TRUE(got->body == body) << id;
  }
}

TEST_F(broker_cli, ConnectionPrintsTheRecordForTheHostTool) {
  const auto ran = run({"connection", "--port", "8123", "--token-file", token_file_.string(),
                        "--origin", "https://drive.example", "--tenant", "acme", "--user-id", "7"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Compares the exact text, so the order of the keys and the closing line feed count as well.
  EXPECT_EQ(ran.out,
            "{\"version\":1,\"accountKey\":\"006f2dc2118490962dceff78c02b42e2d9cd407e460224707a20966b9671e5ef\","
            "\"tenant\":\"acme\",\"userId\":7,\"origin\":\"https://drive.example\",\"port\":8123,"
            "\"token\":\"" + kToken + "\"}\n");
  const auto from_stdin = run({"connection", "--port", "8123", "--origin", "https://drive.example",
                               "--tenant", "acme", "--user-id", "7"}, kToken + "\n");
  EXPECT_EQ(from_stdin.out, ran.out);
  // Only the origin differs from the accepted call, so the refusal must come from it, and no part
  // of a record may reach standard output.
  const auto refused = run({"connection", "--port", "8123", "--token-file", token_file_.string(),
                            "--origin", "http://192.168.1.2", "--tenant", "acme", "--user-id", "7"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("origin"), std::string::npos);
}

TEST_F(broker_cli, TokenWritesAPrivateRandomToken) {
  const auto file = dir_.path() / "new-token";
  ASSERT_EQ(run({"token", "--out", file.string()}).status, 0);
  std::string text;
  std::getline(std::ifstream(file), text);
  // 64 hexadecimal digits stand for 32 bytes; getline has already dropped the line feed.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Writing to an existing file must succeed and replace the token with a different one.
  ASSERT_EQ(run({"token", "--out", file.string()}).status, 0);
  std::string second;
  std::getline(std::ifstream(file), second);
  EXPECT_NE(second, text);
}

}  // namespace
}  // namespace korvane::broker
