#include "wordexport_blackbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "linux_platform.h"

namespace wordexport::testing {
namespace {

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, which must outlive the call and stay unchanged. The array itself lasts until the end of
// the spawn statement.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

XdgSandbox::XdgSandbox() {
  char pattern[] = "/tmp/wordexport_bb.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // "dirs" stays empty and serves as XDG_DATA_DIRS, so desktop entries installed on the machine
  // are not found. "run" becomes the runtime folder, which the XDG specification wants closed to
  // other users.
  for (const char* folder : {"data/applications", "dirs", "run"}) {
    std::filesystem::create_directories(path(folder));
  }
  ::chmod(path("run").c_str(), 0700);
}

// Removes the files only. Processes that are still running are not stopped here.
XdgSandbox::~XdgSandbox() { std::filesystem::remove_all(root_); }

void XdgSandbox::installWord(const std::string& controlJson) {
  nlohmann::json control = nlohmann::json::parse(controlJson);
  // A log path chosen by the test is kept; otherwise events go to the sandbox's own log.
  if (!control.contains("log")) control["log"] = eventLog();
  write("control.json", control.dump());
  // %F is the desktop entry field code that the launcher replaces with the files to open.
  installWordExec(std::string(WORDEXPORT_STANDIN) + " --control " + path("control.json") + " %F");
}

void XdgSandbox::installWordExec(const std::string& exec) {
  write("data/applications/com.microsoft.Word.desktop",
        "[Desktop Entry]\nType=Application\nName=Word stand-in\nExec=" + exec + "\n");
}

// Built from nothing instead of copied, so the tester's settings do not leak in. PATH and the
// sanitizer options are passed on if they are set.
std::vector<std::string> XdgSandbox::environment() const {
  std::vector<std::string> environment = {
      "HOME=" + root_, "XDG_DATA_HOME=" + path("data"), "XDG_DATA_DIRS=" + path("dirs"),
      "XDG_RUNTIME_DIR=" + path("run"), "LC_ALL=C.UTF-8"};
  for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited)) {
      environment.push_back(std::string(inherited) + "=" + value);
    }
  }
  return environment;
}

ProgramResult XdgSandbox::runRunner(const std::vector<std::string>& arguments,
                                    const std::string& workingDirectory) const {
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lose that
  // flag and stay open as its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  std::vector<std::string> argv = {WORDEXPORT_RUNNER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, WORDEXPORT_RUNNER, &actions, nullptr,
                                    Pointers(argv).data(), Pointers(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number directly and does not report through errno.
  if (spawned != 0) throw std::runtime_error("cannot start the runner");

  ProgramResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are drained together, because a child that fills one while the parent waits on the
  // other would block for good. A pipe reports its end only when the last process holding its
  // write end has closed it.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // Zero means end of file and a negative value an error, and both finish this pipe. Setting
      // its fd to -1 makes poll skip the entry from then on.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A runner killed by a signal has no exit code, so exitStatus keeps its initial value.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// Returns at once and discards the output. The caller owns the child and must wait for it, for
// example through KillAndReap.
pid_t XdgSandbox::startRunner(const std::vector<std::string>& arguments) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {WORDEXPORT_RUNNER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, WORDEXPORT_RUNNER, &actions, nullptr,
                                    Pointers(argv).data(), Pointers(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the runner");
  return pid;
}

pid_t XdgSandbox::spawnStandin() const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {WORDEXPORT_STANDIN};
  std::vector<std::string> envp = environment();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, WORDEXPORT_STANDIN, &actions, nullptr,
                                    Pointers(argv).data(), Pointers(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the stand-in");
  return pid;
}

std::string XdgSandbox::read(const std::string& file) const {
  std::ifstream stream(path(file));
  std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void XdgSandbox::write(const std::string& file, const std::string& content) const {
  std::ofstream(path(file), std::ios::trunc) << content;
}

// The condition is tested before the clock, so it is checked at least once, and one that has
// become true counts even after the ten seconds.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

double LaunchDateOf(pid_t pid) {
  const auto platform = NewLinuxPlatform(LinuxEnvironment{});
  const auto process = platform->runningApplication(pid);
  if (!process || !process->launchDate()) throw std::runtime_error("no such process");
  return *process->launchDate();
}

bool ProcessGone(pid_t pid, double launchedAt) {
  const auto platform = NewLinuxPlatform(LinuxEnvironment{});
  const auto process = platform->runningApplication(pid);
  // Also true when the pid now belongs to a process with another launch time, because the one
  // asked about must then have ended.
  return !process || process->launchDate() != launchedAt || process->isTerminated();
}

// The process must be a direct child, or waitpid cannot collect it. The result is the raw wait
// status, to be read with WIFSIGNALED and the like; a child that had already exited still reports
// its own exit code.
int KillAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace wordexport::testing
