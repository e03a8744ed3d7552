/*
 * Creates folders and files with owner-only modes and tightens those that exist. Both public
 * functions open the path first and hand the descriptor to set_mode, so the mode is checked and
 * changed on the very object that was opened, even if the path is replaced meanwhile. Errors come
 * back as text built from errno.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::broker {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sets `mode` on an open file or folder unless it has it already.
std::expected<void, std::string> set_mode(int fd, mode_t mode, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text("cannot inspect " + path.string()));
  // The mask drops the file type and keeps the permission and special bits: 0100644 gives 0644,
  // which differs from 0600 and is changed.
  if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return std::unexpected(errno_text("cannot make " + path.string() + " private"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  // An existing path passes here; the open below then finds out whether it is a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create " + folder.string()));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) return std::unexpected(folder.string() + " is not a folder");
    return std::unexpected(errno_text("cannot open " + folder.string()));
  }
  auto set = set_mode(fd, 0700, folder);
  ::close(fd);
  return set;
}

std::expected<void, std::string> make_private_file(const std::filesystem::path& file,
                                                   bool missing_ok) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the S_ISREG check
  // then refuses it.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (missing_ok ? 0 : O_CREAT);
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return {};
    return std::unexpected(errno_text("cannot open " + file.string()));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(file.string() + " is not a regular file");
  }
  auto set = set_mode(fd, 0600, file);
  ::close(fd);
  return set;
}

}  // namespace korvane::broker
