/*
 * Starts programs with posix_spawn for tests and gives them an isolated place to run. startProcess
 * connects the child to files and returns at once, leaving the wait to the caller. runProcess
 * connects it to three pipes, feeds input and drains both outputs in one poll loop, and reaps the
 * child after both outputs have closed. ScratchFolder and isolatedEnvironment combine with either:
 * the folder serves as root, and the resulting map becomes the child's whole environment.
 */
#include "korvane/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace korvane::testing {

namespace {

// Holds two raw descriptors and has no destructor; runProcess closes each end through closeFd,
// where -1 marks an end as closed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec leaves the child only the copies that dup2 makes at 0, 1 and 2. If it
    // inherited the write end of its own input, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0];
    write = fds[1];
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

pid_t startProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> text;
  for (const auto& [k, v] : environment) text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into the strings of text, so text must be complete before this loop: a
  // growing vector moves its strings.
  for (auto& e : text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, hence the need for a path in arguments[0]. The list must not
  // be empty.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns its error instead of setting errno. It is stored after the destroy call,
    // so that call cannot overwrite it.
    errno = spawned;
    return -1;
  }
  return pid;
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.environment) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. While it held out.write or err.write itself, read
  // would never report end of file and the loop below would not finish.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (spawned != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + arguments[0]);
  }

  ProcessResult result;
  std::size_t written = 0;
  // With no input the loop never polls this pipe, so it would not reach the close there; the child
  // gets its end of file here.
  if (options.input.empty() && options.closeInput) closeFd(in.write);
  // A blocking write larger than the pipe's free room could stall while the child itself waits for
  // its output to be read. Non-blocking, it writes what fits and the loop goes on draining.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    // Once all input is written the pipe is no longer polled; if it is kept open, its constant
    // readiness would make the loop spin.
    const bool feeding = in.write >= 0 && written < options.input.size();
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (feeding) fds[count++] = {in.write, POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up also sets revents; the read below then returns the remaining bytes or 0.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t n = ::write(in.write, options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
        if (written == options.input.size() && options.closeInput) closeFd(in.write);
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out.read ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Reached at end of file or on a lasting error. An interrupted read leaves the pipe open
        // for the next round.
        closeFd(fds[i].fd == out.read ? out.read : err.read);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Does nothing if the input is already closed; with closeInput false this is where it ends,
  // after the child has been reaped.
  closeFd(in.write);
  // A child ended by SIGKILL (9) gives 137, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-scratch-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code form does not throw, as a destructor must not; whatever cannot be removed stays
  // behind.
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> isolatedEnvironment(const std::filesystem::path& root) {
  std::map<std::string, std::string> env;
  // The sanitizer options travel along so that instrumented children run with the same settings as
  // the test. Unset variables are left out, not passed as empty.
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(kept)) env[kept] = value;
  }
  env["HOME"] = (root / "home").string();
  env["XDG_STATE_HOME"] = (root / "state").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  env["TMPDIR"] = (root / "tmp").string();
  std::error_code ec;
  // The folders are created up front because std::filesystem::temp_directory_path, for one, fails
  // when TMPDIR does not name a directory. Errors are ignored, and the map is returned either way.
  for (const char* sub : {"home", "state", "data", "runtime", "tmp"}) std::filesystem::create_directories(root / sub, ec);
  return env;
}

}  // namespace korvane::testing
