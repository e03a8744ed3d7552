#include "local_changes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clock.h"
#include "errno_map.h"
#include "keeping.h"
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
    auto folder = replica_.find(parent);
    if (!folder) return done(std::unexpected(EIO));
    if (!*folder) return done(std::unexpected(ENOENT));
    if (!canHoldNewItems(**folder)) return done(std::unexpected(EACCES));
    const std::uint64_t settled = copies_.settledSaves();
    const auto backup = takeBackup(parent, name);
    auto [created, fd] = copies_.create(parent, name, writer);
    if (backup) upload_.rewriteBegun();
    if (!created) return done(std::unexpected(fd.error()));
    // An editor writes the file anew after renaming it to its backup: the new file is a save of
    // the item, and the backup stays here.
    if (fd && backup && copies_.takeOverFromBackup(created->inode, backup->was, backup->generation)) {
      if (auto heir = replica_.item(created->inode)) created = std::move(heir);
      Touched touched;
      touched.inodes = {backup->inode, created->inode};
      sync_.applied(std::move(touched), ChangeSync::kKernelKnows);
    }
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
    auto folder = replica_.find(parent);
    if (!folder) return done(std::unexpected(EIO));
    if (!*folder) return done(std::unexpected(ENOENT));
    if (!canHoldNewItems(**folder)) return done(std::unexpected(EACCES));
    const std::uint64_t settled = copies_.settledSaves();
    auto created = replica_.createLocal(parent, name, true);
    if (!created) return done(std::unexpected(errnoFor(created.error())));
    upload_.changedHere(true);
    done(std::optional<NodeAttributes>(reads_.nodeAttributes(*created, settled)));
  });
}

void LocalChanges::makeSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                               const std::string& linkTarget, std::uint64_t rdev, EntryDone done) {
  if (readOnly_) return done(std::unexpected(EROFS));
  if (const int refused = refusedNameErrno(name); refused != 0) return done(std::unexpected(refused));
  reads_.ensureListed(parent, [this, parent, name, fileType, linkTarget, rdev, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    auto folder = replica_.find(parent);
    if (!folder) return done(std::unexpected(EIO));
    if (!*folder) return done(std::unexpected(ENOENT));
    if (!canHoldNewItems(**folder)) return done(std::unexpected(EACCES));
    if (fileType != S_IFLNK && (*folder)->localOnly == LocalOnly::kNo) return done(std::unexpected(EPERM));
    const std::uint64_t settled = copies_.settledSaves();
    auto created = replica_.createSpecial(parent, name, fileType, linkTarget, rdev);
    if (!created) return done(std::unexpected(errnoFor(created.error())));
    done(std::optional<NodeAttributes>(reads_.nodeAttributes(*created, settled)));
  });
}

void LocalChanges::link(std::uint64_t inode, std::uint64_t newParent, const std::string& newName, EntryDone done) {
  if (readOnly_) return done(std::unexpected(EROFS));
  if (const int refused = refusedNameErrno(newName); refused != 0) return done(std::unexpected(refused));
  reads_.ensureListed(newParent, [this, inode, newParent, newName, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    auto item = replica_.find(inode);
    auto folder = replica_.find(newParent);
    if (!item || !folder) return done(std::unexpected(EIO));
    if (!*item || !*folder) return done(std::unexpected(ENOENT));
    if ((*item)->remote.folder) return done(std::unexpected(EPERM));
    auto home = replica_.find((*item)->parent);
    if (!home) return done(std::unexpected(EIO));
    // A file with several names already is one of a local-only folder's, wherever its first name is.
    const bool inLocalFolder = (*home && (*home)->localOnly != LocalOnly::kNo) ||
                               ((*item)->names > 1 && (*item)->localOnly != LocalOnly::kNo);
    if (!inLocalFolder || (*folder)->localOnly == LocalOnly::kNo) return done(std::unexpected(EPERM));
    if (auto added = replica_.addName(inode, newParent, newName); !added) {
      return done(std::unexpected(errnoFor(added.error())));
    }
    const std::uint64_t settled = copies_.settledSaves();
    auto now = replica_.find(inode);
    if (!now || !*now) return done(std::unexpected(EIO));
    done(std::optional<NodeAttributes>(reads_.nodeAttributes(**now, settled)));
  });
}

