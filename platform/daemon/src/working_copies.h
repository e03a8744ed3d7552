// WorkingCopies: the files of one domain whose working copy in the cache is (or may become) newer
// than the broker's content -- handles open on them, writers and writes under way, sends reading
// them whose hash is not yet taken, and files removed while still open -- behind one lock.
//
// What a working copy is: once a file is written here, the cache's file of its inode holds the
// bytes the mount shows until the broker has answered for them (see Replica::finishSent); until
// then no change from the broker may replace or drop it.
//
// Thread-safe: every operation takes the lock itself. (The few named ...Locked need it held; only
// Upload still calls them, under mutex().)
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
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

  // --- under the lock (Still used by Upload; to go.) ---

  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }  // Still used by Upload; to go.
  // Open, or with bytes that only this copy holds.
  bool busyLocked(std::uint64_t inode) const REQUIRES(mutex_);  // Still used by Upload; to go.
  // Whether a send that read the copy at `sentGeneration` read its newest bytes: nothing changed
  // since and no write let go ahead is still on its way into the file.
  bool sentCurrentLocked(std::uint64_t inode, std::int64_t sentGeneration)
      REQUIRES(mutex_);  // Still used by Upload; to go.
  // The broker answered for the copy's bytes: from now on the row is what the mount shows.
  void contentTakenLocked(std::uint64_t inode) REQUIRES(mutex_);  // Still used by Upload; to go.

  // --- what the mount's requests do to the working copies (each takes the lock) ---

  // A new empty file `name` in `parent`, on record and open for writing (counted as a writer when
  // `writer`) at once: the sender must not find it between the two and send it empty while it is
  // being written. `item` is the new row, unset when none was made or it was undone; `fd` the
  // working copy's descriptor or the errno. A row whose working copy could not be opened is
  // removed again (a local disk leaves no file behind a failed creat(2) either); only if that
  // fails too is the row left, with `fd` an errno.
  struct NewFile {
    std::optional<ReplicaItem> item;
    std::expected<int, int> fd = std::unexpected(EIO);
  };
  NewFile create(std::uint64_t parent, const std::string& name, bool writer) EXCLUDES(mutex_);
  // The file's row went, or stands for another item now (a removal): its copy is no longer its
  // content.
  void forget(std::uint64_t inode) EXCLUDES(mutex_);
  // The file `target` is about to be replaced by the file `moved` (a rename over it): its copy is
  // forgotten. True when `moved` has bytes of its own at hand -- its working copy is its content,
  // or its row, read again under the lock, holds materialised content (a creation answered since
  // the caller read it makes its bytes the row's content instead of a working copy).
  bool replacedBy(std::uint64_t target, std::uint64_t moved) EXCLUDES(mutex_);
  // Row `inode` took over the item of row `replaced` (an editor's safe save): sends of the replaced
  // row still unhashed are hashed from its working copy, the copy's base version goes (its saves
  // are made against the target's versions now), and a content change on record makes it the
  // row's content.
  void tookOver(std::uint64_t inode, std::uint64_t replaced) EXCLUDES(mutex_);
  // The new file `created` takes over the broker's item of the file renamed to its backup (see
  // Replica::takeOverFromBackup); its saves are made against that item's versions. True when it
  // did.
  bool takeOverFromBackup(std::uint64_t created, const ReplicaItem& was, std::int64_t deletionGeneration)
      EXCLUDES(mutex_);
  // A write at `offset` is about to go ahead: the change is on record (a file whose row went
  // takes bytes that go nowhere) and counted as under way until wrote(); 0 or an errno.
  int willWrite(std::uint64_t inode, std::int64_t offset) EXCLUDES(mutex_);
  // A change of a file removed while open, made by `change` through `fd` (a handle's descriptor)
  // or, when that is -1, the descriptor kept for the file; ENOENT when the file is not open.
  int changeOrphan(std::uint64_t inode, int fd, const std::function<int(int fd)>& change) EXCLUDES(mutex_);
  // The file is cut to `size` through `fd` (or, when -1, a descriptor of its own), the change on
  // record first; `cached` tells whether the cache holds the row's content, without which only
  // emptying the file can be done (EIO otherwise). 0 or an errno.
  int cut(std::uint64_t inode, int fd, std::int64_t size, bool cached) EXCLUDES(mutex_);
  // The file open through `fd` grows to at least `end` by `extend` (0 or an errno); a file as long
  // already changes nothing a program can see, and no change goes on record.
  int grow(std::uint64_t inode, int fd, std::int64_t end, const std::function<int()>& extend) EXCLUDES(mutex_);
  // Sets a file's times where they are kept: in the working copy while it is the content, else in
  // the cached copy of the content when `cached`, and its modification time in the row; 0 or an
  // errno.
  int setTimes(std::uint64_t inode, const struct timespec (&times)[2], bool cached) EXCLUDES(mutex_);

  // --- downloads and the cache ---

  // A download of the file ended, with the fetched bytes at `contents` (nullopt when it failed).
  // The working copy written meanwhile (a program opened the file to empty it) stays the
  // content, and so, after a failed download, does a cached copy a save from here left (`local`);
  // otherwise the fetched bytes become the cache's file (`adopted`), or `error` says why not.
  struct Fetched {
    bool local = false;
    bool adopted = false;
    int error = 0;
  };
  Fetched adoptDownload(std::uint64_t inode, const std::optional<std::filesystem::path>& contents) EXCLUDES(mutex_);
  // Drops the cached file unless the working copy is the file's content.
  void dropUnlessLocal(std::uint64_t inode) EXCLUDES(mutex_);
  // `handles` were opened on fetched content at `version`, `writers` of them for writing.
  void openedFetched(std::uint64_t inode, int handles, int writers, const std::string& version) EXCLUDES(mutex_);
  // Whether a handle is open on the file.
  bool hasHandles(std::uint64_t inode) const EXCLUDES(mutex_);
  // Frees the cached content of a saved file nobody has open (`cached`: there is some): kKept
  // when a handle is open on it or bytes not yet sent are only here, kNothing when there was
  // nothing to free or its row could not say so.
  enum class Freed { kFreed, kNothing, kKept };
  Freed freeContent(std::uint64_t inode, bool cached) EXCLUDES(mutex_);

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

  Working& entryLocked(std::uint64_t inode) REQUIRES(mutex_) { return working_[inode]; }
  // Whether the working copy is the file's content (on record, or open for writing).
  bool localLocked(std::uint64_t inode) const REQUIRES(mutex_);
  void forgetLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Records a change of the file's bytes before it is made; an errno.
  int recordChangeLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Counts a handle open for writing; the first one of a copy not yet on record notes the content
  // version its bytes came from.
  void addWriterLocked(std::uint64_t inode, const std::string& contentVersion) REQUIRES(mutex_);
  // The descriptor kept for `inode` if it is open while its row is gone (opened on first need), or
  // -1 when it is not open.
  int orphanLocked(std::uint64_t inode) REQUIRES(mutex_);
  // Before the bytes of `inode` change: returns once no send from the working copy is left that
  // the change would go unnoticed by (giving the lock up while it waits for one to be hashed and
  // stopped; see preserveSentBytes).
  void prepareChangeLocked(std::uint64_t inode) REQUIRES(mutex_);
  // The working copy was opened for writing, or cut, through `fd`: if it is empty now and no write
  // is on its way into it, a running hash starts (one that still covers the file goes on; any
  // other ends).
  void openedForWritingLocked(std::uint64_t inode, int fd) REQUIRES(mutex_);
  // A write of the bytes at `offset` was let go ahead (recordChangeLocked done, counted as under
  // way): the running hash takes it in if it goes at its end and nothing else is under way; any
  // other write ends the running hash. `recorded` is false for a file whose row went (the write
  // changes no generation then).
  void writeStartsLocked(std::uint64_t inode, std::int64_t offset, bool recorded) REQUIRES(mutex_);
  // Settles a send attempt's record with the hash of its bytes, logging a failure.
  void settleWithHash(std::int64_t attempt, const std::optional<std::string>& hash);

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
