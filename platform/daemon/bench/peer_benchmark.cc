// The mounted drive measured against the tool a Linux user would otherwise pick: our daemon over
// the broker, beside `rclone mount --vfs-cache-mode full` over `rclone serve webdav`, both on
// loopback and both serving the same seeded tree (the rclone backend folder is the broker's seed,
// so names and bytes are the same). Each side is measured on its own, one after the other:
//
//  - cold `find` and cold `ls -lR` of the tree (each on a fresh daemon with an empty cache);
//  - cold and warm (best of 3) sequential read of the large file in 128 KiB reads, and a warm
//    read of the same bytes on local disk;
//  - N small files of 4 KiB, and one large file, written until saved on the server;
//  - an archive of /usr/share/doc unpacked (`tar xf`) and a local repository of the same files
//    cloned (`git clone`) into the mount, each beside the same command on local disk;
//  - the daemon's peak resident memory (VmHWM, the highest of the side's daemons);
//  - how much of the large file each page cache held in pages larger than 4 KiB, beside local disk.
//
// "Cold" means a fresh daemon with an empty cache folder and, before the timed command, the
// kernel's page cache, dentries and inodes dropped (sync; echo 3 > /proc/sys/vm/drop_caches).
// "Saved" means, for our drive, that the daemon reports nothing pending or in flight; for rclone
// (run with --vfs-write-back 0s, so that uploads start when a file is closed, as ours do) that
// every file is in the backend folder at its full size.
//
// Needs root, /dev/fuse, rclone and about 4 times the large file size plus 3 times the upload
// size of free space in $TMPDIR. Everything made lives in one folder there and is removed at the
// end; every mount is undone, also on failure or on SIGINT/SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "control.h"
#include "korvane/broker/broker.h"
#include "korvane/connection.h"
#include "korvane/hash.h"
#include "korvane/linux_platform.h"

namespace {

namespace fs = std::filesystem;
using korvane::bench::Clock;
using korvane::bench::seconds;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kUsage =
    "usage: peer_benchmark [--items N] [--size MiB] [--upload MiB] [--files N]\n"
    "  --items N      items in the tree listed by find and ls -lR, in folders of 100 (default 10000)\n"
    "  --size MiB     the large file read through each mount (default 1024)\n"
    "  --upload MiB   the file written through each mount until saved (default 400)\n"
    "  --files N      small files of 4 KiB written through each mount until saved (default 1000)\n"
    "Needs root, /dev/fuse and rclone (Debian package rclone). Temporary data goes to $TMPDIR.\n";

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

struct Stop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void checkInterrupted() {
  if (interrupted) throw Stop("interrupted");
}

using Options = korvane::bench::Sizes;

// Writes back dirty pages and drops the page cache, dentries and inodes; false when not allowed.
bool dropCaches() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3" << std::flush;
  return static_cast<bool>(out);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A loopback port free at the time of the call.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits until `path` is a FUSE mount served by `pid`; false when the process ended or 60 s passed.
bool waitForMount(const fs::path& path, pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!korvane::bench::isFuseMount(path)) {
    checkInterrupted();
    if (exited(pid) || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends a daemon with SIGTERM and makes sure its mount is gone (lazily detached if it stayed).
void stopDaemon(pid_t& pid, const fs::path& mountPoint) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    korvane::bench::waitFor(pid);
    pid = -1;
  }
  if (!mountPoint.empty() && korvane::bench::isFuseMount(mountPoint)) ::umount2(mountPoint.c_str(), MNT_DETACH);
}

// A file written through a mount, and where and how large it must arrive.
struct Expected {
  fs::path relative;
  std::int64_t size = 0;
};

// One side of the comparison: fresh daemons on demand, and a way to wait until writes are saved.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  // Starts a fresh daemon with an empty cache and waits for its mount.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual fs::path root() const = 0;
  virtual pid_t pid() const = 0;
  // Waits until every file written is saved on the server; false after 30 minutes.
  virtual bool settle(const std::vector<Expected>& written) = 0;
};

// Our daemon; each start gets a new user folder (state, data, runtime), so replica and cache are empty.
class Ours final : public Side {
 public:
  Ours(fs::path base, std::uint16_t brokerPort) : base_(std::move(base)), brokerPort_(brokerPort) {}
  ~Ours() override { stop(); }

  const char* name() const override { return "ours"; }

