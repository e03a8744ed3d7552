// Programs that watch folders of the mount (inotify, GLib's file monitors) are told of changes made
// on the broker as of changes made here, and nothing of that telling reaches the broker.
#include <poll.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_test_support.h"

extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::readFile;

// The events of inotify watches, read as they come.
class Watcher {
 public:
  struct Event {
    int watch = 0;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
  };

  Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  int watch(const std::filesystem::path& folder) { return ::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS); }

  // The first event of `watch` about `name` with all bits of `mask`, once it came (waiting at most
  // `deadline` for it).
  std::optional<Event> waitFor(int watch, std::uint32_t mask, const std::string& name,
                               std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (const auto& event : events_) {
        if (event.watch == watch && (event.mask & mask) == mask && event.name == name) return event;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) readAll();
    }
  }

  // Every event read so far, for messages.
  std::string seen() {
    readAll();
    std::string out;
    for (const auto& event : events_) {
      out += std::to_string(event.watch) + ":" + event.name + ":0x";
      char mask[16];
      std::snprintf(mask, sizeof mask, "%x", event.mask);
      out += mask;
      out += ' ';
    }
    return out;
  }

  // The events read so far of `watch` about `name` with all bits of `mask`.
  int count(int watch, std::uint32_t mask, const std::string& name) {
    readAll();
    int n = 0;
    for (const auto& event : events_) n += event.watch == watch && (event.mask & mask) == mask && event.name == name;
    return n;
  }

 private:
  void readAll() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        events_.push_back(Event{event->wd, event->mask, event->cookie, event->len > 0 ? std::string(event->name) : ""});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::vector<Event> events_;
};

class daemon_watchers : public testing::DriveFixture {
 protected:
  void SetUp() override {
    testing::DriveFixture::SetUp();
    if (IsSkipped()) return;
    startDaemon();
    ASSERT_TRUE(stabilised());
    // The folders are shown, as in a file manager's window: their names are what the kernel knows.
    for (const auto& folder : {root(), root() / "docs", root() / "docs" / "sub"}) {
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
      }
    }
  }

  void signal() {
    auto manager = platform_->managerForDomain(domain());
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier));
  }

  std::string id(const std::string& container, const std::string& name) const {
    std::string found = idOf(container, name);
    EXPECT_FALSE(found.empty()) << name;
    return found;
  }
};

TEST_F(daemon_watchers, ChangesOnTheBrokerGiveTheEventsOfLocalOnes) {
  Watcher watcher;
  const int top = watcher.watch(root());
  const int docs = watcher.watch(root() / "docs");
  ASSERT_GE(top, 0);
  ASSERT_GE(docs, 0);

  const std::string docsId = id("root", "docs");
  ASSERT_TRUE(broker_->create("root", "new.txt", false, "fresh"));
  ASSERT_TRUE(broker_->create("root", "new folder", true));
  ASSERT_TRUE(broker_->save(id("root", "a.txt"), "alpha, second edition\n"));
  ASSERT_TRUE(broker_->move(id(docsId, "empty.txt"), "root", "moved.txt"));
  ASSERT_TRUE(broker_->move(id(docsId, "b.bin"), docsId, "renamed.bin"));
  ASSERT_TRUE(broker_->remove(id(docsId, "sub")));
  ASSERT_TRUE(broker_->remove(id("root", "many")));
  signal();

  struct Expected {
    int watch;
    std::uint32_t mask;
    const char* name;
  };
  // What the same changes made here would give.
  const Expected expected[] = {
      {top, IN_CREATE, "new.txt"},
      {top, IN_CLOSE_WRITE, "new.txt"},
      {top, IN_CREATE | IN_ISDIR, "new folder"},
      {top, IN_MODIFY, "a.txt"},
      {top, IN_CLOSE_WRITE, "a.txt"},
      {docs, IN_MOVED_FROM, "empty.txt"},
      {top, IN_MOVED_TO, "moved.txt"},
      {docs, IN_MOVED_FROM, "b.bin"},
      {docs, IN_MOVED_TO, "renamed.bin"},
      {docs, IN_DELETE | IN_ISDIR, "sub"},
      {top, IN_DELETE | IN_ISDIR, "many"},
  };
  for (const auto& each : expected) {
    SCOPED_TRACE(each.name);
    EXPECT_TRUE(watcher.waitFor(each.watch, each.mask, each.name))
        << "seen: " << watcher.seen() << "; the daemon: " << daemon_->errors();
  }
  // A move's two halves belong together, as rename(2) makes them.
  const auto from = watcher.waitFor(docs, IN_MOVED_FROM, "empty.txt");
  const auto to = watcher.waitFor(top, IN_MOVED_TO, "moved.txt");
  ASSERT_TRUE(from && to);
  EXPECT_NE(from->cookie, 0U);
  EXPECT_EQ(from->cookie, to->cookie);

  // The mount shows the changes, and nothing of the telling went to the broker or stays pending.
  EXPECT_EQ(readFile(root() / "new.txt"), "fresh");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "new folder"));
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha, second edition\n");
  EXPECT_EQ(readFile(root() / "moved.txt"), "");
  EXPECT_TRUE(std::filesystem::exists(root() / "docs" / "renamed.bin"));
  EXPECT_FALSE(std::filesystem::exists(root() / "docs" / "empty.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "docs" / "b.bin"));
  EXPECT_FALSE(std::filesystem::exists(root() / "docs" / "sub"));
  EXPECT_FALSE(std::filesystem::exists(root() / "many"));
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->writes(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "moved.txt", "new folder", "new.txt"}));
}

