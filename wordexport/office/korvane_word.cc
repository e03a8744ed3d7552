// korvane-word: the word processor for WordExportRunner on Linux. It serves the event socket
// (EVENTS.md) and does the work of an export with the office engine, hidden, in a process of its
// own with a private profile, temporary folder and working copies, all removed when it ends.
//
//   korvane-word [arguments, ignored]                           serve events (the desktop entry)
//   korvane-word --convert <input> <output> [--password <word>]  write a document in another format
//
// The conversion takes the format from the output's extension (docx, docm, odt, doc, rtf, pdf);
// with a password it writes an encrypted OpenDocument text (.odt only).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_socket.h"
#include "office_engine.h"
#include "private_run.h"
#include "word_processor.h"

namespace wordexport::office {
namespace {

using namespace std::chrono_literals;

// A process nobody talks to any more ends by itself: an export takes 26 s at most, and a runner
// killed before it could record this process leaves nobody to end it.
constexpr auto kIdleLimit = 120s;
constexpr auto kRequestTime = 10s;
constexpr auto kEncryptedSaveTime = 20s;

struct Session {
  Janitor janitor;
  RunFolders folders;
  std::string runtime;
};

// Everything before the engine: the janitor first, while this process still has one thread.
std::optional<Session> Prepare() {
  auto janitor = Janitor::Start();
  if (!janitor) {
    std::fprintf(stderr, "korvane-word: %s\n", janitor.error().c_str());
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    std::fprintf(stderr, "korvane-word: XDG_RUNTIME_DIR is not set\n");
    return std::nullopt;
  }
  auto folders = MakeRunFolders(*janitor, runtime, ::getpid(), kOfficeInstallation);
  if (!folders) {
    std::fprintf(stderr, "korvane-word: %s\n", folders.error().c_str());
    return std::nullopt;
  }
  return Session{std::move(*janitor), std::move(*folders), runtime};
}

// The engine is never shut down (that is slow and may hang); the process ends here, once the
// janitor has removed what it left.
[[noreturn]] void End(Session& session, int status) {
  session.janitor.finish();
  std::fflush(stderr);
  ::_exit(status);
}

void ServeOne(const EventSocketServer& server, WordProcessor& processor) {
  const int connection = server.accept();
  if (connection < 0) return;
  if (auto request = ReadEventFrame(connection, std::chrono::steady_clock::now() + kRequestTime)) {
    EventMessage reply;
    reply.event.eventClass = kReplyEventClass;
    reply.event.eventID = kReplyEventID;
    reply.event.returnID = request->event.returnID;
    reply.event.transactionID = request->event.transactionID;
    reply.event.parameters = processor.answer(request->event);
    if (!WriteEventFrame(connection, reply, std::chrono::steady_clock::now() + kRequestTime)) {
      std::fprintf(stderr, "korvane-word: a reply could not be sent\n");
    }
  }
  ::close(connection);
}

int Serve() {
  auto session = Prepare();
  if (!session) return 2;
  const std::string socket = EventSocketPath(session->runtime, ::getpid());
  if (!session->janitor.removeAtEnd(socket)) End(*session, 2);
  auto server = EventSocketServer::Listen(socket);
  if (!server) {
    std::fprintf(stderr, "korvane-word: %s\n", server.error().c_str());
    End(*session, 2);
  }
  auto engine = OfficeEngine::Start(kOfficeInstallation, session->folders.profile);
  if (!engine) {
    std::fprintf(stderr, "korvane-word: %s\n", engine.error().c_str());
    End(*session, 2);
  }
  WordProcessor processor(*engine, session->janitor, session->folders.work);
  for (;;) {
    pollfd waiting{server->fd(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kIdleLimit).count()));
    if (ready == 0) End(*session, 0);
    if (ready > 0) ServeOne(*server, processor);
  }
}

int Convert(const std::string& input, const std::string& output, const std::optional<std::string>& password) {
  const auto dot = output.rfind('.');
  const std::string format = dot == std::string::npos ? "" : output.substr(dot + 1);
  if (format.empty() || (password && format != "odt")) {
    std::fprintf(stderr, "korvane-word: cannot write %s\n", output.c_str());
    return 2;
  }
  auto session = Prepare();
  if (!session) return 2;
  auto engine = OfficeEngine::Start(kOfficeInstallation, session->folders.profile);
  if (!engine) {
    std::fprintf(stderr, "korvane-word: %s\n", engine.error().c_str());
    End(*session, 2);
  }
  auto document = engine->load(AbsolutePath(input));
  if (!document) {
    std::fprintf(stderr, "korvane-word: %s did not open: %s\n", input.c_str(), document.error().c_str());
    End(*session, 1);
  }
  const std::string written = session->folders.work + "/converted." + format;
  const bool saved = password ? (*document)->saveEncrypted(written, *password, kEncryptedSaveTime)
                              : (*document)->saveAs(written, format);
  if (!saved || ReplaceFile(session->janitor, written, AbsolutePath(output)) != 0) {
    std::fprintf(stderr, "korvane-word: %s could not be written\n", output.c_str());
    End(*session, 1);
  }
  End(*session, 0);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "--help") {
    std::printf(
        "Usage: korvane-word [arguments, ignored]\n"
        "       korvane-word --convert <input> <output> [--password <word>]\n"
        "\n"
        "The word processor for WordExportRunner: serves events on its event socket under\n"
        "$XDG_RUNTIME_DIR and exports documents to PDF with the office engine, hidden.\n"
        "--convert writes <input> in the format of <output>'s extension (docx, odt, doc, rtf, pdf);\n"
        "with --password, an encrypted .odt.\n");
    return 0;
  }
  if (!arguments.empty() && arguments[0] == "--convert") {
    if (arguments.size() == 3) return Convert(arguments[1], arguments[2], std::nullopt);
    if (arguments.size() == 5 && arguments[3] == "--password") return Convert(arguments[1], arguments[2], arguments[4]);
    std::fprintf(stderr, "korvane-word: --convert <input> <output> [--password <word>]\n");
    return 2;
  }
  return Serve();
}

}  // namespace
}  // namespace wordexport::office

int main(int argc, char** argv) { return wordexport::office::Main(argc, argv); }
