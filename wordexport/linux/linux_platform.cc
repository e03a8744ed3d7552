#include "linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdlib>

#include "event_socket.h"
#include "proc_info.h"

extern char** environ;

namespace wordexport {
namespace {

// Process descriptors, called directly: the C library's declarations lack C++ linkage.
int OpenProcessDescriptor(std::int32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int KillThroughDescriptor(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u));
}

class LinuxRunningApplication final : public RunningApplication {
 public:
  // Captures the process as it is now. `bundleHint` names a bundle whose program the caller
  // already knows to be the process's executable. nullptr when the process does not exist.
  static std::shared_ptr<LinuxRunningApplication> Capture(
      std::int32_t pid, const DataDirectories& data,
      const std::optional<std::string>& bundleHint) {
    const auto before = ReadProcessStat(pid);
    if (!before) return nullptr;
    // The process descriptor pins this very process: signals sent through it can never reach a
    // later process that reuses the identifier. It is only trusted when the process read before
    // opening it is still the one there afterwards.
    int pidfd = OpenProcessDescriptor(pid);
    const auto after = ReadProcessStat(pid);
    if (!after || after->startTicks != before->startTicks) {
      if (pidfd >= 0) ::close(pidfd);
      return nullptr;
    }
    std::optional<double> launchDate;
    if (const auto boot = BootTime()) launchDate = LaunchDateSeconds(*boot, before->startTicks);
    std::optional<std::string> bundle = bundleHint;
    if (!bundle) {
      if (const auto executable = ProcessExecutable(pid)) {
        bundle = BundleForExecutable(data, *executable);
      }
    }
    return std::make_shared<LinuxRunningApplication>(pid, before->startTicks, launchDate,
                                                     std::move(bundle), pidfd);
  }

  LinuxRunningApplication(std::int32_t pid, std::uint64_t startTicks,
                          std::optional<double> launchDate, std::optional<std::string> bundle,
                          int pidfd)
      : pid_(pid), startTicks_(startTicks), launchDate_(launchDate), bundle_(std::move(bundle)),
        pidfd_(pidfd) {}

  ~LinuxRunningApplication() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::int32_t processIdentifier() const override { return pid_; }
  std::optional<std::string> bundleIdentifier() const override { return bundle_; }
  std::optional<double> launchDate() const override { return launchDate_; }

  bool isTerminated() const override {
    if (terminated_.load()) return true;
    if (!hasEnded()) return false;
    Reap();
    terminated_.store(true);
    return true;
  }

  void hide() override {}  // no window system: nothing to hide

  bool forceTerminate() override {
    if (pidfd_ >= 0) {
      if (KillThroughDescriptor(pidfd_) == 0) return true;
      return errno == ESRCH;
    }
    if (isTerminated()) return true;
    if (::kill(pid_, SIGKILL) == 0) return true;
    return errno == ESRCH;
  }

 private:
  // Ended means gone, a zombie, or the identifier now belongs to a later process.
  bool hasEnded() const {
    if (pidfd_ >= 0) {
      pollfd entry{pidfd_, POLLIN, 0};
      return ::poll(&entry, 1, 0) > 0;  // readable once the process has exited
    }
    const auto stat = ReadProcessStat(pid_);
    return !stat || stat->startTicks != startTicks_ || stat->state == 'Z' || stat->state == 'X';
  }

  // Collects the exit status when the process is our child, so that it does not linger as a zombie.
  void Reap() const {
    if (pidfd_ >= 0) {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
               WEXITED | WNOHANG);
      return;
    }
    ::waitpid(pid_, nullptr, WNOHANG);
  }

  const std::int32_t pid_;
  const std::uint64_t startTicks_;
  const std::optional<double> launchDate_;
  const std::optional<std::string> bundle_;
  const int pidfd_;
  mutable std::atomic<bool> terminated_{false};
};

