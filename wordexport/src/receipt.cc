/*
 * Keeps a small JSON record on disk and later turns it back into a process that may be killed.
 * Both forms of the record are written through one atomic replace, so a reader meets the old
 * receipt or the new one, whole. Reading runs from the raw bytes through ParseReceipt to a
 * comparison with the live process, and StopOwned acts on the result. Doubt at a step throws,
 * whereas a missing file or a vanished process gives nullptr, which StopOwned takes as nothing to
 * do.
 */
#include "receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "failure.h"

namespace wordexport {
namespace {

// write may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The whole file, or nothing when it does not exist; throws when it exists but cannot be read,
// is no regular file (a FIFO or a device in its place fails at once, never blocks) or is larger
// than kMaximumReceiptSize.
std::optional<std::string> ReadReceiptFile(const std::string& path) {
  constexpr const char* kUnreadable =
      "Die Word-Exportquittung konnte nicht gelesen werden. Die Bereinigung bleibt offen.";
  // O_NONBLOCK lets the open of a FIFO without a writer return, so that the type check below can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Only a missing file counts as no receipt; a permission error, for one, must not pass for
    // nothing to clean up.
    if (errno == ENOENT) return std::nullopt;
    Fail(kUnreadable);
  }
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file that was checked is the file that
  // is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Fail(kUnreadable);
  }
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= kMaximumReceiptSize) {
    // Asks for at most one byte past the limit. With 65536 bytes held, `wanted` is 1: a file of
    // exactly that size then reads 0 and is accepted, while one more byte makes 65537 and is
    // refused below.
    const std::size_t wanted = std::min(sizeof buffer, kMaximumReceiptSize + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      Fail(kUnreadable);
    }
    break;
  }
  ::close(fd);
  if (bytes.size() > kMaximumReceiptSize) Fail(kUnreadable);
  return bytes;
}

// A missing key or another type gives false, so get_ref is reached only for a string.
bool HasString(const nlohmann::json& object, const char* key, std::string_view value) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

bool HasNumber(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number();
}

}  // namespace

bool WriteFileAtomically0600(const std::string& path, std::string_view bytes) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "out/receipt.json" gives "out/.receipt.json.XXXXXX"; staying in the same folder matters
  // because rename cannot cross file systems.
  std::string temporary = (slash == std::string::npos ? "" : folder) + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return false;
  // Exactly 0600, whatever the umask took away.
  const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, bytes);
  // Closes after a failed write too, and counts the result, since a write error may only surface
  // here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A run killed before the owned form replaces this one leaves a receipt without a pid, which
// ParseReceipt refuses.
void WriteLaunchingReceipt(const std::string& path) {
  const nlohmann::json receipt = {{"phase", "launching"}, {"bundle", kWordBundleIdentifier}};
  if (!WriteFileAtomically0600(path, receipt.dump())) {
    Fail("Der Word-Start konnte nicht abgesichert werden.");
  }
}

void WriteOwnedReceipt(const std::string& path, std::int32_t pid, double launchedAt) {
  // The number is written in the shortest form that reads back as exactly the same double.
  const nlohmann::json receipt = {
      {"pid", pid}, {"launchedAt", launchedAt}, {"bundle", kWordBundleIdentifier}};
  if (!WriteFileAtomically0600(path, receipt.dump())) {
    Fail("Der Word-Hintergrundprozess konnte nicht gesichert werden.");
  }
}

OwnedReceipt ParseReceipt(std::string_view bytes) {
  // A parse error is no object; the checks below then refuse it.
  const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  const bool isObject = value.is_object();
  if (isObject && HasString(value, "phase", "launching") &&
      HasString(value, "bundle", kWordBundleIdentifier)) {
    Fail("Der Start des Word-Hintergrundprozesses wurde nicht bestätigt. Die Bereinigung bleibt "
         "aus Sicherheitsgründen offen.");
  }
  if (!isObject || !HasNumber(value, "pid") || !HasNumber(value, "launchedAt") ||
      !HasString(value, "bundle", kWordBundleIdentifier)) {
    Fail("Ungültige Word-Exportquittung.");
  }
  // Read as a double so that 12.5 or 2147483648 arrives intact and is refused, not truncated or
  // wrapped by an integer conversion.
  const double pid = value["pid"].get<double>();
  if (!(pid > 0) || pid > 2147483647.0 || std::trunc(pid) != pid) {
    Fail("Ungültiger Word-Exportprozess.");
  }
  return OwnedReceipt{static_cast<std::int32_t>(pid), value["launchedAt"].get<double>(),
                      value["bundle"].get<std::string>()};
}

std::shared_ptr<RunningApplication> ReceiptProcess(Platform& platform, const std::string& path) {
  const auto bytes = ReadReceiptFile(path);
  if (!bytes) return nullptr;
  const OwnedReceipt receipt = ParseReceipt(*bytes);
  auto process = platform.runningApplication(receipt.pid);
  if (!process || process->isTerminated()) return nullptr;
  const auto launchDate = process->launchDate();
  // A pid can be reused, so bundle and launch date must match as well. Exact equality works
  // because a process always reports the same launch date and the receipt keeps the double
  // unchanged.
  if (process->bundleIdentifier() != receipt.bundle || !launchDate ||
      *launchDate != receipt.launchedAt) {
    Fail("Der Word-Exportprozess hat sich geändert.");
  }
  return process;
}

void StopOwned(MainLoop& loop, const std::shared_ptr<RunningApplication>& process) {
  if (!process || process->isTerminated()) return;
  if (!process->forceTerminate()) Fail("Der Word-Hintergrundprozess konnte nicht beendet werden.");
  const auto deadline = MainLoop::Clock::now() + std::chrono::seconds(3);
  while (!process->isTerminated() && MainLoop::Clock::now() < deadline) {
    loop.runUntil(MainLoop::Clock::now() + std::chrono::milliseconds(20));
  }
  // Asks once more, so a process that ended during the last slice still counts as stopped.
  if (!process->isTerminated()) Fail("Der Word-Hintergrundprozess läuft noch.");
}

}  // namespace wordexport
