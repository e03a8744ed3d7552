/*
 * Tests the control channel end to end: a server on a Unix socket in a scratch folder, a client
 * that calls it, and a fake handler whose preset answers and recorded calls show what crossed the
 * socket. Requests and answers are single lines of JSON, so other tests write raw bytes to the
 * socket or decode answer lines directly, to reach input the client does not produce. Tests on the
 * fixture share one handler between test body and server: set its answers before a call, and read
 * its record once the call has returned. The rest cover life without a usable daemon: stale,
 * missing, taken and stuck sockets, and a peer running as another user.
 */
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control.h"
#include "fake_control_handler.h"
#include "korvane/testing/process.h"

namespace korvane::control {
namespace {

using ::testing::ElementsAre;

unsigned modeOf(const std::filesystem::path& path) {
  // Zeroed first because the check below is not fatal: if lstat fails, the mode comes back as 0
  // and the caller's comparison fails too. lstat reports on the path itself, so a symbolic link
  // would not pass for its target.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // Drops the file type bits and keeps the permissions together with setuid, setgid and sticky, so
  // a stray special bit also breaks a comparison with 0600 or 0700.
  return info.st_mode & 07777;
}

// A raw connection, for what a well-behaved client never sends.
int connectRaw(const std::filesystem::path& path) {
  // The zeroes matter: strncpy writes at most one byte less than the array holds, so the last byte
  // stays the terminator.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // The descriptor is closed before this return, so a caller owns one only when the result is
    // not negative.
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // Zero bytes mean the server closed. An error other than an interrupted read also ends the
      // loop and returns what has arrived, so a connection reset counts as an end and not as a
      // failure.
      return out;
    }
  }
}

// Sends the bytes, then shuts down only the sending side: the server sees the end of the input
// while its answer can still be read. Without that, a request lacking its line feed could leave
// both sides waiting. The result of the send is ignored, and MSG_NOSIGNAL keeps an early close by
// the server from killing the test process.
std::string exchangeRaw(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = connectRaw(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // The server may answer and close before it has read everything of an oversized request.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  auto out = readToEnd(fd);
  ::close(fd);
  return out;
}

// Member order matters. The socket path is built from the scratch folder and the client from the
// socket path. The server is declared after the handler, so it is destroyed first and cannot call
// a handler that is already gone.
class platform_Control : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ControlServer::start(socket_, handler_);
    // A fatal failure here makes GoogleTest skip the test body, so tests can rely on a running
    // server.
    ASSERT_TRUE(server.has_value()) << server.error().describe();
    server_ = std::move(*server);
  }

  testing::ScratchFolder scratch_;
  // Nothing in the fixture creates the two folders in between, so starting the server has to; the
  // first fixture test checks the mode of the inner one.
  std::filesystem::path socket_ = scratch_.path() / "runtime" / "korvane" / "fileproviderd.sock";
  FakeHandler handler_;
  std::unique_ptr<ControlServer> server_;
  // Constructed before SetUp starts the server, so a client must be constructible with no socket
  // there yet.
  ControlClient client_{socket_};
};

TEST(platform_ControlSocketPath, RuntimeFolderFirstThenStateHome) {
  LinuxPlatformPaths paths{"/s", "/d"};
  // Without a runtime folder the socket goes below the state home in an extra "run" folder; with
  // one, that extra folder is dropped.
  EXPECT_EQ(socketPath(paths), "/s/korvane/run/fileproviderd.sock");
  paths.runtimeDir = "/run/user/7";
  EXPECT_EQ(socketPath(paths), "/run/user/7/korvane/fileproviderd.sock");
}

