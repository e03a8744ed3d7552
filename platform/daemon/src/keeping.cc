/*
 * Keeps pinned items downloaded, frees content on request and answers what state each item is in.
 * Requests change the pins in the replica and then kick a single background thread, which works
 * out afresh from those pins which folders to list and which files to fetch, so no work queue has
 * to be kept in step. Each file is fetched by opening it through the read side and closing it at
 * once. The mutex covers only the wake-up flag and the count of running fetches, and it is not
 * held while the read side is called to list or open.
 */
#include "keeping.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <set>

#include "errno_map.h"
#include "korvane/try.h"

namespace korvane::daemon {

namespace {

// An open that nobody reads: it fetches the file into the cache through the read side (sharing
// the download with a program that opens the same file meanwhile) and closes at once.
class Fetch final : public OpenRequest {
 public:
  Fetch(std::uint64_t inode, WorkingCopies& copies, std::function<void(int)> done)
      : inode_(inode), copies_(copies), done_(std::move(done)) {}
  int flags() const override { return O_RDONLY; }
  void succeed(int fd, bool) override {
    ::close(fd);
    copies_.released(inode_, false);  // a reader's close: nothing to send
    finish(0);
  }
  void failWith(int error) override { finish(error); }
  void onInterrupt(std::function<void()>) override {}

 private:
  void finish(int error) {
    // Only the first answer gets through. A second one would lower run()'s count twice for one
    // fetch, and run() could then return while another fetch still refers to that count.
    if (answered_.exchange(true)) return;
    done_(error);
  }

  const std::uint64_t inode_;
  WorkingCopies& copies_;
  std::function<void(int)> done_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void Keeping::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Keeping::stop() {
  // Makes a second call, or a call without start(), do nothing. Otherwise the join lasts until
  // run() has seen its last fetch answered, so the read side must still be able to answer or
  // cancel fetches meanwhile.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Keeping::kick() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex so that a kick between run()'s look at the flag and its wait is not
    // lost. Several kicks before the thread wakes make one pass.
    kicked_ = true;
  }
  wake_.notifyAll();
}

// --- pin, unpin, free ---

std::expected<std::uint64_t, int> Keeping::resolve(const std::string& path) {
  // Walks down from the root and has each folder listed before the next name is looked up, since a
  // name missing from an unlisted folder proves nothing. "docs/./a/" splits into "docs", ".", "a"
  // and an empty part, of which only "docs" and "a" are looked up; an empty path gives the root.
  std::uint64_t inode = kRootInode;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EINVAL);
    std::promise<int> listed;
    reads_.ensureListed(inode, [&](int error) { listed.set_value(error); });
    if (const int error = listed.get_future().get(); error != 0) return std::unexpected(error);
    auto child = replica_.findChild(inode, name);
    if (!child) return std::unexpected(EIO);
    if (!*child) return std::unexpected(ENOENT);
    inode = (*child)->inode;
  }
  return inode;
}

Result<std::vector<std::string>> Keeping::keep(control::KeepAction action, const std::vector<std::string>& paths) {
  // All paths are resolved before anything is changed: with one good path and one unknown, the
  // call fails and the good one is not pinned either.
  std::vector<std::uint64_t> inodes;
  for (const auto& path : paths) {
    auto inode = resolve(path);
    if (!inode) return fail(errorFromErrno(inode.error(), FileOperation::kRead));
    inodes.push_back(*inode);
  }
  std::vector<std::string> skipped;
  for (std::uint64_t inode : inodes) {
    switch (action) {
      case control::KeepAction::kPin:
        KORVANE_RETURN_IF_ERROR(replica_.pin(inode));
        break;
      case control::KeepAction::kUnpin:
        KORVANE_RETURN_IF_ERROR(replica_.unpin(inode));
        break;
      case control::KeepAction::kFree: {
        // The item's own pin goes first, or the next pass of run() would download again what is
        // freed here.
        KORVANE_RETURN_IF_ERROR(replica_.unpin(inode));
        auto kept = free(inode);
        skipped.insert(skipped.end(), kept.begin(), kept.end());
        break;
      }
    }
  }
  kick();
  return skipped;
}

