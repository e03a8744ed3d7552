// FuseMount: one mounted file system served through libfuse's low-level API, and nothing else.
// The operations are answered by a MountedFileSystem; this class turns kernel requests into its
// calls and its answers into replies, exactly one reply per request on every path.
//
// Threading: requests arrive on the mount's own threads. A MountedFileSystem may answer from any
// thread, later; it must never block a request thread on the network. Invalidations may be sent
// from any thread that is not serving a request of this mount.
//
// The pieces: fuse_operations.h (the requests turned into calls), fuse_device.h (the kernel
// connection and its threads), fuse_mount_table.h (the mount table and stale mounts).
#pragma once

#include <sys/statvfs.h>
#include <time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuse_mount_table.h"  // isStaleMount, mountsAt, detachMount: the callers of the mount see them here
#include "korvane/error.h"

struct fuse_session;

namespace korvane::daemon {

struct NodeAttributes {
  std::uint64_t inode = 0;
  bool folder = false;
  std::int64_t size = 0;
  bool writable = false;
  std::int64_t modifiedNs = 0;
  // Names the node has: 1 for a file (0 once removed while still open), 2 plus its subfolders for
  // a listed folder (1 before, which promises nothing).
  std::uint32_t links = 1;
  // Permission bits given here; without them 0644 for a file and 0755 for a folder. Never a write
  // bit where `writable` is false.
  std::optional<std::uint32_t> mode;
  // A symbolic link, pipe, socket or device: its S_IFMT bits (0 for a file or folder), and a
  // device's number.
  std::uint32_t fileType = 0;
  std::uint64_t rdev = 0;
};

// The permission bits of a node that has none of its own.
inline constexpr std::uint32_t defaultPermissions(bool folder) { return folder ? 0755 : 0644; }

struct DirectoryEntry {
  std::string name;
  NodeAttributes attributes;
};

// An open request waiting for content. Answered once: by the file system (succeed / failWith) or
// by the mount with EINTR when the kernel interrupts it first; the other answers are then ignored.
class OpenRequest {
 public:
  virtual ~OpenRequest() = default;
  // The flags of open(2): access mode, O_TRUNC, O_APPEND.
  virtual int flags() const = 0;
  // Passes ownership of `fd`; with `keepCache` the kernel keeps pages cached from an earlier open.
  virtual void succeed(int fd, bool keepCache) = 0;
  virtual void failWith(int error) = 0;
  // `handler` runs once if the request is interrupted before it was answered (at once when that
  // happened already). It must not block.
  virtual void onInterrupt(std::function<void()> handler) = 0;
};

// A request the file system may have made itself, through its own mount (see echoes.h): the
// kernel's request, with the id of the thread whose system call made it.
struct EchoRequest {
  enum class Kind {
    kLookup,         // node: the folder; name
    kCreate,         // create(2) or mknod(2) of a file: node the folder; name
    kMakeFolder,     // node: the folder; name
    kRemove,         // unlink(2) or rmdir(2) (folder): node the folder; name
    kRename,         // node, name to newParent, newName
    kOpen,           // node: the file
    kSetAttributes,  // a new size or new times, not through a handle of the file system's own
  };
  Kind kind = Kind::kLookup;
  pid_t thread = 0;
  std::uint64_t node = 0;
  std::string_view name;
  std::uint64_t newParent = 0;
  std::string_view newName;
  bool folder = false;

  static EchoRequest of(Kind kind, std::uint64_t node, std::string_view name = {}) {
    EchoRequest request;
    request.kind = kind;
    request.node = node;
    request.name = name;
    return request;
  }
};

// How such a request is answered instead of being served.
struct EchoAnswer {
  enum class Kind {
    kEntry,    // lookups: this node, for this request only; creations, attributes: this node
    kAbsent,   // lookups: no such name (ENOENT, which the kernel does not keep)
    kDone,     // removals and renames succeed, opens get a handle that reads and writes nothing
    kRefused,  // fails with `error`
  };
  Kind kind = Kind::kRefused;
  NodeAttributes attributes;
  int error = 0;
};

class MountedFileSystem {
 public:
  virtual ~MountedFileSystem() = default;
  using EntryDone = std::function<void(std::expected<std::optional<NodeAttributes>, int>)>;
  using ListDone = std::function<void(std::expected<std::vector<DirectoryEntry>, int>)>;

  // The child `name` of folder `parent`: its attributes, nullopt when there is none, or an errno.
  virtual void lookup(std::uint64_t parent, const std::string& name, EntryDone done) = 0;
  virtual std::expected<NodeAttributes, int> attributes(std::uint64_t inode) = 0;
  // The folder's entries (without "." and "..").
  virtual void list(std::uint64_t folder, ListDone done) = 0;
  virtual void open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) = 0;
  // A handle was closed; `writer` when it was opened for writing.
  virtual void released(std::uint64_t /*inode*/, bool /*writer*/) {}

