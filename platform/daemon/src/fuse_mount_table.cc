/*
 * Finds the FUSE mounts at a path, tells a dead one from a live one, and unmounts. For a count,
 * mountsAt reads the whole table into memory, countMountsAt cuts it into lines, and each line is
 * split and its fields decoded before anything is compared. The staleness check asks the kernel
 * through stat instead of the table. No state is kept between calls, and failures come back as
 * false or zero.
 */
#include "fuse_mount_table.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log.h"

extern char** environ;

namespace korvane::daemon {

namespace {

// fusermount3 -u -z: the lazy unmount of a user's FUSE mount, for a daemon that is not root.
bool runFusermountDetach(const std::filesystem::path& path) {
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so the message is built from
  // that value.
  if (const int error = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ);
      error != 0) {
    log::warning("cannot run fusermount3 to detach %s: %s", path.c_str(), std::strerror(error));
    return false;
  }
  int status = 0;
  // A signal can cut the wait short. Trying again on EINTR collects the child, which would
  // otherwise stay a zombie, and its exit status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    log::warning("cannot wait for fusermount3 detaching %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Each digit carries three bits: \040 gives 0 << 6 | 4 << 3 | 0 = 32, a blank.
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<MountTableEntry> parseMountTableLine(std::string_view line) {
  const auto separator = line.find(" - ");
  if (separator == std::string_view::npos) return std::nullopt;
  // Blanks inside a field are escaped: the fields are the words between blanks.
  std::istringstream fields{std::string(line.substr(0, separator))};
  std::string id, parent, device, root, mountpoint;
  fields >> id >> parent >> device >> root >> mountpoint;
  std::istringstream rest{std::string(line.substr(separator + 3))};
  std::string type;
  rest >> type;
  return MountTableEntry{.mountpoint = unescapeMountField(mountpoint), .type = unescapeMountField(type)};
}

int countMountsAt(std::string_view table, const std::filesystem::path& path, std::string_view type) {
  // The comparison is textual: "." and ".." are folded, but symbolic links are not resolved and a
  // trailing slash stays.
  const std::string wanted = path.lexically_normal().string();
  int count = 0;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const auto entry = parseMountTableLine(table.substr(0, end));
    if (entry && entry->type == type && entry->mountpoint == wanted) ++count;
    // Without a final newline `end` is npos: substr took the whole rest, and removing all of it
    // ends the loop.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
  }
  return count;
}

bool isStaleMount(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

int mountsAt(const std::filesystem::path& path) {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) {
    log::warning("cannot read the mount table /proc/self/mountinfo: %s", std::strerror(errno));
    // An unreadable table gives the same 0 as a path with no mounts; only the warning tells them
    // apart.
    return 0;
  }
  std::ostringstream table;
  table << file.rdbuf();
  return countMountsAt(table.view(), path, kMountType);
}

bool detachMount(const std::filesystem::path& path) {
  // Root can make the system call itself, without starting a child process.
  if (::geteuid() == 0) return ::umount2(path.c_str(), MNT_DETACH) == 0;
  return runFusermountDetach(path);
}

}  // namespace korvane::daemon
