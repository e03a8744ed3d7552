// ChangeSync's rule for a change applied to the replica: what each kind of change leads to, and on
// which thread, whoever applied it.
#include "change_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "thread_safety.h"

namespace korvane::daemon {
namespace {

constexpr std::uint64_t kSentinel = 999'999;

// Records what the sync asks of its host; no round runs (none is requested, the poll is an hour
// away), so the extension and the replica are never reached.
class RecordingHost final : public SyncHost {
 public:
  ReplicatedExtension& extension() override { std::abort(); }
  Replica& replica() override { std::abort(); }
  void dropContent(const Touched& touched) override {
    MutexLock lock(mutex_);
    dropped_.push_back({touched.droppedContent, std::this_thread::get_id()});
  }
  void invalidate(const Touched& touched) override {
    MutexLock lock(mutex_);
    for (std::uint64_t inode : touched.inodes) {
      if (inode == kSentinel) {
        sentinelSeen_ = true;
        seen_.notifyAll();
      } else {
        invalidated_.push_back({inode, std::this_thread::get_id()});
      }
    }
  }
  void mayNeedFetching() override {
    MutexLock lock(mutex_);
    ++fetchWakes_;
  }
  bool inErrorState() const override { return false; }
  void roundFailed(const Error&) override {}
  void roundStarting() override {}
  void roundSucceeded(std::stop_token) override {}

  // Waits until everything queued before the sentinel was handled: the sync's queue keeps order.
  void drain(ChangeSync& sync) {
    Touched sentinel;
    sentinel.inodes.push_back(kSentinel);
    sync.post(std::move(sentinel));
    MutexLock lock(mutex_);
    while (!sentinelSeen_) seen_.wait(mutex_);
    sentinelSeen_ = false;
  }

  struct Seen {
    std::vector<std::uint64_t> inodes;
    std::thread::id thread;
  };
  struct Invalidated {
    std::uint64_t inode;
    std::thread::id thread;
  };
  Mutex mutex_;
  CondVar seen_;
  bool sentinelSeen_ GUARDED_BY(mutex_) = false;
  std::vector<Seen> dropped_ GUARDED_BY(mutex_);
  std::vector<Invalidated> invalidated_ GUARDED_BY(mutex_);
  int fetchWakes_ GUARDED_BY(mutex_) = 0;
};

TEST(daemon_change_sync, EveryAppliedChangeFollowsOneRuleWhoeverAppliedIt) {
  struct Case {
    const char* what;
    Touched touched;
    bool viaPost;       // the caller dropped the content itself (WorkingCopies::dropStale) and posts
    bool kernelKnows;   // a change made through the mount
    bool kernelTold;
    bool wakesKeeping;
  };
  auto touched = [](std::vector<std::pair<std::uint64_t, std::string>> entries, std::vector<std::uint64_t> inodes,
                    std::vector<std::uint64_t> dropped) {
    Touched t;
    t.entries = std::move(entries);
    t.inodes = std::move(inodes);
    t.droppedContent = std::move(dropped);
    return t;
  };
  const std::vector<Case> cases = {
      {"a newer version from the broker (a pinned file is fetched again)", touched({}, {5}, {5}), false, false, true,
       true},
      {"a send's answer that added a name (the broker's version beside a conflict copy)",
       touched({{1, "a.txt"}}, {1}, {}), true, false, true, true},
      {"a listing that brought names", touched({{2, "b"}}, {2}, {}), false, false, true, true},
      {"the cache's own eviction: only the kernel hears of it", touched({}, {7}, {}), true, false, true, false},
      {"a rename through the mount: the kernel knows, Keeping looks", touched({{1, "moved"}}, {1}, {}), false, true,
       false, true},
      {"a removal through the mount of a cached file", touched({}, {8}, {8}), false, true, false, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    RecordingHost host;
    ChangeSync sync(host, std::chrono::hours(1));
    sync.start();
    if (each.viaPost) {
      sync.post(each.touched);
    } else {
      sync.applied(each.touched, each.kernelKnows);
    }
    host.drain(sync);
    MutexLock lock(host.mutex_);
    if (each.viaPost) {
      EXPECT_TRUE(host.dropped_.empty());
    } else {
      // At once, on the caller's thread: nothing can fetch the item again before its stale content goes.
      ASSERT_EQ(host.dropped_.size(), 1u);
      EXPECT_EQ(host.dropped_[0].inodes, each.touched.droppedContent);
      EXPECT_EQ(host.dropped_[0].thread, std::this_thread::get_id());
    }
    if (each.kernelTold) {
      ASSERT_EQ(host.invalidated_.size(), each.touched.inodes.size());
      // From the sync's thread: never from inside a request of the mount.
      for (const auto& invalidated : host.invalidated_) EXPECT_NE(invalidated.thread, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(host.invalidated_.empty());
    }
    EXPECT_EQ(host.fetchWakes_, each.wakesKeeping ? 1 : 0);
  }
}

}  // namespace
}  // namespace korvane::daemon
