// WorkingCopies: the files of one domain whose working copy in the cache is (or may become) newer
// than the broker's content -- handles open on them, writers and writes under way, sends reading
// them whose hash is not yet taken, and files removed while still open -- behind one lock.
//
// What a working copy is: once a file is written here, the cache's file of its inode holds the
// bytes the mount shows until the broker has answered for them (see Replica::finishSent); until
// then no change from the broker may replace or drop it.
//
// Thread-safe. Functions named ...Locked need the lock (mutex()); the others take it themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "content_cache.h"
#include "korvane/hash.h"
#include "fuse_mount.h"
#include "replica.h"
#include "thread_safety.h"

namespace korvane::daemon {

class WorkingCopies {
 public:
  // The SHA-256 of a working copy kept while it is written from its start, each write at the end
  // of the last: the hash pass before its send is then not needed. It covers exactly the file's
  // first `length` bytes as long as nothing else changed it, which the working copy's generation
  // tells: every change of the bytes moves it, and only the write this hash took in moves `generation`
  // along with it. `device` and `inode` are the cache file's, so that a file put in its place is
  // not taken for it.
  struct RunningHash {
    BackgroundSha256 sha;
    std::int64_t length = 0;
    std::int64_t generation = 0;  // the working copy's, after the last write it took in
    bool writing = false;         // a write at `length` is on its way in
    dev_t device = 0;
    ino_t inode = 0;
  };

  // A file whose working copy is (or may become) newer than the broker's content.
  struct Working {
    int writers = 0;              // handles open for writing
    // Grows before every change of the bytes and again once the change is made: a send that read
    // it in between may have read the bytes from before the change.
    std::int64_t generation = 0;
    int writesUnderWay = 0;       // let go ahead by willWrite, their bytes not yet in the file
    bool recorded = false;        // kContent is on record in the replica
    bool syncRequested = false;   // fsync: send even while writers are open
    // The generation whose bytes were last made durable (see DiskFlush); -1 before.
    std::int64_t durableGeneration = -1;
    // Adopted from an earlier boot whose bytes never reached stable storage: not sent, and not
    // flushed (a flush would vouch for bytes nobody knows), until the file is written again.
    bool untrusted = false;
    // The content version the working copy was opened at, while it is not yet on record.
    std::optional<std::string> base;
    // Kept from the moment the copy was emptied, while each write follows the last (see
    // RunningHash); dropped by anything else.
    std::shared_ptr<RunningHash> running;
  };

  // How a send from the working copy begins (see startSend).
  struct SendStart {
    std::int64_t generation = 0;  // of the bytes it reads
    bool writing = false;         // open for writing: sent from a copy
    bool registered = false;      // sent from the working copy itself, known until unregisterSend
    // The SHA-256 of the working copy's bytes, kept while they were written: only for a registered
    // send, whose bytes no write through the mount can change before the extension has it.
    std::optional<std::string> sha256;
  };

  WorkingCopies(Replica& replica, const ContentCache& cache) : replica_(replica), cache_(cache) {}
  WorkingCopies(const WorkingCopies&) = delete;
  WorkingCopies& operator=(const WorkingCopies&) = delete;

  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // --- under the lock ---

