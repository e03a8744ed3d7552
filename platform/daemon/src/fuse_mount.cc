#define FUSE_USE_VERSION 35
#include "fuse_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "file_names.h"
#include "fuse_device.h"
#include "thread_safety.h"

namespace korvane::daemon {

namespace {

// Every change the kernel may have cached is invalidated explicitly, so the kernel may keep what
// it learnt for long.
constexpr double kCacheSeconds = 3600.0;

constexpr unsigned kLargestWrite = 1U << 20;

struct stat statOf(const NodeAttributes& a) {
  struct stat st{};
  st.st_ino = a.inode;
  auto permissions = static_cast<mode_t>(a.mode.value_or(defaultPermissions(a.folder)));
  if (!a.writable) permissions &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  st.st_mode = (a.folder ? S_IFDIR : S_IFREG) | permissions;
  st.st_nlink = a.links;
  // The daemon's own ids, which never change: asked once, not in every reply.
  static const uid_t owner = ::getuid();
  static const gid_t group = ::getgid();
  st.st_uid = owner;
  st.st_gid = group;
  st.st_size = a.size;
  // The size programs pick their buffers by (cp, stdio): a write of that size is one request of the
  // largest the kernel sends (see doInit), not eight of 128 KiB.
  st.st_blksize = kLargestWrite;
  st.st_blocks = (a.size + 511) / 512;
  timespec t{};
  t.tv_sec = static_cast<time_t>(a.modifiedNs / 1'000'000'000);
  t.tv_nsec = static_cast<long>(a.modifiedNs % 1'000'000'000);
  st.st_mtim = t;
  st.st_ctim = t;
  st.st_atim = t;
  return st;
}

fuse_entry_param entryOf(const NodeAttributes& a) {
  fuse_entry_param e{};
  e.ino = a.inode;
  e.generation = 1;
  e.attr = statOf(a);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  return e;
}

struct DirectoryHandle {
  std::uint64_t inode = 0;
  std::vector<DirectoryEntry> entries;
};

}  // namespace

struct FuseMount::State {
  MountedFileSystem& fs;
  fuse_session* session = nullptr;

  // Open requests that may still be interrupted, by a token: the interrupt callback gets only the
  // token, never a pointer that a concurrent answer could free.
  Mutex opens_mutex;
  std::uint64_t next_token GUARDED_BY(opens_mutex) = 1;
  std::map<std::uint64_t, std::weak_ptr<OpenRequest>> opens GUARDED_BY(opens_mutex);

  FuseDevice device;
  // The session's userdata.
  FuseSessionData session_data{.device = &device, .operations = this};

  explicit State(MountedFileSystem& f) : fs(f) {}
};

namespace {

FuseMount::State& stateOf(fuse_req_t req) {
  return *static_cast<FuseMount::State*>(static_cast<FuseSessionData*>(fuse_req_userdata(req))->operations);
}

class PendingOpen final : public OpenRequest {
 public:
  PendingOpen(FuseMount::State& state, fuse_req_t req, const fuse_file_info& fi) : state_(state), req_(req), fi_(fi) {}

  int flags() const override { return fi_.flags; }

  void setToken(std::uint64_t token) { token_ = token; }

  void succeed(int fd, bool keepCache) override {
    if (answered_.exchange(true)) {
      ::close(fd);
      return;
    }
    forget();
    fi_.fh = static_cast<std::uint64_t>(fd);
    fi_.keep_cache = keepCache ? 1 : 0;
    // A failed reply means the kernel gave up on the request: nobody will release the handle.
    if (fuse_reply_open(req_, &fi_) != 0) ::close(fd);
  }

  void failWith(int error) override {
    if (answered_.exchange(true)) return;
    forget();
    fuse_reply_err(req_, error);
  }

  void onInterrupt(std::function<void()> handler) EXCLUDES(mutex_) override {
    {
      MutexLock lock(mutex_);
      if (!interrupted_) {
        handler_ = std::move(handler);
        return;
      }
    }
    handler();
  }

