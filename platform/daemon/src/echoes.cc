/*
 * Changes handed to announce() wait in a queue until the single thread in run() takes them one at
 * a time, rewrites each as the mount shows it and performs it as an ordinary system call on the
 * mounted folders. Those calls come back as requests to answer(), which recognises them by thread
 * id and compares them with current_, the change in flight. So current_ has to be set before
 * repeat() and cleared after it, and mutex_ has to be free in between, since answer() takes it
 * while the thread is blocked in the kernel.
 */
#include "echoes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"

namespace korvane::daemon {

namespace {

using Kind = NameChange::Kind;
using Asked = EchoRequest::Kind;

// Refusal of a request that no longer fits what the replica holds.
constexpr int kOvertaken = ESTALE;

EchoAnswer answered(EchoAnswer::Kind kind, NodeAttributes attributes = {}, int error = 0) {
  EchoAnswer answer;
  answer.kind = kind;
  answer.attributes = std::move(attributes);
  answer.error = error;
  return answer;
}
EchoAnswer entry(NodeAttributes attributes) { return answered(EchoAnswer::Kind::kEntry, std::move(attributes)); }
EchoAnswer absent() { return answered(EchoAnswer::Kind::kAbsent); }
EchoAnswer done() { return answered(EchoAnswer::Kind::kDone); }
EchoAnswer refused(int error) { return answered(EchoAnswer::Kind::kRefused, {}, error); }

bool at(const EchoRequest& request, std::uint64_t parent, const std::string& name) {
  return request.node == parent && request.name == name;
}

}  // namespace

Echoes::Echoes(Replica& replica, ReadSide& reads) : replica_(replica), reads_(reads) {}

// The join has to come before the close, because the thread uses root_ without a lock for as long
// as it runs.
Echoes::~Echoes() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (root_ >= 0) ::close(root_);  // a path descriptor: nothing to report
}

// Takes ownership of the descriptor on each path: it is kept in root_, or closed at once when the
// thread was already started or stopped.
void Echoes::start(int root) {
  MutexLock lock(mutex_);
  if (started_ || stopped_) {
    if (root >= 0) ::close(root);
    return;
  }
  started_ = true;
  if (root < 0) {
    // The mount works as well; only programs watching it are not told of changes from elsewhere.
    log::warning("mount: its root folder cannot be opened; programs watching it are not told of changes"
                 " from elsewhere");
    // With stopped_ set, announce() returns early, so no queue builds up that no thread would
    // empty.
    stopped_ = true;
    return;
  }
  root_ = root;
  // Assigned while mutex_ is held: a concurrent stop() either set stopped_ first, and no thread is
  // made, or takes the mutex afterwards and finds the thread to ask.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Echoes::announce(const std::vector<NameChange>& changes) {
  if (changes.empty()) return;
  std::size_t lost = 0;
  bool firstLoss = false;
  {
    MutexLock lock(mutex_);
    if (!started_ || stopped_) return;
    // The change in flight has already left waiting_, so new content arriving during its
    // repetition is queued again. Merged changes do not count as lost, as they are skipped before
    // the limit is checked. With 4090 waiting and ten unmergeable changes arriving, six are queued
    // and lost becomes 4.
    for (const auto& change : changes) {
      // New bytes of a file still to be announced as new or as changed are told by that.
      if (change.kind == Kind::kContentChanged &&
          std::any_of(waiting_.begin(), waiting_.end(), [&](const NameChange& queued) {
            return queued.inode == change.inode &&
                   (queued.kind == Kind::kContentChanged || queued.kind == Kind::kCreated);
          })) {
        continue;
      }
      if (waiting_.size() >= kMaxWaiting) {
        ++lost;
        continue;
      }
      waiting_.push_back(change);
    }
    // The flag stays set until run() finds the queue empty, so later losses in the same burst are
    // not logged again.
    if (lost > 0 && !overflowing_) firstLoss = overflowing_ = true;
  }
  if (firstLoss) {
    log::notice("mount: more changes at once than programs watching its folders are told of; %zu and"
                " perhaps more are not (the mount shows them all)",
                lost);
  }
  wake_.notifyAll();
}

// Leaves current_ alone, so requests of a repetition already in flight can still be matched and
// the thread gets out of its system call.
void Echoes::stop() {
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    waiting_.clear();
  }
  thread_.request_stop();
  wake_.notifyAll();
}

