/*
 * Keeps file contents on disk under names made from inode numbers, so an operation needs just the
 * inode to find its file. prepare comes first, since it makes the folder the other calls work in.
 * Contents arrive by a rename or through a writing descriptor, and leave through a reading
 * descriptor or a separate copy for sending. A descriptor or copy handed out is the caller's to
 * close or remove.
 */
#include "content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace korvane::daemon {

Status ContentCache::prepare() const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
  // Copies being sent when a run ended: the pending work makes new ones.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    // The prefix is the one snapshot gives its copies. Cached files are named by a bare number, so
    // they do not match and stay.
    if (entry.path().filename().string().starts_with("send-")) std::filesystem::remove(entry.path(), ec);
  }
  return {};
}

std::filesystem::path ContentCache::fileFor(std::uint64_t inode) const { return folder_ / std::to_string(inode); }

Status ContentCache::adopt(const std::filesystem::path& downloaded, std::uint64_t inode) const {
  if (std::rename(downloaded.c_str(), fileFor(inode).c_str()) != 0) {
    return fail(errorFromErrno(errno, FileOperation::kWrite));
  }
  return {};
}

std::expected<int, int> ContentCache::openForReading(std::uint64_t inode) const {
  const int fd = ::open(fileFor(inode).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> ContentCache::openForWriting(std::uint64_t inode, bool create, bool truncate) const {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0);
  const int fd = ::open(fileFor(inode).c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::filesystem::path, int> ContentCache::snapshot(std::uint64_t inode) const {
  static std::atomic<std::uint64_t> counter{0};
  // The process id and a counter shared by the whole process keep names apart: inode 7 in process
  // 1200 may give send-7-1200-0, and the next call ends in -1.
  const auto copy = folder_ / ("send-" + std::to_string(inode) + "-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
  const int in = ::open(fileFor(inode).c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is no failure: in stays negative, the copy loop is skipped and the copy stays
  // empty.
  if (in < 0 && errno != ENOENT) return std::unexpected(errno);
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    if (in >= 0) ::close(in);
    return std::unexpected(error);
  }
  int error = 0;
  if (in >= 0) {
    for (;;) {
      // With null offsets both descriptors move on by what was copied, so the loop resumes where
      // the last call ended. A call copies at most 1 GiB, and 0 means the end of the file.
      const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (copied == 0) break;
      if (copied < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
    }
    ::close(in);
  }
  ::close(out);
  if (error != 0) {
    ::unlink(copy.c_str());
    return std::unexpected(error);
  }
  return copy;
}

void ContentCache::drop(std::uint64_t inode) const { ::unlink(fileFor(inode).c_str()); }

int ContentCache::setModified(std::uint64_t inode, std::int64_t modifiedNs) const {
  // UTIME_OMIT leaves the access time alone. For the modification time, 1'500'000'000 becomes 1
  // second and 500'000'000 nanoseconds.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(modifiedNs / 1'000'000'000),
                              .tv_nsec = static_cast<long>(modifiedNs % 1'000'000'000)}};
  return ::utimensat(AT_FDCWD, fileFor(inode).c_str(), times, 0) == 0 ? 0 : errno;
}

void ContentCache::removeAll() const {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace korvane::daemon
