#define FUSE_USE_VERSION 35
#include "fuse_operations.h"

#include "fuse_replies.h"

namespace korvane::daemon {

namespace {

void doInit(void*, fuse_conn_info* conn) {
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  // Every change of an item reaches the kernel as an explicit invalidation: no need to check the
  // attributes before each read of cached pages.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // Writes of up to 1 MiB per request rather than 128 KiB: a quarter of the round trips for a large
  // file (the library asks the kernel for the pages this needs).
  conn->max_write = fuse_ops::kLargestWrite;
}

}  // namespace

const fuse_lowlevel_ops& mountOperations() {
  static const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = doInit;
    fuse_ops::addReadOperations(ops);
    fuse_ops::addChangeOperations(ops);
    // No flush: nothing is kept back until a close (writes reach the working copy as they come,
    // the send follows the release), and without the operation the kernel stops asking, which
    // saves every close() a round trip.
    return ops;
  }();
  return kOperations;
}

}  // namespace korvane::daemon
