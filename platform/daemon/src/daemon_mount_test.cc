// The daemon end to end: the built binary mounts a domain served by a seeded reference broker
// through the built plug-in, and the tests use the mount as any program would.
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <expected>
#include <set>
#include <utility>

#include "control.h"
#include "daemon_test_support.h"

// The HTTP library (the in-process broker and the proxy) is a shared library built without
// ThreadSanitizer; its own unguarded statics look like races. Only calls made by that library
// itself are ignored.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::openErrno;
using testing::readFile;

class daemon_mount : public testing::DriveFixture {
 protected:
  // Every file and folder below `folder`, by relative path; files with their bytes.
  static std::map<std::string, std::optional<std::string>> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto relative = std::filesystem::relative(entry.path(), folder).string();
      if (entry.is_directory()) {
        out[relative + "/"] = std::nullopt;
      } else {
        out[relative] = readFile(entry.path());
      }
    }
    return out;
  }

  static int filesIn(const std::map<std::string, std::optional<std::string>>& t) {
    int files = 0;
    for (const auto& [path, bytes] : t) files += bytes ? 1 : 0;
    return files;
  }
};

TEST_F(daemon_mount, SeededTreeReadsBackByteForByteWithOneDownloadPerFile) {
  startDaemon();
  const auto seeded = tree(seedFolder_);
  const auto mounted = tree(root());
  EXPECT_EQ(mounted, seeded);
  EXPECT_EQ(proxy_->count("/content"), filesIn(seeded));

  struct stat st{};
  ASSERT_EQ(::stat((root() / "docs" / "b.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 300 * 1024);
  EXPECT_EQ(st.st_mode & 0222, S_IWUSR) << "the broker's items are writable: owner write bit only";
  ASSERT_EQ(::stat((root() / "many").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(openErrno(root() / "missing.txt"), ENOENT);

  // Read again: everything comes from the cache.
  EXPECT_EQ(tree(root()), seeded);
  EXPECT_EQ(proxy_->count("/content"), filesIn(seeded));

  // What the control channel reports. The broker's trash has a row once something looked at it (as
  // the desktop's trash does in every mount, which may be another test's): looked at here first.
  ASSERT_TRUE(std::filesystem::is_directory(root() / (".Trash-" + std::to_string(::getuid())) / "files"));
  const control::ControlClient daemon(control::socketPath(paths_));
  auto status = daemon.domainStatus(accountKey_);
  ASSERT_TRUE(status) << status.error().describe();
  EXPECT_TRUE(status->mounted);
  EXPECT_FALSE(status->errorCode);
  EXPECT_EQ(status->items, static_cast<std::int64_t>(seeded.size()) + 2) << "every item, the root and the trash";
  std::int64_t bytes = 0;
  for (const auto& [path, content] : seeded) bytes += content ? static_cast<std::int64_t>(content->size()) : 0;
  EXPECT_EQ(status->cachedBytes, bytes);
  EXPECT_EQ(status->pending, 0);
  const std::string docs = idOf("root", "docs");
  auto where = daemon.userVisibleURL(accountKey_, ItemIdentifier{idOf(idOf(docs, "sub"), "c.txt")});
  ASSERT_TRUE(where) << where.error().describe();
  EXPECT_EQ(*where, root() / "docs" / "sub" / "c.txt");
  auto top = daemon.userVisibleURL(accountKey_, kRootContainerItemIdentifier);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, std::optional(root()));
  EXPECT_TRUE(daemon.waitForStabilization(accountKey_, std::chrono::seconds(30)));
  EXPECT_FALSE(daemon.domainStatus("not-a-domain"));
}

// Pages of the mounted file that the kernel holds in its cache.
std::size_t cachedPages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  std::size_t resident = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> present((size + page - 1) / page);
      if (::mincore(map, size, present.data()) == 0) {
        resident = static_cast<std::size_t>(std::ranges::count_if(present, [](unsigned char p) { return p & 1; }));
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return resident;
}

TEST_F(daemon_mount, AFileReadOnceIsReadFromTheKernelsCacheWhenOpenedAgain) {
  startDaemon({"--poll", "3600"});
  // The first look into the folder lists it; the file is fetched and read through the mount.
  const auto big = root() / "docs" / "b.bin";
  ASSERT_EQ(readFile(big), readFile(seedFolder_ / "docs" / "b.bin"));
  // Whatever the listing gave the kernel to forget has reached it once a later change round asks.
  const int rounds = proxy_->count("/changes");
  ASSERT_TRUE(platform_->managerForDomain(domain())->signalEnumerator(kWorkingSetContainerItemIdentifier));
  ASSERT_TRUE(eventually([&] { return proxy_->count("/changes") > rounds; }));
  const control::ControlClient daemon(control::socketPath(paths_));
  ASSERT_TRUE(daemon.waitForStabilization(accountKey_, std::chrono::seconds(30)));
  // The next open finds the same pages: nothing is read through the daemon again.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(cachedPages(big), (300 * 1024 + page - 1) / page);
}

TEST_F(daemon_mount, ConcurrentReadersShareOneDownload) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::is_directory(root() / "docs"));
  proxy_->holdContent(true);
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::atomic<pid_t> secondThread{0};
  std::thread a([&] { first = readFile(root() / "docs" / "b.bin"); });
  ASSERT_TRUE(eventually([&] { return proxy_->count("/content") == 1; }));
  std::thread b([&] {
    secondThread = static_cast<pid_t>(::syscall(SYS_gettid));
    second = readFile(root() / "docs" / "b.bin");
  });
  // The second reader is inside open(2), waiting for the download the first one started.
  ASSERT_TRUE(eventually([&] {
    const pid_t tid = secondThread.load();
    if (tid == 0) return false;
    auto state = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return state && state->starts_with(std::to_string(SYS_openat) + " ");
  }));
  proxy_->holdContent(false);
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *readFile(seedFolder_ / "docs" / "b.bin"));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(proxy_->count("/content"), 1);
}

TEST_F(daemon_mount, AnInterruptedOpenCancelsItsDownload) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::is_directory(root() / "docs" / "sub"));
  // A signal without SA_RESTART makes the kernel interrupt the open it is waiting in.
  struct sigaction action{};
  action.sa_handler = [](int) {};
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  proxy_->holdContent(true);
  std::atomic<int> error{0};
  std::thread reader([&] { error = openErrno(root() / "docs" / "b.bin"); });
  ASSERT_TRUE(eventually([&] { return proxy_->count("/content") == 1; }));
  // Interrupt until the open gives up (a signal may land before the thread is inside open).
  ASSERT_TRUE(eventually([&] {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    return proxy_->count("/content") == 1 && error != 0;
  }));
  reader.join();
  EXPECT_EQ(error, EINTR);
  proxy_->holdContent(false);
  ::sigaction(SIGUSR1, &previous, nullptr);

  // The cancelled download left nothing materialised: the next open downloads afresh.
  EXPECT_TRUE(eventually([&] { return readFile(root() / "docs" / "b.bin") == readFile(seedFolder_ / "docs" / "b.bin"); }));
  EXPECT_EQ(proxy_->count("/content"), 2);
}

