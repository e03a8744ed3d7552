#include "content_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "korvane/hash.h"

namespace korvane::provider {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

Error changedWhileRead() {
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string("The file changed while it was being read."));
  return Error(kCocoaErrorDomain, cocoa::kFileReadUnknown, std::move(info));
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// 64 lower-case hexadecimal digits, as driveHash writes them.
bool isDriveHash(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Marks the source as empty with -1, so that only one of the two destructors closes the
// descriptor.
ContentFile::ContentFile(ContentFile&& other) noexcept : body_(std::move(other.body_)) { other.body_.fd = -1; }

ContentFile::~ContentFile() {
  if (body_.fd >= 0) ::close(body_.fd);
}

Result<ContentFile> ContentFile::open(const std::filesystem::path& path, std::int64_t limit, std::stop_token stop,
                                      const std::optional<std::string>& knownSha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  ContentFile file(DriveFileBody{fd, 0, {}, {}});
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  if (before.st_size > limit) return fail(Error::cocoa(cocoa::kFileWriteOutOfSpace));
  // Only regular files have a size that says how many bytes will be read.
  if (!S_ISREG(before.st_mode)) return fail(errorFromErrno(S_ISDIR(before.st_mode) ? EISDIR : EINVAL, FileOperation::kRead));

  // An empty file's hash costs nothing, and its upload hands over no bytes to check it against.
  if (knownSha256 && isDriveHash(*knownSha256) && before.st_size > 0) {
    if (stop.stop_requested()) return fail(Error::userCancelled());
    file.body_.size = before.st_size;
    file.body_.sha256 = *knownSha256;
    file.body_.modified = before.st_mtim;
    return file;
  }

  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  off_t done = 0;
  while (done < before.st_size) {
    if (stop.stop_requested()) return fail(Error::userCancelled());
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(before.st_size - done, static_cast<off_t>(kChunk)));
    const ssize_t n = ::pread(fd, buffer.get(), wanted, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) return fail(changedWhileRead());
    sha.update(buffer.get(), static_cast<std::size_t>(n));
    done += n;
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  if (after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim)) return fail(changedWhileRead());

  file.body_.size = before.st_size;
  file.body_.sha256 = sha.hexDigest();
  file.body_.modified = before.st_mtim;
  return file;
}

}  // namespace korvane::provider