  void interrupt() EXCLUDES(mutex_) {
    if (answered_.exchange(true)) return;
    fuse_reply_err(req_, EINTR);
    std::function<void()> handler;
    {
      MutexLock lock(mutex_);
      interrupted_ = true;
      handler.swap(handler_);
    }
    if (handler) handler();
  }

 private:
  void forget() EXCLUDES(state_.opens_mutex) {
    MutexLock lock(state_.opens_mutex);
    state_.opens.erase(token_);
  }

  FuseMount::State& state_;
  fuse_req_t req_;
  fuse_file_info fi_;
  std::uint64_t token_ = 0;
  std::atomic<bool> answered_{false};
  Mutex mutex_;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  std::function<void()> handler_ GUARDED_BY(mutex_);
};

void onInterrupted(fuse_req_t req, void* data) {
  auto& state = stateOf(req);
  const auto token = reinterpret_cast<std::uintptr_t>(data);
  std::shared_ptr<OpenRequest> open;
  {
    MutexLock lock(state.opens_mutex);
    auto it = state.opens.find(token);
    if (it != state.opens.end()) open = it->second.lock();
  }
  if (open) static_cast<PendingOpen&>(*open).interrupt();
}

void doInit(void*, fuse_conn_info* conn) {
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  // Every change of an item reaches the kernel as an explicit invalidation: no need to check the
  // attributes before each read of cached pages.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // Writes of up to 1 MiB per request rather than 128 KiB: a quarter of the round trips for a large
  // file (the library asks the kernel for the pages this needs).
  conn->max_write = kLargestWrite;
}

// A name component longer than any file system here holds, refused before it is looked at.
bool tooLong(fuse_req_t req, const char* name) {
  if (std::strlen(name) <= kMaximumNameBytes) return false;
  fuse_reply_err(req, ENAMETOOLONG);
  return true;
}

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  stateOf(req).fs.lookup(parent, name, [req](std::expected<std::optional<NodeAttributes>, int> found) {
    if (!found) {
      fuse_reply_err(req, found.error());
    } else if (!*found) {
      fuse_entry_param negative{};
      negative.entry_timeout = kCacheSeconds;
      fuse_reply_entry(req, &negative);
    } else {
      const fuse_entry_param e = entryOf(**found);
      fuse_reply_entry(req, &e);
    }
  });
}

// Inode numbers are replica row ids that stay valid while the item lives: nothing to count.
void doForget(fuse_req_t req, fuse_ino_t, std::uint64_t) { fuse_reply_none(req); }
void doForgetMulti(fuse_req_t req, std::size_t, fuse_forget_data*) { fuse_reply_none(req); }

void doGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto attributes = stateOf(req).fs.attributes(ino);
  if (!attributes) {
    fuse_reply_err(req, attributes.error());
    return;
  }
  const struct stat st = statOf(*attributes);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void doOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_file_info copy = *fi;
  stateOf(req).fs.list(ino, [req, ino, copy](std::expected<std::vector<DirectoryEntry>, int> entries) mutable {
    if (!entries) {
      fuse_reply_err(req, entries.error());
      return;
    }
    auto* handle = new DirectoryHandle{ino, std::move(*entries)};
    copy.fh = reinterpret_cast<std::uintptr_t>(handle);
    copy.cache_readdir = 0;
    if (fuse_reply_open(req, &copy) != 0) delete handle;
  });
}

void readDirectory(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  const auto total = static_cast<off_t>(handle->entries.size() + 2);
  for (off_t index = offset; index < total; ++index) {
    std::string name;
    NodeAttributes attributes;
    if (index == 0 || index == 1) {
      name = index == 0 ? "." : "..";
      attributes.inode = handle->inode;
      attributes.folder = true;
    } else {
      const auto& entry = handle->entries[static_cast<std::size_t>(index - 2)];
      name = entry.name;
      attributes = entry.attributes;
    }
    std::size_t needed = 0;
    if (plus) {
      fuse_entry_param e = entryOf(attributes);
      if (index < 2) e.ino = 0;  // no lookup reference for "." and ".."
      needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e, index + 1);
    } else {
      const struct stat st = statOf(attributes);
      needed = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, index + 1);
    }
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void doReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  readDirectory(req, size, offset, fi, false);
}

void doReaddirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  readDirectory(req, size, offset, fi, true);
}

void doReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirectoryHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void doOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& state = stateOf(req);
  auto open = std::make_shared<PendingOpen>(state, req, *fi);
  std::uint64_t token = 0;
  {
    MutexLock lock(state.opens_mutex);
    token = state.next_token++;
    state.opens.emplace(token, open);
  }
  open->setToken(token);
  // Registered before the file system can answer: after an answer the request may be gone.
  fuse_req_interrupt_func(req, onInterrupted, reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
  state.fs.open(ino, open);
}

// Reads from the cached file into a buffer each request thread keeps for its lifetime, so that
// large reads cost neither an allocation nor fresh pages per request.
void doRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  ssize_t got = -1;
  do {
    got = ::pread(static_cast<int>(fi->fh), buffer.data(), size, offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  auto& state = stateOf(req);
  fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(got));
  // A read that ends short tells the kernel where the file ends, and it takes that over the size it
  // holds. A handle opened before the file changed reads the version it opened, which may end
  // sooner: the kernel is told to ask for the attributes again, or it would show the new version
  // cut to the old length for as long as it keeps them. (Either order of the two is safe: the
  // kernel ignores a length told by a read that began before the attributes were invalidated.)
  if (static_cast<std::size_t>(got) < size) {
    auto now = state.fs.attributes(ino);
    if (now && now->size != offset + got) fuse_lowlevel_notify_inval_inode(state.session, ino, -1, 0);
  }
}

bool isWriter(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) != O_RDONLY; }

void doRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  stateOf(req).fs.released(ino, isWriter(fi));
  fuse_reply_err(req, 0);
}

void replyEntry(fuse_req_t req, std::expected<std::optional<NodeAttributes>, int> made) {
  if (!made) {
    fuse_reply_err(req, made.error());
  } else if (!*made) {
    fuse_reply_err(req, EIO);
  } else {
    const fuse_entry_param e = entryOf(**made);
    fuse_reply_entry(req, &e);
  }
}

// The mode a new item was made with (the umask taken off by the kernel), kept when it is not what
// the mount shows anyway. An item made stays made if its bits cannot be kept.
NodeAttributes withCreatedMode(fuse_req_t req, const NodeAttributes& made, mode_t mode) {
  const std::uint32_t bits = mode & 0777;
  if (bits == defaultPermissions(made.folder)) return made;
  auto kept = stateOf(req).fs.setMode(made.inode, bits);
  return kept ? *kept : made;
}

void doCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  if (tooLong(req, name)) return;
  fuse_file_info copy = *fi;
  stateOf(req).fs.create(parent, name, fi->flags, [req, copy, mode](std::expected<std::pair<NodeAttributes, int>, int> made) mutable {
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    const fuse_entry_param e = entryOf(withCreatedMode(req, made->first, mode));
    copy.fh = static_cast<std::uint64_t>(made->second);
    // A failed reply means the kernel gave up on the request: nobody will release the handle.
    if (fuse_reply_create(req, &e, &copy) != 0) ::close(made->second);
  });
}

void doMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (tooLong(req, name)) return;
  stateOf(req).fs.makeFolder(parent, name, [req, mode](std::expected<std::optional<NodeAttributes>, int> made) {
    if (made && *made) made = withCreatedMode(req, **made, mode);
    replyEntry(req, std::move(made));
  });
}

void doUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  stateOf(req).fs.remove(parent, name, false, [req](int error) { fuse_reply_err(req, error); });
}

void doRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  stateOf(req).fs.remove(parent, name, true, [req](int error) { fuse_reply_err(req, error); });
}

void doRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
  if (tooLong(req, name) || tooLong(req, newName)) return;
  stateOf(req).fs.rename(parent, name, newParent, newName, flags, [req](int error) { fuse_reply_err(req, error); });
}