  void start() override {
    const fs::path home = base_ / ("ours-" + std::to_string(++runs_));
    for (const char* sub : {"home", "state", "data", "runtime"}) fs::create_directories(home / sub);
    paths_ = korvane::LinuxPlatformPaths{home / "state", home / "data", home / "runtime"};
    korvane::LinuxPlatform platform(*paths_);
    key_ = korvane::driveHash("http://localhost\npeer\n1");
    const auto container = platform.containerForGroup(korvane::DriveConnection::group);
    if (!container) throw Stop("no app-group container for the connection file");
    {
      std::ofstream(*container / (key_ + ".json"))
          << R"({"version":1,"accountKey":")" << key_
          << R"(","tenant":"peer","userId":1,"origin":"http://localhost","port":)" << brokerPort_
          << R"(,"token":")" << kToken << R"("})";
      fs::permissions(*container / (key_ + ".json"), fs::perms::owner_read | fs::perms::owner_write);
    }
    if (!platform.addDomain(korvane::Domain{key_, "Peer"})) throw Stop("the domain could not be registered");
    root_ = platform.domainRoot(key_);
    home_ = home;
    const char* path = std::getenv("PATH");
    const std::vector<std::string> environment{
        "HOME=" + (home / "home").string(), "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin")};
    pid_ = korvane::bench::spawn({KORVANE_DAEMON_BINARY}, environment);
    if (pid_ < 0) throw Stop("korvane-fileproviderd could not be started");
    if (!waitForMount(root_, pid_)) throw Stop("our daemon did not mount the domain");
  }

  void stop() override {
    stopDaemon(pid_, root_);
    if (!home_.empty() && !korvane::bench::isFuseMount(root_)) {
      std::error_code ec;
      fs::remove_all(home_, ec);
    }
    home_.clear();
  }

  fs::path root() const override { return root_; }
  pid_t pid() const override { return pid_; }

  bool settle(const std::vector<Expected>&) override {
    const korvane::control::ControlClient control(korvane::control::socketPath(*paths_));
    const auto settled = control.waitForStabilization(key_, std::chrono::minutes(30));
    if (!settled) std::fprintf(stderr, "peer_benchmark: ours did not settle: %s\n", settled.error().describe().c_str());
    return settled.has_value();
  }

 private:
  fs::path base_;
  std::uint16_t brokerPort_;
  int runs_ = 0;
  pid_t pid_ = -1;
  fs::path home_;
  fs::path root_;
  std::optional<korvane::LinuxPlatformPaths> paths_;
  std::string key_;
};

// `rclone mount --vfs-cache-mode full` of the webdav server; each start gets a new, empty cache dir.
class Rclone final : public Side {
 public:
  Rclone(fs::path base, fs::path backend, fs::path config, std::string url)
      : base_(std::move(base)), backend_(std::move(backend)), config_(std::move(config)), url_(std::move(url)) {}
  ~Rclone() override { stop(); }

  const char* name() const override { return "rclone"; }

  void start() override {
    ++runs_;
    root_ = base_ / ("rclone-mount-" + std::to_string(runs_));
    cache_ = base_ / ("rclone-cache-" + std::to_string(runs_));
    fs::create_directories(root_);
    fs::create_directories(cache_);
    pid_ = korvane::bench::spawn({"rclone", "mount", ":webdav:", root_.string(), "--webdav-url", url_,
                                  "--vfs-cache-mode", "full", "--vfs-write-back", "0s", "--cache-dir",
                                  cache_.string(), "--config", config_.string(), "--log-level", "ERROR"},
                                 {});
    if (pid_ < 0) throw Stop("rclone mount could not be started");
    if (!waitForMount(root_, pid_)) throw Stop("rclone mount did not mount");
  }

  void stop() override {
    stopDaemon(pid_, root_);
    std::error_code ec;
    if (!root_.empty() && !korvane::bench::isFuseMount(root_)) fs::remove(root_, ec);
    if (!cache_.empty()) fs::remove_all(cache_, ec);
    cache_.clear();
  }

  fs::path root() const override { return root_; }
  pid_t pid() const override { return pid_; }

