#include "domain_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "domain_registry.h"
#include "errno_map.h"

namespace korvane::daemon {

namespace {

constexpr std::int64_t kPageSize = 100;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Collects every page of one folder's listing, asking for the next page from the completion of
// the previous one; calls `done` once. The enumerator's tasks hold the listing, not the other way
// round, so it ends with its last page.
class FolderListing final : public EnumerationObserver, public std::enable_shared_from_this<FolderListing> {
 public:
  using Done = std::function<void(Result<std::vector<RemoteItem>>)>;
  FolderListing(std::shared_ptr<Enumerator> enumerator, Done done)
      : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

  void begin() { enumerator_->enumerateItems(shared_from_this(), kInitialPageSortedByName); }

  void didEnumerateItems(std::vector<ItemPtr> items) override {
    for (const auto& item : items) {
      if (item) items_.push_back(RemoteItem::from(*item));
    }
  }
  void finishEnumeratingUpToPage(std::optional<Page> next) override {
    if (next) {
      enumerator_->enumerateItems(shared_from_this(), *next);
      return;
    }
    finish(std::move(items_));
  }
  void finishEnumeratingWithError(Error error) override { finish(fail(std::move(error))); }
  std::optional<std::int64_t> suggestedPageSize() const override { return kPageSize; }

 private:
  void finish(Result<std::vector<RemoteItem>> result) {
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

  // Lives as long as the listing: the thread that asked for a page may still be inside the
  // enumerator's call when the page arrives.
  const std::shared_ptr<Enumerator> enumerator_;
  Done done_;
  std::vector<RemoteItem> items_;  // touched only by the page currently being delivered
};

}  // namespace

struct DomainSession::Download {
  std::vector<std::shared_ptr<OpenRequest>> waiters;
  std::shared_ptr<Progress> progress;
  bool cancelled = false;
};

std::filesystem::path replicaFile(const LinuxPlatformPaths& paths, std::string_view identifier) {
  return paths.dataHome / "korvane" / "file-provider" / "replica" / (std::string(identifier) + ".sqlite3");
}

std::filesystem::path cacheFolder(const LinuxPlatformPaths& paths, std::string_view identifier) {
  return paths.dataHome / "korvane" / "file-provider" / "cache" / std::string(identifier);
}

DomainSession::DomainSession(Domain domain, LinuxPlatform& platform, const LinuxPlatformPaths& paths,
                             std::unique_ptr<ReplicatedExtension> extension, std::unique_ptr<Replica> replica,
                             ContentCache cache, SessionOptions options)
    : domain_(std::move(domain)),
      platform_(platform),
      registryFolder_(paths.stateHome / "korvane" / "file-provider"),
      options_(options),
      extension_(std::move(extension)),
      replica_(std::move(replica)),
      cache_(std::move(cache)),
      readOnly_(domain_.disconnected) {}

std::expected<std::unique_ptr<DomainSession>, std::string> DomainSession::start(const Domain& domain,
                                                                                LinuxPlatform& platform,
                                                                                const LinuxPlatformPaths& paths,
                                                                                const Plugin& plugin,
                                                                                SessionOptions options) {
  auto extension = plugin.createExtension(domain, platform);
  if (!extension) return std::unexpected(extension.error());
  auto replica = Replica::open(replicaFile(paths, domain.identifier));
  if (!replica) return std::unexpected("cannot open the replica: " + replica.error().describe());
  ContentCache cache(cacheFolder(paths, domain.identifier));
  if (auto prepared = cache.prepare(); !prepared) {
    return std::unexpected("cannot prepare the cache: " + prepared.error().describe());
  }
  std::unique_ptr<DomainSession> session(new DomainSession(domain, platform, paths, std::move(*extension),
                                                           std::move(*replica), std::move(cache), options));
  session->sync_ = std::make_unique<ChangeSync>(static_cast<SyncHost&>(*session), options.pollInterval);
  session->sender_ = std::make_unique<PendingSender>(static_cast<SendHost&>(*session));
  // Files with unsent bytes from an earlier run: their working copies are the content.
  for (const auto& operation : session->replica_->pendingOperations()) {
    if ((operation.kinds & pending::kContent) != 0) session->working_[operation.inode].recorded = true;
  }
  session->settleAttemptsOfEarlierRun();
  if (options.mount) {
    const auto root = platform.domainRoot(domain.identifier);
    // Under the per-user lock, any mount of ours still at the root is left from a run that died.
    for (int attempt = 0; attempt < 8 && (mountsAt(root) > 0 || isStaleMount(root)); ++attempt) {
      if (!detachMount(root)) break;
    }
    auto mount = FuseMount::mount(root, *session, "korvane:" + domain.identifier.substr(0, 16), domain.disconnected);
    if (!mount) return std::unexpected("cannot mount " + root.string() + ": " + mount.error().describe());
    session->mount_ = std::move(*mount);
  }
  session->sync_->start();
  session->sync_->request();
  session->sender_->start();
  session->sender_->kick();
  return session;
}

DomainSession::~DomainSession() {
  std::vector<std::shared_ptr<Progress>> running;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (auto& [inode, download] : downloads_) {
      download->cancelled = true;
      if (download->progress) running.push_back(download->progress);
    }
  }
  for (auto& progress : running) progress->cancel();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return inFlight_ == 0; });
  }
  // Requests keep arriving until the mount is gone, and may still post to the sync; the sender
  // (which posts to the sync) and the sync's thread, which sends invalidations to the mount, stop
  // first. What the sender had not finished stays on record for the next run.
  sender_->stop();
  sync_->stop();
  mount_.reset();
  sender_.reset();
  sync_.reset();
  extension_->invalidate();
  for (const auto& [inode, fd] : orphans_) {
    if (fd >= 0) ::close(fd);
    cache_.drop(inode);
  }
  // Every write accepted is on disk before the daemon goes: the working copies and the replica
  // that names them.
  if (const int folder = ::open(cache_.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    (void)::syncfs(folder);
    ::close(folder);
  }
}

