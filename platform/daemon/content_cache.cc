/*
 * Keeps cached contents as one file per inode in a single folder, which must exist before a
 * download is moved in.
 */
#include "content_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvane::daemon {

Status ContentCache::prepare() const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  // Replaces the whole mode, so a folder that already existed loses group and other access too.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  return {};
}

std::filesystem::path ContentCache::fileFor(std::uint64_t inode) const { return folder_ / std::to_string(inode); }

Status ContentCache::adopt(const std::filesystem::path& downloaded, std::uint64_t inode) const {
  // Moves without copying: fails across file systems, and replaces an earlier file in one step.
  if (std::rename(downloaded.c_str(), fileFor(inode).c_str()) != 0) {
    return fail(errorFromErrno(errno, FileOperation::kWrite));
  }
  return {};
}

std::expected<int, int> ContentCache::openForReading(std::uint64_t inode) const {
  const int fd = ::open(fileFor(inode).c_str(), O_RDONLY | O_CLOEXEC);
  // Raw errno, because the session fetches again on ENOENT.
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Descriptors already open keep the bytes.
void ContentCache::drop(std::uint64_t inode) const { ::unlink(fileFor(inode).c_str()); }

void ContentCache::removeAll() const {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace korvane::daemon