TEST_F(daemon_mount, RemoteChangesAppearAfterASignal) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(std::filesystem::exists(root() / "docs" / "sub" / "c.txt"));
  ASSERT_TRUE(std::filesystem::exists(root() / "docs" / "empty.txt"));

  // Change the broker directly: a content save, a new file, a rename into another folder and a
  // deletion of a folder with its content.
  const std::string aId = idOf("root", "a.txt");
  const std::string docsId = idOf("root", "docs");
  const std::string emptyId = idOf(docsId, "empty.txt");
  const std::string subId = idOf(docsId, "sub");
  ASSERT_FALSE(aId.empty() || docsId.empty() || emptyId.empty() || subId.empty());

  ASSERT_TRUE(broker_->save(aId, "alpha, second edition\n"));
  ASSERT_TRUE(broker_->create("root", "new.txt", false, "fresh"));
  ASSERT_TRUE(broker_->move(emptyId, "root", "moved.txt"));
  ASSERT_TRUE(broker_->remove(subId));

  auto manager = platform_->managerForDomain(domain());
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier));

  EXPECT_TRUE(eventually([&] { return readFile(root() / "a.txt") == "alpha, second edition\n"; }))
      << readFile(root() / "a.txt").value_or("(unreadable)") << "; the daemon: " << daemon_->errors();
  EXPECT_TRUE(eventually([&] { return readFile(root() / "new.txt") == "fresh"; }));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(root() / "moved.txt"); }));
  EXPECT_FALSE(std::filesystem::exists(root() / "docs" / "empty.txt"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "docs" / "sub"); }));
  EXPECT_EQ(openErrno(root() / "docs" / "sub" / "c.txt"), ENOENT);
}

TEST_F(daemon_mount, AFileOpenBeforeARemoteChangeDoesNotCutTheNewVersionShort) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  // Opened on the old version, and read only after the new one is known: the handle still reads
  // the six bytes it opened, and its short read must not leave the kernel thinking the file ends
  // there.
  const int held = ::open((root() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string edition = "alpha, second edition\n";
  ASSERT_TRUE(broker_->save(idOf("root", "a.txt"), edition));
  ASSERT_TRUE(platform_->managerForDomain(domain())->signalEnumerator(kWorkingSetContainerItemIdentifier));
  ASSERT_TRUE(eventually([&] {
    struct stat st{};
    return ::stat((root() / "a.txt").c_str(), &st) == 0 && st.st_size == std::ssize(edition);
  }));
  char bytes[64];
  const ssize_t got = ::pread(held, bytes, sizeof bytes, 0);
  ::close(held);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "alpha\n");
  EXPECT_EQ(readFile(root() / "a.txt"), edition);
  struct stat st{};
  ASSERT_EQ(::stat((root() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::ssize(edition));
}

class daemon_mount_short_log : public daemon_mount {
 protected:
  std::int64_t changeLogLimit() const override { return 3; }
};

TEST_F(daemon_mount_short_log, AnExpiredAnchorRelistsTheWorkingSet) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "docs" / "sub" / "c.txt"));
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  // The daemon holds an anchor now; more changes than the log keeps make it expire.
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_TRUE(broker_->remove(aId));
  for (const char* name : {"x0", "x1", "x2", "x3", "x4"}) ASSERT_TRUE(broker_->create("root", name, false, "x"));

  auto manager = platform_->managerForDomain(domain());
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(root() / "x4"); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "a.txt"); }));
  EXPECT_GE(proxy_->countWithQuery("/changes", "includeAll", "1"), 1);
  EXPECT_EQ(readFile(root() / "docs" / "sub" / "c.txt"), "gamma");
}

TEST_F(daemon_mount, OfflineKeepsWhatIsLocalFailsTheRestAtOnceAndResumes) {
  startDaemon({"--poll", "3600"});
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(std::filesystem::is_directory(root() / "docs" / "sub"));
  proxy_->stop();

  EXPECT_EQ(openErrno(root() / "docs" / "b.bin"), EHOSTUNREACH);
  EXPECT_TRUE(eventually([&] {
    auto entry = registered();
    return entry && entry->errors == std::vector<std::int64_t>{fp::kServerUnreachable};
  }));
  const int requests = proxy_->count("/item");
  // In the error state nothing goes to the broker: the same open fails again at once.
  EXPECT_EQ(openErrno(root() / "docs" / "b.bin"), EHOSTUNREACH);
  EXPECT_EQ(openErrno(root() / "many" / "f1000.txt"), EHOSTUNREACH) << "a folder never listed needs the broker";
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n");
  EXPECT_TRUE(std::filesystem::exists(root() / "docs" / "sub"));
  EXPECT_EQ(proxy_->count("/item"), requests);

  proxy_->restart();
  auto manager = platform_->managerForDomain(domain());
  ASSERT_TRUE(manager->signalErrorResolved(Error::fileProvider(fp::kServerUnreachable)));
  EXPECT_TRUE(eventually([&] { return readFile(root() / "docs" / "b.bin") == readFile(seedFolder_ / "docs" / "b.bin"); }));
  EXPECT_TRUE(eventually([&] { return registered() && registered()->errors.empty(); }));
}

TEST_F(daemon_mount, RestartAfterSigkillClearsTheStaleMountAndReusesTheReplica) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "docs" / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  const int downloads = proxy_->count("/content");
  const int listings = proxy_->count("/list");

  daemon_->kill(SIGKILL);
  EXPECT_EQ(daemon_->wait(), 128 + SIGKILL);
  EXPECT_EQ(mountsAt(root()), 1) << "the dead mount stays behind";

  startDaemon();
  EXPECT_EQ(mountsAt(root()), 1) << "the dead mount was detached, not mounted over";
  EXPECT_EQ(readFile(root() / "docs" / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n");
  EXPECT_EQ(proxy_->count("/content"), downloads) << "materialised files are not downloaded twice";
  EXPECT_EQ(proxy_->count("/list"), listings) << "listed folders are not listed again";
}

TEST_F(daemon_mount, OneDaemonPerUserAndSigtermUnmounts) {
  startDaemon();
  auto second = korvane::testing::runProcess({KORVANE_DAEMON_BINARY, "--plugin", KORVANE_DRIVE_PROVIDER_PLUGIN},
                                             testing::withEnvironment(environment_));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "korvane-fileproviderd: another korvane-fileproviderd is already running for this user\n");
  EXPECT_TRUE(testing::isFuseMount(root()));

  daemon_->kill(SIGTERM);
  EXPECT_EQ(daemon_->wait(), 0) << daemon_->errors();
  EXPECT_EQ(mountsAt(root()), 0);
}

TEST_F(daemon_mount, TheCacheLimitEvictsClosedFilesNeverOpenOnes) {
  startDaemon({"--cache-limit", "1000"});
  const auto big = root() / "docs" / "b.bin";
  const auto expected = readFile(seedFolder_ / "docs" / "b.bin");
  const int held = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Over the limit, but open: another download does not evict it.
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  EXPECT_EQ(readFile(big), expected);
  EXPECT_EQ(proxy_->count("/content"), 2);
  // Closed, it goes.
  ::close(held);
  const control::ControlClient daemon(control::socketPath(paths_));
  EXPECT_TRUE(eventually([&] {
    auto status = daemon.domainStatus(accountKey_);
    return status && status->cachedBytes <= 1000;
  }));
  EXPECT_EQ(readFile(big), expected);
  EXPECT_EQ(proxy_->count("/content"), 3) << "evicted, so downloaded again";
}