void LocalChanges::adoptNowSent(std::uint64_t top) {
  for (const auto& row : replica_.subtree(top)) {
    if (row.remote.folder || row.localOnly != LocalOnly::kNo || !isLocalIdentifier(row.remote.identifier)) continue;
    if (auto record = replica_.pendingFor(row.inode); record && (record->kinds & pending::kCreate) != 0) {
      copies_.adoptRecorded(row.inode);
    }
  }
}

int LocalChanges::markLocalOnly(std::uint64_t folder, const std::optional<std::string>& value) {
  if (readOnly_) return EROFS;
  const bool mark = value && (*value == "1" || *value == kRemoveFromCloud);
  if (value && !mark && *value != "0") return EINVAL;
  auto touched = replica_.markLocalOnly(folder, mark, value && *value == kRemoveFromCloud);
  if (!touched) return errnoFor(touched.error());
  if (!mark) adoptNowSent(folder);
  sync_.applied(std::move(*touched), ChangeSync::kKernelKnows);
  upload_.changedHere(true);
  return 0;
}

void LocalChanges::remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) {
  if (readOnly_) return done(EROFS);
  reads_.ensureListed(parent, [this, parent, name, folder, done = std::move(done)](int error) mutable {
    if (error != 0) return done(error);
    auto found = replica_.findChild(parent, name);
    if (!found) return done(EIO);
    if (!*found) return done(ENOENT);
    const ReplicaItem* item = &**found;
    if (item->remote.folder != folder) return done(folder ? ENOTDIR : EISDIR);
    if ((item->remote.capabilities & capability::kAllowsDeleting) == 0) return done(EACCES);
    const std::uint64_t inode = item->inode;
    if (item->names > 1) {
      // One name of a file that has others: the file stays.
      auto touched = replica_.removeName(parent, name);
      if (!touched) return done(errnoFor(touched.error()));
      adoptNowSent(inode);
      sync_.applied(std::move(*touched), ChangeSync::kKernelKnows);
      upload_.changedHere(true);
      return done(0);
    }
    auto removeEmpty = [this, inode, done = std::move(done)](int listed) {
      if (listed != 0) return done(listed);
      // Children that cannot be read may be there: the folder is not removed with them.
      auto children = replica_.listChildren(inode);
      if (!children) return done(EIO);
      if (!children->empty()) return done(ENOTEMPTY);
      done(removeNow(inode));
    };
    // Emptiness is known only for a listed folder.
    if (folder) return reads_.ensureListed(inode, std::move(removeEmpty));
    removeEmpty(0);
  });
}

void LocalChanges::removeTree(std::uint64_t parent, const std::string& name, ChangeDone done) {
  if (readOnly_) return done(EROFS);
  reads_.ensureListed(parent, [this, parent, name, done = std::move(done)](int error) {
    if (error != 0) return done(error);
    auto found = replica_.findChild(parent, name);
    if (!found) return done(EIO);
    if (!*found) return done(ENOENT);
    if (((*found)->remote.capabilities & capability::kAllowsDeleting) == 0) return done(EACCES);
    done(removeNow((*found)->inode));
  });
}

int LocalChanges::removeNow(std::uint64_t inode) {
  // What is below a folder goes with it: the working copies of those rows too.
  const auto below = replica_.subtree(inode);
  for (const auto& each : below) copies_.preserveSentBytes(each.inode, false);
  auto touched = replica_.removeLocal(inode);
  if (!touched) return errnoFor(touched.error());
  for (const auto& each : below) copies_.forget(each.inode);
  sync_.applied(std::move(*touched), ChangeSync::kKernelKnows);
  upload_.changedHere(true);
  // A count that cannot be read may be of lost creations as well: the round looks.
  if (auto lost = replica_.lostCreationCount(); !lost || *lost > 0) sync_.request();
  return 0;
}

