// TrashFolder: the desktop trash in the mount -- <root>/.Trash-$uid/ in the freedesktop trash
// layout, over the broker's trash -- in front of the rest of the mount's file system.
//
//   .Trash-$uid/           found by its name but never listed in the root, as a snapshot folder
//                          is: programs that trash (GLib's gio, GNOME Files' trash backend) look
//                          it up by name, while tree walks (backups, find, du, comparisons with
//                          the broker) do not count the trash as part of the drive
//     files/               the broker's trash: the replica's row of it (Replica::trashFolder). A
//                          rename into it is a move into the broker's trash, a rename out of it a
//                          move back; what is removed there is deleted on the broker
//     info/NAME.trashinfo  one for each item of files/: where it was, as recorded when it was
//                          trashed here (Replica::trashPlace), else the top folder and its name
//     expunged/            always empty: what is renamed into it from files/ is deleted on the
//                          broker with everything below it, as emptying the trash asks
//
// A trashing program writes the info file before it renames the item into files/ (a creation with
// O_EXCL, then the text through a temporary file renamed over it): until the item is there, an
// info file is a draft held in memory, and the rename makes the draft's text the item's record.
// Nothing below .Trash-$uid is ever sent as an ordinary folder.
//
// A folder of the broker named .Trash-$uid in the root (left by a client that sent its trash as
// a folder) is shown under a disambiguated name instead, so that nothing is lost or mistaken for
// the trash.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "change_sync.h"
#include "fuse_mount.h"
#include "local_changes.h"
#include "read_side.h"
#include "replica.h"
#include "thread_safety.h"
#include "trash_info.h"

namespace korvane::daemon {

class TrashFolder final : public MountedFileSystem {
 public:
  // Inodes of the folders and info files, far above any row id of the replica.
  static constexpr std::uint64_t kTopInode = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kInfoInode = kTopInode + 1;
  static constexpr std::uint64_t kExpungedInode = kTopInode + 2;
  static constexpr std::uint64_t kFirstInfoFileInode = kTopInode + 16;
  // What a draft may hold and how many there may be: info files are a few lines each.
  static constexpr std::int64_t kDraftLimit = 64 * 1024;
  static constexpr std::size_t kDraftCount = 1024;

  // `drive` answers everything that is not the trash's own; `uid` is the mounting user's.
  TrashFolder(MountedFileSystem& drive, Replica& replica, ReadSide& reads, LocalChanges& changes, ChangeSync& sync,
              uid_t uid, bool readOnly);
  ~TrashFolder() override;
  TrashFolder(const TrashFolder&) = delete;
  TrashFolder& operator=(const TrashFolder&) = delete;

  // ".Trash-" and the uid.
  const std::string& topName() const { return topName_; }
  // The names the kernel may hold that a change of `touched` changes as well: the info files of
  // what changed in files/, and the disambiguated name of a broker folder named like the trash.
  std::vector<std::pair<std::uint64_t, std::string>> alsoTouched(const Touched& touched) const EXCLUDES(mutex_);