TEST_F(daemon_mount, DisablingUnmountsAndRemovingDeletesReplicaAndCache) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  const auto replica = paths_.dataHome / "korvane" / "file-provider" / "replica" / (accountKey_ + ".sqlite3");
  const auto cache = paths_.dataHome / "korvane" / "file-provider" / "cache" / accountKey_;
  ASSERT_TRUE(std::filesystem::exists(replica));
  ASSERT_FALSE(std::filesystem::is_empty(cache));

  ASSERT_TRUE(platform_->setUserEnabled(accountKey_, false));
  EXPECT_TRUE(eventually([&] { return !testing::isFuseMount(root()); }));
  ASSERT_TRUE(platform_->setUserEnabled(accountKey_, true));
  EXPECT_TRUE(eventually([&] { return testing::isFuseMount(root()); }));
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n");

  ASSERT_TRUE(platform_->removeDomain(domain(), DomainRemovalMode::kPreserveDownloadedUserData));
  EXPECT_TRUE(eventually([&] {
    return !testing::isFuseMount(root()) && !std::filesystem::exists(replica) && !std::filesystem::exists(cache);
  }));
}

TEST_F(daemon_mount, AMissingPlugInIsAClearErrorForTheDomainAlone) {
  auto daemon = std::make_unique<testing::DaemonProcess>(
      std::vector<std::string>{KORVANE_DAEMON_BINARY, "--plugin", (scratch_.path() / "missing.so").string()},
      environment_, scratch_.path() / "daemon.log");
  EXPECT_TRUE(eventually([&] {
    return daemon->errors().find("korvane-fileproviderd: domain " + accountKey_ + ": cannot load the plug-in ") !=
           std::string::npos;
  }));
  EXPECT_FALSE(testing::isFuseMount(root()));
  daemon->kill(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << "the daemon itself runs on";
}

TEST(daemon_command_line, HelpAndBadArguments) {
  korvane::testing::ScratchFolder scratch;
  const auto environment = korvane::testing::isolatedEnvironment(scratch.path());
  auto help = korvane::testing::runProcess({KORVANE_DAEMON_BINARY, "--help"}, testing::withEnvironment(environment));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: korvane-fileproviderd")) << help.out;
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--poll"}, {"--poll", "0"}, {"--poll", "x"}, {"--cache-limit", "-1"}, {"extra"}}) {
    std::vector<std::string> arguments{KORVANE_DAEMON_BINARY};
    arguments.insert(arguments.end(), bad.begin(), bad.end());
    auto run = korvane::testing::runProcess(arguments, testing::withEnvironment(environment));
    SCOPED_TRACE(bad.front());
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("korvane-fileproviderd: ")) << run.err;
    EXPECT_NE(run.err.find("\nusage: "), std::string::npos);
  }
}

// --- writing through the mount ---

// Holds the first open of a file, whoever makes it, until let go; every later open goes through at
// once. A reader that comes late, on demand (fanotify permission events, which need root).
class HeldFirstOpen {
 public:
  static std::expected<std::unique_ptr<HeldFirstOpen>, std::string> of(const std::filesystem::path& file) {
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("fanotify permission events are not available: ") + std::strerror(errno));
    if (::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::string("cannot watch opens of ") + file.string() + ": " + std::strerror(error));
    }
    return std::unique_ptr<HeldFirstOpen>(new HeldFirstOpen(fd));
  }
  HeldFirstOpen(const HeldFirstOpen&) = delete;
  HeldFirstOpen& operator=(const HeldFirstOpen&) = delete;
  ~HeldFirstOpen() {
    letGo();
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  bool holding() const {
    std::lock_guard lock(mutex_);
    return held_ >= 0;
  }

  void letGo() {
    std::lock_guard lock(mutex_);
    letGo_ = true;
    if (held_ >= 0) allow(std::exchange(held_, -1));
  }

 private:
  explicit HeldFirstOpen(int fd) : fd_(fd), thread_([this] { serve(); }) {}

  void allow(int event) const {
    const fanotify_response response{event, FAN_ALLOW};
    (void)!::write(fd_, &response, sizeof response);
    ::close(event);
  }

  void serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t left = ::read(fd_, buffer, sizeof buffer);
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); left > 0 && FAN_EVENT_OK(event, left);
           event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (held_ < 0 && !letGo_) {
          held_ = event->fd;
        } else {
          allow(event->fd);
        }
      }
    }
  }

  const int fd_;
  mutable std::mutex mutex_;
  int held_ = -1;        // guarded by mutex_
  bool letGo_ = false;   // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class daemon_mount_writes : public daemon_mount {
 protected:
  // Under ThreadSanitizer the daemon reports races on its standard error: none may appear.
  void TearDown() override {
    const auto log = scratch_.path() / "daemon.log";
    DriveFixture::TearDown();
    EXPECT_EQ(readFile(log).value_or("").find("ThreadSanitizer"), std::string::npos) << *readFile(log);
  }

  static void writeThrough(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    ASSERT_TRUE(out) << path;
  }

  static void appendThrough(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
    out.close();
    ASSERT_TRUE(out) << path;
  }

  // Writes `bytes` over `file` through the mount and closes it while the first open of its working
  // copy is held: the send that the close starts has reached the extension, which has not read the
  // file yet. Answers to writes are lost from then on.
  std::expected<std::unique_ptr<HeldFirstOpen>, std::string> writeWithTheSendHeld(const std::filesystem::path& file,
                                                                                  const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes << std::flush;
    EXPECT_TRUE(out) << file;
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    auto gate = HeldFirstOpen::of(paths_.dataHome / "korvane" / "file-provider" / "cache" / accountKey_ /
                                  std::to_string(st.st_ino));
    if (!gate) return gate;
    proxy_->loseWriteAnswers(true);
    out.close();
    EXPECT_TRUE(eventually([&] { return (*gate)->holding(); }));
    return gate;
  }

  static std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 253);
    return bytes;
  }
};

