#include "office_engine.h"

#define LOK_USE_UNSTABLE_API  // for postUnoCommand, which the encrypted save needs
#include <LibreOfficeKit/LibreOfficeKit.hxx>
#include <LibreOfficeKit/LibreOfficeKitEnums.h>
#include <LibreOfficeKit/LibreOfficeKitInit.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "descriptor.h"

namespace wordexport::office {
namespace {

// The result of an asynchronous command, handed over from the engine's own thread.
struct CommandResult {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool success = false;
};

void OnCallback(int type, const char* payload, void* data) {
  if (type != LOK_CALLBACK_UNO_COMMAND_RESULT || payload == nullptr) return;
  const nlohmann::json result = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!result.is_object() || result.value("commandName", "") != ".uno:SaveAs") return;
  auto* command = static_cast<CommandResult*>(data);
  const std::lock_guard lock(command->mutex);
  command->done = true;
  command->success = result.value("success", false);
  command->changed.notify_all();
}

}  // namespace

OfficeDocument::OfficeDocument(lok::Document* document) : document_(document) {}

OfficeDocument::~OfficeDocument() { delete document_; }

bool OfficeDocument::isText() const { return document_->getDocumentType() == LOK_DOCTYPE_TEXT; }

bool OfficeDocument::saveAs(const std::string& path, const std::string& format) {
  return document_->saveAs(FileURLFromPath(path).c_str(), format.c_str());
}

bool OfficeDocument::saveEncrypted(const std::string& path, const std::string& password,
                                   std::chrono::milliseconds limit) {
  const auto text = [](const std::string& value) { return nlohmann::json{{"type", "string"}, {"value", value}}; };
  const nlohmann::json arguments = {
      {"URL", text(FileURLFromPath(path))}, {"FilterName", text("writer8")}, {"Password", text(password)}};
  CommandResult result;
  document_->registerCallback(OnCallback, &result);
  document_->postUnoCommand(".uno:SaveAs", arguments.dump().c_str(), /*bNotifyWhenFinished=*/true);
  bool success = false;
  {
    std::unique_lock lock(result.mutex);
    result.changed.wait_for(lock, limit, [&] { return result.done; });
    success = result.done && result.success;
  }
  document_->registerCallback(nullptr, nullptr);
  return success;
}

std::expected<OfficeEngine, std::string> OfficeEngine::Start(const std::string& installation,
                                                             const std::string& profile) {
  // Without a display the engine renders off-screen and never opens a window.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  lok::Office* office = lok::lok_cpp_init(installation.c_str(), FileURLFromPath(profile).c_str());
  if (office == nullptr) return std::unexpected("the office engine in " + installation + " did not start");
  return OfficeEngine(office);
}

std::expected<std::unique_ptr<OfficeDocument>, std::string> OfficeEngine::load(const std::string& path) {
  // No password callback is registered (LOK_FEATURE_DOCUMENT_PASSWORD stays off), so a document
  // that needs one fails at once instead of waiting for an answer. Without load options the engine
  // never runs a document's macros; the profile disables macros as well (either alone holds).
  lok::Document* document = office_->documentLoad(FileURLFromPath(path).c_str());
  if (document == nullptr) {
    char* error = office_->getError();
    std::string message = error != nullptr ? error : "unknown error";
    office_->freeError(error);
    return std::unexpected(std::move(message));
  }
  return std::make_unique<OfficeDocument>(document);
}

}  // namespace wordexport::office
