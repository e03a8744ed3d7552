#include "local_changes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"
#include "file_names.h"

namespace korvane::daemon {

namespace {

// The errno for a name the broker would refuse; 0 for a good one. Refused here, at once, rather
// than after the kernel was told the change succeeded.
int refusedNameErrno(const std::string& name) {
  if (name.size() > kMaximumNameBytes) return ENAMETOOLONG;
  if (!isStorableName(name)) return EILSEQ;
  return 0;
}

bool canHoldNewItems(const ReplicaItem& folder) {
  return folder.inode == kRootInode || (folder.remote.capabilities & capability::kAllowsWriting) != 0;
}

}  // namespace

void LocalChanges::create(std::uint64_t parent, const std::string& name, int flags, CreateDone done) {
  if (readOnly_) return done(std::unexpected(EROFS));
  if (const int refused = refusedNameErrno(name); refused != 0) return done(std::unexpected(refused));
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  reads_.ensureListed(parent, [this, parent, name, writer, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    auto folder = replica_.item(parent);
    if (!folder) return done(std::unexpected(ENOENT));
    if (!canHoldNewItems(*folder)) return done(std::unexpected(EACCES));
    const std::uint64_t settled = copies_.settledSaves();
    std::expected<int, int> fd = std::unexpected(EIO);
    std::optional<ReplicaItem> created;
    {
      // On record and open for writing at once: the sender must not find the new file between the
      // two and send it empty while it is being written.
      MutexLock lock(copies_.mutex());
      auto made = replica_.createLocal(parent, name, false);
      if (made) {
        created = std::move(*made);
        auto& work = copies_.entryLocked(created->inode);
        work.recorded = true;
        fd = cache_.openForWriting(created->inode, true, true);
        if (fd) {
          copies_.openedForWritingLocked(created->inode, *fd);
          if (writer) ++work.writers;
          copies_.openedLocked(created->inode);
        } else if (auto undone = replica_.removeLocal(created->inode); undone) {
          // The caller is told the file was not made (its working copy found no room, say), so it
          // is not: a local disk leaves no file behind a failed creat(2) either.
          copies_.forgetLocked(created->inode);
          created.reset();
        }
      } else {
        fd = std::unexpected(errnoFor(made.error()));
      }
    }
    if (!created) return done(std::unexpected(fd.error()));
    // Without its working copy (and not even undone) the new file is still on record, and is sent empty.
    upload_.changedHere(!fd || !writer);
    if (!fd) return done(std::unexpected(fd.error()));
    done(std::pair<NodeAttributes, int>(reads_.nodeAttributes(*created, settled), *fd));
  });
}

void LocalChanges::makeFolder(std::uint64_t parent, const std::string& name, EntryDone done) {
  if (readOnly_) return done(std::unexpected(EROFS));
  if (const int refused = refusedNameErrno(name); refused != 0) return done(std::unexpected(refused));
  reads_.ensureListed(parent, [this, parent, name, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    auto folder = replica_.item(parent);
    if (!folder) return done(std::unexpected(ENOENT));
    if (!canHoldNewItems(*folder)) return done(std::unexpected(EACCES));
    const std::uint64_t settled = copies_.settledSaves();
    auto created = replica_.createLocal(parent, name, true);
    if (!created) return done(std::unexpected(errnoFor(created.error())));
    upload_.changedHere(true);
    done(std::optional<NodeAttributes>(reads_.nodeAttributes(*created, settled)));
  });
}

void LocalChanges::remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) {
  if (readOnly_) return done(EROFS);
  reads_.ensureListed(parent, [this, parent, name, folder, done = std::move(done)](int error) mutable {
    if (error != 0) return done(error);
    auto item = replica_.child(parent, name);
    if (!item) return done(ENOENT);
    if (item->remote.folder != folder) return done(folder ? ENOTDIR : EISDIR);
    if ((item->remote.capabilities & capability::kAllowsDeleting) == 0) return done(EACCES);
    const std::uint64_t inode = item->inode;
    auto removeNow = [this, inode, done = std::move(done)](int listed) {
      if (listed != 0) return done(listed);
      if (!replica_.children(inode).empty()) return done(ENOTEMPTY);
      copies_.preserveSentBytes(inode, false);
      auto touched = replica_.removeLocal(inode);
      if (!touched) return done(errnoFor(touched.error()));
      {
        MutexLock lock(copies_.mutex());
        copies_.forgetLocked(inode);
      }
      copies_.dropStale(*touched);
      upload_.changedHere(true);
      if (replica_.lostCreationCount() > 0) sync_.request();
      done(0);
    };
    // Emptiness is known only for a listed folder.
    if (folder) return reads_.ensureListed(inode, std::move(removeNow));
    removeNow(0);
  });
}