// The drive holds files and folders only: device nodes, pipes, sockets, symbolic and hard links
// are refused as link(2) and symlink(2) name it for a file system that cannot hold them.
// mknod(2) of a regular file makes an empty file, as creat(2) would.
void doMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (tooLong(req, name)) return;
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  auto& fs = stateOf(req).fs;
  fs.create(parent, name, O_WRONLY | O_CREAT | O_EXCL, [req, &fs, mode](std::expected<std::pair<NodeAttributes, int>, int> made) {
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    ::close(made->second);
    fs.released(made->first.inode, true);
    const fuse_entry_param e = entryOf(withCreatedMode(req, made->first, mode));
    fuse_reply_entry(req, &e);
  });
}

void doSymlink(fuse_req_t req, const char*, fuse_ino_t, const char* name) {
  if (!tooLong(req, name)) fuse_reply_err(req, EPERM);
}

void doLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char* name) {
  if (!tooLong(req, name)) fuse_reply_err(req, EPERM);
}

void doWrite(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  off_t at = offset;
  if ((fi->flags & O_APPEND) != 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
    at = st.st_size;
  }
  auto& fs = stateOf(req).fs;
  if (const int refused = fs.willWrite(ino, at, static_cast<std::int64_t>(size)); refused != 0) {
    fuse_reply_err(req, refused);
    return;
  }
  std::size_t done = 0;
  int error = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  fs.wrote(ino, error == 0 ? std::optional<std::string_view>(std::string_view(data, done)) : std::nullopt);
  if (done == 0 && error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_write(req, done);
}

// The times a setattr asks for, as utimensat(2) takes them.
struct RequestedTimes {
  bool any = false;
  struct timespec times[2]{};
};

RequestedTimes requestedTimes(const struct stat& attr, int toSet) {
  auto timeOf = [toSet](int given, int now, const struct timespec& value) {
    if ((toSet & given) == 0) return timespec{0, UTIME_OMIT};
    if ((toSet & now) != 0) return timespec{0, UTIME_NOW};
    return value;
  };
  RequestedTimes r;
  r.any = (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0;
  r.times[0] = timeOf(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr.st_atim);
  r.times[1] = timeOf(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr.st_mtim);
  return r;
}

void replyAttributes(fuse_req_t req, MountedFileSystem& fs, fuse_ino_t ino, std::expected<NodeAttributes, int> result,
                     const RequestedTimes& times) {
  if (result && times.any) result = fs.setTimes(ino, times.times);
  if (!result) {
    fuse_reply_err(req, result.error());
    return;
  }
  const struct stat st = statOf(*result);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

// truncate(2) by path: the file is opened for writing as open(2) would (fetching its bytes when
// they are not at hand, unless it is emptied), resized through that handle, and closed again.
class PathResize final : public OpenRequest {
 public:
  PathResize(MountedFileSystem& fs, fuse_req_t req, fuse_ino_t ino, std::int64_t size, RequestedTimes times)
      : fs_(fs), req_(req), ino_(ino), size_(size), times_(times) {}

  int flags() const override { return size_ == 0 ? O_WRONLY | O_TRUNC : O_WRONLY; }

  void succeed(int fd, bool) override {
    auto result = fs_.resize(ino_, fd, size_);
    ::close(fd);
    fs_.released(ino_, true);
    replyAttributes(req_, fs_, ino_, std::move(result), times_);
  }

  void failWith(int error) override { fuse_reply_err(req_, error); }

  // The resize is answered when the fetch ends, like a write would be.
  void onInterrupt(std::function<void()>) override {}

 private:
  MountedFileSystem& fs_;
  fuse_req_t req_;
  fuse_ino_t ino_;
  std::int64_t size_;
  RequestedTimes times_;
};

void doSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto& fs = stateOf(req).fs;
  const RequestedTimes times = requestedTimes(*attr, toSet);
  // Set-ID and sticky bits are not kept (the kernel is told so at INIT; see writeAnswer).
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
    if (auto changed = fs.setMode(ino, attr->st_mode & 0777); !changed) return (void)fuse_reply_err(req, changed.error());
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (fi == nullptr) {
      auto current = fs.attributes(ino);
      if (!current) return (void)fuse_reply_err(req, current.error());
      if (current->folder) return (void)fuse_reply_err(req, EISDIR);
      return fs.open(ino, std::make_shared<PathResize>(fs, req, ino, attr->st_size, times));
    }
    return replyAttributes(req, fs, ino, fs.resize(ino, static_cast<int>(fi->fh), attr->st_size), times);
  }
  // The owner is not kept: accepted, and the item stays as it is.
  replyAttributes(req, fs, ino, fs.attributes(ino), times);
}

// A drive keeps no blocks to reserve: fallocate(2) shows only as the size the file grows to, and
// keeping the size (FALLOC_FL_KEEP_SIZE) leaves nothing to do. Punching holes and zeroing ranges
// are refused, as on a local file system without them (EOPNOTSUPP).
void doFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (mode == FALLOC_FL_KEEP_SIZE) return (void)fuse_reply_err(req, 0);
  if (mode != 0) return (void)fuse_reply_err(req, EOPNOTSUPP);
  fuse_reply_err(req, stateOf(req).fs.allocate(ino, static_cast<int>(fi->fh), offset, length));
}