TEST_F(daemon_watchers, AFileReplacedOnTheBrokerIsToldAsRemovedAndCreated) {
  Watcher watcher;
  const int top = watcher.watch(root());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  // In one round: the name the removal leaves is already the new file's when it is told.
  ASSERT_TRUE(broker_->remove(id("root", "a.txt")));
  ASSERT_TRUE(broker_->create("root", "a.txt", false, "beta\n"));
  signal();
  const auto removed = watcher.waitFor(top, IN_DELETE, "a.txt");
  const auto created = watcher.waitFor(top, IN_CREATE, "a.txt");
  EXPECT_TRUE(removed && created) << "seen: " << watcher.seen() << "; the daemon: " << daemon_->errors();
  EXPECT_EQ(readFile(root() / "a.txt"), "beta\n");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->writes(), 0);
}

// The broker's trash is no folder under the mount's root: a file put there elsewhere leaves its
// folder as a removal does, and comes back as a new file when it is restored.
TEST_F(daemon_watchers, AFileTrashedAndRestoredElsewhereIsToldAsRemovedAndCreated) {
  Watcher watcher;
  const int top = watcher.watch(root());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  // The trash listed, as the desktop's trash does: the file's move is then a move into a folder the
  // replica knows.
  ASSERT_TRUE(std::filesystem::is_empty(root() / (".Trash-" + std::to_string(::getuid())) / "files"));
  const std::string a = id("root", "a.txt");
  ASSERT_TRUE(broker_->move(a, "trash", "a.txt"));
  signal();
  EXPECT_TRUE(watcher.waitFor(top, IN_DELETE, "a.txt")) << "seen: " << watcher.seen() << "; the daemon: " << daemon_->errors();
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
  ASSERT_TRUE(broker_->move(a, "root", "a.txt"));
  signal();
  EXPECT_TRUE(watcher.waitFor(top, IN_CREATE, "a.txt")) << "seen: " << watcher.seen() << "; the daemon: " << daemon_->errors();
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->writes(), 0);
}

TEST_F(daemon_watchers, ChangesMadeHereAreToldOnceAndSentAsEver) {
  Watcher watcher;
  const int top = watcher.watch(root());
  {
    std::ofstream(root() / "here.txt") << "made here";
  }
  std::filesystem::rename(root() / "here.txt", root() / "there.txt");
  ASSERT_TRUE(stabilised());
  // The broker's answer to the creation, and the creation coming back through the broker's
  // changes, tell nothing the kernel does not know.
  ASSERT_TRUE(broker_->create("root", "marker.txt", false, "m"));
  signal();
  ASSERT_TRUE(watcher.waitFor(top, IN_CREATE, "marker.txt")) << watcher.seen();
  EXPECT_EQ(watcher.count(top, IN_CREATE, "here.txt"), 1) << watcher.seen();
  EXPECT_EQ(watcher.count(top, IN_MOVED_FROM, "here.txt"), 1) << watcher.seen();
  EXPECT_EQ(watcher.count(top, IN_MOVED_TO, "there.txt"), 1) << watcher.seen();
  EXPECT_EQ(watcher.count(top, IN_DELETE, "there.txt"), 0) << watcher.seen();
  EXPECT_EQ(readFile(root() / "there.txt"), "made here");
  EXPECT_TRUE(brokerItem("root", "there.txt").has_value());
  // Created and renamed in one burst: sent as one creation under the last name.
  EXPECT_EQ(proxy_->writes(), 1);
}

// GLib's monitor (GNOME Files, editors) as its command-line tool shows it.
TEST_F(daemon_watchers, GioMonitorSeesTheBrokersChanges) {
  if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  const auto output = scratch_.path() / "gio.out";
  auto environment = environment_;
  environment["GIO_USE_VFS"] = "local";
  environment["GSETTINGS_BACKEND"] = "memory";
  const pid_t gio = korvane::testing::startProcess({"/usr/bin/gio", "monitor", root().string()}, environment, output, output);
  ASSERT_GT(gio, 0) << std::strerror(errno);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{gio};
  // Watching once its inotify watch exists.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(gio) + "/fdinfo", ec)) {
      if (readFile(entry.path()).value_or("").find("inotify wd:") != std::string::npos) return true;
    }
    return false;
  })) << readFile(output).value_or("");

  ASSERT_TRUE(broker_->create("root", "new.txt", false, "fresh"));
  ASSERT_TRUE(broker_->save(id("root", "a.txt"), "alpha, second edition\n"));
  ASSERT_TRUE(broker_->move(id(id("root", "docs"), "empty.txt"), "root", "moved.txt"));
  ASSERT_TRUE(broker_->remove(id("root", "many")));
  signal();
  const std::string top = root().string();
  const std::vector<std::string> expected = {
      top + "/new.txt: created",
      top + "/a.txt: changed",
      top + "/a.txt: changes done",
      top + "/moved.txt: moved in",
      top + "/many: deleted",
  };
  for (const auto& line : expected) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(eventually([&] { return readFile(output).value_or("").find(line) != std::string::npos; }))
        << readFile(output).value_or("");
  }
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->writes(), 0);
}

TEST_F(daemon_watchers, StoppingWhileChangesWaitToBeToldEndsAtOnce) {
  Watcher watcher;
  const int top = watcher.watch(root());
  for (int i = 0; i < 400; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%d.txt", i);
    ASSERT_TRUE(broker_->create("root", name, false, "x"));
  }
  signal();
  ASSERT_TRUE(watcher.waitFor(top, IN_CREATE, "n0.txt")) << watcher.seen() << daemon_->errors();
  daemon_->kill(SIGTERM);
  EXPECT_TRUE(eventually([&] { return daemon_->ended().has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(daemon_->wait(), 0) << daemon_->errors();
  EXPECT_FALSE(testing::isFuseMount(root()));
  EXPECT_EQ(proxy_->writes(), 0);
}

}  // namespace
}  // namespace korvane::daemon
