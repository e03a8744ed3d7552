// LinuxPlatform: the file provider system on Linux, kept on disk so that one run of a program sees
// what an earlier run (or another process) did.
//
// Where things live (every path derives from the XDG base directories):
//   $XDG_STATE_HOME/korvane/file-provider/domains.json   the per-user registry of domains
//   $XDG_STATE_HOME/korvane/file-provider/domains.lock   serialises changes to the registry
//   $XDG_DATA_HOME/korvane/group-containers/<group>       the app-group container (mode 0700)
//   $XDG_DATA_HOME/korvane/CloudStorage/<identifier>      a domain's root folder, its user-visible location
//   $XDG_DATA_HOME/korvane/file-provider/temporary/<identifier>   a domain's temporary directory
//   $XDG_RUNTIME_DIR/korvane/fileproviderd.sock           the running daemon's control socket
//   $XDG_CONFIG_HOME/gtk-3.0/bookmarks                     the file browser's sidebar bookmarks
// XDG_STATE_HOME falls back to $HOME/.local/state and XDG_DATA_HOME to $HOME/.local/share; a
// relative value is ignored, as the XDG rules say.
//
// Concurrency: every change to the registry takes an exclusive lock on the lock file, reads the
// registry, changes it and replaces it atomically, so changes from several processes never get
// lost and readers see a whole registry. A registration that loses a race fails with Cocoa 516:
// adding a domain whose identifier is registered although this platform object did not see it
// registered (in its last listing or through its own add) means another process registered it in
// the meantime. Adding a domain this object has seen registered stores its changed display name
// and `hidden` flag.
//
// A domain's manager records signals and error resolutions in the registry, and also tells the
// running file provider daemon (korvane-fileproviderd) over its control socket; the pending set,
// stabilisation and items' locations come from the daemon. Without a daemon serving the domain, the
// pending set is empty, waiting for stabilisation returns at once, and the daemon applies what the
// registry recorded when it starts.
//
// A visible domain has a bookmark of its root folder in $XDG_CONFIG_HOME/gtk-3.0/bookmarks (the
// file browser's sidebar): registering a visible domain or showing it adds the line, hiding or
// removing it takes the line out; nothing else in that file changes. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform.h"

namespace korvane {

class DomainRegistry;

struct LinuxPlatformPaths {
  std::filesystem::path stateHome;
  std::filesystem::path dataHome;
  // XDG_RUNTIME_DIR, where the daemon's control socket lives; nullopt when it is not set.
  std::optional<std::filesystem::path> runtimeDir = std::nullopt;
  // XDG_CONFIG_HOME (falling back to ~/.config), which holds the file browser's bookmarks; nullopt
  // leaves the bookmarks alone.
  std::optional<std::filesystem::path> configHome = std::nullopt;

  // From XDG_STATE_HOME / XDG_DATA_HOME / XDG_CONFIG_HOME, falling back to HOME (then the password
  // database), and XDG_RUNTIME_DIR. nullopt when no home folder can be found at all.
  static std::optional<LinuxPlatformPaths> fromEnvironment();
};

// A registered domain with the state the system keeps about it.
struct RegisteredDomain {
  Domain domain;
  // Working-set and container signals received, by container identifier.
  std::map<std::string, std::int64_t> signals;
  // File Provider codes of error conditions reported and not yet resolved.
  std::vector<std::int64_t> errors;
};

class LinuxPlatform final : public Platform {
 public:
  // nullopt paths: no home folder; every operation then fails (container: none).
  explicit LinuxPlatform(std::optional<LinuxPlatformPaths> paths);
  ~LinuxPlatform() override;

  // --- Platform ---
  Result<std::vector<Domain>> domains() override;
  Status addDomain(const Domain& domain) override;
  Status removeDomain(const Domain& domain, DomainRemovalMode mode) override;
  std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override;
  std::optional<std::filesystem::path> containerForGroup(std::string_view group) const override;

  // --- what the user and the system do to a domain ---
  // Each fails with File Provider -1005 for a domain that is not registered.
  Status setUserEnabled(std::string_view identifier, bool enabled);
  Status setDisconnected(std::string_view identifier, bool disconnected);
  // Marks the domain as failing with a File Provider error code until it is resolved.
  Status reportError(std::string_view identifier, std::int64_t code);

  // The whole registry, with signals and error conditions.
  Result<std::vector<RegisteredDomain>> registeredDomains() const;
  // A domain's root folder (whether or not it is registered); empty without paths.
  std::filesystem::path domainRoot(std::string_view identifier) const;
  std::filesystem::path temporaryDirectory(std::string_view identifier) const;

 private:
  class Manager;

  void remember(const std::string& identifier, bool registered);
  void updateBookmark(std::string_view identifier, std::string_view displayName, bool shown) const;
  bool remembered(const std::string& identifier) const;

  const std::optional<LinuxPlatformPaths> paths_;
  std::unique_ptr<DomainRegistry> registry_;
  mutable std::mutex mutex_;
  // Identifiers this object has seen registered; see the race rule at the top.
  std::set<std::string> seen_;
};

// A platform for this process's user, from the environment.
std::unique_ptr<LinuxPlatform> makeLinuxPlatform();

// The names and sizes of a user's files are theirs alone: every folder this system keeps below the
// data, state and runtime base directories is made 0700 and every file 0600, whatever an older
// version or a wide umask left. Never follows a link and never enters another file system (a
// mounted drive); what cannot be changed is left as it is.
void keepPrivate(const LinuxPlatformPaths& paths);

}  // namespace korvane
