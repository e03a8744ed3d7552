#include "working_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "errno_map.h"
#include "korvane/hash.h"
#include "korvane/try.h"
#include "log.h"

namespace korvane::daemon {

// --- under the lock ---

bool WorkingCopies::localLocked(std::uint64_t inode) const {
  auto it = working_.find(inode);
  return it != working_.end() && (it->second.recorded || it->second.writers > 0);
}

void WorkingCopies::forgetLocked(std::uint64_t inode) {
  if (auto it = working_.find(inode); it != working_.end()) {
    it->second.recorded = false;
    if (it->second.writers <= 0) working_.erase(it);
  }
}

int WorkingCopies::recordChangeLocked(std::uint64_t inode) {
  auto& work = working_[inode];
  ++work.generation;
  if (work.recorded && !work.untrusted) return 0;
  if (auto recorded = replica_.markContentChanged(inode, work.base); !recorded) return errnoFor(recorded.error());
  work.recorded = true;
  work.untrusted = false;
  work.base.reset();
  return 0;
}

void WorkingCopies::addWriterLocked(std::uint64_t inode, const std::string& contentVersion) {
  auto& work = working_[inode];
  if (work.writers++ == 0 && !work.recorded) work.base = contentVersion;
}

bool WorkingCopies::busyLocked(std::uint64_t inode) const {
  return openFiles_.contains(inode) || working_.contains(inode);
}

int WorkingCopies::orphanLocked(std::uint64_t inode) {
  if (!openFiles_.contains(inode)) return -1;
  auto [it, added] = orphans_.try_emplace(inode, -1);
  if (added || it->second < 0) {
    it->second = ::open(cache_.fileFor(inode).c_str(), O_RDWR | O_CLOEXEC);
    // Tried again at the next need; until then its handles find the file gone.
    if (it->second < 0) {
      log::warning("inode %llu, removed while open: its working copy cannot be opened: %s",
                   static_cast<unsigned long long>(inode), std::strerror(errno));
    }
  }
  return it->second;
}

void WorkingCopies::prepareChangeLocked(std::uint64_t inode) {
  for (;;) {
    // A send that began from the working copy since is stopped as well before the change.
    auto it = unhashedSends_.find(inode);
    if (it == unhashedSends_.end() || it->second.stopped) return;
    mutex_.unlock();
    preserveSentBytes(inode, true);
    mutex_.lock();
  }
}

bool WorkingCopies::sentCurrentLocked(std::uint64_t inode, std::int64_t sentGeneration) {
  // A write let go ahead before the send read the generation may have reached the file only after
  // the send read the bytes: until its bytes are in, the copy sent is not known to hold them.
  auto it = working_.find(inode);
  return it != working_.end() && it->second.generation == sentGeneration && it->second.writesUnderWay == 0;
}

void WorkingCopies::contentTakenLocked(std::uint64_t inode) {
  forgetLocked(inode);
  ++savesSettled_;
}

void WorkingCopies::openedForWritingLocked(std::uint64_t inode, int fd) {
  auto& work = working_[inode];
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    work.running.reset();
    return;
  }
  // Another handle's running hash goes on while it still covers the file: nothing but its writes
  // changed the bytes, none is on its way in, and the file is the one it hashed.
  if (const auto& running = work.running; running && !running->writing && running->generation == work.generation &&
                                          st.st_dev == running->device && st.st_ino == running->inode &&
                                          st.st_size == running->length) {
    return;
  }
  work.running.reset();
  // A write let go ahead before may land later: the file would hold more than it shows now.
  if (work.writesUnderWay != 0 || st.st_size != 0) return;
  auto running = std::make_shared<RunningHash>();
  running->generation = work.generation;
  running->device = st.st_dev;
  running->inode = st.st_ino;
  work.running = std::move(running);
}

void WorkingCopies::writeStartsLocked(std::uint64_t inode, std::int64_t offset, bool recorded) {
  auto it = working_.find(inode);
  if (it == working_.end() || !it->second.running) return;
  Working& work = it->second;
  RunningHash& running = *work.running;
  // This write alone, at the end of what was hashed, and nothing changed the bytes since the last
  // write taken in (recordChangeLocked moved the generation once, for this write).
  if (recorded && work.writesUnderWay == 1 && !running.writing && offset == running.length &&
      work.generation == running.generation + 1) {
    running.writing = true;
    return;
  }
  work.running.reset();
}

