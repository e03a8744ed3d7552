/*
 * Presents a freedesktop trash folder in the root of the mount and passes what is not the trash's
 * own to drive_. Operations sort their inodes first: fixed numbers for the top folder, info/ and
 * expunged/, a range above them for info files, and the replica's row held in trash_ for files/.
 * An info file is served from a memory file in drafts_ or from text made out of the replica's
 * record. settleDraft turns the first into the second, and runs after a writer closes, after a
 * rename inside info/ and after an item moves into files/. mutex_ guards the drafts, the inode
 * maps and the last alias, and is not held during replica calls.
 */
#include "trash_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "clock.h"
#include "errno_map.h"
#include "file_names.h"
#include "log.h"

namespace korvane::daemon {

namespace {

constexpr std::uint32_t kPrivateFolder = 0700;  // as the trash layout asks for its folders
constexpr std::uint32_t kPrivateFile = 0600;

// A memory file has no path and lives as long as some descriptor of it is open, so a draft and the
// duplicates given to openers share one content.
int newMemoryFile() { return ::memfd_create("korvane-trash-info", MFD_CLOEXEC); }

// Reads from offset 0 with pread, because duplicated descriptors share one file position and a
// plain read would move it for a program that has the draft open. An error other than EINTR ends
// the loop like the end of the file, and the text read so far is returned.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// The stem of an info file's name: the name of the item in files/ it tells of.
std::optional<std::string> itemNameOf(const std::string& infoName) {
  // The size test uses <= so that a name made of the suffix alone, whose stem would be empty,
  // belongs to no item. "a.txt.trashinfo" gives "a.txt".
  if (infoName.size() <= kTrashInfoSuffix.size() || !infoName.ends_with(kTrashInfoSuffix)) return std::nullopt;
  return infoName.substr(0, infoName.size() - kTrashInfoSuffix.size());
}

}  // namespace

// The top name is fixed here: uid 1000 gives ".Trash-1000". The start time is kept because the
// trash's own folders have no record to take a modification time from.
TrashFolder::TrashFolder(MountedFileSystem& drive, Replica& replica, ReadSide& reads, LocalChanges& changes,
                         ChangeSync& sync, uid_t uid, bool readOnly)
    : drive_(drive),
      replica_(replica),
      reads_(reads),
      changes_(changes),
      sync_(sync),
      topName_(".Trash-" + std::to_string(uid)),
      readOnly_(readOnly),
      startedNs_(nowNs()) {}

TrashFolder::~TrashFolder() {
  MutexLock lock(mutex_);
  // drafts_ owns its descriptors, and openers got duplicates, so closing here leaves theirs open.
  for (auto& [name, fd] : drafts_) ::close(fd);
}

// Zero in trash_ means not known yet. Only a success is stored, so after a failure the next call
// asks the replica again. Code that reads trash_ directly takes zero to mean that no item of
// files/ can be named yet.
std::uint64_t TrashFolder::trashInode() {
  if (const std::uint64_t known = trash_.load(); known != 0) return known;
  auto made = replica_.trashFolder();
  if (!made) {
    log::warning("the trash's folder cannot be recorded in the replica: %s", made.error().describe().c_str());
    return 0;
  }
  trash_.store(*made);
  return *made;
}

// --- attributes ---

NodeAttributes TrashFolder::folderAttributes(std::uint64_t inode) const {
  NodeAttributes a;
  a.inode = inode;
  a.folder = true;
  a.writable = !readOnly_;
  a.modifiedNs = startedNs_;
  // A folder counts 2 links, its own name and its ".", plus one ".." for each subfolder: 2 + 3 = 5
  // for the top.
  a.links = inode == kTopInode ? 5 : 2;  // the top holds files/, info/ and expunged/
  a.mode = kPrivateFolder;
  return a;
}

// files/ is a row of the replica, so the drive fills in its attributes and only the mode is
// replaced. A row that cannot be had is EIO, not ENOENT, since the folder is part of the fixed
// layout.
std::expected<NodeAttributes, int> TrashFolder::filesAttributes() {
  const std::uint64_t inode = trashInode();
  if (inode == 0) return std::unexpected(EIO);
  auto a = drive_.attributes(inode);
  if (a) a->mode = kPrivateFolder;
  return a;
}

// Size and time of a draft come from its memory file, which programs write through their own
// descriptors; the Info of a draft carries a time of 0. Text made from a record is shown as 0400,
// in line with open(), which refuses writers for it.
NodeAttributes TrashFolder::infoAttributes(const Info& info) const {
  NodeAttributes a;
  a.inode = info.inode;
  a.writable = !readOnly_ && info.draft >= 0;
  a.mode = a.writable ? kPrivateFile : 0400;
  a.modifiedNs = info.modifiedNs;
  if (info.draft >= 0) {
    struct stat st{};
    if (::fstat(info.draft, &st) == 0) {
      a.size = st.st_size;
      a.modifiedNs = timeNs(st.st_mtim);
    }
  } else {
    a.size = static_cast<std::int64_t>(info.text.size());
  }
  return a;
}

std::expected<NodeAttributes, int> TrashFolder::attributes(std::uint64_t inode) {
  if (inode == kTopInode || inode == kInfoInode || inode == kExpungedInode) return folderAttributes(inode);
  if (isFiles(inode)) return filesAttributes();
  if (!isInfoFile(inode)) return drive_.attributes(inode);
  auto name = infoNameOf(inode);
  if (!name) return std::unexpected(ENOENT);
  auto info = infoNamed(*name);
  // Finding the name and finding the info file take the lock separately, and a rename between them
  // can give the name another inode. The comparison keeps the attributes of the new file from
  // being returned for the old inode.
  if (!info || info->inode != inode) return std::unexpected(ENOENT);
  return infoAttributes(*info);
}

// --- info files ---

std::uint64_t TrashFolder::infoInodeLocked(const std::string& name) {
  // infoInodes_ and infoNames_ are inverses of each other and must change together under the lock.
  // The 0 is a placeholder, replaced at once when the name is new. Numbers only count up from
  // kFirstInfoFileInode, so a name that was removed and comes back gets a new inode.
  auto [it, added] = infoInodes_.try_emplace(name, 0);
  if (added) {
    it->second = nextInfoInode_++;
    infoNames_[it->second] = name;
  }
  return it->second;
}

std::optional<std::string> TrashFolder::infoNameOf(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  auto it = infoNames_.find(inode);
  if (it == infoNames_.end()) return std::nullopt;
  return it->second;
}

// A draft comes before the record of an item with the same name, so a program reads back what it
// wrote even while the item already exists. The returned Info only borrows the draft's descriptor
// and must not close it.
std::optional<TrashFolder::Info> TrashFolder::infoNamed(const std::string& name) {
  {
    MutexLock lock(mutex_);
    if (auto draft = drafts_.find(name); draft != drafts_.end()) {
      return Info{.inode = infoInodeLocked(name), .draft = draft->second, .text = {}, .modifiedNs = 0};
    }
  }
  // A draft may have any name, such as that of a temporary file, but from here on only a name with
  // the suffix can stand for an item.
  const auto itemName = itemNameOf(name);
  const std::uint64_t files = trash_.load();
  if (!itemName || files == 0) return std::nullopt;
  auto item = replica_.child(files, *itemName);
  if (!item) return std::nullopt;
  // The result has two layers: the call may fail, or succeed without a recorded place. Both lead
  // to the default below.
  auto recorded = replica_.trashPlace(item->inode);
  // Trashed elsewhere (or its record lost): the broker's trash does not say where it was, and the
  // top folder is the one place that surely exists to restore it to, under its own name.
  const TrashPlace place = recorded && *recorded ? **recorded
                                                 : TrashPlace{escapeTrashPath(item->name), trashDate(item->changedNs)};
  MutexLock lock(mutex_);
  return Info{.inode = infoInodeLocked(name), .draft = -1, .text = trashInfoText(place), .modifiedNs = item->changedNs};
}

// Without the listing, an item the replica has not learned of yet would look missing, and its info
// file would be answered as absent.
void TrashFolder::withFilesListed(std::function<void(int)> then) {
  const std::uint64_t files = trashInode();
  if (files == 0) return then(EIO);
  reads_.ensureListed(files, std::move(then));
}

// Settles only if the name has the suffix, the item is in files/ and the text parses; otherwise
// the draft stays for a later call. This makes the order of the two steps irrelevant: with the
// info file written first, the item's rename settles it, and with the item moved first, the
// closing of the info file does.
void TrashFolder::settleDraft(const std::string& name) {
  const auto itemName = itemNameOf(name);
  const std::uint64_t files = trash_.load();
  if (!itemName || files == 0) return;
  int fd = -1;
  {
    MutexLock lock(mutex_);
    auto it = drafts_.find(name);
    if (it == drafts_.end()) return;
    // The descriptor is only noted here, so that reading the text and writing the record happen
    // without the lock. It is compared again below before the draft is dropped.
    fd = it->second;
  }
  auto item = replica_.child(files, *itemName);
  if (!item) return;
  auto place = parseTrashInfo(readAll(fd));
  if (!place) return;
  if (auto set = replica_.setTrashPlace(item->inode, *place); !set) {
    // The draft stays and says it for this run.
    log::warning("where %s was before it was trashed cannot be recorded: %s", itemName->c_str(),
                 set.error().describe().c_str());
    return;
  }
  Touched touched;
  {
    MutexLock lock(mutex_);
    auto it = drafts_.find(name);
    if (it == drafts_.end() || it->second != fd) return;  // replaced meanwhile: the newer one counts
    ::close(fd);
    // Only the draft goes. The name keeps its inode, so a kernel that holds the inode now reaches
    // the text made from the record.
    drafts_.erase(it);
    touched.inodes.push_back(infoInodeLocked(name));
  }
  // Its text is now made from the record: the kernel asks for its size again.
  sync_.post(std::move(touched));
}

// Removing a draft drops its memory file and its inode but touches no record. If an item of that
// name is in files/, its info file shows again from the record, under a new inode.
int TrashFolder::removeInfo(const std::string& name) {
  {
    MutexLock lock(mutex_);
    if (auto draft = drafts_.find(name); draft != drafts_.end()) {
      ::close(draft->second);
      drafts_.erase(draft);
      if (auto inode = infoInodes_.find(name); inode != infoInodes_.end()) {
        infoNames_.erase(inode->second);
        infoInodes_.erase(inode);
      }
      return 0;
    }
  }
  const auto itemName = itemNameOf(name);
  const std::uint64_t files = trash_.load();
  if (!itemName || files == 0) return ENOENT;
  // findChild tells a failed query from a missing row: the outer failure is EIO, the empty inner
  // value ENOENT.
  auto item = replica_.findChild(files, *itemName);
  if (!item) return EIO;
  if (!*item) return ENOENT;
  // The item stays in the trash; where it was is forgotten, and its info file tells the default.
  if (auto forgot = replica_.forgetTrashPlace((*item)->inode); !forgot) return errnoFor(forgot.error());
  MutexLock lock(mutex_);
  // The inode is dropped although the item still has an info file: the next lookup gives a new
  // number, so the removed file and the one with the default place are not mistaken for each
  // other.
  if (auto inode = infoInodes_.find(name); inode != infoInodes_.end()) {
    infoNames_.erase(inode->second);
    infoInodes_.erase(inode);
  }
  return 0;
}

// Moves a draft to another name in info/, which is how a text written to a temporary file gets its
// final name. The target may be another draft, which is closed, or an item's info file, whose
// record the moved draft then replaces once it settles.
void TrashFolder::renameInfo(const std::string& name, const std::string& newName, unsigned flags, ChangeDone done) {
  withFilesListed([this, name, newName, flags, done = std::move(done)](int error) {
    if (error != 0) return done(error);
    // Renaming a file to itself succeeds without a change, but only if the file exists.
    if (name == newName) return done(infoNamed(name) ? 0 : ENOENT);
    const bool targetExists = infoNamed(newName).has_value();
    if (targetExists && (flags & RENAME_NOREPLACE) != 0) return done(EEXIST);
    {
      MutexLock lock(mutex_);
      auto draft = drafts_.find(name);
      // An item's own info file is not moved: it is made from the item's record.
      if (draft == drafts_.end()) return done(infoInodes_.contains(name) || itemNameOf(name) ? EPERM : ENOENT);
      const int fd = draft->second;
      drafts_.erase(draft);
      if (auto replaced = drafts_.find(newName); replaced != drafts_.end()) {
        ::close(replaced->second);
        // The entry of the target is reused for the moved descriptor, its old one having just been
        // closed.
        replaced->second = fd;
      } else {
        drafts_.emplace(newName, fd);
      }
      // The inode goes with the draft; the name it replaces is forgotten by the kernel.
      const std::uint64_t inode = infoInodeLocked(name);
      infoInodes_.erase(name);
      // The target's old inode must leave infoNames_ before infoInodes_ is overwritten, or it
      // would still lead to the new file. With x at inode 20 renamed over y at inode 21, what
      // remains is y -> 20 and 20 -> y; 21 leads nowhere.
      if (auto old = infoInodes_.find(newName); old != infoInodes_.end()) infoNames_.erase(old->second);
      infoInodes_[newName] = inode;
      infoNames_[inode] = newName;
    }
    // Called after the block above has released mutex_, which settleDraft takes itself, and before
    // done, so the record is tried before the program hears of success.
    settleDraft(newName);
    done(0);
  });
}

// --- the root: a broker folder named like the trash ---

std::optional<std::pair<std::string, std::uint64_t>> TrashFolder::shadowed() const {
  auto row = replica_.child(kRootInode, topName_);
  if (!row) return std::nullopt;
  std::string alias = disambiguatedName(topName_, row->remote.identifier, 0);
  MutexLock lock(mutex_);
  // Remembered for alsoTouched, which can then name the alias without asking the replica, even
  // when the folder's row has gone.
  lastAlias_ = alias;
  return std::pair(std::move(alias), row->inode);
}

// Turns the alias of a shadowed folder back into the name the drive knows it by. The callers deal
// with topName_ itself beforehand, since in the root that name means the trash.
std::string TrashFolder::inRoot(const std::string& name) const {
  // The prefix test spares other names a replica query. It relies on the alias beginning with
  // topName_.
  if (name == topName_ || !name.starts_with(topName_)) return name;
  auto folder = shadowed();
  // If the root has a real child with exactly the alias's name, that child wins.
  if (!folder || folder->first != name || replica_.child(kRootInode, name)) return name;
  return topName_;
}

std::vector<std::pair<std::uint64_t, std::string>> TrashFolder::alsoTouched(const Touched& touched) const {
  std::vector<std::pair<std::uint64_t, std::string>> also;
  const std::uint64_t files = trash_.load();
  for (const auto& [parent, name] : touched.entries) {
    // A change of "a.txt" in files/ also changes "a.txt.trashinfo" in info/, because the latter's
    // existence and text follow from the item.
    if (files != 0 && parent == files) also.emplace_back(kInfoInode, name + std::string(kTrashInfoSuffix));
    if (parent == kRootInode && name == topName_) {
      MutexLock lock(mutex_);
      if (!lastAlias_.empty()) also.emplace_back(kRootInode, lastAlias_);
    }
  }
  return also;
}

// --- reads ---

void TrashFolder::lookup(std::uint64_t parent, const std::string& name, EntryDone done) {
  if (parent == kRootInode) {
    if (name == topName_) return done(std::optional<NodeAttributes>(folderAttributes(kTopInode)));
    return drive_.lookup(parent, inRoot(name), std::move(done));
  }
  if (parent == kTopInode) {
    if (name == "info") return done(std::optional<NodeAttributes>(folderAttributes(kInfoInode)));
    if (name == "expunged") return done(std::optional<NodeAttributes>(folderAttributes(kExpungedInode)));
    // An empty optional means there is no such entry; the error branch is kept for failures.
    if (name != "files") return done(std::optional<NodeAttributes>());
    auto files = filesAttributes();
    if (!files) return done(std::unexpected(files.error()));
    return done(std::optional<NodeAttributes>(*files));
  }
  if (parent == kExpungedInode) return done(std::optional<NodeAttributes>());
  if (parent == kInfoInode) {
    return withFilesListed([this, name, done = std::move(done)](int error) {
      if (error != 0) return done(std::unexpected(error));
      auto info = infoNamed(name);
      if (!info) return done(std::optional<NodeAttributes>());
      done(std::optional<NodeAttributes>(infoAttributes(*info)));
    });
  }
  if (isInfoFile(parent)) return done(std::unexpected(ENOTDIR));
  drive_.lookup(parent, name, std::move(done));
}

void TrashFolder::list(std::uint64_t folder, ListDone done) {
  if (folder == kTopInode) {
    // Asked for first, so that a replica failure fails the whole listing instead of leaving files/
    // out of it.
    auto files = filesAttributes();
    if (!files) return done(std::unexpected(files.error()));
    return done(std::vector<DirectoryEntry>{{"expunged", folderAttributes(kExpungedInode)},
                                            {"files", *files},
                                            {"info", folderAttributes(kInfoInode)}});
  }
  if (folder == kExpungedInode) return done(std::vector<DirectoryEntry>{});
  if (folder == kInfoInode) {
    return withFilesListed([this, done = std::move(done)](int error) {
      if (error != 0) return done(std::unexpected(error));
      auto items = replica_.listChildren(trash_.load());
      if (!items) return done(std::unexpected(EIO));
      // A set, because an item and a draft can share a name while the draft is unsettled, and the
      // entry must appear once.
      std::set<std::string> names;
      for (const auto& item : *items) {
        std::string name = item.name + std::string(kTrashInfoSuffix);
        // An item's name can fit the limit and exceed it with the suffix added. Such an item is
        // listed in files/ but not here.
        if (name.size() <= kMaximumNameBytes) names.insert(std::move(name));
      }
      {
        MutexLock lock(mutex_);
        // Only the names are copied under the lock, as infoNamed below takes it again for each
        // one. A name that has vanished by then is skipped.
        for (const auto& [name, fd] : drafts_) names.insert(name);
      }
      std::vector<DirectoryEntry> entries;
      for (const auto& name : names) {
        if (auto info = infoNamed(name)) entries.push_back({name, infoAttributes(*info)});
      }
      done(std::move(entries));
    });
  }
  if (isInfoFile(folder)) return done(std::unexpected(ENOTDIR));
  if (folder != kRootInode) return drive_.list(folder, std::move(done));
  drive_.list(folder, [this, done = std::move(done)](std::expected<std::vector<DirectoryEntry>, int> entries) {
    if (entries) {
      for (auto& entry : *entries) {
        if (entry.name != topName_) continue;
        // Only the shown name changes, not the inode, so what is opened or listed below the folder
        // goes to the drive as usual.
        if (auto named = shadowed()) entry.name = named->first;
      }
    }
    done(std::move(entries));
  });
}

void TrashFolder::open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) {
  if (inode == kTopInode || inode == kInfoInode || inode == kExpungedInode) return request->failWith(EISDIR);
  if (!isInfoFile(inode)) return drive_.open(inode, std::move(request));
  auto name = infoNameOf(inode);
  auto info = name ? infoNamed(*name) : std::nullopt;
  if (!info || info->inode != inode) return request->failWith(ENOENT);
  const int flags = request->flags();
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  int fd = -1;
  if (info->draft >= 0) {
    if (writer && (flags & O_TRUNC) != 0 && ::ftruncate(info->draft, 0) != 0) return request->failWith(errno);
    // The opener gets a duplicate it can close without ending the draft. What it writes lands in
    // the same memory file, where settleDraft reads it.
    fd = ::fcntl(info->draft, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return request->failWith(errno);
  } else {
    if (writer) return request->failWith(EACCES);
    // A reader of a recorded info file gets its own copy, filled at open, so a later change of the
    // record does not alter what it is reading.
    fd = newMemoryFile();
    if (fd < 0) return request->failWith(errno);
    if (::pwrite(fd, info->text.data(), info->text.size(), 0) != static_cast<ssize_t>(info->text.size())) {
      const int error = errno != 0 ? errno : EIO;
      ::close(fd);
      return request->failWith(error);
    }
  }
  request->succeed(fd, false);
}

// A draft is settled when a writer is done with it; while the text is being written it may be
// incomplete. Readers change nothing.
void TrashFolder::released(std::uint64_t inode, bool writer) {
  if (!isInfoFile(inode)) return drive_.released(inode, writer);
  if (!writer) return;
  if (auto name = infoNameOf(inode)) settleDraft(*name);
}

// --- changes ---

void TrashFolder::create(std::uint64_t parent, const std::string& name, int flags, CreateDone done) {
  if (parent == kRootInode && name == topName_) return done(std::unexpected(EEXIST));
  if (parent == kTopInode || parent == kExpungedInode) return done(std::unexpected(EPERM));
  if (isInfoFile(parent)) return done(std::unexpected(ENOTDIR));
  if (parent != kInfoInode) return drive_.create(parent, parent == kRootInode ? inRoot(name) : name, flags, std::move(done));
  if (readOnly_) return done(std::unexpected(EROFS));
  if (name.size() > kMaximumNameBytes) return done(std::unexpected(ENAMETOOLONG));
  withFilesListed([this, name, done = std::move(done)](int error) {
    if (error != 0) return done(std::unexpected(error));
    // This also refuses the info file of an item already in files/. Its text can be replaced only
    // by renaming a draft over it.
    if (infoNamed(name)) return done(std::unexpected(EEXIST));
    const int draft = newMemoryFile();
    if (draft < 0) return done(std::unexpected(errno));
    // Two descriptors of one memory file: the first stays in drafts_, the second goes to the
    // program that creates the file.
    const int fd = ::fcntl(draft, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      const int failed = errno;
      ::close(draft);
      return done(std::unexpected(failed));
    }
    Info info;
    {
      MutexLock lock(mutex_);
      // The name is tested again because another thread may have created it since infoNamed let go
      // of the lock. Nothing is in the maps yet, so closing both descriptors undoes everything.
      if (drafts_.size() >= kDraftCount || drafts_.contains(name)) {
        ::close(draft);
        ::close(fd);
        return done(std::unexpected(drafts_.contains(name) ? EEXIST : ENOSPC));
      }
      drafts_.emplace(name, draft);
      info = Info{.inode = infoInodeLocked(name), .draft = draft, .text = {}, .modifiedNs = 0};
    }
    done(std::pair<NodeAttributes, int>(infoAttributes(info), fd));
  });
}

void TrashFolder::makeFolder(std::uint64_t parent, const std::string& name, EntryDone done) {
  if (parent == kRootInode && name == topName_) return done(std::unexpected(EEXIST));
  if (parent == kTopInode) {
    const bool fixed = name == "files" || name == "info" || name == "expunged";
    // The three fixed names exist already; any other folder is refused because the layout has no
    // place for it.
    return done(std::unexpected(fixed ? EEXIST : EPERM));
  }
  if (parent == kInfoInode || parent == kExpungedInode) return done(std::unexpected(EPERM));
  if (isInfoFile(parent)) return done(std::unexpected(ENOTDIR));
  drive_.makeFolder(parent, parent == kRootInode ? inRoot(name) : name, std::move(done));
}

void TrashFolder::makeSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                              const std::string& linkTarget, std::uint64_t rdev, EntryDone done) {
  if (parent == kRootInode && name == topName_) return done(std::unexpected(EEXIST));
  if (isInfoFile(parent)) return done(std::unexpected(ENOTDIR));
  // The trash's own folders hold only what the trash layout has.
  if (isOwn(parent)) return done(std::unexpected(EPERM));
  drive_.makeSpecial(parent, parent == kRootInode ? inRoot(name) : name, fileType, linkTarget, rdev, std::move(done));
}