void LocalChanges::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                           const std::string& newName, unsigned flags, ChangeDone done) {
  if (readOnly_) return done(EROFS);
  if ((flags & RENAME_EXCHANGE) != 0) return done(EINVAL);
  if (const int refused = refusedNameErrno(newName); refused != 0) return done(refused);
  reads_.ensureListedBoth(parent, newParent, [this, parent, name, newParent, newName, flags, done = std::move(done)](int error) mutable {
    if (error != 0) return done(error);
    // A folder about to be replaced must be listed to know whether it is empty.
    auto target = replica_.child(newParent, newName);
    if (target && target->remote.folder && !target->listed) {
      return reads_.ensureListed(target->inode, [this, parent, name, newParent, newName, flags, done = std::move(done)](int listed) mutable {
        if (listed != 0) return done(listed);
        renameListed(parent, name, newParent, newName, flags, std::move(done));
      });
    }
    renameListed(parent, name, newParent, newName, flags, std::move(done));
  });
}

void LocalChanges::renameListed(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                                 const std::string& newName, unsigned flags, ChangeDone done) {
  auto item = replica_.child(parent, name);
  if (!item) return done(ENOENT);
  auto folder = replica_.item(newParent);
  if (!folder) return done(ENOENT);
  if (!folder->remote.folder) return done(ENOTDIR);
  const auto caps = item->remote.capabilities;
  if (name != newName && (caps & capability::kAllowsRenaming) == 0) return done(EACCES);
  if (parent != newParent && ((caps & capability::kAllowsReparenting) == 0 || !canHoldNewItems(*folder))) {
    return done(EACCES);
  }
  bool keepTarget = false;
  std::uint64_t replaced = 0;
  if (auto target = replica_.child(newParent, newName); target && target->inode != item->inode) {
    replaced = target->inode;
    if ((flags & RENAME_NOREPLACE) != 0) return done(EEXIST);
    if (item->remote.folder && !target->remote.folder) return done(ENOTDIR);
    if (!item->remote.folder && target->remote.folder) return done(EISDIR);
    if (target->remote.folder && !replica_.children(target->inode).empty()) return done(ENOTEMPTY);
    if ((target->remote.capabilities & capability::kAllowsDeleting) == 0) return done(EACCES);
    copies_.preserveSentBytes(target->inode, false);
    MutexLock lock(copies_.mutex());
    copies_.forgetLocked(target->inode);
    // A file put in the place of another with bytes of its own at hand (an editor's safe save):
    // a new content of the replaced item, which keeps its identity.
    const bool local = copies_.localLocked(item->inode);
    // Read again under the lock: a creation answered since the row was read made its bytes the
    // row's materialised content instead of a working copy.
    const auto moved = replica_.item(item->inode);
    // Only an item the broker has already answered for keeps its identity: a replaced file whose
    // creation may still be under way is replaced outright (what that creation makes is deleted
    // when its answer comes), and the moved file keeps its own identity under the new name.
    keepTarget = moved && !moved->remote.folder && !target->remote.folder && (local || isMaterialised(*moved)) &&
                 !isLocalIdentifier(target->remote.identifier);
  }
  auto touched = replica_.renameLocal(item->inode, newParent, newName, keepTarget);
  if (!touched) return done(errnoFor(touched.error()));
  if (keepTarget) {
    copies_.hashTakenOverSends(item->inode, replaced);
    auto record = replica_.pendingFor(item->inode);
    MutexLock lock(copies_.mutex());
    if (auto* work = copies_.findLocked(item->inode)) {
      // A writer's copy was opened at a version of the moved file's own item; the row stands for
      // the target now, and its saves are made against the target's versions.
      work->base.reset();
    }
    if (record && (record->kinds & pending::kContent) != 0) {
      auto& work = copies_.entryLocked(item->inode);
      ++work.generation;
      work.recorded = true;
    }
  }
  copies_.dropStale(*touched);
  upload_.changedHere(true);
  if (replica_.lostCreationCount() > 0) sync_.request();
  done(0);
}

int LocalChanges::willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) {
  if (readOnly_) return EROFS;
  if (offset + length > kContentLimit) return EFBIG;
  MutexLock lock(copies_.mutex());
  copies_.prepareChangeLocked(inode);
  // An open file removed meanwhile takes bytes that go nowhere, as on any Linux file system.
  const bool recorded = replica_.item(inode).has_value();
  const int error = recorded ? copies_.recordChangeLocked(inode) : 0;
  if (error != 0) return error;
  ++copies_.entryLocked(inode).writesUnderWay;
  copies_.writeStartsLocked(inode, offset, recorded);
  return 0;
}

void LocalChanges::wrote(std::uint64_t inode, std::optional<std::string_view> bytes) { copies_.wrote(inode, bytes); }

