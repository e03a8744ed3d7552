#include "fuse_replies.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_names.h"
#include "fuse_device.h"

namespace korvane::daemon::fuse_ops {

MountRequests& requestsOf(fuse_req_t req) {
  return *static_cast<MountRequests*>(static_cast<FuseSessionData*>(fuse_req_userdata(req))->operations);
}

std::optional<EchoAnswer> echoOf(fuse_req_t req, EchoRequest request) {
  request.thread = fuse_req_ctx(req)->pid;
  return requestsOf(req).fs.echo(request);
}

void replyEchoError(fuse_req_t req, const EchoAnswer& answer, int otherwise) {
  fuse_reply_err(req, answer.kind == EchoAnswer::Kind::kRefused && answer.error != 0 ? answer.error : otherwise);
}

struct stat statOf(const NodeAttributes& a) {
  struct stat st{};
  st.st_ino = a.inode;
  auto permissions = static_cast<mode_t>(a.mode.value_or(defaultPermissions(a.folder)));
  if (!a.writable) permissions &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  if (a.fileType == S_IFLNK) permissions = 0777;  // as every symbolic link on Linux
  st.st_mode = (a.fileType != 0 ? static_cast<mode_t>(a.fileType) : a.folder ? S_IFDIR : S_IFREG) | permissions;
  st.st_rdev = static_cast<dev_t>(a.rdev);
  st.st_nlink = a.links;
  // The daemon's own ids, which never change: asked once, not in every reply.
  static const uid_t owner = ::getuid();
  static const gid_t group = ::getgid();
  st.st_uid = owner;
  st.st_gid = group;
  st.st_size = a.size;
  // The size programs pick their buffers by (cp, stdio): a write of that size is one request of the
  // largest the kernel sends (see doInit in fuse_operations.cc), not eight of 128 KiB.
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

bool tooLong(fuse_req_t req, const char* name) {
  if (std::strlen(name) <= kMaximumNameBytes) return false;
  fuse_reply_err(req, ENAMETOOLONG);
  return true;
}

}  // namespace korvane::daemon::fuse_ops
