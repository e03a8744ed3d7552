#include "content_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::provider {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readContent(const std::filesystem::path& path, std::int64_t limit) {
  const Error tooLarge = Error::cocoa(cocoa::kFileWriteOutOfSpace);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  if (status.st_size > limit) return fail(tooLarge);

  const auto cap = static_cast<std::size_t>(limit) + 1;
  std::string content;
  content.resize(std::min(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, cap));
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() == cap) break;
      content.resize(std::min(content.size() * 2, cap));
    }
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(limit)) return fail(tooLarge);
  content.resize(filled);
  return content;
}

}  // namespace korvane::provider
