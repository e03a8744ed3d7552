/*
 * Reads, writes, moves and stamps files through POSIX calls, turning errno into the library's
 * error results. A stamp is built from stat data by stampOf, whether it comes from a path or from
 * a file just read. Replacing a file goes through a temporary file and a rename; moving one falls
 * back from rename to a checked copy when the paths are on different file systems.
 */
#include "korvane/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace korvane {

namespace {

// A negative fd is skipped, which covers a failed open and a descriptor already closed by hand.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Times become nanoseconds: 2 s and 5 ns give 2000000005. The mode keeps its file type bits, which
// isOwnRegularFile tests.
FileStamp stampOf(const struct stat& info) {
  constexpr std::int64_t kSecondNs = 1'000'000'000;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size),
                   ns(info.st_mtim),
                   ns(info.st_ctim),
                   static_cast<std::uint32_t>(info.st_uid),
                   static_cast<std::uint32_t>(info.st_mode)};
}

}  // namespace

// lstat stamps a symbolic link itself, not its target, so isOwnRegularFile refuses a link stamped
// here.
std::optional<FileStamp> stampWithoutFollowing(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return stampOf(info);
}

bool isOwnRegularFile(const FileStamp& stamp) {
  return S_ISREG(static_cast<mode_t>(stamp.mode)) && stamp.owner == static_cast<std::uint32_t>(::geteuid());
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kWrite));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  if (S_ISDIR(info.st_mode)) return fail(errorFromErrno(EISDIR, FileOperation::kRead));
  std::string out;
  // Only a hint: the loop reads until read returns 0, so a file that grows or reports size 0 is
  // still read whole.
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readOwnRegularFile(const std::filesystem::path& path, std::size_t limit, FileStamp* stamp) {
  // O_NOFOLLOW fails on a symbolic link as the last path component, and O_NONBLOCK keeps open from
  // waiting for a FIFO's writer. Type and owner are then checked on the open descriptor, so they
  // hold for the very file that is read, even if the path is replaced meanwhile.
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  if (!S_ISREG(info.st_mode)) {
    return fail(errorFromErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, FileOperation::kRead));
  }
  if (info.st_uid != ::geteuid()) return fail(errorFromErrno(EACCES, FileOperation::kRead));
  // The size can change between fstat and the reads: the count of bytes read is what is checked.
  // One byte more than announced is asked for, so that the usual file is read by a single read
  // whose short count tells that the end has come.
  const auto announced = std::min(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), limit);
  // For a 100-byte file and a limit of 1000, 101 bytes are asked for and 100 arrive, which ends
  // the loop. A 5000-byte file gets a buffer of 1001, and filling it proves the limit exceeded.
  std::string out(announced + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) {
      if (size > limit) break;
      // The file holds more than it announced. From 1 byte, with a limit of 100000, the buffer
      // grows to 16385, 32770, 65540 and then 100001, which is limit + 1.
      out.resize(std::min(limit + 1, size + std::max<std::size_t>(size, 16384)));
    }
    const ssize_t n = ::read(file.fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (announced > 0 && size >= announced && size < out.size()) break;  // short, past the announced size: the end
  }
  out.resize(size);
  if (out.size() > limit) return fail(Error::cocoa(kCocoaFileReadTooLarge));
  if (stamp != nullptr) *stamp = stampOf(info);
  return out;
}

// Readers of `path` see the old content or the whole new one, since the name changes hands only in
// the rename. The temporary file sits in the same folder because rename cannot cross file systems.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string temp = (folder / std::string(".").append(path.filename().string()).append(".XXXXXX")).string();
  // mkstemp creates the file with mode 0600, so it is never readable by others.
  FileCloser file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return fail(errorFromErrno(errno, FileOperation::kWrite));
  auto discard = [&](int error_number) {
    ::unlink(temp.c_str());
    return fail(errorFromErrno(error_number, FileOperation::kWrite));
  };
  // fchmod ignores the umask, so the file gets exactly `mode`. The errno is passed by value,
  // before the unlink in discard can change it.
  if (::fchmod(file.fd, static_cast<mode_t>(mode)) != 0) return discard(errno);
  if (auto written = writeAll(file.fd, bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(file.fd) != 0) return discard(errno);
  if (::close(file.fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so FileCloser must not close
    // the number again: another thread may already have it.
    file.fd = -1;
    return discard(errno);
  }
  file.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

Result<std::int64_t> fileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  return static_cast<std::int64_t>(info.st_size);
}

namespace {

// Copies `from` to the new file `to`, every byte: 0 or the errno. Every read and write is checked
// and the copy's length compared with the source's, so that a full disk is an error, never a
// shorter copy (std::filesystem::copy_file can report success for a copy cut short on a full disk).
int copyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL refuses an existing destination with EEXIST, the one error after which moveFile leaves
  // `to` alone.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  std::int64_t copied = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write of 0 bytes sets no errno; counting it as a full disk also keeps this loop from
        // spinning.
        error = put < 0 ? errno : ENOSPC;
        break;
      }
      done += put;
    }
    if (error != 0) break;
    copied += got;
  }
  struct stat source {};
  struct stat copy {};
  if (error == 0 && (::fstat(in, &source) != 0 || ::fstat(out, &copy) != 0)) error = errno;
  if (error == 0 && (copy.st_size != source.st_size || copied != source.st_size)) error = ENOSPC;
  ::close(in);
  // A delayed write error may show only at close, so its result counts, but an earlier error takes
  // precedence.
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Only EXDEV leads to the copy. The two ways differ: rename replaces an existing file at `to`,
  // while the copy fails on one.
  if (errno != EXDEV) return fail(errorFromErrno(errno, FileOperation::kOther));
  if (const int error = copyWhole(from, to); error != 0) {
    // A copy that failed part-way must not stay behind under the new name.
    if (error != EEXIST) removeFileQuietly(to);
    return fail(errorFromErrno(error, FileOperation::kWrite));
  }
  removeFileQuietly(from);
  return {};
}

void removeFileQuietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

std::string makeUUID() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t r = engine();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Only the top bits are replaced: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(out, 36);
}

}  // namespace korvane
