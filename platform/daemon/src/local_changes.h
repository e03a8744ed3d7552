// LocalChanges: what a program changes through the mount -- create, mkdir, unlink, rmdir,
// rename, write, truncate, times, fsync and the last close -- turned into replica rows and pending
// records before the kernel hears of the change's success, and handed to the upload to send: new
// content once the last writer closes the file (or on fsync), folders, moves and deletions at once.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "change_sync.h"
#include "clock.h"
#include "content_cache.h"
#include "fuse_mount.h"
#include "read_side.h"
#include "replica.h"
#include "thread_safety.h"
#include "upload.h"
#include "working_copies.h"

namespace korvane::daemon {

// The largest content the broker takes; a write past it fails with EFBIG.
inline constexpr std::int64_t kContentLimit = 524'288'000;

class LocalChanges {
 public:
  using EntryDone = MountedFileSystem::EntryDone;
  using CreateDone = MountedFileSystem::CreateDone;
  using ChangeDone = MountedFileSystem::ChangeDone;

  // A `readOnly` domain refuses every change with EROFS.
  // The cache is reached through the working copies, which change its files under their lock.
  LocalChanges(Replica& replica, const ContentCache& /*cache*/, WorkingCopies& copies, ReadSide& reads, Upload& upload,
               ChangeSync& sync, bool readOnly)
      : replica_(replica),
        copies_(copies),
        reads_(reads),
        upload_(upload),
        sync_(sync),
        readOnly_(readOnly) {}
  LocalChanges(const LocalChanges&) = delete;
  LocalChanges& operator=(const LocalChanges&) = delete;

  void create(std::uint64_t parent, const std::string& name, int flags, CreateDone done);
  void makeFolder(std::uint64_t parent, const std::string& name, EntryDone done);
  // A symbolic link anywhere, a pipe, socket or device only in a local-only folder (EPERM
  // elsewhere, as on a file system that cannot hold them): kept on this device only.
  void makeSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                   const std::string& linkTarget, std::uint64_t rdev, EntryDone done);
  // A hard link: only of an item in a local-only folder, into a local-only folder (EPERM otherwise).
  void link(std::uint64_t inode, std::uint64_t newParent, const std::string& newName, EntryDone done);
  // Marks the folder local-only or takes the mark (see Replica::markLocalOnly): `value` of the
  // attribute user.korvane.local-only, nullopt for its removal. 0 or an errno.
  int markLocalOnly(std::uint64_t folder, const std::optional<std::string>& value);
  void remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done);
  // Removes the item `name` of `parent` with everything below it, listed or not: one deletion on
  // the broker (as emptying the trash does it).
  void removeTree(std::uint64_t parent, const std::string& name, ChangeDone done);
  void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName,
              unsigned flags, ChangeDone done);
  // A write of `length` bytes at `offset` may go ahead (0) or fails with the errno; wrote()
  // follows once its bytes are in the file.
  int willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length);
  void wrote(std::uint64_t inode, std::optional<std::string_view> bytes);
  std::expected<NodeAttributes, int> resize(std::uint64_t inode, int fd, std::int64_t size);
  // chmod(2): kept in the replica only (the broker keeps no modes); a file removed while still open
  // has no row to keep them in and shows the usual bits.
  std::expected<NodeAttributes, int> setMode(std::uint64_t inode, std::uint32_t mode);
  // fallocate(2) without flags: the file grows to at least offset + length, with zeros. A drive
  // reserves no space, so a range inside the file changes nothing; 0 or an errno.
  int allocate(std::uint64_t inode, int fd, std::int64_t offset, std::int64_t length);
  std::expected<NodeAttributes, int> setTimes(std::uint64_t inode, const struct timespec (&times)[2]);
  // An fsync made the file's bytes durable (see DiskFlush): one asked for while writers hold the
  // file is sent now.
  void synced(std::uint64_t inode);
  // A handle was closed; the last writer's close sends the file's new bytes.
  void released(std::uint64_t inode, bool writer);

  // The name an editor gives the file it is about to write anew (vim's and emacs's default
  // backup): `name` followed by a tilde.
  static std::string backupName(const std::string& name) { return name + "~"; }

 private:
  // A file of the broker's renamed to its backup name in its folder: the backup stays on this
  // device (a scratch name), and the broker's item waits as a deletion that the file an editor
  // writes under the old name at once takes over (see Replica::takeOverFromBackup). Kept a moment
  // only, in memory.
  struct Backup {
    std::uint64_t inode = 0;
    ReplicaItem was;              // the row as it was before the rename
    std::int64_t generation = 0;  // of the deletion on record after the rename
    std::int64_t renamedNs = 0;
  };
  // How long after the rename the new file may come.
  static constexpr std::int64_t kRewriteWithinNs = 2 * kSecondNs;

  void rememberBackup(std::uint64_t parent, const std::string& name, const ReplicaItem& was) EXCLUDES(mutex_);
  std::optional<Backup> takeBackup(std::uint64_t parent, const std::string& name) EXCLUDES(mutex_);
  // Files at and below `top` that stopped being local-only just now: their working copies are
  // their content until sent, as those of files written here.
  void adoptNowSent(std::uint64_t top);
  // Removes the listed item, a folder with everything below it (the caller has checked that
  // this is allowed); 0 or an errno.
  int removeNow(std::uint64_t inode);
  void renameListed(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                    const std::string& newName, unsigned flags, ChangeDone done);

  Replica& replica_;
  WorkingCopies& copies_;
  ReadSide& reads_;
  Upload& upload_;
  ChangeSync& sync_;
  const bool readOnly_;
  Mutex mutex_;  // a leaf: nothing else is called while it is held
  std::map<std::pair<std::uint64_t, std::string>, Backup> backups_ GUARDED_BY(mutex_);  // by old place
};

}  // namespace korvane::daemon
