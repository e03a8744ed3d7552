// DiskFlush: what the mount promises against a power loss, as a local file system with an ordered
// journal does. fsync of a file returns once its bytes and the records that say they are to be
// sent (with its size, times and bits) are on stable storage; fsync of a folder once every change
// made through the mount so far is. Without any fsync, what was written is durable within
// kFlushInterval plus one pass, by a flush in the background, which also runs at a clean stop.
//
// Order: bytes before the records that point at them. A pass syncs the working copies first, then
// the cache folder, then marks their records durable and syncs the replica. A record of bytes that
// changed in another boot and was never marked (a power loss came first) is not trusted: those
// bytes may be short or empty, and are not sent (see PendingOperation::bytesUntrusted).
//
// The ordinary write path syncs nothing; the replica's log is synced only by a pass. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "content_cache.h"
#include "replica.h"
#include "thread_safety.h"
#include "working_copies.h"

namespace korvane::daemon {

class DiskFlush {
 public:
  // How long written bytes may stay in memory only, at most, when nothing syncs them: a
  // journalling file system's commit interval, less the time a pass may take.
  static constexpr std::chrono::milliseconds kFlushInterval{3000};

  DiskFlush(Replica& replica, WorkingCopies& copies, const ContentCache& cache,
            std::chrono::milliseconds interval = kFlushInterval)
      : replica_(replica), copies_(copies), cache_(cache), interval_(interval) {}
  ~DiskFlush() { stop(); }
  DiskFlush(const DiskFlush&) = delete;
  DiskFlush& operator=(const DiskFlush&) = delete;

  // Starts the background flush.
  void start();
  // Ends the background flush (idempotent). The caller flushes once more when nothing writes.
  void stop();

  // fsync(2) of the file `inode` in the mount: 0 or an errno.
  int file(std::uint64_t inode) EXCLUDES(mutex_);
  // fsync(2) of a folder, the background pass and the last one at a stop: 0 or an errno.
  int everything() EXCLUDES(mutex_);

  // When the last completed pass began (system clock, ns; 0 before the first): what was written
  // before then is on stable storage. A pass that finds nothing to do counts as one.
  std::int64_t durableNs() const EXCLUDES(mutex_);

 private:
  int flush(std::optional<std::uint64_t> only) EXCLUDES(mutex_);
  void run(std::stop_token stop);
  // Logs a failure of the background flush once, until one succeeds.
  void noteBackgroundResult(int error);

  Replica& replica_;
  WorkingCopies& copies_;
  const ContentCache& cache_;
  const std::chrono::milliseconds interval_;
  // One pass at a time: a second fsync waits for the first, then finds little left to do.
  mutable Mutex mutex_;
  std::atomic<std::int64_t> durableNs_{0};
  int lastBackgroundError_ = 0;  // of the background thread only
  std::jthread thread_;
};

}  // namespace korvane::daemon