  bool settle(const std::vector<Expected>& written) override {
    std::vector<bool> arrived(written.size(), false);
    std::size_t left = written.size();
    const auto deadline = Clock::now() + std::chrono::minutes(30);
    while (left > 0) {
      checkInterrupted();
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (arrived[i]) continue;
        std::error_code ec;
        const auto size = fs::file_size(backend_ / written[i].relative, ec);
        if (!ec && static_cast<std::int64_t>(size) == written[i].size) {
          arrived[i] = true;
          --left;
        }
      }
      if (left == 0) break;
      if (Clock::now() > deadline || exited(pid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  fs::path base_;
  fs::path backend_;
  fs::path config_;
  std::string url_;
  int runs_ = 0;
  pid_t pid_ = -1;
  fs::path root_;
  fs::path cache_;
};

struct Figures {
  double find = -1;
  double ls = -1;
  double readCold = -1;
  double readWarm = -1;
  double small = -1;
  double large = -1;
  std::int64_t peakKiB = -1;
  // Where the time goes (printed below the table, not compared).
  double coldFirstByte = -1;  // open and first read of the cold read
  double coldCpu = -1;        // the daemon's CPU seconds during the cold read
  double warmCpu = -1;        // the daemon's CPU seconds during the three warm reads
  std::vector<double> warm;   // each warm read, in order
  double smallWritten = -1;   // the small files written and closed, not yet saved
  double untar = -1;          // tar xf of the archive into the mount (the program's time)
  double clone = -1;          // git clone of the repository into the mount (the program's time)
  double smallCpu = -1;       // the daemon's CPU seconds until the small files were saved
  double largeWritten = -1;   // cp of the large file returned, not yet saved
  double largeCpu = -1;       // the daemon's CPU seconds until the large file was saved
  int readAheadKiB = -1;      // the mount's read-ahead window (the kernel's largest read request)
  double largePages = -1;     // share of the large file's cached pages that are part of a larger page
};

// The read-ahead window of the file system holding `path` (its backing device info), in KiB.
int readAheadKiB(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                   "/read_ahead_kb");
  int kib = -1;
  in >> kib;
  return kib;
}

// The share of the pages of `path` in the page cache that belong to a larger page (a folio of more
// than 4 KiB), or -1 when it cannot be told. A warm read copies from these pages, page by page: one
// lookup per 4 KiB page costs more than one per larger page. Maps the file and looks up each page
// in /proc/self/pagemap and /proc/kpageflags (root only); reads through the mapping, which brings
// in any page not cached yet.
double largePageShare(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::fstat(fd, &st) != 0 || st.st_size < page) {
    ::close(fd);
    return -1;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return -1;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrame = (1ULL << 55) - 1;
  constexpr std::uint64_t kCompoundHead = 1ULL << 15;
  constexpr std::uint64_t kCompoundTail = 1ULL << 16;
  std::size_t present = 0;
  std::size_t large = 0;
  const auto* bytes = static_cast<const volatile unsigned char*>(mapped);
  const auto first = reinterpret_cast<std::uintptr_t>(mapped) / static_cast<std::uintptr_t>(page);
  const auto step = static_cast<std::size_t>(page);
  for (std::size_t offset = 0; pagemap >= 0 && flags >= 0 && offset < length; offset += step) {
    (void)bytes[offset];
    std::uint64_t entry = 0;
    const auto index = first + offset / step;
    if (::pread(pagemap, &entry, sizeof entry, static_cast<off_t>(index * sizeof entry)) != sizeof entry) break;
    if ((entry & kPresent) == 0 || (entry & kFrame) == 0) continue;
    std::uint64_t pageFlags = 0;
    if (::pread(flags, &pageFlags, sizeof pageFlags, static_cast<off_t>((entry & kFrame) * sizeof pageFlags)) !=
        sizeof pageFlags) {
      break;
    }
    ++present;
    if ((pageFlags & (kCompoundHead | kCompoundTail)) != 0) ++large;
  }
  if (pagemap >= 0) ::close(pagemap);
  if (flags >= 0) ::close(flags);
  ::munmap(mapped, length);
  return present == 0 ? -1 : static_cast<double>(large) / static_cast<double>(present);
}

// CPU seconds (user and system) the process has used so far; -1 when unreadable.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);  // one line
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ReadTimes {
  double firstByte = -1;
  double total = -1;
};

// Reads a file from start to end as cat does, timing the first read too.
ReadTimes readWhole(const fs::path& path) {
  checkInterrupted();
  const korvane::bench::TimedRead read = korvane::bench::timedRead(path, "peer_benchmark");
  if (read.ended < 0) return {.firstByte = read.firstByte};
  return {.firstByte = read.firstByte, .total = read.ended};
}

double timedCommand(const std::vector<std::string>& arguments) {
  checkInterrupted();
  return korvane::bench::timed(arguments, {}, "peer_benchmark");
}

// As timedCommand, and -1 when the command failed (so that a failed run never reads as fast).
double timedSuccess(const std::vector<std::string>& arguments) {
  checkInterrupted();
  const auto start = Clock::now();
  const int status = korvane::bench::run(arguments, {});
  if (status != 0) {
    std::fprintf(stderr, "peer_benchmark: %s ended with status %d\n", arguments[0].c_str(), status);
    return -1;
  }
  return seconds(Clock::now() - start);
}

// What programs people run write into the mount: an archive to unpack and a repository to clone,
// with every file they leave (relative to the folder they write into) for the wait until saved.
struct Programs {
  fs::path archive;
  std::string repository;  // a file:// address: cloned through git's own transport, not hard links
  std::vector<Expected> unpacked;
  std::vector<Expected> cloned;
};

std::vector<Expected> filesBelow(const fs::path& folder, const fs::path& prefix) {
  std::vector<Expected> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out.push_back({prefix / fs::relative(entry.path(), folder), static_cast<std::int64_t>(entry.file_size())});
    }
  }
  return out;
}

