#include "korvane/linux_platform.h"

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bookmarks.h"
#include "control.h"
#include "domain_registry.h"
#include "korvane/try.h"

namespace korvane {

namespace {

// A folder with something mounted on it, or a mount whose server is gone (ENOTCONN). Deleting
// "inside" it would reach into the mounted file system. The kernel says so directly (a bind mount
// of the same file system has its parent's device number); older kernels fall back to comparing
// devices.
bool isMountPoint(const std::filesystem::path& folder) {
  struct statx self {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &self) != 0) return errno == ENOTCONN;
  if ((self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent {};
  if (::stat(folder.parent_path().c_str(), &parent) != 0) return false;
  return ::makedev(self.stx_dev_major, self.stx_dev_minor) != parent.st_dev;
}

// How long a removal waits for the file provider daemon to unmount the domain's root folder: it
// follows the registry and unmounts within a second.
constexpr auto kUnmountWait = std::chrono::seconds(10);

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeFolder() {
  if (auto home = absoluteVariable("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// A name that stands for exactly one entry of a folder: used for identifiers and group names that
// become path components.
bool isSinglePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error invalidName(std::string_view what) {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string(what) + " is not a valid folder name");
  return Error(kCocoaErrorDomain, cocoa::kFileWriteUnknown, std::move(info));
}

// Creates the folder (and missing parents); a folder created here gets `mode`.
Status ensureFolder(const std::filesystem::path& folder, std::filesystem::perms mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  std::filesystem::permissions(folder, mode, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  return {};
}

constexpr auto kPrivateFolder = std::filesystem::perms::owner_all;

// The app-group container holds every account's token. It is used only when it is a folder of
// the effective user's own, reached without a symbolic link as its last component; one that lets
// the group or others in is tightened to 0700 first. Anything else (a symbolic link, another
// user's folder, a file) is refused. A missing container is created with mode 0700.
//
// The extension asks for the container before every broker request, so the usual case, a folder
// that is there already, costs only the checks: it is opened first, and created only when missing.
bool ensureOwnPrivateFolder(const std::filesystem::path& folder) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  bool created = false;
  int fd = ::open(folder.c_str(), kFlags);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return false;
    created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return false;
    fd = ::open(folder.c_str(), kFlags);
    if (fd < 0) return false;
  }
  struct stat info {};
  bool usable = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  // A new folder gets exactly 0700, whatever the umask took away.
  if (usable && (created || (info.st_mode & 077) != 0)) usable = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return usable;
}

Error noSuchDomain() { return Error::fileProvider(fp::kNoSuchItem); }

RegisteredDomain* find(std::vector<RegisteredDomain>& domains, std::string_view identifier) {
  auto it = std::ranges::find_if(domains, [&](const RegisteredDomain& d) { return d.domain.identifier == identifier; });
  return it == domains.end() ? nullptr : &*it;
}

Error noHome() { return errorFromErrno(ENOENT, FileOperation::kRead); }

// How long the host waits for a running daemon to settle a domain: well inside the host tool's
// own watchdog.
constexpr std::chrono::milliseconds kStabilizationTimeout{30000};
constexpr std::int64_t kPendingPageSize = 100;

// The daemon does not serve the domain (disabled, or not picked up yet): the registry decides.
bool notServed(const Error& error) { return error.is(kFileProviderErrorDomain, fp::kNoSuchItem); }

// No daemon to ask, or one that does not serve the domain: the caller answers as if alone.
bool answerWithoutDaemon(const Error& error) {
  return control::ControlClient::isNotRunning(error) || notServed(error);
}

// An item of the pending set, as the daemon described it.
class PendingSetItem final : public Item {
 public:
  explicit PendingSetItem(control::PendingItem item) : item_(std::move(item)) {}
  ItemIdentifier itemIdentifier() const override { return ItemIdentifier{item_.identifier}; }
  ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier{item_.parentIdentifier}; }
  std::string filename() const override { return item_.filename; }
  std::optional<std::string> contentType() const override { return item_.contentType; }
  std::optional<std::int64_t> documentSize() const override { return item_.size; }
  std::optional<ItemVersion> itemVersion() const override { return item_.version; }
  std::uint64_t capabilities() const override { return item_.capabilities; }

 private:
  const control::PendingItem item_;
};

// The pending set of a domain, read page by page from the running daemon; a page token is the
// offset of the page's first item. Without a daemon serving the domain nothing is pending: every
// enumeration delivers one empty last page, and a domain that is not registered fails with -1005.
class PendingEnumerator final : public Enumerator {
 public:
  PendingEnumerator(const LinuxPlatform& platform, std::optional<control::ControlClient> daemon, std::string identifier)
      : platform_(platform), daemon_(std::move(daemon)), identifier_(std::move(identifier)) {}

  void invalidate() override {}

  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    auto offset = pageOffset(page);
    if (!offset) return observer->finishEnumeratingWithError(Error::fileProvider(fp::kPageExpired));
    if (daemon_) {
      const auto limit = std::clamp<std::int64_t>(observer->suggestedPageSize().value_or(kPendingPageSize), 1, 1000);
      auto served = daemon_->pendingItems(identifier_, *offset, limit);
      if (served) {
        std::vector<ItemPtr> items;
        items.reserve(served->first.size());
        for (auto& item : served->first) items.push_back(std::make_shared<PendingSetItem>(std::move(item)));
        observer->didEnumerateItems(std::move(items));
        return observer->finishEnumeratingUpToPage(served->second ? std::optional(std::to_string(*served->second))
                                                                  : std::nullopt);
      }
      if (!answerWithoutDaemon(served.error())) return observer->finishEnumeratingWithError(std::move(served).error());
    }
    auto domains = platform_.registeredDomains();
    if (!domains) return observer->finishEnumeratingWithError(std::move(domains).error());
    if (find(*domains, identifier_) == nullptr) return observer->finishEnumeratingWithError(noSuchDomain());
    observer->didEnumerateItems({});
    observer->finishEnumeratingUpToPage(std::nullopt);
  }

 private:
  static std::optional<std::int64_t> pageOffset(const Page& page) {
    if (page == kInitialPageSortedByName || page == kInitialPageSortedByDate) return 0;
    std::int64_t offset = 0;
    const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), offset);
    if (error != std::errc() || end != page.data() + page.size() || offset < 0) return std::nullopt;
    return offset;
  }

