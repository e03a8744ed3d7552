// Small helpers shared by the benchmark programs that time work through a mounted drive: the
// rights to mount and a fresh folder for a run, running a program and timing it, telling a FUSE
// mount, reading a process's peak resident memory and writing a large file of reproducible bytes.
// Benchmarks only; nothing here is for tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/connection.h"
#include "korvane/hash.h"
#include "korvane/linux_platform.h"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

// Whether this process may mount (root and /dev/fuse); says so on standard error when not.
inline bool canMount(const char* who) {
  if (::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0) return true;
  std::fprintf(stderr, "%s: needs root and /dev/fuse to mount\n", who);
  return false;
}

// A fresh folder `<prefix>-XXXXXX` below $TMPDIR (or /tmp) for one run; nullopt when it cannot be made.
inline std::optional<std::filesystem::path> runFolder(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s-XXXXXX could not be made below %s\n", prefix, tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts a program with the environment given (the caller's own when empty), its standard output
// to /dev/null; the child's id, or -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   bool quietErrors = false) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quietErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                     environment.empty() ? ::environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a child; its exit status, 128 + the signal when it was killed.
inline int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its exit status, -1 when it could not be started.
inline int run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               bool quietErrors = false) {
  const pid_t pid = spawn(arguments, environment, quietErrors);
  return pid < 0 ? -1 : waitFor(pid);
}

// A file read from start to end in 128 KiB reads, as cat reads, timed from the call: when the open
// returned, when the first bytes came and when the last did. The times are -1 where it failed
// (said on standard error, after `who`).
struct TimedRead {
  double opened = -1;
  double firstByte = -1;
  double ended = -1;
  std::int64_t bytes = 0;
};

inline TimedRead timedRead(const std::filesystem::path& path, const char* who) {
  TimedRead timing;
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", who, path.c_str(), std::strerror(errno));
    return timing;
  }
  timing.opened = seconds(Clock::now() - start);
  std::vector<char> buffer(128 << 10);
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR)) {
    if (got <= 0) continue;
    if (timing.bytes == 0) timing.firstByte = seconds(Clock::now() - start);
    timing.bytes += got;
  }
  const int error = got < 0 ? errno : 0;
  ::close(fd);
  if (error != 0) {
    std::fprintf(stderr, "%s: reading %s failed: %s\n", who, path.c_str(), std::strerror(error));
    return timing;
  }
  timing.ended = seconds(Clock::now() - start);
  return timing;
}

// Wall-clock seconds a program took; a failure is said on standard error.
inline double timed(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const char* who) {
  const auto start = Clock::now();
  const int status = run(arguments, environment);
  const double took = seconds(Clock::now() - start);
  if (status != 0) std::fprintf(stderr, "%s: %s ended with status %d\n", who, arguments[0].c_str(), status);
  return took;
}

inline bool isFuseMount(const std::filesystem::path& path);

// Waits up to 30 s for a FUSE mount at `root`; whether it came.
inline bool waitForMount(const std::filesystem::path& root) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!isFuseMount(root) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return isFuseMount(root);
}

inline bool isFuseMount(const std::filesystem::path& path) {
  struct statfs info{};
  return ::statfs(path.c_str(), &info) == 0 && static_cast<long>(info.f_type) == 0x65735546;
}

// The process's peak resident memory (VmHWM) in KiB, -1 when it cannot be read.
inline std::int64_t peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Writes `bytes` of xorshift noise (the same bytes on every call), so nothing compresses it.
inline void writeLargeFile(const std::filesystem::path& path, std::int64_t bytes, std::uint64_t salt = 0) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (salt * 0x2545F4914F6CDD1Dull);
  for (std::int64_t written = 0; written < bytes;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const auto chunk = static_cast<std::streamsize>(std::min<std::int64_t>(bytes - written, 1 << 20));
    out.write(reinterpret_cast<const char*>(block.data()), chunk);
    written += chunk;
  }
}

// The sizes the drive benchmarks are run at.
struct Sizes {
  int items = 10000;              // items in the listed tree
  std::int64_t sizeMiB = 1024;    // the large file read
  std::int64_t uploadMiB = 400;   // the large file written
  int files = 1000;               // small files written
};

// Reads --size, --items, --upload and --files (each 1 to 1,000,000); prints `usage` and exits for
// --help; nullopt for anything else.
inline std::optional<Sizes> parseSizes(int argc, char** argv, const char* usage) {
  Sizes sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if ((word == "--size" || word == "--items" || word == "--upload" || word == "--files") && i + 1 < argc) {
      char* end = nullptr;
      const long long value = std::strtoll(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 1 || value > 1'000'000) return std::nullopt;
      if (word == "--size") sizes.sizeMiB = value;
      if (word == "--items") sizes.items = static_cast<int>(value);
      if (word == "--upload") sizes.uploadMiB = value;
      if (word == "--files") sizes.files = static_cast<int>(value);
      continue;
    }
    return std::nullopt;
  }
  return sizes;
}

// One user of the drive in a folder of its own: the XDG folders, the connection file for the broker
// at `port`, and the account's domain registered. What a benchmark needs to start the daemon.
struct DriveUser {
  std::vector<std::string> environment;  // for the daemon and the programs that use the mount
  LinuxPlatformPaths paths;
  std::string key;                       // the account key, which is the domain's identifier
  std::filesystem::path root;            // where the domain is mounted
};

inline std::optional<DriveUser> prepareUser(const std::filesystem::path& home, std::uint16_t port,
                                            const std::string& token, const std::string& tenant) {
  namespace fs = std::filesystem;
  DriveUser user;
  const char* path = std::getenv("PATH");
  user.environment = {"HOME=" + (home / "home").string(), "XDG_STATE_HOME=" + (home / "state").string(),
                      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                      "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin")};
  for (const char* sub : {"home", "state", "data", "runtime"}) fs::create_directories(home / sub);
  user.paths = LinuxPlatformPaths{home / "state", home / "data", home / "runtime"};
  LinuxPlatform platform(user.paths);
  user.key = driveHash("http://localhost\n" + tenant + "\n1");
  const auto container = platform.containerForGroup(DriveConnection::group);
  if (!container) return std::nullopt;
  std::ofstream(*container / (user.key + ".json"))
      << R"({"version":1,"accountKey":")" << user.key << R"(","tenant":")" << tenant
      << R"(","userId":1,"origin":"http://localhost","port":)" << port << R"(,"token":")" << token << R"("})";
  fs::permissions(*container / (user.key + ".json"), fs::perms::owner_read | fs::perms::owner_write);
  if (!platform.addDomain(Domain{user.key, tenant})) return std::nullopt;
  user.root = platform.domainRoot(user.key);
  return user;
}

}  // namespace korvane::bench