void TrashFolder::link(std::uint64_t inode, std::uint64_t newParent, const std::string& newName, EntryDone done) {
  if (newParent == kRootInode && newName == topName_) return done(std::unexpected(EEXIST));
  if (isInfoFile(newParent)) return done(std::unexpected(ENOTDIR));
  // isOwn covers the fixed folders and the info files but not files/, whose inode is a row of the
  // replica. Links there are for the drive to answer.
  if (isOwn(inode) || isOwn(newParent)) return done(std::unexpected(EPERM));
  drive_.link(inode, newParent, newParent == kRootInode ? inRoot(newName) : newName, std::move(done));
}

std::expected<std::string, int> TrashFolder::readLink(std::uint64_t inode) {
  if (isOwn(inode)) return std::unexpected(EINVAL);
  return drive_.readLink(inode);
}

void TrashFolder::remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) {
  if (parent == kRootInode && name == topName_) return done(folder ? EBUSY : EISDIR);
  if (parent == kTopInode) {
    const bool fixed = name == "files" || name == "info" || name == "expunged";
    // For the fixed folders, rmdir gets EBUSY and unlink EISDIR, as for a folder in use; other
    // names do not exist here.
    return done(!fixed ? ENOENT : folder ? EBUSY : EISDIR);
  }
  if (parent == kExpungedInode) return done(ENOENT);
  if (isInfoFile(parent)) return done(ENOTDIR);
  if (parent != kInfoInode) return drive_.remove(parent, parent == kRootInode ? inRoot(name) : name, folder, std::move(done));
  if (readOnly_) return done(EROFS);
  if (folder) return done(ENOTDIR);
  withFilesListed([this, name, done = std::move(done)](int error) {
    if (error != 0) return done(error);
    done(removeInfo(name));
  });
}

