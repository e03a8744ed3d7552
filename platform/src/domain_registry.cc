/*
 * Converts the domain list to and from JSON text and runs each change as one read, modify and
 * write cycle. update() creates the folder, takes the lock, loads the list through read() and
 * decodeRegistry(), hands it to the callback and writes back what encodeRegistry() produces; a
 * failure before the write leaves the registry file as it was. read() takes no lock and relies on
 * the file being replaced whole. The encoder and decoder share their key names, so they must
 * change together.
 */
#include "domain_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "korvane/file_io.h"
#include "korvane/strict_json.h"
#include "korvane/try.h"

namespace korvane {

namespace {

// Holds an exclusive flock on the lock file for its lifetime.
class RegistryLock {
 public:
  static Result<RegistryLock> acquire(const std::filesystem::path& path) {
    // O_CLOEXEC matters for the lock itself: a flock belongs to the open file description, so a
    // program started by exec with an inherited copy would keep the lock held after this process
    // closed its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
    // Blocks without a time limit until the current holder lets go; a signal that interrupts the
    // wait only restarts it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int error_number = errno;
      ::close(fd);
      return fail(errorFromErrno(error_number, FileOperation::kWrite));
    }
    return RegistryLock(fd);
  }
  // The source gives up the descriptor, otherwise its destructor would close it and release the
  // lock while the new owner still relies on it.
  RegistryLock(RegistryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  RegistryLock& operator=(RegistryLock&&) = delete;
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_;
};

// The five domain fields are required, while "signals" and "errors" may be absent or null and then
// stay empty. The first bad field fails the entry.
Result<RegisteredDomain> decodeEntry(const nlohmann::json& value) {
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "domain"));
  RegisteredDomain entry;
  KORVANE_ASSIGN_OR_RETURN(entry.domain.identifier, json::requiredString(value, "identifier"));
  KORVANE_ASSIGN_OR_RETURN(entry.domain.displayName, json::requiredString(value, "displayName"));
  KORVANE_ASSIGN_OR_RETURN(entry.domain.hidden, json::requiredBool(value, "hidden"));
  KORVANE_ASSIGN_OR_RETURN(entry.domain.userEnabled, json::requiredBool(value, "userEnabled"));
  KORVANE_ASSIGN_OR_RETURN(entry.domain.disconnected, json::requiredBool(value, "disconnected"));
  if (auto signals = value.find("signals"); signals != value.end() && !signals->is_null()) {
    if (!signals->is_object()) return fail(json::mistyped("signals", "an object"));
    for (const auto& [container, count] : signals->items()) {
      auto number = json::asInt64(count);
      if (!number) return fail(json::mistyped(container, "an integer"));
      entry.signals[container] = *number;
    }
  }
  if (auto errors = value.find("errors"); errors != value.end() && !errors->is_null()) {
    if (!errors->is_array()) return fail(json::mistyped("errors", "an array"));
    for (const auto& code : *errors) {
      auto number = json::asInt64(code);
      if (!number) return fail(json::mistyped("errors", "integers"));
      entry.errors.push_back(*number);
    }
  }
  return entry;
}

}  // namespace

std::string encodeRegistry(const std::vector<RegisteredDomain>& domains) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : domains) {
    nlohmann::json signals = nlohmann::json::object();
    for (const auto& [container, count] : entry.signals) signals[container] = count;
    list.push_back({{"identifier", entry.domain.identifier},
                    {"displayName", entry.domain.displayName},
                    {"hidden", entry.domain.hidden},
                    {"userEnabled", entry.domain.userEnabled},
                    {"disconnected", entry.domain.disconnected},
                    {"signals", std::move(signals)},
                    {"errors", entry.errors}});
  }
  // Identifiers and names come from outside; replace invalid UTF-8 rather than fail the write.
  return nlohmann::json{{"domains", std::move(list)}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

Result<std::vector<RegisteredDomain>> decodeRegistry(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "registry"));
  auto list = value.find("domains");
  if (list == value.end() || list->is_null()) return fail(json::missing("domains"));
  if (!list->is_array()) return fail(json::mistyped("domains", "an array"));
  std::vector<RegisteredDomain> out;
  // One bad entry fails the whole list instead of being skipped; otherwise update() would write
  // the shortened list back and lose that entry for good.
  for (const auto& item : *list) {
    KORVANE_ASSIGN_OR_RETURN(auto entry, decodeEntry(item));
    out.push_back(std::move(entry));
  }
  return out;
}

DomainRegistry::DomainRegistry(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / "domains.json"), lock_(folder_ / "domains.lock") {}

Result<std::vector<RegisteredDomain>> DomainRegistry::read() const {
  auto bytes = readWholeFile(file_);
  if (!bytes) {
    // Just a missing file counts as empty. Other read errors are passed on, so update() stops
    // before it could replace an unreadable registry with a nearly empty one.
    if (bytes.error().is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile)) return std::vector<RegisteredDomain>{};
    return fail(std::move(bytes.error()));
  }
  return decodeRegistry(*bytes);
}

Status DomainRegistry::update(const std::function<Status(std::vector<RegisteredDomain>&)>& change) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  // The lock comes before the read: if two processes both read a count of 4 and then each added
  // one, the file would end at 5 instead of 6. The local lives until the return expression has
  // been evaluated, so the write is covered too.
  KORVANE_ASSIGN_OR_RETURN(auto lock, RegistryLock::acquire(lock_));
  KORVANE_ASSIGN_OR_RETURN(auto domains, read());
  // A nested update() from the callback would open the lock file again and wait forever, since
  // flock conflicts between separate opens even within one process.
  KORVANE_RETURN_IF_ERROR(change(domains));
  return writeFileAtomically(file_, encodeRegistry(domains), 0600);
}

}  // namespace korvane