// The archive of /usr/share/doc (symbolic and hard links followed: the drive holds neither), and a
// repository of the same files. Throws when either cannot be made.
Programs preparePrograms(const fs::path& base) {
  Programs programs;
  programs.archive = base / "doc.tar";
  if (korvane::bench::run({"tar", "-c", "-h", "--hard-dereference", "-f", programs.archive.string(), "-C", "/usr/share",
                           "doc"},
                          {}, true) != 0 &&
      !fs::exists(programs.archive)) {
    throw Stop("tar could not archive /usr/share/doc");
  }
  const fs::path repository = base / "repository";
  fs::create_directories(repository);
  const std::vector<std::string> git{"git", "-C", repository.string(), "-c", "user.name=bench", "-c",
                                     "user.email=bench@localhost"};
  auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> command = git;
    command.insert(command.end(), more);
    return command;
  };
  if (korvane::bench::run(with({"init", "-q"}), {}) != 0 ||
      korvane::bench::run({"tar", "xf", programs.archive.string(), "-C", repository.string()}, {}) != 0 ||
      korvane::bench::run(with({"add", "-A"}), {}) != 0 ||
      korvane::bench::run(with({"commit", "-q", "-m", "seed"}), {}) != 0) {
    throw Stop("the repository to clone could not be made");
  }
  programs.repository = "file://" + repository.string();
  programs.unpacked = filesBelow(repository / "doc", "unpacked/doc");
  for (const auto& each : filesBelow(repository / "doc", "clone/doc")) programs.cloned.push_back(each);
  return programs;
}

// The same commands on local disk (the folder of this run), for the column beside the mounts.
struct LocalFigures {
  double untar = -1;
  double clone = -1;
};

LocalFigures measureLocal(const fs::path& base, const Programs& programs) {
  LocalFigures local;
  const fs::path folder = base / "local-disk";
  fs::create_directories(folder / "unpacked");
  ::sync();
  local.untar = timedSuccess({"tar", "xf", programs.archive.string(), "-C", (folder / "unpacked").string()});
  local.clone = timedSuccess({"git", "clone", "-q", programs.repository, (folder / "clone").string()});
  return local;
}