void DomainSession::operationStarted() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
}

// Notifies under the lock: once the destructor sees nothing in flight it destroys the condition
// variable, which must not be in use any more.
void DomainSession::operationEnded() {
  std::lock_guard lock(mutex_);
  --inFlight_;
  idle_.notify_all();
}

// --- error state ---

int DomainSession::errorStateErrno() const {
  std::lock_guard lock(mutex_);
  if (!errorCode_) return 0;
  return errnoFor(Error::fileProvider(*errorCode_));
}

bool DomainSession::inErrorState() const {
  std::lock_guard lock(mutex_);
  return errorCode_.has_value();
}

int DomainSession::noteError(const Error& error) {
  if (isDomainErrorState(error)) {
    bool entered = false;
    {
      std::lock_guard lock(mutex_);
      if (!errorCode_) {
        errorCode_ = error.code();
        errorReported_ = false;
        entered = true;
      }
    }
    if (entered) {
      std::fprintf(stderr, "korvane-fileproviderd: domain %s: %s, waiting for the broker\n", domain_.identifier.c_str(),
                   error.describe().c_str());
      const bool reported = platform_.reportError(domain_.identifier, error.code()).has_value();
      std::lock_guard lock(mutex_);
      if (errorCode_ == error.code()) errorReported_ = reported;
    }
  }
  return errnoFor(error);
}

void DomainSession::roundFailed(const Error& error) {
  if (noteError(error) != 0 && !isDomainErrorState(error)) {
    std::fprintf(stderr, "korvane-fileproviderd: domain %s: syncing changes failed: %s\n", domain_.identifier.c_str(),
                 error.describe().c_str());
  }
}

void DomainSession::roundStarting() {
  const std::uint64_t replaced = replica_->replacedMark();
  std::lock_guard lock(mutex_);
  roundBeganAfter_ = sendsEnded_;
  roundBeganAfterReplaced_ = replaced;
}

void DomainSession::roundSucceeded(std::stop_token stop) {
  std::optional<std::int64_t> cleared;
  std::uint64_t replacedSeen = 0;
  {
    std::lock_guard lock(mutex_);
    cleared = errorCode_;
    errorCode_.reset();
    syncedThrough_ = roundBeganAfter_;
    replacedSeen = roundBeganAfterReplaced_;
  }
  // This round saw the broker after those answers: nothing older than them can come any more.
  replica_->forgetReplacedBefore(replacedSeen);
  if (cleared) clearRegistryError(*cleared);
  sender_->kick();
  searchLostCreations(stop);
  // What no creation from here stands for any more is shown.
  applied(replica_->releaseHeldBack());
}