// The checks run from the fixed places to the ordinary ones, so the drive sees only renames
// between folders of its own. A rename out of files/ is among these and reaches it as a plain
// move.
void TrashFolder::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                         const std::string& newName, unsigned flags, ChangeDone done) {
  if (isInfoFile(parent) || isInfoFile(newParent)) return done(ENOTDIR);
  // The trash's own folders stay where they are, and nothing takes their places.
  if ((parent == kRootInode && name == topName_) || parent == kTopInode) return done(EBUSY);
  if ((newParent == kRootInode && newName == topName_) || newParent == kTopInode) return done(EBUSY);
  if (parent == kExpungedInode) return done(ENOENT);
  if (parent == kInfoInode || newParent == kInfoInode) {
    // EXDEV tells a program that a rename cannot do this; tools such as mv then copy and delete
    // instead.
    if (parent != newParent) return done(EXDEV);
    if (readOnly_) return done(EROFS);
    if ((flags & RENAME_EXCHANGE) != 0) return done(EINVAL);
    return renameInfo(name, newName, flags, std::move(done));
  }
  // The kernel knows files/ only from a lookup in the top folder, which made its row.
  const std::uint64_t files = trash_.load();
  if (newParent == kExpungedInode) {
    // Emptying the trash: what goes there from files/ is deleted, and nothing of it is left.
    if (files == 0 || parent != files) return done(EXDEV);
    return changes_.removeTree(parent, name, std::move(done));
  }
  const std::string from = parent == kRootInode ? inRoot(name) : name;
  if (newParent != files || files == 0) return drive_.rename(parent, from, newParent, newName, flags, std::move(done));
  // Into the trash: a move on the broker; the info file written for it becomes its record.
  drive_.rename(parent, from, newParent, newName, flags, [this, newName, done = std::move(done)](int error) {
    // The info file was usually written before this move, when its item was not there to settle
    // on, so it is tried again now. A failure to settle does not fail the move, and the draft
    // stays.
    if (error == 0) settleDraft(newName + std::string(kTrashInfoSuffix));
    done(error);
  });
}