Figures measure(Side& side, const Options& options, const fs::path& uploadSource, const Programs& programs) {
  Figures figures;
  auto notePeak = [&] { figures.peakKiB = std::max(figures.peakKiB, korvane::bench::peakRssKiB(side.pid())); };
  std::printf("peer_benchmark: %s: cold find ...\n", side.name());
  std::fflush(stdout);
  side.start();
  dropCaches();
  figures.find = timedCommand({"find", side.root().string()});
  notePeak();
  side.stop();

  std::printf("peer_benchmark: %s: cold ls -lR ...\n", side.name());
  std::fflush(stdout);
  side.start();
  dropCaches();
  figures.ls = timedCommand({"ls", "-lR", side.root().string()});
  notePeak();
  side.stop();

  std::printf("peer_benchmark: %s: reading ...\n", side.name());
  std::fflush(stdout);
  side.start();
  const fs::path large = side.root() / "large.bin";
  dropCaches();
  double cpu = cpuSeconds(side.pid());
  const ReadTimes cold = readWhole(large);
  figures.coldCpu = cpuSeconds(side.pid()) - cpu;
  figures.readCold = cold.total;
  figures.coldFirstByte = cold.firstByte;
  figures.readWarm = 1e9;
  cpu = cpuSeconds(side.pid());
  for (int i = 0; i < 3; ++i) {
    const double took = readWhole(large).total;
    figures.warm.push_back(took);
    figures.readWarm = took < 0 ? -1 : std::min(figures.readWarm, took);
    if (took < 0) break;
  }
  figures.warmCpu = cpuSeconds(side.pid()) - cpu;
  figures.readAheadKiB = readAheadKiB(side.root());
  figures.largePages = largePageShare(large);

  std::printf("peer_benchmark: %s: writing ...\n", side.name());
  std::fflush(stdout);
  {
    const fs::path small = side.root() / "small";
    std::vector<Expected> written;
    const std::string block(4096, 'k');
    cpu = cpuSeconds(side.pid());
    const auto start = Clock::now();
    fs::create_directory(small);
    for (int i = 0; i < options.files; ++i) {
      const std::string name = "note" + std::to_string(10000 + i) + ".txt";
      std::string bytes = std::to_string(i) + block;
      bytes.resize(block.size());
      std::ofstream(small / name, std::ios::binary) << bytes;
      written.push_back({fs::path("small") / name, static_cast<std::int64_t>(bytes.size())});
    }
    figures.smallWritten = seconds(Clock::now() - start);
    if (side.settle(written)) figures.small = seconds(Clock::now() - start);
    figures.smallCpu = cpuSeconds(side.pid()) - cpu;
  }
  {
    // Each program on a mount that has saved everything before it, so that neither waits behind
    // the other's uploads.
    std::printf("peer_benchmark: %s: tar xf and git clone ...\n", side.name());
    std::fflush(stdout);
    fs::create_directory(side.root() / "unpacked");
    // A program that failed left files missing: no wait for them (a failed row prints as failed).
    figures.untar = timedSuccess({"tar", "xf", programs.archive.string(), "-C", (side.root() / "unpacked").string()});
    if (figures.untar >= 0 && !side.settle(programs.unpacked)) {
      std::fprintf(stderr, "peer_benchmark: %s: the archive's files were not saved\n", side.name());
    }
    figures.clone = timedSuccess({"git", "clone", "-q", programs.repository, (side.root() / "clone").string()});
    if (figures.clone >= 0 && !side.settle(programs.cloned)) {
      std::fprintf(stderr, "peer_benchmark: %s: the clone's files were not saved\n", side.name());
    }
  }
  {
    (void)timedCommand({"cat", uploadSource.string()});  // in the page cache, as for the other side
    cpu = cpuSeconds(side.pid());
    const auto start = Clock::now();
    checkInterrupted();
    const bool copied =
        korvane::bench::run({"cp", uploadSource.string(), (side.root() / "upload.bin").string()}, {}) == 0;
    if (!copied) std::fprintf(stderr, "peer_benchmark: %s: cp into the mount failed\n", side.name());
    figures.largeWritten = seconds(Clock::now() - start);
    if (copied && side.settle({{"upload.bin", options.uploadMiB << 20}})) figures.large = seconds(Clock::now() - start);
    figures.largeCpu = cpuSeconds(side.pid()) - cpu;
  }
  notePeak();
  side.stop();
  return figures;
}

void row(const char* label, double ours, double peer, const char* unit) {
  const bool both = ours >= 0 && peer > 0;
  std::printf("%-40s %10.3f %10.3f %8s %7.2f %s\n", label, ours, peer, unit, both ? ours / peer : -1.0,
              both ? (ours / peer <= 1.0 ? "" : "  <- slower") : "  (failed)");
}

// Removes the run's folder at the end whatever happened, after the sides have unmounted.
struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      korvane::bench::waitFor(pid);
    }
  }
};