bool IsAlive(std::int32_t pid) {
  const auto stat = ReadProcessStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::string BundleOfEntry(const std::string& entryPath) {
  const auto slash = entryPath.rfind('/');
  std::string name = entryPath.substr(slash == std::string::npos ? 0 : slash + 1);
  return name.ends_with(".desktop") ? name.substr(0, name.size() - 8) : name;
}

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxEnvironment environment) : environment_(std::move(environment)) {}

  std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override {
    const auto entry = FindDesktopEntry(environment_.data, bundleIdentifier);
    if (!entry) return std::nullopt;
    return entry->path;
  }

  std::shared_ptr<RunningApplication> launchApplication(
      const std::string& location, std::uint32_t /*options: every launch is a new instance
      without a window*/, const std::vector<std::string>& arguments) override {
    const auto entry = ReadDesktopEntry(location);
    if (!entry) return nullptr;
    const auto program = ResolveProgram(*entry);
    if (!program) return nullptr;

    std::vector<std::string> words = entry->command;
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // A launched application is a process of its own session with no terminal and none of our
    // standard streams.
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int status =
        ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return nullptr;

    // The spawn succeeded, so the child runs the entry's program. Its executable link says
    // otherwise only for a script (the link names the interpreter); a child that has already
    // ended has no link left, and it still is the application it was launched as.
    std::optional<std::string> hint;
    const auto executable = ProcessExecutable(pid);
    if (!executable || executable == program) hint = BundleOfEntry(location);
    return LinuxRunningApplication::Capture(pid, environment_.data, hint);
  }

  std::vector<std::shared_ptr<RunningApplication>> runningApplications(
      const std::string& bundleIdentifier) override {
    std::vector<std::shared_ptr<RunningApplication>> result;
    const auto entry = FindDesktopEntry(environment_.data, bundleIdentifier);
    if (!entry) return result;
    const auto program = ResolveProgram(*entry);
    if (!program) return result;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return result;
    while (const dirent* item = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(item->d_name, &end, 10);
      if (end == item->d_name || *end != '\0' || pid <= 0 || pid > 0x7FFFFFFF) continue;
      const auto pid32 = static_cast<std::int32_t>(pid);
      if (ProcessExecutable(pid32) != program) continue;
      if (auto app = LinuxRunningApplication::Capture(pid32, environment_.data, bundleIdentifier)) {
        result.push_back(std::move(app));
      }
    }
    ::closedir(proc);
    return result;
  }

  std::shared_ptr<RunningApplication> runningApplication(std::int32_t pid) override {
    return LinuxRunningApplication::Capture(pid, environment_.data, std::nullopt);
  }

  std::expected<Event, std::int64_t> sendEvent(const Event& event,
                                                    std::uint32_t options,
                                                    std::chrono::milliseconds timeout) override {
    const auto pid = event.target.processIdentifierValue();
    if (!pid) return std::unexpected(send_error::kUnknownAddressType);
    if (!environment_.runtimeDirectory) return std::unexpected(send_error::kProcessNotFound);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = EventSocketPath(*environment_.runtimeDirectory, *pid);
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      auto reply = SendOverEventSocket(path, *pid, EventMessage{event, options}, deadline);
      if (reply || reply.error() != send_error::kProcessNotFound) return reply;
      // A process that is still starting does not serve events yet; like the event system, hold
      // the event for it until the time-out. Only a process that is gone is not found.
      if (!IsAlive(*pid)) return reply;
      if (std::chrono::steady_clock::now() + pause >= deadline) {
        return std::unexpected(send_error::kTimeout);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  const LinuxEnvironment environment_;
};

}  // namespace

LinuxEnvironment LinuxEnvironment::FromEnvironment() {
  LinuxEnvironment environment;
  environment.data = DataDirectories::FromEnvironment();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') environment.runtimeDirectory = runtime;
  return environment;
}

std::unique_ptr<Platform> NewLinuxPlatform(LinuxEnvironment environment) {
  return std::make_unique<LinuxPlatform>(std::move(environment));
}

}  // namespace wordexport