TEST_F(platform_Control, EveryCallReachesTheHandlerAndBringsItsAnswerBack) {
  EXPECT_EQ(modeOf(socket_), 0600u);
  EXPECT_EQ(modeOf(socket_.parent_path()), 0700u);

  handler_.location_ = "/mnt/drive/Reports/Q1 \"final\".txt";
  // The line feed in the first name must travel escaped: a raw one would end the answer line in
  // the middle of the JSON.
  handler_.pending_ = {PendingItem{"id-1", "root", "a\nb.txt", "public.plain-text", 12, {"c1", "m1"}, 0x3f},
                       PendingItem{"id-2", "id-1", "ü.doc", "public.data", 0, {"", ""}, 1}};
  // Mixes negative numbers, empty strings, non-ASCII text and a line feed, which the comparison of
  // the whole status further down then covers.
  handler_.status_ = DomainStatus{true,
                                  true,
                                  -1004,
                                  7,
                                  4096,
                                  2,
                                  1 << 20,
                                  3 << 20,
                                  {"", "Berichte/Q1.txt"},
                                  {Transfer{"Berichte/groß.iso", false, 512, 0, 1'700'000'000'000'000'000},
                                   Transfer{"a\nb", true, 9, 10, -1}},
                                  {Event{1'700'000'001'000'000'000, "Konflikt: Q1 (Kopie).txt"}},
                                  {Event{5, "Senden fehlgeschlagen"}, Event{6, ""}},
                                  1'700'000'002'000'000'000,
                                  true};
  handler_.skipped_ = {"Berichte/offen.txt"};

  EXPECT_TRUE(client_.signalEnumerator("dom", kWorkingSetContainerItemIdentifier).has_value());
  EXPECT_TRUE(client_.signalErrorResolved("dom", Error::fileProvider(fp::kNotAuthenticated)).has_value());
  EXPECT_TRUE(client_.waitForStabilization("dom", std::chrono::milliseconds(1500)).has_value());
  auto url = client_.userVisibleURL("dom", ItemIdentifier{"id-1"});
  ASSERT_TRUE(url.has_value()) << url.error().describe();
  EXPECT_EQ(*url, handler_.location_);
  // An item without a location is a success holding no path, not an error, and the two must stay
  // distinct across the socket.
  handler_.location_.reset();
  url = client_.userVisibleURL("dom", ItemIdentifier{"gone"});
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->has_value());

  // With two items and a limit of 50 the page ends at min(0 + 50, 2) = 2, which is the size, so no
  // next offset is given. The limit of 1 further down ends at 1, below 2, and so returns 1 as the
  // next offset.
  auto page = client_.pendingItems("dom", 0, 50);
  ASSERT_TRUE(page.has_value()) << page.error().describe();
  ASSERT_EQ(page->first.size(), 2u);
  const auto& first = page->first[0];
  EXPECT_EQ(first.identifier, "id-1");
  EXPECT_EQ(first.parentIdentifier, "root");
  EXPECT_EQ(first.filename, "a\nb.txt");
  EXPECT_EQ(first.contentType, "public.plain-text");
  EXPECT_EQ(first.size, 12);
  EXPECT_EQ(first.version, (ItemVersion{"c1", "m1"}));
  EXPECT_EQ(first.capabilities, 0x3fu);
  EXPECT_EQ(page->first[1].filename, "ü.doc");
  EXPECT_FALSE(page->second.has_value());
  page = client_.pendingItems("dom", 0, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->second, 1);

  auto status = client_.domainStatus("dom");
  ASSERT_TRUE(status.has_value()) << status.error().describe();
  EXPECT_TRUE(status->mounted);
  EXPECT_TRUE(status->readOnly);
  EXPECT_EQ(status->errorCode, -1004);
  EXPECT_EQ(status->items, 7);
  EXPECT_EQ(status->cachedBytes, 4096);
  EXPECT_EQ(status->pending, 2);
  EXPECT_EQ(*status, handler_.status_);
  // The absent error code must come back as absent, not as 0.
  handler_.status_ = DomainStatus{};
  status = client_.domainStatus("dom");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->errorCode.has_value());
  EXPECT_FALSE(status->mounted);
  EXPECT_EQ(*status, DomainStatus{});

  auto skipped = client_.keep("dom", KeepAction::kFree, {"Berichte", "", "ü/x"});
  ASSERT_TRUE(skipped.has_value()) << skipped.error().describe();
  EXPECT_THAT(*skipped, ElementsAre("Berichte/offen.txt"));
  handler_.skipped_.clear();
  skipped = client_.keep("dom", KeepAction::kPin, {"a"});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
  // An empty list of paths is still a valid request and reaches the handler, recorded as [].
  EXPECT_TRUE(client_.keep("dom", KeepAction::kUnpin, {}).has_value());

  // One entry for each client call above, in the order made, so a lost, repeated or reordered
  // request shows up here.
  EXPECT_THAT(handler_.calls(),
              ElementsAre("signalEnumerator dom NSFileProviderWorkingSetContainerItemIdentifier",
                          "signalErrorResolved dom NSFileProviderErrorDomain / -1000", "waitForStabilization dom 1500",
                          "userVisibleURL dom id-1", "userVisibleURL dom gone", "pendingItems dom 0 50",
                          "pendingItems dom 0 1", "domainStatus dom", "domainStatus dom",
                          R"(keep dom free ["Berichte","","ü/x"])", R"(keep dom pin ["a"])", "keep dom unpin []"));
}