  const LinuxPlatform& platform_;
  const std::optional<control::ControlClient> daemon_;
  const std::string identifier_;
};

}  // namespace

std::optional<LinuxPlatformPaths> LinuxPlatformPaths::fromEnvironment() {
  auto state = absoluteVariable("XDG_STATE_HOME");
  auto data = absoluteVariable("XDG_DATA_HOME");
  auto config = absoluteVariable("XDG_CONFIG_HOME");
  const auto home = !state || !data || !config ? homeFolder() : std::nullopt;
  if (!state || !data) {
    if (!home) return std::nullopt;
    if (!state) state = *home / ".local" / "state";
    if (!data) data = *home / ".local" / "share";
  }
  // Without any config folder the bookmarks are left alone; everything else still works.
  if (!config && home) config = *home / ".config";
  return LinuxPlatformPaths{*state, *data, absoluteVariable("XDG_RUNTIME_DIR"), config};
}

// Every call is recorded in the registry first, as it always was: the daemon watches the registry
// and applies there what it was not told directly (it was not running, or not serving the domain
// yet). A running daemon is then told at once.
class LinuxPlatform::Manager final : public DomainManager {
 public:
  Manager(LinuxPlatform& platform, std::string identifier)
      : platform_(platform),
        identifier_(std::move(identifier)),
        daemon_(platform.paths_ ? std::optional(control::ControlClient(control::socketPath(*platform.paths_)))
                                : std::nullopt) {}

