// The kernel's low-level operations of a mount: each request turned into a call on the mount's
// MountedFileSystem, and its answer into exactly one reply, on every path. The operations run on
// the threads of the mount's FuseDevice (fuse_device.h); the file system may answer from any
// thread, later.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "fuse_mount.h"
#include "thread_safety.h"

struct fuse_lowlevel_ops;
struct fuse_session;

namespace korvane::daemon {

// What a mount's operations work with; the `operations` of the session's FuseSessionData.
struct MountRequests {
  explicit MountRequests(MountedFileSystem& f) : fs(f) {}

  MountedFileSystem& fs;
  // The session the requests come from, for the invalidations an operation sends itself.
  fuse_session* session = nullptr;

  // Open requests that may still be interrupted, by a token: the interrupt callback gets only the
  // token, never a pointer that a concurrent answer could free. Taken by answers from any thread,
  // so nothing else is taken while it is held.
  Mutex opens_mutex;
  std::uint64_t next_token GUARDED_BY(opens_mutex) = 1;
  std::map<std::uint64_t, std::weak_ptr<OpenRequest>> opens GUARDED_BY(opens_mutex);
};

// The operations table, for fuse_session_new.
const fuse_lowlevel_ops& mountOperations();

namespace fuse_ops {

// Each fills in its part of the table: the operations that read (fuse_read_operations.cc) and the
// ones that change something (fuse_change_operations.cc).
void addReadOperations(fuse_lowlevel_ops& ops);
void addChangeOperations(fuse_lowlevel_ops& ops);

}  // namespace fuse_ops

}  // namespace korvane::daemon