int TrashFolder::willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) {
  if (!isInfoFile(inode)) return drive_.willWrite(inode, offset, length);
  if (readOnly_) return EROFS;
  // The end of the write is what counts, against 65536 bytes: 536 bytes at offset 65000 just fit,
  // 600 bytes there give EFBIG.
  return offset + length > kDraftLimit ? EFBIG : 0;
}

void TrashFolder::wrote(std::uint64_t inode, std::optional<std::string_view> bytes) {
  // Nothing is noted for a draft, as settleDraft reads the whole memory file when the writer
  // closes.
  if (!isInfoFile(inode)) drive_.wrote(inode, bytes);
}

std::expected<NodeAttributes, int> TrashFolder::resize(std::uint64_t inode, int fd, std::int64_t size) {
  if (isFiles(inode) || inode == kTopInode || inode == kInfoInode || inode == kExpungedInode) {
    return std::unexpected(EISDIR);
  }
  if (!isInfoFile(inode)) return drive_.resize(inode, fd, size);
  if (readOnly_) return std::unexpected(EROFS);
  if (size < 0) return std::unexpected(EINVAL);
  if (size > kDraftLimit) return std::unexpected(EFBIG);
  auto name = infoNameOf(inode);
  auto info = name ? infoNamed(*name) : std::nullopt;
  if (!info || info->inode != inode) return std::unexpected(ENOENT);
  if (info->draft < 0) return std::unexpected(EACCES);
  // With no open descriptor given, the draft's own is used; both lead to the same memory file. The
  // attributes returned next are read from it and so show the new size.
  if (::ftruncate(fd >= 0 ? fd : info->draft, size) != 0) return std::unexpected(errno);
  return infoAttributes(*info);
}