// --- what the mount's requests do ---

WorkingCopies::NewFile WorkingCopies::create(std::uint64_t parent, const std::string& name, bool writer) {
  NewFile out;
  MutexLock lock(mutex_);
  auto made = replica_.createLocal(parent, name, false);
  if (!made) {
    out.fd = std::unexpected(errnoFor(made.error()));
    return out;
  }
  const std::uint64_t inode = made->inode;
  out.item = std::move(*made);
  entryLocked(inode).recorded = true;
  out.fd = cache_.openForWriting(inode, true, true);
  if (out.fd) {
    openedForWritingLocked(inode, *out.fd);
    if (writer) ++entryLocked(inode).writers;
    ++openFiles_[inode];
  } else if (auto undone = replica_.removeLocal(inode); undone) {
    forgetLocked(inode);
    out.item.reset();
  } else {
    log::warning("%s: the new file's working copy could not be opened (%s), and its record could not be undone: %s",
                 name.c_str(), std::strerror(out.fd.error()), undone.error().describe().c_str());
  }
  return out;
}

void WorkingCopies::forget(std::uint64_t inode) {
  MutexLock lock(mutex_);
  forgetLocked(inode);
}

bool WorkingCopies::replacedBy(std::uint64_t target, std::uint64_t moved) {
  MutexLock lock(mutex_);
  forgetLocked(target);
  const auto row = replica_.item(moved);
  return row && (localLocked(moved) || isMaterialised(*row));
}

void WorkingCopies::tookOver(std::uint64_t inode, std::uint64_t replaced) {
  // A save of the replaced item may have begun just before its row went, too late for the hash
  // taken then: its record is the moved row's now, but its bytes are the replaced working copy's,
  // which nothing writes any more. A kill would leave that record to be checked against the moved
  // row's own file, which can never match.
  const auto file = cache_.fileFor(replaced);
  for (const auto& [each, attempt] : replica_.attempts(inode)) {
    if (attempt.sha256 || attempt.move) continue;
    if (auto hash = hashIfUnchanged(file, attempt, {})) settleWithHash(attempt.id, hash);
  }
  const auto record = replica_.pendingFor(inode);
  MutexLock lock(mutex_);
  if (auto it = working_.find(inode); it != working_.end()) {
    // A writer's copy was opened at a version of the moved file's own item; the row stands for
    // the target now, and its saves are made against the target's versions.
    it->second.base.reset();
  }
  if (record && (record->kinds & pending::kContent) != 0) {
    auto& work = entryLocked(inode);
    ++work.generation;
    work.recorded = true;
  }
}

bool WorkingCopies::takeOverFromBackup(std::uint64_t created, const ReplicaItem& was, std::int64_t deletionGeneration) {
  MutexLock lock(mutex_);
  auto taken = replica_.takeOverFromBackup(created, was, deletionGeneration);
  if (!taken) {
    log::warning("inode %llu: the new file cannot take over the item it replaces (%s); it is sent as a new one",
                 static_cast<unsigned long long>(created), taken.error().describe().c_str());
    return false;
  }
  if (!*taken) return false;
  entryLocked(created).base.reset();
  return true;
}

int WorkingCopies::willWrite(std::uint64_t inode, std::int64_t offset) {
  MutexLock lock(mutex_);
  prepareChangeLocked(inode);
  // An open file removed meanwhile takes bytes that go nowhere, as on any Linux file system.
  const bool recorded = replica_.item(inode).has_value();
  if (recorded) {
    if (const int error = recordChangeLocked(inode); error != 0) return error;
  }
  ++entryLocked(inode).writesUnderWay;
  writeStartsLocked(inode, offset, recorded);
  return 0;
}

int WorkingCopies::changeOrphan(std::uint64_t inode, int fd, const std::function<int(int fd)>& change) {
  MutexLock lock(mutex_);
  const int orphan = orphanLocked(inode);
  const int own = fd >= 0 ? fd : orphan;
  if (orphan < 0 || own < 0) return ENOENT;
  return change(own);
}

