/*
 * Mounts and unmounts domains to match what the registry holds, and answers control calls by
 * passing them to the session concerned. A file change wakes run(), which calls reconcile(); that
 * compares the registry with the session map and starts, signals, replaces or drops sessions. The
 * map is shared with the control methods, which take a shared_ptr copy under mutex_ and then work
 * without the lock. Whole reconciliations are serialised by reconcile_mutex_, taken before mutex_.
 * Sessions are moved or held outside the map before they end, so that their teardown does not run
 * under mutex_.
 */
#include "supervisor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace korvane::daemon {

namespace {

// A bare name, because inotify reports names relative to the watched folder.
constexpr std::string_view kRegistryFile = "domains.json";

// Also the answer for a domain that is registered but disabled or could not be started, since only
// the session map is asked.
Error notServed() { return Error::fileProvider(fp::kNoSuchItem); }

// Identifiers come from a file other programs write: only ever delete inside our own folders.
bool isPlainName(std::string_view name) {
  // With no slash allowed, "../x" cannot climb out of the folder; a NUL would cut the path short
  // once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// A plugin that fails to load does not fail construction: the error is kept, and reconcile()
// reports it for each enabled domain it cannot start.
Supervisor::Supervisor(LinuxPlatform& platform, LinuxPlatformPaths paths, DaemonOptions options)
    : platform_(platform), paths_(std::move(paths)), options_(std::move(options)) {
  auto plugin = Plugin::load(options_.plugin);
  if (plugin) {
    plugin_ = std::move(*plugin);
  } else {
    pluginError_ = plugin.error();
  }
}

Supervisor::~Supervisor() { stopAll(); }

void Supervisor::stopAll() {
  std::map<std::string, Entry> sessions;
  {
    // Only the swap needs the mutex; the sessions end after it is released, so control calls are
    // not blocked by unmounting.
    MutexLock lock(mutex_);
    sessions.swap(sessions_);
  }
  sessions.clear();
}

// The returned copy keeps the session alive for the caller even if reconcile() drops it from the
// map meanwhile. Null when the domain has no session.
std::shared_ptr<DomainSession> Supervisor::session(std::string_view identifier) const {
  MutexLock lock(mutex_);
  auto it = sessions_.find(std::string(identifier));
  return it == sessions_.end() ? nullptr : it->second.session;
}

// Remembers the last message per identifier, so a failure that persists over many reconciliations
// is logged once. Callers erase the entry on success, which lets the same failure be logged again
// later.
void Supervisor::complainOnce(const std::string& identifier, const std::string& message) {
  auto& last = complaints_[identifier];
  if (last == message) return;
  last = message;
  log::notice("domain %s: %s\n", identifier.c_str(), message.c_str());
}

void Supervisor::purgeDomainData(const std::string& identifier) const {
  if (!isPlainName(identifier)) return;
  std::error_code ec;
  const auto replica = replicaFile(paths_, identifier);
  // SQLite's write-ahead log and shared-memory files go with the database. Errors are ignored, as
  // any of the three may be absent.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(replica.string() + suffix, ec);
  std::filesystem::remove_all(cacheFolder(paths_, identifier), ec);
}

// Replicas and caches of domains removed while no daemon ran.
void Supervisor::purgeUnregistered(const std::set<std::string>& registered) const {
  std::error_code ec;
  // The "x" only completes the path; its parent folder is what is wanted.
  const auto replicas = replicaFile(paths_, "x").parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(replicas, ec)) {
    const std::string name = entry.path().filename().string();
    // Cuts off the side files' suffixes too: "work.sqlite3-wal" gives "work".
    const auto end = name.find(".sqlite3");
    if (end == std::string::npos) continue;
    const std::string identifier = name.substr(0, end);
    if (!registered.contains(identifier)) purgeDomainData(identifier);
  }
  const auto caches = cacheFolder(paths_, "x").parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(caches, ec)) {
    const std::string identifier = entry.path().filename().string();
    if (!registered.contains(identifier)) purgeDomainData(identifier);
  }
}