std::vector<std::string> Keeping::free(std::uint64_t inode) {
  std::vector<std::string> kept;
  Touched touched;
  for (const auto& item : replica_.subtree(inode)) {
    // A local-only file's cached copy is its only copy.
    if (item.remote.folder || item.localOnly != LocalOnly::kNo) continue;
    // Bytes not yet sent, or a handle still on them: they stay.
    switch (copies_.freeContent(item.inode, item.materialisedVersion.has_value())) {
      case WorkingCopies::Freed::kFreed:
        touched.inodes.push_back(item.inode);
        break;
      case WorkingCopies::Freed::kNothing:
        break;
      case WorkingCopies::Freed::kKept:
        if (auto path = replica_.relativePath(item.inode)) kept.push_back(path->string());
        break;
    }
  }
  if (!touched.inodes.empty()) sync_.post(std::move(touched));
  return kept;
}

std::vector<std::string> Keeping::pinnedPaths() const {
  std::vector<std::string> out;
  for (std::uint64_t inode : replica_.pins()) {
    if (auto path = replica_.relativePath(inode)) out.push_back(path->string());
  }
  return out;
}

// --- states ---

int Keeping::itemErrno(std::uint64_t inode) const {
  auto item = replica_.find(inode);
  if (!item) return EIO;
  return *item ? 0 : ENOENT;
}

// The first match wins, so the order of the checks is the precedence. A pinned folder with one
// unsent file below it reads "pending", not "pinned", and a file with an error reads "error" even
// while it is being sent.
std::expected<std::string, int> Keeping::state(std::uint64_t inode) const {
  auto read = replica_.keepingFacts(inode);
  if (!read) return std::unexpected(EIO);
  const auto& facts = *read;
  if (!facts) return std::unexpected(ENOENT);
  if (facts->localOnly) return "local-only";
  if (facts->folder) {
    if (facts->pending) return "pending";
    auto below = replica_.pendingBelow(inode);
    if (!below) return std::unexpected(EIO);
    if (*below) return "pending";
    if (facts->pinned) return "pinned";
    return facts->listed ? "local" : "cloud";
  }
  if (activity_.itemError(inode)) return "error";
  if (activity_.inConflict(inode)) return "conflict";
  if (activity_.transferring(inode, true)) return "sending";
  if (reads_.downloading(inode)) return "downloading";
  if (facts->pending || copies_.local(inode)) return "pending";
  // Pinned means kept here: a pinned file still to be fetched is in the cloud until it is.
  if (!facts->materialised) return "cloud";
  return facts->pinned ? "pinned" : "local";
}

std::expected<std::string, int> Keeping::attribute(std::uint64_t inode, const std::string& name) const {
  if (name == kStateAttribute) return state(inode);
  if (const int absent = itemErrno(inode); absent != 0) return std::unexpected(absent);
  if (name == kPinnedAttribute) {
    auto pinned = replica_.pinned(inode);
    if (!pinned) return std::unexpected(EIO);
    return std::string(*pinned ? "1" : "0");
  }
  if (name == kErrorAttribute) {
    if (auto text = activity_.itemError(inode)) return *text;
  }
  if (name == kLocalOnlyAttribute) {
    auto item = replica_.item(inode);
    if (!item) return std::unexpected(ENOENT);
    if (item->remote.folder) return std::string(item->localOnly == LocalOnly::kMarked ? "1" : "0");
  }
  // Also reached for the error attribute of an item without an error and the local-only attribute
  // of a file; attributeNames() leaves out both in the same cases.
  return std::unexpected(ENODATA);
}

std::expected<std::vector<std::string>, int> Keeping::attributeNames(std::uint64_t inode) const {
  if (const int absent = itemErrno(inode); absent != 0) return std::unexpected(absent);
  std::vector<std::string> names{std::string(kStateAttribute), std::string(kPinnedAttribute)};
  if (auto item = replica_.item(inode); item && item->remote.folder) names.emplace_back(kLocalOnlyAttribute);
  if (activity_.itemError(inode)) names.emplace_back(kErrorAttribute);
  return names;
}