TEST_F(daemon_mount_writes, CreateWriteRenameDeleteReachTheBroker) {
  startDaemon();
  const std::string docs = idOf("root", "docs");
  const std::string sub = idOf(docs, "sub");
  const std::string cId = idOf(sub, "c.txt");
  ASSERT_FALSE(docs.empty() || sub.empty() || cId.empty());

  writeThrough(root() / "new.txt", "hello\n");
  ASSERT_TRUE(std::filesystem::create_directory(root() / "made"));
  writeThrough(root() / "made" / "inner.txt", "inside");
  std::filesystem::rename(root() / "a.txt", root() / "docs" / "renamed.txt");
  ASSERT_TRUE(std::filesystem::remove(root() / "docs" / "empty.txt"));
  writeThrough(root() / "docs" / "sub" / "c.txt", "gamma, saved again");
  ASSERT_TRUE(std::filesystem::create_directory(root() / "brief"));
  ASSERT_TRUE(std::filesystem::remove(root() / "brief"));

  // Refusals that need no broker.
  EXPECT_EQ(::rmdir((root() / "docs").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(::mkdir((root() / "made").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::unlink((root() / "made").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(::renameat2(AT_FDCWD, (root() / "new.txt").c_str(), AT_FDCWD, (root() / "made" / "inner.txt").c_str(),
                        RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);

  // The content limit: the write that would cross it fails, nothing is written.
  {
    const int fd = ::open((root() / "limit.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "x", 1, 524'288'000), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(::ftruncate(fd, 524'288'001), -1);
    EXPECT_EQ(errno, EFBIG);
    // Removed while still open: a scratch file that is never sent at all.
    ASSERT_EQ(::unlink((root() / "limit.bin").c_str()), 0);
    ::close(fd);
  }

  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);

  auto created = brokerItem("root", "new.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->sha256, driveHash("hello\n"));
  auto made = brokerItem("root", "made");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->kind, "folder");
  auto inner = brokerItem(made->id, "inner.txt");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->sha256, driveHash("inside"));
  EXPECT_TRUE(idOf("root", "a.txt").empty());
  auto renamed = brokerItem(docs, "renamed.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->sha256, driveHash("alpha\n"));
  EXPECT_TRUE(idOf(docs, "empty.txt").empty());
  EXPECT_TRUE(idOf("root", "brief").empty());
  EXPECT_EQ(proxy_->countWithQuery("/create", "name", "limit.bin"), 0);
  // A save through an existing file keeps the item.
  auto saved = broker_->item(cId);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sha256, driveHash("gamma, saved again"));

  // The mount shows the same, from the replica that the answers updated.
  EXPECT_EQ(readFile(root() / "new.txt"), "hello\n");
  EXPECT_EQ(readFile(root() / "docs" / "renamed.txt"), "alpha\n");
  EXPECT_EQ(readFile(root() / "docs" / "sub" / "c.txt"), "gamma, saved again");
  struct stat st{};
  ASSERT_EQ(::stat((root() / "made" / "inner.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
}

TEST_F(daemon_mount_writes, PendingCountsWhileAnUploadWaitsAndNoneAfter) {
  startDaemon();
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(pending(), 0);
  proxy_->holdWrites(true);
  writeThrough(root() / "waiting.txt", "on its way");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  EXPECT_EQ(pending(), 1);
  auto listed = control().pendingItems(accountKey_, 0, 100);
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0].filename, "waiting.txt");
  EXPECT_EQ(listed->first[0].size, 10);
  // Pages past the end are empty, however far.
  for (const std::int64_t offset : {std::int64_t{1}, std::int64_t{5}, std::int64_t{1} << 40}) {
    auto past = control().pendingItems(accountKey_, offset, 100);
    ASSERT_TRUE(past) << offset << ": " << past.error().describe();
    EXPECT_TRUE(past->first.empty()) << offset;
  }
  EXPECT_FALSE(stabilised(std::chrono::milliseconds(100))) << "an upload is in flight";
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(pending(), 0);
  auto item = brokerItem("root", "waiting.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("on its way"));
}

TEST_F(daemon_mount_writes, KilledMidUploadTheRestartSendsTheContentOnceAndWhole) {
  startDaemon();
  const std::string bytes = pattern(3 * 1024 * 1024 + 17);
  proxy_->holdWrites(true);
  writeThrough(root() / "large.bin", bytes);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  daemon_->kill(SIGKILL);
  daemon_->wait();
  // The request the daemon was waiting for still reaches the broker; nobody hears the answer.
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return !idOf("root", "large.bin").empty(); }));

  startDaemon();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(proxy_->count("/create"), 2) << "sent again after the restart";
  int named = 0;
  httplib::Client http("127.0.0.1", broker_->port());
  http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  auto answer = http.Get("/list?container=root&offset=0&limit=1000");
  ASSERT_TRUE(answer && answer->status == 200);
  const auto listing = nlohmann::json::parse(answer->body);
  for (const auto& item : listing["items"]) {
    if (item["name"].get<std::string>() == "large.bin") ++named;
  }
  EXPECT_EQ(named, 1) << "the repeated creation is the same one";
  auto item = brokerItem("root", "large.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(item->sha256, driveHash(bytes));
  EXPECT_EQ(readFile(root() / "large.bin"), bytes);
}

TEST_F(daemon_mount_writes, ADisconnectedDomainIsReadOnly) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(platform_->setDisconnected(accountKey_, true));
  ASSERT_TRUE(eventually([&] {
    const int fd = ::open((root() / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EROFS;
  })) << daemon_->errors();
  EXPECT_EQ(::mkdir((root() / "nope").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n");
}

TEST_F(daemon_mount_writes, AnEditorsSafeSaveIsANewContentOfTheSameItem) {
  startDaemon();
  const std::string sub = idOf(idOf("root", "docs"), "sub");
  const std::string cId = idOf(sub, "c.txt");
  ASSERT_FALSE(cId.empty());
  const auto folder = root() / "docs" / "sub";
  ASSERT_EQ(readFile(folder / "c.txt"), "gamma");

  // Renamed over the original while still open: the temporary file is never sent by its name.
  const int fd = ::open((folder / ".c.txt.tmp1").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first save", 10), 10);
  ASSERT_EQ(::rename((folder / ".c.txt.tmp1").c_str(), (folder / "c.txt").c_str()), 0);
  ::close(fd);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(idOf(sub, "c.txt"), cId);
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("first save"));
  EXPECT_EQ(proxy_->countWithQuery("/create", "name", ".c.txt.tmp1"), 0);

  // Closed before the rename (so perhaps sent already): the same outcome, and no stray item.
  writeThrough(folder / ".c.txt.tmp2", "second save");
  ASSERT_EQ(::rename((folder / ".c.txt.tmp2").c_str(), (folder / "c.txt").c_str()), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(idOf(sub, "c.txt"), cId);
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("second save"));
  EXPECT_TRUE(idOf(sub, ".c.txt.tmp2").empty());
  EXPECT_EQ(readFile(folder / "c.txt"), "second save");
  EXPECT_EQ(pending(), 0);
}

TEST_F(daemon_mount_writes, WritesMadeOfflineAreSentAfterResume) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt")) << "the folder is listed";
  ASSERT_TRUE(stabilised());
  proxy_->stop();
  writeThrough(root() / "offline.txt", "written offline");
  EXPECT_TRUE(eventually([&] {
    auto entry = registered();
    return entry && entry->errors == std::vector<std::int64_t>{fp::kServerUnreachable};
  })) << daemon_->errors();
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(readFile(root() / "offline.txt"), "written offline");

  proxy_->restart();
  auto manager = platform_->managerForDomain(domain());
  ASSERT_TRUE(manager->signalErrorResolved(Error::fileProvider(fp::kServerUnreachable)));
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto item = brokerItem("root", "offline.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("written offline"));
}

// Written in order and then changed through a shared mapping (the kernel writes the page back
// into the middle of the file): the broker gets the bytes as mapped, not as first written.
TEST_F(daemon_mount_writes, AFileChangedThroughAMappingAfterItWasWrittenInOrderIsSentAsMapped) {
  startDaemon();
  const std::string first = pattern((2u << 20) + 777);
  const int fd = ::open((root() / "mapped.bin").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < first.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, first.size() - at);
    ASSERT_EQ(::write(fd, first.data() + at, n), static_cast<ssize_t>(n));
  }
  void* map = ::mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(static_cast<char*>(map) + 5000, "through the mapping", 19);
  ASSERT_EQ(::msync(map, 3 * 4096, MS_SYNC), 0);
  ::munmap(map, 3 * 4096);
  ::close(fd);
  std::string expected = first;
  expected.replace(5000, 19, "through the mapping");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto item = brokerItem("root", "mapped.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, std::ssize(expected));
  EXPECT_EQ(item->sha256, driveHash(expected));
}

TEST_F(daemon_mount_writes, FsyncSendsWhileTheFileStaysOpen) {
  startDaemon();
  const int fd = ::open((root() / "journal.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "entry 1\n", 8), 8);
  EXPECT_FALSE(stabilised(std::chrono::milliseconds(100))) << "an open file waits for its last writer";
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto item = brokerItem("root", "journal.log");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("entry 1\n"));

  // Written on after the fsync: the next close sends the rest as a save of the same item.
  ASSERT_EQ(::write(fd, "entry 2\n", 8), 8);
  ::close(fd);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(idOf("root", "journal.log"), item->id);
  EXPECT_EQ(broker_->item(item->id)->sha256, driveHash("entry 1\nentry 2\n"));
}

TEST_F(daemon_mount_writes, AFileOpenForWritingWhenTheBrokersVersionMovesOnSavesAsAConflict) {
  startDaemon();
  const std::string sub = idOf(idOf("root", "docs"), "sub");
  const std::string cId = idOf(sub, "c.txt");
  ASSERT_FALSE(cId.empty());
  const auto file = root() / "docs" / "sub" / "c.txt";
  ASSERT_EQ(readFile(file), "gamma");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // The broker's newer version arrives while the file is open but not yet written.
  ASSERT_TRUE(broker_->save(cId, "remote edit"));
  ASSERT_TRUE(broker_->create("root", "marker.txt", false, "same round"));
  ASSERT_TRUE(platform_->managerForDomain(domain())->signalEnumerator(kWorkingSetContainerItemIdentifier));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root() / "marker.txt"); })) << daemon_->errors();

  // The bytes written were made from the older version: saved beside the broker's, not over it.
  ASSERT_EQ(::pwrite(fd, "local", 5, 0), 5);
  ::close(fd);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("remote edit"));
  std::string sibling;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "docs" / "sub")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("c (Konflikt ")) sibling = name;
  }
  ASSERT_FALSE(sibling.empty());
  EXPECT_EQ(readFile(root() / "docs" / "sub" / sibling), "local");
  EXPECT_EQ(readFile(file), "remote edit");
}

TEST_F(daemon_mount_writes, NamesTheBrokerCannotHoldAreRefusedAtOnce) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  const std::string tooLong(256, 'n');
  struct Case {
    const char* what;
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"a stray continuation byte", "bad\x80name.txt", EILSEQ},
      {"a cut-short sequence", "caf\xc3", EILSEQ},
      {"an overlong slash", "over\xc0\xaflong", EILSEQ},
      {"a surrogate", "half\xed\xa0\x80", EILSEQ},
      {"more than 255 bytes", tooLong, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    const auto path = root() / c.name;
    errno = 0;
    EXPECT_EQ(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    errno = 0;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    errno = 0;
    EXPECT_EQ(::rename((root() / "a.txt").c_str(), path.c_str()), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  // Good UTF-8 beyond ASCII is a name like any other.
  writeThrough(root() / "Größe – 日本.txt", "fine");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  auto item = brokerItem("root", "Größe – 日本.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("fine"));
}

TEST_F(daemon_mount_writes, TruncateByPathAndTimesOfUnsentBytes) {
  startDaemon();
  // Cut without opening, before the bytes were ever fetched: the rest of them is kept.
  const auto big = root() / "docs" / "b.bin";
  const auto seeded = readFile(seedFolder_ / "docs" / "b.bin");
  ASSERT_TRUE(seeded);
  ASSERT_EQ(::truncate(big.c_str(), 1000), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(big), seeded->substr(0, 1000));
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  const std::string bId = idOf(idOf("root", "docs"), "b.bin");
  EXPECT_EQ(broker_->item(bId)->sha256, driveHash(seeded->substr(0, 1000)));

  // A time set on bytes not yet sent shows on the file.
  proxy_->holdWrites(true);
  writeThrough(root() / "dated.txt", "from the archive");
  const struct timespec times[2] = {{978'307'200, 0}, {978'307'200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "dated.txt").c_str(), times, 0), 0) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::stat((root() / "dated.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 978'307'200);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerItem("root", "dated.txt")->sha256, driveHash("from the archive"));
}

TEST_F(daemon_mount_writes, FallocateGrowsAFileWithZerosAndOtherwiseChangesNothing) {
  startDaemon();
  const auto path = root() / "grown.bin";
  writeThrough(path, "abc");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  const std::string revision = brokerItem("root", "grown.bin")->revision;

  // Space inside the file, and space kept past its end: nothing a program sees, nothing to send.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fallocate(fd, 0, 0, 3), 0) << std::strerror(errno);
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0) << std::strerror(errno);
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fd);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerItem("root", "grown.bin")->revision, revision);

  // Past the end, the file grows with zeros, which the broker gets; posix_fallocate takes the
  // same way rather than writing a byte into every block.
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fallocate(fd, 0, 1000, 24), 0) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1024);
  EXPECT_EQ(::posix_fallocate(fd, 0, 2048), 0);
  ::close(fd);
  const std::string grown = "abc" + std::string(2045, '\0');
  EXPECT_EQ(readFile(path), grown);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerItem("root", "grown.bin")->sha256, driveHash(grown));
}