  // --- changes (a read-only file system answers EROFS) ---
  using CreateDone = std::function<void(std::expected<std::pair<NodeAttributes, int>, int>)>;
  using ChangeDone = std::function<void(int)>;
  // A new file `name` in `parent`, opened with open(2) `flags`: its attributes and a read-write
  // descriptor (owned by the mount from then on).
  virtual void create(std::uint64_t /*parent*/, const std::string& /*name*/, int /*flags*/, CreateDone done) {
    done(std::unexpected(EROFS));
  }
  virtual void makeFolder(std::uint64_t /*parent*/, const std::string& /*name*/, EntryDone done) {
    done(std::unexpected(EROFS));
  }
  // symlink(2) (`fileType` S_IFLNK, to `linkTarget`) and mknod(2) of a pipe, socket or device
  // (with its number `rdev`).
  virtual void makeSpecial(std::uint64_t /*parent*/, const std::string& /*name*/, std::uint32_t /*fileType*/,
                           const std::string& /*linkTarget*/, std::uint64_t /*rdev*/, EntryDone done) {
    done(std::unexpected(EROFS));
  }
  // link(2): `newName` in `newParent` becomes one more name of `inode`.
  virtual void link(std::uint64_t /*inode*/, std::uint64_t /*newParent*/, const std::string& /*newName*/,
                    EntryDone done) {
    done(std::unexpected(EROFS));
  }
  // readlink(2); EINVAL for a node that is no symbolic link.
  virtual std::expected<std::string, int> readLink(std::uint64_t /*inode*/) { return std::unexpected(EINVAL); }
  // unlink(2) (`folder` false) or rmdir(2).
  virtual void remove(std::uint64_t /*parent*/, const std::string& /*name*/, bool /*folder*/, ChangeDone done) {
    done(EROFS);
  }
  // rename(2) and renameat2(2) `flags` (RENAME_NOREPLACE; RENAME_EXCHANGE is refused).
  virtual void rename(std::uint64_t /*parent*/, const std::string& /*name*/, std::uint64_t /*newParent*/,
                      const std::string& /*newName*/, unsigned /*flags*/, ChangeDone done) {
    done(EROFS);
  }
  // Called before `length` bytes are written at `offset` through a handle opened for writing; the
  // write goes ahead only on 0. When it returns, the change is on record.
  virtual int willWrite(std::uint64_t /*inode*/, std::int64_t /*offset*/, std::int64_t /*length*/) { return EROFS; }
  // Called once the bytes of a write that willWrite let go ahead are in the file (or failed to get
  // there): a send that read the file in between took the bytes from before the write. `bytes` are
  // the ones now in the file at the write's offset, nullopt when the write failed.
  virtual void wrote(std::uint64_t /*inode*/, std::optional<std::string_view> /*bytes*/) {}
  // A new size (`fd` is the handle's descriptor when the change comes through one, else -1).
  virtual std::expected<NodeAttributes, int> resize(std::uint64_t /*inode*/, int /*fd*/, std::int64_t /*size*/) {
    return std::unexpected(EROFS);
  }
  // chmod(2): the permission bits (no set-ID or sticky bits), kept on this device.
  virtual std::expected<NodeAttributes, int> setMode(std::uint64_t inode, std::uint32_t /*mode*/) {
    return attributes(inode);
  }
  // fallocate(2) without flags through a handle opened for writing (`fd`): the file grows to at
  // least `offset` + `length`; 0 or an errno.
  virtual int allocate(std::uint64_t /*inode*/, int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
    return EROFS;
  }
  // New access and modification times (each a timespec, UTIME_NOW or UTIME_OMIT). The broker does
  // not keep times: they hold as long as this device keeps the file's bytes, and are otherwise
  // accepted unchanged.
  virtual std::expected<NodeAttributes, int> setTimes(std::uint64_t inode, const struct timespec (&/*times*/)[2]) {
    return attributes(inode);
  }
  // fsync(2) or fdatasync(2) of a file: returns once its bytes, size, times and bits, and the record
  // that they are to be sent, are on stable storage; the content is queued for sending.
  virtual int synced(std::uint64_t /*inode*/) { return 0; }
  // fsync(2) of a folder: returns once the creations, renames and deletions made in it (and every
  // other change made so far) are on stable storage.
  virtual int folderSynced(std::uint64_t /*folder*/) { return 0; }
  virtual std::expected<struct statvfs, int> statistics() { return std::unexpected(ENOSYS); }

  // --- extended attributes (ENODATA for one the node does not have) ---
  virtual std::expected<std::string, int> extendedAttribute(std::uint64_t /*inode*/, const std::string& /*name*/) {
    return std::unexpected(ENODATA);
  }
  virtual std::expected<std::vector<std::string>, int> extendedAttributeNames(std::uint64_t /*inode*/) {
    return std::vector<std::string>{};
  }
  // setxattr(2) without flags, or removexattr(2) when `value` is nullopt.
  virtual int setExtendedAttribute(std::uint64_t /*inode*/, const std::string& /*name*/,
                                   const std::optional<std::string>& /*value*/) {
    return ENOTSUP;
  }

  // Asked before a lookup, creation, removal, rename, open or change of attributes is served:
  // nullopt to serve it, or the answer when the file system made the request itself. Must not
  // block.
  virtual std::optional<EchoAnswer> echo(const EchoRequest& /*request*/) { return std::nullopt; }
};

class FuseMount {
 public:
  // Mounts at `mountpoint` (read-only on request) and starts serving `fs`, which must outlive the
  // mount.
  static Result<std::unique_ptr<FuseMount>> mount(const std::filesystem::path& mountpoint, MountedFileSystem& fs,
                                                  const std::string& sourceName, bool readOnly);
  // Unmounts (lazily, so that open files do not keep it) and waits for the request threads.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Tell the kernel to forget a name or an inode's attributes and cached pages. Unknown entries
  // are ignored.
  void invalidateEntry(std::uint64_t parent, const std::string& name);
  void invalidateInode(std::uint64_t inode);

  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  // A descriptor (O_PATH) of the mount's root folder, owned by the caller; -1 when the root is not
  // this mount's (nothing may reach the folder below it through the descriptor).
  int openRoot() const;

  struct State;

 private:
  FuseMount(std::filesystem::path mountpoint, std::unique_ptr<State> state);
  std::filesystem::path mountpoint_;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::daemon
