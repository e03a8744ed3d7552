// The operations that change something: creations, removals, renames, writes, new sizes, modes
// and times, allocations, syncs, and the drive's extended attributes. A read-only file system
// answers them with EROFS (MountedFileSystem's defaults).
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuse_replies.h"

namespace korvane::daemon::fuse_ops {

namespace {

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
  auto kept = requestsOf(req).fs.setMode(made.inode, bits);
  return kept ? *kept : made;
}

void doCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  if (tooLong(req, name)) return;
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kCreate, parent, name))) {
    if (echo->kind != EchoAnswer::Kind::kEntry) return replyEchoError(req, *echo);
    const fuse_entry_param e = entryOf(echo->attributes);
    fuse_file_info copy = *fi;
    copy.fh = kEchoHandle;
    fuse_reply_create(req, &e, &copy);
    return;
  }
  fuse_file_info copy = *fi;
  auto done = [req, copy, mode](std::expected<std::pair<NodeAttributes, int>, int> made) mutable {
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    const fuse_entry_param e = entryOf(withCreatedMode(req, made->first, mode));
    copy.fh = static_cast<std::uint64_t>(made->second);
    // A failed reply means the kernel gave up on the request: nobody will release the handle (and
    // nothing was written through it yet).
    if (fuse_reply_create(req, &e, &copy) != 0) ::close(made->second);
  };
  requestsOf(req).fs.create(parent, name, fi->flags, std::move(done));
}

void doMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (tooLong(req, name)) return;
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kMakeFolder, parent, name))) {
    if (echo->kind != EchoAnswer::Kind::kEntry) return replyEchoError(req, *echo);
    return replyEntry(req, std::optional(echo->attributes));
  }
  requestsOf(req).fs.makeFolder(parent, name, [req, mode](std::expected<std::optional<NodeAttributes>, int> made) {
    if (made && *made) made = withCreatedMode(req, **made, mode);
    replyEntry(req, std::move(made));
  });
}

// A removal or rename the file system made itself: true when it is answered.
bool echoedChange(fuse_req_t req, const EchoRequest& request) {
  auto echo = echoOf(req, request);
  if (!echo) return false;
  if (echo->kind == EchoAnswer::Kind::kDone) {
    fuse_reply_err(req, 0);
  } else {
    replyEchoError(req, *echo);
  }
  return true;
}

void doUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  if (echoedChange(req, EchoRequest::of(EchoRequest::Kind::kRemove, parent, name))) return;
  requestsOf(req).fs.remove(parent, name, false, [req](int error) { fuse_reply_err(req, error); });
}

void doRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  auto request = EchoRequest::of(EchoRequest::Kind::kRemove, parent, name);
  request.folder = true;
  if (echoedChange(req, request)) return;
  requestsOf(req).fs.remove(parent, name, true, [req](int error) { fuse_reply_err(req, error); });
}

void doRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
  if (tooLong(req, name) || tooLong(req, newName)) return;
  auto request = EchoRequest::of(EchoRequest::Kind::kRename, parent, name);
  request.newParent = newParent;
  request.newName = newName;
  if (echoedChange(req, request)) return;
  requestsOf(req).fs.rename(parent, name, newParent, newName, flags, [req](int error) { fuse_reply_err(req, error); });
}

// The broker holds files and folders only: pipes, sockets and devices are kept on this device,
// and only in a local-only folder (elsewhere refused with EPERM, as mknod(2) names it for a file
// system that cannot hold them). mknod(2) of a regular file makes an empty file, as creat(2) would.
void doMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  if (tooLong(req, name)) return;
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kCreate, parent, name))) {
    if (echo->kind != EchoAnswer::Kind::kEntry) return replyEchoError(req, *echo);
    return replyEntry(req, std::optional(echo->attributes));
  }
  auto& fs = requestsOf(req).fs;
  if (!S_ISREG(mode)) {
    fs.makeSpecial(parent, name, mode & S_IFMT, std::string(), rdev,
                   [req, mode](std::expected<std::optional<NodeAttributes>, int> made) {
                     if (made && *made) made = withCreatedMode(req, **made, mode);
                     replyEntry(req, std::move(made));
                   });
    return;
  }
  auto done = [req, &fs, mode](std::expected<std::pair<NodeAttributes, int>, int> made) {
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    ::close(made->second);  // an empty new file: nothing was written through it
    fs.released(made->first.inode, true);
    const fuse_entry_param e = entryOf(withCreatedMode(req, made->first, mode));
    fuse_reply_entry(req, &e);
  };
  fs.create(parent, name, O_WRONLY | O_CREAT | O_EXCL, std::move(done));
}