std::expected<NodeAttributes, int> TrashFolder::setMode(std::uint64_t inode, std::uint32_t mode) {
  // The trash keeps the modes its layout asks for.
  if (isOwn(inode) || isFiles(inode)) return attributes(inode);
  return drive_.setMode(inode, mode);
}

int TrashFolder::allocate(std::uint64_t inode, int fd, std::int64_t offset, std::int64_t length) {
  if (!isInfoFile(inode)) return drive_.allocate(inode, fd, offset, length);
  if (readOnly_) return EROFS;
  if (offset + length > kDraftLimit) return EFBIG;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  // Allocation may only grow a file, while ftruncate would also shrink it. For a draft of 100
  // bytes, a request ending at 50 returns here, and one ending at 300 extends it with zeros.
  if (st.st_size >= offset + length) return 0;
  return ::ftruncate(fd, offset + length) == 0 ? 0 : errno;
}

std::expected<NodeAttributes, int> TrashFolder::setTimes(std::uint64_t inode, const struct timespec (&times)[2]) {
  // As with modes, setting times succeeds without effect, so that copying tools which restore
  // times carry on.
  if (isOwn(inode) || isFiles(inode)) return attributes(inode);
  return drive_.setTimes(inode, times);
}

int TrashFolder::synced(std::uint64_t inode) {
  // Drafts live in memory until their item is there: nothing to make durable.
  if (isOwn(inode)) return 0;
  return drive_.synced(inode);
}

std::expected<std::string, int> TrashFolder::extendedAttribute(std::uint64_t inode, const std::string& name) {
  // ENODATA says that the attribute is not set, which agrees with the empty list of names below;
  // setting one is refused as unsupported.
  if (isOwn(inode)) return std::unexpected(ENODATA);
  return drive_.extendedAttribute(inode, name);
}

std::expected<std::vector<std::string>, int> TrashFolder::extendedAttributeNames(std::uint64_t inode) {
  if (isOwn(inode)) return std::vector<std::string>{};
  return drive_.extendedAttributeNames(inode);
}

int TrashFolder::setExtendedAttribute(std::uint64_t inode, const std::string& name,
                                      const std::optional<std::string>& value) {
  if (isOwn(inode)) return ENOTSUP;
  return drive_.setExtendedAttribute(inode, name, value);
}

}  // namespace korvane::daemon