int Keeping::setAttribute(std::uint64_t inode, const std::string& name, const std::optional<std::string>& value) {
  // The name is checked before the item, so another attribute gives ENOTSUP even for an unknown
  // inode. Further down, a missing value means removal and unpins just as "0" does.
  if (name != kPinnedAttribute) return ENOTSUP;
  if (const int absent = itemErrno(inode); absent != 0) return absent;
  Status done;
  if (value && *value == "1") {
    done = replica_.pin(inode);
  } else if (!value || *value == "0") {
    done = replica_.unpin(inode);
  } else {
    return EINVAL;
  }
  if (!done) return errnoFor(done.error());
  kick();
  return 0;
}

// --- background downloads ---

void Keeping::wanted(std::vector<std::uint64_t>& files, std::vector<std::uint64_t>& folders) const {
  // Pins can nest: with both "a" and "a/b" pinned, everything below "a/b" turns up twice, and must
  // be queued only once.
  std::set<std::uint64_t> seen;
  for (std::uint64_t pin : replica_.pins()) {
    for (const auto& item : replica_.subtree(pin)) {
      if (!seen.insert(item.inode).second) continue;
      if (item.remote.folder) {
        if (!item.listed) folders.push_back(item.inode);
      } else if (!isMaterialised(item) && !isLocalIdentifier(item.remote.identifier) && !copies_.local(item.inode)) {
        files.push_back(item.inode);
      }
    }
  }
}

bool Keeping::listed(std::uint64_t folder) {
  // Shared with the callback, so the promise outlives set_value() even if this thread has already
  // woken and returned.
  auto done = std::make_shared<std::promise<int>>();
  auto answer = done->get_future();
  reads_.ensureListed(folder, [done](int error) { done->set_value(error); });
  return answer.get() == 0;
}

void Keeping::run(std::stop_token stop) {
  int running = 0;  // background fetches under way; guarded by mutex_ as well
  for (;;) {
    {
      MutexLock lock(mutex_);
      // A few seconds at most: a file that could not be fetched is tried again.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // false once stopped or at the deadline
      while (!kicked_ && wake_.waitUntil(mutex_, stop, deadline)) {
      }
      // Cleared before the work, not after it, so a kick that comes during this pass starts
      // another one at once.
      kicked_ = false;
    }
    if (stop.stop_requested()) break;
    if (disconnected_ || errors_.active()) continue;
    std::vector<std::uint64_t> files;
    std::vector<std::uint64_t> folders;
    wanted(files, folders);
    // Folders first: what they hold is wanted as well.
    bool more = false;
    for (std::uint64_t folder : folders) {
      if (stop.stop_requested() || errors_.active()) break;
      // listed() stands first so that it is called for every folder reached; the other way round,
      // one success would short-circuit the rest.
      more = listed(folder) || more;
    }
    // Newly listed folders may hold further folders, so the pins are walked again before any file
    // is fetched. A pass in which no listing succeeded goes on to the files, so one failing folder
    // does not hold them up.
    if (more) {
      kick();
      continue;
    }
    for (std::uint64_t inode : files) {
      if (stop.stop_requested() || errors_.active()) break;
      {
        // A few at a time, and only while nobody waits for another download.
        MutexLock lock(mutex_);
        // The read side's count includes the fetches started here, so anything above `running`
        // belongs to somebody else. With 2 running and 3 in flight this waits; with 2 in flight a
        // third starts. The wait is short because the end of another's download does not signal
        // wake_.
        while (!stop.stop_requested() &&
               (running >= kBackgroundDownloads || reads_.downloadsInFlight() > static_cast<std::size_t>(running))) {
          wake_.waitUntil(mutex_, stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        }
        if (stop.stop_requested()) break;
        // Counted before the open, as the answer may come before open() returns, and the lock is
        // dropped first because the callback takes it.
        ++running;
      }
      // The result is ignored: a file that failed is still wanted, and a later pass finds it
      // again.
      auto request = std::make_shared<Fetch>(inode, copies_, [this, &running](int) {
        {
          MutexLock lock(mutex_);
          --running;
        }
        wake_.notifyAll();
      });
      reads_.open(inode, request);
    }
    // Waits for its fetches before it looks again (and before it may end: they refer to it).
    MutexLock lock(mutex_);
    while (running > 0) wake_.wait(mutex_);
  }
  // Stopped: the fetches under way still finish (the read side cancels them when it stops).
  MutexLock lock(mutex_);
  while (running > 0) wake_.wait(mutex_);
}

}  // namespace korvane::daemon
