// The announcer tells exactly the items whose state moved since it was last read or told.
#include "state_announcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace korvane::daemon {
namespace {

struct World {
  std::mutex mutex;
  std::condition_variable told;
  std::map<std::uint64_t, std::string> states;  // what the drive would answer now
  std::vector<std::vector<std::string>> published;
  std::atomic<std::uint64_t> changes{0};

  StateAnnouncer::Sources sources() {
    return {[this](std::uint64_t inode) -> std::optional<std::string> {
              std::lock_guard lock(mutex);
              auto found = states.find(inode);
              return found == states.end() ? std::nullopt : std::optional(found->second);
            },
            [](std::uint64_t inode) -> std::optional<std::string> { return "/drive/" + std::to_string(inode); },
            [this] { return changes.load(); },
            [this](std::vector<std::string> paths) {
              std::lock_guard lock(mutex);
              published.push_back(std::move(paths));
              told.notify_all();
            }};
  }
  void set(std::uint64_t inode, std::optional<std::string> state) {
    std::lock_guard lock(mutex);
    if (state) {
      states[inode] = *state;
    } else {
      states.erase(inode);
    }
  }
  std::vector<std::vector<std::string>> takePublished() {
    std::lock_guard lock(mutex);
    return std::exchange(published, {});
  }
};

TEST(daemon_state_announcer, TellsOnlyTheStatesThatMovedSinceTheyWereReadOrTold) {
  World world;
  // A long period: the test looks itself.
  StateAnnouncer announcer(world.sources(), std::chrono::hours(1), 3);
  for (auto [inode, state] : {std::pair<std::uint64_t, const char*>{1, "cloud"}, {2, "local"}, {3, "pending"}}) {
    world.set(inode, state);
    announcer.read(inode, state);
  }
  announcer.look();
  EXPECT_TRUE(world.takePublished().empty()) << "nothing moved";

  world.set(1, "pinned");
  world.set(3, std::nullopt);  // gone: its folder's listing says so, not the announcer
  announcer.look();
  EXPECT_EQ(world.takePublished(), (std::vector<std::vector<std::string>>{{"/drive/1"}}));
  announcer.look();
  EXPECT_TRUE(world.takePublished().empty()) << "told once";

  // Read by another program in a new state: whoever showed the old one is told.
  world.set(2, "sending");
  announcer.read(2, "sending");
  announcer.look();
  EXPECT_EQ(world.takePublished(), (std::vector<std::vector<std::string>>{{"/drive/2"}}));
  announcer.read(2, "sending");
  announcer.look();
  EXPECT_TRUE(world.takePublished().empty()) << "read again as it was told";

  // At most three are kept, the most recently read: 4 and 5 push out 1 (read before 2).
  for (std::uint64_t inode : {std::uint64_t{4}, std::uint64_t{5}}) {
    world.set(inode, "cloud");
    announcer.read(inode, "cloud");
  }
  world.set(1, "local");
  world.set(4, "downloading");
  announcer.look();
  EXPECT_EQ(world.takePublished(), (std::vector<std::vector<std::string>>{{"/drive/4"}}));
}

TEST(daemon_state_announcer, ItsThreadLooksOnceSomethingHappened) {
  World world;
  StateAnnouncer announcer(world.sources(), std::chrono::milliseconds(5));
  world.set(7, "cloud");
  announcer.read(7, "cloud");
  world.set(7, "pinned");
  world.changes.fetch_add(1);
  std::unique_lock lock(world.mutex);
  ASSERT_TRUE(world.told.wait_for(lock, std::chrono::seconds(30), [&] { return !world.published.empty(); }));
  EXPECT_EQ(world.published.front(), std::vector<std::string>{"/drive/7"});
}

}  // namespace
}  // namespace korvane::daemon