std::expected<NodeAttributes, int> LocalChanges::resize(std::uint64_t inode, int fd, std::int64_t size) {
  if (readOnly_) return std::unexpected(EROFS);
  if (size < 0) return std::unexpected(EINVAL);
  if (size > kContentLimit) return std::unexpected(EFBIG);
  auto item = replica_.item(inode);
  if (!item) {
    // Removed while open: the handles' bytes change, and nothing goes to the broker.
    {
      MutexLock lock(copies_.mutex());
      const int orphan = copies_.orphanLocked(inode);
      const int own = fd >= 0 ? fd : orphan;
      if (orphan < 0 || own < 0) return std::unexpected(ENOENT);
      if (::ftruncate(own, size) != 0) return std::unexpected(errno);
    }
    return copies_.orphanAttributes(inode, !readOnly_);
  }
  if (item->remote.folder) return std::unexpected(EISDIR);
  if ((item->remote.capabilities & capability::kAllowsWriting) == 0) return std::unexpected(EACCES);
  {
    MutexLock lock(copies_.mutex());
    copies_.prepareChangeLocked(inode);
    const bool local = copies_.localLocked(inode);
    // Cutting a file the cache does not hold needs its bytes first; only emptying it does not.
    if (!local && !isMaterialised(*item) && size != 0) return std::unexpected(EIO);
    if (const int error = copies_.recordChangeLocked(inode); error != 0) return std::unexpected(error);
    int own = fd;
    if (own < 0) {
      auto opened = cache_.openForWriting(inode, true, false);
      if (!opened) return std::unexpected(opened.error());
      own = *opened;
    }
    const int cut = ::ftruncate(own, size);
    const int error = errno;
    // Emptied, a running hash starts afresh; the recorded change ended any other.
    if (cut == 0) copies_.openedForWritingLocked(inode, own);
    if (own != fd) ::close(own);
    if (cut != 0) return std::unexpected(error);
  }
  const std::uint64_t settled = copies_.settledSaves();
  auto updated = replica_.item(inode);
  if (!updated) return std::unexpected(ENOENT);
  return reads_.nodeAttributes(*updated, settled);
}

std::expected<NodeAttributes, int> LocalChanges::setMode(std::uint64_t inode, std::uint32_t mode) {
  if (readOnly_) return std::unexpected(EROFS);
  const std::uint64_t settled = copies_.settledSaves();
  auto item = replica_.item(inode);
  if (!item) return copies_.orphanAttributes(inode, !readOnly_);
  // What the mount shows without bits of its own needs no row change (tar sets it on every file).
  const std::uint32_t shown = item->mode.value_or(defaultPermissions(item->remote.folder));
  if (mode != shown) {
    if (auto set = replica_.setMode(inode, mode); !set) return std::unexpected(errnoFor(set.error()));
    item->mode = mode;
  }
  return reads_.nodeAttributes(*item, settled);
}

int LocalChanges::allocate(std::uint64_t inode, int fd, std::int64_t offset, std::int64_t length) {
  if (readOnly_) return EROFS;
  const std::int64_t end = offset + length;  // the kernel refuses a negative or overflowing range
  if (end > kContentLimit) return EFBIG;
  // The working copy's own fallocate grows it and never cuts it, whatever writes are under way; a
  // cache on a file system without it grows by a cut upwards instead.
  const auto grow = [&](int own) {
    if (::fallocate(own, 0, offset, length) == 0) return 0;
    if (errno != EOPNOTSUPP) return errno;
    struct stat st{};
    if (::fstat(own, &st) != 0) return errno;
    return st.st_size >= end || ::ftruncate(own, end) == 0 ? 0 : errno;
  };
  auto item = replica_.item(inode);
  if (!item) {
    // Removed while open: the handles' bytes change, and nothing goes to the broker.
    MutexLock lock(copies_.mutex());
    return fd >= 0 ? grow(fd) : ENOENT;
  }
  if (item->remote.folder) return EISDIR;
  if ((item->remote.capabilities & capability::kAllowsWriting) == 0) return EACCES;
  MutexLock lock(copies_.mutex());
  copies_.prepareChangeLocked(inode);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  // Nothing a program can see changes: no new bytes to send.
  if (st.st_size >= end) return 0;
  if (const int error = copies_.recordChangeLocked(inode); error != 0) return error;
  return grow(fd);
}

std::expected<NodeAttributes, int> LocalChanges::setTimes(std::uint64_t inode, const struct timespec (&times)[2]) {
  copies_.preserveSentBytes(inode, false);
  const std::uint64_t settled = copies_.settledSaves();
  auto item = replica_.item(inode);
  if (!item) {
    {
      MutexLock lock(copies_.mutex());
      const int orphan = copies_.orphanLocked(inode);
      if (orphan < 0) return std::unexpected(ENOENT);
      if (::futimens(orphan, times) != 0) return std::unexpected(errno);
    }
    return copies_.orphanAttributes(inode, !readOnly_);
  }
  {
    MutexLock lock(copies_.mutex());
    // Kept by the working copy, or by the cached copy of the content (see ReadSide::nodeAttributes).
    const bool kept = copies_.localLocked(inode) || (!item->remote.folder && isMaterialised(*item));
    if (kept && ::utimensat(AT_FDCWD, cache_.fileFor(inode).c_str(), times, 0) != 0) return std::unexpected(errno);
  }
  return reads_.nodeAttributes(*item, settled);
}

void LocalChanges::synced(std::uint64_t inode) {
  if (copies_.syncRequested(inode)) upload_.kick();
}

void LocalChanges::released(std::uint64_t inode, bool writer) {
  // The last writer closed the file: its content goes.
  const bool send = copies_.released(inode, writer);
  if (writer) upload_.changedHere(send);
  // A file kept because it was open may go now.
  reads_.evictIfNeeded();
}

}  // namespace korvane::daemon
