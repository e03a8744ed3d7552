#include "disk_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "clock.h"
#include "errno_map.h"
#include "log.h"

namespace korvane::daemon {

namespace {

// fsync of the file at `path`; a file that is not there has nothing to sync.
int syncPath(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  return synced == 0 ? 0 : error;
}

}  // namespace

void DiskFlush::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DiskFlush::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

int DiskFlush::file(std::uint64_t inode) { return flush(inode); }

int DiskFlush::everything() { return flush(std::nullopt); }

std::int64_t DiskFlush::durableNs() const { return durableNs_.load(); }

int DiskFlush::flush(std::optional<std::uint64_t> only) {
  MutexLock lock(mutex_);
  const std::int64_t began = nowNs();
  const auto copies = copies_.unsynced(only);
  // Cached copies of content the replica names (downloads, and working copies the broker answered
  // for): a pass for the whole mount syncs them too.
  std::vector<std::pair<std::uint64_t, std::string>> cached;
  if (!only) cached = replica_.unsyncedMaterialised();
  if (copies.empty() && cached.empty() && !only && !replica_.syncNeeded()) {
    durableNs_.store(began);
    return 0;
  }
  // The bytes first: the working copies (and, for one file, its times kept on the cached copy)...
  if (only && copies.empty()) {
    if (const int error = syncPath(cache_.fileFor(*only), O_RDONLY); error != 0) return error;
  }
  for (const auto& each : copies) {
    if (const int error = syncPath(cache_.fileFor(each.inode), O_RDONLY); error != 0) return error;
  }
  // ... and the cached copies ...
  for (const auto& [inode, version] : cached) {
    if (const int error = syncPath(cache_.fileFor(inode), O_RDONLY); error != 0) return error;
  }
  // ... and the folder's entries of new ones,
  if (!copies.empty() || !cached.empty()) {
    if (const int error = syncPath(cache_.folder(), O_RDONLY | O_DIRECTORY); error != 0) return error;
  }
  // then the records that say they are to be sent, with every other change made so far.
  if (auto marked = copies_.markDurable(copies); !marked) return errnoFor(marked.error());
  if (auto marked = replica_.markMaterialisedDurable(cached); !marked) return errnoFor(marked.error());
  if (auto synced = replica_.sync(); !synced) return errnoFor(synced.error());
  if (!only) durableNs_.store(began);
  return 0;
}

void DiskFlush::run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) return;
    }
    noteBackgroundResult(everything());
  }
}

void DiskFlush::noteBackgroundResult(int error) {
  if (error != 0 && error != lastBackgroundError_) {
    log::error("writing changes to disk failed: %s\n", std::strerror(error));
  }
  lastBackgroundError_ = error;
}

}  // namespace korvane::daemon