// The kernel's fsync request carries only the handle, not the flags it was opened with: every
// handle's fsync syncs, a reader's too, as on a local disk.
void doFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { fuse_reply_err(req, stateOf(req).fs.synced(ino)); }

void doFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  fuse_reply_err(req, stateOf(req).fs.folderSynced(ino));
}

void doStatfs(fuse_req_t req, fuse_ino_t) {
  auto stats = stateOf(req).fs.statistics();
  if (!stats) {
    fuse_reply_err(req, stats.error());
    return;
  }
  fuse_reply_statfs(req, &*stats);
}

// The size asked for is 0: only the size is wanted; too small: ERANGE, as xattr(7) says.
void replyXattr(fuse_req_t req, const std::string& value, std::size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

// Only the drive's own names reach the file system: everything else (security.capability, asked
// for before every write; ACLs; other programs' user.* names) is answered here at once.
constexpr std::string_view kDriveAttributePrefix = "user.korvane.";

void doGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  auto value = stateOf(req).fs.extendedAttribute(ino, name);
  if (!value) {
    fuse_reply_err(req, value.error());
    return;
  }
  replyXattr(req, *value, size);
}

void doListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto names = stateOf(req).fs.extendedAttributeNames(ino);
  if (!names) {
    fuse_reply_err(req, names.error());
    return;
  }
  std::string list;
  for (const auto& each : *names) list.append(each).push_back('\0');
  replyXattr(req, list, size);
}

void doSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    // The broker keeps no attributes of its own.
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  auto& fs = stateOf(req).fs;
  if ((flags & (XATTR_CREATE | XATTR_REPLACE)) != 0) {
    const bool exists = fs.extendedAttribute(ino, name).has_value();
    if ((flags & XATTR_CREATE) != 0 && exists) return (void)fuse_reply_err(req, EEXIST);
    if ((flags & XATTR_REPLACE) != 0 && !exists) return (void)fuse_reply_err(req, ENODATA);
  }
  fuse_reply_err(req, fs.setExtendedAttribute(ino, name, std::string(value, size)));
}

void doRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  fuse_reply_err(req, stateOf(req).fs.setExtendedAttribute(ino, name, std::nullopt));
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops{};
  ops.init = doInit;
  ops.lookup = doLookup;
  ops.forget = doForget;
  ops.forget_multi = doForgetMulti;
  ops.getattr = doGetattr;
  ops.opendir = doOpendir;
  ops.readdir = doReaddir;
  ops.readdirplus = doReaddirplus;
  ops.releasedir = doReleasedir;
  ops.open = doOpen;
  ops.read = doRead;
  ops.release = doRelease;
  ops.create = doCreate;
  ops.mkdir = doMkdir;
  ops.mknod = doMknod;
  ops.symlink = doSymlink;
  ops.link = doLink;
  ops.unlink = doUnlink;
  ops.rmdir = doRmdir;
  ops.rename = doRename;
  ops.write = doWrite;
  ops.setattr = doSetattr;
  ops.fallocate = doFallocate;
  // No flush: nothing is kept back until a close (writes reach the working copy as they come, the
  // send follows the release), and without the operation the kernel stops asking, which saves
  // every close() a round trip.
  ops.fsync = doFsync;
  ops.fsyncdir = doFsyncdir;
  ops.statfs = doStatfs;
  ops.getxattr = doGetxattr;
  ops.listxattr = doListxattr;
  ops.setxattr = doSetxattr;
  ops.removexattr = doRemovexattr;
  return ops;
}();