void DomainSession::clearRegistryError(std::int64_t code) {
  DomainRegistry registry(registryFolder_);
  (void)registry.update([&](std::vector<RegisteredDomain>& domains) -> Status {
    for (auto& entry : domains) {
      if (entry.domain.identifier == domain_.identifier) std::erase(entry.errors, code);
    }
    return {};
  });
}

void DomainSession::resolveError(std::int64_t code) {
  bool was = false;
  {
    std::lock_guard lock(mutex_);
    if (errorCode_ == code) {
      errorCode_.reset();
      was = true;
    }
  }
  if (was) clearRegistryError(code);
  // Resumed by hand: what waits for a retry goes now.
  (void)replica_->clearDeferrals();
  sync_->requestNow();
  sender_->kick();
}

void DomainSession::registryErrors(const std::vector<std::int64_t>& codes) {
  {
    std::lock_guard lock(mutex_);
    if (!errorCode_ || !errorReported_ || std::ranges::find(codes, *errorCode_) != codes.end()) return;
    errorCode_.reset();
  }
  sync_->requestNow();
  sender_->kick();
}

void DomainSession::signal() { sync_->request(); }

// --- the replica's view ---

std::expected<NodeAttributes, int> DomainSession::attributes(std::uint64_t inode) {
  const std::uint64_t settled = settledSaves();
  auto item = replica_->item(inode);
  if (!item) return orphanAttributes(inode);
  return nodeAttributes(*item, settled);
}

// --- files removed while open ---

int DomainSession::orphanLocked(std::uint64_t inode) {
  if (!openFiles_.contains(inode)) return -1;
  auto [it, added] = orphans_.try_emplace(inode, -1);
  if (added || it->second < 0) {
    it->second = ::open(cache_.fileFor(inode).c_str(), O_RDWR | O_CLOEXEC);
  }
  return it->second;
}

std::expected<NodeAttributes, int> DomainSession::orphanAttributes(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  const int fd = orphanLocked(inode);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::unexpected(ENOENT);
  NodeAttributes a;
  a.inode = inode;
  a.size = st.st_size;
  a.writable = !readOnly_;
  a.modifiedNs = st.st_mtim.tv_sec * std::int64_t{1'000'000'000} + st.st_mtim.tv_nsec;
  a.links = 0;
  return a;
}


void DomainSession::lookup(std::uint64_t parent, const std::string& name, EntryDone done) {
  ensureListed(parent, [this, parent, name, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    const std::uint64_t settled = settledSaves();
    auto child = replica_->child(parent, name);
    if (!child) return done(std::optional<NodeAttributes>());
    done(std::optional<NodeAttributes>(nodeAttributes(*child, settled)));
  });
}

void DomainSession::list(std::uint64_t folder, ListDone done) {
  ensureListed(folder, [this, folder, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    std::vector<DirectoryEntry> entries;
    const std::uint64_t settled = settledSaves();
    for (const auto& child : replica_->children(folder)) {
      entries.push_back({child.name, nodeAttributes(child, settled)});
    }
    done(std::move(entries));
  });
}

void DomainSession::ensureListed(std::uint64_t folder, std::function<void(int)> then) {
  auto item = replica_->item(folder);
  if (!item) return then(ENOENT);
  if (!item->remote.folder) return then(ENOTDIR);
  if (item->listed) return then(0);
  if (const int error = errorStateErrno(); error != 0) return then(error);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return then(ESHUTDOWN);
    auto& waiters = listings_[folder];
    waiters.push_back(std::move(then));
    if (waiters.size() > 1) return;  // joins the enumeration in flight
    ++inFlight_;
  }
  startListing(folder, item->remote.identifier);
}