TEST_F(daemon_mount_writes, TheCacheLimitNeverEvictsUnsentBytes) {
  startDaemon({"--cache-limit", "1000"});
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  proxy_->holdWrites(true);
  const std::string bytes = pattern(200 * 1024);
  writeThrough(root() / "dirty.bin", bytes);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  // Downloads push the cache far over its limit while the upload waits.
  ASSERT_EQ(readFile(root() / "docs" / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  EXPECT_EQ(readFile(root() / "dirty.bin"), bytes);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto item = brokerItem("root", "dirty.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash(bytes));
  EXPECT_EQ(readFile(root() / "dirty.bin"), bytes);
}

TEST_F(daemon_mount_writes, BytesAppendedWhileTheFileIsBeingSentAreSentAfter) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  proxy_->holdWrites(true);
  const std::string first = pattern(130 * 1024);
  writeThrough(root() / "grown.bin", first);
  // The creation has left with the first bytes and waits for its answer.
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  appendThrough(root() / "grown.bin", "and more");
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  auto item = brokerItem("root", "grown.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash(first + "and more"));
  EXPECT_EQ(readFile(root() / "grown.bin"), first + "and more");
}

TEST_F(daemon_mount_writes, ASafeSaveOverAFileStillBeingCreatedLeavesOneFileWithTheLastBytes) {
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  proxy_->holdWrites(true);
  writeThrough(root() / "draft.txt", "first draft");
  writeThrough(root() / ".draft.txt.tmp", "second draft");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") >= 1; }));
  ASSERT_EQ(::rename((root() / ".draft.txt.tmp").c_str(), (root() / "draft.txt").c_str()), 0);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  auto item = brokerItem("root", "draft.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("second draft"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "draft.txt", "many"}));
  EXPECT_EQ(readFile(root() / "draft.txt"), "second draft");
  EXPECT_FALSE(std::filesystem::exists(root() / ".draft.txt.tmp"));
}

TEST_F(daemon_mount_writes, AFileWrittenToAsItsCreationIsLostIsStillKnownByItsCreation) {
  startDaemon({"--poll", "1"});
  // Large enough that taking the hash of what was sent takes a while.
  const std::string bytes = pattern(32 << 20);
  proxy_->loseWriteAnswers(true);
  writeThrough(root() / "big.bin", bytes);
  // The broker makes the item, its answer is lost, and the file is written to at once.
  ASSERT_TRUE(eventually([&] { return proxy_->lostAnswers() == 1; }));
  appendThrough(root() / "big.bin", "tail");
  proxy_->loseWriteAnswers(false);

  // The broker's item is recognised as the file's own creation: the new bytes go on top of it.
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  auto item = brokerItem("root", "big.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash(bytes + "tail"));
  const std::set<std::string> names{"a.txt", "big.bin", "docs", "many"};
  EXPECT_EQ(brokerNames("root"), names);
  std::set<std::string> shown;
  for (const auto& entry : std::filesystem::directory_iterator(root())) shown.insert(entry.path().filename().string());
  EXPECT_EQ(shown, names);
}

TEST_F(daemon_mount_writes, AFileSafeSavedAndRenamedWhileItsRenameIsUnderWayIsNotTakenForAConflict) {
  startDaemon();
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->holdMoves(true);
  std::filesystem::rename(root() / "a.txt", root() / "b.txt");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/move") == 1; }));
  // While that rename waits for its answer, an editor saves the file through a temporary one, and
  // the file is renamed again.
  writeThrough(root() / ".b.txt.tmp", "beta\n");
  std::filesystem::rename(root() / ".b.txt.tmp", root() / "b.txt");
  std::filesystem::rename(root() / "b.txt", root() / "c.txt");
  proxy_->holdMoves(false);

  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  auto item = broker_->item(aId);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "c.txt");
  EXPECT_EQ(item->sha256, driveHash("beta\n"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"c.txt", "docs", "many"})) << "no conflict copy";
  EXPECT_EQ(readFile(root() / "c.txt"), "beta\n");
}

TEST_F(daemon_mount_writes, ASaveUnderWayWhenTheDaemonWasKilledIsNotTakenForAConflict) {
  startDaemon({"--poll", "1"});
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->holdWrites(true);
  writeThrough(root() / "a.txt", "saved as the daemon died");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1; }));
  daemon_->kill(SIGKILL);
  daemon_->wait();
  // The save goes on to the broker with nobody left to hear its answer.
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return broker_->item(aId)->sha256 == driveHash("saved as the daemon died"); }));

  // The next run starts without the broker and is written to before it can send anything.
  proxy_->stop();
  startDaemon({"--poll", "1"});
  appendThrough(root() / "a.txt", ", then more");
  proxy_->restart();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("saved as the daemon died, then more"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
}