void Supervisor::reconcile() {
  MutexLock reconciling(reconcile_mutex_);
  auto domains = platform_.registeredDomains();
  // An unreadable registry must not pass for an empty one, or every domain would count as removed
  // and its data be deleted below.
  if (!domains) {
    complainOnce("*", "cannot read the domain registry: " + domains.error().describe());
    return;
  }
  complaints_.erase("*");
  std::set<std::string> registered;
  for (const auto& entry : *domains) {
    const std::string& identifier = entry.domain.identifier;
    // Recorded before any check, so a domain that is disabled or fails to start keeps its replica
    // and cache; only one absent from the registry is purged.
    registered.insert(identifier);
    auto current = session(identifier);
    if (!entry.domain.userEnabled) {
      if (current) {
        std::shared_ptr<DomainSession> stopping;
        {
          MutexLock lock(mutex_);
          stopping = std::move(sessions_[identifier].session);
          sessions_.erase(identifier);
        }
        stopping.reset();
        log::notice("domain %s: disabled, unmounted\n", identifier.c_str());
      }
      continue;
    }
    if (current && current->domain().disconnected != entry.domain.disconnected) {
      // Connected and disconnected domains are mounted differently: mount afresh.
      {
        MutexLock lock(mutex_);
        // `current` still holds the session, so erasing the entry does not end it under the mutex.
        // The reset below also leads into the start branch.
        sessions_.erase(identifier);
      }
      current.reset();
      log::notice("domain %s: %s, mounting again\n", identifier.c_str(),
                   entry.domain.disconnected ? "disconnected" : "reconnected");
    }
    if (!current) {
      if (!isPlainName(identifier)) {
        complainOnce(identifier, "not a valid domain identifier");
        continue;
      }
      if (!plugin_) {
        complainOnce(identifier, pluginError_);
        continue;
      }
      SessionOptions options;
      options.pollInterval = options_.pollInterval;
      options.cacheLimit = options_.cacheLimit;
      options.bootId = options_.bootId;
      auto started = DomainSession::start(entry.domain, platform_, paths_, *plugin_, options);
      if (!started) {
        complainOnce(identifier, started.error());
        continue;
      }
      complaints_.erase(identifier);
      MutexLock lock(mutex_);
      // The counters found at the start become the baseline, so they cause no signal by
      // themselves.
      sessions_[identifier] = Entry{std::move(*started), entry.signals};
      continue;
    }
    bool signalled = false;
    {
      MutexLock lock(mutex_);
      auto& stored = sessions_[identifier];
      // Any difference counts, not just an increase: a key added or removed signals as well.
      signalled = stored.signals != entry.signals;
      stored.signals = entry.signals;
    }
    if (signalled) current->signal();
    current->registryErrors(entry.errors);
  }
  std::vector<std::shared_ptr<DomainSession>> removed;
  std::vector<std::string> removedIds;
  {
    MutexLock lock(mutex_);
    // Sessions are moved out here and released after the lock; their data is deleted only after
    // that.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (registered.contains(it->first)) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second.session));
      removedIds.push_back(it->first);
      it = sessions_.erase(it);
    }
  }
  removed.clear();  // unmounts
  for (const auto& identifier : removedIds) {
    purgeDomainData(identifier);
    log::notice("domain %s: removed, unmounted\n", identifier.c_str());
  }
  // Waits for the first registry that could be read, then runs once: later removals are handled by
  // the loop above.
  if (!purged_) {
    purgeUnregistered(registered);
    purged_ = true;
  }
}

