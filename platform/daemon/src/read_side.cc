#include "read_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "clock.h"
#include "errno_map.h"
#include "log.h"

namespace korvane::daemon {

namespace {

constexpr std::int64_t kPageSize = 100;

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

struct ReadSide::Download {
  std::vector<std::shared_ptr<OpenRequest>> waiters;
  std::shared_ptr<Progress> progress;
  bool cancelled = false;
  bool finished = false;
  std::uint64_t transfer = 0;  // its entry among the transfers in flight
};

// --- the replica's view ---

std::expected<NodeAttributes, int> ReadSide::attributes(std::uint64_t inode) {
  const std::uint64_t settled = copies_.settledSaves();
  auto item = replica_.find(inode);
  if (!item) return std::unexpected(EIO);
  if (!*item) return copies_.orphanAttributes(inode, !readOnly_);
  return nodeAttributes(**item, settled);
}

std::expected<std::string, int> ReadSide::readLink(std::uint64_t inode) const {
  auto found = replica_.find(inode);
  if (!found) return std::unexpected(EIO);
  if (!*found) return std::unexpected(ENOENT);
  if ((*found)->fileType != S_IFLNK) return std::unexpected(EINVAL);
  return (*found)->linkTarget;
}

NodeAttributes ReadSide::nodeAttributes(const ReplicaItem& item, std::uint64_t settledWhenRead) const {
  NodeAttributes a;
  a.inode = item.inode;
  a.folder = item.remote.folder;
  a.size = item.remote.folder ? 0 : item.remote.size;
  // A folder's subfolders are known once it is listed; until then (and while they cannot be
  // counted) 1, the count that promises nothing.
  if (item.remote.folder) {
    const auto subfolders = item.listed ? replica_.subfolderCount(item.inode) : Result<std::uint32_t>(0);
    a.links = item.listed && subfolders ? 2 + *subfolders : 1;
  }
  const bool allowed = item.inode == kRootInode || (item.remote.capabilities & capability::kAllowsWriting) != 0;
  a.writable = allowed && !readOnly_;
  a.modifiedNs = item.changedNs;
  a.mode = item.mode;
  if (!item.remote.folder) a.links = item.names;
  if (item.fileType != 0) {
    // No content in the cache: the replica holds all of it, the time given here too.
    a.fileType = item.fileType;
    a.rdev = item.rdev;
    a.size = item.fileType == S_IFLNK ? static_cast<std::int64_t>(item.linkTarget.size()) : 0;
    return a;
  }
  const auto [local, stale] = copies_.localAndStale(item.inode, settledWhenRead);
  if (local || (item.localOnly != LocalOnly::kNo && !item.remote.folder)) {
    // The working copy is the content: its size and time are the file's.
    struct stat st{};
    if (::stat(cache_.fileFor(item.inode).c_str(), &st) == 0) {
      a.size = st.st_size;
      a.modifiedNs = timeNs(st.st_mtim);
    }
  } else if (!item.remote.folder) {
    // The row may be from before a save whose working copy was the content until just now: shown
    // as it was, the kernel would keep the old size for as long as it caches attributes.
    std::optional<ReplicaItem> now;
    if (stale && (now = replica_.item(item.inode))) {
      a.size = now->remote.size;
      a.modifiedNs = now->changedNs;
    }
    // The broker keeps no times: those given to the content here (tar, rsync, touch, the last
    // write) are kept with the row. A row of an earlier build has them only in the cached copy of
    // the content, for as long as it is kept.
    const ReplicaItem& row = now ? *now : item;
    struct stat st{};
    if (row.modifiedNs) {
      a.modifiedNs = *row.modifiedNs;
    } else if (isMaterialised(row) && ::stat(cache_.fileFor(item.inode).c_str(), &st) == 0) {
      a.modifiedNs = timeNs(st.st_mtim);
    }
  }
  return a;
}

void ReadSide::lookup(std::uint64_t parent, const std::string& name, EntryDone done) {
  ensureListed(parent, [this, parent, name, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    const std::uint64_t settled = copies_.settledSaves();
    auto child = replica_.findChild(parent, name);
    if (!child) return done(std::unexpected(EIO));
    if (!*child) return done(std::optional<NodeAttributes>());
    done(std::optional<NodeAttributes>(nodeAttributes(**child, settled)));
  });
}

void ReadSide::list(std::uint64_t folder, ListDone done) {
  ensureListed(folder, [this, folder, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    std::vector<DirectoryEntry> entries;
    const std::uint64_t settled = copies_.settledSaves();
    auto children = replica_.listChildren(folder);
    if (!children) return done(std::unexpected(EIO));
    for (const auto& child : *children) entries.push_back({child.name, nodeAttributes(child, settled)});
    done(std::move(entries));
  });
}

void ReadSide::ensureListed(std::uint64_t folder, std::function<void(int)> then) {
  auto found = replica_.find(folder);
  if (!found) return then(EIO);
  const auto& item = *found;
  if (!item) return then(ENOENT);
  if (!item->remote.folder) return then(ENOTDIR);
  if (item->listed) return then(0);
  if (const int error = errors_.errorStateErrno(); error != 0) return then(error);
  {
    MutexLock lock(mutex_);
    if (stopping_) return then(ESHUTDOWN);
    auto& waiters = listings_[folder];
    waiters.push_back(std::move(then));
    if (waiters.size() > 1) return;  // joins the enumeration in flight
    ++inFlight_;
  }
  startListing(folder, item->remote.identifier);
}

void ReadSide::ensureListedBoth(std::uint64_t first, std::uint64_t second, std::function<void(int)> then) {
  ensureListed(first, [this, second, then = std::move(then)](int error) mutable {
    if (error != 0) return then(error);
    ensureListed(second, std::move(then));
  });
}

void ReadSide::startListing(std::uint64_t folder, const std::string& identifier) {
  if (replica_.anchor()) return enumerateFolder(folder, identifier);
  // The first listing without an anchor: take the current one before listing, so that what
  // changes during the listing comes again through the change feed.
  auto workingSet = extension_.enumeratorForContainer(kWorkingSetContainerItemIdentifier);
  if (!workingSet || !*workingSet) return enumerateFolder(folder, identifier);
  (*workingSet)->currentSyncAnchor([this, folder, identifier](std::optional<SyncAnchor> anchor) {
    // Without it the next round lists the whole working set afresh, which loses nothing.
    if (anchor && !replica_.anchor()) {
      if (auto set = replica_.setAnchor(*anchor); !set) {
        log::warning("the sync anchor taken before the first listing cannot be stored: %s",
                     set.error().describe().c_str());
      }
    }
    enumerateFolder(folder, identifier);
  });
}

void ReadSide::enumerateFolder(std::uint64_t folder, const std::string& identifier) {
  auto enumerator = extension_.enumeratorForContainer(ItemIdentifier{identifier});
  if (!enumerator) return finishListing(folder, fail(std::move(enumerator.error())));
  if (!*enumerator) return finishListing(folder, fail(Error::fileProvider(fp::kNoSuchItem)));
  auto listing = std::make_shared<FolderListing>(
      std::move(*enumerator), [this, folder](Result<std::vector<RemoteItem>> items) { finishListing(folder, std::move(items)); });
  listing->begin();
}

void ReadSide::finishListing(std::uint64_t folder, Result<std::vector<RemoteItem>> items) {
  int error = 0;
  if (!items) {
    error = errors_.note(items.error());
  } else if (auto touched = replica_.applyListing(folder, *items); !touched) {
    error = errnoFor(touched.error());
  } else {
    sync_.applied(std::move(*touched));
  }
  std::vector<std::function<void(int)>> waiters;
  {
    MutexLock lock(mutex_);
    waiters = std::move(listings_[folder]);
    listings_.erase(folder);
  }
  for (auto& waiter : waiters) waiter(error);
  operationEnded();
}

void ReadSide::open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) {
  auto found = replica_.find(inode);
  if (!found) return request->failWith(EIO);
  const auto& item = *found;
  if (!item) return request->failWith(ENOENT);
  if (item->remote.folder) return request->failWith(EISDIR);
  const int flags = request->flags();
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  if (writer && readOnly_) return request->failWith(EROFS);
  if (writer && (item->remote.capabilities & capability::kAllowsWriting) == 0) return request->failWith(EACCES);
  // Open for writing counts as well: every handle sees the one working copy.
  const bool local = copies_.local(inode);
  // An open that empties the file needs no content from the broker.
  const bool truncating = writer && (flags & O_TRUNC) != 0;
  if (local || isMaterialised(*item) || truncating) {
    auto fd = copies_.open(inode, flags, local || isMaterialised(*item));
    if (fd) {
      noteUsed(inode);
      return request->succeed(*fd, !writer && !local);
    }
    // A local-only file's cached copy is all there is of it: nothing to fetch it from.
    if (fd.error() != ENOENT || local || item->localOnly != LocalOnly::kNo) return request->failWith(fd.error());
    // The cached file went missing behind our back: fetch it again (the download records it anew).
    if (auto cleared = replica_.clearMaterialised(inode); !cleared) {
      log::warning("inode %llu: its cached copy is missing, and the replica cannot say so: %s",
                   static_cast<unsigned long long>(inode), cleared.error().describe().c_str());
    }
  }
  if (const int error = errors_.errorStateErrno(); error != 0) return request->failWith(error);
  std::shared_ptr<Download> started;
  {
    MutexLock lock(mutex_);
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
  if (started) {
    // Room for it first: the cache gives way before the disk fills.
    evictIfNeeded(std::max<std::int64_t>(item->remote.size, 1));
    startDownload(inode, item->remote.identifier, std::move(started));
  }
}

void ReadSide::startDownload(std::uint64_t inode, const std::string& identifier,
                                  std::shared_ptr<Download> download) {
  const std::int64_t started = nowNs();
  auto progress = extension_.fetchContents(
      ItemIdentifier{identifier}, std::nullopt,
      [this, inode, download, started](std::optional<std::filesystem::path> contents, ItemPtr item,
                                       std::optional<Error> error) {
        finishDownload(inode, download, started, std::move(contents), std::move(item), std::move(error));
      });
  const auto path = replica_.relativePath(inode);
  const auto row = replica_.item(inode);
  bool cancel = false;
  {
    MutexLock lock(mutex_);
    download->progress = progress;
    cancel = download->cancelled;
    if (!download->finished) {
      download->transfer = activity_.transferBegan(inode, path ? path->string() : std::string(), false, progress,
                                                   row ? row->remote.size : 0);
    }
  }
  if (cancel && progress) progress->cancel();
}

// An interrupted open gives up its place; the last one to go cancels the download.
void ReadSide::abandon(std::uint64_t inode, const std::weak_ptr<OpenRequest>& request) {
  std::shared_ptr<Progress> cancel;
  {
    MutexLock lock(mutex_);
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

void ReadSide::finishDownload(std::uint64_t inode, const std::shared_ptr<Download>& download,
                                   std::int64_t startedNs, std::optional<std::filesystem::path> contents,
                                   ItemPtr item, std::optional<Error> error) {
  std::vector<std::shared_ptr<OpenRequest>> waiters;
  {
    MutexLock lock(mutex_);
    auto it = downloads_.find(inode);
    if (it != downloads_.end() && it->second == download) downloads_.erase(it);
    waiters = std::move(download->waiters);
    download->waiters.clear();
    download->finished = true;
    if (download->transfer != 0) activity_.transferEnded(std::exchange(download->transfer, 0));
  }
  // Written here while the download ran (a program opened the file to empty it): the working copy
  // is the file's content now, and the fetched bytes must not take its place.
  const bool fetched = !error && contents && item;
  const auto taken = copies_.adoptDownload(inode, fetched ? contents : std::nullopt);
  const bool local = taken.local;
  const bool adopted = taken.adopted;
  int failure = taken.error;
  if (!local && !fetched) failure = error ? errors_.note(*error) : EIO;
  if (std::error_code failed; contents && !adopted && !std::filesystem::remove(*contents, failed) && failed) {
    log::warning("the download of inode %llu is left at %s: %s", static_cast<unsigned long long>(inode),
                 contents->c_str(), failed.message().c_str());
  }

  std::vector<int> fds;
  if (adopted || local) {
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
    auto row = replica_.item(inode);
    bool current = row && row->remote.identifier == remote.identifier &&
                   (row->remote.version.contentVersion == remote.version.contentVersion || row->changedNs < startedNs);
    if (current) {
      auto touched = replica_.setMaterialised(inode, remote);
      // Fetched, the file keeps the time it showed before (see nodeAttributes).
      if (auto now = replica_.item(inode); touched && now) {
        if (const int timed = cache_.setModified(inode, now->changedNs); timed != 0) {
          log::warning("inode %llu: the fetched file cannot keep the time it showed before: %s",
                       static_cast<unsigned long long>(inode), std::strerror(timed));
        }
      }
      if (touched) {
        sync_.applied(std::move(*touched));
      } else {
        current = false;
      }
    }
    // A writer keeps the fetched bytes as its working copy; its save then meets the newer version
    // as a conflict.
    const bool writing = std::ranges::any_of(waiters, [](const auto& waiter) {
      return (waiter->flags() & O_ACCMODE) != O_RDONLY;
    });
    if (!current && !(writing && fds.size() == waiters.size())) copies_.dropUnlessLocal(inode);
  }
  if (failure == 0 && fds.size() == waiters.size()) {
    // The bytes a writer works on are those just fetched, whatever the replica holds by now (for
    // a working copy already on record the version plays no part).
    const std::string fetchedVersion = item ? RemoteItem::from(*item).version.contentVersion : std::string();
    const auto writers = std::ranges::count_if(waiters, [](const auto& waiter) {
      return (waiter->flags() & O_ACCMODE) != O_RDONLY;
    });
    copies_.openedFetched(inode, static_cast<int>(fds.size()), static_cast<int>(writers), fetchedVersion);
    for (std::size_t i = 0; i < fds.size(); ++i) waiters[i]->succeed(fds[i], false);
  } else {
    for (int fd : fds) ::close(fd);
    for (auto& waiter : waiters) waiter->failWith(failure != 0 ? failure : EIO);
  }
  if (adopted) evictIfNeeded();
  operationEnded();
}

std::int64_t ReadSide::bytesToFree(std::int64_t incoming) const {
  std::int64_t over = 0;
  if (cacheLimit_ > 0) over = std::max<std::int64_t>(0, replica_.materialisedBytes() - cacheLimit_);
  // Whatever the limit, the cache gives way to what it is about to store before the disk under it
  // fills. (Only then: what something else filled the disk with is no reason to drop files that
  // can be read without the broker now and not once dropped.)
  struct statvfs st {};
  if (incoming > 0 && ::statvfs(cache_.folder().c_str(), &st) == 0 && st.f_frsize > 0) {
    const auto unit = static_cast<std::int64_t>(st.f_frsize);
    const std::int64_t free = static_cast<std::int64_t>(st.f_bavail) * unit;
    const std::int64_t margin =
        std::min<std::int64_t>(kFreeSpaceMargin, static_cast<std::int64_t>(st.f_blocks) * unit / kFreeSpaceShare);
    over = std::max(over, margin + incoming - free);
  }
  return over;
}

void ReadSide::evictIfNeeded(std::int64_t incoming) {
  std::int64_t over = bytesToFree(incoming);
  if (over <= 0) return;
  const auto candidates = replica_.materialisedByUse();
  if (incoming > 0) {
    // Room that dropping everything would not make is not made at all: the download fails
    // (ENOSPC) with the cache as it was.
    std::int64_t droppable = 0;
    for (const auto& [inode, size] : candidates) droppable += size;
    if (droppable < over) return;
  }
  for (const auto& [inode, size] : candidates) {
    if (over <= 0) break;
    {
      MutexLock lock(mutex_);
      if (downloads_.contains(inode)) continue;
    }
    if (copies_.hasHandles(inode)) continue;
    // Kept while it cannot be told whether it is pinned.
    if (auto pinned = replica_.pinned(inode); !pinned || *pinned) continue;
    if (!replica_.clearMaterialised(inode)) continue;
    cache_.drop(inode);
    over -= size;
    Touched touched;
    touched.inodes.push_back(inode);
    sync_.post(std::move(touched));
  }
}

void ReadSide::noteUsed(std::uint64_t inode) {
  // Only the order in which the cache gives files up depends on it: said once while it fails
  // (on a full disk it fails at every open), and once when it works again.
  const auto used = replica_.markUsed(inode);
  if (markUsedFailing_.exchange(!used) == !used) return;
  if (!used) {
    log::warning("the time files were last used cannot be recorded (the cache may give up recently used ones"
                 " first): %s", used.error().describe().c_str());
  } else {
    log::notice("the time files were last used is recorded again");
  }
}

// --- operations in flight ---

void ReadSide::operationEnded() {
  // Notifies under the lock: once stop() sees nothing in flight the session may destroy this,
  // and the condition variable with it.
  MutexLock lock(mutex_);
  --inFlight_;
  idle_.notifyAll();
  activity_.workEnded();
}

void ReadSide::stop() {
  std::vector<std::shared_ptr<Progress>> running;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& [inode, download] : downloads_) {
      download->cancelled = true;
      if (download->progress) running.push_back(download->progress);
    }
  }
  for (auto& progress : running) progress->cancel();
  MutexLock lock(mutex_);
  while (inFlight_ != 0) idle_.wait(mutex_);
}

bool ReadSide::downloading(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return downloads_.contains(inode);
}

std::size_t ReadSide::downloadsInFlight() const {
  MutexLock lock(mutex_);
  return downloads_.size();
}

bool ReadSide::idle() const {
  MutexLock lock(mutex_);
  return inFlight_ == 0;
}

}  // namespace korvane::daemon