  // --- MountedFileSystem ---
  void lookup(std::uint64_t parent, const std::string& name, EntryDone done) override;
  std::expected<NodeAttributes, int> attributes(std::uint64_t inode) override;
  void list(std::uint64_t folder, ListDone done) override;
  void open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) override;
  void released(std::uint64_t inode, bool writer) override;
  void create(std::uint64_t parent, const std::string& name, int flags, CreateDone done) override;
  void makeFolder(std::uint64_t parent, const std::string& name, EntryDone done) override;
  void makeSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                   const std::string& linkTarget, std::uint64_t rdev, EntryDone done) override;
  void link(std::uint64_t inode, std::uint64_t newParent, const std::string& newName, EntryDone done) override;
  std::expected<std::string, int> readLink(std::uint64_t inode) override;
  // The drive's own repetitions of changes from elsewhere (see echoes.h) are the drive's to answer.
  std::optional<EchoAnswer> echo(const EchoRequest& request) override { return drive_.echo(request); }
  void remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) override;
  void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName,
              unsigned flags, ChangeDone done) override;
  int willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) override;
  void wrote(std::uint64_t inode, std::optional<std::string_view> bytes) override;
  std::expected<NodeAttributes, int> resize(std::uint64_t inode, int fd, std::int64_t size) override;
  std::expected<NodeAttributes, int> setMode(std::uint64_t inode, std::uint32_t mode) override;
  int allocate(std::uint64_t inode, int fd, std::int64_t offset, std::int64_t length) override;
  std::expected<NodeAttributes, int> setTimes(std::uint64_t inode, const struct timespec (&times)[2]) override;
  int synced(std::uint64_t inode) override;
  int folderSynced(std::uint64_t folder) override { return drive_.folderSynced(folder); }
  std::expected<struct statvfs, int> statistics() override { return drive_.statistics(); }
  std::expected<std::string, int> extendedAttribute(std::uint64_t inode, const std::string& name) override;
  std::expected<std::vector<std::string>, int> extendedAttributeNames(std::uint64_t inode) override;
  int setExtendedAttribute(std::uint64_t inode, const std::string& name,
                           const std::optional<std::string>& value) override;

 private:
  // An info file as it is now: a draft, or the record (or the default) of an item in files/.
  struct Info {
    std::uint64_t inode = 0;
    int draft = -1;     // the draft's memory file, owned by drafts_
    std::string text;   // not a draft: the text
    std::int64_t modifiedNs = 0;
  };

  static bool isInfoFile(std::uint64_t inode) { return inode >= kFirstInfoFileInode; }
  static bool isOwn(std::uint64_t inode) { return inode >= kTopInode; }
  // The row of the broker's trash (made on first use); 0 when the replica cannot give it.
  std::uint64_t trashInode();
  bool isFiles(std::uint64_t inode) const { return inode != 0 && inode == trash_.load(); }
  NodeAttributes folderAttributes(std::uint64_t inode) const;
  std::expected<NodeAttributes, int> filesAttributes();
  NodeAttributes infoAttributes(const Info& info) const;
  // The broker's folder at (root, topName) and the name it is shown under, when there is one.
  std::optional<std::pair<std::string, std::uint64_t>> shadowed() const EXCLUDES(mutex_);
  // The name `name` of the root stands for, once a shadowed folder's name is taken into account.
  std::string inRoot(const std::string& name) const EXCLUDES(mutex_);

  // REQUIRES files/ listed (see withFilesListed).
  std::optional<Info> infoNamed(const std::string& name) EXCLUDES(mutex_);
  std::uint64_t infoInodeLocked(const std::string& name) REQUIRES(mutex_);
  std::optional<std::string> infoNameOf(std::uint64_t inode) const EXCLUDES(mutex_);
  // Calls `then` with 0 once files/ is listed, or with an errno.
  void withFilesListed(std::function<void(int)> then);
  // A draft changed: once it says where an item of files/ named like it was, it becomes that
  // item's record.
  void settleDraft(const std::string& name) EXCLUDES(mutex_);
  void renameInfo(const std::string& name, const std::string& newName, unsigned flags, ChangeDone done)
      EXCLUDES(mutex_);
  int removeInfo(const std::string& name) EXCLUDES(mutex_);

  MountedFileSystem& drive_;
  Replica& replica_;
  ReadSide& reads_;
  LocalChanges& changes_;
  ChangeSync& sync_;
  const std::string topName_;
  const bool readOnly_;
  const std::int64_t startedNs_;
  std::atomic<std::uint64_t> trash_{0};

  mutable Mutex mutex_;
  std::map<std::string, int> drafts_ GUARDED_BY(mutex_);  // info/ name -> memory file
  // Info files' inodes, stable while their names stand (a draft's moves with it).
  std::map<std::string, std::uint64_t> infoInodes_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::string> infoNames_ GUARDED_BY(mutex_);
  std::uint64_t nextInfoInode_ GUARDED_BY(mutex_) = kFirstInfoFileInode;
  mutable std::string lastAlias_ GUARDED_BY(mutex_);
};

}  // namespace korvane::daemon