void LocalChanges::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                           const std::string& newName, unsigned flags, ChangeDone done) {
  if (readOnly_) return done(EROFS);
  if ((flags & RENAME_EXCHANGE) != 0) return done(EINVAL);
  if (const int refused = refusedNameErrno(newName); refused != 0) return done(refused);
  reads_.ensureListedBoth(parent, newParent, [this, parent, name, newParent, newName, flags, done = std::move(done)](int error) mutable {
    if (error != 0) return done(error);
    // A folder about to be replaced must be listed to know whether it is empty.
    auto found = replica_.findChild(newParent, newName);
    if (!found) return done(EIO);
    const auto& target = *found;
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
  auto foundItem = replica_.findChild(parent, name);
  auto foundFolder = replica_.find(newParent);
  auto foundTarget = replica_.findChild(newParent, newName);
  // What cannot be read is not taken for absent: nothing is moved over what may be there.
  if (!foundItem || !foundFolder || !foundTarget) return done(EIO);
  auto& item = *foundItem;
  auto& folder = *foundFolder;
  if (!item) return done(ENOENT);
  if (!folder) return done(ENOENT);
  if (!folder->remote.folder) return done(ENOTDIR);
  if (item->furtherName) {
    // A further name of a file with hard links: only names change, all of them on this device.
    if (const auto& target = *foundTarget; target && target->remote.folder) return done(EISDIR);
    if ((flags & RENAME_NOREPLACE) != 0 && *foundTarget) return done(EEXIST);
    auto touched = replica_.renameName(parent, name, newParent, newName);
    if (!touched) return done(errnoFor(touched.error()));
    if (const auto& target = *foundTarget; target && target->inode != item->inode) adoptNowSent(target->inode);
    touched->entries.emplace_back(newParent, newName);
    sync_.applied(std::move(*touched), ChangeSync::kKernelKnows);
    return done(0);
  }
  // An item that stops being on the broker by the move is kept here alone: only once all of it
  // is here. mv(1) copies it instead, which fetches what is missing.
  auto local = replica_.becomesLocalOnly(item->inode, newParent, newName);
  if (!local) return done(EIO);
  if (*local) {
    auto here = replica_.allHere(item->inode);
    if (!here) return done(EIO);
    if (!*here) return done(EXDEV);
  }
  const auto caps = item->remote.capabilities;
  if (name != newName && (caps & capability::kAllowsRenaming) == 0) return done(EACCES);
  if (parent != newParent && ((caps & capability::kAllowsReparenting) == 0 || !canHoldNewItems(*folder))) {
    return done(EACCES);
  }
  // A file renamed to its backup name, in its folder, from the place the broker has it: an editor's
  // save may follow. The backup is kept here (see isScratchName).
  const bool backup = *local && parent == newParent && newName == backupName(name) && !item->remote.folder &&
                      !isLocalIdentifier(item->remote.identifier) && [&] {
                        const auto record = replica_.pendingFor(item->inode);
                        return !record || (record->kinds & (pending::kCreate | pending::kMove | pending::kDelete)) == 0;
                      }();
  bool keepTarget = false;
  std::uint64_t replaced = 0;
  if (const auto& target = *foundTarget; target && target->inode != item->inode) {
    replaced = target->inode;
    if ((flags & RENAME_NOREPLACE) != 0) return done(EEXIST);
    if (item->remote.folder && !target->remote.folder) return done(ENOTDIR);
    if (!item->remote.folder && target->remote.folder) return done(EISDIR);
    if (target->remote.folder) {
      auto children = replica_.listChildren(target->inode);
      if (!children) return done(EIO);
      if (!children->empty()) return done(ENOTEMPTY);
    }
    if ((target->remote.capabilities & capability::kAllowsDeleting) == 0) return done(EACCES);
    copies_.preserveSentBytes(target->inode, false);
    // A file put in the place of another with bytes of its own at hand (an editor's safe save):
    // a new content of the replaced item, which keeps its identity.
    const bool ownBytes = copies_.replacedBy(target->inode, item->inode);
    // Only an item the broker has already answered for keeps its identity: a replaced file whose
    // creation may still be under way is replaced outright (what that creation makes is deleted
    // when its answer comes), and the moved file keeps its own identity under the new name.
    // Files with several names, and anything that stays on this device by the move (a backup made
    // over an older one, say), take over no identity (see Replica::renameLocal).
    keepTarget = ownBytes && !item->remote.folder && !target->remote.folder &&
                 !isLocalIdentifier(target->remote.identifier) && item->names == 1 && target->names == 1 && !*local;
  }
  // Held before the rename is on record: a sender looking in between would send it at once.
  if (backup) upload_.holdForRewrite();
  auto touched = replica_.renameLocal(item->inode, newParent, newName, keepTarget);
  if (!touched) {
    if (backup) upload_.rewriteBegun();
    return done(errnoFor(touched.error()));
  }
  if (item->localOnly != LocalOnly::kNo && !keepTarget) adoptNowSent(item->inode);
  if (replaced != 0 && (*foundTarget)->names > 1) adoptNowSent(replaced);
  if (keepTarget) copies_.tookOver(item->inode, replaced);
  if (backup) rememberBackup(parent, name, *item);
  // The moved item's new name: what it brings into a pinned folder is kept there.
  touched->entries.emplace_back(newParent, newName);
  sync_.applied(std::move(*touched), ChangeSync::kKernelKnows);
  upload_.changedHere(true);
  if (auto lost = replica_.lostCreationCount(); !lost || *lost > 0) sync_.request();
  done(0);
}

void LocalChanges::rememberBackup(std::uint64_t parent, const std::string& name, const ReplicaItem& was) {
  const auto deletion = replica_.deletionOf(was.remote.identifier);
  if (!deletion) return;
  const std::int64_t now = nowNs();
  {
    MutexLock lock(mutex_);
    std::erase_if(backups_, [&](const auto& each) { return now - each.second.renamedNs >= kRewriteWithinNs; });
    backups_[{parent, name}] = Backup{was.inode, was, deletion->generation, now};
  }
}

std::optional<LocalChanges::Backup> LocalChanges::takeBackup(std::uint64_t parent, const std::string& name) {
  MutexLock lock(mutex_);
  auto it = backups_.find({parent, name});
  if (it == backups_.end()) return std::nullopt;
  const Backup backup = it->second;
  backups_.erase(it);
  if (nowNs() - backup.renamedNs >= kRewriteWithinNs) return std::nullopt;
  return backup;
}

int LocalChanges::willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) {
  if (readOnly_) return EROFS;
  if (offset + length > kContentLimit) return EFBIG;
  return copies_.willWrite(inode, offset);
}

void LocalChanges::wrote(std::uint64_t inode, std::optional<std::string_view> bytes) { copies_.wrote(inode, bytes); }

std::expected<NodeAttributes, int> LocalChanges::resize(std::uint64_t inode, int fd, std::int64_t size) {
  if (readOnly_) return std::unexpected(EROFS);
  if (size < 0) return std::unexpected(EINVAL);
  if (size > kContentLimit) return std::unexpected(EFBIG);
  auto item = replica_.item(inode);
  if (!item) {
    // Removed while open: the handles' bytes change, and nothing goes to the broker.
    const int error = copies_.changeOrphan(inode, fd, [size](int own) { return ::ftruncate(own, size) == 0 ? 0 : errno; });
    if (error != 0) return std::unexpected(error);
    return copies_.orphanAttributes(inode, !readOnly_);
  }
  if (item->remote.folder) return std::unexpected(EISDIR);
  if ((item->remote.capabilities & capability::kAllowsWriting) == 0) return std::unexpected(EACCES);
  if (const int error = copies_.cut(inode, fd, size, isMaterialised(*item)); error != 0) return std::unexpected(error);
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
  // Removed while open: the handles' bytes change, and nothing goes to the broker.
  if (!item) return fd >= 0 ? copies_.changeOrphan(inode, fd, grow) : ENOENT;
  if (item->remote.folder) return EISDIR;
  if ((item->remote.capabilities & capability::kAllowsWriting) == 0) return EACCES;
  return copies_.grow(inode, fd, end, [&] { return grow(fd); });
}

std::expected<NodeAttributes, int> LocalChanges::setTimes(std::uint64_t inode, const struct timespec (&times)[2]) {
  copies_.preserveSentBytes(inode, false);
  const std::uint64_t settled = copies_.settledSaves();
  auto item = replica_.item(inode);
  if (item && (item->fileType != 0 || item->remote.folder)) {
    // A link, a pipe or a folder has no cached file to keep its time: the replica keeps it (a
    // folder's until its entries change, as on any file system).
    const struct timespec& modified = times[1];
    if (modified.tv_nsec != UTIME_OMIT) {
      item->changedNs = modified.tv_nsec == UTIME_NOW ? nowNs()
                                                       : static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 +
                                                             modified.tv_nsec;
      if (auto set = replica_.setLocalTime(inode, item->changedNs); !set) return std::unexpected(errnoFor(set.error()));
    }
    return reads_.nodeAttributes(*item, settled);
  }
  if (!item) {
    const int error = copies_.changeOrphan(inode, -1, [&](int orphan) { return ::futimens(orphan, times) == 0 ? 0 : errno; });
    if (error != 0) return std::unexpected(error);
    return copies_.orphanAttributes(inode, !readOnly_);
  }
  // Kept by the working copy, or by the row and the cached copy of the content (see
  // ReadSide::nodeAttributes).
  const bool cached = isMaterialised(*item);
  if (const int error = copies_.setTimes(inode, times, cached); error != 0) return std::unexpected(error);
  if (auto updated = replica_.item(inode)) return reads_.nodeAttributes(*updated, settled);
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
