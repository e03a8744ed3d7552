// Supervisor: follows the per-user domain registry and keeps one DomainSession per registered,
// enabled domain; it is also the daemon's side of the control channel.
//
// The registry is followed through inotify on its folder: every change of domains.json is read
// and reconciled (new or enabled domain: mount; disabled: unmount; removed: unmount and delete its
// replica and cache; a changed signal counter: a change round; an error code gone: resume).
//
// Threading: run() on one thread; the ControlHandler methods from any threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "control.h"
#include "domain_session.h"
#include "korvane/linux_platform.h"
#include "plugin_loader.h"
#include "thread_safety.h"

namespace korvane::daemon {

struct DaemonOptions {
  std::filesystem::path plugin;
  std::chrono::milliseconds pollInterval{std::chrono::seconds(30)};
  std::int64_t cacheLimit = 0;
  std::string bootId;  // see SessionOptions
};

class Supervisor final : public control::ControlHandler {
 public:
  Supervisor(LinuxPlatform& platform, LinuxPlatformPaths paths, DaemonOptions options);
  // Stops every session (unmounting it).
  ~Supervisor() EXCLUDES(mutex_) override;

  // Reconciles once, then follows the registry until `stop` is requested. Returns false (after
  // printing why) when the registry's folder cannot be watched.
  bool run(std::stop_token stop) EXCLUDES(reconcile_mutex_, mutex_);
  // Reads the registry and brings the sessions in line with it.
  void reconcile() EXCLUDES(reconcile_mutex_, mutex_);
  // Unmounts everything now.
  void stopAll() EXCLUDES(mutex_);

  // --- control::ControlHandler ---
  Status signalEnumerator(std::string_view domain, const ItemIdentifier& container) EXCLUDES(mutex_) override;
  Status signalErrorResolved(std::string_view domain, const Error& error) EXCLUDES(mutex_) override;
  Status waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) EXCLUDES(mutex_) override;
  Result<std::optional<std::filesystem::path>> userVisibleURL(std::string_view domain,
                                                              const ItemIdentifier& item) EXCLUDES(mutex_) override;
  Result<std::pair<std::vector<control::PendingItem>, std::optional<std::int64_t>>> pendingItems(
      std::string_view domain, std::int64_t offset, std::int64_t limit) EXCLUDES(mutex_) override;
  Result<control::DomainStatus> domainStatus(std::string_view domain) EXCLUDES(mutex_) override;
  Result<std::vector<std::string>> keep(std::string_view domain, control::KeepAction action,
                                        const std::vector<std::string>& paths) EXCLUDES(mutex_) override;

 private:
  struct Entry {
    std::shared_ptr<DomainSession> session;
    std::map<std::string, std::int64_t> signals;
  };

  std::shared_ptr<DomainSession> session(std::string_view identifier) const EXCLUDES(mutex_);
  void purgeDomainData(const std::string& identifier) const;
  void purgeUnregistered(const std::set<std::string>& registered) const;
  void complainOnce(const std::string& identifier, const std::string& message) REQUIRES(reconcile_mutex_);

  LinuxPlatform& platform_;
  const LinuxPlatformPaths paths_;
  const DaemonOptions options_;
  std::optional<Plugin> plugin_;
  std::string pluginError_;

  Mutex reconcile_mutex_;  // one reconciliation at a time
  mutable Mutex mutex_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> complaints_ GUARDED_BY(reconcile_mutex_);
  bool purged_ GUARDED_BY(reconcile_mutex_) = false;
};

}  // namespace korvane::daemon