TEST_F(daemon_mount_writes, ASendFromAFileStillOpenWhenTheDaemonWasKilledIsKnownAsItsOwn) {
  // fsync sends a file that is still open for writing from a copy of its bytes, which goes with the
  // daemon; the bytes written since stay in the working copy.
  struct Case {
    const char* file;
    const char* request;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a.txt", "/save", {"a.txt", "docs", "many"}},
      {"new.txt", "/create", {"a.txt", "docs", "many", "new.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    startDaemon({"--poll", "1"});
    const auto file = root() / c.file;
    const int sent = proxy_->count(c.request);
    proxy_->holdWrites(true);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "synced", 6), 6);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_TRUE(eventually([&] { return proxy_->count(c.request) == sent + 1; }));
    ASSERT_EQ(::write(fd, ", then more", 11), 11);
    daemon_->kill(SIGKILL);
    daemon_->wait();
    ::close(fd);
    // The send goes on to the broker with nobody left to hear its answer.
    proxy_->holdWrites(false);
    ASSERT_TRUE(eventually([&] {
      auto item = brokerItem("root", c.file);
      return item && item->sha256 == driveHash("synced");
    }));

    startDaemon({"--poll", "1"});
    ASSERT_TRUE(stabilised()) << daemon_->errors();
    EXPECT_EQ(pending(), 0);
    auto item = brokerItem("root", c.file);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->sha256, driveHash("synced, then more"));
    EXPECT_EQ(brokerNames("root"), c.names) << "nothing made twice, no conflict copy";
    EXPECT_EQ(readFile(file), "synced, then more");
    daemon_.reset();
  }
}

TEST_F(daemon_mount_writes, ASafeSaveWhileTheLastSaveIsUnderWayGoesOnTopOfIt) {
  startDaemon();
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->holdWrites(true);
  writeThrough(root() / "a.txt", "first save");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1; }));
  // The editor saves again, by way of a new file, while the first save waits for its answer.
  writeThrough(root() / ".a.txt.tmp", "second save");
  ASSERT_EQ(::rename((root() / ".a.txt.tmp").c_str(), (root() / "a.txt").c_str()), 0);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(idOf("root", "a.txt"), aId);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("second save"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"})) << "no conflict copy";
  EXPECT_EQ(readFile(root() / "a.txt"), "second save");
}

TEST_F(daemon_mount_writes, AFileRenamedBetweenTwoLostCreationsLeavesOnlyOneItemBehind) {
  startDaemon({"--poll", "1"});
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  proxy_->loseWriteAnswers(true);
  writeThrough(root() / "new.txt", "first bytes");
  ASSERT_TRUE(eventually([&] { return proxy_->lostAnswers() == 1; }));
  // Renamed before the daemon heard anything: the creation is tried again under the new name, and
  // that answer is lost as well.
  ASSERT_EQ(::rename((root() / "new.txt").c_str(), (root() / "renamed.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->lostAnswers() == 2; })) << daemon_->errors();
  appendThrough(root() / "renamed.txt", ", then more");
  proxy_->loseWriteAnswers(false);
  // The broker's renamed.txt is taken for the file's own; new.txt is as much the file's own, and
  // goes.
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many", "renamed.txt"})) << daemon_->errors();
  auto item = brokerItem("root", "renamed.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("first bytes, then more"));
  EXPECT_EQ(readFile(root() / "renamed.txt"), "first bytes, then more");
}

TEST_F(daemon_mount_writes, ALostCreationOfAFileGoneSinceIsDeletedOnTheBroker) {
  startDaemon({"--poll", "1"});
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->loseWriteAnswers(true);
  writeThrough(root() / "short-lived.txt", "gone soon");
  writeThrough(root() / ".a.txt.tmp", "saved by way of a new file");
  ASSERT_TRUE(eventually([&] {
    const auto names = brokerNames("root");
    return names.contains("short-lived.txt") && names.contains(".a.txt.tmp") &&
           daemon_->errors().find("sending a change failed") != std::string::npos;
  })) << daemon_->errors();
  // Before the daemon hears what became of the two creations, one file is deleted and the other
  // replaces a file (an editor's safe save).
  ASSERT_TRUE(std::filesystem::remove(root() / "short-lived.txt"));
  ASSERT_EQ(::rename((root() / ".a.txt.tmp").c_str(), (root() / "a.txt").c_str()), 0);
  proxy_->loseWriteAnswers(false);
  // Settled means cleared up: nothing of the lost creations is left once the daemon says so.
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
  EXPECT_EQ(idOf("root", "a.txt"), aId);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("saved by way of a new file"));
  std::set<std::string> shown;
  for (const auto& entry : std::filesystem::directory_iterator(root())) shown.insert(entry.path().filename().string());
  EXPECT_EQ(shown, (std::set<std::string>{"a.txt", "docs", "many"}));
}

TEST_F(daemon_mount_writes, ALostCreationThatReachesTheBrokerOnlyAfterTheNextRunStartedIsStillDeleted) {
  startDaemon({"--poll", "1"});
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  proxy_->holdWrites(true);
  writeThrough(root() / "short-lived.txt", "gone soon");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  ASSERT_TRUE(std::filesystem::remove(root() / "short-lived.txt"));
  daemon_->kill(SIGKILL);
  daemon_->wait();
  // The next run looks for what the creation made before the broker has made it: the broker may
  // still be working on a request whose sender died, and here it is still on its way.
  startDaemon({"--poll", "1"});
  const int rounds = proxy_->count("/changes");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/changes") >= rounds + 3; }));
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return brokerNames("root").contains("short-lived.txt"); }));
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"})) << daemon_->errors();
}

