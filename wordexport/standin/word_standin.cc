// korvane-word-standin: a stand-in for the word processor, for tests and demonstrations. It serves
// events on its event socket (see EVENTS.md) and answers the export sequence the way the word
// processor does: property sets, opening documents, the document list, the path property "1500"
// of a document, save, and save as PDF (it writes a small PDF file at the path it is given).
//
//   korvane-word-standin [--control <file>] [other arguments, ignored]
//
// The control file is a JSON object read once at start; every member is optional:
//   "log":            path of a file to which one line per event is appended
//   "fail":           {"<event ID>": <error number>} answer that event with that error number
//   "delay":          {"<event ID>": <seconds>} wait that long before answering that event
//   "exitOn":         "<event ID>" exit without answering when that event arrives
//   "extraDocuments": ["<path>", ...] listed after the opened documents
//   "ignoreOpen":     true: answer "odoc" without opening anything
// Events it does not know are answered with error number -1708, malformed ones with -1701.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "event_socket.h"

namespace wordexport {
namespace {

constexpr std::int32_t kDescriptorNotFound = -1701;
constexpr std::int32_t kEventNotHandled = -1708;
constexpr std::int32_t kNoSuchObject = -1728;
// Used both for a document that cannot be read and for a PDF that cannot be written.
constexpr std::int32_t kFileNotFound = -43;

// The defaults switch every option off. "fail", "delay" and "exitOn" go by the event ID alone,
// without the class, so "save" stands for core/save.
struct Control {
  std::string log;
  std::map<std::string, std::int32_t> fail;
  std::map<std::string, double> delay;
  std::string exitOn;
  std::vector<std::string> extraDocuments;
  bool ignoreOpen = false;
};

Control ReadControl(const std::string& path) {
  Control control;
  std::ifstream file(path);
  const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  if (!json.is_object()) return control;
  control.log = json.value("log", "");
  if (json.contains("fail")) control.fail = json["fail"].get<std::map<std::string, std::int32_t>>();
  if (json.contains("delay")) control.delay = json["delay"].get<std::map<std::string, double>>();
  control.exitOn = json.value("exitOn", "");
  control.extraDocuments = json.value("extraDocuments", std::vector<std::string>{});
  control.ignoreOpen = json.value("ignoreOpen", false);
  return control;
}

// Holds the fixed control settings and the documents opened so far. Serve hands it one event at a
// time from a single thread, so opened_ needs no lock. No event closes a document, so the list
// only grows.
class Standin {
 public:
  explicit Standin(Control control) : control_(std::move(control)) {}

  void log(const std::string& line) const {
    if (control_.log.empty()) return;
    std::ofstream(control_.log, std::ios::app) << line << '\n';
  }

  // Returns the reply's parameters; exits without a reply when told to. A configured failure
  // takes the place of the event: the event has no effect.
  Descriptor answer(const Event& event) {
    const std::string id = FourText(event.eventID);
    const std::string name = FourText(event.eventClass) + "/" + id;
    if (control_.exitOn == id) {
      log(name + " -> exit");
      // Leaves without running destructors or flushing streams. The log line above is already
      // written, and the client sees its connection close without a reply.
      std::_Exit(0);
    }
    // The wait comes before the failure lookup, so one event can be both delayed and failed. It
    // also blocks the serving loop, and other connections wait until it is over.
    if (const auto delay = control_.delay.find(id); delay != control_.delay.end()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay->second));
    }
    Descriptor reply = Descriptor::Record();
    std::string detail;
    std::int32_t error = 0;
    if (const auto fail = control_.fail.find(id); fail != control_.fail.end()) {
      error = fail->second;
    } else {
      error = handle(name, event, reply, detail);
    }
    // A line reads "core/save 1" on success and "aevt/odoc /tmp/a.docx -> -43" on an error. A
    // configured failure skips handle, so its line has no detail.
    log(name + (detail.empty() ? "" : " " + detail) +
        (error != 0 ? std::string(" -> ").append(std::to_string(error)) : ""));
    if (error != 0) {
      // An error reply carries nothing but the error number.
      reply = Descriptor::Record();
      reply.setDescriptor(Four("errn"), Descriptor::Int32(error));
    }
    return reply;
  }

 private:
  // Opened documents come first, so their indexes stay fixed while the extra ones move back. With
  // one of each, the extra document is number 2, and after another open it is number 3.
  std::vector<std::string> documents() const {
    std::vector<std::string> all = opened_;
    all.insert(all.end(), control_.extraDocuments.begin(), control_.extraDocuments.end());
    return all;
  }

  // The type is checked along with the code because a type code and an enumerated value can hold
  // the same four characters.
  static bool IsCode(const Descriptor* d, std::uint32_t type, std::string_view code) {
    return d != nullptr && d->type() == type && d->codeValue() == Four(code);
  }