  Status signalEnumerator(const ItemIdentifier& container) override {
    KORVANE_RETURN_IF_ERROR(platform_.registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
      auto* entry = find(domains, identifier_);
      if (entry == nullptr) return fail(noSuchDomain());
      ++entry->signals[container.value];
      return {};
    }));
    if (!daemon_) return {};
    auto told = daemon_->signalEnumerator(identifier_, container);
    if (!told && !answerWithoutDaemon(told.error())) return told;
    return {};
  }

  // A running daemon's answer counts, -2001 included: for an enabled domain it means the daemon
  // has not loaded the domain's extension (yet), and the caller retries. A domain the user switched
  // off is not served at all; the registry's record is all there is to change.
  Status signalErrorResolved(const Error& error) override {
    bool enabled = true;
    KORVANE_RETURN_IF_ERROR(platform_.registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
      auto* entry = find(domains, identifier_);
      if (entry == nullptr) return fail(noSuchDomain());
      if (error.domain() == kFileProviderErrorDomain) std::erase(entry->errors, error.code());
      enabled = entry->domain.userEnabled;
      return {};
    }));
    if (!daemon_) return {};
    auto told = daemon_->signalErrorResolved(identifier_, error);
    if (!told && !control::ControlClient::isNotRunning(told.error()) &&
        !(!enabled && told.error().is(kFileProviderErrorDomain, fp::kProviderNotFound))) {
      return told;
    }
    return {};
  }

  // Without a daemon serving the domain there is nothing in flight to wait for.
  Status waitForStabilization() override {
    KORVANE_RETURN_IF_ERROR(requireRegistered());
    if (!daemon_) return {};
    auto settled = daemon_->waitForStabilization(identifier_, kStabilizationTimeout);
    if (!settled && !answerWithoutDaemon(settled.error())) return settled;
    return {};
  }

  // A daemon serving the domain knows where each item lies in the mount. Without one, the root
  // container is the domain's root folder and any other item is placed directly in it under its
  // identifier; an identifier that is not a plain file name (the other containers, "..", anything
  // with a slash) has no location.
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) override {
    KORVANE_RETURN_IF_ERROR(requireRegistered());
    if (daemon_) {
      auto located = daemon_->userVisibleURL(identifier_, item);
      if (located) return located;
      if (!answerWithoutDaemon(located.error())) return located;
      // -1005 for the item of a domain the daemon serves is its answer, not a reason to guess. The
      // daemon may have taken the domain up between the two questions (just after registration):
      // then it is asked again.
      if (notServed(located.error()) && daemon_->domainStatus(identifier_)) {
        return daemon_->userVisibleURL(identifier_, item);
      }
    }
    const auto root = platform_.domainRoot(identifier_);
    if (item == kRootContainerItemIdentifier) return std::optional(root);
    if (item == kWorkingSetContainerItemIdentifier || item == kTrashContainerItemIdentifier ||
        !isSinglePathComponent(item.value)) {
      return fail(noSuchDomain());
    }
    return std::optional(root / item.value);
  }

  std::shared_ptr<Enumerator> enumeratorForPendingItems() override {
    return std::make_shared<PendingEnumerator>(platform_, daemon_, identifier_);
  }

  Result<std::filesystem::path> temporaryDirectory() override {
    KORVANE_RETURN_IF_ERROR(requireRegistered());
    auto folder = platform_.temporaryDirectory(identifier_);
    KORVANE_RETURN_IF_ERROR(ensureFolder(folder, kPrivateFolder));
    return folder;
  }

 private:
  Status requireRegistered() const {
    KORVANE_ASSIGN_OR_RETURN(auto domains, platform_.registeredDomains());
    if (find(domains, identifier_) == nullptr) return fail(noSuchDomain());
    return {};
  }

  LinuxPlatform& platform_;
  const std::string identifier_;
  const std::optional<control::ControlClient> daemon_;
};