TEST_F(daemon_mount_writes, AFileWrittenToBeforeItsCreationReadItLeavesNothingBehindWhenTheAnswerIsLost) {
  startDaemon({"--poll", "1"});
  ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
  const auto file = root() / "new.txt";
  auto gate = writeWithTheSendHeld(file, "first bytes");
  if (!gate) GTEST_SKIP() << gate.error();
  ASSERT_TRUE((*gate)->holding());
  // The extension has the creation and is about to read the file: it is written to and deleted
  // first. Had the extension sent the new bytes, nothing here would know them as its own.
  appendThrough(file, ", then more");
  ASSERT_TRUE(std::filesystem::remove(file));
  (*gate)->letGo();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  proxy_->loseWriteAnswers(false);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"})) << daemon_->errors();
}

TEST_F(daemon_mount_writes, AFileWrittenToBeforeItsSaveReadItIsNotTakenForAConflictWhenTheAnswerIsLost) {
  startDaemon({"--poll", "1"});
  const auto file = root() / "a.txt";
  ASSERT_EQ(readFile(file), "alpha\n");
  const std::string aId = idOf("root", "a.txt");
  auto gate = writeWithTheSendHeld(file, "first save");
  if (!gate) GTEST_SKIP() << gate.error();
  ASSERT_TRUE((*gate)->holding());
  appendThrough(file, ", written on");
  (*gate)->letGo();
  // The first save to reach the broker carries the bytes written on, and its answer is lost. The
  // file changes again: the next save, refused as based on an older version, must know the
  // broker's version as its own.
  ASSERT_TRUE(eventually([&] { return proxy_->lostAnswers() == 1; }));
  appendThrough(file, ", and more");
  proxy_->loseWriteAnswers(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("first save, written on, and more"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"})) << "no conflict copy of our own save";
  EXPECT_EQ(readFile(file), "first save, written on, and more");
}

TEST_F(daemon_mount_writes, AFileReplacedAndDeletedWhileItsCreationIsUnderWayLeavesNothingBehind) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->holdWrites(true);
  writeThrough(root() / ".a.txt.tmp", "saved, then deleted");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  ASSERT_EQ(::rename((root() / ".a.txt.tmp").c_str(), (root() / "a.txt").c_str()), 0);
  ASSERT_TRUE(std::filesystem::remove(root() / "a.txt"));
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"docs", "many"}));
}

TEST_F(daemon_mount_writes, AFileReplacedWhileItsCreationIsUnderWayLeavesNothingBehindWhenTheDaemonIsKilled) {
  startDaemon({"--poll", "1"});
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->holdWrites(true);
  writeThrough(root() / "new.txt", "first version, replaced");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  writeThrough(root() / ".new.txt.tmp", "second version");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 2; }));
  ASSERT_EQ(::rename((root() / ".new.txt.tmp").c_str(), (root() / "new.txt").c_str()), 0);
  // Rounds of the change sync pass while both creations wait for their answers, which never come.
  const int rounds = proxy_->count("/changes");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/changes") >= rounds + 4; }));
  daemon_->kill(SIGKILL);
  daemon_->wait();
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] {
    const auto names = brokerNames("root");
    return names.contains("new.txt") && names.contains(".new.txt.tmp");
  }));

  startDaemon({"--poll", "1"});
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many", "new.txt"}));
  auto item = brokerItem("root", "new.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("second version"));
  EXPECT_EQ(readFile(root() / "new.txt"), "second version");
}

TEST_F(daemon_mount_writes, AFileDeletedAfterASaveWhoseAnswerWasLostIsDeleted) {
  startDaemon({"--poll", "1"});
  const std::string aId = idOf("root", "a.txt");
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  proxy_->loseWriteAnswers(true);
  writeThrough(root() / "a.txt", "saved, then deleted");
  ASSERT_TRUE(eventually([&] {
    return broker_->item(aId)->sha256 == driveHash("saved, then deleted") &&
           daemon_->errors().find("sending a change failed") != std::string::npos;
  })) << daemon_->errors();
  // Deleted against the version the daemon knows, which the lost save has moved on from.
  ASSERT_TRUE(std::filesystem::remove(root() / "a.txt"));
  proxy_->loseWriteAnswers(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"docs", "many"}));
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
}

TEST_F(daemon_mount_writes, ASaveUnderWayWhenTheFileChangesAndTheDaemonIsKilledIsNotTakenForAConflict) {
  // What happens to the file after its save has left, before the answer comes and the daemon dies.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"written on", [](const auto& file) { appendThrough(file, ", written on"); }, "first save, written on"},
      {"replaced by an editor's safe save",
       [](const auto& file) {
         std::string name = file.filename().string();
         name.insert(0, 1, '.');
         const auto swap = file.parent_path() / (name + ".tmp");
         writeThrough(swap, "second save");
         ASSERT_EQ(::rename(swap.c_str(), file.c_str()), 0);
       },
       "second save"},
  };
  startDaemon({"--poll", "1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string aId = idOf("root", "a.txt");
    ASSERT_TRUE(std::filesystem::exists(root() / "a.txt"));
    proxy_->holdWrites(true);
    const int saves = proxy_->count("/save");
    writeThrough(root() / "a.txt", "first save");
    ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == saves + 1; }));
    c.change(root() / "a.txt");
    daemon_->kill(SIGKILL);
    daemon_->wait();
    // The save goes on to the broker with nobody left to hear its answer.
    proxy_->holdWrites(false);
    ASSERT_TRUE(eventually([&] { return broker_->item(aId)->sha256 == driveHash("first save"); }));

    startDaemon({"--poll", "1"});
    ASSERT_TRUE(stabilised()) << daemon_->errors();
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(broker_->item(aId)->sha256, driveHash(c.expected));
    EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
  }
}

TEST_F(daemon_mount_writes, ASafeSaveOverAFileWhileTheNewFilesSaveIsUnderWayLeavesNothingBehind) {
  startDaemon();
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  writeThrough(root() / ".a.txt.tmp", "first part");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  ASSERT_TRUE(brokerNames("root").contains(".a.txt.tmp"));
  // The editor's file, already on the broker, is written on and put in a.txt's place while that
  // save waits for its answer: its own item is to be deleted at the version the save makes.
  proxy_->holdWrites(true);
  appendThrough(root() / ".a.txt.tmp", ", second part");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1; }));
  ASSERT_EQ(::rename((root() / ".a.txt.tmp").c_str(), (root() / "a.txt").c_str()), 0);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
  EXPECT_EQ(brokerItem("root", "a.txt")->sha256, driveHash("first part, second part"));
  EXPECT_EQ(readFile(root() / "a.txt"), "first part, second part");
}

