// The mounted drive as the programs people run see it: what a local disk does, it does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "daemon_test_support.h"

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::readFile;

// Works on the mounted drive through plain system calls, and looks at the broker and the cache
// folder to see what the daemon made of them.
class daemon_local_disk : public testing::DriveFixture {
 protected:
  // Reads at a given offset without moving the handle's own position. The callers ask for 64
  // bytes, more than the file holds, so the result also shows where the file ends. A failed read
  // gives an empty string, just as a read past the end does.
  static std::string readAt(int fd, std::size_t size, off_t at) {
    std::string bytes(size, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), size, at);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  }

  // A set, because the order in which a folder lists its entries is not fixed. The call also lists
  // the folder through the mount, which the link count test relies on.
  static std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  // Has to follow the daemon's own layout, with the inode in decimal as ContentCache::fileFor
  // writes it: inode 42 ends in /42. With a wrong path, the check that a file is gone would pass
  // without proving anything.
  std::filesystem::path cacheFile(std::uint64_t inode) const {
    return paths_.dataHome / "korvane" / "file-provider" / "cache" / accountKey_ / std::to_string(inode);
  }
};

TEST_F(daemon_local_disk, AFileRemovedWhileOpenStaysUsableThroughItsHandlesUntilTheLastClose) {
  // The long interval keeps regular polling out of the test, so what happens comes from the calls
  // made here.
  startDaemon({"--poll", "3600"});
  const auto file = root() / "a.txt";
  // Looked up while the file still exists, because the broker is asked about this id after the
  // deletion.
  const std::string aId = idOf("root", "a.txt");
  const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Taken before the unlink: the inode must stay the same afterwards, and it names the cache file
  // looked for at the end.
  struct stat before{};
  ASSERT_EQ(::fstat(writer, &before), 0);
  ASSERT_EQ(::unlink(file.c_str()), 0);

  EXPECT_FALSE(namesIn(root()).contains("a.txt")) << "the name goes at once";
  struct stat st{};
  ASSERT_EQ(::fstat(writer, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 6);
  // An open file without a name has no links left, and programs use this to notice that their file
  // was deleted.
  EXPECT_EQ(st.st_nlink, 0U);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(readAt(reader, 64, 0), "alpha\n");
  // The 13 bytes go in at offset 6, right behind the six of "alpha" and its newline, which makes
  // the file 19 bytes long.
  ASSERT_EQ(::pwrite(writer, "written after", 13, 6), 13);
  EXPECT_EQ(readAt(reader, 64, 0), "alpha\nwritten after") << "every handle sees the one file";
  // Cuts the 19 bytes to 10: the first six and "writ". The size is then read through the other
  // handle, which must not show an older one.
  ASSERT_EQ(::ftruncate(writer, 10), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(reader, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(::fsync(writer), 0);
  {
    // A shared mapping writes back to the file, unlike a private one. msync with MS_SYNC waits for
    // that, so the read through the other handle must show the capitals.
    void* map = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    auto* bytes = static_cast<char*>(map);
    EXPECT_EQ(std::string(bytes, 10), "alpha\nwrit");
    std::memcpy(bytes, "ALPHA", 5);
    ASSERT_EQ(::msync(map, 10, MS_SYNC), 0);
    ::munmap(map, 10);
  }
  EXPECT_EQ(readAt(reader, 64, 0), "ALPHA\nwrit");

  ::close(writer);
  EXPECT_EQ(readAt(reader, 64, 0), "ALPHA\nwrit") << "until the last close";
  ::close(reader);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(std::filesystem::exists(cacheFile(before.st_ino))) << "the bytes are dropped at the last close";
  EXPECT_FALSE(broker_->item(aId)) << "the deletion reached the broker";
  // The file was written, truncated, synced and mapped after the unlink, and none of that may
  // cause an upload.
  EXPECT_EQ(proxy_->count("/save"), 0) << "bytes written after the deletion are never sent";
}

TEST_F(daemon_local_disk, FilesReplacedOrDeletedOnTheBrokerWhileOpenKeepTheirBytesForTheirHandles) {
  startDaemon({"--poll", "3600"});
  // Replaced here: a rename over an open file.
  const auto target = root() / "a.txt";
  // Opened before the rename, so this handle belongs to the file that is about to lose its name.
  const int old = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  {
    std::ofstream(root() / "a.txt.new", std::ios::binary) << "the new version";
  }
  ASSERT_EQ(::rename((root() / "a.txt.new").c_str(), target.c_str()), 0);
  EXPECT_EQ(readAt(old, 64, 0), "alpha\n");
  struct stat st{};
  ASSERT_EQ(::fstat(old, &st), 0) << std::strerror(errno);
  // The old handle still reports the 6 bytes of the first file, while the path already leads to
  // the 15 bytes of the new one.
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(readFile(target), "the new version");
  ::close(old);

  // Deleted on the broker, open here and not written to.
  const auto gamma = root() / "docs" / "sub" / "c.txt";
  const int open = ::open(gamma.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  const std::string subId = idOf(idOf("root", "docs"), "sub");
  ASSERT_TRUE(broker_->remove(idOf(subId, "c.txt")));
  // Asks the daemon to look for changes now, since its next regular poll is far off. The name goes
  // some time after the call, hence the wait below.
  ASSERT_TRUE(control().signalEnumerator(accountKey_, kWorkingSetContainerItemIdentifier));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(gamma); }));
  EXPECT_EQ(readAt(open, 64, 0), "gamma");
  ASSERT_EQ(::fstat(open, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 5);
  ::close(open);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
}

// Outside local-only folders (daemon_local_only_test.cc) pipes, devices, sockets and hard links are
// refused; symbolic links are kept on this device anywhere.
TEST_F(daemon_local_disk, NamesTooLongAndWhatTheDriveCannotHoldAreRefusedAsALocalDiskWould) {
  startDaemon({"--poll", "3600"});
  // One byte more than the 255 a name may have on Linux.
  const std::string longName(256, 'n');
  const auto tooLong = root() / longName;
  // A call that must return -1 and leave this errno. The calls run later, in the loop below, and
  // refer to the local variables above by reference.
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"stat", [&] { struct stat st{}; return ::stat(tooLong.c_str(), &st); }, ENAMETOOLONG},
      {"open", [&] { return ::open(tooLong.c_str(), O_RDONLY); }, ENAMETOOLONG},
      {"create", [&] { return ::open(tooLong.c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
      {"mkdir", [&] { return ::mkdir(tooLong.c_str(), 0755); }, ENAMETOOLONG},
      {"unlink", [&] { return ::unlink(tooLong.c_str()); }, ENAMETOOLONG},
      {"rename to", [&] { return ::rename((root() / "a.txt").c_str(), tooLong.c_str()); }, ENAMETOOLONG},
      {"mkfifo", [&] { return ::mkfifo((root() / "pipe").c_str(), 0644); }, EPERM},
      {"mknod char", [&] { return ::mknod((root() / "dev").c_str(), S_IFCHR | 0644, makedev(1, 3)); }, EPERM},
      {"link", [&] { return ::link((root() / "a.txt").c_str(), (root() / "hard").c_str()); }, EPERM},
      {"bind", [&] {
         // Bound by a name relative to the folder: a socket's path is short.
         const auto here = std::filesystem::current_path();
         // The current folder belongs to the whole process, so it is put back before the call
         // returns and the cases after it are not affected.
         std::filesystem::current_path(root());
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, "sock");
         const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
         // The outcome of bind is kept here, because close and the change of folder may overwrite
         // errno before the loop looks at it.
         const int error = errno;
         ::close(s);
         std::filesystem::current_path(here);
         errno = error;
         return bound;
       }, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an error left over from the case before cannot pass for this one.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  // The refused calls left nothing behind, and the refused rename left a.txt in place. The names
  // are those the fixture starts with, so an item added to its root has to be added here too.
  EXPECT_EQ(namesIn(root()), (std::set<std::string>{"a.txt", "docs", "many"}));
  // A regular file made with mknod is a file like any other.
  ASSERT_EQ(::mknod((root() / "made.txt").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(root() / "made.txt"), "");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  // mknod opens no handle, so the new file has to reach the broker without a write handle ever
  // being closed.
  EXPECT_TRUE(brokerItem("root", "made.txt"));
}

TEST_F(daemon_local_disk, AFoldersLinksCountItsSubfoldersAndItsTimesMoveWithItsEntries) {
  startDaemon({"--poll", "3600"});
  // Gives 0 when stat fails, a count that none of the checks below expects.
  auto links = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
  };
  // The modification time and the change time, in that order, as nanoseconds so that they compare
  // as plain numbers.
  auto times = [](const std::filesystem::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return std::pair(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  };
  // Known once a folder is listed; until then 1, which tells programs that count nothing.
  EXPECT_EQ(links(root() / "docs"), 1U);
  (void)namesIn(root());
  (void)namesIn(root() / "docs");
  (void)namesIn(root() / "docs" / "sub");
  // The kernel is told to ask again once the listing is in, which it may do a moment later.
  EXPECT_TRUE(eventually([&] { return links(root()) == 4U; })) << "docs and many: " << links(root());
  // A listed folder counts 2 for itself and one for each sub-folder: docs holds sub, which makes
  // 3, and sub holds no folder, which leaves 2.
  EXPECT_TRUE(eventually([&] { return links(root() / "docs") == 3U; })) << "sub: " << links(root() / "docs");
  EXPECT_TRUE(eventually([&] { return links(root() / "docs" / "sub") == 2U; }));
  ASSERT_EQ(::mkdir((root() / "docs" / "more").c_str(), 0755), 0);
  // No wait here: the folder was made through the mount, so the count must be right as soon as
  // mkdir returns.
  EXPECT_EQ(links(root() / "docs"), 4U);

  const auto docs = root() / "docs";
  struct Step {
    const char* what;
    std::function<int()> call;
  };
  // The order matters, because a step uses what earlier ones left: new.txt is made, renamed and
  // then removed, and rmdir takes away the folder made above. The create step closes what it
  // opens, so a failed open shows as a failed close.
  const std::vector<Step> steps = {
      {"create", [&] { return ::close(::open((docs / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644)); }},
      {"rename within", [&] { return ::rename((docs / "new.txt").c_str(), (docs / "renamed.txt").c_str()); }},
      {"remove", [&] { return ::unlink((docs / "renamed.txt").c_str()); }},
      {"move in", [&] { return ::rename((root() / "a.txt").c_str(), (docs / "a.txt").c_str()); }},
      {"rmdir", [&] { return ::rmdir((docs / "more").c_str()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = times(docs);
    // The clock must move on for a change to show: a step within the same tick is indistinguishable.
    ASSERT_TRUE(eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      return now.tv_sec * 1'000'000'000LL + now.tv_nsec > before.first;
    }));
    ASSERT_EQ(step.call(), 0) << std::strerror(errno);
    const auto after = times(docs);
    // Both times must be strictly later, which is why the step waited for the clock to pass the
    // old modification time.
    EXPECT_GT(after.first, before.first);
    EXPECT_GT(after.second, before.second);
  }
  // Back from 4 to 3 since the folder more is gone. The a.txt moved in is a file and does not
  // count.
  EXPECT_EQ(links(docs), 3U);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
}

TEST_F(daemon_local_disk, StoppingWithFilesOpenIsPromptAndLosesNothingWritten) {
  // The text c.txt should hold. It grows by " and more" in each round, so later rounds also show
  // that nothing from the earlier ones was lost or written twice.
  std::string gamma = "gamma";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    startDaemon({"--poll", "3600"});
    // The signal number gives each round a file of its own, such as written-15.txt for SIGTERM on
    // Linux.
    const std::string name = std::string("written-") + std::to_string(signal) + ".txt";
    const int reader = ::open((root() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open((root() / "docs" / "sub" / "c.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // With the broker out of reach, nothing written can be sent before the stop.
    proxy_->stop();
    {
      std::ofstream(root() / name, std::ios::binary) << "closed before the stop";
    }
    // These 9 bytes go through a handle that stays open across the stop, so no close tells the
    // daemon that the writing is finished. The file above covers the other case, closed but not
    // sent.
    ASSERT_EQ(::write(writer, " and more", 9), 9);

    daemon_->kill(signal);
    std::optional<int> status;
    // Both handles are still open here, so a daemon that waited for them to close would never end
    // and this would time out.
    ASSERT_TRUE(eventually([&] { return (status = daemon_->ended()).has_value(); })) << "the stop waited";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(daemon_->errors().find("fuse:"), std::string::npos) << daemon_->errors();
    // The mount itself must be gone as well, although files on it are still open.
    EXPECT_EQ(mountsAt(root()), 0);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(::pread(reader, &byte, 1, 0), -1) << "a request after the stop fails at once";
    EXPECT_TRUE(errno == ENOTCONN || errno == EIO) << std::strerror(errno);
    EXPECT_EQ(::write(writer, "x", 1), -1);
    ::close(reader);
    ::close(writer);

    proxy_->restart();
    // The new daemon can know of the unsent work only from what the last one left on disk. The
    // broker is reachable again first, so that the work can be sent.
    startDaemon({"--poll", "3600"});
    ASSERT_TRUE(stabilised()) << daemon_->errors();
    auto sent = brokerItem("root", name);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sha256, driveHash("closed before the stop"));
    gamma += " and more";
    EXPECT_EQ(readFile(root() / "docs" / "sub" / "c.txt"), gamma);
    // Lets go of this round's daemon before the next round starts one.
    daemon_.reset();
  }
  auto sent = brokerItem(idOf(idOf("root", "docs"), "sub"), "c.txt");
  ASSERT_TRUE(sent);
  // After three rounds the broker must hold "gamma" followed by " and more" three times, 32 bytes
  // in all.
  EXPECT_EQ(sent->sha256, driveHash(gamma));
}

// Programs that check permissions (a database wanting its folder private, a script run by name)
// see the bits given to an item here; the broker keeps none, so they stay on this device.
TEST_F(daemon_local_disk, PermissionBitsGivenHereAreKeptAndNeverShowAWriteTheDriveRefuses) {
  startDaemon({"--poll", "3600"});
  const auto script = root() / "run.sh";
  {
    std::ofstream(script, std::ios::binary) << "#!/bin/sh\nexit 7\n";
  }
  // Gives the script's exit status, or -1 when the shell did not end normally. The script exits
  // with 7, which tells a real run from the shell's 126 for a file it may not execute.
  const auto run = [&] {
    const int status = std::system(script.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_NE(run(), 7) << "made without an execute bit";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(run(), 7);

  // Set to a known value so that the modes expected below do not depend on who runs the test. 022
  // takes nothing away from 0700 or 0640.
  const mode_t before = ::umask(022);
  ASSERT_EQ(::mkdir((root() / "private").c_str(), 0700), 0) << std::strerror(errno);
  const int fd = ::open((root() / "private" / "key").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  ::umask(before);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  // Set-ID and sticky bits are not kept.
  ASSERT_EQ(::chmod((root() / "a.txt").c_str(), 04751), 0) << std::strerror(errno);
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  // The mask takes in the set-ID and sticky bits, so a 04751 kept whole would not pass for 0751. A
  // failed stat gives 07777, which matches no expected mode.
  const auto modeOf = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777U;
  };
  // The last two were never given a mode here and show what the drive gives a folder and a file by
  // itself.
  const std::vector<std::pair<std::filesystem::path, mode_t>> expected{
      {script, 0755}, {root() / "private", 0700}, {root() / "private" / "key", 0640}, {root() / "a.txt", 0751},
      {root() / "docs", 0755}, {root() / "docs" / "b.bin", 0644}};
  for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;

  // They outlive the daemon, and a domain that may not write shows none of their write bits.
  daemon_.reset();
  startDaemon({"--poll", "3600"});
  for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;
  ASSERT_TRUE(platform_->setDisconnected(accountKey_, true));
  // Without the three write bits 0755 shows as 0555 and 0640 as 0440. Read and execute bits stay,
  // so the script still runs.
  ASSERT_TRUE(eventually([&] { return modeOf(script) == 0555; })) << modeOf(script);
  EXPECT_EQ(modeOf(root() / "private" / "key"), 0440U);
  EXPECT_EQ(run(), 7);
}

// The broker keeps no times. Those given here (tar, rsync, touch, the last write) stay with the copy
// kept on this device, through the save and the change rounds after it, until a newer version
// comes from the broker: rsync and make find what they left.
TEST_F(daemon_local_disk, TimesGivenHereOutliveTheSaveAndGiveWayToANewVersion) {
  startDaemon({"--poll", "3600"});
  const auto written = root() / "dated.txt";
  const auto fetched = root() / "a.txt";
  const auto folder = root() / "dated";  // a folder's time, until its entries change (tar, rsync)
  const auto mtimeOf = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  };
  const struct timespec times[2] = {{978'307'200, 0}, {978'307'200, 0}};  // 2001-01-01
  {
    std::ofstream(written, std::ios::binary) << "from the archive";
  }
  // The stream above is closed by now, so no later write of its own replaces the time set here.
  ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0) << std::strerror(errno);
  // Reading brings the contents down first, so there is a copy on this device for the time to stay
  // with.
  ASSERT_EQ(readFile(fetched), "alpha\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, fetched.c_str(), times, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << std::strerror(errno);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  // Forces a change round after the save. The first wait lets the save finish, the second lets the
  // round finish, and neither may touch the times.
  ASSERT_TRUE(platform_->managerForDomain(domain())->signalEnumerator(kWorkingSetContainerItemIdentifier));
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  daemon_.reset();
  startDaemon({"--poll", "3600"});
  EXPECT_EQ(mtimeOf(written), 978'307'200);
  EXPECT_EQ(mtimeOf(fetched), 978'307'200);
  EXPECT_EQ(mtimeOf(folder), 978'307'200);
  // A new entry changes the folder, so its time must move on from the one given.
  ASSERT_EQ(::mkdir((folder / "inside").c_str(), 0755), 0);
  EXPECT_GT(mtimeOf(folder), 978'307'200);

  ASSERT_TRUE(broker_->save(idOf("root", "a.txt"), "alpha, second edition\n"));
  ASSERT_TRUE(platform_->managerForDomain(domain())->signalEnumerator(kWorkingSetContainerItemIdentifier));
  EXPECT_TRUE(eventually([&] { return readFile(fetched) == "alpha, second edition\n"; })) << daemon_->errors();
  EXPECT_GT(mtimeOf(fetched), 978'307'200);
  // The new version of a.txt changes the time of that file alone.
  EXPECT_EQ(mtimeOf(written), 978'307'200);
}

TEST_F(daemon_local_disk, EverythingKeptForTheDriveIsPrivateWhateverTheUmask) {
  // Left wide open by an earlier version.
  const auto replicas = paths_.dataHome / "korvane" / "file-provider" / "replica";
  // Made before the daemon starts, so it finds the folder already there with mode 0755 and has to
  // narrow it to pass the checks below.
  std::filesystem::create_directories(replicas);
  ::chmod(replicas.c_str(), 0755);
  // The daemon inherits this umask when it starts. With 0 nothing is masked away, so a file made
  // with too wide a mode shows up as such. The test's own umask is put back right after.
  const mode_t before = ::umask(0);
  startDaemon({"--poll", "3600"});
  ::umask(before);
  // Opening a file puts its contents into the cache, so the walk below has a cached file to look
  // at.
  ASSERT_EQ(readFile(root() / "docs" / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  {
    std::ofstream(root() / "new.txt", std::ios::binary) << "made under umask 000";
  }
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  int checked = 0;
  for (const auto& top : {paths_.dataHome / "korvane", paths_.stateHome / "korvane", *paths_.runtimeDir / "korvane"}) {
    struct stat base{};
    ASSERT_EQ(::lstat(top.c_str(), &base), 0) << top;
    // Written out by hand because disable_recursion_pending is called on the iterator, which a
    // range-based for does not give access to.
    for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      struct stat st{};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
      // Another device number means a mount point. The drive shows its own modes, such as 0755 for
      // docs, which would fail the checks meant for the daemon's private files.
      if (st.st_dev != base.st_dev) {
        it.disable_recursion_pending();  // the mounted drive itself
        continue;
      }
      SCOPED_TRACE(it->path().string());
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0700U);
      } else if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0600U);
      } else {
        // What is neither a folder nor a regular file, such as a socket, is held only to having no
        // bits for group and others.
        EXPECT_EQ(st.st_mode & 077, 0U) << "nobody else may reach it";
      }
      ++checked;
    }
  }
  // Without a lower bound the test would also pass if the walk had found next to nothing.
  EXPECT_GT(checked, 5) << "the replica, its journal, the cache and the control socket were looked at";
}

}  // namespace
}  // namespace korvane::daemon