LinuxPlatform::LinuxPlatform(std::optional<LinuxPlatformPaths> paths)
    : paths_(std::move(paths)),
      registry_(paths_ ? std::make_unique<DomainRegistry>(paths_->stateHome / "korvane" / "file-provider") : nullptr) {}

LinuxPlatform::~LinuxPlatform() = default;

void LinuxPlatform::remember(const std::string& identifier, bool registered) {
  std::lock_guard lock(mutex_);
  if (registered) {
    seen_.insert(identifier);
  } else {
    seen_.erase(identifier);
  }
}

bool LinuxPlatform::remembered(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  return seen_.contains(identifier);
}

Result<std::vector<RegisteredDomain>> LinuxPlatform::registeredDomains() const {
  if (!registry_) return fail(noHome());
  return registry_->read();
}

Result<std::vector<Domain>> LinuxPlatform::domains() {
  KORVANE_ASSIGN_OR_RETURN(auto entries, registeredDomains());
  std::vector<Domain> out;
  std::lock_guard lock(mutex_);
  seen_.clear();
  for (auto& entry : entries) {
    seen_.insert(entry.domain.identifier);
    out.push_back(std::move(entry.domain));
  }
  return out;
}

Status LinuxPlatform::addDomain(const Domain& domain) {
  if (!registry_) return fail(noHome());
  if (!isSinglePathComponent(domain.identifier)) return fail(invalidName("domain identifier"));
  const bool seen = remembered(domain.identifier);
  bool created = false;
  bool visibilityChanged = false;
  KORVANE_RETURN_IF_ERROR(registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
    if (auto* entry = find(domains, domain.identifier)) {
      // Registered by someone else since this object last looked: this registration lost the race.
      if (!seen) return fail(Error::cocoa(cocoa::kFileWriteFileExists));
      visibilityChanged = entry->domain.hidden != domain.hidden;
      entry->domain.displayName = domain.displayName;
      entry->domain.hidden = domain.hidden;
      return {};
    }
    RegisteredDomain entry;
    entry.domain = Domain{domain.identifier, domain.displayName, domain.hidden, true, false};
    domains.push_back(std::move(entry));
    created = true;
    return {};
  }));
  remember(domain.identifier, true);
  if (created) KORVANE_RETURN_IF_ERROR(ensureFolder(domainRoot(domain.identifier), kPrivateFolder));
  if ((created && !domain.hidden) || visibilityChanged) updateBookmark(domain.identifier, domain.displayName, !domain.hidden);
  return {};
}

Status LinuxPlatform::removeDomain(const Domain& domain, DomainRemovalMode mode) {
  if (!registry_) return fail(noHome());
  KORVANE_RETURN_IF_ERROR(registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
    auto it = std::ranges::find_if(domains, [&](const RegisteredDomain& d) { return d.domain.identifier == domain.identifier; });
    if (it == domains.end()) return fail(noSuchDomain());
    domains.erase(it);
    return {};
  }));
  remember(domain.identifier, false);
  // Only ever delete inside our own folders, whatever a hand-edited registry may hold.
  if (!isSinglePathComponent(domain.identifier)) return {};
  updateBookmark(domain.identifier, domain.displayName, false);
  std::error_code ec;
  std::filesystem::remove_all(temporaryDirectory(domain.identifier), ec);
  if (mode == DomainRemovalMode::kRemoveAll) {
    // The daemon unmounts the removed domain on its own. Until it has, the folder shows the drive
    // itself, and deleting through it would delete the account's files on the broker: wait, and
    // leave the folder alone if it stays mounted.
    const auto root = domainRoot(domain.identifier);
    const auto deadline = std::chrono::steady_clock::now() + kUnmountWait;
    while (isMountPoint(root) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (isMountPoint(root)) return {};
    std::filesystem::remove_all(root, ec);
    if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  }
  return {};
}