TEST(platform_ControlCodec, StatusAnswersOfOlderDaemonsDecodeAndMistypedMembersAreRefused) {
  // The members that every case below shares. The null error code decodes to no value.
  const std::string base = R"("mounted":true,"readOnly":false,"errorCode":null,"items":1,"cachedBytes":2,"pending":3)";
  // Without the members a daemon of an older version does not send.
  auto old = decodeStatusAnswer(R"({"ok":{)" + base + "}}");
  ASSERT_TRUE(old.has_value()) << old.error().describe();
  // Members that were not sent decode to zero or to an empty list.
  EXPECT_EQ(*old, (DomainStatus{true, false, std::nullopt, 1, 2, 3, 0, 0, {}, {}, {}, {}, 0}));

  // Each case adds one member to the valid base, so that member alone causes the refusal. A list
  // may be missing altogether, but an entry within one may not be incomplete: a transfer without
  // "total" or an error without "text" fails with EPROTO.
  for (const char* member : {R"("cacheLimit":"5")", R"("pinnedBytes":1.5)", R"("durableNs":"7")", R"("diskFull":1)", R"("pinned":"a")", R"("pinned":[1])",
                             R"("transfers":{})", R"("transfers":[{"path":"a","upload":0,"done":1,"total":2,"startedNs":3}])",
                             R"("transfers":[{"path":"a","upload":true,"done":1,"startedNs":3}])", R"("transfers":["a"])",
                             R"("conflicts":[{"timeNs":"1","text":"x"}])", R"("errors":[{"timeNs":1}])", R"("errors":null)"}) {
    SCOPED_TRACE(member);
    auto status = decodeStatusAnswer(R"({"ok":{)" + base + "," + member + "}}");
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().is(kPOSIXErrorDomain, EPROTO)) << status.error().describe();
  }
  // Unlike the newer status members, "skipped" has no default: an answer without it is refused.
  for (const char* line : {R"({"ok":{}})", R"({"ok":{"skipped":"a"}})", R"({"ok":{"skipped":[null]}})"}) {
    SCOPED_TRACE(line);
    auto skipped = decodeKeepAnswer(line);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_TRUE(skipped.error().is(kPOSIXErrorDomain, EPROTO)) << skipped.error().describe();
  }
}

