#pragma once
// The office engine (LibreOfficeKit), loaded into this process at run time. It may be started once
// per process (a second start hangs) and installs process-wide signal handlers, so it lives only
// in korvane-word, and only its main thread calls it.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace lok {
class Office;
class Document;
}  // namespace lok

namespace wordexport::office {

// Debian's installation of the engine (packages libreoffice-core-nogui, libreoffice-writer-nogui).
inline constexpr const char* kOfficeInstallation = "/usr/lib/libreoffice/program";

class OfficeDocument {
 public:
  explicit OfficeDocument(lok::Document* document);
  OfficeDocument(const OfficeDocument&) = delete;
  OfficeDocument& operator=(const OfficeDocument&) = delete;
  ~OfficeDocument();

  bool isText() const;
  // Writes the document to `path` in `format` (the engine's short name: "pdf", "docx", "odt", ...).
  bool saveAs(const std::string& path, const std::string& format);
  // Writes it as an OpenDocument text encrypted with `password`, waiting at most `limit`.
  bool saveEncrypted(const std::string& path, const std::string& password,
                     std::chrono::milliseconds limit);

 private:
  lok::Document* document_;
};

class OfficeEngine {
 public:
  // Starts the engine with the profile folder `profile`. No window is ever opened: the process has
  // no display (DISPLAY and WAYLAND_DISPLAY are unset here first).
  static std::expected<OfficeEngine, std::string> Start(const std::string& installation,
                                                        const std::string& profile);

  OfficeEngine(OfficeEngine&& other) noexcept : office_(other.office_) { other.office_ = nullptr; }
  OfficeEngine& operator=(OfficeEngine&&) = delete;
  OfficeEngine(const OfficeEngine&) = delete;
  // The engine is never shut down: its shutdown is slow and the process ends by SIGKILL or _exit.
  ~OfficeEngine() = default;

  // Loads the document at `path` without asking anything: a document that wants a password, or
  // a repair, fails. Returns the engine's error text on failure.
  std::expected<std::unique_ptr<OfficeDocument>, std::string> load(const std::string& path);

 private:
  explicit OfficeEngine(lok::Office* office) : office_(office) {}
  lok::Office* office_;
};

}  // namespace wordexport::office