void DomainSession::startListing(std::uint64_t folder, const std::string& identifier) {
  if (replica_->anchor()) return enumerateFolder(folder, identifier);
  // The first listing without an anchor: take the current one before listing, so that what
  // changes during the listing comes again through the change feed.
  auto workingSet = extension_->enumeratorForContainer(kWorkingSetContainerItemIdentifier);
  if (!workingSet || !*workingSet) return enumerateFolder(folder, identifier);
  (*workingSet)->currentSyncAnchor([this, folder, identifier](std::optional<SyncAnchor> anchor) {
    if (anchor && !replica_->anchor()) (void)replica_->setAnchor(*anchor);
    enumerateFolder(folder, identifier);
  });
}

void DomainSession::enumerateFolder(std::uint64_t folder, const std::string& identifier) {
  auto enumerator = extension_->enumeratorForContainer(ItemIdentifier{identifier});
  if (!enumerator) return finishListing(folder, fail(std::move(enumerator.error())));
  if (!*enumerator) return finishListing(folder, fail(Error::fileProvider(fp::kNoSuchItem)));
  auto listing = std::make_shared<FolderListing>(
      std::move(*enumerator), [this, folder](Result<std::vector<RemoteItem>> items) { finishListing(folder, std::move(items)); });
  listing->begin();
}

void DomainSession::finishListing(std::uint64_t folder, Result<std::vector<RemoteItem>> items) {
  int error = 0;
  if (!items) {
    error = noteError(items.error());
  } else if (auto touched = replica_->applyListing(folder, *items); !touched) {
    error = errnoFor(touched.error());
  } else {
    dropContent(*touched);
    sync_->post(std::move(*touched));
  }
  std::vector<std::function<void(int)>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters = std::move(listings_[folder]);
    listings_.erase(folder);
  }
  for (auto& waiter : waiters) waiter(error);
  operationEnded();
}

// --- content ---

void DomainSession::open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) {
  auto item = replica_->item(inode);
  if (!item) return request->failWith(ENOENT);
  if (item->remote.folder) return request->failWith(EISDIR);
  const int flags = request->flags();
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  if (writer && readOnly_) return request->failWith(EROFS);
  if (writer && (item->remote.capabilities & capability::kAllowsWriting) == 0) return request->failWith(EACCES);
  bool local = false;
  {
    std::lock_guard lock(mutex_);
    auto it = working_.find(inode);
    // Open for writing counts as well: every handle sees the one working copy.
    local = it != working_.end() && (it->second.recorded || it->second.writers > 0);
  }
  // An open that empties the file needs no content from the broker.
  const bool truncating = writer && (flags & O_TRUNC) != 0;
  if (local || isMaterialised(*item) || truncating) {
    auto fd = openWorkingCopy(inode, flags, local || isMaterialised(*item));
    if (fd) {
      (void)replica_->markUsed(inode);
      return request->succeed(*fd, !writer && !local);
    }
    if (fd.error() != ENOENT || local) return request->failWith(fd.error());
    // The cached file went missing behind our back: fetch it again.
    (void)replica_->clearMaterialised(inode);
  }
  if (const int error = errorStateErrno(); error != 0) return request->failWith(error);
  std::shared_ptr<Download> started;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return request->failWith(ESHUTDOWN);
    auto& download = downloads_[inode];
    if (!download || download->cancelled) {
      download = std::make_shared<Download>();
      started = download;
      ++inFlight_;
    }
    download->waiters.push_back(request);
  }
  request->onInterrupt([this, inode, weak = std::weak_ptr<OpenRequest>(request)] { abandon(inode, weak); });
  if (started) startDownload(inode, item->remote.identifier, std::move(started));
}

void DomainSession::startDownload(std::uint64_t inode, const std::string& identifier,
                                  std::shared_ptr<Download> download) {
  const std::int64_t started = nowNs();
  auto progress = extension_->fetchContents(
      ItemIdentifier{identifier}, std::nullopt,
      [this, inode, download, started](std::optional<std::filesystem::path> contents, ItemPtr item,
                                       std::optional<Error> error) {
        finishDownload(inode, download, started, std::move(contents), std::move(item), std::move(error));
      });
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    download->progress = progress;
    cancel = download->cancelled;
  }
  if (cancel && progress) progress->cancel();
}