TEST_F(daemon_mount_writes, AChangeRoundAskedBeforeADeletionDoesNotBringTheFileBack) {
  startDaemon({"--poll", "1"});
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  proxy_->holdChangeAnswers(true);
  ASSERT_TRUE(eventually([&] { return proxy_->heldChangeAnswers() == 1; }));
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (root() / "b.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return brokerNames("root").contains("b.txt"); }));
  // The next round's answer holds the rename; it reaches the daemon only after the file is deleted.
  proxy_->releaseChangeAnswer();
  ASSERT_TRUE(eventually([&] { return proxy_->heldChangeAnswers() == 2; }));
  ASSERT_TRUE(std::filesystem::remove(root() / "b.txt"));
  ASSERT_TRUE(eventually([&] { return !brokerNames("root").contains("b.txt") && pending() == 0; }));
  proxy_->releaseChangeAnswer();
  proxy_->holdChangeAnswers(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(std::filesystem::exists(root() / "b.txt")) << "settled, the mount shows what the broker has";
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
}

TEST_F(daemon_mount_writes, AChangeRoundAskedBeforeARenameDoesNotUndoIt) {
  startDaemon({"--poll", "1"});
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  proxy_->holdChangeAnswers(true);
  ASSERT_TRUE(eventually([&] { return proxy_->heldChangeAnswers() == 1; }));
  writeThrough(root() / "a.txt", "edited");
  ASSERT_TRUE(eventually([&] { return pending() == 0; }));
  // The next round's answer holds the edited a.txt; it reaches the daemon only after the rename.
  proxy_->releaseChangeAnswer();
  ASSERT_TRUE(eventually([&] { return proxy_->heldChangeAnswers() == 2; }));
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (root() / "b.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return brokerNames("root").contains("b.txt") && pending() == 0; }));
  proxy_->releaseChangeAnswer();
  // Rounds follow one another: once the next one is held, the old answer has been applied.
  ASSERT_TRUE(eventually([&] { return proxy_->heldChangeAnswers() == 3; }));
  EXPECT_EQ(readFile(root() / "b.txt"), "edited") << "the rename stands";
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
  proxy_->holdChangeAnswers(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(readFile(root() / "b.txt"), "edited");
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
}

TEST_F(daemon_mount_writes, ASaveAndMoveRefusedForATakenNameIsNotTakenForAConflict) {
  startDaemon();
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  writeThrough(root() / "b.txt", "in the way");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  // a.txt is written to and, while a creation keeps the deletion of b.txt waiting, put in b.txt's
  // place: the new bytes and the move go in one send, ahead of the deletion that frees the name.
  const int fd = ::open((root() / "a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "then more", 9), 9);
  proxy_->holdWrites(true);
  writeThrough(root() / "c.txt", "keeps the sender busy");
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 2; }));
  ASSERT_TRUE(std::filesystem::remove(root() / "b.txt"));
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (root() / "b.txt").c_str()), 0);
  ASSERT_EQ(::close(fd), 0);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"b.txt", "c.txt", "docs", "many"})) << "no conflict copy";
  EXPECT_EQ(idOf("root", "b.txt"), aId);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("alpha\nthen more"));
  EXPECT_EQ(readFile(root() / "b.txt"), "alpha\nthen more");
}

TEST_F(daemon_mount_writes, AFileKeptOpenAndPutInPlaceOfAnotherIsNotTakenForAConflictWhenWrittenToAfterItsSave) {
  startDaemon();
  writeThrough(root() / "notes.txt", "old notes");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  const std::string notesId = idOf("root", "notes.txt");
  ASSERT_FALSE(notesId.empty());
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  // An editor keeps a.txt open, puts it in the place of notes.txt and saves it there (fsync) while
  // it stays open: the broker's notes.txt moves on by a save from here.
  const int fd = ::open((root() / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (root() / "notes.txt").c_str()), 0);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  ASSERT_EQ(broker_->item(notesId)->sha256, driveHash("alpha\n"));

  // Written to after that save: the new bytes go on top of it, not beside it as a conflict.
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"docs", "many", "notes.txt"})) << "no conflict copy";
  EXPECT_EQ(broker_->item(notesId)->sha256, driveHash("alpha\nmore\n"));
  EXPECT_EQ(readFile(root() / "notes.txt"), "alpha\nmore\n");
}


TEST_F(daemon_mount_writes, WhatWasWrittenIntoTheFolderWhileNoDaemonRanJoinsTheDrive) {
  startDaemon();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  daemon_.reset();  // SIGTERM: unmounted
  ASSERT_EQ(mountsAt(root()), 0);
  // Written into the bare folder, as a program does just after log-in.
  auto put = [&](const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << bytes;
  };
  put("found.txt", "written while stopped");
  put("a.txt", "local a");  // the drive holds an a.txt
  put("docs/new-in-docs.txt", "into a folder the drive has");
  put("fresh/inner.txt", "in a new folder");
  std::filesystem::create_symlink("found.txt", root() / "link");  // kept on this device only
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);        // which the drive cannot hold here

  startDaemon();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root() / "fresh" / "inner.txt"); }))
      << daemon_->errors();
  ASSERT_TRUE(eventually([&] { return daemon_->errors().find("part of the drive now") != std::string::npos; }))
      << daemon_->errors();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(pending(), 0);

  EXPECT_EQ(readFile(root() / "found.txt"), "written while stopped");
  EXPECT_EQ(readFile(root() / "a.txt"), "alpha\n") << "the drive's a.txt stays as it is";
  const auto names = brokerNames("root");
  const auto copy = std::find_if(names.begin(), names.end(),
                                 [](const std::string& n) { return n.starts_with("a (Konflikt ") && n.ends_with(".txt"); });
  ASSERT_NE(copy, names.end()) << "the found a.txt went in under a conflict name";
  EXPECT_EQ(readFile(root() / *copy), "local a");
  EXPECT_EQ(brokerItem("root", "found.txt")->sha256, driveHash("written while stopped"));
  const std::string docs = idOf("root", "docs");
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(brokerItem(docs, "new-in-docs.txt")->sha256, driveHash("into a folder the drive has"));
  EXPECT_EQ(brokerItem(docs, "b.bin")->size, 300 * 1024) << "merged into the drive's folder";
  ASSERT_FALSE(idOf("root", "fresh").empty());
  EXPECT_EQ(brokerItem(idOf("root", "fresh"), "inner.txt")->sha256, driveHash("in a new folder"));

  EXPECT_EQ(std::filesystem::read_symlink(root() / "link"), "found.txt");
  EXPECT_EQ(readFile(root() / "link"), "written while stopped");
  EXPECT_FALSE(names.contains("link")) << "a link stays on this device";

  // The pipe stays beside the folder, said in the log; nothing else is left there.
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root().parent_path())) {
    if (entry.path().filename().string().starts_with(".korvane-found-")) {
      for (const auto& inside : std::filesystem::recursive_directory_iterator(entry.path())) kept.push_back(inside.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().filename(), "pipe");
  EXPECT_NE(daemon_->errors().find("pipe: not a file, folder or link"), std::string::npos) << daemon_->errors();
}

}  // namespace
}  // namespace korvane::daemon
