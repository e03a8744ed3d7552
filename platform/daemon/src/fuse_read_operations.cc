// The operations that read: lookups, attributes, listings, opens (answered once the content is
// at hand, or interrupted first), reads and releases, the file system's statistics and the
// drive's extended attributes.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuse_replies.h"
#include "log.h"

namespace korvane::daemon::fuse_ops {

namespace {

// A folder's entries as listed at opendir, which its readdir calls page through until releasedir.
struct DirectoryHandle {
  std::uint64_t inode = 0;
  std::vector<DirectoryEntry> entries;
};

// An open waiting for the file system's answer, registered in MountRequests::opens under a token
// until it is answered, so that the kernel's interrupt can find it.
class PendingOpen final : public OpenRequest {
 public:
  PendingOpen(MountRequests& requests, fuse_req_t req, const fuse_file_info& fi)
      : requests_(requests), req_(req), fi_(fi) {}

  int flags() const override { return fi_.flags; }

  void setToken(std::uint64_t token) { token_ = token; }

  void succeed(int fd, bool keepCache) override {
    if (answered_.exchange(true)) {
      ::close(fd);  // interrupted first: nothing was read or written through it
      return;
    }
    forget();
    fi_.fh = static_cast<std::uint64_t>(fd);
    fi_.keep_cache = keepCache ? 1 : 0;
    // A failed reply means the kernel gave up on the request: nobody will release the handle (and
    // nothing was read or written through it).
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
  void forget() EXCLUDES(requests_.opens_mutex) {
    MutexLock lock(requests_.opens_mutex);
    requests_.opens.erase(token_);
  }

  MountRequests& requests_;
  fuse_req_t req_;
  fuse_file_info fi_;
  std::uint64_t token_ = 0;
  std::atomic<bool> answered_{false};
  Mutex mutex_;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  std::function<void()> handler_ GUARDED_BY(mutex_);
};

void onInterrupted(fuse_req_t req, void* data) {
  auto& requests = requestsOf(req);
  const auto token = reinterpret_cast<std::uintptr_t>(data);
  std::shared_ptr<OpenRequest> open;
  {
    MutexLock lock(requests.opens_mutex);
    auto it = requests.opens.find(token);
    if (it != requests.opens.end()) open = it->second.lock();
  }
  if (open) static_cast<PendingOpen&>(*open).interrupt();
}

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (tooLong(req, name)) return;
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kLookup, parent, name))) {
    if (echo->kind == EchoAnswer::Kind::kEntry) {
      // A name as it was before the change being repeated: for this request only.
      fuse_entry_param e = entryOf(echo->attributes);
      e.attr_timeout = 0;
      e.entry_timeout = 0;
      fuse_reply_entry(req, &e);
    } else {
      replyEchoError(req, *echo, ENOENT);
    }
    return;
  }
  requestsOf(req).fs.lookup(parent, name, [req](std::expected<std::optional<NodeAttributes>, int> found) {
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
  auto attributes = requestsOf(req).fs.attributes(ino);
  if (!attributes) {
    fuse_reply_err(req, attributes.error());
    return;
  }
  const struct stat st = statOf(*attributes);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void doOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_file_info copy = *fi;
  requestsOf(req).fs.list(ino, [req, ino, copy](std::expected<std::vector<DirectoryEntry>, int> entries) mutable {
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
  if (auto echo = echoOf(req, EchoRequest::of(EchoRequest::Kind::kOpen, ino))) {
    if (echo->kind != EchoAnswer::Kind::kDone) return replyEchoError(req, *echo);
    fuse_file_info copy = *fi;
    copy.fh = kEchoHandle;
    copy.keep_cache = 0;
    fuse_reply_open(req, &copy);
    return;
  }
  auto& requests = requestsOf(req);
  auto open = std::make_shared<PendingOpen>(requests, req, *fi);
  std::uint64_t token = 0;
  {
    MutexLock lock(requests.opens_mutex);
    token = requests.next_token++;
    requests.opens.emplace(token, open);
  }
  open->setToken(token);
  // Registered before the file system can answer: after an answer the request may be gone.
  fuse_req_interrupt_func(req, onInterrupted, reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
  requests.fs.open(ino, open);
}

// Reads from the cached file into a buffer each request thread keeps for its lifetime, so that
// large reads cost neither an allocation nor fresh pages per request.
void doRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  if (fi->fh == kEchoHandle) {
    fuse_reply_err(req, EBADF);
    return;
  }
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
  auto& requests = requestsOf(req);
  fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(got));
  // A read that ends short tells the kernel where the file ends, and it takes that over the size it
  // holds. A handle opened before the file changed reads the version it opened, which may end
  // sooner: the kernel is told to ask for the attributes again, or it would show the new version
  // cut to the old length for as long as it keeps them. (Either order of the two is safe: the
  // kernel ignores a length told by a read that began before the attributes were invalidated.)
  if (static_cast<std::size_t>(got) < size) {
    auto now = requests.fs.attributes(ino);
    if (now && now->size != offset + got) fuse_lowlevel_notify_inval_inode(requests.session, ino, -1, 0);
  }
}

bool isWriter(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) != O_RDONLY; }

void doRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (fi->fh == kEchoHandle) {
    fuse_reply_err(req, 0);
    return;
  }
  // The kernel takes no error from a release; a failed close is a warning that the bytes written
  // through the handle may not all have reached the working copy.
  if (::close(static_cast<int>(fi->fh)) != 0) {
    log::warning("mount: closing a handle of inode %llu: %s", static_cast<unsigned long long>(ino),
                 std::strerror(errno));
  }
  requestsOf(req).fs.released(ino, isWriter(fi));
  fuse_reply_err(req, 0);
}

void doReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto target = requestsOf(req).fs.readLink(ino);
  if (!target) {
    fuse_reply_err(req, target.error());
    return;
  }
  fuse_reply_readlink(req, target->c_str());
}

void doStatfs(fuse_req_t req, fuse_ino_t) {
  auto stats = requestsOf(req).fs.statistics();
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

void doGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (!std::string_view(name).starts_with(kDriveAttributePrefix)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  auto value = requestsOf(req).fs.extendedAttribute(ino, name);
  if (!value) {
    fuse_reply_err(req, value.error());
    return;
  }
  replyXattr(req, *value, size);
}

void doListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto names = requestsOf(req).fs.extendedAttributeNames(ino);
  if (!names) {
    fuse_reply_err(req, names.error());
    return;
  }
  std::string list;
  for (const auto& each : *names) list.append(each).push_back('\0');
  replyXattr(req, list, size);
}

}  // namespace

void addReadOperations(fuse_lowlevel_ops& ops) {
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
  ops.readlink = doReadlink;
  ops.statfs = doStatfs;
  ops.getxattr = doGetxattr;
  ops.listxattr = doListxattr;
}

}  // namespace korvane::daemon::fuse_ops