// An interrupted open gives up its place; the last one to go cancels the download.
void DomainSession::abandon(std::uint64_t inode, const std::weak_ptr<OpenRequest>& request) {
  std::shared_ptr<Progress> cancel;
  {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(inode);
    if (it == downloads_.end()) return;
    auto gone = request.lock();
    std::erase_if(it->second->waiters, [&](const auto& waiter) { return waiter == gone || waiter == nullptr; });
    if (it->second->waiters.empty() && !it->second->cancelled) {
      it->second->cancelled = true;
      cancel = it->second->progress;
      downloads_.erase(it);
    }
  }
  if (cancel) cancel->cancel();
}

void DomainSession::finishDownload(std::uint64_t inode, const std::shared_ptr<Download>& download,
                                   std::int64_t startedNs, std::optional<std::filesystem::path> contents,
                                   ItemPtr item, std::optional<Error> error) {
  std::vector<std::shared_ptr<OpenRequest>> waiters;
  {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(inode);
    if (it != downloads_.end() && it->second == download) downloads_.erase(it);
    waiters = std::move(download->waiters);
    download->waiters.clear();
  }
  int failure = 0;
  bool adopted = false;
  if (error || !contents || !item) {
    failure = error ? noteError(*error) : EIO;
  } else if (auto moved = cache_.adopt(*contents, inode); !moved) {
    failure = errnoFor(moved.error());
  } else {
    adopted = true;
  }
  if (contents && !adopted) std::filesystem::remove(*contents);

  std::vector<int> fds;
  if (adopted) {
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      const bool writer = (waiters[i]->flags() & O_ACCMODE) != O_RDONLY;
      auto fd = writer ? cache_.openForWriting(inode, false, false) : cache_.openForReading(inode);
      if (!fd) {
        failure = fd.error();
        break;
      }
      fds.push_back(*fd);
    }
  }
  if (adopted) {
    // The replica records the content only if it is still the item's current one: a change that
    // arrived while the download ran wins.
    const RemoteItem remote = RemoteItem::from(*item);
    auto row = replica_->item(inode);
    bool current = row && row->remote.identifier == remote.identifier &&
                   (row->remote.version.contentVersion == remote.version.contentVersion || row->changedNs < startedNs);
    if (current) {
      auto touched = replica_->setMaterialised(inode, remote);
      if (touched) {
        sync_->post(std::move(*touched));
      } else {
        current = false;
      }
    }
    // A writer keeps the fetched bytes as its working copy; its save then meets the newer version
    // as a conflict.
    const bool writing = std::ranges::any_of(waiters, [](const auto& waiter) {
      return (waiter->flags() & O_ACCMODE) != O_RDONLY;
    });
    if (!current && !(writing && fds.size() == waiters.size())) cache_.drop(inode);
  }
  if (failure == 0 && fds.size() == waiters.size()) {
    // The bytes a writer works on are those just fetched, whatever the replica holds by now.
    const std::string fetchedVersion = RemoteItem::from(*item).version.contentVersion;
    {
      std::lock_guard lock(mutex_);
      openFiles_[inode] += static_cast<int>(fds.size());
      for (const auto& waiter : waiters) {
        if ((waiter->flags() & O_ACCMODE) != O_RDONLY) addWriterLocked(inode, fetchedVersion);
      }
    }
    for (std::size_t i = 0; i < fds.size(); ++i) waiters[i]->succeed(fds[i], false);
  } else {
    for (int fd : fds) ::close(fd);
    for (auto& waiter : waiters) waiter->failWith(failure != 0 ? failure : EIO);
  }
  if (adopted) evictIfNeeded();
  operationEnded();
}

void DomainSession::released(std::uint64_t inode, bool writer) {
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    auto it = openFiles_.find(inode);
    if (it != openFiles_.end() && --it->second <= 0) openFiles_.erase(it);
    if (auto work = working_.find(inode); writer && work != working_.end()) {
      send = --work->second.writers <= 0 && work->second.recorded;
      if (work->second.writers <= 0 && !work->second.recorded) working_.erase(work);
    }
    // The last handle of a file removed while open: its bytes go now.
    if (auto orphan = orphans_.find(inode); orphan != orphans_.end() && !openFiles_.contains(inode)) {
      if (orphan->second >= 0) ::close(orphan->second);
      orphans_.erase(orphan);
      if (sending_.contains(inode)) {
        dropAfterSend_.insert(inode);
      } else {
        cache_.drop(inode);
      }
    }
  }
  // The last writer closed the file: its content goes.
  if (send) sender_->kick();
  // A file kept because it was open may go now.
  evictIfNeeded();
}