  // The fields of an object specifier, when `d` is one of the given class and key form.
  static bool IsSpecifier(const Descriptor* d, std::string_view want, std::string_view form) {
    // All four parts must be present. Callers rely on this and use "seld" and "from" of an
    // accepted specifier without testing for null.
    return d != nullptr && d->type() == type::kObjectSpecifier &&
           IsCode(d->descriptorForKeyword(Four("want")), type::kType, want) &&
           IsCode(d->descriptorForKeyword(Four("form")), type::kEnumerated, form) &&
           d->descriptorForKeyword(Four("seld")) != nullptr &&
           d->descriptorForKeyword(Four("from")) != nullptr;
  }

  static bool IsApplication(const Descriptor* container) {
    // A null descriptor as container stands for the application itself. A missing container is
    // something else and does not match.
    return container != nullptr && container->type() == type::kNull;
  }

  // Matches "every element of this class in the application". The trailing blank in "all " belongs
  // to the four-character code.
  static bool IsAll(const Descriptor* d, std::string_view elementClass) {
    return IsSpecifier(d, elementClass, "indx") &&
           IsCode(d->descriptorForKeyword(Four("seld")), type::kEnumerated, "all ") &&
           IsApplication(d->descriptorForKeyword(Four("from")));
  }

  // The 1-based index of a document specifier, when it names a listed document.
  std::optional<std::size_t> DocumentIndex(const Descriptor* d) const {
    if (!IsSpecifier(d, "docu", "indx") || !IsApplication(d->descriptorForKeyword(Four("from")))) {
      return std::nullopt;
    }
    const auto index = d->descriptorForKeyword(Four("seld"))->int32Value();
    // The lower bound is tested before the cast, since a negative index would turn into a huge
    // unsigned number. With two documents, 1 and 2 pass while 0 and 3 give nullopt.
    if (!index || *index < 1 || static_cast<std::size_t>(*index) > documents().size()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(*index);
  }

  // booleanValue gives an optional, and an empty one is not equal to false. A parameter that is
  // missing or not a boolean is therefore rejected, not taken as false.
  static bool IsFalse(const Descriptor* d) { return d != nullptr && d->booleanValue() == false; }

  // Picks the action by "class/ID" and returns 0 or an error number. The reply is filled only on
  // success, while detail is set as soon as the target is known, so that the log can name it even
  // when a later check fails.
  std::int32_t handle(const std::string& name, const Event& event, Descriptor& reply,
                      std::string& detail) {
    const Descriptor* direct = event.paramDescriptorForKeyword(Four("----"));
    if (name == "core/setd") return setData(direct, event.paramDescriptorForKeyword(Four("data")), detail);
    if (name == "aevt/odoc") {
      // Each step can come up empty: no direct parameter, one that is not a file URL, or a URL
      // without a file path. All of them end in the same error below.
      const auto url = direct != nullptr ? direct->fileURLValue() : std::nullopt;
      const auto path = url ? FilePathFromURL(*url) : std::nullopt;
      if (!path || !IsFalse(event.paramDescriptorForKeyword(Four("5241"))) ||
          !IsFalse(event.paramDescriptorForKeyword(Four("5462")))) {
        return kDescriptorNotFound;
      }
      detail = *path;
      if (::access(path->c_str(), R_OK) != 0) return kFileNotFound;
      // With ignoreOpen the event still reports success, but the document never shows up in the
      // list, so a client has to look there to notice.
      if (!control_.ignoreOpen) opened_.push_back(*path);
      return 0;
    }
    if (name == "core/getd") {
      if (IsAll(direct, "docu")) {
        detail = "docu";
        Descriptor list = Descriptor::List();
        // Counts from 1 so that a client can send a specifier from this list straight back:
        // DocumentIndex accepts the same numbers, and the coercion gives the record the type that
        // IsSpecifier demands.
        for (std::size_t i = 1; i <= documents().size(); ++i) {
          Descriptor spec = Descriptor::Record();
          spec.setDescriptor(Four("want"), Descriptor::TypeCode(Four("docu")));
          spec.setDescriptor(Four("form"), Descriptor::Enumerated(Four("indx")));
          spec.setDescriptor(Four("seld"), Descriptor::Int32(static_cast<std::int32_t>(i)));
          spec.setDescriptor(Four("from"), Descriptor::Null());
          list.append(*spec.coerceToObjectSpecifier());
        }
        reply.setDescriptor(Four("----"), std::move(list));
        return 0;
      }
      // The path request is nested: property "1500" outside, with the document specifier as its
      // "from" container.
      if (IsSpecifier(direct, "prop", "prop") &&
          IsCode(direct->descriptorForKeyword(Four("seld")), type::kType, "1500")) {
        const auto index = DocumentIndex(direct->descriptorForKeyword(Four("from")));
        if (!index) return kNoSuchObject;
        detail = std::string("1500 ").append(std::to_string(*index));
        reply.setDescriptor(Four("----"), Descriptor::Text(documents()[*index - 1]));
        return 0;
      }
      return kNoSuchObject;
    }
    // Only checks that the document exists. Nothing is written to disk.
    if (name == "core/save") {
      const auto index = DocumentIndex(direct);
      if (!index) return kNoSuchObject;
      detail = std::to_string(*index);
      return 0;
    }
    if (name == "sWRD/1420") {
      const auto index = DocumentIndex(direct);
      const Descriptor* pdf = event.paramDescriptorForKeyword(Four("5015"));
      const Descriptor* format = event.paramDescriptorForKeyword(Four("5238"));
      // The order matters, because the null tests must come before the calls on pdf and format.
      if (!index || pdf == nullptr || !pdf->stringValue() || format == nullptr ||
          format->type() != type::kEnumerated || format->codeValue() != 0x02310011u ||
          !IsFalse(event.paramDescriptorForKeyword(Four("5241")))) {
        return kDescriptorNotFound;
      }
      detail = std::to_string(*index) + " " + *pdf->stringValue();
      std::ofstream out(*pdf->stringValue(), std::ios::binary | std::ios::trunc);
      // The file names its source document, so a test can tell which one was exported.
      out << "%PDF-1.4\n% stand-in export of " << documents()[*index - 1] << "\n%%EOF\n";
      // Closing writes out what is still buffered, so an error such as a full disk is known before
      // the stream is tested in the return.
      out.close();
      return out ? 0 : kFileNotFound;
    }
    return kEventNotHandled;
  }

  // Accepts three settings, each with one fixed value. A different value gives
  // kDescriptorNotFound, whereas another property, or a known one on the wrong container, falls
  // through to kNoSuchObject.
  static std::int32_t setData(const Descriptor* direct, const Descriptor* data,
                              std::string& detail) {
    if (!IsSpecifier(direct, "prop", "prop") || data == nullptr) return kDescriptorNotFound;
    const auto property = direct->descriptorForKeyword(Four("seld"))->codeValue();
    const Descriptor* container = direct->descriptorForKeyword(Four("from"));
    if (!property) return kDescriptorNotFound;
    detail = FourText(*property);
    if (*property == Four("2942") && IsApplication(container)) {
      return data->type() == type::kEnumerated && data->codeValue() == 0x021A0000u ? 0
                                                                             : kDescriptorNotFound;
    }
    if (*property == Four("1179") && IsApplication(container)) {
      return data->type() == type::kSInt32 && data->int32Value() == 3 ? 0 : kDescriptorNotFound;
    }
    if (*property == Four("pvis") && IsAll(container, "cwin")) {
      // The log then reads "core/setd pvis cwin".
      detail += " cwin";
      return IsFalse(data) ? 0 : kDescriptorNotFound;
    }
    return kNoSuchObject;
  }

  Control control_;
  std::vector<std::string> opened_;
};

int Serve(int argc, char** argv) {
  std::string controlPath;
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::printf(
          "Usage: korvane-word-standin [--control <file>] [other arguments, ignored]\n"
          "\n"
          "A stand-in for the word processor: serves events on its event socket under\n"
          "$XDG_RUNTIME_DIR and answers the export sequence. The control file (JSON) can log events,\n"
          "fail or delay chosen events, or exit on one; see the comment at the top of its source.\n");
      return 0;
    }
    // A "--control" in last place has no value to take and is treated as an ordinary argument.
    if (argument == "--control" && i + 1 < argc) {
      controlPath = argv[++i];
      continue;
    }
    // Joined with single blanks for the "start" line, which lets a test see how the program was
    // launched.
    arguments += (arguments.empty() ? "" : " ") + argument;
  }
  Standin standin(controlPath.empty() ? Control{} : ReadControl(controlPath));

  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    std::fprintf(stderr, "korvane-word-standin: XDG_RUNTIME_DIR is not set\n");
    return 2;
  }
  // The process ID is part of the socket path, so several instances can share one runtime folder
  // and a client can work out the path from the pid.
  auto server = EventSocketServer::Listen(EventSocketPath(runtime, ::getpid()));
  if (!server) {
    std::fprintf(stderr, "korvane-word-standin: %s\n", server.error().c_str());
    return 2;
  }
  // Written only once the socket is listening, so whoever waits for this line can connect right
  // away.
  standin.log("start " + arguments);

  // Serves one connection at a time with one event on each. The loop has no way out of its own:
  // the process ends through "exitOn" or from outside.
  for (;;) {
    const int connection = server->accept();
    if (connection < 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (auto request = ReadEventFrame(connection, deadline)) {
      {
        Descriptor parameters = standin.answer(request->event);
        EventMessage reply;
        reply.event.eventClass = kReplyEventClass;
        reply.event.eventID = kReplyEventID;
        // Both IDs are copied from the request so that the client can match the reply to its
        // event.
        reply.event.returnID = request->event.returnID;
        reply.event.transactionID = request->event.transactionID;
        reply.event.parameters = std::move(parameters);
        // The ten seconds are counted afresh here, so a configured delay does not use up the time
        // for sending the reply.
        WriteEventFrame(connection, reply, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      }
    }
    ::close(connection);
  }
}

}  // namespace
}  // namespace wordexport

int main(int argc, char** argv) { return wordexport::Serve(argc, argv); }