void Echoes::run(std::stop_token stop) {
  thread_id_.store(static_cast<pid_t>(::gettid()), std::memory_order_relaxed);
  for (;;) {
    NameChange next;
    {
      MutexLock lock(mutex_);
      while (waiting_.empty() && !stop.stop_requested()) {
        overflowing_ = false;
        wake_.wait(mutex_, stop);
      }
      // Has to be tested before front(): the wait also ends on a stop request, when the queue may
      // be empty.
      if (stop.stop_requested()) break;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (!asSeenInTheMount(next)) continue;
    {
      MutexLock lock(mutex_);
      current_ = Current{next, std::chrono::steady_clock::now() + kAnswerFor};
    }
    repeat(next);
    MutexLock lock(mutex_);
    current_.reset();
  }
  thread_id_.store(0, std::memory_order_relaxed);
}

bool Echoes::inTheMount(std::uint64_t folder) const {
  if (folder == kRootInode) return true;
  const auto path = replica_.relativePath(folder);
  return path && !path->empty();
}

// Runs before the change becomes current_, so matched() compares requests with the rewritten kind:
// a move into the trash is expected as an unlink or rmdir, not as a rename. For anything but a
// move only the parent counts.
bool Echoes::asSeenInTheMount(NameChange& change) const {
  const bool from = inTheMount(change.parent);
  if (change.kind != Kind::kMoved) return from;
  const bool to = inTheMount(change.newParent);
  // A move into or out of what the mount does not show under its root (the broker's trash) is,
  // to a program watching, a removal or a creation.
  if (from && !to) change = NameChange::removed(change.inode, change.folder, change.parent, std::move(change.name));
  if (!from && to) {
    change = NameChange::created(change.inode, change.folder, change.newParent, std::move(change.newName));
  }
  return from || to;
}

// The path is looked up when the change is repeated, not when it was queued, so a folder renamed
// in between is found where the replica has it now. The lookups this causes in the mount match no
// change and are served as usual.
int Echoes::openFolder(std::uint64_t folder) const {
  if (folder == kRootInode) return root_;
  const auto path = replica_.relativePath(folder);
  if (!path || path->empty()) return -1;
  // Only below the mount's root, whatever the names: no step up, no link, no other mount.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(::syscall(SYS_openat2, root_, path->c_str(), &how, sizeof how));
}

void Echoes::repeat(const NameChange& change) {
  const int folder = openFolder(change.parent);
  if (folder < 0) return;  // gone meanwhile: nothing to tell in it
  // openFolder() hands out root_ itself for the root, and closing that would break the repetitions
  // that follow.
  auto closeFolder = [&](int fd) {
    if (fd >= 0 && fd != root_) ::close(fd);
  };
  // Whatever the kernel answers is fine: the change is applied, and a refusal means the replica
  // moved on (which is told in its turn).
  switch (change.kind) {
    case Kind::kRemoved:
      (void)::unlinkat(folder, change.name.c_str(), change.folder ? AT_REMOVEDIR : 0);
      break;
    case Kind::kMoved: {
      // A rename within one folder shares the descriptor, which is why it is closed separately
      // only when the two differ.
      const int to = change.newParent == change.parent ? folder : openFolder(change.newParent);
      if (to >= 0) (void)::renameat(folder, change.name.c_str(), to, change.newName.c_str());
      if (to != folder) closeFolder(to);
      break;
    }
    case Kind::kCreated:
      if (change.folder) {
        (void)::mkdirat(folder, change.name.c_str(), 0755);
      } else if (const int fd = ::openat(folder, change.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                 fd >= 0) {
        ::close(fd);  // a handle that wrote nothing
      }
      break;
    case Kind::kContentChanged: {
      const int fd = ::openat(folder, change.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st{};
        // Truncating to the present size, say 1200 bytes to 1200, passes through the kernel as a
        // modification but leaves the content as it is.
        if (::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
        ::close(fd);
      } else if (errno == EACCES || errno == EPERM) {
        // Not writable here: a new modification time is what is left to tell.
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        (void)::utimensat(folder, change.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
      break;
    }
  }
  closeFolder(folder);
}

std::optional<std::uint64_t> Echoes::itemAt(std::uint64_t parent, std::string_view name) const {
  auto found = replica_.findChild(parent, std::string(name));
  if (!found) return std::nullopt;
  return *found ? (*found)->inode : 0;
}

// Example: inode 5 is removed from a name and inode 9 created there before the removal is
// repeated. The name then holds 9, but its creation is still queued, so the removal may be told.
// If that creation is not in the queue, the answer is false, as it is when the replica cannot be
// read.
bool Echoes::freeToTell(std::uint64_t parent, const std::string& name) {
  const auto holder = itemAt(parent, name);
  if (!holder) return false;
  if (*holder == 0) return true;
  MutexLock lock(mutex_);
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const NameChange& queued) {
    return queued.inode == *holder &&
           ((queued.kind == Kind::kCreated && queued.parent == parent && queued.name == name) ||
            (queued.kind == Kind::kMoved && queued.newParent == parent && queued.newName == name));
  });
}

std::optional<EchoAnswer> Echoes::answer(const EchoRequest& request) {
  const pid_t echoing = thread_id_.load(std::memory_order_relaxed);
  if (echoing == 0 || request.thread != echoing) return std::nullopt;
  std::optional<NameChange> change;
  {
    MutexLock lock(mutex_);
    // The change is copied out so that the lock is released before matched(), which reaches
    // freeToTell() and its own lock on mutex_. After kAnswerFor, 10 seconds, nothing matches any
    // more: lookups are served normally and the rest is refused.
    if (current_ && std::chrono::steady_clock::now() < current_->until) change = current_->change;
  }
  if (change) {
    if (auto answer = matched(request, *change)) return answer;
  }
  // The walk to the folder, say: served. Nothing else of this thread changes anything.
  if (request.kind == Asked::kLookup) return std::nullopt;
  // Returning nullopt here would have the mount carry out the request as a real change, for
  // instance a deletion whose repetition has expired.
  return refused(EPERM);
}

// Returns nullopt when the request is not part of the change. A change request that does belong to
// it but no longer fits the replica is refused with kOvertaken, while an overtaken lookup is left
// to be served with what the replica holds.
std::optional<EchoAnswer> Echoes::matched(const EchoRequest& request, const NameChange& change) {
  switch (request.kind) {
    case Asked::kLookup:
      if ((change.kind == Kind::kRemoved || change.kind == Kind::kMoved) && at(request, change.parent, change.name)) {
        // The name it left, for the removal or rename to find; only while nothing took it since.
        if (!freeToTell(change.parent, change.name)) return std::nullopt;
        auto attributes = reads_.attributes(change.inode);  // still there (moved), or kept open
        NodeAttributes shown = attributes ? *attributes : NodeAttributes{};
        shown.inode = change.inode;
        shown.folder = change.folder;
        // A removed file whose attributes say 0 links, or that has none left to read, is shown
        // with 1, and a folder with at least 2.
        shown.links = std::max<std::uint32_t>(shown.links, change.folder ? 2 : 1);
        return entry(shown);
      }
      if (change.kind == Kind::kMoved && at(request, change.newParent, change.newName)) {
        // An unreadable replica gives nullopt, which also differs from the inode. The new name is
        // reported absent because rename(2) does nothing when both names already refer to the same
        // file.
        if (itemAt(change.newParent, change.newName) != change.inode) return std::nullopt;
        return absent();
      }
      if (change.kind == Kind::kCreated && at(request, change.parent, change.name)) {
        if (itemAt(change.parent, change.name) != change.inode) return std::nullopt;
        // Otherwise the kernel would find the item already there and fail the exclusive create or
        // mkdir with EEXIST.
        return absent();
      }
      return std::nullopt;
    case Asked::kRemove:
      if (change.kind != Kind::kRemoved || !at(request, change.parent, change.name) || request.folder != change.folder) {
        return std::nullopt;
      }
      return freeToTell(change.parent, change.name) ? done() : refused(kOvertaken);
    case Asked::kRename:
      if (change.kind != Kind::kMoved || !at(request, change.parent, change.name) ||
          request.newParent != change.newParent || request.newName != change.newName) {
        return std::nullopt;
      }
      // Both ends have to hold. After a move from a to b and another from b to c, the first is
      // refused, since b no longer holds the inode, and the second can still be answered.
      return freeToTell(change.parent, change.name) && itemAt(change.newParent, change.newName) == change.inode
                 ? done()
                 : refused(kOvertaken);
    case Asked::kCreate:
    case Asked::kMakeFolder: {
      if (change.kind != Kind::kCreated || !at(request, change.parent, change.name) ||
          change.folder != (request.kind == Asked::kMakeFolder)) {
        return std::nullopt;
      }
      // The reply carries the item the replica already has, so the kernel ties the name to the
      // existing inode and no second item is made.
      if (itemAt(change.parent, change.name) != change.inode) return refused(kOvertaken);
      auto attributes = reads_.attributes(change.inode);
      return attributes ? entry(*attributes) : refused(kOvertaken);
    }
    case Asked::kOpen:
      // Opens and attribute changes carry the inode rather than a parent and name, so they are
      // matched by that alone.
      if (change.kind != Kind::kContentChanged || request.node != change.inode) return std::nullopt;
      return reads_.attributes(change.inode) ? done() : refused(kOvertaken);
    // Both the ftruncate and the utimensat of repeat() arrive here. The attributes already held
    // are returned, and the requested size or time is not stored.
    case Asked::kSetAttributes: {
      if (change.kind != Kind::kContentChanged || request.node != change.inode) return std::nullopt;
      auto attributes = reads_.attributes(change.inode);
      return attributes ? entry(*attributes) : refused(kOvertaken);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::daemon
