// ContentCache: the materialised files of one domain, one file per inode in one folder. The folder
// lies beside the domain's temporary directory, on the same file system, so that a downloaded file
// is renamed into place, never copied. Which version a file holds is the replica's business.
// Thread-safe (it holds no state but the folder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "korvane/error.h"

namespace korvane::daemon {

class ContentCache {
 public:
  explicit ContentCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  Status prepare() const;
  std::filesystem::path fileFor(std::uint64_t inode) const;
  // Moves `downloaded` into place as the inode's file, replacing an older one.
  Status adopt(const std::filesystem::path& downloaded, std::uint64_t inode) const;
  // A read-only descriptor of the inode's file (O_CLOEXEC), or the errno.
  std::expected<int, int> openForReading(std::uint64_t inode) const;
  // A read-write descriptor of the inode's file (O_CLOEXEC), created empty when `create`, emptied
  // when `truncate`; or the errno.
  std::expected<int, int> openForWriting(std::uint64_t inode, bool create, bool truncate) const;
  // Copies the inode's file (an empty one when it is missing) to a new file beside it, for sending
  // while the original may change; the copy's path, or the errno.
  std::expected<std::filesystem::path, int> snapshot(std::uint64_t inode) const;
  // Removes the inode's file; descriptors open on it keep reading the old bytes.
  void drop(std::uint64_t inode) const;
  // Sets the modification time of the cached file of `inode` (nanoseconds since the epoch); 0 or
  // the errno.
  int setModified(std::uint64_t inode, std::int64_t modifiedNs) const;
  void removeAll() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace korvane::daemon