// Symbolic links are kept on this device only, anywhere in the mount.
void doSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  requestsOf(req).fs.makeSpecial(parent, name, S_IFLNK, target, 0,
                                 [req](std::expected<std::optional<NodeAttributes>, int> made) {
                                   replyEntry(req, std::move(made));
                                 });
}

// Hard links only within local-only folders (EPERM elsewhere).
void doLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* name) {
  if (tooLong(req, name)) return;
  requestsOf(req).fs.link(ino, newParent, name, [req](std::expected<std::optional<NodeAttributes>, int> made) {
    replyEntry(req, std::move(made));
  });
}

void doWrite(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
  if (fi->fh == kEchoHandle) {
    fuse_reply_err(req, EBADF);
    return;
  }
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
  auto& fs = requestsOf(req).fs;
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
    ::close(fd);  // the resize told its own result; no bytes were written through the handle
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
  auto& fs = requestsOf(req).fs;
  // The file system's own handle changes nothing: the attributes are what the file has.
  if (fi != nullptr && fi->fh == kEchoHandle) return replyAttributes(req, fs, ino, fs.attributes(ino), RequestedTimes{});
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kSetAttributes, ino))) {
    if (echo->kind != EchoAnswer::Kind::kEntry) return replyEchoError(req, *echo);
    return replyAttributes(req, fs, ino, echo->attributes, RequestedTimes{});
  }
  const RequestedTimes times = requestedTimes(*attr, toSet);
  // Set-ID and sticky bits are not kept (the kernel is told so at INIT; see fuse_device.cc).
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
    if (auto changed = fs.setMode(ino, attr->st_mode & 0777); !changed) {
      fuse_reply_err(req, changed.error());
      return;
    }
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (fi == nullptr) {
      auto current = fs.attributes(ino);
      if (!current || current->folder) {
        fuse_reply_err(req, current ? EISDIR : current.error());
        return;
      }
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
  if (mode == FALLOC_FL_KEEP_SIZE) {
    fuse_reply_err(req, 0);
  } else if (mode != 0) {
    fuse_reply_err(req, EOPNOTSUPP);
  } else if (fi->fh == kEchoHandle) {
    fuse_reply_err(req, EBADF);
  } else {
    fuse_reply_err(req, requestsOf(req).fs.allocate(ino, static_cast<int>(fi->fh), offset, length));
  }
}

// The kernel's fsync request carries only the handle, not the flags it was opened with: every
// handle's fsync syncs, a reader's too, as on a local disk.
void doFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  fuse_reply_err(req, requestsOf(req).fs.synced(ino));
}

void doFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  fuse_reply_err(req, requestsOf(req).fs.folderSynced(ino));
}

void doSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    // The broker keeps no attributes of its own.
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  auto& fs = requestsOf(req).fs;
  if ((flags & (XATTR_CREATE | XATTR_REPLACE)) != 0) {
    const bool exists = fs.extendedAttribute(ino, name).has_value();
    if ((flags & XATTR_CREATE) != 0 && exists) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    if ((flags & XATTR_REPLACE) != 0 && !exists) {
      fuse_reply_err(req, ENODATA);
      return;
    }
  }
  fuse_reply_err(req, fs.setExtendedAttribute(ino, name, std::string(value, size)));
}

void doRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  fuse_reply_err(req, requestsOf(req).fs.setExtendedAttribute(ino, name, std::nullopt));
}

}  // namespace

void addChangeOperations(fuse_lowlevel_ops& ops) {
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
  ops.fsync = doFsync;
  ops.fsyncdir = doFsyncdir;
  ops.setxattr = doSetxattr;
  ops.removexattr = doRemovexattr;
}

}  // namespace korvane::daemon::fuse_ops