bool Supervisor::run(std::stop_token stop) {
  const auto folder = paths_.stateHome / "korvane" / "file-provider";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The folder is watched rather than the file, so the watch survives the file being replaced by a
  // rename and works before it exists.
  if (notify < 0 || wake < 0 ||
      ::inotify_add_watch(notify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
    log::warning("cannot watch %s: %s\n", folder.c_str(), std::strerror(errno));
    if (notify >= 0) ::close(notify);
    if (wake >= 0) ::close(wake);
    return false;
  }
  {
    // Ends before the descriptors are closed: a stop requested meanwhile writes to a live one.
    std::stop_callback onStop(stop, [wake] {
      const std::uint64_t one = 1;
      // Without it the loop below waits for the next change of the registry before it stops.
      if (::write(wake, &one, sizeof one) != sizeof one) {
        log::error("cannot wake the supervisor to stop: %s\n", std::strerror(errno));
      }
    });
    // Runs after the watch is in place, so a change made during this first pass is queued and not
    // lost.
    reconcile();
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{notify, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      bool relevant = false;
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        // Reads until the non-blocking descriptor is empty, so a burst of events leads to one
        // reconciliation.
        const ssize_t got = ::read(notify, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && std::string_view(event->name) == kRegistryFile) relevant = true;
          // The queue overflowed and events were dropped, perhaps the registry's own; such an
          // event carries no name.
          if ((event->mask & IN_Q_OVERFLOW) != 0) relevant = true;
          // The length includes the name's padding: "domains.json" with its NUL takes 13 bytes,
          // padded to 16, so the step is 16 + 16 = 32.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (relevant) reconcile();
    }
  }
  ::close(notify);
  ::close(wake);
  return true;
}

// --- control::ControlHandler ---

Status Supervisor::signalEnumerator(std::string_view domain, const ItemIdentifier&) {
  // The container is not used: the signal goes to the domain's session as a whole.
  auto served = session(domain);
  if (!served) return fail(notServed());
  served->signal();
  return {};
}

Status Supervisor::signalErrorResolved(std::string_view domain, const Error& error) {
  auto served = session(domain);
  if (!served) return fail(Error::fileProvider(fp::kProviderNotFound));
  // Errors of other error domains are accepted without effect, since their codes could coincide
  // with file provider ones.
  if (error.domain() == kFileProviderErrorDomain) served->resolveError(error.code());
  return {};
}

Status Supervisor::waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) {
  auto served = session(domain);
  if (!served) return fail(notServed());
  // Waits without mutex_, so other control calls and reconcile() can go on.
  return served->waitForStabilization(timeout);
}

Result<std::optional<std::filesystem::path>> Supervisor::userVisibleURL(std::string_view domain,
                                                                        const ItemIdentifier& item) {
  auto served = session(domain);
  if (!served) return fail(notServed());
  return served->userVisibleURL(item);
}

Result<std::pair<std::vector<control::PendingItem>, std::optional<std::int64_t>>> Supervisor::pendingItems(
    std::string_view domain, std::int64_t offset, std::int64_t limit) {
  auto served = session(domain);
  if (!served) return fail(notServed());
  auto items = served->pendingItems(offset, limit);
  std::optional<std::int64_t> next;
  // A count that cannot be read ends the pages here.
  const auto pending = served->status().pending;
  // With limit 50 and 120 pending, offset 0 gives next 50, while offset 100 returns 20 items and
  // ends. With exactly 100 pending, offset 50 fills its page but 100 > 100 fails, so no empty page
  // follows.
  if (limit > 0 && std::ssize(items) == limit && pending && *pending > offset + limit) next = offset + limit;
  return std::pair<std::vector<control::PendingItem>, std::optional<std::int64_t>>{std::move(items), next};
}

Result<control::DomainStatus> Supervisor::domainStatus(std::string_view domain) {
  auto served = session(domain);
  if (!served) return fail(notServed());
  return served->liveStatus();
}

Result<std::vector<std::string>> Supervisor::keep(std::string_view domain, control::KeepAction action,
                                                  const std::vector<std::string>& paths) {
  auto served = session(domain);
  if (!served) return fail(notServed());
  return served->keep(action, paths);
}

}  // namespace korvane::daemon