TEST_F(platform_Control, TextThatIsNotUTF8IsRefusedOnBothSides) {
  // The byte 0xff never occurs in UTF-8. This request fails before it reaches the handler, which
  // is why the record at the end holds only the second call.
  auto request = client_.signalEnumerator("dom\xff", kRootContainerItemIdentifier);
  ASSERT_FALSE(request.has_value());
  EXPECT_TRUE(request.error().is(kPOSIXErrorDomain, EILSEQ));
  // Here the request is fine and the handler runs, but its answer cannot be sent as JSON text; the
  // caller still gets EILSEQ.
  handler_.location_ = "/mnt/\xff";
  auto answer = client_.userVisibleURL("dom", ItemIdentifier{"x"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(kPOSIXErrorDomain, EILSEQ));
  EXPECT_THAT(handler_.calls(), ElementsAre("userVisibleURL dom x"));
}

TEST_F(platform_Control, TheHandlersErrorReachesTheCallerUnchanged) {
  for (const auto& error : {Error::fileProvider(fp::kNoSuchItem), Error::fileProvider(fp::kProviderNotFound),
                            Error::cocoa(cocoa::kUserCancelled), Error("SomeOtherDomain", 7)}) {
    SCOPED_TRACE(error.describe());
    // Stays set for all the calls of this round and is replaced in the next.
    handler_.failure_ = error;
    const ItemIdentifier item{"x"};
    std::vector<Error> seen;
    // A failed ASSERT inside the lambda leaves only the lambda, not the test. The count of seven
    // below is what stops the test when a call wrongly succeeded.
    auto collect = [&](const auto& result) {
      ASSERT_FALSE(result.has_value());
      seen.push_back(result.error());
    };
    collect(client_.signalEnumerator("d", item));
    // The error passed in is not among those the handler returns, so an echo of the argument could
    // not pass for the answer.
    collect(client_.signalErrorResolved("d", Error::fileProvider(fp::kServerUnreachable)));
    collect(client_.waitForStabilization("d", std::chrono::milliseconds(0)));
    collect(client_.userVisibleURL("d", item));
    collect(client_.pendingItems("d", 0, 10));
    collect(client_.domainStatus("d"));
    collect(client_.keep("d", KeepAction::kFree, {"a"}));
    ASSERT_EQ(seen.size(), 7u);
    for (const auto& got : seen) {
      EXPECT_EQ(got.domain(), error.domain());
      EXPECT_EQ(got.code(), error.code());
      // The platform's domain manager answers as if alone when no daemon runs, so a handler's
      // error taken for that would be swallowed.
      EXPECT_FALSE(ControlClient::isNotRunning(got));
    }
  }
}

TEST(platform_ControlClient, EveryCallReportsNotRunningWithoutADaemon) {
  testing::ScratchFolder scratch;
  // No socket file, and a socket file that nobody listens on any more.
  const auto missing = scratch.path() / "none.sock";
  const auto stale = scratch.path() / "stale.sock";
  {
    FakeHandler handler;
    auto server = ControlServer::start(stale, handler);
    ASSERT_TRUE(server.has_value());
    // Leave the file behind as a killed daemon would.
    std::filesystem::rename(stale, scratch.path() / "keep.sock");
    // A server removes its socket file when it ends. Moved aside, the file survives that, and
    // moving it back leaves a real socket with no listener.
    server->reset();
    std::filesystem::rename(scratch.path() / "keep.sock", stale);
  }
  ASSERT_TRUE(std::filesystem::is_socket(stale));
  // The last path, with 200 characters in its file name, does not fit into a Unix socket address;
  // it too must count as no daemon running.
  for (const auto& path : {missing, stale, scratch.path() / std::string(200, 'x')}) {
    SCOPED_TRACE(path.string());
    const ControlClient client(path);
    const ItemIdentifier item{"x"};
    auto notRunning = [](const auto& result) {
      return !result.has_value() && ControlClient::isNotRunning(result.error());
    };
    EXPECT_TRUE(notRunning(client.signalEnumerator("d", item)));
    EXPECT_TRUE(notRunning(client.signalErrorResolved("d", Error::fileProvider(fp::kNotAuthenticated))));
    EXPECT_TRUE(notRunning(client.waitForStabilization("d", std::chrono::milliseconds(10))));
    EXPECT_TRUE(notRunning(client.userVisibleURL("d", item)));
    EXPECT_TRUE(notRunning(client.pendingItems("d", 0, 10)));
    EXPECT_TRUE(notRunning(client.domainStatus("d")));
    // Without a daemon, "not running" wins over the encoding error that the same kind of text
    // causes when a server is there.
    EXPECT_TRUE(notRunning(client.domainStatus("not UTF-8 \xff")));
    EXPECT_TRUE(notRunning(client.keep("d", KeepAction::kPin, {"a"})));
  }

  // A new server replaces the stale file and serves.
  FakeHandler handler;
  // Binding to an existing socket file fails, so start has to tell a dead file, which it replaces,
  // from a live one, which it must leave alone as the next test checks.
  auto server = ControlServer::start(stale, handler);
  ASSERT_TRUE(server.has_value()) << server.error().describe();
  EXPECT_TRUE(ControlClient(stale).domainStatus("d").has_value());
}

TEST_F(platform_Control, ASecondServerOnALiveSocketIsRefusedAndTheFirstKeepsServing) {
  FakeHandler other;
  auto second = ControlServer::start(socket_, other);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(kPOSIXErrorDomain, EADDRINUSE));
  EXPECT_TRUE(client_.domainStatus("d").has_value());
  // Exactly one call: the refused start left no trace in the first handler, and the client's
  // request went there and not to the second.
  EXPECT_EQ(handler_.calls().size(), 1u);
}