int WorkingCopies::cut(std::uint64_t inode, int fd, std::int64_t size, bool cached) {
  MutexLock lock(mutex_);
  prepareChangeLocked(inode);
  // Cutting a file the cache does not hold needs its bytes first; only emptying it does not.
  if (!localLocked(inode) && !cached && size != 0) return EIO;
  if (const int error = recordChangeLocked(inode); error != 0) return error;
  int own = fd;
  if (own < 0) {
    auto opened = cache_.openForWriting(inode, true, false);
    if (!opened) return opened.error();
    own = *opened;
  }
  const int error = ::ftruncate(own, size) == 0 ? 0 : errno;
  // Emptied, a running hash starts afresh; the recorded change ended any other.
  if (error == 0) openedForWritingLocked(inode, own);
  if (own != fd) ::close(own);
  return error;
}

int WorkingCopies::grow(std::uint64_t inode, int fd, std::int64_t end, const std::function<int()>& extend) {
  MutexLock lock(mutex_);
  prepareChangeLocked(inode);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  // Nothing a program can see changes: no new bytes to send.
  if (st.st_size >= end) return 0;
  if (const int error = recordChangeLocked(inode); error != 0) return error;
  return extend();
}

int WorkingCopies::setTimes(std::uint64_t inode, const struct timespec (&times)[2], bool cached) {
  MutexLock lock(mutex_);
  // The working copy's times go with its bytes, and with the row once those are answered for.
  if (localLocked(inode)) return ::utimensat(AT_FDCWD, cache_.fileFor(inode).c_str(), times, 0) == 0 ? 0 : errno;
  if (cached && ::utimensat(AT_FDCWD, cache_.fileFor(inode).c_str(), times, 0) != 0) return errno;
  if (times[1].tv_nsec == UTIME_OMIT) return 0;
  struct timespec now{};
  if (times[1].tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t modified = timeNs(times[1].tv_nsec == UTIME_NOW ? now : times[1]);
  if (auto kept = replica_.setModified(inode, modified); !kept) return errnoFor(kept.error());
  return 0;
}

// --- downloads and the cache ---

WorkingCopies::Fetched WorkingCopies::adoptDownload(std::uint64_t inode,
                                                    const std::optional<std::filesystem::path>& contents) {
  Fetched out;
  MutexLock lock(mutex_);
  // A download that failed (the broker's version moved on meanwhile, say) fails nobody when the
  // cache holds the file's content; nor does one that failed because a save from here moved the
  // version on: the cache holds the file's current content then.
  out.local = localLocked(inode);
  if (!out.local && !contents) {
    auto row = replica_.item(inode);
    out.local = row && isMaterialised(*row);
  }
  if (out.local || !contents) return out;
  if (auto moved = cache_.adopt(*contents, inode); !moved) {
    out.error = errnoFor(moved.error());
  } else {
    out.adopted = true;
  }
  return out;
}

void WorkingCopies::dropUnlessLocal(std::uint64_t inode) {
  MutexLock lock(mutex_);
  if (!localLocked(inode)) cache_.drop(inode);
}

void WorkingCopies::openedFetched(std::uint64_t inode, int handles, int writers, const std::string& version) {
  MutexLock lock(mutex_);
  openFiles_[inode] += handles;
  for (int i = 0; i < writers; ++i) addWriterLocked(inode, version);
}

bool WorkingCopies::hasHandles(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return openFiles_.contains(inode);
}

WorkingCopies::Freed WorkingCopies::freeContent(std::uint64_t inode, bool cached) {
  // Checked and dropped under the lock, under which handles open and bytes go on record.
  MutexLock lock(mutex_);
  if (busyLocked(inode) || replica_.pendingFor(inode).has_value()) return Freed::kKept;
  if (!cached || !replica_.clearMaterialised(inode)) return Freed::kNothing;
  cache_.drop(inode);
  return Freed::kFreed;
}

// --- taking the lock ---

std::uint64_t WorkingCopies::settledSaves() const {
  MutexLock lock(mutex_);
  return savesSettled_;
}

std::pair<bool, bool> WorkingCopies::localAndStale(std::uint64_t inode, std::uint64_t settledWhenRead) const {
  MutexLock lock(mutex_);
  return {localLocked(inode), savesSettled_ != settledWhenRead};
}

bool WorkingCopies::local(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  return localLocked(inode);
}

void WorkingCopies::adoptRecorded(std::uint64_t inode, bool untrusted) {
  MutexLock lock(mutex_);
  auto& work = working_[inode];
  work.recorded = true;
  work.untrusted = untrusted;
}

std::vector<WorkingCopies::Unsynced> WorkingCopies::unsynced(std::optional<std::uint64_t> inode) const {
  MutexLock lock(mutex_);
  std::vector<Unsynced> out;
  auto add = [&](std::uint64_t each, const Working& work) {
    if (work.recorded && !work.untrusted && work.generation != work.durableGeneration) {
      out.push_back(Unsynced{each, work.generation});
    }
  };
  if (inode) {
    if (auto it = working_.find(*inode); it != working_.end()) add(it->first, it->second);
  } else {
    for (const auto& [each, work] : working_) add(each, work);
  }
  return out;
}

Status WorkingCopies::markDurable(const std::vector<Unsynced>& synced) {
  MutexLock lock(mutex_);
  std::vector<std::uint64_t> inodes;
  for (const auto& each : synced) {
    auto it = working_.find(each.inode);
    // Changed since, or with a write still on its way into the file: the next flush takes it.
    if (it == working_.end() || it->second.generation != each.generation || it->second.writesUnderWay > 0) continue;
    if (!it->second.recorded || it->second.untrusted) continue;
    inodes.push_back(each.inode);
  }
  // Under this lock: no change of these bytes can record itself in between and then be vouched for.
  KORVANE_RETURN_IF_ERROR(replica_.markBytesDurable(inodes));
  for (std::uint64_t each : inodes) working_[each].durableGeneration = working_[each].generation;
  return {};
}

std::expected<int, int> WorkingCopies::open(std::uint64_t inode, int flags, bool exists) {
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  if (!writer) {
    auto fd = cache_.openForReading(inode);
    if (fd) {
      MutexLock lock(mutex_);
      ++openFiles_[inode];
    }
    return fd;
  }
  const bool truncating = (flags & O_TRUNC) != 0;
  MutexLock lock(mutex_);
  if (truncating) prepareChangeLocked(inode);
  // Read under the lock: the answer to a save of this file, recorded in between, would leave the
  // writer with the version from before that save as the one its copy was opened at, and its first
  // write would then be sent against it and refused as a conflict with our own save.
  auto item = replica_.item(inode);
  if (!item) return std::unexpected(ENOENT);
  // Emptying the file is a change of its bytes: on record before it is made.
  if (truncating) {
    if (const int error = recordChangeLocked(inode); error != 0) return std::unexpected(error);
  }
  auto fd = cache_.openForWriting(inode, truncating || !exists, truncating);
  if (!fd) return fd;
  openedForWritingLocked(inode, *fd);
  ++openFiles_[inode];
  addWriterLocked(inode, item->remote.version.contentVersion);
  return fd;
}

bool WorkingCopies::released(std::uint64_t inode, bool writer) {
  MutexLock lock(mutex_);
  bool send = false;
  auto it = openFiles_.find(inode);
  if (it != openFiles_.end() && --it->second <= 0) openFiles_.erase(it);
  if (auto work = working_.find(inode); writer && work != working_.end()) {
    send = --work->second.writers <= 0 && work->second.recorded;
    if (work->second.writers <= 0 && !work->second.recorded) working_.erase(work);
  }
  // The last handle of a file removed while open: its bytes go now.
  if (auto orphan = orphans_.find(inode); orphan != orphans_.end() && !openFiles_.contains(inode)) {
    if (orphan->second >= 0) ::close(orphan->second);
    orphans_.erase(orphan);
    if (sending_.contains(inode)) {
      dropAfterSend_.insert(inode);
    } else {
      cache_.drop(inode);
    }
  }
  return send;
}

std::expected<NodeAttributes, int> WorkingCopies::orphanAttributes(std::uint64_t inode, bool writable) {
  MutexLock lock(mutex_);
  const int fd = orphanLocked(inode);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::unexpected(ENOENT);
  NodeAttributes a;
  a.inode = inode;
  a.size = st.st_size;
  a.writable = writable;
  a.modifiedNs = timeNs(st.st_mtim);
  a.links = 0;
  return a;
}

// A file open for writing keeps its working copy: the bytes written to it are sent (and answered
// as a conflict when the broker's version moved on). So does a file whose bytes written here are
// not sent yet: the change that made the cached version stale may have been taken from the broker
// just before those bytes were written and the file closed, and they are the only copy. Checked and
// dropped under the lock, under which writers register and bytes go on record.
void WorkingCopies::dropStale(const Touched& touched) {
  {
    // Removed while open: the handles keep the bytes until the last one closes.
    MutexLock lock(mutex_);
    for (std::uint64_t inode : touched.removed) orphanLocked(inode);
  }
  for (std::uint64_t inode : touched.droppedContent) {
    const bool exists = replica_.item(inode).has_value();
    MutexLock lock(mutex_);
    if (!exists && orphans_.contains(inode)) continue;
    if (exists && localLocked(inode)) continue;
    // A removed item's bytes that are being sent may yet be needed to tell what the send left on
    // the broker if no answer comes (row ids are never reused, so nothing else takes the file).
    if (!exists && sending_.contains(inode)) {
      dropAfterSend_.insert(inode);
      continue;
    }
    cache_.drop(inode);
  }
}

void WorkingCopies::wrote(std::uint64_t inode, std::optional<std::string_view> bytes) {
  // The running hash this write goes into, if it took the write in (see writeStartsLocked). It is
  // fed without the lock: while this write is under way, no other write can take the hash in, and
  // any change meanwhile ends it below.
  std::shared_ptr<RunningHash> running;
  {
    MutexLock lock(mutex_);
    auto it = working_.find(inode);
    if (it == working_.end()) return;
    Working& work = it->second;
    if (work.running && work.running->writing && bytes && work.generation == work.running->generation + 1) {
      running = work.running;
    } else if (work.running && work.running->writing) {
      work.running.reset();
    }
  }
  if (running) running->sha.feed(bytes->data(), bytes->size());
  MutexLock lock(mutex_);
  auto it = working_.find(inode);
  if (it == working_.end()) return;
  Working& work = it->second;
  --work.writesUnderWay;
  ++work.generation;
  if (!running || work.running != running) return;
  // Nothing but this write changed the bytes since it was let go ahead: the hash covers them.
  if (work.generation == running->generation + 2) {
    running->length += static_cast<std::int64_t>(bytes->size());
    running->generation = work.generation;
    running->writing = false;
  } else {
    work.running.reset();
  }
}

std::int64_t WorkingCopies::sentWithRunningHash() const {
  MutexLock lock(mutex_);
  return sentWithRunningHash_;
}

bool WorkingCopies::syncRequested(std::uint64_t inode) {
  MutexLock lock(mutex_);
  auto it = working_.find(inode);
  if (it == working_.end() || !it->second.recorded) return false;
  it->second.syncRequested = true;
  return true;
}

void WorkingCopies::closeOrphans() {
  MutexLock lock(mutex_);
  for (const auto& [inode, fd] : orphans_) {
    if (fd >= 0) ::close(fd);
    cache_.drop(inode);
  }
  orphans_.clear();
}

// --- sends ---

bool WorkingCopies::heldByWriters(std::uint64_t inode) const {
  MutexLock lock(mutex_);
  auto it = working_.find(inode);
  return it != working_.end() && it->second.writers > 0 && !it->second.syncRequested;
}

void WorkingCopies::sendBegins(std::uint64_t inode) {
  MutexLock lock(mutex_);
  sending_.insert(inode);
}

void WorkingCopies::sendEnds(std::uint64_t inode) {
  bool drop = false;
  {
    MutexLock lock(mutex_);
    sending_.erase(inode);
    drop = dropAfterSend_.erase(inode) > 0;
  }
  if (drop) cache_.drop(inode);
}

WorkingCopies::SendStart WorkingCopies::startSend(std::uint64_t inode) {
  std::shared_ptr<RunningHash> running;
  std::shared_ptr<RunningHash> unusable;  // goes after the lock is given up
  SendStart start;
  {
    MutexLock lock(mutex_);
    auto& work = working_[inode];
    start.generation = work.generation;
    work.syncRequested = false;
    start.writing = work.writers > 0;
    if (!start.writing) {
      unhashedSends_.insert_or_assign(inode, UnhashedSend{});
      start.registered = true;
      // Used once: a send that fails is followed by one that hashes the file again. It covers the
      // bytes only if no change came after its last write and the file is the one it hashed, of
      // its length. From here until the extension has the send, a change waits (see UnhashedSend).
      running = std::move(work.running);
      struct stat st{};
      if (running && (running->writing || running->generation != work.generation || work.writesUnderWay != 0 ||
                      ::stat(cache_.fileFor(inode).c_str(), &st) != 0 || st.st_dev != running->device ||
                      st.st_ino != running->inode || st.st_size != running->length)) {
        unusable = std::move(running);
      }
      if (running) ++sentWithRunningHash_;
    }
  }
  if (running) start.sha256 = running->sha.finish();
  return start;
}

void WorkingCopies::sendAttemptBegun(std::uint64_t inode, std::int64_t attempt) {
  MutexLock lock(mutex_);
  unhashedSends_.at(inode).attempt = attempt;
}

void WorkingCopies::sendHandedOver(std::uint64_t inode, std::shared_ptr<Progress> progress) {
  {
    MutexLock lock(mutex_);
    auto& send = unhashedSends_.at(inode);
    send.progress = std::move(progress);
    send.starting = false;
  }
  sendStarted_.notifyAll();
}

bool WorkingCopies::sendStopped(std::uint64_t inode) {
  MutexLock lock(mutex_);
  return unhashedSends_.at(inode).stopped;
}

void WorkingCopies::unregisterSend(std::uint64_t inode) {
  {
    MutexLock lock(mutex_);
    unhashedSends_.erase(inode);
  }
  sendStarted_.notifyAll();
}

void WorkingCopies::preserveSentBytes(std::uint64_t inode, bool changing) {
  std::int64_t id = 0;
  std::shared_ptr<Progress> progress;
  {
    MutexLock lock(mutex_);
    auto handled = [&]() REQUIRES(mutex_) {
      auto it = unhashedSends_.find(inode);
      return it == unhashedSends_.end() || (it->second.hashed && (!changing || it->second.stopped));
    };
    if (handled()) return;
    // Being handed to the extension: a moment, after which it can be stopped.
    while (!handled() && unhashedSends_.at(inode).starting) sendStarted_.wait(mutex_);
    if (handled()) return;
    auto& send = unhashedSends_.at(inode);
    if (!send.hashed) {
      send.hashed = true;
      id = send.attempt;
    }
    if (changing && !send.stopped) {
      send.stopped = true;
      progress = send.progress;
    }
  }
  // The extension reads the working copy when its request starts, which may be after the change:
  // stopped first, whatever the broker takes of this send is the bytes hashed here. A read already
  // under way sees the change and fails.
  if (progress) progress->cancel();
  if (id == 0) return;  // hashed by an earlier call, or begun without a record
  // If no answer comes, only the hash of the bytes being sent will tell whether the broker took
  // them, so it is taken now, while the working copy still holds them.
  // Looked up by id: the file may have been moved over another meanwhile, and the record gone with
  // the deletion of the item it was a save of.
  for (const auto& [each, attempt] : replica_.attempts()) {
    if (attempt.id != id || attempt.sha256) continue;
    if (auto hash = hashIfUnchanged(cache_.fileFor(inode), attempt, {})) settleWithHash(id, hash);
  }
}

void WorkingCopies::settleWithHash(std::int64_t attempt, const std::optional<std::string>& hash) {
  // Left unsettled, the record is checked again after a restart, without the bytes this hash
  // was taken of: said once, here, with what it is about.
  if (auto settled = replica_.settleAttempt(attempt, hash); !settled) {
    log::warning("send attempt %lld: its hash could not be recorded: %s", static_cast<long long>(attempt),
                 settled.error().describe().c_str());
  }
}

std::optional<std::string> WorkingCopies::hashIfUnchanged(const std::filesystem::path& contents,
                                                          const SentAttempt& attempt, std::stop_token stop) {
  auto unchanged = [&] {
    struct stat st{};
    return ::stat(contents.c_str(), &st) == 0 && st.st_size == attempt.size &&
           timeNs(st.st_mtim) == attempt.modifiedNs && timeNs(st.st_ctim) == attempt.changedNs;
  };
  if (!unchanged()) return std::nullopt;
  auto hash = driveFileHash(contents, stop);
  // Changed while it was being read: the hash is of neither version.
  if (!hash || !unchanged()) return std::nullopt;
  return *hash;
}

}  // namespace korvane::daemon