  Working& entryLocked(std::uint64_t inode) REQUIRES(mutex_) { return working_[inode]; }
  Working* findLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Whether the working copy is the file's content (on record, or open for writing).
  bool localLocked(std::uint64_t inode) const REQUIRES(mutex_);
  // The file's row went or stands for another item now: its copy is no longer its content.
  void forgetLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Records a change of the file's bytes before it is made; an errno.
  int recordChangeLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Counts a handle open for writing; the first one of a copy not yet on record notes the content
  // version its bytes came from.
  void addWriterLocked(std::uint64_t inode, const std::string& contentVersion) REQUIRES(mutex_);
  void openedLocked(std::uint64_t inode, int handles = 1) REQUIRES(mutex_) { openFiles_[inode] += handles; }
  bool openLocked(std::uint64_t inode) const REQUIRES(mutex_) { return openFiles_.contains(inode); }
  // Open, or with bytes that only this copy holds.
  bool busyLocked(std::uint64_t inode) const REQUIRES(mutex_);
  // The descriptor kept for `inode` if it is open while its row is gone (opened on first need), or
  // -1 when it is not open.
  int orphanLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Before the bytes of `inode` change: returns once no send from the working copy is left that
  // the change would go unnoticed by (giving the lock up while it waits for one to be hashed and
  // stopped; see preserveSentBytes).
  void prepareChangeLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Whether a send that read the copy at `sentGeneration` read its newest bytes: nothing changed
  // since and no write let go ahead is still on its way into the file.
  bool sentCurrentLocked(std::uint64_t inode, std::int64_t sentGeneration) REQUIRES(mutex_);
  // The broker answered for the copy's bytes: from now on the row is what the mount shows.
  void contentTakenLocked(std::uint64_t inode) REQUIRES(mutex_);
  // The working copy was opened for writing, or cut, through `fd`: if it is empty now and no write
  // is on its way into it, a running hash starts (one that still covers the file goes on; any
  // other ends).
  void openedForWritingLocked(std::uint64_t inode, int fd) REQUIRES(mutex_);
  // A write of the bytes at `offset` was let go ahead (recordChangeLocked done, counted as under
  // way): the running hash takes it in if it goes at its end and nothing else is under way; any
  // other write ends the running hash. `recorded` is false for a file whose row went (the write
  // changes no generation then).
  void writeStartsLocked(std::uint64_t inode, std::int64_t offset, bool recorded) REQUIRES(mutex_);

  // --- taking the lock ---

  // Saves whose working copy stopped being the file's content, counted: a row read before the
  // count moved may hold the size from before such a save.
  std::uint64_t settledSaves() const EXCLUDES(mutex_);
  // Whether the copy is the content, and whether a save settled since `settledWhenRead`.
  std::pair<bool, bool> localAndStale(std::uint64_t inode, std::uint64_t settledWhenRead) const EXCLUDES(mutex_);
  bool local(std::uint64_t inode) const EXCLUDES(mutex_);
  // Files with unsent bytes from an earlier run: their working copies are the content. Untrusted
  // ones (see PendingOperation::bytesUntrusted) are recorded afresh by their next change.
  void adoptRecorded(std::uint64_t inode, bool untrusted = false) EXCLUDES(mutex_);
  // Opens the working copy for an open(2) with `flags`; the descriptor or an errno.
  std::expected<int, int> open(std::uint64_t inode, int flags, bool exists) EXCLUDES(mutex_);
  // A handle was closed. True when it was the last writer of a copy whose bytes are to be sent.
  bool released(std::uint64_t inode, bool writer) EXCLUDES(mutex_);
  // The attributes of a file removed while open, told by its working copy; ENOENT once closed.
  std::expected<NodeAttributes, int> orphanAttributes(std::uint64_t inode, bool writable) EXCLUDES(mutex_);
  // Cached files that a change made stale or removed go, unless a working copy holds bytes not
  // yet sent, a handle still reads them, or a send may yet need them.
  void dropStale(const Touched& touched) EXCLUDES(mutex_);
  // A write of the bytes ended (see Working::generation): `bytes` are what reached the file at the
  // write's offset, nullopt when it failed.
  void wrote(std::uint64_t inode, std::optional<std::string_view> bytes) EXCLUDES(mutex_);
  // Content sends so far that went with a running hash rather than a hash pass over the file.
  std::int64_t sentWithRunningHash() const EXCLUDES(mutex_);
  // fsync: true when there are bytes to send now.
  bool syncRequested(std::uint64_t inode) EXCLUDES(mutex_);
  // Closes the descriptors kept for files removed while open, and drops their bytes.
  void closeOrphans() EXCLUDES(mutex_);

  // --- durability (see DiskFlush) ---