void DomainSession::evictIfNeeded() {
  if (options_.cacheLimit <= 0) return;
  std::int64_t total = replica_->materialisedBytes();
  if (total <= options_.cacheLimit) return;
  for (const auto& [inode, size] : replica_->materialisedByUse()) {
    if (total <= options_.cacheLimit) break;
    {
      std::lock_guard lock(mutex_);
      if (openFiles_.contains(inode) || downloads_.contains(inode)) continue;
    }
    if (!replica_->clearMaterialised(inode)) continue;
    cache_.drop(inode);
    total -= size;
    Touched touched;
    touched.inodes.push_back(inode);
    sync_->post(std::move(touched));
  }
}

// --- SyncHost ---

// A file open for writing keeps its working copy: the bytes written to it are sent (and answered
// as a conflict when the broker's version moved on). So does a file whose bytes written here are
// not sent yet: the change that made the cached version stale may have been taken from the broker
// just before those bytes were written and the file closed, and they are the only copy. Checked and
// dropped under the lock, under which writers register and bytes go on record. REQUIRES mutex_ not
// held.
void DomainSession::dropContent(const Touched& touched) {
  {
    // Removed while open: the handles keep the bytes until the last one closes.
    std::lock_guard lock(mutex_);
    for (std::uint64_t inode : touched.removed) (void)orphanLocked(inode);
  }
  for (std::uint64_t inode : touched.droppedContent) {
    const bool exists = replica_->item(inode).has_value();
    std::lock_guard lock(mutex_);
    if (!exists && orphans_.contains(inode)) continue;
    auto it = working_.find(inode);
    const bool local = it != working_.end() && (it->second.writers > 0 || it->second.recorded);
    if (exists && local) continue;
    // A removed item's bytes that are being sent may yet be needed to tell what the send left on
    // the broker if no answer comes (row ids are never reused, so nothing else takes the file).
    if (!exists && sending_.contains(inode)) {
      dropAfterSend_.insert(inode);
      continue;
    }
    cache_.drop(inode);
  }
}

void DomainSession::invalidate(const Touched& touched) {
  if (!mount_) return;
  for (const auto& [parent, name] : touched.entries) mount_->invalidateEntry(parent, name);
  for (std::uint64_t inode : touched.inodes) mount_->invalidateInode(inode);
}

// --- control ---

Status DomainSession::waitForStabilization(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (inFlight_ == 0) {
      const bool synced = syncedThrough_ == sendsEnded_;
      lock.unlock();
      if (!sync_->busy() && !sender_->busy() && replica_->pendingCount() == 0 && replica_->lostCreationCount() == 0) {
        if (synced) return {};
        // What was sent is confirmed by a round of the change sync begun after it.
        sync_->request();
      }
      lock.lock();
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error::userCancelled());
    idle_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

Result<std::optional<std::filesystem::path>> DomainSession::userVisibleURL(const ItemIdentifier& item) const {
  const auto root = platform_.domainRoot(domain_.identifier);
  if (item == kRootContainerItemIdentifier) return std::optional(root);
  auto row = replica_->itemWithIdentifier(item.value);
  if (!row) return fail(Error::fileProvider(fp::kNoSuchItem));
  auto relative = replica_->relativePath(row->inode);
  if (!relative) return fail(Error::fileProvider(fp::kNoSuchItem));
  return std::optional(root / *relative);
}

SessionStatus DomainSession::status() const {
  SessionStatus s;
  s.mounted = mount_ != nullptr;
  s.readOnly = readOnly_;
  {
    std::lock_guard lock(mutex_);
    s.errorCode = errorCode_;
  }
  s.items = replica_->itemCount();
  s.cachedBytes = replica_->materialisedBytes();
  // What lost creations may have left on the broker is still to be cleared up.
  s.pending = replica_->pendingCount() + replica_->lostCreationCount();
  return s;
}

}  // namespace korvane::daemon