int benchmark(const Options& options) {
  const auto made = korvane::bench::runFolder("peer-bench");
  if (!made) return 1;
  Folder folder{*made};
  const fs::path base = folder.path;
  const fs::path backend = base / "backend";
  const std::int64_t size = options.sizeMiB << 20;
  std::printf("peer_benchmark: %d items, read %lld MiB, upload %lld MiB, %d small files, in %s\n", options.items,
              static_cast<long long>(options.sizeMiB), static_cast<long long>(options.uploadMiB), options.files,
              base.c_str());
  std::printf("peer_benchmark: load average at the start: %s\n", loadAverage().c_str());

  // The tree: the backend folder of the webdav server, and the broker's seed (imported as a copy).
  const int folders = std::max(1, options.items / 100);
  const int perFolder = std::max(0, options.items / folders - 1);
  for (int f = 0; f < folders; ++f) {
    const fs::path sub = backend / "tree" / ("folder" + std::to_string(1000 + f));
    fs::create_directories(sub);
    for (int i = 0; i < perFolder; ++i) std::ofstream(sub / ("file" + std::to_string(1000 + i) + ".txt")) << i;
  }
  korvane::bench::writeLargeFile(backend / "large.bin", size);
  const fs::path uploadSource = base / "upload.bin";
  korvane::bench::writeLargeFile(uploadSource, options.uploadMiB << 20);

  auto broker = korvane::broker::Broker::start({.store = base / "store", .token = kToken, .seed = backend});
  if (!broker) {
    std::fprintf(stderr, "peer_benchmark: broker: %s\n", broker.error().c_str());
    return 1;
  }

  const fs::path config = base / "rclone.conf";
  std::ofstream(config).flush();
  const int port = freePort();
  if (port < 0) throw Stop("no free loopback port");
  Child server;
  server.pid = korvane::bench::spawn({"rclone", "serve", "webdav", backend.string(), "--addr",
                                      "127.0.0.1:" + std::to_string(port), "--config", config.string(),
                                      "--log-level", "ERROR"},
                                     {});
  if (server.pid < 0) throw Stop("rclone serve webdav could not be started");
  {
    httplib::Client probe("127.0.0.1", port);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!probe.Get("/")) {
      checkInterrupted();
      if (exited(server.pid) || Clock::now() > deadline) {
        server.pid = -1;
        throw Stop("rclone serve webdav did not answer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const bool dropped = dropCaches();
  if (!dropped) std::fprintf(stderr, "peer_benchmark: cannot drop the page cache; cold figures are warmer\n");

  const Programs programs = preparePrograms(base);
  const LocalFigures onDisk = measureLocal(base, programs);
  Figures ours;
  {
    Ours side(base, (*broker)->port());
    ours = measure(side, options, uploadSource, programs);
  }
  Figures peer;
  {
    Rclone side(base, backend, config, "http://127.0.0.1:" + std::to_string(port) + "/");
    peer = measure(side, options, uploadSource, programs);
  }
  const std::int64_t serverPeak = korvane::bench::peakRssKiB(server.pid);

  // A read of the same bytes from local disk, warm, best of three.
  const fs::path localLarge = backend / "large.bin";
  (void)readWhole(localLarge);
  double local = 1e9;
  for (int i = 0; i < 3; ++i) local = std::min(local, readWhole(localLarge).total);
  const double localLargePages = largePageShare(localLarge);

  const double mib = static_cast<double>(options.sizeMiB);
  std::printf("\npeer_benchmark: load average at the end: %s; page cache %s before each cold row\n",
              loadAverage().c_str(), dropped ? "dropped" : "NOT dropped");
  std::printf("\n%-40s %10s %10s %8s %7s\n", "row (seconds unless said)", "ours", "rclone", "", "ours/rc");
  row(("find, " + std::to_string(options.items) + " items, cold").c_str(), ours.find, peer.find, "s");
  row(("ls -lR, " + std::to_string(options.items) + " items, cold").c_str(), ours.ls, peer.ls, "s");
  row(("read " + std::to_string(options.sizeMiB) + " MiB, cold").c_str(), ours.readCold, peer.readCold, "s");
  row(("read " + std::to_string(options.sizeMiB) + " MiB, warm (best of 3)").c_str(), ours.readWarm, peer.readWarm,
      "s");
  row((std::to_string(options.files) + " files of 4 KiB, written and closed").c_str(), ours.smallWritten,
      peer.smallWritten, "s");
  row((std::to_string(options.files) + " files of 4 KiB, until saved").c_str(), ours.small, peer.small, "s");
  row(("write " + std::to_string(options.uploadMiB) + " MiB, until saved").c_str(), ours.large, peer.large, "s");
  row("daemon peak resident memory (VmHWM)", static_cast<double>(ours.peakKiB) / 1024.0,
      static_cast<double>(peer.peakKiB) / 1024.0, "MiB");
  std::printf("\n%-40s %10s %10s %10s %8s %8s\n", "programs writing into the mount (s)", "ours", "rclone",
              "local", "ours/loc", "rc/loc");
  auto besideLocal = [](const char* label, double mounted, double peered, double disk) {
    auto ratio = [disk](double side) { return side >= 0 && disk > 0 ? side / disk : -1.0; };
    std::printf("%-40s %10.3f %10.3f %10.3f %8.2f %8.2f\n", label, mounted, peered, disk, ratio(mounted),
                ratio(peered));
  };
  besideLocal(("tar xf, " + std::to_string(programs.unpacked.size()) + " files").c_str(), ours.untar, peer.untar,
              onDisk.untar);
  besideLocal(("git clone, " + std::to_string(programs.cloned.size()) + " files").c_str(), ours.clone, peer.clone,
              onDisk.clone);
  std::printf("\nwarm read throughput: ours %.1f MiB/s, rclone %.1f MiB/s, local disk %.1f MiB/s\n",
              mib / ours.readWarm, mib / peer.readWarm, mib / local);
  std::printf("warm read / local read (throughput): ours %.2f, rclone %.2f   (aim for ours >= 0.80)\n",
              local / ours.readWarm, local / peer.readWarm);
  // A warm read copies from the page cache page by page, and a cache of pages larger than 4 KiB
  // (which a local file system may use) takes fewer lookups per byte: how each cache held the file.
  auto percent = [](double share) {
    return share < 0 ? std::string("n/a") : std::to_string(std::lround(share * 100)) + " %";
  };
  std::printf("cached pages of the large file that are part of a larger page: ours %s, rclone %s, local disk %s\n",
              percent(ours.largePages).c_str(), percent(peer.largePages).c_str(), percent(localLargePages).c_str());
  std::printf("\nwhere the time goes%22s %10s %10s\n", "", "ours", "rclone");
  std::printf("%-40s %10.3f %10.3f s\n", "cold read: open and first 128 KiB", ours.coldFirstByte, peer.coldFirstByte);
  std::printf("%-40s %10.3f %10.3f s\n", "cold read: daemon CPU", ours.coldCpu, peer.coldCpu);
  std::printf("%-40s %10.3f %10.3f s\n", "warm reads (3): daemon CPU", ours.warmCpu, peer.warmCpu);
  for (std::size_t i = 0; i < 3; ++i) {
    std::printf("%-40s %10.3f %10.3f s\n", ("warm read " + std::to_string(i + 1)).c_str(),
                i < ours.warm.size() ? ours.warm[i] : -1.0, i < peer.warm.size() ? peer.warm[i] : -1.0);
  }
  std::printf("%-40s %10d %10d KiB\n", "mount's read-ahead window", ours.readAheadKiB, peer.readAheadKiB);
  std::printf("%-40s %10.3f %10.3f s\n", "small files written and closed", ours.smallWritten, peer.smallWritten);
  std::printf("%-40s %10.3f %10.3f s\n", "small files until saved: daemon CPU", ours.smallCpu, peer.smallCpu);
  std::printf("%-40s %10.3f %10.3f s\n", "large file: cp returned", ours.largeWritten, peer.largeWritten);
  std::printf("%-40s %10.3f %10.3f s\n", "large file until saved: daemon CPU", ours.largeCpu, peer.largeCpu);
  std::printf("rclone serve webdav peak resident memory: %.1f MiB (the broker runs inside this program)\n",
              static_cast<double>(serverPeak) / 1024.0);
  const bool complete = ours.small >= 0 && ours.large >= 0 && peer.small >= 0 && peer.large >= 0;
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = korvane::bench::parseSizes(argc, argv, kUsage);
  if (!options) {
    std::fprintf(stderr, "peer_benchmark: bad arguments\n%s", kUsage);
    return 2;
  }
  if (!korvane::bench::canMount("peer_benchmark")) return 1;
  if (korvane::bench::run({"rclone", "version"}, {}, true) != 0) {
    std::fprintf(stderr, "peer_benchmark: rclone is missing (install the Debian package rclone)\n");
    return 1;
  }
  struct sigaction action{};
  action.sa_handler = onSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  try {
    return benchmark(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_benchmark: %s\n", e.what());
    return 1;
  }
}
