#include "private_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace wordexport::office {
namespace {

constexpr char kRemove = 'R';
constexpr char kKeep = 'K';

bool ReadAll(int fd, void* into, std::size_t length) {
  auto* bytes = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t got = ::read(fd, bytes, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// The janitor's whole life: collect registrations until the pipe ends, then remove, newest first
// (temporary files before the folders that were registered at the start).
[[noreturn]] void RunJanitor(int pipe) {
  ::prctl(PR_SET_NAME, "korvane-janitor", 0, 0, 0);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  std::vector<std::string> paths;
  for (;;) {
    char operation = 0;
    std::uint32_t length = 0;
    if (!ReadAll(pipe, &operation, 1) || !ReadAll(pipe, &length, sizeof length)) break;
    std::string path(length, '\0');
    if (!ReadAll(pipe, path.data(), length)) break;
    if (operation == kRemove) {
      paths.push_back(std::move(path));
    } else if (operation == kKeep) {
      std::erase(paths, path);
    }
  }
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    std::error_code ignored;  // nothing is left to report to: whatever cannot go stays
    std::filesystem::remove_all(*path, ignored);
  }
  ::_exit(0);
}

std::string ReadSetting(const std::string& file, const std::string& key) {
  std::ifstream stream(file);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

std::string EscapeXml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The profile's settings. The version and build marks tell the engine that this profile has been
// set up for this very installation; without them every start migrates the profile (0.6 s).
std::string ProfileSettings(const std::string& installation, const std::string& certificates) {
  const std::string productKey = ReadSetting(installation + "/bootstraprc", "ProductKey");
  const std::string version = productKey.substr(productKey.rfind(' ') + 1);
  const std::string build = ReadSetting(installation + "/versionrc", "buildid");
  const auto item = [](const char* path, const char* name, const std::string& value) {
    return std::string("<item oor:path=\"") + path + "\"><prop oor:name=\"" + name +
           "\" oor:op=\"fuse\"><value>" + EscapeXml(value) + "</value></prop></item>\n";
  };
  // A user interface element of the word processor's window, by its resource name.
  const auto hiddenElement = [](const char* resource) {
    return std::string(
               "<item oor:path=\"/org.openoffice.Office.UI.WriterWindowState/UIElements/States\">"
               "<node oor:name=\"") +
           resource +
           "\" oor:op=\"replace\"><prop oor:name=\"Visible\" oor:op=\"fuse\"><value>false</value></prop>"
           "</node></item>\n";
  };
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      << item("/org.openoffice.Setup/Product", "ooSetupLastVersion", version)
      << item("/org.openoffice.Setup/Office", "ooSetupInstCompleted", "true")
      << item("/org.openoffice.Setup/Office", "LastCompatibilityCheckID", build)
      << item("/org.openoffice.Office.Common/Misc", "FirstRun", "false")
      // No lock files beside the documents: on the drive they would be uploaded.
      << item("/org.openoffice.Office.Common/Misc", "UseLocking", "false")
      // Macros in a document never run, whatever the document asks for. (The engine sets the
      // security level anew at every load; what holds is that macro execution is disabled.)
      << item("/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3")
      << item("/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true")
      // No recovery copies, backups or list of recent documents: nothing of a document stays.
      << item("/org.openoffice.Office.Recovery/AutoSave", "Enabled", "false")
      << item("/org.openoffice.Office.Common/Save/Document", "CreateBackup", "false")
      << item("/org.openoffice.Office.Common/History", "PickListSize", "0")
      // Signature checks of opened documents use a certificate store of this run's own, never the
      // one in the user's mail or web browser profile (the engine would otherwise open, and even
      // create, a store in there).
      << item("/org.openoffice.Office.Common/Security/Scripting", "CertDir", certificates)
      // What only a person at a window would see is never worked on: the status bar (whose word
      // count runs through the whole document), the sidebar, spelling marks and the collection of
      // words for completion. They would run on the engine's own thread between two requests and
      // hold up the next save by as long as the document is big.
      << hiddenElement("private:resource/statusbar/statusbar")
      << item("/org.openoffice.Office.Views/Windows/org.openoffice.Office.Views:WindowType['swriter/10336']",
              "Visible", "false")
      << item("/org.openoffice.Office.Linguistic/SpellChecking", "IsSpellAuto", "false")
      << item("/org.openoffice.Office.Writer/AutoFunction/Completion", "Enable", "false")
      << item("/org.openoffice.Office.Writer/AutoFunction/Completion", "CollectWords", "false")
      << "</oor:items>\n";
  return xml.str();
}

bool MakePrivateFolder(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::expected<Janitor, std::string> Janitor::Start() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(error));
  }
  if (child == 0) {
    ::close(ends[1]);
    // Only the pipe and the standard streams: the janitor holds nothing else of its parent open.
    if (ends[0] != 3 && ::dup2(ends[0], 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    RunJanitor(3);
  }
  ::close(ends[0]);
  return Janitor(ends[1], child);
}

Janitor::~Janitor() {
  if (pipe_ >= 0) ::close(pipe_);
}

int Janitor::finish() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool Janitor::removeAtEnd(const std::string& path) { return send(kRemove, path); }
bool Janitor::keep(const std::string& path) { return send(kKeep, path); }

bool Janitor::send(char operation, const std::string& path) {
  if (pipe_ < 0) return false;
  std::string record(1, operation);
  const auto length = static_cast<std::uint32_t>(path.size());
  record.append(reinterpret_cast<const char*>(&length), sizeof length);
  record += path;
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t written = ::write(pipe_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<RunFolders, std::string> MakeRunFolders(Janitor& janitor, const std::string& runtime,
                                                      pid_t pid, const std::string& installation) {
  const std::string parent = runtime + "/korvane-word";
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(parent + ": " + std::strerror(errno));
  }
  RunFolders folders;
  folders.root = parent + "/" + std::to_string(pid);
  folders.profile = folders.root + "/profile";
  folders.temporary = folders.root + "/tmp";
  folders.work = folders.root + "/work";
  folders.cache = folders.root + "/cache";
  folders.config = folders.root + "/config";
  folders.runtime = folders.root + "/runtime";
  folders.certificates = folders.root + "/certificates";
  folders.programs = folders.root + "/bin";
  if (!janitor.removeAtEnd(folders.root)) return std::unexpected("the janitor cannot be reached");
  // The identifier is this process's: a folder by that name was left by an ended process.
  std::error_code ignored;
  std::filesystem::remove_all(folders.root, ignored);
  for (const std::string* folder : {&folders.root, &folders.profile, &folders.temporary, &folders.work, &folders.cache,
                                    &folders.config, &folders.runtime, &folders.certificates, &folders.programs}) {
    if (!MakePrivateFolder(*folder)) return std::unexpected(*folder + ": " + std::strerror(errno));
  }
  if (!MakePrivateFolder(folders.profile + "/user")) {
    return std::unexpected(folders.profile + "/user: " + std::strerror(errno));
  }
  std::ofstream settings(folders.profile + "/user/registrymodifications.xcu", std::ios::trunc);
  settings << ProfileSettings(installation, folders.certificates);
  settings.close();
  if (!settings) return std::unexpected("the office profile cannot be written");
  // What the engine and the libraries below it would keep elsewhere (temporary files, caches,
  // desktop settings through dconf) stays in the run folder too, and the user's desktop settings
  // (which the engine reads as a configuration layer) cannot turn locking or macros back on.
  if (::setenv("TMPDIR", folders.temporary.c_str(), 1) != 0 ||
      ::setenv("XDG_CACHE_HOME", folders.cache.c_str(), 1) != 0 ||
      ::setenv("XDG_CONFIG_HOME", folders.config.c_str(), 1) != 0 ||
      ::setenv("XDG_RUNTIME_DIR", folders.runtime.c_str(), 1) != 0 ||
      ::setenv("GSETTINGS_BACKEND", "memory", 1) != 0 ||
      // The certificate store named here comes before the profile's.
      ::setenv("MOZILLA_CERTIFICATE_FOLDER", folders.certificates.c_str(), 1) != 0 ||
      // The engine starts no program. Its signature support looks up gpgconf, gpg and gpgsm on the
      // search path and runs each to ask for its version at every document it opens; with only an
      // empty folder to search it finds none, and leaves the OpenPGP signatures unchecked.
      ::setenv("PATH", folders.programs.c_str(), 1) != 0) {
    return std::unexpected("the environment cannot be set");
  }
  return folders;
}

}  // namespace wordexport::office
