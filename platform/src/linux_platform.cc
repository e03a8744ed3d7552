#include "korvane/linux_platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "domain_registry.h"
#include "korvane/try.h"

namespace korvane {

namespace {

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

Error noSuchDomain() { return Error::fileProvider(fp::kNoSuchItem); }

RegisteredDomain* find(std::vector<RegisteredDomain>& domains, std::string_view identifier) {
  auto it = std::ranges::find_if(domains, [&](const RegisteredDomain& d) { return d.domain.identifier == identifier; });
  return it == domains.end() ? nullptr : &*it;
}

Error noHome() { return errorFromErrno(ENOENT, FileOperation::kRead); }

// The pending set of a domain. Nothing is pending until domains are mounted, so every
// enumeration delivers one empty last page; a domain that is gone fails with -1005.
class EmptyPendingEnumerator final : public Enumerator {
 public:
  EmptyPendingEnumerator(const LinuxPlatform& platform, std::string identifier)
      : platform_(platform), identifier_(std::move(identifier)) {}

  void invalidate() override {}

  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
    auto domains = platform_.registeredDomains();
    if (!domains) return observer->finishEnumeratingWithError(std::move(domains).error());
    if (find(*domains, identifier_) == nullptr) return observer->finishEnumeratingWithError(noSuchDomain());
    observer->didEnumerateItems({});
    observer->finishEnumeratingUpToPage(std::nullopt);
  }

 private:
  const LinuxPlatform& platform_;
  std::string identifier_;
};

}  // namespace

std::optional<LinuxPlatformPaths> LinuxPlatformPaths::fromEnvironment() {
  auto state = absoluteVariable("XDG_STATE_HOME");
  auto data = absoluteVariable("XDG_DATA_HOME");
  auto config = absoluteVariable("XDG_CONFIG_HOME");
  if (!state || !data || !config) {
    auto home = homeFolder();
    if (!home) return std::nullopt;
    if (!state) state = *home / ".local" / "state";
    if (!data) data = *home / ".local" / "share";
    if (!config) config = *home / ".config";
  }
  return LinuxPlatformPaths{*state, *data, absoluteVariable("XDG_RUNTIME_DIR"), *config};
}

class LinuxPlatform::Manager final : public DomainManager {
 public:
  Manager(LinuxPlatform& platform, std::string identifier) : platform_(platform), identifier_(std::move(identifier)) {}

  Status signalEnumerator(const ItemIdentifier& container) override {
    return platform_.registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
      auto* entry = find(domains, identifier_);
      if (entry == nullptr) return fail(noSuchDomain());
      ++entry->signals[container.value];
      return {};
    });
  }

  Status signalErrorResolved(const Error& error) override {
    return platform_.registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
      auto* entry = find(domains, identifier_);
      if (entry == nullptr) return fail(noSuchDomain());
      if (error.domain() == kFileProviderErrorDomain) std::erase(entry->errors, error.code());
      return {};
    });
  }

  Status waitForStabilization() override { return requireRegistered(); }

  // The root container is the domain's root folder. Until domains are mounted, any other item is
  // placed directly in the root folder under its identifier; an identifier that is not a plain
  // file name (the other containers, "..", anything with a slash) has no location.
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) override {
    KORVANE_RETURN_IF_ERROR(requireRegistered());
    const auto root = platform_.domainRoot(identifier_);
    if (item == kRootContainerItemIdentifier) return std::optional(root);
    if (item == kWorkingSetContainerItemIdentifier || item == kTrashContainerItemIdentifier ||
        !isSinglePathComponent(item.value)) {
      return fail(noSuchDomain());
    }
    return std::optional(root / item.value);
  }

  std::shared_ptr<Enumerator> enumeratorForPendingItems() override {
    return std::make_shared<EmptyPendingEnumerator>(platform_, identifier_);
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
  std::string identifier_;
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
  KORVANE_RETURN_IF_ERROR(registry_->update([&](std::vector<RegisteredDomain>& domains) -> Status {
    if (auto* entry = find(domains, domain.identifier)) {
      // Registered by someone else since this object last looked: this registration lost the race.
      if (!seen) return fail(Error::cocoa(cocoa::kFileWriteFileExists));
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
  std::error_code ec;
  std::filesystem::remove_all(temporaryDirectory(domain.identifier), ec);
  if (mode == DomainRemovalMode::kRemoveAll) {
    std::filesystem::remove_all(domainRoot(domain.identifier), ec);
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
  if (!ensureFolder(folder, kPrivateFolder)) return std::nullopt;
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

std::filesystem::path LinuxPlatform::domainRoot(std::string_view identifier) const {
  if (!paths_) return {};
  return paths_->dataHome / "korvane" / "CloudStorage" / std::string(identifier);
}

std::filesystem::path LinuxPlatform::temporaryDirectory(std::string_view identifier) const {
  if (!paths_) return {};
  return paths_->dataHome / "korvane" / "file-provider" / "temporary" / std::string(identifier);
}

std::unique_ptr<LinuxPlatform> makeLinuxPlatform() {
  return std::make_unique<LinuxPlatform>(LinuxPlatformPaths::fromEnvironment());
}

}  // namespace korvane
