/*
 * Stores content under the name of its SHA-256 hash. An upload is written to a temporary file
 * through a buffer and hashed as it arrives. finish() then flushes it and fixes the hash, and
 * publish() renames it into the content folder, so the two must be called in that order. An upload
 * that fails or is abandoned on the way removes its own temporary file. Durability is a choice per
 * call: either each file and folder entry is flushed, or sync_all() does it once for a whole
 * batch.
 */
#include "content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "private_files.h"

namespace korvane::broker {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// On Linux, flushing a file does not flush its entry in the folder. A rename is sure to survive a
// crash only after the folder itself has been flushed.
std::expected<void, std::string> fsync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot open " + folder.string()));
  const int rc = ::fsync(fd);
  // The message is built before close, which could overwrite errno.
  const std::string error = rc != 0 ? errno_text("cannot flush " + folder.string()) : "";
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return {};
}

constexpr std::size_t kBlock = std::size_t{1} << 20;
// The step is 8 MiB and a block 1 MiB, so writeback starts after every eighth full block.
constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;

}  // namespace

// Takes over the open descriptor and the file. The buffer is left uninitialised, so only its first
// buffered_ bytes may be read.
Upload::Upload(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), buffer_(std::make_unique_for_overwrite<char[]>(kBlock)) {}

// The source is left with no descriptor and marked as published, so its destructor does nothing.
// Otherwise it would delete the file that the new object is still writing.
Upload::Upload(Upload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      hash_(std::move(other.hash_)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      written_(other.written_),
      writingBack_(other.writingBack_),
      sha256_(std::move(other.sha256_)),
      published_(std::exchange(other.published_, true)) {}

Upload::~Upload() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(path_.c_str());
}

bool Upload::write(const char* data, std::size_t size) {
  // The descriptor is -1 after a failed flush and after finish(), so later writes are refused.
  if (fd_ < 0) return false;
  hash_.update(data, size);
  size_ += static_cast<std::int64_t>(size);
  while (size > 0) {
    // With 1,048,000 bytes buffered and 4096 arriving, 576 fill the block to 1,048,576 and are
    // flushed. The other 3520 start the next block.
    const std::size_t taken = std::min(size, kBlock - buffered_);
    std::memcpy(buffer_.get() + buffered_, data, taken);
    buffered_ += taken;
    data += taken;
    size -= taken;
    if (buffered_ == kBlock && !flush()) return false;
  }
  return true;
}

bool Upload::flush() {
  const char* data = buffer_.get();
  std::size_t left = buffered_;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
  // interrupted call is simply repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      // Marks the upload as unusable for write() and finish(), and keeps the destructor from
      // closing the descriptor again.
      fd_ = -1;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  written_ += static_cast<std::int64_t>(buffered_);
  buffered_ = 0;
  if (written_ - writingBack_ >= kWritebackStep) {
    // Started now rather than when the kernel gets round to it; not waited for.
    (void)::sync_file_range(fd_, writingBack_, written_ - writingBack_, SYNC_FILE_RANGE_WRITE);
    writingBack_ = written_;
  }
  return true;
}

std::expected<std::string, std::string> Upload::finish(bool durable) {
  // Writes out the last, partly filled block. An upload with no bytes passes as well and gets the
  // hash of empty content.
  if (fd_ < 0 || !flush()) return std::unexpected(std::string("content file could not be written"));
  if (durable && ::fsync(fd_) != 0) return std::unexpected(errno_text("cannot flush content"));
  // The descriptor is given up before the result is known, since it must not be closed a second
  // time even when close reports an error.
  if (::close(std::exchange(fd_, -1)) != 0) {
    return std::unexpected(errno_text("cannot close content"));
  }
  sha256_ = hash_.finish_hex();
  return sha256_;
}

std::expected<ContentFiles, std::string> ContentFiles::open(const std::filesystem::path& store) {
  ContentFiles files(store / "content", store / "tmp");
  for (const auto& folder : {files.content_, files.tmp_}) {
    if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
    // A folder that existed before may still be unusable for this process, so that is found when
    // the store opens and not at the first upload.
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
      return std::unexpected(errno_text("cannot use " + folder.string()));
    }
  }
  return files;
}

std::expected<Upload, std::string> ContentFiles::begin_upload() const {
  std::string path = (tmp_ / "upload-XXXXXX").string();
  // The call replaces the X characters in place, so it needs a writable string, and the path is
  // read from it only afterwards.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(errno_text("cannot create a file in " + tmp_.string()));
  return Upload(fd, std::filesystem::path(path));
}

std::expected<void, std::string> ContentFiles::publish(Upload& upload, bool durable) const {
  const auto target = path_of(upload.sha256_);
  struct stat existing {};
  // The size is compared as well as the name, so a file that was cut short is replaced by the
  // rename instead of being taken for the content.
  if (::stat(target.c_str(), &existing) == 0 && existing.st_size == upload.size_) {
    return {};  // same content stored already; the destructor drops the upload
  }
  if (::rename(upload.path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(errno_text("cannot store content " + target.string()));
  }
  // The temporary name no longer exists, so the destructor has nothing to remove. This is set
  // before the folder is flushed, because the content is in place even if that flush fails.
  upload.published_ = true;
  if (durable) return fsync_folder(content_);
  return {};
}

std::expected<void, std::string> ContentFiles::sync_all() const {
  const int fd = ::open(content_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot open " + content_.string()));
  // One call flushes the whole file system that holds the folder, which spares reopening and
  // flushing each file of a batch.
  const int rc = ::syncfs(fd);
  const std::string error = rc != 0 ? errno_text("cannot flush " + content_.string()) : "";
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return fsync_folder(content_);
}

// The result is ignored, so removing content that is already gone does no harm.
void ContentFiles::remove(const std::string& sha256) const { ::unlink(path_of(sha256).c_str()); }

void ContentFiles::clear_temporaries() const {
  std::error_code ec;
  // The error code keeps the iterator's constructor from throwing. If the folder cannot be read,
  // the loop has no rounds.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_, ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

std::vector<std::string> ContentFiles::stored() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(content_, ec)) {
    // The names are taken as found, in no particular order and without a check that they are
    // hashes.
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace korvane::broker
