// ReadSide: what the mount shows of one domain -- lookups, attributes and listings answered from
// the replica, folders listed through the extension the first time they are needed, and files
// opened from the cache, downloaded first when it does not hold their current content.
//
// No request thread of the mount waits on the extension: a request that needs it joins (or
// starts) the one operation for that folder or file and is answered from its completion.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "activity.h"
#include "change_sync.h"
#include "content_cache.h"
#include "error_state.h"
#include "fuse_mount.h"
#include "replica.h"
#include "thread_safety.h"
#include "working_copies.h"

namespace korvane::daemon {

class ReadSide {
 public:
  using EntryDone = MountedFileSystem::EntryDone;
  using ListDone = MountedFileSystem::ListDone;

  // `cacheLimit`: materialised bytes kept at most (the least recently used closed files go
  // first); 0 for no limit. A `readOnly` domain opens nothing for writing.
  ReadSide(Replica& replica, ReplicatedExtension& extension, const ContentCache& cache, WorkingCopies& copies,
           DomainErrorState& errors, DomainActivity& activity, ChangeSync& sync, bool readOnly, std::int64_t cacheLimit)
      : replica_(replica),
        extension_(extension),
        cache_(cache),
        copies_(copies),
        errors_(errors),
        activity_(activity),
        sync_(sync),
        readOnly_(readOnly),
        cacheLimit_(cacheLimit) {}
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

  void lookup(std::uint64_t parent, const std::string& name, EntryDone done);
  // A symbolic link's target; EINVAL for anything else.
  std::expected<std::string, int> readLink(std::uint64_t inode) const;
  std::expected<NodeAttributes, int> attributes(std::uint64_t inode);
  void list(std::uint64_t folder, ListDone done);
  void open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) EXCLUDES(mutex_);

  // Calls `then` with 0 once the folder is listed, or with an errno.
  void ensureListed(std::uint64_t folder, std::function<void(int)> then) EXCLUDES(mutex_);
  // The same for two folders.
  void ensureListedBoth(std::uint64_t first, std::uint64_t second, std::function<void(int)> then);
  // What the mount shows of `item`, a row read when `WorkingCopies::settledSaves()` was
  // `settledWhenRead`: a save that settled since may have left it holding the size from before
  // that save.
  NodeAttributes nodeAttributes(const ReplicaItem& item, std::uint64_t settledWhenRead) const;
  // Drops the least recently used closed files, saved and not pinned, while the cache holds more
  // than its limit, or, before `incoming` bytes are stored, while its disk has less free than
  // those and the margin (kFreeSpaceMargin).
  void evictIfNeeded(std::int64_t incoming = 0) EXCLUDES(mutex_);
  bool downloading(std::uint64_t inode) const EXCLUDES(mutex_);
  std::size_t downloadsInFlight() const EXCLUDES(mutex_);

  // Cancels the downloads under way and refuses new listings and downloads (ESHUTDOWN); returns
  // once none is in flight any more.
  void stop() EXCLUDES(mutex_);
  // No listing or download in flight.
  bool idle() const EXCLUDES(mutex_);

 private:
  struct Download;

  void startListing(std::uint64_t folder, const std::string& identifier);
  void enumerateFolder(std::uint64_t folder, const std::string& identifier);
  void finishListing(std::uint64_t folder, Result<std::vector<RemoteItem>> items) EXCLUDES(mutex_);
  void startDownload(std::uint64_t inode, const std::string& identifier, std::shared_ptr<Download> download)
      EXCLUDES(mutex_);
  void finishDownload(std::uint64_t inode, const std::shared_ptr<Download>& download, std::int64_t startedNs,
                      std::optional<std::filesystem::path> contents, ItemPtr item, std::optional<Error> error)
      EXCLUDES(mutex_);
  // An interrupted open gives up its place; the last one to go cancels the download.
  void abandon(std::uint64_t inode, const std::weak_ptr<OpenRequest>& request) EXCLUDES(mutex_);
  void operationEnded() EXCLUDES(mutex_);
  // Records that the file was opened (see Replica::markUsed).
  void noteUsed(std::uint64_t inode);

  Replica& replica_;
  ReplicatedExtension& extension_;
  const ContentCache& cache_;
  WorkingCopies& copies_;
  DomainErrorState& errors_;
  DomainActivity& activity_;
  ChangeSync& sync_;
  const bool readOnly_;
  const std::int64_t cacheLimit_;
  // Free space the cache leaves on its disk, whatever its limit: 512 MiB, or a fiftieth of the disk
  // where that is less (as much as the usual clients keep, without taking a small disk's room).
  static constexpr std::int64_t kFreeSpaceMargin = std::int64_t{512} << 20;
  static constexpr std::int64_t kFreeSpaceShare = 50;
  // Bytes of cached content to drop: what exceeds the cache limit, or the free-space margin.
  std::int64_t bytesToFree(std::int64_t incoming) const;

  std::atomic<bool> markUsedFailing_{false};

  mutable Mutex mutex_;
  CondVar idle_;                                        // inFlight_ went down
  std::int64_t inFlight_ GUARDED_BY(mutex_) = 0;        // listings and downloads
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::uint64_t, std::vector<std::function<void(int)>>> listings_ GUARDED_BY(mutex_);
  // The download each inode's opens wait for; a cancelled one leaves the map at once, so that a
  // later open starts afresh.
  std::map<std::uint64_t, std::shared_ptr<Download>> downloads_ GUARDED_BY(mutex_);
};

}  // namespace korvane::daemon
