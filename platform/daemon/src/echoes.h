// Echoes: programs that watch folders of the mount hear of the changes made elsewhere as of their own.
//
// The kernel tells watchers (inotify, and GLib's file monitors through it) only of operations that
// pass through its VFS; none of the notifications a FUSE server can send (invalidating an entry or
// an inode, deleting an entry, storing pages) makes an event. So each change that the kernel did not
// make itself (from the broker, a listing, a send's answer) is repeated through the mount, after it
// was applied and the kernel's caches were invalidated, from the one thread of this class:
//
//   removal      unlink(2) or rmdir(2)                      IN_DELETE
//   move         rename(2)                                  IN_MOVED_FROM, IN_MOVED_TO
//   new file     open(2) O_CREAT|O_EXCL for writing, close  IN_CREATE, IN_OPEN, IN_CLOSE_WRITE
//   new folder   mkdir(2)                                   IN_CREATE|IN_ISDIR
//   new content  open(2) for writing, ftruncate(2) to the   IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE
//                size it has, close (utimensat(2) of the
//                modification time where it cannot be opened for writing: IN_MODIFY)
//
// The mount asks answer() before it serves a lookup, creation, removal, rename, open or change of
// attributes. A request of that thread which matches the change being repeated is answered from
// what the replica holds already, as the kernel needs it to go on (the old name of a removed or
// moved item is still there, for this one request; the name a new item has is still free); the
// kernel then makes the event. Nothing of it is recorded, nothing is sent. Every such answer is
// checked against the replica at the time of the request -- the item is where the change put it,
// the name it left is free, or taken by an item whose own arrival is still to be repeated -- so a
// repetition overtaken by a later change, here or from elsewhere, is refused and leaves the
// kernel's view as the replica has it (a file made here under a name just removed elsewhere is
// never announced as removed). Any other request of that thread
// is served as a read or refused as a change; requests of every other thread are served as ever.
//
// The repetition is only the announcement: the change is applied whether or not it succeeds, and
// if it fails (or is dropped), the invalidations already sent keep the mount right.
//
// Threading: announce() and answer() only take a short lock and never wait for the thread; the
// thread holds no lock while it calls into the mount, whose workers serve it as any program's
// requests. At most kMaxWaiting changes wait to be repeated; more are dropped, and the log says so
// once for each such burst. stop() drops what waits; a repetition in flight ends at the latest
// when the mount's connection ends. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "fuse_mount.h"
#include "read_side.h"
#include "replica.h"
#include "thread_safety.h"

namespace korvane::daemon {

class Echoes {
 public:
  static constexpr std::size_t kMaxWaiting = 4096;
  // A repetition whose requests have not all come by then is no longer answered as one.
  static constexpr std::chrono::seconds kAnswerFor{10};

  Echoes(Replica& replica, ReadSide& reads);
  // Stops the thread and waits for it (see stop()).
  ~Echoes();
  Echoes(const Echoes&) = delete;
  Echoes& operator=(const Echoes&) = delete;

  // Starts repeating through the mount whose root folder `root` (a descriptor opened on the mount,
  // owned from now on) is. Once.
  void start(int root) EXCLUDES(mutex_);
  // Queues the changes to be repeated, in their order. Ignored before start() and after stop().
  void announce(const std::vector<NameChange>& changes) EXCLUDES(mutex_);
  // Drops what waits and asks the thread to end; it ends after the repetition in flight, which
  // the end of the mount's connection ends if nothing answers it.
  void stop() EXCLUDES(mutex_);
  // For the mount: nullopt to serve `request` as usual.
  std::optional<EchoAnswer> answer(const EchoRequest& request) EXCLUDES(mutex_);

 private:
  struct Current {
    NameChange change;
    std::chrono::steady_clock::time_point until;
  };

  void run(std::stop_token stop) EXCLUDES(mutex_);
  void repeat(const NameChange& change);
  // A descriptor (O_PATH) of the folder, found below the root by its path in the replica; -1 when
  // it has none or cannot be opened. The root's own is not to be closed.
  int openFolder(std::uint64_t folder) const;
  // Whether `folder` is below the mount's root (the broker's trash is not).
  bool inTheMount(std::uint64_t folder) const;
  // The change as a program watching the mount's folders sees it; false when it sees none of it.
  bool asSeenInTheMount(NameChange& change) const;
  std::optional<EchoAnswer> matched(const EchoRequest& request, const NameChange& change);
  // The item at (parent, name) in the replica: its inode, 0 for none, nullopt when it cannot be read.
  std::optional<std::uint64_t> itemAt(std::uint64_t parent, std::string_view name) const;
  // Whether the name is free in the replica, or held by an item whose arrival there is still to be
  // repeated (a removal and a creation under the same name: the kernel is told both in turn).
  bool freeToTell(std::uint64_t parent, const std::string& name) EXCLUDES(mutex_);

  Replica& replica_;
  ReadSide& reads_;
  int root_ = -1;  // set before the thread starts, closed after it ended
  // The thread's id while it runs (ids are used again once a thread ended), else 0.
  std::atomic<pid_t> thread_id_{0};

  Mutex mutex_;
  CondVar wake_;
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool overflowing_ GUARDED_BY(mutex_) = false;  // dropping since the queue was last empty
  std::deque<NameChange> waiting_ GUARDED_BY(mutex_);
  std::optional<Current> current_ GUARDED_BY(mutex_);
  std::jthread thread_;
};

}  // namespace korvane::daemon