TEST_F(platform_Control, MalformedOversizedAndUnknownRequestsAreAnsweredWithAnError) {
  struct Case {
    std::string name;
    std::string bytes;
    // Without the closing line feed, which the loop adds. Empty means the connection closes with
    // no bytes sent.
    std::string answer;
  };
  // A required member that is absent gives 4865; text that does not parse, a wrong type or a value
  // out of range gives 4864. An unknown operation and an oversized request get POSIX codes
  // instead. The size limit applies even before a line feed arrives: 1,048,586 bytes without one
  // are answered with EMSGSIZE, while a short unfinished line gets no answer at all.
  const std::vector<Case> cases = {
      {"not JSON", "hello\n", R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"not an object", "[1,2]\n", R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"not UTF-8", "{\"op\":\"domainStatus\",\"domain\":\"\xff\"}\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"no domain", R"({"op":"domainStatus"})" "\n", R"({"error":{"code":4865,"domain":"NSCocoaErrorDomain"}})"},
      {"mistyped member", R"({"op":"pendingItems","domain":"d","offset":"0","limit":1})" "\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"negative limit", R"({"op":"pendingItems","domain":"d","offset":0,"limit":-1})" "\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"unknown keep action", R"({"op":"keep","domain":"d","action":"hold","paths":["a"]})" "\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"keep path not a string", R"({"op":"keep","domain":"d","action":"pin","paths":["a",7]})" "\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"keep paths not an array", R"({"op":"keep","domain":"d","action":"pin","paths":"a"})" "\n",
       R"({"error":{"code":4864,"domain":"NSCocoaErrorDomain"}})"},
      {"keep without paths", R"({"op":"keep","domain":"d","action":"free"})" "\n",
       R"({"error":{"code":4865,"domain":"NSCocoaErrorDomain"}})"},
      {"unknown op", R"({"op":"format","domain":"d"})" "\n",
       R"({"error":{"code":)" + std::to_string(EOPNOTSUPP) + R"(,"domain":"NSPOSIXErrorDomain"}})"},
      {"over 1 MiB without a line feed", std::string((1 << 20) + 10, 'a'),
       R"({"error":{"code":)" + std::to_string(EMSGSIZE) + R"(,"domain":"NSPOSIXErrorDomain"}})"},
      {"over 1 MiB in one line", R"({"op":"domainStatus","domain":")" + std::string(1 << 20, 'a') + "\"}\n",
       R"({"error":{"code":)" + std::to_string(EMSGSIZE) + R"(,"domain":"NSPOSIXErrorDomain"}})"},
      {"closed before a line feed", R"({"op":"domainStatus","domain":"d"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeRaw(socket_, c.bytes), c.answer.empty() ? "" : c.answer + "\n");
  }
  // All of these are turned down before the handler is asked.
  EXPECT_TRUE(handler_.calls().empty());
  // A well-formed request still works afterwards.
  EXPECT_EQ(exchangeRaw(socket_, R"({"op":"signalEnumerator","domain":"d","container":"c"})" "\n"), "{\"ok\":{}}\n");
}

TEST_F(platform_Control, AnIdlePeerNeitherBlocksOtherCallersNorTheServersEnd) {
  const int idle = connectRaw(socket_);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(client_.signalEnumerator("d", kRootContainerItemIdentifier).has_value());
  // Ending the server must also end the connection that never sent anything; if it waited for that
  // peer, the test would hang here.
  server_.reset();
  // The idle connection was closed without an answer, and the socket file is gone.
  EXPECT_EQ(readToEnd(idle), "");
  ::close(idle);
  // Looks at the path itself, so even a dangling symbolic link left there would count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
  EXPECT_TRUE(ControlClient::isNotRunning(client_.domainStatus("d").error()));
}

// A daemon that takes the connection but never answers costs the caller its time-out plus the
// slack, not a hang.
TEST_F(platform_Control, AStuckDaemonEndsTheCallWithATimeout) {
  const auto stuck = scratch_.path() / "stuck.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stuck.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts. The kernel completes the connection from the backlog, so the client
  // connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  // With a time-out of zero, only the client's own slack is waited for.
  auto result = ControlClient(stuck).waitForStabilization("d", std::chrono::milliseconds(0));
  ::close(listener);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kPOSIXErrorDomain, ETIMEDOUT)) << result.error().describe();
}

TEST_F(platform_Control, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // Open the file's permissions so that only the credential check stands in the way.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  // Connecting needs search permission on every folder along the path and write permission on the
  // socket, so all of them are opened up.
  ASSERT_EQ(::chmod(socket_.parent_path().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  // Built before the fork: the server's threads do not exist in the child, and allocating there
  // could wait for a lock one of them held.
  const std::string request = R"({"op":"domainStatus","domain":"d"})" "\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    constexpr uid_t kNobody = 65534;
    // The order is fixed: once setuid has given up root, the groups can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The server may have closed already: no SIGPIPE for that.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    // End of file, or a reset because the server dropped the unread request: no answer either way.
    ::_exit(got > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: could not connect, 12: got an answer";
  // The peer is turned away before its request reaches the handler.
  EXPECT_TRUE(handler_.calls().empty());
  // The same request from this user is served.
  EXPECT_TRUE(client_.domainStatus("d").has_value());
}

}  // namespace
}  // namespace korvane::control