// A name for the mount table: no commas or spaces, which would split the option list.
std::string safeSourceName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':') out += c;
  }
  return out.empty() ? "korvane" : out;
}

// The kernel reads a FUSE file ahead in windows of its backing device's readahead size, 128 KiB
// by default: a large sequential read becomes a request per 128 KiB. A wider window cuts the round
// trips; 512 KiB gets most of the gain (1 MiB requests grew the daemon's memory by tens of MiB).
// Only root may change it; others keep the default.
void widenReadahead(const std::filesystem::path& mountpoint) {
  struct stat st{};
  if (::geteuid() != 0 || ::stat(mountpoint.c_str(), &st) != 0) return;
  const auto knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                    "/read_ahead_kb";
  const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  constexpr std::string_view kKiB = "512";
  (void)!::write(fd, kKiB.data(), kKiB.size());
  ::close(fd);
}

}  // namespace

FuseMount::FuseMount(std::filesystem::path mountpoint, std::unique_ptr<State> state)
    : mountpoint_(std::move(mountpoint)), state_(std::move(state)) {}

Result<std::unique_ptr<FuseMount>> FuseMount::mount(const std::filesystem::path& mountpoint, MountedFileSystem& fs,
                                                    const std::string& sourceName, bool readOnly) {
  std::error_code ec;
  std::filesystem::create_directories(mountpoint, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  auto state = std::make_unique<State>(fs);
  std::string options = std::string(readOnly ? "ro" : "rw") + ",default_permissions,fsname=" + safeSourceName(sourceName) + ",subtype=korvane";
  std::vector<std::string> words{"korvane-fileproviderd", "-o", options};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  state->session = fuse_session_new(&args, &kOperations, sizeof(kOperations), &state->session_data);
  fuse_opt_free_args(&args);
  if (state->session == nullptr) return fail(errorFromErrno(EINVAL, FileOperation::kOther));
  if (fuse_session_mount(state->session, mountpoint.c_str()) != 0) {
    fuse_session_destroy(state->session);
    return fail(errorFromErrno(EIO, FileOperation::kOther));
  }
  if (!state->device.attach(state->session) || !state->device.startWorkers()) {
    fuse_session_unmount(state->session);
    fuse_session_destroy(state->session);
    return fail(errorFromErrno(EIO, FileOperation::kOther));
  }
  widenReadahead(mountpoint);  // served by the workers just started
  return std::unique_ptr<FuseMount>(new FuseMount(mountpoint, std::move(state)));
}

FuseMount::~FuseMount() {
  // The workers are woken from their reads of the next request and end. Unmounting then closes the
  // session's descriptor first, which ends the kernel connection (a request on a file still open
  // inside fails at once with ENOTCONN instead of waiting for an answer), and detaches the mount
  // lazily, so that open files do not keep it.
  state_->device.stopWorkers();
  fuse_session_unmount(state_->session);
  fuse_session_destroy(state_->session);
  state_->device.closeDescriptors();
}

void FuseMount::invalidateEntry(std::uint64_t parent, const std::string& name) {
  fuse_lowlevel_notify_inval_entry(state_->session, parent, name.c_str(), name.size());
}

void FuseMount::invalidateInode(std::uint64_t inode) {
  fuse_lowlevel_notify_inval_inode(state_->session, inode, 0, 0);
}

}  // namespace korvane::daemon
