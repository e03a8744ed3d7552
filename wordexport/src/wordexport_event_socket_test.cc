// Events over the socket: replies, and the send error codes when none comes.
#include "event_socket.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "linux_platform.h"

namespace wordexport {
namespace {

using namespace std::chrono_literals;

// The test process plays both ends: the test body sends while server_ answers on a second thread.
// The socket path is built from a temporary folder of the test's own and this process's ID, so
// tests do not meet on one socket.
class wordexport_event_socket : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wordexport_sock.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    path_ = EventSocketPath(runtime_, ::getpid());
  }
  void TearDown() override {
    // The handler must be done before the folder goes, and destroying a thread that is still
    // joinable would end the program.
    if (server_.joinable()) server_.join();
    std::filesystem::remove_all(runtime_);
  }

  // Serves one connection on this process's socket with `handle`.
  void serveOnce(std::function<void(int connection)> handle) {
    // Listening starts on the caller's thread, before the server thread exists, so a send made
    // right after serveOnce finds the socket in place.
    auto listener = EventSocketServer::Listen(path_);
    ASSERT_TRUE(listener) << listener.error();
    // Kept in the fixture because the thread uses the listener after this function has returned.
    listener_.emplace(std::move(*listener));
    server_ = std::thread([this, handle] {
      const int connection = listener_->accept();
      handle(connection);
      ::close(connection);
    });
  }

  static EventMessage Request() {
    EventMessage message;
    message.event.eventClass = Four("core");
    message.event.eventID = Four("getd");
    message.event.setParamDescriptor(Four("----"), Descriptor::Text("question"));
    message.sendMode = 0x1013;
    return message;
  }

  // Gives an absolute point in time, so a handler's time starts when the handler reaches the call,
  // not when the test began.
  static Deadline In(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

  std::string runtime_;
  std::string path_;
  std::optional<EventSocketServer> listener_;
  std::thread server_;
};

TEST_F(wordexport_event_socket, ReplyCarriesParametersAndAnswersTheRequest) {
  serveOnce([](int connection) {
    const auto request = ReadEventFrame(connection, In(5s));
    ASSERT_TRUE(request);
    EventMessage reply;
    reply.event.eventClass = kReplyEventClass;
    reply.event.eventID = kReplyEventID;
    // The sender matches a reply to its request by this ID. Another value makes the reply corrupt
    // (-1702), as a test below shows.
    reply.event.returnID = request->event.returnID;
    reply.event.setParamDescriptor(
        Four("----"), *request->event.paramDescriptorForKeyword(Four("----")));
    reply.event.setParamDescriptor(Four("errn"), Descriptor::Int32(-1728));
    WriteEventFrame(connection, reply, In(5s));
  });
  const auto reply = SendOverEventSocket(path_, ::getpid(), Request(), In(5s));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->paramDescriptorForKeyword(Four("----"))->stringValue(), "question");
  EXPECT_EQ(reply->paramDescriptorForKeyword(Four("errn"))->int32Value(), -1728);
}

TEST_F(wordexport_event_socket, NoSocketMeansProcessNotFound) {
  // Nothing has called Listen, so the path does not exist.
  EXPECT_EQ(SendOverEventSocket(path_, ::getpid(), Request(), In(1s)).error(), -600);
}

TEST_F(wordexport_event_socket, APeerOtherThanTheAddressedProcessGetsNothing) {
  // This process serves the socket, but the event is addressed to another process.
  auto listener = EventSocketServer::Listen(path_);
  ASSERT_TRUE(listener);
  // The real peer is this process, so its ID plus one cannot match. The result is the same number
  // as for a missing socket.
  EXPECT_EQ(SendOverEventSocket(path_, ::getpid() + 1, Request(), In(1s)).error(), -600);
}

TEST_F(wordexport_event_socket, SilenceIsATimeOut) {
  serveOnce([](int connection) {
    char byte;
    (void)::read(connection, &byte, 1);  // until the sender gives up and closes
    // Keeps reading without an answer until the sender closes. Returning earlier would close the
    // connection from this side, and the sender would see -609 instead of the time-out.
    while (::read(connection, &byte, 1) > 0) {
    }
  });
  EXPECT_EQ(SendOverEventSocket(path_, ::getpid(), Request(), In(200ms)).error(), -1712);
}

TEST_F(wordexport_event_socket, ATargetThatGoesAwayInvalidatesTheConnection) {
  // The request is read in full, then serveOnce closes the connection without a reply.
  serveOnce([](int connection) { ReadEventFrame(connection, In(5s)); });
  EXPECT_EQ(SendOverEventSocket(path_, ::getpid(), Request(), In(5s)).error(), -609);
}

TEST_F(wordexport_event_socket, AReplyThatDoesNotAnswerIsCorrupt) {
  serveOnce([](int connection) {
    const auto request = ReadEventFrame(connection, In(5s));
    EventMessage reply;
    reply.event.eventClass = kReplyEventClass;
    reply.event.eventID = kReplyEventID;
    // One more than the request's ID, so the reply is well formed but belongs to no request that
    // was sent.
    reply.event.returnID = request ? request->event.returnID + 1 : 0;
    WriteEventFrame(connection, reply, In(5s));
  });
  EXPECT_EQ(SendOverEventSocket(path_, ::getpid(), Request(), In(5s)).error(), -1702);
}

TEST_F(wordexport_event_socket, PlatformWaitsForALiveTargetAndGivesUpOnAGoneOne) {
  LinuxEnvironment environment;
  environment.runtimeDirectory = runtime_;
  const auto platform = NewLinuxPlatform(environment);
  Event event = Request().event;

  // This process lives but serves nothing: the event waits for it until the time-out.
  event.target = Descriptor::ProcessIdentifier(::getpid());
  // The runtime folder holds no socket, yet the target is alive and might still open one. That is
  // why the result is the time-out (-1712) and not -600.
  EXPECT_EQ(platform->sendEvent(event, 0x1013, 150ms).error(), -1712);

  // A process that has exited.
  const pid_t child = ::fork();
  // _exit leaves the child without running the exit handlers and buffers it copied from the test
  // program. The waitpid below then reaps it, so the ID no longer names even a zombie.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  event.target = Descriptor::ProcessIdentifier(child);
  EXPECT_EQ(platform->sendEvent(event, 0x1013, 5s).error(), -600);

  event.target = Descriptor::Text("not a process");
  // A target of the wrong descriptor type has an error number of its own, apart from a process
  // that is gone.
  EXPECT_EQ(platform->sendEvent(event, 0x1013, 5s).error(), -1716);
}

}  // namespace
}  // namespace wordexport