std::shared_ptr<DomainManager> LinuxPlatform::managerForDomain(const Domain& domain) {
  auto domains = registeredDomains();
  if (!domains || find(*domains, domain.identifier) == nullptr) return nullptr;
  return std::make_shared<Manager>(*this, domain.identifier);
}

std::optional<std::filesystem::path> LinuxPlatform::containerForGroup(std::string_view group) const {
  if (!paths_ || !isSinglePathComponent(group)) return std::nullopt;
  auto folder = paths_->dataHome / "korvane" / "group-containers" / std::string(group);
  if (!ensureOwnPrivateFolder(folder)) return std::nullopt;
  return folder;
}

namespace {

Status changeDomain(DomainRegistry* registry, std::string_view identifier,
                    const std::function<void(RegisteredDomain&)>& change) {
  if (registry == nullptr) return fail(noHome());
  return registry->update([&](std::vector<RegisteredDomain>& domains) -> Status {
    auto* entry = find(domains, identifier);
    if (entry == nullptr) return fail(noSuchDomain());
    change(*entry);
    return {};
  });
}

}  // namespace

Status LinuxPlatform::setUserEnabled(std::string_view identifier, bool enabled) {
  return changeDomain(registry_.get(), identifier, [&](RegisteredDomain& d) { d.domain.userEnabled = enabled; });
}

Status LinuxPlatform::setDisconnected(std::string_view identifier, bool disconnected) {
  return changeDomain(registry_.get(), identifier, [&](RegisteredDomain& d) { d.domain.disconnected = disconnected; });
}

Status LinuxPlatform::reportError(std::string_view identifier, std::int64_t code) {
  return changeDomain(registry_.get(), identifier, [&](RegisteredDomain& d) {
    if (std::ranges::find(d.errors, code) == d.errors.end()) d.errors.push_back(code);
  });
}

void LinuxPlatform::updateBookmark(std::string_view identifier, std::string_view displayName, bool shown) const {
  if (!paths_ || !paths_->configHome) return;
  const auto file = bookmarks::fileIn(*paths_->configHome);
  const auto root = domainRoot(identifier);
  // The sidebar entry is a convenience: a bookmarks file that cannot be changed does not undo or
  // fail the registration.
  (void)(shown ? bookmarks::add(file, root, displayName) : bookmarks::remove(file, root));
}

std::filesystem::path LinuxPlatform::domainRoot(std::string_view identifier) const {
  if (!paths_) return {};
  return paths_->dataHome / "korvane" / "CloudStorage" / std::string(identifier);
}

std::filesystem::path LinuxPlatform::temporaryDirectory(std::string_view identifier) const {
  if (!paths_) return {};
  return paths_->dataHome / "korvane" / "file-provider" / "temporary" / std::string(identifier);
}

namespace {

void keepPrivateBelow(const std::filesystem::path& top) {
  struct stat root{};
  if (::lstat(top.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return;
  auto narrow = [](const std::filesystem::path& path, const struct stat& st) {
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != wanted) (void)::chmod(path.c_str(), wanted);
  };
  narrow(top, root);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(top, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != root.st_dev) {
      it.disable_recursion_pending();  // a mount: the drive's own files are not ours to change here
      continue;
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) narrow(it->path(), st);
  }
}

}  // namespace

void keepPrivate(const LinuxPlatformPaths& paths) {
  keepPrivateBelow(paths.dataHome / "korvane");
  keepPrivateBelow(paths.stateHome / "korvane");
  if (paths.runtimeDir) keepPrivateBelow(*paths.runtimeDir / "korvane");
}

std::unique_ptr<LinuxPlatform> makeLinuxPlatform() {
  return std::make_unique<LinuxPlatform>(LinuxPlatformPaths::fromEnvironment());
}

}  // namespace korvane