  // A working copy whose bytes changed since they were last made durable, at its generation.
  struct Unsynced {
    std::uint64_t inode = 0;
    std::int64_t generation = 0;
  };
  // Those of every file, or of `inode` only.
  std::vector<Unsynced> unsynced(std::optional<std::uint64_t> inode = std::nullopt) const EXCLUDES(mutex_);
  // The caller synced these copies' bytes after listing them: those unchanged since are durable,
  // and so, in the replica, are their records.
  Status markDurable(const std::vector<Unsynced>& synced) EXCLUDES(mutex_);

  // --- sends ---

  // A writer holds the file and no fsync asked for it: its bytes go at the last close.
  bool heldByWriters(std::uint64_t inode) const EXCLUDES(mutex_);
  // The sender took the item: a copy of a removed item is kept until the send ends.
  void sendBegins(std::uint64_t inode) EXCLUDES(mutex_);
  void sendEnds(std::uint64_t inode) EXCLUDES(mutex_);
  // A content send starts reading the copy: its generation, and, when nobody writes the file, the
  // send is registered so that a change of the bytes stops it first (see preserveSentBytes).
  SendStart startSend(std::uint64_t inode) EXCLUDES(mutex_);
  void sendAttemptBegun(std::uint64_t inode, std::int64_t attempt) EXCLUDES(mutex_);
  // The extension has the send (and with it the means to stop it).
  void sendHandedOver(std::uint64_t inode, std::shared_ptr<Progress> progress) EXCLUDES(mutex_);
  // Whether the registered send was stopped because its bytes were about to change.
  bool sendStopped(std::uint64_t inode) EXCLUDES(mutex_);
  void unregisterSend(std::uint64_t inode) EXCLUDES(mutex_);
  // A send from the item's working copy is under way and the copy is about to change or go: the
  // hash of what is being sent is taken first (the writer waits for it). When its bytes are about
  // to change (`changing`), the send is stopped first as well: the extension reads the file when
  // its request starts, which may be after the change, and would send bytes nobody hashed.
  void preserveSentBytes(std::uint64_t inode, bool changing) EXCLUDES(mutex_);
  // Row `inode` took over the item of row `replaced` (an editor's safe save): sends of the replaced
  // row still unhashed are hashed from its working copy.
  void hashTakenOverSends(std::uint64_t inode, std::uint64_t replaced);
  // The SHA-256 of `contents` if the file is still as the attempt found it.
  static std::optional<std::string> hashIfUnchanged(const std::filesystem::path& contents, const SentAttempt& attempt,
                                                    std::stop_token stop);

 private:
  // A send under way from the working copy itself, whose hash is not yet taken.
  struct UnhashedSend {
    std::int64_t attempt = 0;             // its record, once begun
    std::shared_ptr<Progress> progress;   // the extension's, once it has the send
    bool starting = true;                 // not yet handed to the extension: a change waits
    bool hashed = false;                  // its hash was taken (if it could be) before a change
    bool stopped = false;                 // stopped before a change of its bytes
  };

  Replica& replica_;
  const ContentCache& cache_;
  mutable Mutex mutex_;
  std::map<std::uint64_t, Working> working_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, int> openFiles_ GUARDED_BY(mutex_);  // handles per inode
  std::map<std::uint64_t, UnhashedSend> unhashedSends_ GUARDED_BY(mutex_);
  CondVar sendStarted_;  // an UnhashedSend stopped starting
  // Files removed while still open, each with a descriptor of its own on the working copy (-1 when
  // there was none): their handles read and write it, and it tells their attributes, until the
  // last one closes, as on a local disk.
  std::map<std::uint64_t, int> orphans_ GUARDED_BY(mutex_);
  std::set<std::uint64_t> sending_ GUARDED_BY(mutex_);  // items the sender has taken
  // Working copies of items gone while being sent: dropped once the send has settled what it read.
  std::set<std::uint64_t> dropAfterSend_ GUARDED_BY(mutex_);
  std::uint64_t savesSettled_ GUARDED_BY(mutex_) = 0;
  std::int64_t sentWithRunningHash_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvane::daemon
