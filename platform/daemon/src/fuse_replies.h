// What the mount's operation files share: a node's attributes as the kernel takes them, and the
// checks and constants more than one operation needs.
//
// Replies: a fuse_reply_* call fails only when the kernel no longer waits for the answer (the
// request was interrupted, or the connection ended). libfuse frees the request either way and
// reports a failed write of the device itself, so a reply's result is looked at only where the
// reply hands something over (a descriptor, a folder's listing) that nobody would release then.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "fuse_mount.h"
#include "fuse_operations.h"

namespace korvane::daemon::fuse_ops {

// Every change the kernel may have cached is invalidated explicitly, so the kernel may keep what
// it learnt for long.
inline constexpr double kCacheSeconds = 3600.0;

// The largest write the kernel is asked to send in one request (see doInit in fuse_operations.cc).
inline constexpr unsigned kLargestWrite = 1U << 20;

// Only the drive's own names reach the file system: everything else (security.capability, asked
// for before every write; ACLs; other programs' user.* names) is answered by the operations at once.
inline constexpr std::string_view kDriveAttributePrefix = "user.korvane.";

MountRequests& requestsOf(fuse_req_t req);

// The handle of an open that the file system made itself (MountedFileSystem::echo): no descriptor,
// and nothing is read or written through it.
inline constexpr std::uint64_t kEchoHandle = ~std::uint64_t{0};

// The file system's answer if the request is one it made itself (MountedFileSystem::echo), with
// the requesting thread filled in.
std::optional<EchoAnswer> echoOf(fuse_req_t req, EchoRequest request);
// Replies with an echo's failure (kRefused), or with `otherwise` for an answer the request cannot take.
void replyEchoError(fuse_req_t req, const EchoAnswer& answer, int otherwise = EIO);

struct stat statOf(const NodeAttributes& a);
fuse_entry_param entryOf(const NodeAttributes& a);

// A name component longer than any file system here holds, refused (ENAMETOOLONG) before it is
// looked at: true when it was, and the request is answered.
bool tooLong(fuse_req_t req, const char* name);

}  // namespace korvane::daemon::fuse_ops
